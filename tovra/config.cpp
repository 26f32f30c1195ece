#include "tovra/config.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "inidoc/inidoc.h"
#include "inidoc/unicode_space.h"
#include "tovra/config_file.h"
#include "tovra/config_sections.h"
#include "tovra/text.h"

namespace tovra {

namespace {

constexpr char kDomainSections[] = "^domain<.+>$";
constexpr char kNotifySections[] = "^notify(<.*>)?$";

enum class Section { kCommon, kDomain, kNotify };

// Every key the configuration reads; any other key of these sections draws a warning.
constexpr struct {
  Section section;
  std::string_view key;
} kKnownKeys[] = {
    {Section::kCommon, "id"},
    {Section::kCommon, "token"},
    {Section::kCommon, "secret_id"},
    {Section::kCommon, "secret_key"},
    {Section::kCommon, "ipv4_interface"},
    {Section::kCommon, "ipv6_interface"},
    {Section::kCommon, "allow_private"},
    {Section::kCommon, "ipv4_echo"},
    {Section::kCommon, "ipv6_echo"},
    {Section::kCommon, "echo_quorum"},
    {Section::kCommon, "ipv4_echo_interface"},
    {Section::kCommon, "ipv6_echo_interface"},
    {Section::kCommon, "on_change"},
    {Section::kCommon, "hook_timeout"},
    {Section::kCommon, "webhook"},
    {Section::kCommon, "webhook_body"},
    {Section::kCommon, "webhook_header"},
    {Section::kCommon, "quiet"},
    {Section::kCommon, "heartbeat"},
    {Section::kCommon, "heartbeat_fail"},
    {Section::kDomain, "domain"},
    {Section::kDomain, "prefix"},
    {Section::kDomain, "type"},
    {Section::kDomain, "ipv6_suffix"},
    {Section::kDomain, "mac"},
    {Section::kDomain, "allow_private"},
    {Section::kDomain, "on_change"},
    {Section::kDomain, "line"},
    {Section::kDomain, "create"},
    {Section::kDomain, "ipv4_interface"},
    {Section::kDomain, "ipv6_interface"},
    {Section::kDomain, "ipv4_echo"},
    {Section::kDomain, "ipv6_echo"},
    {Section::kDomain, "echo_quorum"},
    {Section::kDomain, "ipv4_echo_interface"},
    {Section::kDomain, "ipv6_echo_interface"},
    {Section::kNotify, "url"},
    {Section::kNotify, "service"},
    {Section::kNotify, "secret"},
    {Section::kNotify, "events"},
    {Section::kNotify, "min_interval"},
    {Section::kNotify, "body"},
    {Section::kNotify, "header"},
};

bool knownIn(Section section, std::string_view key) {
  for (const auto& known : kKnownKeys) {
    if (known.section == section && known.key == key) return true;
  }
  return false;
}

// How many single-character edits (insert, delete, replace, swap two neighbours) turn a into
// b, letter case and "-" against "_" not counted, so that "Type" and "ipv6-interface" come
// out as the keys they were meant to be.
std::size_t editDistance(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    if (c == '-') return '_';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key of section nearest to key, when it is close enough to be a slip of the
// fingers: one edit for a short key, two for a longer one.
std::string_view nearestKey(Section section, std::string_view key) {
  const std::size_t limit = key.size() >= 6 ? 2 : 1;
  std::string_view nearest;
  std::size_t best = limit + 1;
  for (const auto& known : kKnownKeys) {
    if (known.section != section) continue;
    const std::size_t distance = editDistance(key, known.key);
    if (distance < best) {
      best = distance;
      nearest = known.key;
    }
  }
  return nearest;
}

// A line of the file that holds a token pasted on its own, with a space or "=" inside, makes
// a key of the secret: such a key must not reach the log.
bool mayBeSecret(std::string_view key, const std::vector<std::string_view>& secrets) {
  constexpr std::size_t kLongestPlainKey = 24;
  if (key.size() > kLongestPlainKey) return true;
  // Tokens and keys are long runs of letters and digits; a key's words are joined by "_".
  const bool alphanumeric = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const bool digits = key.find_first_of("0123456789") != std::string_view::npos;
  if (key.size() >= 16 && alphanumeric && digits) return true;
  for (std::string_view secret : secrets) {
    if (secret.size() >= 4 && key.size() >= 4 &&
        (key.find(secret) != std::string_view::npos ||
         secret.find(key) != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

// Warns of every key of the section that is not read, in file order, except a slip of the
// fingers for one of the section's own keys: that means the user meant the known key, and the
// first of them comes back, "section \"<name>\": unknown key \"<key>\" (did you mean ...)".
Error warnUnknownKeys(const inidoc::IniDocument& document, Section section, const std::string& name,
                      const std::string& subject, const std::vector<std::string_view>& secrets,
                      std::vector<std::string>& warnings) {
  const Section other = section == Section::kCommon ? Section::kDomain : Section::kCommon;
  const char* const leftAlone = section == Section::kNotify
                                    ? ": the channel is not used until it is fixed"
                                    : ": the record is not updated until it is fixed";
  const std::string where = "section \"" + OneLine(name) + "\": ";
  Error misspelt;
  for (const std::string& key : document.GetNameKeys(name, "")) {
    if (knownIn(section, key)) continue;
    std::string warning = subject + where;
    if (mayBeSecret(key, secrets)) {
      warning += "unknown key of " + std::to_string(key.size()) +
                 " bytes ignored (not shown: it may be a secret)";
    } else if (knownIn(other, key)) {
      warning += "key \"" + key + "\" ignored: it belongs in " +
                 (other == Section::kCommon ? "section \"common\"" : "a domain section");
    } else if (std::string_view nearest = nearestKey(section, key); !nearest.empty()) {
      const std::string slip = where + "unknown key \"" + OneLine(key) + "\" (did you mean \"" +
                               std::string(nearest) + "\"?)";
      if (!misspelt) misspelt = slip;
      // A slip in "common" stops the start, and that line says it.
      if (section == Section::kCommon) continue;
      warning = subject + slip + leftAlone;
    } else {
      warning += "unknown key \"" + OneLine(key) + "\" ignored";
      if (std::string_view elsewhere = nearestKey(other, key); !elsewhere.empty()) {
        // "ipv6-interface" under a domain: the slip and the wrong section at once.
        warning += "; did you mean \"" + std::string(elsewhere) + "\" in " +
                   (other == Section::kCommon ? "section \"common\"" : "a domain section") + "?";
      }
    }
    warnings.push_back(std::move(warning));
  }
  return misspelt;
}

// "[domain<www>]" for a header one slip away from it: "domian<www>", "domain <www>",
// "domain<www" (a bracket missing). Nothing for any other header.
std::optional<std::string> almostDomainForm(std::string_view header) {
  const std::size_t open = header.find('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view word = inidoc::TrimSpace(header.substr(0, open));
  std::string_view label = header.substr(open + 1);
  if (label.ends_with('>')) label.remove_suffix(1);
  label = inidoc::TrimSpace(label);
  if (label.empty() || word.empty() || editDistance(word, "domain") > 1) return std::nullopt;
  return "[domain<" + std::string(label) + ">]";
}

// The form tovra reads when header looks like a section it reads but is not one ("Common",
// "domain", "domain<>", "Domain<x>"): "[common]", "[domain<x>]" or "[domain<NAME>]".
std::optional<std::string> readForm(std::string_view header) {
  std::string folded(header);
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (folded == "common") return "[common]";
  if (!folded.starts_with("domain")) return almostDomainForm(header);
  const std::string_view label = header.substr(6);
  if (label.size() > 2 && label.front() == '<' && label.back() == '>') {
    return "[domain" + std::string(label) + "]";
  }
  if (label.empty() || label == "<>") return "[domain<NAME>]";
  return almostDomainForm(header);
}

// "section [Common] is not read: tovra reads [common] (section names are case-sensitive)".
std::string headerHint(std::string_view header, const std::string& form) {
  std::string hint = "section [" + OneLine(header) + "] is not read: tovra reads " + form;
  if (form == "[domain<NAME>]") return hint + ", NAME being any label of your choice";
  std::string folded(header);
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if ("[" + folded + "]" != form) return hint;
  return hint + " (section names are case-sensitive)";
}

// The host part of a domain section ("ipv6_suffix" or "mac"), if it has one; the error names
// the section, the key and the value.
Error readHostPart(const inidoc::IniDocument& document, const std::string& section,
                   DomainConfig& entry) {
  const std::string suffix = document.GetString(section, "ipv6_suffix");
  const std::string mac = document.GetString(section, "mac");
  const std::string where = "section \"" + section + "\": ";
  if (suffix.empty() && mac.empty()) return std::nullopt;
  if (!suffix.empty() && !mac.empty()) {
    return where + "both ipv6_suffix \"" + suffix + "\" and mac \"" + mac + "\": keep one";
  }
  const std::string key = suffix.empty() ? "mac" : "ipv6_suffix";
  const std::string& value = suffix.empty() ? mac : suffix;
  const std::string subject = where + key + " \"" + value + "\": ";
  // warnHostPartFamily has its line.
  if (entry.Type != IpFamily::kV6) return std::nullopt;
  const ParsedHostPart parsed = suffix.empty() ? ParseMacHostPart(mac) : ParseIpv6Suffix(suffix);
  if (parsed.error) return subject + *parsed.error;
  entry.HostPart = parsed.part;
  return std::nullopt;
}

// Reads the yes-or-no key of section into allow when the section has it; the error names the
// section and the value.
Error readYesNo(const inidoc::IniDocument& document, const std::string& section,
                const std::string& key, bool& allow) {
  const std::string value = document.GetString(section, key);
  if (value.empty()) return std::nullopt;
  for (std::string_view yes : {"yes", "true", "on", "1"}) {
    if (value == yes) {
      allow = true;
      return std::nullopt;
    }
  }
  for (std::string_view no : {"no", "false", "off", "0"}) {
    if (value == no) {
      allow = false;
      return std::nullopt;
    }
  }
  return "section \"" + section + "\": " + key + " \"" + OneLine(value) +
         "\" is neither yes nor no";
}

// Fails when what a hook is handed (its command, the webhook's address or body) holds a secret.
Error refuseSecrets(const std::vector<HookSecret>& secrets, const std::string& section,
                    std::string_view key, std::string_view value) {
  for (const HookSecret& secret : secrets) {
    if (secret.value.size() >= 4 && value.find(secret.value) != std::string_view::npos) {
      return "section \"" + section + "\": " + std::string(key) + " holds " +
             std::string(secret.what) + ": " +
             (section.starts_with("notify") ? "notifications" : "hooks") +
             " are never handed tovra's credentials";
    }
  }
  return std::nullopt;
}

// on_change of section, split into words; its program, when named by path, must be one.
Error readOnChange(const inidoc::IniDocument& document, const std::string& section,
                   std::vector<std::string>& words) {
  const std::string value = document.GetString(section, "on_change");
  if (value.empty()) return std::nullopt;
  words = SplitWords(value);
  const std::string& program = words.front();
  if (program.find('/') != std::string::npos && access(program.c_str(), X_OK) != 0) {
    return "section \"" + section + "\": on_change program \"" + OneLine(program) +
           "\" is not an executable file";
  }
  return std::nullopt;
}

// The headers of value, split at "; ", each "Name: value", into headers; the error names key.
Error readHeaders(const std::string& value, std::string_view key,
                  std::vector<std::string>& headers) {
  for (std::size_t at = 0; at < value.size();) {
    std::size_t end = value.find("; ", at);
    if (end == std::string::npos) end = value.size();
    const std::string header = std::string(inidoc::TrimSpace(value.substr(at, end - at)));
    at = end + 2;
    if (header.empty()) continue;
    const std::size_t colon = header.find(':');
    const std::string name = header.substr(0, std::min(colon, header.size()));
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    if (colon == std::string::npos || !token) {
      // The value is not shown: it may be a bot's key.
      return std::string(key) + " \"" + (token ? OneLine(name) : std::string("...")) +
             "\" is not \"Name: value\"";
    }
    headers.push_back(header);
  }
  return std::nullopt;
}

// The hook settings of section "common"; config's credentials are read already.
Error readHooks(const inidoc::IniDocument& document, Config& config) {
  HookConfig& hooks = config.hooks;
  const std::string where = "section \"common\": ";
  if (Error error = readOnChange(document, "common", hooks.onChange)) return error;
  if (const std::string timeout = document.GetString("common", "hook_timeout"); !timeout.empty()) {
    constexpr int kMaxSeconds = 3600;
    const std::optional<std::int64_t> seconds = ParseDecimal(timeout, kMaxSeconds);
    if (!seconds || *seconds < 1) {
      return where + "hook_timeout \"" + OneLine(timeout) +
             "\" is not a number of seconds from 1 to " + std::to_string(kMaxSeconds);
    }
    hooks.timeout = std::chrono::seconds(*seconds);
  }
  hooks.webhook = document.GetString("common", "webhook");
  if (!hooks.webhook.empty() && !hooks.webhook.starts_with("https://")) {
    // Bots take their keys in the address or a header: never over plain http.
    return where + "webhook is not an https:// address";
  }
  hooks.webhookBody = document.GetString("common", "webhook_body");
  if (Error error = readHeaders(document.GetString("common", "webhook_header"), "webhook_header",
                                hooks.webhookHeaders)) {
    return where + *error;
  }
  if ((!hooks.webhookBody.empty() || !hooks.webhookHeaders.empty()) && hooks.webhook.empty()) {
    return where + (hooks.webhookBody.empty() ? "webhook_header" : "webhook_body") +
           " without webhook";
  }
  const std::vector<HookSecret> secrets = HookSecrets(config);
  if (Error error = refuseSecrets(secrets, "common", "on_change",
                                  document.GetString("common", "on_change"))) {
    return error;
  }
  if (Error error = refuseSecrets(secrets, "common", "webhook", hooks.webhook)) return error;
  if (Error error = refuseSecrets(secrets, "common", "webhook_body", hooks.webhookBody)) {
    return error;
  }
  for (const char* key : {"heartbeat", "heartbeat_fail"}) {
    std::string& url = key[9] == '\0' ? config.heartbeat : config.heartbeatFail;
    url = document.GetString("common", key);
    if (url.empty()) continue;
    // A monitor on the LAN (Uptime Kuma) is often reached over plain http; its address is only
    // the monitor's push key, never a DNSPod credential (refused below).
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      return where + key + " is not an http:// or https:// address";
    }
    if (Error error = refuseSecrets(secrets, "common", key, url)) return error;
  }
  return std::nullopt;
}

// The [common] webhook's problem before use: a placeholder it does not fill ({host} and the
// like are a notify section's), then what CheckChannel finds.
Error commonWebhookProblem(const HookConfig& hooks) {
  for (std::string_view name : {"{host}", "{title}", "{message}", "{changes}"}) {
    for (const std::string* text : {&hooks.webhook, &hooks.webhookBody}) {
      if (text->find(name) == std::string::npos) continue;
      return "webhook " + UrlOrigin(hooks.webhook) + ": placeholder " + std::string(name) +
             " is one of a notify section's; the webhook takes {event} {name} {type} {line} "
             "{old} {new} {reason} {time}";
    }
  }
  const ChannelConfig channel{.label = "",
                              .url = hooks.webhook,
                              .body = hooks.webhookBody,
                              .headers = hooks.webhookHeaders};
  // "webhook https://host: ...", the service's name first.
  return CheckChannel(channel);
}

// Whether section "common" gives both halves of a credential pair.
bool hasPair(const inidoc::IniDocument& document, const char* first, const char* second) {
  return !document.GetString("common", first).empty() &&
         !document.GetString("common", second).empty();
}

// The credentials and address sources of section "common". With both pairs given the
// credentials stay empty: completenessError says which to keep.
void readCommon(const inidoc::IniDocument& document, Config& config) {
  const bool hasToken = hasPair(document, "id", "token");
  const bool hasKeys = hasPair(document, "secret_id", "secret_key");
  if (hasToken && !hasKeys) {
    config.login = LoginToken{document.GetString("common", "id") + "," +
                              document.GetString("common", "token")};
  }
  if (hasKeys && !hasToken) {
    config.login = TencentKeys{document.GetString("common", "secret_id"),
                               document.GetString("common", "secret_key")};
  }
  config.Ipv4Interface = document.GetString("common", "ipv4_interface");
  config.Ipv6Interface = document.GetString("common", "ipv6_interface");
}

// What the sections' keys and headers say besides the configuration: slips of the fingers and
// headers that look like one tovra reads.
struct SectionScan {
  Error commonSlip;
  std::map<std::string, std::string> domainSlips;
  std::map<std::string, std::string> notifySlips{};
  // "; " and the first header of each kind that tovra does not read but that looks like one it
  // does; empty when there is none.
  std::string commonHint;
  std::string domainHint;
  // The headers that are almost a domain section's ("domian<www>"), and the warning of each:
  // records that cannot be updated.
  std::map<std::string, std::string> almostDomains{};
};

// "lines 3 and 9", "lines 3, 9 and 15".
std::string lineList(const std::vector<std::size_t>& lines) {
  std::string out = "lines ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += i + 1 == lines.size() ? " and " : ", ";
    out += std::to_string(lines[i]);
  }
  return out;
}

// Whether the later parts of a section seen more than once change what is read for it: a
// value of theirs that is not the one read, or a key the first part has not, which is read
// from them.
bool laterPartsChange(const std::vector<const SectionPart*>& seen,
                      const inidoc::IniDocument& document, const std::string& name) {
  const auto& first = seen.front()->keys;
  for (const SectionPart* part : seen) {
    if (part == seen.front()) continue;
    for (const auto& [key, value] : part->keys) {
      const std::string& wanted = key;
      const bool inFirst = std::any_of(first.begin(), first.end(),
                                       [&wanted](const auto& kv) { return kv.first == wanted; });
      if (!inFirst || document.GetString(name, key) != value) return true;
    }
  }
  return false;
}

// Sections whose header comes twice, and headers that lost their closing bracket: the reader
// merges the first into one section (the first value of each key winning) and reads the keys
// of the second into the section before it, so that a record may be written with values the
// user gave another. Each gets a line; a record whose values another part would change is left
// alone (scan.domainSlips), and in "common" the start stops (scan.commonSlip).
void scanParts(const std::vector<SectionPart>& parts, const inidoc::IniDocument& document,
               const std::vector<std::string>& domains, const std::string& subject,
               std::vector<std::string>& warnings, SectionScan& scan) {
  auto isDomain = [&](const std::string& name) {
    return std::find(domains.begin(), domains.end(), name) != domains.end();
  };
  auto leaveAlone = [&](const std::string& name, const std::string& why) {
    if (name == "common") {
      if (!scan.commonSlip) scan.commonSlip = why;
      return;
    }
    if (isDomain(name)) {
      scan.domainSlips.emplace(name, why);
      warnings.push_back(subject + why + ": the record is not updated until it is fixed");
      return;
    }
    warnings.push_back(subject + why);
  };
  std::map<std::string, std::vector<const SectionPart*>> byName;
  std::vector<std::string> order;
  for (const SectionPart& part : parts) {
    if (part.line == 0) continue;
    if (part.broken) {
      std::string why = "line " + std::to_string(part.line) + ": [" + OneLine(part.name) +
                        " is not a section header (no closing \"]\")";
      if (std::optional<std::string> form = readForm(part.name)) why += ": tovra reads " + *form;
      if (!part.keys.empty() && !part.readInto.empty()) {
        why += "; its keys are read into section \"" + OneLine(part.readInto) + "\"";
        leaveAlone(part.readInto, why);
      } else {
        warnings.push_back(subject + why);
      }
      continue;
    }
    auto& seen = byName[part.name];
    if (seen.empty()) order.push_back(part.name);
    seen.push_back(&part);
  }
  for (const std::string& name : order) {
    const std::vector<const SectionPart*>& seen = byName[name];
    if (seen.size() < 2 || (name != "common" && !isDomain(name))) continue;
    std::vector<std::size_t> lines;
    for (const SectionPart* part : seen) lines.push_back(part->line);
    const bool changes = laterPartsChange(seen, document, name);
    const std::string why =
        "section \"" + OneLine(name) + "\" appears twice (" + lineList(lines) + ")";
    if (changes) {
      leaveAlone(name, why + ": tovra reads them as one, the first value of each key winning; " +
                           (name == "common" ? "keep one" : "give each record a label of its own"));
    } else {
      warnings.push_back(subject + why + " with the same values: keep one");
    }
  }
}

// Warns of each key that is not read and each header that looks like one tovra reads, in
// section order; no credential is named.
SectionScan scanSections(const inidoc::IniDocument& document,
                         const std::vector<std::string>& domains, const std::string& subject,
                         std::vector<std::string>& warnings) {
  const std::string token = document.GetString("common", "token");
  const std::string secretId = document.GetString("common", "secret_id");
  const std::string secretKey = document.GetString("common", "secret_key");
  const std::vector<std::string_view> secrets{token, secretKey, secretId};
  const std::vector<std::string> notify = document.GetNames(kNotifySections);
  SectionScan scan;
  for (const std::string& name : document.GetNames("")) {
    if (name == "common") {
      scan.commonSlip =
          warnUnknownKeys(document, Section::kCommon, name, subject, secrets, warnings);
    } else if (std::find(domains.begin(), domains.end(), name) != domains.end()) {
      if (Error slip =
              warnUnknownKeys(document, Section::kDomain, name, subject, secrets, warnings)) {
        scan.domainSlips.emplace(name, *slip);
      }
    } else if (std::find(notify.begin(), notify.end(), name) != notify.end()) {
      if (Error slip =
              warnUnknownKeys(document, Section::kNotify, name, subject, secrets, warnings)) {
        scan.notifySlips.emplace(name, *slip);
      }
    } else if (std::optional<std::string> form = readForm(name)) {
      std::string hint = headerHint(name, *form);
      warnings.push_back(subject + hint);
      if (*form != "[common]") scan.almostDomains.emplace(name, hint);
      std::string& first = *form == "[common]" ? scan.commonHint : scan.domainHint;
      if (first.empty()) first = "; " + hint;
    }
  }
  return scan;
}

// The echo services and quorum of entry's family: of section name, else of section "common".
Error readEcho(const inidoc::IniDocument& document, const std::string& name, DomainConfig& entry) {
  const std::string key = entry.Type == IpFamily::kV4 ? "ipv4_echo" : "ipv6_echo";
  std::string section = name;
  std::string services = document.GetString(name, key);
  if (services.empty()) {
    section = "common";
    services = document.GetString("common", key);
  }
  entry.echo = SplitWords(services);
  const std::string through =
      entry.Type == IpFamily::kV4 ? "ipv4_echo_interface" : "ipv6_echo_interface";
  std::string interfaces = document.GetString(name, through);
  if (interfaces.empty()) interfaces = document.GetString("common", through);
  entry.echoInterfaces = SplitWords(interfaces);
  for (const std::string& url : entry.echo) {
    // The answer goes into DNS: anyone on the path could choose it over plain http.
    if (!url.starts_with("https://") || url.size() == 8) {
      return "section \"" + section + "\": " + key + " \"" + OneLine(url) +
             "\" is not an https:// address";
    }
  }
  section = name;
  std::string quorum = document.GetString(name, "echo_quorum");
  if (quorum.empty()) {
    section = "common";
    quorum = document.GetString("common", "echo_quorum");
  }
  if (quorum.empty()) return std::nullopt;
  constexpr int kMaxQuorum = 9;
  if (quorum.size() != 1 || quorum[0] < '1' || quorum[0] > '0' + kMaxQuorum) {
    return "section \"" + section + "\": echo_quorum \"" + OneLine(quorum) +
           "\" is not a number from 1 to " + std::to_string(kMaxQuorum);
  }
  entry.echoQuorum = quorum[0] - '0';
  if (!entry.echo.empty() && entry.echoQuorum > static_cast<int>(entry.echo.size())) {
    return "section \"" + name + "\": echo_quorum " + quorum + " asks for more answers than its " +
           std::to_string(entry.echo.size()) + " echo services can give";
  }
  return std::nullopt;
}

// The record of a domain section; allowPrivate and hooks are section "common"'s.
Error readDomain(const inidoc::IniDocument& document, const std::string& name, bool allowPrivate,
                 const HookConfig& hooks, const std::vector<HookSecret>& secrets,
                 const SectionScan& scan, DomainConfig& entry) {
  entry = DomainConfig{document.GetString(name, "domain"), document.GetString(name, "prefix")};
  const std::string type = document.GetString(name, "type");
  if (!type.empty()) {
    if (type != "A" && type != "AAAA") {
      return "section \"" + name + "\": type \"" + type + "\" is neither A nor AAAA";
    }
    entry.Type = type == "AAAA" ? IpFamily::kV6 : IpFamily::kV4;
  }
  if (Error error = readHostPart(document, name, entry)) return error;
  entry.allowPrivate = allowPrivate;
  if (Error error = readYesNo(document, name, "allow_private", entry.allowPrivate)) return error;
  if (Error error = readYesNo(document, name, "create", entry.create)) return error;
  entry.Line = document.GetString(name, "line");
  // Only the key of the record's own family is read: an A record holds IPv4 addresses.
  const std::string interfaceKey =
      entry.Type == IpFamily::kV4 ? "ipv4_interface" : "ipv6_interface";
  std::string interfaces = document.GetString(name, interfaceKey);
  if (interfaces.empty()) interfaces = document.GetString("common", interfaceKey);
  entry.interfaces = SplitWords(interfaces);
  if (Error error = readEcho(document, name, entry)) return error;
  entry.onChange = hooks.onChange;
  if (Error error = readOnChange(document, name, entry.onChange)) return error;
  if (Error error =
          refuseSecrets(secrets, name, "on_change", document.GetString(name, "on_change"))) {
    return error;
  }
  if (auto slip = scan.domainSlips.find(name); slip != scan.domainSlips.end()) {
    entry.unusable = slip->second;
  }
  return std::nullopt;
}

// The record of a section that cannot be updated, for -check to list and runs to fail with why:
// its domain and prefix as given, else its label and "?" in their place.
DomainConfig unusableRecord(const inidoc::IniDocument& document, const std::string& name,
                            const std::string& why) {
  DomainConfig entry{document.GetString(name, "domain"), document.GetString(name, "prefix")};
  if (entry.Domain.empty()) entry.Domain = "?";
  if (entry.Prefix.empty()) {
    const std::size_t open = name.find('<');
    entry.Prefix = open == std::string::npos ? name : name.substr(open + 1);
    if (entry.Prefix.ends_with('>')) entry.Prefix.pop_back();
    if (entry.Prefix.empty()) entry.Prefix = "?";
  }
  if (document.GetString(name, "type") == "AAAA") entry.Type = IpFamily::kV6;
  entry.unusable = why;
  return entry;
}

// A key of the other family in a record's section (its interface, echo services or the
// interfaces they are asked through): read by no record of this type, it gets the line of a
// key that is not read.
void warnOtherFamily(const inidoc::IniDocument& document, const std::string& name,
                     const DomainConfig& entry, const std::string& subject,
                     std::vector<std::string>& warnings) {
  constexpr std::pair<const char*, const char*> kPairs[] = {
      {"ipv4_interface", "ipv6_interface"},
      {"ipv4_echo", "ipv6_echo"},
      {"ipv4_echo_interface", "ipv6_echo_interface"}};
  const bool a = entry.Type == IpFamily::kV4;
  for (const auto& [v4, v6] : kPairs) {
    const char* other = a ? v6 : v4;
    if (document.GetString(name, other).empty()) continue;
    warnings.push_back(subject + "section \"" + OneLine(name) + "\": unknown key \"" + other +
                       "\" ignored: a record of type " + RecordType(entry.Type) + " reads " +
                       (a ? v4 : v6));
  }
}

// A host part in a record of type A: most likely "type = AAAA" was forgotten, and this
// machine's address in the record of another host would be a wrong record, so the record is
// left alone.
void warnHostPartFamily(const inidoc::IniDocument& document, const std::string& name,
                        const std::string& subject, DomainConfig& entry,
                        std::vector<std::string>& warnings) {
  if (entry.Type == IpFamily::kV6 || entry.unusable) return;
  for (const char* key : {"ipv6_suffix", "mac"}) {
    if (document.GetString(name, key).empty()) continue;
    entry.unusable = "section \"" + OneLine(name) + "\": unknown key \"" + key +
                     "\" in a record of type " + RecordType(entry.Type) +
                     " (a host part is only for AAAA records)";
    warnings.push_back(subject + *entry.unusable + ": the record is not updated until it is fixed");
    return;
  }
}

// ASCII lower case, as DNS compares names.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// A prefix that ends in its own domain ("www.example.com" in example.com) would make
// "www.example.com.example.com": the record is left alone, with the prefix meant.
Error checkNames(const std::string& name, DomainConfig& entry) {
  if (entry.unusable) return std::nullopt;
  const std::string prefix = lowerAscii(entry.Prefix);
  const std::string domain = lowerAscii(entry.Domain);
  std::string meant;
  if (prefix == domain) {
    meant = "@";
  } else if (prefix.size() > domain.size() + 1 && prefix.ends_with("." + domain)) {
    meant = entry.Prefix.substr(0, prefix.size() - domain.size() - 1);
  } else {
    return std::nullopt;
  }
  entry.unusable = "section \"" + OneLine(name) + "\": prefix \"" + OneLine(entry.Prefix) +
                   "\" ends in its domain " + OneLine(entry.Domain) +
                   ", which tovra adds itself: write prefix = " + OneLine(meant);
  return entry.unusable;
}

// A prefix that is, or ends in, the domain of another section ("nas.example.org" in zone
// example.com, beside a section of example.org) would make "nas.example.org.example.com":
// plainly the full name of a record of that other zone. Only configured domains count, so
// that a prefix of several labels ("a.b") stays possible.
void checkOtherZones(const std::vector<std::string>& sections, const std::string& subject,
                     std::vector<DomainConfig>& list, std::vector<std::string>& warnings) {
  for (std::size_t i = 0; i < list.size() && i < sections.size(); ++i) {
    DomainConfig& entry = list[i];
    if (sections[i].empty() || entry.unusable) continue;
    const std::string prefix = lowerAscii(entry.Prefix);
    // The longest other domain wins: "a.b.example.org" beside example.org and b.example.org.
    std::size_t zone = list.size();
    for (std::size_t j = 0; j < list.size() && j < sections.size(); ++j) {
      const std::string domain = lowerAscii(list[j].Domain);
      if (sections[j].empty() || SameDnsName(domain, entry.Domain)) continue;
      if (prefix != domain && !prefix.ends_with("." + domain)) continue;
      if (zone == list.size() || domain.size() > list[zone].Domain.size()) zone = j;
    }
    if (zone == list.size()) continue;
    const std::string& domain = list[zone].Domain;
    const std::string meant = prefix.size() == domain.size()
                                  ? "@"
                                  : entry.Prefix.substr(0, prefix.size() - domain.size() - 1);
    entry.unusable = "section \"" + OneLine(sections[i]) + "\": prefix \"" + OneLine(entry.Prefix) +
                     "\" is a name in " + OneLine(domain) + ", the domain of section \"" +
                     OneLine(sections[zone]) + "\", not in " + OneLine(entry.Domain) +
                     ": write domain = " + OneLine(domain) + " and prefix = " + OneLine(meant);
    warnings.push_back(subject + *entry.unusable + ": the record is not updated until it is fixed");
  }
}

// Two sections that write the same records (name, type and line: two single records, one and
// an address set, two sets) would change them in turn on every run: both are left alone until
// one is removed or given a line of its own. Names compare as DNS compares them.
void markSharedRecords(const std::vector<std::string>& sections, const std::string& subject,
                       std::vector<DomainConfig>& list, std::vector<std::string>& warnings) {
  auto keyOf = [](const DomainConfig& entry) {
    return lowerAscii(entry.Prefix) + "." + lowerAscii(entry.Domain) + "\n" +
           RecordType(entry.Type) + "\n" + entry.LineFilter();
  };
  std::map<std::string, std::vector<std::size_t>> byKey;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < list.size() && i < sections.size(); ++i) {
    if (sections[i].empty() || list[i].unusable) continue;
    auto& same = byKey[keyOf(list[i])];
    if (same.empty()) order.push_back(keyOf(list[i]));
    same.push_back(i);
  }
  for (const std::string& key : order) {
    const std::vector<std::size_t>& same = byKey[key];
    if (same.size() < 2) continue;
    std::string names;
    for (std::size_t n = 0; n < same.size(); ++n) {
      if (n > 0) names += n + 1 == same.size() ? " and " : ", ";
      names += "\"" + OneLine(sections[same[n]]) + "\"";
    }
    const DomainConfig& first = list[same.front()];
    const std::string line = first.LineFilter();
    const std::string why = "sections " + names + " both write " + OneLine(first.FullName()) +
                            " (" + RecordType(first.Type) +
                            (line.empty() ? "" : ", line " + OneLine(line)) +
                            "): remove one, or give it a line of its own";
    warnings.push_back(subject + why + ": neither record is updated until it is fixed");
    for (std::size_t index : same) list[index].unusable = why;
  }
}

// A section without line takes the first record of its name and type whose line no other
// section names: the others' records are theirs.
void noteLinesOfOthers(std::vector<DomainConfig>& list) {
  for (DomainConfig& entry : list) {
    if (!entry.LineFilter().empty()) continue;
    for (const DomainConfig& other : list) {
      const std::string line = other.LineFilter();
      if (&other == &entry || line.empty() || other.Type != entry.Type ||
          !SameDnsName(other.Prefix, entry.Prefix) || !SameDnsName(other.Domain, entry.Domain)) {
        continue;
      }
      if (std::find(entry.linesOfOthers.begin(), entry.linesOfOthers.end(), line) ==
          entry.linesOfOthers.end()) {
        entry.linesOfOthers.push_back(line);
      }
    }
  }
}

// "events" of a notify section: words of changed, problem and problem_gone (commas allowed).
Error readEvents(std::string value, unsigned& events) {
  if (value.empty()) return std::nullopt;
  for (char& c : value) c = c == ',' ? ' ' : c;
  events = 0;
  for (const std::string& word : SplitWords(value)) {
    if (word == "changed") {
      events |= kChatChanged;
    } else if (word == "problem") {
      events |= kChatProblem;
    } else if (word == "problem_gone") {
      events |= kChatProblemGone;
    } else {
      return "events \"" + OneLine(word) + "\" is none of changed, problem, problem_gone";
    }
  }
  return std::nullopt;
}

// The channel of a notify section, or why it cannot be used ("DingTalk https://...: ...").
Error readChannelKeys(const inidoc::IniDocument& document, const std::string& name,
                      ChannelConfig& channel) {
  channel.url = document.GetString(name, "url");
  const std::string service = document.GetString(name, "service");
  if (!service.empty()) {
    const std::optional<ChatService> named = ChatServiceNamed(service);
    if (!named) {
      return "service \"" + OneLine(service) +
             "\" is none of wecom, dingtalk, feishu, lark, telegram, bark, serverchan, "
             "pushplus, ntfy, gotify, webhook";
    }
    channel.service = *named;
  } else if (channel.url.empty()) {
    return "no url";
  } else if (const std::optional<ChatService> known = ChatServiceOfUrl(channel.url)) {
    channel.service = *known;
  } else {
    return UrlOrigin(channel.url) +
           ": the address of no service tovra knows; name it with service = (webhook for any "
           "other receiver)";
  }
  channel.secret = document.GetString(name, "secret");
  if (Error error = readEvents(document.GetString(name, "events"), channel.events)) return error;
  if (const std::string interval = document.GetString(name, "min_interval"); !interval.empty()) {
    constexpr int kMaxSeconds = 86400;
    const std::optional<std::int64_t> seconds = ParseDecimal(interval, kMaxSeconds);
    if (!seconds) {
      return "min_interval \"" + OneLine(interval) + "\" is not a number of seconds from 0 to " +
             std::to_string(kMaxSeconds);
    }
    channel.minInterval = std::chrono::seconds(*seconds);
  }
  channel.body = document.GetString(name, "body");
  if (Error error = readHeaders(document.GetString(name, "header"), "header", channel.headers)) {
    return error;
  }
  return CheckChannel(channel);
}

// The notify sections, in file order: those that can be used into config.channels, a line for
// each of the others. A section whose address or body holds a credential stops the start.
Error readChannels(const inidoc::IniDocument& document, const SectionScan& scan,
                   const std::string& subject, LoadedConfig& loaded) {
  Config& config = loaded.config;
  // The credentials alone: a channel may well share a header's value with the webhook.
  std::vector<HookSecret> secrets = HookSecrets(config);
  secrets.resize(config.login ? 1 : 0);
  auto unusable = [&](const std::string& line, std::string_view what) {
    config.unusableChannels.push_back(line);
    loaded.warnings.push_back(subject + line + ": " + std::string(what) +
                              " is not used until it is fixed");
  };
  for (const std::string& name : document.GetNames(kNotifySections)) {
    for (const char* key : {"url", "body"}) {
      if (Error error = refuseSecrets(secrets, name, key, document.GetString(name, key))) {
        return error;
      }
    }
    ChannelConfig channel;
    channel.label = name.size() > 8 ? name.substr(7, name.size() - 8) : "";
    const std::string shown =
        "notify" + (channel.label.empty() ? "" : " " + OneLine(channel.label));
    if (auto slip = scan.notifySlips.find(name); slip != scan.notifySlips.end()) {
      // Its line is among the warnings already.
      config.unusableChannels.push_back(shown + ": " + slip->second);
      continue;
    }
    if (Error why = readChannelKeys(document, name, channel)) {
      unusable(shown + ": " + *why, "the channel");
      continue;
    }
    config.channels.push_back(std::move(channel));
  }
  if (!config.hooks.webhook.empty()) {
    if (Error why = commonWebhookProblem(config.hooks)) {
      unusable(*why, "the webhook");
      config.hooks.webhook.clear();
    }
  }
  return std::nullopt;
}

// What keeps a configuration read whole from being used: its credentials or its records.
Error completenessError(const inidoc::IniDocument& document, const Config& config,
                        const SectionScan& scan) {
  if (!config.login) {
    if (hasPair(document, "id", "token") && hasPair(document, "secret_id", "secret_key")) {
      return std::string("both \"id\" and \"token\" and \"secret_id\" and \"secret_key\" ") +
             "in section \"common\": keep one of the two pairs";
    }
    const bool noKeys = document.GetString("common", "secret_id").empty() &&
                        document.GetString("common", "secret_key").empty();
    return std::string(noKeys ? "no \"id\" and \"token\" in section \"common\""
                              : "no \"secret_id\" and \"secret_key\" in section \"common\"") +
           scan.commonHint;
  }
  if (config.DomainList.empty()) {
    return "no domain section with both \"domain\" and \"prefix\"" + scan.domainHint;
  }
  return std::nullopt;
}

// The switches of "common" that the records are read with: allow_private, quiet and the hooks.
Error readCommonSwitches(const inidoc::IniDocument& document, Config& config, bool& allowPrivate) {
  if (Error error = readYesNo(document, "common", "allow_private", allowPrivate)) return error;
  if (Error error = readYesNo(document, "common", "quiet", config.quiet)) return error;
  return readHooks(document, config);
}

// The records of the file's sections, in file order, with those that cannot be updated: they
// are listed and fail. anyRecord: whether one of them is a record to run for.
Error readRecords(const inidoc::IniDocument& document,
                  const std::vector<std::string>& domainSections, const SectionScan& scan,
                  bool allowPrivate, const std::string& subject, LoadedConfig& loaded,
                  bool& anyRecord) {
  Config& config = loaded.config;
  const std::vector<HookSecret> secrets = HookSecrets(config);
  // The section of each record read from one, by index; "" for the others.
  std::vector<std::string> sectionNames;
  for (const std::string& name : document.GetNames("")) {
    if (auto almost = scan.almostDomains.find(name); almost != scan.almostDomains.end()) {
      config.DomainList.push_back(unusableRecord(document, name, almost->second));
      continue;
    }
    if (std::find(domainSections.begin(), domainSections.end(), name) == domainSections.end()) {
      continue;
    }
    DomainConfig entry;
    if (Error error =
            readDomain(document, name, allowPrivate, config.hooks, secrets, scan, entry)) {
      return error;
    }
    if (!entry.Domain.empty() && !entry.Prefix.empty()) {
      warnOtherFamily(document, name, entry, subject, loaded.warnings);
      warnHostPartFamily(document, name, subject, entry, loaded.warnings);
      if (Error why = checkNames(name, entry)) {
        loaded.warnings.push_back(subject + *why + ": the record is not updated until it is fixed");
      }
      anyRecord = true;
      config.DomainList.push_back(entry);
      sectionNames.resize(config.DomainList.size());
      sectionNames.back() = name;
    } else if (entry.unusable) {
      // "prefx = home": the section was meant as a record.
      config.DomainList.push_back(unusableRecord(document, name, *entry.unusable));
    }
  }
  checkOtherZones(sectionNames, subject, config.DomainList, loaded.warnings);
  markSharedRecords(sectionNames, subject, config.DomainList, loaded.warnings);
  noteLinesOfOthers(config.DomainList);
  return std::nullopt;
}

}  // namespace

LoadedConfig LoadConfig(const std::string& path) {
  LoadedConfig loaded;
  Config& config = loaded.config;
  const std::string subject = "configuration " + path + ": ";
  ConfigText file = ReadConfigFile(path);
  for (const std::string& warning : file.warnings) loaded.warnings.push_back(subject + warning);
  if (file.error) {
    loaded.error = subject + *file.error;
    return loaded;
  }
  inidoc::IniDocument document;
  document.LoadString(file.text);
  readCommon(document, config);
  const std::vector<std::string> domainSections = document.GetNames(kDomainSections);
  SectionScan scan = scanSections(document, domainSections, subject, loaded.warnings);
  scanParts(SectionParts(file.text), document, domainSections, subject, loaded.warnings, scan);
  if (scan.commonSlip) {
    // Every record hangs on this section: which API, which credentials, which interface.
    loaded.error = subject + *scan.commonSlip + ": every record depends on it, fix it to start";
    return loaded;
  }
  bool allowPrivate = false;
  // A file of nothing but records that cannot be updated still stops the start.
  bool anyRecord = false;
  Error error = readCommonSwitches(document, config, allowPrivate);
  if (!error) {
    error = readRecords(document, domainSections, scan, allowPrivate, subject, loaded, anyRecord);
  }
  if (!error) error = readChannels(document, scan, subject, loaded);
  if (error) {
    loaded.error = subject + *error;
    return loaded;
  }
  // Records that cannot be updated are no records to run for: the line that stops the start
  // names the header or key meant.
  Config records;
  records.login = config.login;
  if (anyRecord) records.DomainList = config.DomainList;
  if (Error why = completenessError(document, records, scan)) loaded.error = subject + *why;
  return loaded;
}

namespace {

HookSecret secretOf(const LoginToken& token) {
  return {"the API token", token.value.substr(token.value.find(',') + 1)};
}

HookSecret secretOf(const TencentKeys& keys) { return {"the API secret key", keys.secretKey}; }

}  // namespace

std::vector<HookSecret> HookSecrets(const Config& config) {
  std::vector<HookSecret> secrets;
  if (config.login) {
    secrets.push_back(std::visit([](const auto& login) { return secretOf(login); }, *config.login));
  }
  auto headerValues = [&secrets](const std::vector<std::string>& headers, std::string_view what) {
    for (const std::string& header : headers) {
      const std::string value = header.substr(header.find(':') + 1);
      secrets.push_back({what, std::string(inidoc::TrimSpace(value))});
    }
  };
  headerValues(config.hooks.webhookHeaders, "a webhook_header value");
  // A key sits in the path (Telegram's /bot<token>/, ServerChan's /<key>.send) or the query.
  auto address = [&secrets](const std::string& url, std::string_view what) {
    if (url.empty()) return;
    secrets.push_back({what, url});
    const std::size_t host = url.find("://");
    const std::size_t path = url.find_first_of("/?", host == std::string::npos ? 0 : host + 3);
    for (std::size_t at = path; at < url.size();) {
      const std::size_t end = std::min(url.find_first_of("/?&=.#", at + 1), url.size());
      std::string piece = url.substr(at + 1, end - at - 1);
      // Telegram's "/bot<token>/": the token alone too.
      if (piece.starts_with("bot") && piece.size() > 19) secrets.push_back({what, piece.substr(3)});
      if (piece.size() >= 16) secrets.push_back({what, std::move(piece)});
      at = end;
    }
  };
  address(config.heartbeat, "a heartbeat address");
  address(config.heartbeatFail, "a heartbeat address");
  for (const ChannelConfig& channel : config.channels) {
    address(channel.url, "a channel's address");
    if (!channel.secret.empty()) secrets.push_back({"a channel's secret", channel.secret});
    headerValues(channel.headers, "a channel's header value");
  }
  return secrets;
}

std::string MaskSecrets(std::string text, const std::vector<HookSecret>& secrets) {
  for (const HookSecret& secret : secrets) {
    if (secret.value.size() >= 4) text = MaskSecret(std::move(text), secret.value);
  }
  return text;
}

}  // namespace tovra
