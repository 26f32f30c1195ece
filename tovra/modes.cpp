/*
 * Turns the configuration and endpoints into what the modes need for their requests: the HTTP
 * client's options and a record API client. The type of credentials held in the configuration's
 * login picks the clientFor overload, and with it the client built.
 */
#include "tovra/modes.h"

#include "tovra/dnspod.h"
#include "tovra/tencent_dnspod.h"

namespace tovra {

HttpOptions HttpOptionsFor(const Endpoints& endpoints) {
  HttpOptions options;
  options.userAgent = endpoints.userAgent;
  options.extraCaFile = endpoints.extraCaFile;
  return options;
}

namespace {

// A token speaks the legacy API, a key pair API 3.0.
std::unique_ptr<RecordApi> clientFor(const LoginToken& token, const Endpoints& endpoints,
                                     HttpClient& http) {
  return std::make_unique<DNSPod>(token.value, endpoints.apiBase, http);
}

std::unique_ptr<RecordApi> clientFor(const TencentKeys& keys, const Endpoints& endpoints,
                                     HttpClient& http) {
  return std::make_unique<TencentDNSPod>(keys.secretId, keys.secretKey, endpoints.tencentBase,
                                         http);
}

}  // namespace

std::unique_ptr<RecordApi> RecordApiFor(const Config& config, const Endpoints& endpoints,
                                        HttpClient& http) {
  if (!config.login) return nullptr;
  // The lambda is compiled for every type login can hold, so a further kind of credentials needs a
  // clientFor overload of its own.
  return std::visit([&](const auto& login) { return clientFor(login, endpoints, http); },
                    *config.login);
}

}  // namespace tovra
