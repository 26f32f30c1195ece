#ifndef TOVRA_PUBLIC_IP_H_
#define TOVRA_PUBLIC_IP_H_

#include <optional>
#include <string>
#include <string_view>

#include "tovra/error.h"
#include "tovra/http.h"

namespace tovra {

// The canonical text of the IPv4 or IPv6 address in text (already trimmed), or nothing when
// text is not exactly one address.
std::optional<std::string> CanonicalIp(std::string_view text);

struct PublicIp {
  std::string ip;
  Error error;  // request error, or "ip not found"
};

// Asks the echo service at echoUrl ("http://host/") for this machine's public address.
[[nodiscard]] PublicIp GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl);

}  // namespace tovra

#endif  // TOVRA_PUBLIC_IP_H_
