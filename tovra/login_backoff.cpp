#include "tovra/login_backoff.h"

#include <algorithm>

namespace tovra {

std::optional<std::string> LoginBackoff::Refusal(Clock::time_point now) const {
  // A run that starts on the tick the back-off ends at must not miss it by a hair.
  const auto slack = std::min<Clock::duration>(std::chrono::seconds(1), first / 10);
  std::lock_guard<std::mutex> lock(mu);
  if (refusals == 0 || now + slack >= until) return std::nullopt;
  return last;
}

void LoginBackoff::Note(const ApiResult& result, Clock::time_point startedAt) {
  std::lock_guard<std::mutex> lock(mu);
  // Any answer of the API's own shows that the account is heard again.
  if (!result || result->kind == ApiErrorKind::kAnswer) {
    refusals = 0;
    last.clear();
    return;
  }
  if (result->kind != ApiErrorKind::kRefusal) return;
  ++refusals;
  auto wait = first;
  for (int i = 1; i < refusals && wait < longest; ++i) wait *= 2;
  until = startedAt + std::min(wait, longest);
  last = result->text;
}

LoginBackoff::Clock::duration LoginBackoff::Left(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu);
  return std::max<Clock::duration>(until - now, {});
}

}  // namespace tovra
