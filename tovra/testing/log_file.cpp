#include "tovra/testing/log_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>

namespace tovra::test {

namespace {

int makeTempFile() {
  char path[] = "/tmp/tovra-test-log-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}

}  // namespace

LogFile::LogFile() : fd(makeTempFile()) {}

LogFile::~LogFile() {
  if (fd >= 0) close(fd);
}

std::string LogFile::readFrom(off_t offset) const {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

std::string LogFile::Text() const { return readFrom(0); }

std::vector<std::string> LogFile::NewLines() {
  const std::string text = readFrom(readOffset);
  readOffset += static_cast<off_t>(text.size());
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

}  // namespace tovra::test
