#include "tovra/testing/test_env.h"

#include <stdlib.h>

#include <cstdlib>
#include <ctime>

#include "inidoc/read_file.h"

namespace tovra::test {

void ClearProxyVariables() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
}

namespace {

void setOrUnset(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  tzset();
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name(name) {
  if (const char* old = std::getenv(name)) saved = old;
  setOrUnset(name, value);
}

ScopedEnv::~ScopedEnv() { setOrUnset(name, saved ? saved->c_str() : nullptr); }

long ProcStatusKib(pid_t pid, const std::string& field) {
  const inidoc::FileText status = inidoc::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::string label = "\n" + field + ":";
  const std::size_t at = ("\n" + status.text).find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(status.text.c_str() + at + field.size() + 1, nullptr, 10);
}

}  // namespace tovra::test
