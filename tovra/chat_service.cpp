/*
 * Turns a channel's configuration and a gathered message into the one HTTP POST its chat service
 * expects, and checks beforehand that the configuration can yield such a request. Addresses are
 * split by partsOf into views of the caller's string; recognising a service, finding missing keys
 * and building requests all work on those parts. MakeChatRequest words the message once, then
 * picks a builder by service, which places title, lines and keys where that service wants them.
 * CheckChannel is meant to come first, since the builders report no error themselves. Nothing here
 * sends anything or keeps state beyond constant tables.
 */
#include "tovra/chat_service.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "tovra/chat_sign.h"
#include "tovra/chat_text.h"
#include "tovra/hooks.h"
#include "tovra/text.h"
#include "tovra/webhook.h"

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

struct ServiceInfo {
  ChatService service;
  std::string_view name;  // as a user reads it
  std::string_view key;   // as the "service" key names it
};

// Lookups scan the whole table, so the order of rows is free. The size is spelled out: a row too
// many does not compile, while a row too few leaves an entry with empty names. A service without a
// row would be shown as "webhook" by ChatServiceName.
constexpr std::array<ServiceInfo, 10> kServices{{
    {ChatService::kWeCom, "WeCom", "wecom"},
    {ChatService::kDingTalk, "DingTalk", "dingtalk"},
    {ChatService::kFeishu, "Feishu", "feishu"},
    {ChatService::kTelegram, "Telegram", "telegram"},
    {ChatService::kBark, "Bark", "bark"},
    {ChatService::kServerChan, "ServerChan", "serverchan"},
    {ChatService::kPushPlus, "PushPlus", "pushplus"},
    {ChatService::kNtfy, "ntfy", "ntfy"},
    {ChatService::kGotify, "Gotify", "gotify"},
    {ChatService::kWebhook, "webhook", "webhook"},
}};

// The placeholders of a webhook's body and address: the whole message's, then an event's.
constexpr std::array<std::string_view, 12> kPlaceholders{"host", "title",   "message", "event",
                                                         "name", "type",    "line",    "old",
                                                         "new",  "changes", "reason",  "time"};

// The parts of an address; views into it.
struct UrlParts {
  // Without "://". When the address has none, this and the other three parts are all empty.
  std::string_view scheme;
  std::string_view host;  // without user or port
  std::string_view path;  // from its "/", or ""
  // What follows the "?", up to a "#"; empty both for a bare "?" and for none.
  std::string_view query;
};

UrlParts partsOf(std::string_view url) {
  UrlParts parts;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return parts;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, so that a "?" or "/" inside it is not taken for a query or path.
  // Without "#", find returns npos and substr keeps everything.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  // The last "@" ends the user part, so one inside a password does not become part of the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 host has colons of its own: only one after the "]" starts a port. "[::1]:8443" is cut
  // to "[::1]", and "[::1]" stays whole because its last colon comes before the bracket.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port = authority.rfind(':');
  if (port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket)) {
    authority = authority.substr(0, port);
  }
  parts.host = authority;
  rest.remove_prefix(authorityEnd);
  const std::size_t question = rest.find('?');
  // Even an empty path still points into url, past the authority; telegramRequest relies on that
  // to work out its offset.
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  return parts;
}

// Whether two words are one, ASCII letters in either case alike.
bool sameWord(std::string_view a, std::string_view b) { return SameDnsName(a, b); }

// The value of name in query, as it stands (keys are sent as the user copied them).
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    // The size is compared first, so that the index of "=" is within pair. The name must match
    // from the pair's start: "access_token=x" does not answer for "token". An empty value, as in
    // "key=", looks the same to callers as a missing one.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    // The last pair has no "&" after it; the min then removes just what is left, which ends the
    // loop.
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return {};
}

