/*
 * Takes a package or index file apart into blocks and values, and puts one together again. On the
 * way in, Decompress strips the envelope, ParseBlocks cuts the result into an AdbFile, and an
 * AdbView looks values up in its payload by tag. On the way out, an AdbWriter appends values to
 * one growing buffer, children before the objects that hold their tags, until Finish stores the
 * root tag; SerializeBlocks then frames the payload and Compress wraps it.
 */
#include "apkv3/adb.h"

#include <zlib.h>

#include <cstring>

namespace apkv3 {
namespace {

// Far beyond any package of this project: a file that inflates further is refused.
constexpr size_t kMaxPlain = size_t{1} << 30;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t Padded(uint64_t size) { return static_cast<uint32_t>((size + 7) & ~uint64_t{7}); }

// Appends to out, so the caller has to clear it first, as Decompress does. Bytes after the end of
// the stream are ignored.
Error Inflate(std::string_view in, std::string& out) {
  z_stream z{};
  // Negative window bits select raw deflate: a 32 KiB window with no zlib header and no checksum.
  if (inflateInit2(&z, -15) != Z_OK) return "inflate: cannot start";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    // The test follows the append, so out passes the limit by at most one chunk. The status set
    // here only ends the loop and makes the check below it fail.
    if (out.size() > kMaxPlain) status = Z_MEM_ERROR;
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) return "inflate: the compressed stream is damaged or cut short";
  return std::nullopt;
}

}  // namespace

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// There is no bounds check: the caller must know that at + 4 <= in.size(). The cast keeps a byte
// such as 0xFF from being sign-extended where char is signed.
uint32_t GetU32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}
uint64_t GetU64(std::string_view in, size_t at) {
  return GetU32(in, at) | (uint64_t{GetU32(in, at + 4)} << 32);
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// After an error plain may hold a partly inflated text, so it counts only when no Error comes
// back.
Error Decompress(std::string_view file, std::string& plain) {
  plain.clear();
  // The minimum of 8 also covers the reads of bytes 3 and 4 and the cut at byte 6 below.
  if (file.size() < 8 || file.substr(0, 3) != "ADB") return "not an apk v3 file (no ADB header)";
  switch (file[3]) {
    case '.':
      plain.assign(file);
      break;
    case 'd':
      if (Error error = Inflate(file.substr(4), plain)) return error;
      break;
    case 'c':
      // Byte 4 names the method and the content starts at byte 6; byte 5 is not looked at.
      if (file[4] == 0) {
        plain.assign(file.substr(6));
      } else if (file[4] == 1) {
        if (Error error = Inflate(file.substr(6), plain)) return error;
      } else {
        return "compression " + std::to_string(static_cast<unsigned char>(file[4])) +
               " is not supported (only none and deflate)";
      }
      break;
    default:
      return "not an apk v3 file (unknown envelope)";
  }
  if (plain.size() < 8 || plain.substr(0, 4) != "ADB.")
    return "not an apk v3 file (no ADB header after decompression)";
  return std::nullopt;
}

Error Compress(std::string_view plain, std::string& file) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "deflate: cannot start";
  file = "ADBd";
  size_t head = file.size();
  // Room for the worst case lets one deflate call with Z_FINISH reach the end; it is cut back to
  // the bytes written afterwards.
  file.resize(head + deflateBound(&z, plain.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(file.data() + head);
  z.avail_out = static_cast<uInt>(file.size() - head);
  int status = deflate(&z, Z_FINISH);
  file.resize(head + z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return "deflate: did not finish";
  return std::nullopt;
}

Error ParseBlocks(std::string_view plain, AdbFile& out) {
  out = AdbFile{};
  if (plain.size() < 8 || plain.substr(0, 4) != "ADB.") return "not an apk v3 file (no ADB header)";
  out.schema = GetU32(plain, 4);
  size_t at = 8;
  int stage = 0;  // 0: the ADB block is next, 1: SIG blocks, 2: DATA blocks only
  while (at < plain.size()) {
    if (plain.size() - at < 4) return "ADB block error: a block header is cut short";
    uint32_t word = GetU32(plain, at);
    // The top 2 bits are the type, the low 30 the size with the header counted in.
    uint32_t type = word >> 30;
    uint64_t raw = word & 0x3FFFFFFF;
    size_t header = 4;
    if (type == kBlockExt) {
      if (plain.size() - at < 16) return "ADB block error: an extended header is cut short";
      // In the extended form the low 30 bits carry the type instead, and a 64-bit size follows at
      // byte 8.
      type = word & 0x3FFFFFFF;
      raw = GetU64(plain, at + 8);
      header = 16;
    }
    // The lower bound keeps raw - header from wrapping and makes each pass move forward. The upper
    // bound is a subtraction, so a huge raw cannot overflow a sum.
    if (raw < header || raw > plain.size() - at) return "ADB block error: a block overruns the file";
    std::string_view payload = plain.substr(at + header, raw - header);
    if (type == kBlockAdb && stage == 0) {
      out.payload.assign(payload);
      stage = 1;
    } else if (type == kBlockSig && stage == 1) {
      out.sigs.emplace_back(payload);
    } else if (type == kBlockData && stage >= 1) {
      if (payload.size() < 8) return "ADB block error: a DATA block is shorter than its header";
      out.data.push_back({GetU32(payload, 0), GetU32(payload, 4), std::string(payload.substr(8))});
      // From here on a SIG block is out of order, while more DATA blocks may follow.
      stage = 2;
    } else {
      return "ADB block error: block of type " + std::to_string(type) + " out of order";
    }
    at += raw;
    // A block of 13 bytes at 8 ends at 21, so the next starts at 24. The min accepts a last block
    // without its padding.
    at = std::min<size_t>((at + 7) & ~size_t{7}, plain.size());
  }
  if (stage == 0) return "ADB block error: no ADB block";
  if (out.payload.size() < 8) return "ADB block error: the ADB block is shorter than its header";
  if (out.payload[0] != 0) return "ADB block error: unsupported compat version";
  return std::nullopt;
}

std::string SerializeBlocks(const AdbFile& file) {
  std::string out = "ADB.";
  PutU32(out, file.schema);
  auto block = [&out](uint32_t type, std::string_view head, std::string_view body) {
    uint64_t raw = 4 + head.size() + body.size();
    if (raw > 0x3FFFFFFF) {
      // The extended header takes 16 bytes instead of 4, and the size has to count them.
      raw += 12;
      PutU32(out, 0xC0000000 | type);
      PutU32(out, 0);
      PutU64(out, raw);
    } else {
      PutU32(out, (type << 30) | static_cast<uint32_t>(raw));
    }
    out.append(head);
    out.append(body);
    // The file header is 8 bytes long and each block is padded, so padding a block by its own size
    // also aligns the next one: 13 bytes get 3 zeros.
    out.resize(out.size() + (Padded(raw) - raw));
  };
  block(kBlockAdb, "", file.payload);
  for (const std::string& sig : file.sigs) block(kBlockSig, "", sig);
  for (const DataBlock& data : file.data) {
    std::string head;
    PutU32(head, data.path);
    PutU32(head, data.file);
    block(kBlockData, head, data.content);
  }
  return out;
}

// Reserves the payload's header: byte 0 is the compat version and bytes 4 to 7 wait for the root
// tag.
AdbWriter::AdbWriter() : buf_(8, '\0') {}

// The type is not part of the key in seen_, so values of different types with the same encoded
// bytes can share one offset.
Tag AdbWriter::append(std::string_view bytes, uint32_t align, uint32_t type, bool share) {
  if (share) {
    auto found = seen_.find(bytes);
    if (found != seen_.end()) {
      for (uint32_t at : found->second) {
        // A value first written at offset 13 cannot serve an alignment of 4; it is then written
        // again and the new offset is remembered beside the old one.
        if (at % align == 0) return MakeTag(type, at);
      }
    }
  }
  buf_.resize((buf_.size() + align - 1) / align * align, '\0');
  uint32_t at = static_cast<uint32_t>(buf_.size());
  buf_.append(bytes);
  if (share) seen_[std::string(bytes)].push_back(at);
  return MakeTag(type, at);
}

// Int(5) fits in the tag itself, as 0x10000005. From 0x10000000 on the number is stored in the
// payload, in 4 or 8 bytes.
Tag AdbWriter::Int(uint64_t value) {
  if (value < 0x10000000) return MakeTag(kInt, static_cast<uint32_t>(value));
  std::string bytes;
  if (value <= 0xFFFFFFFF) {
    PutU32(bytes, static_cast<uint32_t>(value));
    return append(bytes, 4, kInt32, true);
  }
  PutU64(bytes, value);
  return append(bytes, 4, kInt64, true);
}

// The length prefix decides type and alignment: 300 bytes give a kBlob16 that starts with 2C 01 at
// an even offset. An empty blob becomes kNull, so a reader cannot tell it from an absent one.
Tag AdbWriter::Blob(std::string_view bytes) {
  if (bytes.empty()) return kNull;
  std::string encoded;
  uint32_t align = 1, type = kBlob8;
  if (bytes.size() < 0x100) {
    encoded.push_back(static_cast<char>(bytes.size()));
  } else if (bytes.size() < 0x10000) {
    PutU16(encoded, static_cast<uint16_t>(bytes.size()));
    align = 2, type = kBlob16;
  } else {
    PutU32(encoded, static_cast<uint32_t>(bytes.size()));
    align = 4, type = kBlob32;
  }
  encoded.append(bytes);
  return append(encoded, align, type, true);
}

Tag AdbWriter::UniqueBlob(std::string_view bytes, uint32_t* at) {
  // The length has a single byte here, so bytes may be at most 255 long.
  std::string encoded(1, static_cast<char>(bytes.size()));
  encoded.append(bytes);
  Tag tag = append(encoded, 1, kBlob8, false);
  *at = ValueOf(tag) + 1;
  return tag;
}

Tag AdbWriter::Object(std::vector<Tag> slots, uint32_t type) {
  while (!slots.empty() && slots.back() == kNull) slots.pop_back();
  if (slots.empty()) return kNull;
  std::string bytes;
  // Slot 0 is the number of slots including itself: two values give a count of 3.
  PutU32(bytes, static_cast<uint32_t>(slots.size() + 1));
  for (Tag tag : slots) PutU32(bytes, tag);
  return append(bytes, 4, type, true);
}

// Trailing NULL items are dropped here too, and an empty list gives kNull.
Tag AdbWriter::Array(const std::vector<Tag>& items, uint32_t type) {
  return Object(items, type);
}

std::string AdbWriter::Finish(Tag root) {
  for (int i = 0; i < 4; ++i) buf_[4 + i] = static_cast<char>((root >> (8 * i)) & 0xFF);
  return buf_;
}

Tag AdbView::Root() const { return p_.size() >= 8 ? GetU32(p_, 4) : kNull; }

std::optional<uint64_t> AdbView::Int(Tag tag) const {
  uint32_t at = ValueOf(tag);
  switch (TypeOf(tag)) {
    case kInt:
      return at;
    case kInt32:
      if (at + uint64_t{4} <= p_.size()) return GetU32(p_, at);
      return std::nullopt;
    case kInt64:
      if (at + uint64_t{8} <= p_.size()) return GetU64(p_, at);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The result points into the payload and is valid only as long as the payload is.
std::optional<std::string_view> AdbView::Blob(Tag tag) const {
  uint64_t at = ValueOf(tag), length = 0, prefix = 0;
  switch (TypeOf(tag)) {
    case kBlob8:
      prefix = 1;
      if (at + 1 <= p_.size()) length = static_cast<unsigned char>(p_[at]);
      break;
    case kBlob16:
      prefix = 2;
      if (at + 2 <= p_.size())
        length = static_cast<unsigned char>(p_[at]) | (static_cast<unsigned char>(p_[at + 1]) << 8);
      break;
    case kBlob32:
      prefix = 4;
      if (at + 4 <= p_.size()) length = GetU32(p_, at);
      break;
    default:
      return std::nullopt;
  }
  // If even the prefix did not fit, length is still 0 and this check fails on at + prefix alone.
  if (at + prefix + length > p_.size()) return std::nullopt;
  return p_.substr(at + prefix, length);
}

std::vector<Tag> AdbView::Slots(Tag tag) const {
  if (TypeOf(tag) != kObject && TypeOf(tag) != kArray) return {};
  uint64_t at = ValueOf(tag);
  if (at + 4 > p_.size()) return {};
  uint64_t count = GetU32(p_, at);
  // A count of 0 is malformed, since the count includes its own slot; a count of 1 is an object
  // without values.
  if (count == 0 || at + 4 * count > p_.size()) return {};
  std::vector<Tag> slots;
  for (uint64_t i = 1; i < count; ++i) slots.push_back(GetU32(p_, at + 4 * i));
  return slots;
}

Tag AdbView::Field(Tag tag, uint32_t slot) const {
  std::vector<Tag> slots = Slots(tag);
  return slot >= 1 && slot <= slots.size() ? slots[slot - 1] : kNull;
}

// Children are copied first because the parent stores their new tags, which are offsets in the
// target. Numbers and blobs are encoded afresh by value: a kInt64 holding 5 arrives as a kInt.
// Anything unreadable becomes kNull.
Tag CopyValue(const AdbView& from, Tag tag, AdbWriter& to) {
  switch (TypeOf(tag)) {
    case kSpecial:
    case kInt:
      return tag;
    case kInt32:
    case kInt64:
      if (auto value = from.Int(tag)) return to.Int(*value);
      return kNull;
    case kBlob8:
    case kBlob16:
    case kBlob32:
      if (auto blob = from.Blob(tag)) return to.Blob(*blob);
      return kNull;
    case kArray:
    case kObject: {
      std::vector<Tag> slots;
      for (Tag slot : from.Slots(tag)) slots.push_back(CopyValue(from, slot, to));
      return to.Object(slots, TypeOf(tag));
    }
    default:
      return kNull;
  }
}

}  // namespace apkv3
