#include "tovra/config.h"

#include "inidoc/inidoc.h"

namespace tovra {

Config GetIniConfig(const std::string& path, Error* readError) {
  Config config;
  inidoc::IniDocument document;
  Error error = document.LoadFile(path);
  if (readError != nullptr) *readError = error;
  if (error) return config;

  std::string id = document.GetString("common", "id");
  std::string token = document.GetString("common", "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;

  for (const std::string& name : document.GetNames("^domain<.+>$")) {
    DomainConfig entry{document.GetString(name, "domain"), document.GetString(name, "prefix")};
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }
  return config;
}

std::string ConfigProblem(const std::string& path, const Config& config, const Error& readError) {
  const std::string subject = "configuration " + path + ": ";
  if (readError) return subject + "cannot read: " + *readError;
  if (config.LoginToken.empty()) return subject + "no \"id\" and \"token\" in section \"common\"";
  if (config.DomainList.empty()) {
    return subject + "no domain section with both \"domain\" and \"prefix\"";
  }
  return "";
}

}  // namespace tovra
