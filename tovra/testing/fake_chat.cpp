#include "tovra/testing/fake_chat.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "tovra/chat_sign.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/fake_traffic.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/tls_connections.h"

namespace tovra::test {

namespace {

using Json = nlohmann::json;

constexpr char kTelegramChat[] = "-1001234567";

struct Answer {
  int status;
  const char* body;
};

// How one service answers: success, a refusal, a rate limit, a wrong key, a bad signature.
struct ServiceAnswers {
  Answer ok, refused, limited, wrongKey, badSign;
};

ServiceAnswers answersOf(ChatService service) {
  switch (service) {
    case ChatService::kWeCom:
      return {{200, R"({"errcode":0,"errmsg":"ok"})"},
              {200, R"({"errcode":93000,"errmsg":"invalid webhook url, hint: [1700000000]"})"},
              {200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
              {200, R"({"errcode":93000,"errmsg":"invalid webhook url"})"},
              {200, ""}};
    case ChatService::kDingTalk:
      return {{200, R"({"errcode":0,"errmsg":"ok"})"},
              {200, R"({"errcode":310000,"errmsg":"keywords not in content"})"},
              {200, R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})"},
              {200, R"({"errcode":300001,"errmsg":"token is not exist"})"},
              {200, R"({"errcode":310000,"errmsg":"sign not match"})"}};
    case ChatService::kFeishu:
      return {
          {200, R"({"code":0,"data":{},"msg":"success"})"},
          {200, R"({"code":19024,"data":{},"msg":"Key Words Not Found"})"},
          {200, R"({"code":11232,"data":{},"msg":"frequency limited psm"})"},
          {200,
           R"({"code":19001,"data":{},"msg":"param invalid: incoming webhook access token invalid"})"},
          {200,
           R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})"}};
    case ChatService::kTelegram:
      return {
          {200, R"({"ok":true,"result":{"message_id":1}})"},
          {403,
           R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})"},
          {429,
           R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5","parameters":{"retry_after":5}})"},
          {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
          {200, ""}};
    case ChatService::kBark:
      return {{200, R"({"code":200,"message":"success","timestamp":1700000000})"},
              {400, R"({"code":400,"message":"failed to get device token"})"},
              {429, R"({"code":429,"message":"too many requests"})"},
              {400, R"({"code":400,"message":"failed to get device token"})"},
              {200, ""}};
    case ChatService::kServerChan:
      return {
          {200,
           R"({"code":0,"message":"","data":{"pushid":"1","readkey":"r","error":"SUCCESS","errno":0}})"},
          {200, R"({"code":40001,"message":"bad pushtoken"})"},
          {429, R"({"code":429,"message":"too many requests"})"},
          {200, R"({"code":40001,"message":"bad pushtoken"})"},
          {200, ""}};
    case ChatService::kPushPlus:
      return {{200, R"({"code":200,"msg":"请求成功","data":"1"})"},
              {200, R"({"code":903,"msg":"无效的用户token"})"},
              {200, R"({"code":999,"msg":"服务端验证错误"})"},
              {200, R"({"code":903,"msg":"无效的用户token"})"},
              {200, ""}};
    case ChatService::kNtfy:
      return {{200, R"({"id":"x1","event":"message","topic":"tovra-topic"})"},
              {403, R"({"code":40301,"http":403,"error":"forbidden"})"},
              {429, R"({"code":42901,"http":429,"error":"limit reached: too many requests"})"},
              {403, R"({"code":40301,"http":403,"error":"forbidden"})"},
              {200, ""}};
    case ChatService::kGotify:
      return {
          {200, R"({"id":1,"appid":1,"message":"m","title":"t","priority":5})"},
          {401,
           R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token or user credentials to access this api"})"},
          {429, R"({"error":"Too Many Requests","errorCode":429,"errorDescription":"slow down"})"},
          {401,
           R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token or user credentials to access this api"})"},
          {200, ""}};
    case ChatService::kWebhook:
      break;
  }
  return {{200, "ok"}, {400, "bad request"}, {429, "slow down"}, {404, "not found"}, {200, ""}};
}

// Where the fake takes each service's messages: the path holds the key between before and
// after, or, with keyParam, the path is before and the key is that parameter's (in the query,
// or in a JSON body as PushPlus takes it).
struct Route {
  ChatService service;
  std::string_view before;
  std::string_view after;
  std::string_view keyParam;
};

constexpr Route kRoutes[] = {
    {ChatService::kWeCom, "/cgi-bin/webhook/send", "", "key"},
    {ChatService::kDingTalk, "/robot/send", "", "access_token"},
    {ChatService::kFeishu, "/open-apis/bot/v2/hook/", "", ""},
    {ChatService::kTelegram, "/bot", "/sendMessage", ""},
    {ChatService::kBark, "/bark/", "", ""},
    {ChatService::kPushPlus, "/send", "", "token"},
    {ChatService::kNtfy, "/ntfy/", "", ""},
    {ChatService::kGotify, "/gotify/message", "", "token"},
    {ChatService::kWebhook, "/hook/", "", ""},
    {ChatService::kServerChan, "/", ".send", ""},
};

const Route& routeOf(ChatService service) {
  for (const Route& route : kRoutes) {
    if (route.service == service) return route;
  }
  return kRoutes[0];
}

std::optional<ChatService> serviceOfPath(std::string_view path) {
  for (const Route& route : kRoutes) {
    const bool match = route.keyParam.empty()
                           ? path.size() > route.before.size() + route.after.size() &&
                                 path.starts_with(route.before) && path.ends_with(route.after)
                           : path == route.before;
    if (match) return route.service;
  }
  return std::nullopt;
}

std::string jsonText(const Json& json, const char* key) {
  return json.is_object() && json.contains(key) && json[key].is_string()
             ? json[key].get<std::string>()
             : "";
}

// Whether the request carries the fake's key for its service (and Telegram's chat).
bool rightKey(ChatService service, const httplib::Request& req, const Json& body) {
  const std::string key = FakeChat::Key(service);
  const Route& route = routeOf(service);
  if (route.keyParam.empty()) {
    return req.path == std::string(route.before) + key + std::string(route.after) &&
           (service != ChatService::kTelegram || jsonText(body, "chat_id") == kTelegramChat);
  }
  const std::string param(route.keyParam);
  return req.get_param_value(param.c_str()) == key || jsonText(body, param.c_str()) == key;
}

// Whether the signature of a DingTalk or Feishu request verifies with secret, made within an
// hour of now as both services demand.
bool signatureVerifies(ChatService service, const std::string& secret, const httplib::Request& req,
                       const Json& body) {
  const std::time_t now = std::time(nullptr);
  auto recent = [now](long long seconds) { return seconds > now - 3600 && seconds < now + 3600; };
  if (service == ChatService::kDingTalk) {
    const std::string stamp = req.get_param_value("timestamp");
    const long long ms = std::atoll(stamp.c_str());
    return !stamp.empty() && recent(ms / 1000) &&
           req.get_param_value("sign") == DingTalkSign(secret, ms);
  }
  const std::string stamp = jsonText(body, "timestamp");
  const long long seconds = std::atoll(stamp.c_str());
  return !stamp.empty() && recent(seconds) && jsonText(body, "sign") == FeishuSign(secret, seconds);
}

}  // namespace

struct FakeChat::Impl {
  // One spell of serving, from Up to Down.
  struct Serving {
    explicit Serving(Impl& fake, int port);
    TlsConnections tls;  // outlives the server, whose context points at it
    httplib::SSLServer server;
    std::unique_ptr<ServerThread> thread;  // stops first
  };

  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<ChatService, FakeChatMode> modes;
  std::map<ChatService, std::string> secrets;
  std::vector<FakeChatMessage> messages;