// The digit's value from 0 to 15, or -1 for any other character, which percentDecoded uses to
// leave a malformed escape alone.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting this bit turns "A" to "F" into "a" to "f", so one range test serves both cases.
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// value with each "%XX" decoded (a chat id such as "%40channel").
std::string percentDecoded(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both digits must exist and be hexadecimal, otherwise the "%" is copied as it stands: "%40"
    // becomes 4 * 16 + 0 = 64, an "@", while "%4" and "%zz" stay unchanged. A "+" is not turned
    // into a space.
    if (value[i] == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 &&
        hexDigit(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// text's first max characters (not bytes), for a service that counts them.
std::string firstCharacters(std::string_view text, std::size_t max) {
  std::size_t end = 0;
  // Each round takes one lead byte and the UTF-8 continuation bytes (10xxxxxx) after it, so a cut
  // never splits a character: "é" is two bytes but counts once.
  for (std::size_t count = 0; end < text.size() && count < max; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// The path's last segment that is not empty.
std::string_view lastSegment(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // Without a "/", rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. "/a/b/"
  // gives "b"; "/" gives "".
  return path.substr(path.rfind('/') + 1);
}

// Telegram's "/bot<token>" prefix of path (the path up to the token's end), or "".
std::string_view telegramBot(std::string_view path) {
  const std::size_t at = path.find("/bot");
  if (at == std::string_view::npos) return {};
  // The search starts after the four characters of "/bot". "/bot1:k3y/sendMessage" ends at 9 and
  // gives "/bot1:k3y"; "/bot" and "/bot/x" end at 4, hold no token and give "". Anything before
  // "/bot" is kept in the prefix.
  const std::size_t end = std::min(path.find('/', at + 4), path.size());
  return end > at + 4 ? path.substr(0, end) : std::string_view{};
}

// The problem of a webhook text's placeholders: the first "{word}" of no known name.
Error unknownPlaceholder(std::string_view text, std::string_view where) {
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() &&
           ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z') ||
            (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) {
      ++end;
    }
    // A brace that does not enclose a plain word is ordinary text. In {"text":"{titel}"} the outer
    // brace is followed by a quote and skipped, while the inner one is reported as unknown.
    if (end == at + 1 || end >= text.size() || text[end] != '}') continue;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    if (std::find(kPlaceholders.begin(), kPlaceholders.end(), name) == kPlaceholders.end()) {
      return "unknown placeholder {" + OneLine(name, 40) + "} in " + std::string(where);
    }
  }
  return std::nullopt;
}

// What the service's address lacks, as "no ... in the address", or nothing.
Error missingKey(ChatService service, const UrlParts& parts) {
  // Error holds the problem's words, or nothing when all is well; the caller puts the service and
  // origin in front.
  auto need = [](bool present, std::string_view what) -> Error {
    if (present) return std::nullopt;
    return "no " + std::string(what) + " in the address";
  };
  switch (service) {
    case ChatService::kWeCom:
      return need(!queryValue(parts.query, "key").empty(), "key=");
    case ChatService::kDingTalk:
      return need(!queryValue(parts.query, "access_token").empty(), "access_token=");
    case ChatService::kFeishu: {
      // hook + 5 is the second slash of "/hook/", so an address ending there leaves "/" and
      // lastSegment finds no id. The npos test must stay first, because it keeps substr from being
      // given a made-up position.
      const std::size_t hook = parts.path.find("/hook/");
      return need(
          hook != std::string_view::npos && !lastSegment(parts.path.substr(hook + 5)).empty(),
          "hook id after /hook/");
    }
    case ChatService::kTelegram:
      // The token is looked at before the chat id, so an address lacking both is reported for its
      // token.
      if (Error error = need(!telegramBot(parts.path).empty(), "bot token (/bot<token>/)"))
        return error;
      return need(!queryValue(parts.query, "chat_id").empty(), "chat_id=");
    case ChatService::kBark:
      return need(!lastSegment(parts.path).empty(), "device key (/<key>)");
    case ChatService::kServerChan: {
      const std::string_view last = lastSegment(parts.path);
      // ".send" is itself 5 characters; the size test demands at least one character of key before
      // it.
      return need(last.size() > 5 && last.ends_with(".send"), "SendKey (/<key>.send)");
    }
    case ChatService::kPushPlus:
    case ChatService::kGotify:
      return need(!queryValue(parts.query, "token").empty(), "token=");
    case ChatService::kNtfy:
      return need(!lastSegment(parts.path).empty(), "topic (/<topic>)");
    case ChatService::kWebhook:
      break;
  }
  return std::nullopt;
}

// A JSON object of text members, in order. Built member by member: nlohmann's initializer
// lists cost the static binary several times the code.
using Members = std::initializer_list<std::pair<std::string_view, std::string>>;
Json textObject(Members members) {
  Json out = Json::object();
  for (const auto& [name, value] : members) out[std::string(name)] = value;
  return out;
}

std::string dumped(const Json& json) {
  // Compact, with UTF-8 left unescaped. The replace handler puts U+FFFD where a string holds
  // invalid UTF-8; by default dump would throw there.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

PostBody jsonPost(const Json& json) {
  return PostBody{.contentType = "application/json", .headers = {}, .body = dumped(json)};
}

PostBody jsonPost(Members members) { return jsonPost(textObject(members)); }

// An object of one member, name, holding members.
PostBody nestedPost(Members outer, std::string_view name, Members members) {
  // The outer members come first. {"msgtype": "markdown"} with the name "markdown" gives
  // {"msgtype":"markdown","markdown":{...}}.
  Json body = textObject(outer);
  body[std::string(name)] = textObject(members);
  return jsonPost(body);
}

// The address without its query, for services that take their fields in the body.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string urlEscapedBase64(std::string_view text) {
  std::string out;
  for (char c : text) {
    // These are the three characters of Base64 that a query may not carry as they are; a bare "+"
    // is commonly read as a space. "a+/=" becomes "a%2B%2F%3D".
    out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  return out;
}

// Each service's limit on a message's text, in bytes.
std::size_t textLimit(ChatService service) {
  switch (service) {
    case ChatService::kWeCom:     // markdown content: 4096 bytes
    // Counting bytes keeps within a limit on characters too, since a character takes at least one
    // byte.
    case ChatService::kTelegram:  // 4096 characters
    case ChatService::kNtfy:      // a longer message becomes an attachment
      return 4096;
    case ChatService::kBark:
      return 3000;  // a push notification's payload of 4 KB, with its other fields
    case ChatService::kFeishu:
      return 18000;               // a request of 20 KB
    case ChatService::kDingTalk:  // 20 000 bytes
    case ChatService::kServerChan:
    case ChatService::kPushPlus:
    case ChatService::kGotify:
    case ChatService::kWebhook:
      break;
  }
  return 20000;
}

// head, then the text's lines, in at most max bytes.
std::string headed(const std::string& head, const ChatText& text, std::string_view prefix,
                   std::string_view separator, std::size_t max) {
  // The sizes are unsigned, so a head longer than max must yield 0 and not wrap to a huge budget.
  // With max 4096 and a head of 20 bytes, 4076 are left for the lines.
  return head + ChatBody(text, prefix, separator, max > head.size() ? max - head.size() : 0);
}

// The title and the lines as one plain text.
std::string plainText(const ChatText& text, std::size_t max) {
  return headed(text.title + "\n", text, "", "\n", max);
}

// A channel with its own body gets one filled from values, where the event placeholders describe
// the message's first item only. Without one, the JSON built below lists each item under "events".
ChatRequest webhookRequest(const ChannelConfig& channel, const ChatMessage& message,
                           const ChatText& text) {
  const std::string all = plainText(text, textLimit(channel.service));
  Placeholders values{{"host", message.host}, {"title", text.title}, {"message", all}};
  // A default event supplies the placeholder names even when the message has no items; their
  // values are then blanked, so that each name is still known but stands for nothing.
  Placeholders first = HookEvent{}.Values();
  if (!message.items.empty()) {
    first = message.items.front().event.Values();
    first.emplace_back("changes", std::to_string(message.items.front().changes));
  } else {
    for (auto& [name, value] : first) value.clear();
    first.emplace_back("changes", "");
  }
  values.insert(values.end(), first.begin(), first.end());
  const HookConfig hooks{
      .webhook = channel.url, .webhookBody = channel.body, .webhookHeaders = channel.headers};
  WebhookPost post = MakeWebhookPost(hooks, values);
  // Only the body is replaced: the address and headers from MakeWebhookPost are kept.
  if (channel.body.empty()) {
    Json events = Json::array();
    for (const ChatItem& item : message.items) {
      Json event = Json::object();
      for (const auto& [name, value] : item.event.Values()) event[std::string(name)] = value;
      // Stored as it is, not through to_string as for the placeholder, so receivers find a number
      // here.
      event["changes"] = item.changes;
      events.push_back(std::move(event));
    }
    Json body = textObject({{"host", message.host}, {"title", text.title}, {"message", all}});
    body["events"] = std::move(events);
    post.post.body = dumped(body);
  }
  return ChatRequest{.url = std::move(post.url), .post = std::move(post.post)};
}

ChatRequest signedDingTalk(const ChannelConfig& channel, const ChatText& text, std::time_t now) {
  ChatRequest request{.url = channel.url, .post = std::nullopt};
  const std::string body =
      headed("#### " + text.title + "\n\n", text, "- ", "\n", textLimit(ChatService::kDingTalk));
  request.post =
      nestedPost({{"msgtype", "markdown"}}, "markdown", {{"title", text.title}, {"text", body}});
  if (!channel.secret.empty()) {
    // Widened before multiplying, as milliseconds do not fit in 32 bits: 1700000000 s becomes
    // 1700000000000 ms.
    const std::int64_t ms = static_cast<std::int64_t>(now) * 1000;
    // The address normally has a query already, for its access_token, and the signature is then
    // appended with "&".
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&");
    // The timestamp sent must be the very one that was signed, or the service computes a different
    // signature.
    request.url += "timestamp=" + std::to_string(ms) +
                   "&sign=" + urlEscapedBase64(DingTalkSign(channel.secret, ms));
  }
  return request;
}

ChatRequest signedFeishu(const ChannelConfig& channel, const ChatText& text, std::time_t now) {
  Json body = Json::object();
  // Unlike DingTalk's, this signature travels in the body and uses seconds. Both members come from
  // the same now and are left out when there is no secret.
  if (!channel.secret.empty()) {
    body["timestamp"] = std::to_string(now);
    body["sign"] = FeishuSign(channel.secret, now);
  }
  body["msg_type"] = "text";
  body["content"] = textObject({{"text", plainText(text, textLimit(ChatService::kFeishu))}});
  return ChatRequest{.url = channel.url, .post = jsonPost(body)};
}

ChatRequest telegramRequest(const ChannelConfig& channel, const ChatText& text) {
  const UrlParts parts = partsOf(channel.url);
  const std::size_t pathAt = parts.path.data() == nullptr
                                 ? 0
                                 : static_cast<std::size_t>(parts.path.data() - channel.url.data());
  const std::string base = channel.url.substr(0, pathAt) + std::string(telegramBot(parts.path));
  // Plain text: nothing in it needs escaping, whatever a record's name or a reason holds.
  Json body = textObject({{"chat_id", percentDecoded(queryValue(parts.query, "chat_id"))},
                          {"text", plainText(text, textLimit(ChatService::kTelegram))}});
  body["disable_web_page_preview"] = true;  // a record's name is no link to show
  return ChatRequest{.url = base + "/sendMessage", .post = jsonPost(body)};
}

// ntfy takes its title in a header, where only ASCII is sure to pass: the machine's name there,
// and the whole title in the message.
ChatRequest ntfyRequest(const ChannelConfig& channel, const ChatMessage& message,
                        const ChatText& text) {
  std::string title = "tovra@";
  for (char c : OneLine(message.host, 64)) {
    // Bytes of non-ASCII characters fail one of the two tests whether char is signed or not, and
    // control characters such as line breaks would end the header early. A host "büro" gives
    // "tovra@bro".
    if (c >= 0x20 && c < 0x7f) title.push_back(c);
  }
  return ChatRequest{.url = channel.url,
                     .post = PostBody{.contentType = "text/plain; charset=utf-8",
                                      .headers = {"Title: " + title},
                                      .body = plainText(text, textLimit(ChatService::kNtfy))}};
}

}  // namespace

std::string_view ChatServiceName(ChatService service) {
  for (const ServiceInfo& info : kServices) {
    if (info.service == service) return info.name;
  }
  return "webhook";
}

std::optional<ChatService> ChatServiceNamed(std::string_view name) {
  // A second name for a service that has a single key in the table.
  if (sameWord(name, "lark")) return ChatService::kFeishu;
  for (const ServiceInfo& info : kServices) {
    if (sameWord(name, info.key)) return info.service;
  }
  return std::nullopt;
}

// Has to agree with the builders that read channel.secret, because CheckChannel turns a secret
// down for any other service.
bool ChatServiceSigns(ChatService service) {
  return service == ChatService::kDingTalk || service == ChatService::kFeishu;
}

// Recognises a service by its public host, and by the path where that host serves other things
// too. The scheme is not looked at. Gotify and plain webhooks have no host of their own here, so
// they, like a self-hosted ntfy, give nothing and must be named in the configuration.
std::optional<ChatService> ChatServiceOfUrl(std::string_view url) {
  const UrlParts parts = partsOf(url);
  const std::string_view host = parts.host;
  if (sameWord(host, "qyapi.weixin.qq.com") && parts.path.starts_with("/cgi-bin/webhook/")) {
    return ChatService::kWeCom;
  }
  if (sameWord(host, "oapi.dingtalk.com") && parts.path.starts_with("/robot/")) {
    return ChatService::kDingTalk;
  }
  if ((sameWord(host, "open.feishu.cn") || sameWord(host, "open.larksuite.com")) &&
      parts.path.starts_with("/open-apis/bot/")) {
    return ChatService::kFeishu;
  }
  if (sameWord(host, "api.telegram.org") && parts.path.starts_with("/bot")) {
    return ChatService::kTelegram;
  }
  if (sameWord(host, "api.day.app")) return ChatService::kBark;
  if (sameWord(host, "sctapi.ftqq.com") ||
      (host.size() > 14 && sameWord(host.substr(host.size() - 14), ".push.ft07.com"))) {
    return ChatService::kServerChan;
  }
  if (sameWord(host, "www.pushplus.plus") || sameWord(host, "pushplus.plus")) {
    return ChatService::kPushPlus;
  }
  if (sameWord(host, "ntfy.sh")) return ChatService::kNtfy;
  return std::nullopt;
}

// Returns the first problem found, or nothing. Messages name the address by UrlOrigin at most,
// since its path or query may hold a key.
Error CheckChannel(const ChannelConfig& channel) {
  const UrlParts parts = partsOf(channel.url);
  const std::string name(ChatServiceName(channel.service));
  if (channel.url.empty()) return name + ": no url";
  if (sameWord(parts.scheme, "http")) {
    return name + " " + UrlOrigin(channel.url) + ": an http:// address; use https://";
  }
  if (!sameWord(parts.scheme, "https") || parts.host.empty()) {
    return name + ": url is not an https:// address";
  }
  const std::string where = name + " " + UrlOrigin(channel.url) + ": ";
  if (Error error = missingKey(channel.service, parts)) return where + *error;
  // Reported instead of ignored, so that nobody believes messages are signed when they are not.
  if (!channel.secret.empty() && !ChatServiceSigns(channel.service)) {
    return where + "a secret, which " + name + " does not take";
  }
  if (channel.service != ChatService::kWebhook) {
    if (!channel.body.empty() || !channel.headers.empty()) {
      return where + "body and header are for a webhook only";
    }
    return std::nullopt;
  }
  if (Error error = unknownPlaceholder(channel.url, "the address")) return where + *error;
  if (Error error = unknownPlaceholder(channel.body, "the body")) return where + *error;
  const std::size_t start = channel.body.find_first_not_of(" \t\r\n");
  // Judged before placeholders are filled in, so they must stand inside JSON strings:
  // {"text":"{message}"} is accepted, {"n":{changes}} is not. A body starting with other text,
  // such as "text={message}", is not tested.
  if (start != std::string::npos && (channel.body[start] == '{' || channel.body[start] == '[') &&
      !nlohmann::json::accept(channel.body)) {
    return where + "the body looks like JSON but is not";
  }
  return std::nullopt;
}

// Reports no problem: a PushPlus address without a token, for instance, simply yields an empty
// one. now matters only to the two services that sign. Services with a title field get the lines
// alone through ChatBody; the others get the title at the head of the text.
ChatRequest MakeChatRequest(const ChannelConfig& channel, const ChatMessage& message,
                            std::time_t now) {
  const ChatText text = ChatWords(message);
  const std::size_t limit = textLimit(channel.service);
  switch (channel.service) {
    case ChatService::kWeCom:
      return ChatRequest{
          .url = channel.url,
          .post =
              nestedPost({{"msgtype", "markdown"}}, "markdown",
                         {{"content", headed("**" + text.title + "**\n", text, "", "\n", limit)}})};
    case ChatService::kDingTalk:
      return signedDingTalk(channel, text, now);
    case ChatService::kFeishu:
      return signedFeishu(channel, text, now);
    case ChatService::kTelegram:
      return telegramRequest(channel, text);
    case ChatService::kBark:
      return ChatRequest{.url = channel.url,
                         .post = jsonPost({{"title", text.title},
                                           {"body", ChatBody(text, "", "\n", limit)},
                                           {"group", "tovra"}})};
    case ChatService::kServerChan:
      // The title is at most 32 characters; the Markdown text takes a blank line per line.
      return ChatRequest{.url = channel.url,
                         .post = jsonPost({{"title", firstCharacters(text.title, 32)},
                                           {"desp", ChatBody(text, "", "\n\n", limit)}})};
    case ChatService::kPushPlus: {
      // The token moves from the query into JSON, where percent escapes mean nothing, so it is
      // decoded on the way and the query is dropped from the address.
      const std::string token = percentDecoded(queryValue(partsOf(channel.url).query, "token"));
      return ChatRequest{.url = withoutQuery(channel.url),
                         .post = jsonPost({{"token", token},
                                           {"title", text.title},
                                           {"content", ChatBody(text, "", "\n", limit)},
                                           {"template", "txt"}})};
    }
    case ChatService::kNtfy:
      return ntfyRequest(channel, message, text);
    case ChatService::kGotify: {
      Json body = textObject({{"title", text.title}, {"message", ChatBody(text, "", "\n", limit)}});
      // Added separately because textObject makes only strings, and this is sent as a number.
      body["priority"] = 5;
      return ChatRequest{.url = channel.url, .post = jsonPost(body)};
    }
    case ChatService::kWebhook:
      break;
  }
  return webhookRequest(channel, message, text);
}

}  // namespace tovra
