#ifndef TOVRA_ERROR_H_
#define TOVRA_ERROR_H_

#include <optional>
#include <string>

namespace tovra {

// An operation that can fail returns an Error: empty means success, otherwise a short
// lower-case text naming what went wrong. Error texts never contain the login token.
using Error = std::optional<std::string>;

}  // namespace tovra

#endif  // TOVRA_ERROR_H_
