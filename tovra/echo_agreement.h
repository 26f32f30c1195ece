#ifndef TOVRA_ECHO_AGREEMENT_H_
#define TOVRA_ECHO_AGREEMENT_H_

#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/public_ip.h"

namespace tovra {

// One echo service's answer, and the service by its host (and port, when it names one).
struct EchoAnswer {
  std::string host;
  PublicIp answer;
};

// The host (and ":port" when given) of an echo service's address, as the log names it.
std::string EchoHost(const std::string& url);

// What the answers of a family's echo services come to.
struct EchoAgreement {
  std::string ip;  // the address every service that answered gave; empty when error is set
  // Why no address counts: every service failed (a lone service's own error), services gave
  // different addresses, or fewer agreed than the quorum asks.
  Error error;
  // With an address: the services that failed while others answered, each by its host.
  Error problem;
  // With an address in a range that cannot be the line's (RefusedEchoRange): why a record that
  // does not allow private addresses is not given it.
  std::string privateReason;
};

// The address the answers agree on. At least quorum services must give it, unless it is held,
// the address the records hold already.
[[nodiscard]] EchoAgreement AgreeOnEchoAnswers(const std::vector<EchoAnswer>& answers, int quorum,
                                               const std::string& held);

// What ip (canonical text) is when it cannot be a line's public address, such as "a private
// address" (10/8, 172.16/12, 192.168/16), "a shared address" (100.64/10), "a loopback
// address", "a link-local address", "an unspecified address" (also 0/8), "a multicast
// address", "a reserved address" (240/4), "a unique-local address" or "an IPv4-mapped
// address"; empty for any other.
std::string_view RefusedEchoRange(const std::string& ip);

}  // namespace tovra

#endif  // TOVRA_ECHO_AGREEMENT_H_
