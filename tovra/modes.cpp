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

// A token speaks the legacy API, a key pair API 3.0; a configuration without either is never
// run, and gets a client that can only fail.
std::unique_ptr<RecordApi> RecordApiFor(const Config& config, const Endpoints& endpoints,
                                        HttpClient& http) {
  if (const auto* keys = std::get_if<TencentKeys>(&config.Login)) {
    return std::make_unique<TencentDNSPod>(keys->secretId, keys->secretKey, endpoints.tencentBase,
                                           http);
  }
  const auto* token = std::get_if<LoginToken>(&config.Login);
  return std::make_unique<DNSPod>(token ? token->value : "", endpoints.apiBase, http);
}

}  // namespace tovra