  int port = 0;
  std::mutex servingMu;  // serialises Down and Up
  std::unique_ptr<Serving> serving;
};

FakeChat::Impl::Serving::Serving(Impl& fake, int port)
    : server(TestCertFile("server").c_str(), TestKeyFile("server").c_str()) {
  tls.Watch(server.ssl_context());
  server.Post(".*", [&fake](const httplib::Request& req, httplib::Response& res) {
    fake.handle(req, res);
  });
  thread = std::make_unique<ServerThread>(
      server, [this] { tls.CloseAll(); }, port);
}

void FakeChat::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  const std::optional<ChatService> service = serviceOfPath(req.path);
  if (!service) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  const FakeRequest request = ReceivedRequest(req);
  const std::size_t question = req.target.find('?');
  FakeChatMessage message{
      .service = *service,
      .method = req.method,
      .path = req.path,
      .query = question == std::string::npos ? "" : req.target.substr(question + 1),
      .headers = request.headers,
      .body = req.body};
  const Json body = Json::parse(req.body, nullptr, false);
  const ServiceAnswers answers = answersOf(*service);
  std::lock_guard<std::mutex> lock(mu);
  const FakeChatMode mode = modes[*service];
  const std::string& secret = secrets[*service];
  if (!secret.empty()) message.signatureOk = signatureVerifies(*service, secret, req, body);
  Answer answer = answers.ok;
  message.delivered = false;
  if (mode == FakeChatMode::kFail) {
    answer = {503, ""};
  } else if (!rightKey(*service, req, body)) {
    answer = answers.wrongKey;
  } else if (!message.signatureOk) {
    answer = answers.badSign;
  } else if (mode == FakeChatMode::kRefuse) {
    answer = answers.refused;
  } else if (mode == FakeChatMode::kLimit) {
    answer = answers.limited;
  } else {
    message.delivered = true;
  }
  messages.push_back(std::move(message));
  res.status = answer.status;
  res.set_content(answer.body, *answer.body == '{' ? "application/json" : "text/plain");
}

