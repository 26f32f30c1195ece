#ifndef TOVRA_PUBLIC_IP_H_
#define TOVRA_PUBLIC_IP_H_

#include <optional>
#include <string>
#include <string_view>

#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/ip_text.h"

namespace tovra {

struct PublicIp {
  std::string ip;
  Error error;  // request error, or "ip not found"
};

// Asks the echo service at echoUrl (normally "https://host/") for this machine's public
// address with one GET, connecting over family when one is given; the reply body, trimmed, must
// be exactly one address.
[[nodiscard]] PublicIp GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl,
                                          std::optional<IpFamily> family = std::nullopt);

}  // namespace tovra

#endif  // TOVRA_PUBLIC_IP_H_
