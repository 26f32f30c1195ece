#include "tovra/config.h"

#include "inidoc/inidoc.h"

namespace tovra {

namespace {

// The host part of a domain section ("ipv6_suffix" or "mac"), if it has one; the error names
// the section, the key and the value.
Error readHostPart(const inidoc::IniDocument& document, const std::string& section,
                   DomainConfig& entry) {
  const std::string suffix = document.GetString(section, "ipv6_suffix");
  const std::string mac = document.GetString(section, "mac");
  const std::string where = "section \"" + section + "\": ";
  if (suffix.empty() && mac.empty()) return std::nullopt;
  if (!suffix.empty() && !mac.empty()) {
    return where + "both ipv6_suffix \"" + suffix + "\" and mac \"" + mac + "\": keep one";
  }
  const std::string key = suffix.empty() ? "mac" : "ipv6_suffix";
  const std::string& value = suffix.empty() ? mac : suffix;
  const std::string subject = where + key + " \"" + value + "\": ";
  if (entry.Type != "AAAA") return subject + "only for AAAA records";
  const ParsedHostPart parsed = suffix.empty() ? ParseMacHostPart(mac) : ParseIpv6Suffix(suffix);
  if (parsed.error) return subject + *parsed.error;
  entry.HostPart = parsed.part;
  return std::nullopt;
}

}  // namespace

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
  const std::string secretId = document.GetString("common", "secret_id");
  const std::string secretKey = document.GetString("common", "secret_key");
  if (!secretId.empty() && !secretKey.empty()) {
    config.SecretId = secretId;
    config.SecretKey = secretKey;
  }
  config.Ipv4Interface = document.GetString("common", "ipv4_interface");
  config.Ipv6Interface = document.GetString("common", "ipv6_interface");

  for (const std::string& name : document.GetNames("^domain<.+>$")) {
    DomainConfig entry{document.GetString(name, "domain"), document.GetString(name, "prefix")};
    const std::string type = document.GetString(name, "type");
    if (!type.empty()) {
      if (type != "A" && type != "AAAA") {
        loaded.error =
            subject + "section \"" + name + "\": type \"" + type + "\" is neither A nor AAAA";
        return loaded;
      }
      entry.Type = type;
    }
    if (Error error = readHostPart(document, name, entry)) {
      loaded.error = subject + *error;
      return loaded;
    }
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }

  if (!config.LoginToken.empty() && config.HasApi3Keys()) {
    loaded.error = subject + "both \"id\" and \"token\" and \"secret_id\" and \"secret_key\" " +
                   "in section \"common\": keep one of the two pairs";
  } else if (config.LoginToken.empty() && !config.HasApi3Keys()) {
    loaded.error = subject + (secretId.empty() && secretKey.empty()
                                  ? "no \"id\" and \"token\" in section \"common\""
                                  : "no \"secret_id\" and \"secret_key\" in section \"common\"");
  } else if (config.DomainList.empty()) {
    loaded.error = subject + "no domain section with both \"domain\" and \"prefix\"";
  }
  return loaded;
}

Config GetIniConfig(const std::string& path) { return LoadConfig(path).config; }

}  // namespace tovra
