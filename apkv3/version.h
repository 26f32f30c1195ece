#ifndef APKV3_VERSION_H_
#define APKV3_VERSION_H_

#include <string_view>

namespace apkv3 {

// The order of apk versions (1.0_rc1 < 1.0 < 1.0-r1 < 1.0a < 1.0.1): negative, 0 or positive.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace apkv3

#endif  // APKV3_VERSION_H_
