#ifndef INIDOC_UNICODE_SPACE_H_
#define INIDOC_UNICODE_SPACE_H_

#include <string_view>

namespace inidoc {

// Removes leading and trailing characters with the Unicode White_Space property, reading the
// text as UTF-8. A malformed UTF-8 sequence is not white space and stops the trim there.
std::string_view TrimSpace(std::string_view text);

}  // namespace inidoc

#endif  // INIDOC_UNICODE_SPACE_H_
