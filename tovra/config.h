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

// Maps the INI file at path onto a Config. Never fails: problems leave parts empty. When
// readError is given, it receives the file's read error, if any.
Config GetIniConfig(const std::string& path, Error* readError = nullptr);

// What keeps config from being used, as one line naming path: the read error first, then a
// missing token, then a missing domain section. "" when nothing is wrong. Never contains
// any part of the token.
std::string ConfigProblem(const std::string& path, const Config& config, const Error& readError);

}  // namespace tovra

#endif  // TOVRA_CONFIG_H_
