/*
 * Turns an event's placeholder values into the address, headers and body of a POST. One scanner,
 * filled, serves both address and body, and the escape passed to it fits each value to where it
 * lands. The body template is tested as JSON before filling, and that decides both the escape and
 * the content type.
 */
#include "tovra/webhook.h"

#include <nlohmann/json.hpp>

namespace tovra {

namespace {

std::string urlEscaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // Unsigned, so that a byte above 0x7F gives table indexes 0 to 15: 0xC3 becomes "%C3".
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return out;
}

// value as the inside of a JSON string.
std::string jsonEscaped(const std::string& value) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
  const std::string quoted =
      nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// text with every "{name}" of values replaced by its value as escape makes it.
template <typename Escape>
std::string filled(std::string_view text, const Placeholders& values, Escape escape) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : values) {
        // The name must match first: that keeps the second substr's start within text, which would
        // otherwise throw.
        if (text.substr(at + 1).starts_with(name) &&
            text.substr(at + 1 + name.size()).starts_with('}')) {
          out += escape(value);
          // Skips the name and both braces. The inserted value is never rescanned, so a "{name}"
          // inside it stays literal.
          at += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    // An unknown or unclosed placeholder is copied through unchanged.
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

}  // namespace

WebhookPost MakeWebhookPost(const HookConfig& hooks, const Placeholders& values) {
  WebhookPost post;
  post.url = filled(hooks.webhook, values, urlEscaped);
  post.post.headers = hooks.webhookHeaders;
  if (hooks.webhookBody.empty()) {
    // The ordered type keeps the members in the order of values instead of sorting them by name.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    for (const auto& [name, value] : values) body[std::string(name)] = value;
    post.post.contentType = "application/json";
    post.post.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (nlohmann::json::accept(hooks.webhookBody)) {
    post.post.contentType = "application/json";
    post.post.body = filled(hooks.webhookBody, values, jsonEscaped);
  } else {
    post.post.contentType = "text/plain; charset=utf-8";
    post.post.body =
        filled(hooks.webhookBody, values, [](const std::string& value) { return value; });
  }
  return post;
}

}  // namespace tovra
