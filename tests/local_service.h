#ifndef TESTS_LOCAL_SERVICE_H_
#define TESTS_LOCAL_SERVICE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/process.h"
#include "tovra/config.h"

namespace tovra::test {

// The period of tovra-local: how long after one run the next one starts.
inline constexpr std::chrono::milliseconds kLocalPeriod{TOVRA_LOCAL_PERIOD_MS};
// Long enough for any one run of tovra-local on a loaded machine, short against the 10-second
// limit of a request.
inline constexpr std::chrono::milliseconds kRunWait = kLocalPeriod * 2 + std::chrono::seconds(3);

// How a LocalService runs.
struct LocalServiceOptions {
  std::string binary = TOVRA_LOCAL_BINARY;
  // Further lines of section "common" that Start writes after the token, such as
  // "ipv6_interface = veth0\n".
  std::string commonLines{};
  // When set, the two parts of the credentials are an API 3.0 key pair: Start writes them as
  // secret_id and secret_key, and its apiBase is the API 3.0 base (TOVRA_LOCAL_API3_BASE).
  bool api3Keys = false;
  // When set, the user and group the service runs as (the test must run as root). The
  // service's directory, its configuration and copies of the binary and the test CA
  // (kCaFileName) then belong to that user,
  // so that it can reach and write them wherever the checkout is (a home directory of mode
  // 0700, say).
  std::optional<std::pair<uid_t, gid_t>> runAs{};
};

// The name of the copy of the test CA in the service's directory, when it runs as another user.
inline constexpr char kCaFileName[] = "ca.pem";

// tovra-local, the service built to talk to local fakes, run as a process for a test: writes
// a configuration into a temporary directory of its own, starts the service there (its
// working directory) with the fakes' addresses and ends it, checking everything it wrote.
// Use from one thread; not copyable.
class LocalService {
 public:
  // The login token is tokenId, ",", tokenSecret; neither part may show in any output.
  LocalService(std::string tokenId, std::string tokenSecret, LocalServiceOptions options = {});
  // Stops a service still running, without the checks of Finish, and removes the directory.
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::string Token() const { return tokenId + "," + tokenSecret; }
  // The service's directory: its working directory, where its configuration is.
  const std::string& Dir() const { return dir; }

  // Writes a configuration of the token and one section "domain<PrefixTypeLine>" per entry, in
  // order (with its "type" when that is not "A", its "line" when it has one, "create = yes" when
  // it creates, its interfaces as the family's "ipv4_interface" or "ipv6_interface" and its echo
  // interfaces as "ipv4_echo_interface" or "ipv6_echo_interface", its host
  // part as "ipv6_suffix" when it has one, and "allow_private = yes" when it allows private
  // addresses, its "on_change" when it has one),
  // and starts TOVRA_LOCAL_BINARY with it, apiBase and echoUrl as the fakes' addresses and
  // extraEnv ("NAME=value") added to the environment. Fails a test assertion when it cannot
  // start.
  void Start(const std::vector<DomainConfig>& entries, const std::string& apiBase,
             const std::string& echoUrl, std::vector<std::string> extraEnv = {});
  // Writes the configuration text and starts the service with it and only extraEnv added
  // to the environment. Fails a test assertion when it cannot start.
  void StartWith(const std::string& configText, std::vector<std::string> extraEnv);
  // Whether Start was called and Finish was not.
  bool Started() const { return process != nullptr; }
  // The running service; Start must have been called.
  RunningProcess& Process() { return *process; }

  // Ends the service and checks all it wrote: it had not ended on its own and ends with
  // status 0 on our SIGTERM, no part of the token is on standard output or error, and every line of
  // standard error is a problem line, a hook's line, a call's line or an outcome message for a
  // configured record and, when addresses is given, for one of those addresses. Does nothing
  // when no service runs.
  // The service's outcome, for further checks.
  ProcessResult Finish(const std::set<std::string>* addresses = nullptr);

  // The lines that say why runs fail ("problem: ...", "problem gone: ...") are kept apart from
  // the outcome lines: the calls below put their messages here, in order, and leave them out
  // of Logged() and NextMessages().
  const std::vector<std::string>& Problems() const { return problems; }

  // One line of standard error: its message (as MessageOf gives it) and when it was read.
  struct LoggedLine {
    std::chrono::steady_clock::time_point at;
    std::string message;
  };
  // Every line read so far by the calls below, in order.
  const std::vector<LoggedLine>& Logged() const { return logged; }
  // Reads standard error for duration, adding its lines to Logged().
  void Pump(std::chrono::milliseconds duration);
  // Reads until done() holds or timeout passes; whether it held.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // The index in Logged() of the first line with message at index since or later; nothing if
  // none comes within timeout.
  std::optional<std::size_t> WaitFor(const std::string& message, std::size_t since,
                                     std::chrono::milliseconds timeout);
  // How many lines of Logged() have a message that holds text.
  int Count(const std::string& text) const;

  // The messages of the next n lines of standard error, read straight from the process (not
  // added to Logged()); fewer if they do not come within timeout.
  std::vector<std::string> NextMessages(std::size_t n,
                                        std::chrono::milliseconds timeout = kRunWait);

  // The message after the line's time stamp, the whole line hidden when it holds the token.
  std::string MessageOf(const std::string& line) const;
  // text, or a placeholder when it holds a part of the token.
  std::string Shown(const std::string& text) const;
  bool HasToken(const std::string& text) const;

 private:
  const std::string tokenId;
  const std::string tokenSecret;
  const LocalServiceOptions options;
  std::string dir;
  std::vector<std::string> records;  // "prefix.domain" of every configured entry
  std::unique_ptr<RunningProcess> process;
  std::vector<LoggedLine> logged;
  std::vector<std::string> problems;
};

}  // namespace tovra::test

#endif  // TESTS_LOCAL_SERVICE_H_
