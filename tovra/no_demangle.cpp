// The static binaries' __cxa_demangle, linked instead of libc++abi's, whose demangler would be
// a twentieth of a router binary for one use: the default terminate handler names the type of
// an uncaught exception with it. Without it the handler prints the type's name as the compiler
// wrote it.
#include <cstddef>

extern "C" char* __cxa_demangle(const char*, char*, std::size_t*, int* status) {
  if (status != nullptr) *status = -2;  // "not a name under the C++ ABI's rules"
  return nullptr;
}
