#ifndef TOVRA_TEST_TEST_ENV_H_
#define TOVRA_TEST_TEST_ENV_H_

#include <sys/types.h>

#include <string>

namespace tovra::test {

// Unsets every proxy variable, so that requests to the fakes (and those of any child process
// started afterwards) go straight to 127.0.0.1.
void ClearProxyVariables();

// A "Name:  N kB" figure of /proc/PID/status (RssAnon, VmHWM, ...) in KiB, or -1.
long ProcStatusKib(pid_t pid, const std::string& field);

}  // namespace tovra::test

#endif  // TOVRA_TEST_TEST_ENV_H_
