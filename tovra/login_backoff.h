#ifndef TOVRA_LOGIN_BACKOFF_H_
#define TOVRA_LOGIN_BACKOFF_H_

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "tovra/record_api.h"

namespace tovra {

// After a refused login no run calls the API for a while: another call with credentials the
// account refuses only brings its block closer. The first wait is `first`; every further
// refusal doubles it, up to `longest`. The first other answer of the API ends the back-off; a
// transport failure says nothing either way. Safe from several threads; not copyable.
class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  LoginBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first(first), longest(longest) {}
  LoginBackoff(const LoginBackoff&) = delete;
  LoginBackoff& operator=(const LoginBackoff&) = delete;

  // The refusal that holds the API back at now, or nothing when it may be called.
  std::optional<std::string> Refusal(Clock::time_point now) const;
  // Takes in what a call of a run started at startedAt says about the login; a refusal holds
  // the API back from startedAt on, so that the tick one wait later calls again.
  void Note(const ApiResult& result, Clock::time_point startedAt);
  // How long from now the API is held back; zero when it is not.
  Clock::duration Left(Clock::time_point now) const;

 private:
  const std::chrono::milliseconds first;
  const std::chrono::milliseconds longest;

  mutable std::mutex mu;
  // Guarded by mu.
  int refusals = 0;  // refused logins since the API last answered otherwise
  Clock::time_point until;
  std::string last;  // the last refusal's words
};

}  // namespace tovra

#endif  // TOVRA_LOGIN_BACKOFF_H_
