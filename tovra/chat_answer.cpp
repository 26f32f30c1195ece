// How each chat service says whether it took a message.
#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "tovra/api_shared.h"
#include "tovra/chat_service.h"
#include "tovra/text.h"

namespace tovra {

namespace {

using Json = nlohmann::json;
using Verdict = ChatAnswer::Verdict;

// The service's own result in its answer.
struct ServiceResult {
  bool found = false;  // the answer holds the service's result code
  bool ok = false;
  long long code = 0;
  std::string words{};
};

long long numberAt(const Json& json, const char* key) {
  if (!json.contains(key)) return 0;
  const Json& value = json[key];
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) return ParseDecimal(value.get<std::string>(), 1LL << 40).value_or(-1);
  return -1;
}

std::string textAt(const Json& json, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
  }
  return "";
}

bool hasNumber(const Json& json, const char* key) {
  return json.contains(key) && (json[key].is_number_integer() || json[key].is_string());
}

// codeKey's value, success when it is okCode, and the words of the first of wordKeys.
ServiceResult coded(const Json& json, const char* codeKey, long long okCode,
                    std::initializer_list<const char*> wordKeys) {
  if (!hasNumber(json, codeKey)) return {};
  const long long code = numberAt(json, codeKey);
  return {.found = true, .ok = code == okCode, .code = code, .words = textAt(json, wordKeys)};
}

ServiceResult resultOf(ChatService service, const Json& json) {
  if (!json.is_object()) return {};
  switch (service) {
    case ChatService::kWeCom:
    case ChatService::kDingTalk:
      return coded(json, "errcode", 0, {"errmsg"});
    case ChatService::kFeishu:
      if (hasNumber(json, "StatusCode")) return coded(json, "StatusCode", 0, {"StatusMessage"});
      return coded(json, "code", 0, {"msg"});
    case ChatService::kTelegram:
      if (!json.contains("ok") || !json["ok"].is_boolean()) return {};
      return {.found = true,
              .ok = json["ok"].get<bool>(),
              .code = numberAt(json, "error_code"),
              .words = textAt(json, {"description"})};
    case ChatService::kBark:
      return coded(json, "code", 200, {"message"});
    case ChatService::kServerChan:
      return coded(json, "code", 0, {"message", "info"});
    case ChatService::kPushPlus:
      return coded(json, "code", 200, {"msg"});
    case ChatService::kNtfy:
    case ChatService::kGotify:
    case ChatService::kWebhook:
      break;
  }
  return {};
}

// The service's result codes that mean "too many messages, or busy: try later".
bool busyCode(ChatService service, long long code) {
  auto any = [code](std::initializer_list<long long> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  switch (service) {
    case ChatService::kWeCom:
      return any({-1, 45009, 45033});
    case ChatService::kDingTalk:
      return any({-1, 130101, 410100});
    case ChatService::kFeishu:
      return any({9499, 11232, 11233});
    case ChatService::kTelegram:
      return code == 429 || code >= 500;
    case ChatService::kPushPlus:
      return any({500, 999});
    case ChatService::kBark:
    case ChatService::kServerChan:
      return code == 429 || (code >= 500 && code < 600);
    case ChatService::kNtfy:
    case ChatService::kGotify:
    case ChatService::kWebhook:
      break;
  }
  return false;
}

bool busyStatus(long status) { return status == 408 || status == 429 || status >= 500; }

// error with each address cut to its scheme, host and port: a bot's key may be in its path.
std::string originOnly(std::string error) {
  for (std::size_t at = error.find("://"); at != std::string::npos;
       at = error.find("://", at + 3)) {
    const std::size_t hostEnd = error.find_first_of("/ ", at + 3);
    if (hostEnd == std::string::npos || error[hostEnd] != '/') continue;
    std::size_t end = error.find(": ", hostEnd);
    end = std::min({end, error.find(' ', hostEnd), error.size()});
    error.erase(hostEnd, end - hostEnd);
  }
  return error;
}

// The words of a status-only service's answer: ntfy's "error", Gotify's "errorDescription".
std::string statusWords(const Json& json) {
  if (!json.is_object()) return "";
  return textAt(json, {"errorDescription", "error", "message"});
}

}  // namespace

ChatAnswer ReadChatAnswer(ChatService service, const HttpReply& reply) {
  const std::string name(ChatServiceName(service));
  if (reply.error) return {Verdict::kTryAgain, originOnly(*reply.error)};
  Json json;
  (void)ParseJsonObject(reply.body, json);  // what is not an object holds no result
  const ServiceResult result = resultOf(service, json);
  const bool statusOk = reply.status >= 200 && reply.status < 300;
  if (result.found && result.ok && statusOk) return {Verdict::kDelivered, ""};
  if (!result.found && statusOk) {
    // A service that answers in JSON always says how it went; anything else may be a portal.
    if (service == ChatService::kNtfy || service == ChatService::kGotify ||
        service == ChatService::kWebhook) {
      return {Verdict::kDelivered, ""};
    }
    return {Verdict::kTryAgain,
            name + " answered HTTP status " + std::to_string(reply.status) + " without its result"};
  }
  std::string words;
  bool busy = busyStatus(reply.status);
  if (result.found && !result.ok) {
    words = std::to_string(result.code) + " " + OneLine(result.words, 200);
    busy = busy || busyCode(service, result.code);
  } else {
    words = "HTTP status " + std::to_string(reply.status);
    if (const std::string more = OneLine(statusWords(json), 200); !more.empty()) {
      words += " " + more;
    }
    busy = busy || reply.status < 400;
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  if (busy) return {Verdict::kTryAgain, name + " answered " + words};
  return {Verdict::kRefused, name + " refused: " + words};
}

}  // namespace tovra
