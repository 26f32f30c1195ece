#ifndef APKV3_ADB_H_
#define APKV3_ADB_H_

// The ADB container of apk v3 packages and indexes: the file envelope (plain or raw deflate),
// its blocks (one ADB block of values, SIG blocks, DATA blocks), and the values of an ADB
// payload, written (AdbWriter, which shares identical values as apk does) and read (AdbView,
// which tolerates any layout). Integers are little-endian throughout.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apkv3 {

// An operation that can fail returns an Error: empty means success, otherwise a short
// lower-case text naming what went wrong.
using Error = std::optional<std::string>;

// A value's tag: the type in the top 4 bits, a direct value or a payload offset below.
using Tag = uint32_t;
inline constexpr Tag kNull = 0;
enum TagType : uint32_t {
  kSpecial = 0x0,
  kInt = 0x1,
  kInt32 = 0x2,
  kInt64 = 0x3,
  kBlob8 = 0x8,
  kBlob16 = 0x9,
  kBlob32 = 0xA,
  kArray = 0xD,
  kObject = 0xE,
};
inline uint32_t TypeOf(Tag tag) { return tag >> 28; }
inline uint32_t ValueOf(Tag tag) { return tag & 0x0FFFFFFF; }
inline Tag MakeTag(uint32_t type, uint32_t value) { return (type << 28) | value; }

// The schema ids of the file header.
inline constexpr uint32_t kSchemaPackage = 0x676B6370;  // "pckg"
inline constexpr uint32_t kSchemaIndex = 0x78646E69;    // "indx"

enum BlockType : uint32_t { kBlockAdb = 0, kBlockSig = 1, kBlockData = 2, kBlockExt = 3 };

// One DATA block: a file's content, named by its 1-based path and file positions.
struct DataBlock {
  uint32_t path = 0;
  uint32_t file = 0;
  std::string content;
};

// A file's blocks, as read from or written to its uncompressed form.
struct AdbFile {
  uint32_t schema = 0;
  std::string payload;              // the ADB block's payload
  std::vector<std::string> sigs;    // each SIG block's payload
  std::vector<DataBlock> data;
};

// The uncompressed form of FILE (any of the three envelopes), or an error.
[[nodiscard]] Error Decompress(std::string_view file, std::string& plain);
// PLAIN (starting "ADB.") in apk's default envelope: "ADBd" and raw deflate at level 9.
[[nodiscard]] Error Compress(std::string_view plain, std::string& file);

// Parses the uncompressed form PLAIN into its blocks, checking their order.
[[nodiscard]] Error ParseBlocks(std::string_view plain, AdbFile& out);
// The uncompressed form of FILE's blocks, each padded to 8 bytes.
std::string SerializeBlocks(const AdbFile& file);

// Writes the values of one ADB payload. Each value is appended after alignment, unless the
// same bytes were written before at a suitable offset, which is then reused.
class AdbWriter {
 public:
  AdbWriter();
  Tag Int(uint64_t value);
  Tag Blob(std::string_view bytes);
  // A blob that is neither shared nor remembered (a placeholder to be overwritten); its
  // bytes start at *at.
  Tag UniqueBlob(std::string_view bytes, uint32_t* at);
  // An object or array: trailing NULL slots of an object are dropped; empty gives NULL.
  Tag Object(std::vector<Tag> slots, uint32_t type = kObject);
  Tag Array(const std::vector<Tag>& items, uint32_t type = kObject);
  // Sets the root object and returns the payload.
  std::string Finish(Tag root);
  std::string& Bytes() { return buf_; }

 private:
  Tag append(std::string_view bytes, uint32_t align, uint32_t type, bool share);
  std::string buf_;
  std::map<std::string, std::vector<uint32_t>, std::less<>> seen_;
};

// Reads values of an ADB payload. Tags of the wrong type, offsets out of range and short
// vectors read as absent or empty, as apk reads them.
class AdbView {
 public:
  explicit AdbView(std::string_view payload) : p_(payload) {}
  Tag Root() const;
  std::optional<uint64_t> Int(Tag tag) const;
  std::optional<std::string_view> Blob(Tag tag) const;
  // The slots of an object or array, without slot 0; empty when absent or malformed.
  std::vector<Tag> Slots(Tag tag) const;
  // Slot SLOT of the object TAG, or NULL.
  Tag Field(Tag tag, uint32_t slot) const;
  std::string_view Payload() const { return p_; }

 private:
  std::string_view p_;
};

// Copies the value TAG of FROM into TO, children first, keeping each value's type.
Tag CopyValue(const AdbView& from, Tag tag, AdbWriter& to);

std::string Hex(std::string_view bytes);
void PutU16(std::string& out, uint16_t v);
void PutU32(std::string& out, uint32_t v);
void PutU64(std::string& out, uint64_t v);
uint32_t GetU32(std::string_view in, size_t at);
uint64_t GetU64(std::string_view in, size_t at);

}  // namespace apkv3

#endif  // APKV3_ADB_H_
