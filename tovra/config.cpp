#include "tovra/config.h"

#include "inidoc/inidoc.h"

namespace tovra {

LoadedConfig LoadConfig(const std::string& path) {
  LoadedConfig loaded;
  Config& config = loaded.config;
  const std::string subject = "configuration " + path + ": ";
  inidoc::IniDocument document;
  if (Error error = document.LoadFile(path)) {
    loaded.error = subject + "cannot read: " + *error;
    return loaded;
  }

  std::string id = document.GetString("common", "id");
  std::string token = document.GetString("common", "token");
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;

  for (const std::string& name : document.GetNames("^domain<.+>$")) {
    DomainConfig entry{document.GetString(name, "domain"), document.GetString(name, "prefix")};
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }

  if (config.LoginToken.empty()) {
    loaded.error = subject + "no \"id\" and \"token\" in section \"common\"";
  } else if (config.DomainList.empty()) {
    loaded.error = subject + "no domain section with both \"domain\" and \"prefix\"";
  }
  return loaded;
}

Config GetIniConfig(const std::string& path) { return LoadConfig(path).config; }

}  // namespace tovra
