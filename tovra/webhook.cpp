#include "tovra/webhook.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tovra {

namespace {

// Receivers answer with a line of JSON; more is never read.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

std::string urlEscaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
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
        if (text.substr(at + 1).starts_with(name) &&
            text.substr(at + 1 + name.size()).starts_with('}')) {
          out += escape(value);
          at += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

// error as the log shows it: the address cut to its scheme, host and port, since bots keep their
// keys in the path as well (Telegram's /bot<token>/, ServerChan's /<SendKey>.send).
std::string shownError(std::string error, const std::string& url) {
  const std::string path = SafeUrl(url);
  const std::string origin = UrlOrigin(url);
  for (std::size_t at = error.find(path); at != std::string::npos;
       at = error.find(path, at + origin.size())) {
    error.replace(at, path.size(), origin);
  }
  return error;
}

}  // namespace

WebhookPost MakeWebhookPost(const HookConfig& hooks, const Placeholders& values) {
  WebhookPost post;
  post.url = filled(hooks.webhook, values, urlEscaped);
  post.post.headers = hooks.webhookHeaders;
  if (hooks.webhookBody.empty()) {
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

Error SendWebhook(HttpClient& http, const WebhookPost& post, std::stop_token stop,
                  WebhookRetry retry) {
  std::chrono::milliseconds wait = retry.firstWait;
  Error error;
  for (int attempt = 1;; ++attempt) {
    const HttpReply reply = http.Post(post.url, post.post, kMaxReplyBytes);
    if (!reply.error && reply.status < 400) return std::nullopt;
    error = shownError(reply.error ? *reply.error
                                   : "request " + SafeUrl(post.url) + ": HTTP status " +
                                         std::to_string(reply.status),
                       post.url);
    const bool retried = reply.error || reply.status >= 500;
    if (!retried || attempt >= retry.tries) return error;
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock<std::mutex> lock(mu);
    if (woken.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) {
      return error;
    }
    wait *= 2;
  }
}

}  // namespace tovra