FakeChat::FakeChat() : impl(std::make_unique<Impl>()) { Up(); }

FakeChat::~FakeChat() { Down(); }

int FakeChat::Port() const { return impl->port; }

std::string FakeChat::ServiceKey(ChatService service) {
  std::string key(ChatServiceName(service));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string FakeChat::Key(ChatService service) {
  if (service == ChatService::kTelegram) return "123456789:AAFakeTelegramKey";
  return "fake-" + ServiceKey(service) + "-key-0123456789";
}

std::string FakeChat::Url(ChatService service) const {
  const Route& route = routeOf(service);
  std::string url = "https://127.0.0.1:" + std::to_string(Port()) + std::string(route.before);
  if (route.keyParam.empty()) {
    url += Key(service) + std::string(route.after);
  } else {
    url += "?" + std::string(route.keyParam) + "=" + Key(service);
  }
  if (service == ChatService::kTelegram) url += std::string("?chat_id=") + kTelegramChat;
  return url;
}

void FakeChat::SetSecret(ChatService service, std::string secret) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->secrets[service] = std::move(secret);
}

void FakeChat::SetMode(ChatService service, FakeChatMode mode) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->modes[service] = mode;
}

void FakeChat::Down() {
  std::lock_guard<std::mutex> lock(impl->servingMu);
  impl->serving.reset();
}

void FakeChat::Up() {
  std::lock_guard<std::mutex> lock(impl->servingMu);
  if (impl->serving) return;
  impl->serving = std::make_unique<Impl::Serving>(*impl, impl->port);
  impl->port = impl->serving->thread->Port();
}

std::vector<FakeChatMessage> FakeChat::Messages() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->messages;
}

std::vector<FakeChatMessage> FakeChat::Messages(ChatService service) const {
  std::vector<FakeChatMessage> out;
  for (FakeChatMessage& message : Messages()) {
    if (message.service == service) out.push_back(std::move(message));
  }
  return out;
}

std::vector<FakeChatMessage> FakeChat::Delivered(ChatService service) const {
  std::vector<FakeChatMessage> out;
  for (FakeChatMessage& message : Messages(service)) {
    if (message.delivered) out.push_back(std::move(message));
  }
  return out;
}

void FakeChat::Clear() {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->messages.clear();
}

}  // namespace tovra::test
