#ifndef TOVRA_TEST_LOG_FILE_H_
#define TOVRA_TEST_LOG_FILE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovra::test {

// Somewhere for a logger under test to write: a temporary file, removed from the directory at
// once, that lives as long as this object. Fd() is -1 when it could not be made. Not copyable.
class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int Fd() const { return fd; }
  // Everything written so far.
  std::string Text() const;
  // The whole lines written since the last call, line feeds included; a last line still
  // without its line feed counts too.
  std::vector<std::string> NewLines();

 private:
  std::string readFrom(off_t offset) const;

  const int fd;
  off_t readOffset = 0;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_LOG_FILE_H_
