#ifndef TOVRA_ADDRESS_SOURCE_H_
#define TOVRA_ADDRESS_SOURCE_H_

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "tovra/config.h"
#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/ip_family.h"

namespace tovra {

// The public address asked of an echo service, over the given family only; with others, of
// every service at once, and their answers must agree (AgreeOnEchoAnswers).
struct EchoSource {
  std::string url;
  IpFamily family;
  std::vector<std::string> others{};  // further services, asked with url
  int quorum = 1;                     // the fewest agreeing answers for an address other than held
  std::string held{};                 // the address the records hold, when known
  std::string interface {};           // the requests leave through this interface; empty: as routed
};

// A run waits at most this long for the other echo services once one has answered.
inline constexpr std::chrono::milliseconds kEchoGrace{3000};

// The source of the echo services urls (at least one) over family.
EchoSource EchoServices(const std::vector<std::string>& urls, IpFamily family);

// The address of a local network interface, of the given family.
struct InterfaceSource {
  std::string name;
  IpFamily family;
};

// Where a family's address comes from, chosen once from the configuration.
using AddressSource = std::variant<EchoSource, InterfaceSource>;

// Where each family's address comes from; a family no record uses is never looked up.
struct AddressSources {
  AddressSource ipv4;
  AddressSource ipv6;
};

// Each family's source: the interface the configuration names for it, else the echo services
// of that family's echo URL, one or more addresses separated by spaces.
AddressSources SourcesFromConfig(const Config& config, const std::string& echoUrl,
                                 const std::string& echo6Url);

struct FoundAddress {
  std::string ip;  // canonical text; empty on error
  Error error;     // why no address was found
  // Set when the address published differs from what the source answered, e.g. "the echo
  // service saw the temporary address X; publishing the stable address of eth0".
  std::string note;
  // Set when ip is an address the internet cannot reach, found on an interface that has none
  // it can: why a record that does not allow private addresses is not given it, and how to
  // allow it. Echo answers are taken as they are: the echo service says what the world sees.
  std::string privateReason{};
  // With an address: what stands in the way of the source though it answered, such as echo
  // services that failed while others agreed.
  Error problem{};
  // With the error of an interface whose link is down: the address it would publish.
  std::string heldBack{};
};

// Looks up the source's address. Never logs; safe from several threads.
[[nodiscard]] FoundAddress LookUpAddress(const AddressSource& source, HttpClient& http);

}  // namespace tovra

#endif  // TOVRA_ADDRESS_SOURCE_H_
