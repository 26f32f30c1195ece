/*
 * Finds the public address of one family, either by asking echo services over HTTP or by reading a
 * local interface. SourcesFromConfig picks a source for each family, and LookUpAddress later
 * dispatches on the variant to the matching lookUp. An echo answer first passes the agreement
 * between services and, for IPv6, may then be swapped for the host's stable address; an interface
 * answer is only repackaged. Failures come back in the error of FoundAddress, and nothing is kept
 * between calls.
 */
#include "tovra/address_source.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "tovra/address_choice.h"
#include "tovra/echo_agreement.h"
#include "tovra/interface_address.h"
#include "tovra/public_ip.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// The address the echo services of source agree on, and why records may not hold it.
FoundAddress agreedAddress(const EchoSource& source, HttpClient& http) {
  std::vector<EchoAnswer> answers;
  if (source.others.empty()) {
    answers.push_back({EchoHost(source.url),
                       GetPublicNetworkIp(http, source.url, source.family, source.interface)});
  } else {
    std::vector<std::string> urls{source.url};
    urls.insert(urls.end(), source.others.begin(), source.others.end());
    std::vector<PublicIp> found =
        GetPublicNetworkIps(http, urls, source.family, kEchoGrace, source.interface);
    // Answers are paired with services by index, so urls must stay in the order in which it was
    // passed to the request.
    for (std::size_t i = 0; i < urls.size(); ++i) {
      answers.push_back({EchoHost(urls[i]), std::move(found[i])});
    }
  }
  EchoAgreement agreed = AgreeOnEchoAnswers(answers, source.quorum, source.held);
  if (agreed.error) return FoundAddress{"", std::move(agreed.error), ""};
  return FoundAddress{std::move(agreed.ip), std::nullopt, "", std::move(agreed.privateReason),
                      std::move(agreed.problem)};
}

FoundAddress lookUp(const EchoSource& source, HttpClient& http) {
  const bool v6 = source.family == IpFamily::kV6;
  FoundAddress agreed = agreedAddress(source, http);
  // An error, an IPv4 answer or one marked private is final here; the swap below concerns public
  // IPv6 answers alone.
  if (agreed.error || !v6 || !agreed.privateReason.empty()) return agreed;
  // A copy, because agreed.ip is overwritten below while the note still has to name the address
  // that the echo service saw.
  const std::string ip = agreed.ip;

  // The echo service sees the address this host connected from, which with privacy addresses
  // is a temporary one that stops working within a day: publish the stable neighbour instead.
  const std::optional<std::array<std::uint8_t, 16>> bytes = ParseIpv6Bytes(ip);
  // From here on a step that fails is no error of the lookup: the echo answer still stands and is
  // returned unchanged.
  if (!bytes) return agreed;
  const HostAddressList host = ReadHostAddresses();
  if (host.error) return agreed;
  const std::optional<TemporaryMatch> match = MatchTemporaryAddress(*bytes, host.addresses);
  if (!match || !match->stable) return agreed;
  agreed.ip = AddressText(*match->stable);
  agreed.note = "echo saw temporary address " + ip + "; published the stable address of " +
                match->temporary.interfaceName;
  return agreed;
}

FoundAddress lookUp(const InterfaceSource& source, HttpClient&) {
  InterfaceIp found = ReadInterfaceAddress(source.name, source.family);
  std::string privateReason;
  // The reason quotes found.ip, so it has to be built before the return below moves that string
  // out.
  if (!found.nonPublicKind.empty()) {
    privateReason = "interface " + source.name + ": " + found.ip + " is " + found.nonPublicKind +
                    ", which the internet cannot reach; allow_private = yes in the record's " +
                    "section publishes it anyway";
  }
  return FoundAddress{.ip = std::move(found.ip),
                      .error = std::move(found.error),
                      .note = "",
                      .privateReason = std::move(privateReason),
                      .heldBack = std::move(found.heldBack)};
}

}  // namespace

EchoSource EchoServices(const std::vector<std::string>& urls, IpFamily family) {
  EchoSource source{urls.empty() ? "" : urls.front(), family};
  // With the urls a, b and c, url is a and others holds b and c; a single url leaves others empty,
  // which makes agreedAddress take its one-request path.
  if (urls.size() > 1) source.others.assign(urls.begin() + 1, urls.end());
  return source;
}

AddressSources SourcesFromConfig(const Config& config, const std::string& echoUrl,
                                 const std::string& echo6Url) {
  // A named interface wins and the family's echo URL is then ignored. The families are decided
  // apart: with only Ipv4Interface set, IPv4 reads the interface while IPv6 still asks its echo
  // services.
  auto source = [](const std::string& interface, const std::string& urls,
                   IpFamily family) -> AddressSource {
    if (!interface.empty()) return InterfaceSource{interface, family};
    return EchoServices(SplitWords(urls), family);
  };
  return {source(config.Ipv4Interface, echoUrl, IpFamily::kV4),
          source(config.Ipv6Interface, echo6Url, IpFamily::kV6)};
}

FoundAddress LookUpAddress(const AddressSource& source, HttpClient& http) {
  // Every form of source has its own lookUp: a new form does not compile until it has one.
  return std::visit([&http](const auto& form) { return lookUp(form, http); }, source);
}

}  // namespace tovra
