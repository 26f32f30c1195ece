#ifndef TOVRA_CONFIG_H_
#define TOVRA_CONFIG_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovra/chat_service.h"
#include "tovra/error.h"
#include "tovra/host_part.h"
#include "tovra/ip_family.h"
#include "tovra/record_id.h"

namespace tovra {

// One record to keep pointed at the public address. Both fields are non-empty.
struct DomainConfig {
  std::string Domain;             // the zone name as DNSPod knows it
  std::string Prefix;             // the host record name inside the zone
  IpFamily Type = IpFamily::kV4;  // an A record (an IPv4 address) or an AAAA one (IPv6)
  // AAAA only: the record holds another host's address, the /64 of the address found for the
  // family with this host part (from "ipv6_suffix" or "mac"); none: the address itself.
  std::optional<Ipv6HostPart> HostPart{};
  // Whether the record may hold an address the internet cannot reach (private, shared,
  // loopback, link-local or unique-local), for a name used inside the network on purpose:
  // "allow_private" of the section, else of section "common", else no.
  bool allowPrivate = false;
  // Why the record must be left alone: its section holds a slip of the fingers for a key it
  // reads ("ipv6_sufix"), so what it should hold is not what the user meant. Runs fail it
  // with this reason, without a call.
  Error unusable{};
  // The program and arguments run when the record changes or its problem starts or ends:
  // "on_change" of the section, else of section "common", split into words; empty for none.
  std::vector<std::string> onChange{};
  // "line": the DNSPod line of the record, by its name as the console shows it ("电信") or its
  // id ("10=1"); empty: the first record of the name and type, whatever its line.
  std::string Line{};
  // "create": a record that DNSPod does not have is created rather than reported missing.
  bool create = false;
  // Without a line of its own: the lines that other sections of this name and type name (an
  // address set without line names 默认). Their records are theirs, never this section's.
  std::vector<std::string> linesOfOthers{};
  // The interfaces whose addresses the record holds: "ipv4_interface" or "ipv6_interface" (of
  // the record's family) of the section, else of section "common", split into words; empty: the
  // updater's own source for the family (the echo service unless a test gives another). With
  // several, the record is an address set: one record per distinct address found.
  std::vector<std::string> interfaces{};

  // "ipv4_echo_interface" or "ipv6_echo_interface" of the record's family, of the section,
  // else of section "common", split into words: when interfaces is empty, the record holds
  // the address the echo services see through each of them (bound to it). Several make an
  // address set too.
  std::vector<std::string> echoInterfaces{};
  bool AddressSet() const {
    return interfaces.size() > 1 || (interfaces.empty() && echoInterfaces.size() > 1);
  }
  // The echo services asked for the record's address when no interface gives it:
  // "ipv4_echo" or "ipv6_echo" (of the record's family) of the section, else of section
  // "common", split into words, each an https:// address; empty: the built-in services.
  std::vector<std::string> echo{};
  // "echo_quorum" of the section, else of section "common": the fewest echo services that
  // must give an address before a record is changed to it.
  int echoQuorum = 1;
  // The line whose records the update works on: the section's, or for an address set without
  // one the default line, so that a set never touches records of another line.
  std::string LineFilter() const { return Line.empty() && AddressSet() ? "默认" : Line; }
  // The record's full name, as the log and the status name it: "www.example.com".
  std::string FullName() const { return Prefix + "." + Domain; }
  // Which record the section is: its name, family and the line it names.
  RecordId Id() const { return RecordId{Domain, Prefix, Type, Line}; }
};

// The legacy API's login token, "id,secret". Never print it.
struct LoginToken {
  std::string value;
};

// A Tencent Cloud API 3.0 key pair of a sub-user. Never print secretKey: it only ever goes into
// a request's signature.
struct TencentKeys {
  std::string secretId;
  std::string secretKey;
};

// What the configuration logs in with, and so which API it speaks.
using Credentials = std::variant<LoginToken, TencentKeys>;

// Who hears of a change besides the log: the settings of section "common" for hooks.
struct HookConfig {
  std::vector<std::string> onChange{};  // "on_change" of section "common", split into words
  std::chrono::seconds timeout{30};     // "hook_timeout": how long a hook may run
  // "webhook": the https address POSTed on every event; its placeholders are filled in.
  std::string webhook{};
  std::string webhookBody{};  // "webhook_body": the template of the body; empty for JSON
  // "webhook_header", split at "; ": each "Name: value". Never print a value: bots take their
  // keys there.
  std::vector<std::string> webhookHeaders{};
};

struct Config {
  std::optional<Credentials> login{};  // none until both halves of one pair are given
  std::vector<DomainConfig> DomainList;
  // Where the IPv4 and IPv6 addresses come from: a network interface's name, or empty for
  // the echo service.
  std::string Ipv4Interface{};
  std::string Ipv6Interface{};
  HookConfig hooks{};
  // "quiet" of section "common": a run that changes nothing leaves no line in the service's log.
  bool quiet = false;
  // The "[notify<label>]" sections that can be used, in file order.
  std::vector<ChannelConfig> channels{};
  // One line per notify section that cannot be used, naming it and why ("notify phone
  // (DingTalk): ..."), in file order; the same lines are among LoadedConfig::warnings.
  std::vector<std::string> unusableChannels{};
  // "heartbeat" of section "common": fetched after a run in which every record holds its
  // address; "heartbeat_fail": fetched when a problem starts. Empty for none.
  std::string heartbeat{};
  std::string heartbeatFail{};
};

// A credential that no hook may be handed or show, and what it is ("the API token").
struct HookSecret {
  std::string_view what;
  std::string value;
};
// The secrets of config: the token's secret half or the API secret key, the values of the
// webhook's headers (bots take their keys there), and each channel's address, the long parts
// of its path and query (its key), its secret and its headers' values.
std::vector<HookSecret> HookSecrets(const Config& config);
// text with each of secrets (of 4 bytes or more) masked, for a line of the log.
std::string MaskSecrets(std::string text, const std::vector<HookSecret>& secrets);

// A Config together with what keeps it from being used.
struct LoadedConfig {
  Config config;
  // "configuration <path>: " and the first problem: the file's read error, a slip of the fingers
  // for a key of "common", a record type other than A or AAAA, an allow_private or create that
  // is neither yes nor no, a host part that is malformed, both a token
  // and an API 3.0 key pair, missing credentials (naming a header such as [Common] that is not
  // read), no complete domain section (naming one such as [domain]). Set exactly when config is
  // unusable. Never holds a credential.
  Error error;
  // One line per key of "common" or of a domain section that is not read, in file order:
  // "configuration <path>: section \"<name>\": unknown key \"<key>\" ignored", with a close key
  // of the other section ("; did you mean ... in section \"common\"?"), or the section where
  // the key belongs; one close to a key of its own domain section leaves that record alone
  // (DomainConfig::unusable) and says so. A key that might be a pasted secret is not named.
  // One line per header that looks like one tovra reads but is not ("section [Common] is not
  // read: tovra reads [common] ..."). Also set when error is.
  std::vector<std::string> warnings{};
};

// Maps the INI file at path onto a Config. A file that cannot be read gives an empty Config;
// sections and keys that are missing leave their parts empty.
[[nodiscard]] LoadedConfig LoadConfig(const std::string& path);

}  // namespace tovra

#endif  // TOVRA_CONFIG_H_
