#ifndef TOVRA_TEST_TEST_ENV_H_
#define TOVRA_TEST_TEST_ENV_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovra::test {

// Unsets every proxy variable, so that requests to the fakes (and those of any child process
// started afterwards) go straight to 127.0.0.1.
void ClearProxyVariables();

// Sets an environment variable (unsets it when value is null) for the life of the object and
// puts back what was there before; TZ changes take effect at once (tzset). Not copyable.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* const name;
  std::optional<std::string> saved;
};

// A "Name:  N kB" figure of /proc/PID/status (RssAnon, VmHWM, ...) in KiB, or -1.
long ProcStatusKib(pid_t pid, const std::string& field);

}  // namespace tovra::test

#endif  // TOVRA_TEST_TEST_ENV_H_
