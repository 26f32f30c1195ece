// Reads any bytes as an apk v3 file, as tovra-apk reads packages and indexes: the envelope, the
// blocks, the tree as text and the check of a package's files must never crash, and a file's
// blocks written out again must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apkv3/adb.h"
#include "apkv3/package.h"
#include "apkv3/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string plain;
  if (apkv3::Decompress(input, plain)) return 0;
  apkv3::AdbFile file;
  if (apkv3::ParseBlocks(plain, file)) return 0;
  std::string tree = apkv3::DumpTree(file, {});
  (void)apkv3::CheckPackage(file);
  apkv3::AdbFile again;
  if (apkv3::ParseBlocks(apkv3::SerializeBlocks(file), again) || apkv3::DumpTree(again, {}) != tree ||
      again.payload != file.payload || again.sigs != file.sigs || again.data.size() != file.data.size())
    std::abort();
  return 0;
}
