#include "tovra/address_source.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "tovra/address_choice.h"
#include "tovra/interface_address.h"
#include "tovra/public_ip.h"

namespace tovra {

namespace {

FoundAddress lookUp(const EchoSource& source, HttpClient& http) {
  const bool v6 = source.family == IpFamily::kV6;
  const PublicIp found = GetPublicNetworkIp(http, source.url, source.family);
  if (found.error) return FoundAddress{"", found.error, ""};
  const std::string& ip = found.ip;
  if (!v6) return FoundAddress{ip, std::nullopt, ""};

  // The echo service sees the address this host connected from, which with privacy addresses
  // is a temporary one that stops working within a day: publish the stable neighbour instead.
  const std::optional<std::array<std::uint8_t, 16>> bytes = ParseIpv6Bytes(ip);
  if (!bytes) return FoundAddress{ip, std::nullopt, ""};
  const HostAddressList host = ReadHostAddresses();
  if (host.error) return FoundAddress{ip, std::nullopt, ""};
  const std::optional<TemporaryMatch> match = MatchTemporaryAddress(*bytes, host.addresses);
  if (!match || !match->stable) return FoundAddress{ip, std::nullopt, ""};
  return FoundAddress{AddressText(*match->stable), std::nullopt,
                      "echo saw temporary address " + ip + "; published the stable address of " +
                          match->temporary.interfaceName};
}

FoundAddress lookUp(const InterfaceSource& source, HttpClient&) {
  InterfaceIp found = ReadInterfaceAddress(source.name, source.family);
  std::string privateReason;
  if (!found.nonPublicKind.empty()) {
    privateReason = "interface " + source.name + ": " + found.ip + " is " + found.nonPublicKind +
                    ", which the internet cannot reach; allow_private = yes in the record's " +
                    "section publishes it anyway";
  }
  return FoundAddress{std::move(found.ip), std::move(found.error), "", std::move(privateReason),
                      std::move(found.heldBack)};
}

}  // namespace

AddressSources SourcesFromConfig(const Config& config, const std::string& echoUrl,
                                 const std::string& echo6Url) {
  auto source = [](const std::string& interface, const std::string& url,
                   IpFamily family) -> AddressSource {
    if (!interface.empty()) return InterfaceSource{interface, family};
    return EchoSource{url, family};
  };
  return {source(config.Ipv4Interface, echoUrl, IpFamily::kV4),
          source(config.Ipv6Interface, echo6Url, IpFamily::kV6)};
}

FoundAddress LookUpAddress(const AddressSource& source, HttpClient& http) {
  // Every form of source has its own lookUp: a new form does not compile until it has one.
  return std::visit([&http](const auto& form) { return lookUp(form, http); }, source);
}

}  // namespace tovra
