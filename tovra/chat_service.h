#ifndef TOVRA_CHAT_SERVICE_H_
#define TOVRA_CHAT_SERVICE_H_

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/error.h"
#include "tovra/hook_event.h"
#include "tovra/http.h"

namespace tovra {

// The services a notification channel can reach. A channel knows its service from the address
// the service gave the user, or from its "service" key for a self-hosted server.
enum class ChatService {
  kWeCom,       // qyapi.weixin.qq.com/cgi-bin/webhook/send?key=...
  kDingTalk,    // oapi.dingtalk.com/robot/send?access_token=...
  kFeishu,      // open.feishu.cn or open.larksuite.com/open-apis/bot/v2/hook/...
  kTelegram,    // api.telegram.org/bot<token>/sendMessage?chat_id=...
  kBark,        // api.day.app/<key>, or a self-hosted Bark server
  kServerChan,  // sctapi.ftqq.com/<key>.send
  kPushPlus,    // www.pushplus.plus/send?token=...
  kNtfy,        // ntfy.sh/<topic>, or a self-hosted ntfy server's topic address
  kGotify,      // a self-hosted Gotify server's /message?token=...
  kWebhook,     // any other receiver: a body template and headers of the user's
};

// The service as a user reads it: "WeCom", "DingTalk", "Feishu", "Telegram", "Bark",
// "ServerChan", "PushPlus", "ntfy", "Gotify", "webhook".
std::string_view ChatServiceName(ChatService service);

// The service a "service" key names, in any letter case: "wecom", "dingtalk", "feishu", "lark"
// (Feishu's international name), "telegram", "bark", "serverchan", "pushplus", "ntfy", "gotify",
// "webhook"; none for any other word.
std::optional<ChatService> ChatServiceNamed(std::string_view name);

// Whether the service signs its messages with a "secret" (DingTalk's 加签, Feishu's 签名校验).
bool ChatServiceSigns(ChatService service);

// Which events a channel is told of.
enum ChatEvents : unsigned {
  kChatChanged = 1,
  kChatProblem = 2,
  kChatProblemGone = 4,
  kChatAllEvents = 7,
};

// One "[notify<label>]" section.
struct ChannelConfig {
  std::string label;  // the section's name after "notify"; may be empty
  ChatService service = ChatService::kWebhook;
  std::string url;     // "url": holds the bot's key; never shown beyond UrlOrigin
  std::string secret{};  // "secret": DingTalk's and Feishu's signing secret
  unsigned events = kChatAllEvents;  // "events"
  std::chrono::seconds minInterval{60};  // "min_interval": the least time between two messages
  std::string body{};                   // "body": a webhook's template, as webhook_body
  std::vector<std::string> headers{};   // "header": a webhook's headers, as webhook_header
};

// What one message tells of one record, or of the whole run. A stretch gathered while the
// channel waited out min_interval gives each record's first old and last new value.
struct ChatItem {
  // The event; for a gathered stretch its old is the first value before, its value the last
  // after and its time the last change's.
  HookEvent event;
  int changes = 1;  // kChanged: how often the record changed in the stretch
  // kChanged, gathered: when the stretch's first change happened; 0 when it is not known.
  std::time_t since = 0;
};

// One message of one channel.
struct ChatMessage {
  std::string host;              // the machine's host name, naming it in a shared group
  std::vector<ChatItem> items;   // in file order; empty for a test message
  bool test = false;             // -test-notify's message: says it is a test, names no record
};

// The request that delivers a message: a POST, or a GET where post is empty.
struct ChatRequest {
  std::string url;
  std::optional<PostBody> post;
};

// A channel's problems before use: a key missing from its address, a secret the service does
// not take, an http:// address, an unknown placeholder in a webhook's body or address, a body
// that looks like JSON and is not, a body or header for a service other than webhook. Empty
// when the channel may be used. Never holds the address beyond UrlOrigin, nor a key or secret.
Error CheckChannel(const ChannelConfig& channel);

// The service an address belongs to, by its host and path; none for an address of no known
// service (which needs "service = ...").
std::optional<ChatService> ChatServiceOfUrl(std::string_view url);

// The request that sends message on channel at now (signatures are made for now). The text is
// cut to the service's size limit, ending in a note that says so. Pure; safe from several
// threads.
ChatRequest MakeChatRequest(const ChannelConfig& channel, const ChatMessage& message,
                            std::time_t now);

// What a service's answer means.
struct ChatAnswer {
  enum class Verdict {
    kDelivered,
    kRefused,   // cannot change by trying again (wrong key or secret, missing keyword, blocked)
    kTryAgain,  // no route, no name, a time-out, 5xx, a rate limit, anything else
  };
  Verdict verdict = Verdict::kTryAgain;
  // Why it was not delivered: the service's own words with its code, or the transport error.
  // Never holds the address's query, a key or a secret.
  std::string why{};
};
// Reads the answer to a ChatRequest: a transport error or a rate limit is kTryAgain, the
// service's refusal kRefused, e.g. why = "DingTalk refused: 310000 keywords not in content".
ChatAnswer ReadChatAnswer(ChatService service, const HttpReply& reply);

}  // namespace tovra

#endif  // TOVRA_CHAT_SERVICE_H_
