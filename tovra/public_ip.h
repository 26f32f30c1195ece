#ifndef TOVRA_PUBLIC_IP_H_
#define TOVRA_PUBLIC_IP_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/http.h"
#include "tovra/ip_text.h"

namespace tovra {

struct PublicIp {
  std::string ip;
  // The request's error; "echo service answered HTTP 503" for a reply that is not a success;
  // "echo service answered something that is not an IPv4 address: " and what it answered
  // (EchoAnswerShown, "(nothing)" for nothing) when the body is no address of the family.
  Error error;
};

// The first 40 printable characters of an echo service's answer, trimmed, each run of white
// space and other unprintable characters as one space: what a log line can show of it.
std::string EchoAnswerShown(std::string_view body);

// Asks the echo service at echoUrl (normally "https://host/") for this machine's public
// address with one GET, connecting over family when one is given; a reply with a success status
// whose body, trimmed, is exactly one address, of that family when one is given.
// With an interface the request leaves through it.
[[nodiscard]] PublicIp GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl,
                                          std::optional<IpFamily> family = std::nullopt,
                                          const std::string& interface = "");

// GetPublicNetworkIp of each of urls, all at once; the requests still under way grace after
// the first success status fail (HttpClient::GetAll). In the order of urls.
[[nodiscard]] std::vector<PublicIp> GetPublicNetworkIps(HttpClient& http,
                                                        const std::vector<std::string>& urls,
                                                        IpFamily family,
                                                        std::chrono::milliseconds grace,
                                                        const std::string& interface = "");

// The answer that reply is, as GetPublicNetworkIp reads it.
[[nodiscard]] PublicIp ReadEchoReply(const HttpReply& reply, std::optional<IpFamily> family);

}  // namespace tovra

#endif  // TOVRA_PUBLIC_IP_H_
