#ifndef TOVRA_CONFIG_H_
#define TOVRA_CONFIG_H_

#include <string>
#include <vector>

#include "tovra/error.h"

namespace tovra {

// One record to keep pointed at the public address. Both fields are non-empty.
struct DomainConfig {
  std::string Domain;  // the zone name as DNSPod knows it
  std::string Prefix;  // the host record name inside the zone
};

struct Config {
  std::string LoginToken;  // "id,secret"; empty unless both are configured. Never print it.
  std::vector<DomainConfig> DomainList;

  bool Empty() const { return LoginToken.empty() || DomainList.empty(); }
};

// A Config together with what keeps it from being used.
struct LoadedConfig {
  Config config;
  // "configuration <path>: " and the first problem: the file's read error, a missing token,
  // no complete domain section. Set exactly when config is unusable. Never holds the token.
  Error error;
};

// Maps the INI file at path onto a Config. A file that cannot be read gives an empty Config;
// sections and keys that are missing leave their parts empty.
[[nodiscard]] LoadedConfig LoadConfig(const std::string& path);

// LoadConfig's Config alone: never fails, problems leave parts empty.
Config GetIniConfig(const std::string& path);

}  // namespace tovra

#endif  // TOVRA_CONFIG_H_
