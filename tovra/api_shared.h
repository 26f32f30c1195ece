#ifndef TOVRA_API_SHARED_H_
#define TOVRA_API_SHARED_H_

// What the clients of both DNSPod APIs (dnspod.*, tencent_dnspod.*) share: the limits of a
// reply, the errors of one that cannot be read, how a call names a line, and the retries of a
// call refused for the request rate.

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tovra/config.h"
#include "tovra/error.h"

namespace tovra {

// API replies are small (a page of the record list is some 40 KiB); the cap stops a broken or
// hostile server from taking a router's memory.
inline constexpr std::size_t kMaxApiReplyBytes = 2u << 20;
// The records a list call asks for at once, and the most one name and type may hold before
// the list is refused: a page keeps each reply small, and pages are followed to the total.
inline constexpr std::size_t kRecordListPage = 100;
inline constexpr std::size_t kMaxListedRecords = 10000;
// An error message of the API longer than this is cut: it goes to a single STATUS line.
inline constexpr std::size_t kMaxApiMessageBytes = 300;

// The error of a reply that cannot be read: "decode reply: " and what.
std::string DecodeError(std::string_view what);
// The error of a member that is not what it must be: decode reply: member "name" what.
std::string MemberError(std::string_view name, std::string_view what);

// Reads a reply's body (ReadableJson) into out, which must be a JSON object: else "invalid
// json" or "not a json object" as a DecodeError.
Error ParseJsonObject(std::string_view body, nlohmann::json& out);

// The pauses before the retries of a call that the API refused for the request rate (API 3.0
// allows 20 a second per account): the limit counts by the second, so the run goes on after a
// short wait instead of failing the record and waiting for the next run.
inline constexpr std::chrono::milliseconds kRateLimitPauses[] = {std::chrono::milliseconds(500),
                                                                 std::chrono::milliseconds(1000),
                                                                 std::chrono::milliseconds(2000)};

// call() again after each pause while limited(reply) says that the rate was refused.
template <typename Call, typename Limited>
auto RetryRateLimited(Call call, Limited limited) {
  auto reply = call();
  for (const std::chrono::milliseconds pause : kRateLimitPauses) {
    if (!limited(reply)) break;
    std::this_thread::sleep_for(pause);
    reply = call();
  }
  return reply;
}

// Whether text reads as an ID of a DNSPod line ("0", "10=1") rather than its name ("电信").
bool IsLineId(std::string_view text);

// How a call names a record's line: by its name, else by its id, else the default line by name.
struct LineChoice {
  bool byId = false;
  std::string value;
};
LineChoice ChooseLine(const std::string& line, const std::string& lineId = "");

// Whether a list call is to ask for the page after one of page records that ended at offset:
// until the total the reply gives, or while pages come full when it gives none.
bool MorePages(std::size_t page, std::size_t offset, std::optional<std::size_t> total);

// The reason of a line the domain does not have.
std::string UnknownLineError(const DomainConfig& entry);

// The reason of a list that DNSPod refused because the account has no such domain: for a
// domain with a host part ("www.example.com") what it means, "DNSPod has no domain
// www.example.com: is \"www\" a prefix? write domain = example.com and prefix = www"; for
// any other domain, answer (the API's own words) as it is.
std::string NoDomainError(const DomainConfig& entry, const std::string& answer);

// The reason of a creation that the domain's plan refuses: no more records of the name, type
// and line (DNSPod's free plan limits them).
std::string RecordLimitError(const DomainConfig& entry);

// The reason of a name and type with more records than a list follows.
std::string TooManyRecordsError(const DomainConfig& entry);

}  // namespace tovra

#endif  // TOVRA_API_SHARED_H_
