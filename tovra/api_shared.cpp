/*
 * Holds the decisions and error texts that calls to DNSPod have in common: reading a reply as a
 * JSON object, choosing how to name a line, deciding whether to fetch another page, and wording
 * refusals for the user. The functions keep no state; the error builders only format text from the
 * record's configuration, and decoding errors share the prefix that DecodeError adds.
 */
#include "tovra/api_shared.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tovra/json_text.h"

namespace tovra {

std::string DecodeError(std::string_view what) { return "decode reply: " + std::string(what); }

std::string MemberError(std::string_view name, std::string_view what) {
  return DecodeError("member \"" + std::string(name) + "\" " + std::string(what));
}

Error ParseJsonObject(std::string_view body, nlohmann::json& out) {
  // With exceptions off, a syntax error yields a discarded value, which the next check turns into
  // an error. out is overwritten even when the call fails.
  out = nlohmann::json::parse(ReadableJson(body), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return DecodeError("invalid json");
  if (!out.is_object()) return DecodeError("not a json object");
  return std::nullopt;
}

bool IsLineId(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789=") == std::string_view::npos;
}

LineChoice ChooseLine(const std::string& line, const std::string& lineId) {
  // A configured line wins over lineId and may itself be an ID: "10=1" goes by id, "电信" by name.
  if (!line.empty()) return {IsLineId(line), line};
  if (!lineId.empty()) return {true, lineId};
  return {false, "默认"};
}

std::string UnknownLineError(const DomainConfig& entry) {
  return "DNSPod does not know line \"" + entry.LineFilter() + "\" for " + entry.Domain +
         " (its plan decides the lines)";
}

std::string NoDomainError(const DomainConfig& entry, const std::string& answer) {
  const std::string& domain = entry.Domain;
  // Registries that sell names under a second level of their own: "example.com.cn" is a zone.
  static constexpr std::string_view kSecondLevels[] = {
      ".com.cn", ".net.cn", ".org.cn", ".gov.cn", ".edu.cn", ".ac.cn",  ".com.hk", ".com.tw",
      ".org.tw", ".co.uk",  ".org.uk", ".co.jp",  ".ne.jp",  ".or.jp",  ".com.au", ".net.au",
      ".co.nz",  ".com.sg", ".com.my", ".co.kr",  ".com.br", ".co.in",  ".co.za",  ".com.mo"};
  std::size_t zoneLabels = 2;
  for (std::string_view level : kSecondLevels) {
    if (domain.size() > level.size() && domain.ends_with(level)) zoneLabels = 3;
  }
  if (static_cast<std::size_t>(std::count(domain.begin(), domain.end(), '.')) < zoneLabels) {
    return answer;
  }
  const std::size_t cut = domain.find('.');
  const std::string host = domain.substr(0, cut);
  const std::string zone = domain.substr(cut + 1);
  // The record's prefix goes in front of the host: "home" in "www.example.com" is "home.www".
  const std::string prefix = entry.Prefix == "@" ? host : entry.Prefix + "." + host;
  return "DNSPod has no domain " + domain + ": is \"" + host + "\" a prefix? write domain = " +
         zone + " and prefix = " + prefix;
}

bool MorePages(std::size_t page, std::size_t offset, std::optional<std::size_t> total) {
  // An empty page ends the listing even if the total promises more, or a caller following the
  // total could ask forever.
  if (page == 0) return false;
  return total ? offset < *total : page >= kRecordListPage;
}

std::string RecordLimitError(const DomainConfig& entry) {
  return "DNSPod's plan for " + entry.Domain + " allows no more " + RecordType(entry.Type) +
         " records for " + entry.Prefix + " on line " + ChooseLine(entry.LineFilter()).value;
}

std::string TooManyRecordsError(const DomainConfig& entry) {
  return "more than " + std::to_string(kMaxListedRecords) + " " + RecordType(entry.Type) +
         " records for " + entry.Prefix + " in " + entry.Domain;
}

}  // namespace tovra
