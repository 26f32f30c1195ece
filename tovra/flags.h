#ifndef TOVRA_FLAGS_H_
#define TOVRA_FLAGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"

namespace tovra {

// The outcome of reading the command line.
struct FlagResult {
  std::string path;  // the value of -c, or the default when it is not given
  // A bad command line or a help request: the text to write on standard error before the
  // process ends with exitStatus.
  Error error;
  int exitStatus = 0;       // 0 when there is no error, else 2
  bool check = false;       // -check: try the set-up without changing anything, then exit
  bool once = false;        // -once: one update run, then exit
  bool testNotify = false;  // -test-notify: a test message to every channel, then exit
  bool version = false;     // -version: print the version and exit
};

// Reads the options from args, the arguments after the program name: "c" (the configuration
// path), written "-c x", "--c x", "-c=x" or "--c=x", and the switches "check", "once",
// "test-notify" and "version", written "-check" or "--check", or with "=true" or "=false" (also 1,
// 0, t, f, TRUE, False ...). Reading stops at the first argument that is not an option or after
// "--", and what is left is ignored. A repeated option keeps its last value; "check" and "once"
// both on is an error, since one changes nothing and the other updates. Never fails by exception:
// errors and help requests come back as an error holding the message and the usage summary,
// with exitStatus 2.
FlagResult ParseFlags(std::string_view program, const std::vector<std::string>& args,
                      const std::string& defaultPath);

// The usage summary: "Usage of <program>:" and one entry per option, in the order of their
// names.
std::string Usage(std::string_view program, const std::string& defaultPath);

// text as a double-quoted literal with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes and bytes that are not valid UTF-8 as \xHH, other unprintable
// characters as \uHHHH or \UHHHHHHHH; printable UTF-8 is kept as it is.
std::string QuoteText(std::string_view text);

}  // namespace tovra

#endif  // TOVRA_FLAGS_H_
