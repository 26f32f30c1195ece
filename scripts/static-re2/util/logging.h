// RE2's util/logging.h for the static binaries, found before RE2's own (scripts/static puts
// this directory first on the include path). RE2's own formats its few messages with
// std::ostringstream, which brings libc++'s streams and locales, a sixth of a router binary,
// into a program that uses neither. This one keeps the macros and what they do: the same text
// on standard error, and an abort where RE2 aborts.

#ifndef UTIL_LOGGING_H_
#define UTIL_LOGGING_H_

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <type_traits>

#include "util/util.h"

#define DCHECK(condition) assert(condition)
#define DCHECK_EQ(val1, val2) assert((val1) == (val2))
#define DCHECK_NE(val1, val2) assert((val1) != (val2))
#define DCHECK_LE(val1, val2) assert((val1) <= (val2))
#define DCHECK_LT(val1, val2) assert((val1) < (val2))
#define DCHECK_GE(val1, val2) assert((val1) >= (val2))
#define DCHECK_GT(val1, val2) assert((val1) > (val2))

#define CHECK(x) \
  if (x) {       \
  } else         \
    LogMessageFatal(__FILE__, __LINE__).stream() << "Check failed: " #x
#define CHECK_LT(x, y) CHECK((x) < (y))
#define CHECK_GT(x, y) CHECK((x) > (y))
#define CHECK_LE(x, y) CHECK((x) <= (y))
#define CHECK_GE(x, y) CHECK((x) >= (y))
#define CHECK_EQ(x, y) CHECK((x) == (y))
#define CHECK_NE(x, y) CHECK((x) != (y))

#define LOG_INFO LogMessage(__FILE__, __LINE__)
#define LOG_WARNING LogMessage(__FILE__, __LINE__)
#define LOG_ERROR LogMessage(__FILE__, __LINE__)
#define LOG_FATAL LogMessageFatal(__FILE__, __LINE__)
#define LOG_QFATAL LOG_FATAL

#ifdef NDEBUG
#define LOG_DFATAL LOG_ERROR
#else
#define LOG_DFATAL LOG_FATAL
#endif

#define LOG(severity) LOG_##severity.stream()

#define VLOG(x) \
  if ((x) > 0) { \
  } else         \
    LOG_INFO.stream()

// Collects one message: text, numbers, enumerations and string views (anything with data()
// and size()).
class LogText {
 public:
  LogText& operator<<(const char* text) {
    text_ += text != nullptr ? text : "(null)";
    return *this;
  }
  LogText& operator<<(const std::string& text) {
    text_ += text;
    return *this;
  }
  LogText& operator<<(char c) {
    text_ += c;
    return *this;
  }
  template <typename T>
  LogText& operator<<(const T& value) {
    if constexpr (std::is_enum<T>::value) {
      text_ += std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_arithmetic<T>::value) {
      text_ += std::to_string(value);
    } else if constexpr (std::is_pointer<T>::value) {
      char buffer[32];
      snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(value));
      text_ += buffer;
    } else {
      text_.append(value.data(), value.size());
    }
    return *this;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

class LogMessage {
 public:
  LogMessage(const char* file, int line) : flushed_(false) {
    stream() << file << ":" << line << ": ";
  }
  void Flush() {
    stream() << "\n";
    const std::string& s = text_.str();
    if (fwrite(s.data(), 1, s.size(), stderr) < s.size()) {
    }
    flushed_ = true;
  }
  ~LogMessage() {
    if (!flushed_) Flush();
  }
  LogText& stream() { return text_; }

 private:
  bool flushed_;
  LogText text_;

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
};

class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line) : LogMessage(file, line) {}
  ATTRIBUTE_NORETURN ~LogMessageFatal() {
    Flush();
    abort();
  }

 private:
  LogMessageFatal(const LogMessageFatal&) = delete;
  LogMessageFatal& operator=(const LogMessageFatal&) = delete;
};

#endif  // UTIL_LOGGING_H_
