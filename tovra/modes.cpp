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

// The configuration holds a token or a key pair, never both: the key pair means API 3.0.
std::unique_ptr<RecordApi> RecordApiFor(const Config& config, const Endpoints& endpoints,
                                        HttpClient& http) {
  if (config.HasTencentKeys()) {
    return std::make_unique<TencentDNSPod>(config.SecretId, config.SecretKey, endpoints.tencentBase,
                                           http);
  }
  return std::make_unique<DNSPod>(config.LoginToken, endpoints.apiBase, http);
}

std::vector<std::string> HookSecrets(const Config& config) {
  std::vector<std::string> secrets;
  if (const std::size_t comma = config.LoginToken.find(','); comma != std::string::npos) {
    secrets.push_back(config.LoginToken.substr(comma + 1));
  }
  secrets.push_back(config.SecretKey);
  for (const std::string& header : config.Hooks.WebhookHeaders) {
    std::string value = header.substr(header.find(':') + 1);
    value.erase(0, value.find_first_not_of(' '));
    secrets.push_back(value);
  }
  return secrets;
}

}  // namespace tovra
