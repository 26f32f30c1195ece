#include "tovra/public_ip.h"

#include <cstddef>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

// An echo reply is one address; anything near this size is not one.
constexpr std::size_t kMaxEchoBytes = 1u << 20;

}  // namespace

PublicIp GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl,
                            std::optional<IpFamily> family) {
  HttpReply reply = http.Get(echoUrl, kMaxEchoBytes, family);
  if (reply.error) return PublicIp{"", reply.error};
  std::optional<std::string> ip = CanonicalIp(inidoc::TrimSpace(reply.body));
  if (!ip) return PublicIp{"", "ip not found"};
  return PublicIp{*ip, std::nullopt};
}

}  // namespace tovra
