#ifndef TOVRA_TEST_FAKE_CHAT_H_
#define TOVRA_TEST_FAKE_CHAT_H_

#include <memory>
#include <string>
#include <vector>

#include "tovra/chat_service.h"
#include "tovra/testing/fake_request.h"

namespace tovra::test {

// One message as the fake received it.
struct FakeChatMessage {
  ChatService service = ChatService::kWebhook;
  std::string method;
  std::string path;   // with the key where the service keeps it there
  std::string query;  // as sent, with the key; "" when none
  FakeHeaders headers;
  std::string body;
  // For DingTalk and Feishu with a secret set: whether the signature verified. True otherwise.
  bool signatureOk = true;
  bool delivered = false;  // the fake answered with the service's success
};

// How the fake answers a service's messages.
enum class FakeChatMode {
  kAccept,  // the service's success
  kRefuse,  // the service's own refusal that trying again cannot change (see below)
  kLimit,   // the service's rate limit (try again)
  kFail,    // HTTP 503 with an empty body
};

// The chat services on one loopback HTTPS server (the "server" test certificate, signed by the
// test CA), each answering on its own path as the service does:
//   WeCom      POST /cgi-bin/webhook/send?key=KEY            errcode 0 / 93000 / 45009
//   DingTalk   POST /robot/send?access_token=KEY[&timestamp&sign]
//                                                            errcode 0 / 310000 keywords / 130101
//   Feishu     POST /open-apis/bot/v2/hook/KEY               code 0 / 19024 keyword / 11232
//   Telegram   POST /botKEY/sendMessage?chat_id=CHAT         ok / 403 blocked / 429
//   Bark       POST /bark/KEY                                code 200 / 400
//   ServerChan POST /KEY.send                                code 0 / 40001
//   PushPlus   POST /send (token in the body)                code 200 / 903
//   ntfy       POST /ntfy/TOPIC                              200 / 403 / 429
//   Gotify     POST /gotify/message?token=KEY                200 / 401 / 429
//   webhook    POST /hook/KEY                                200 / 400 / 429
// A wrong key is refused as the service refuses it. With a secret set for DingTalk or Feishu, a
// message whose signature does not verify (or whose time stamp is more than an hour off) is
// refused as the service refuses it ("310000 sign not match", "19021 sign match fail").
// Every request is recorded, in order. Safe from several threads; serving starts in the
// constructor.
class FakeChat {
 public:
  FakeChat();
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  int Port() const;
  // The address a user copies from the service's page, pointed at the fake, with the fake's key
  // for the service: e.g. "https://127.0.0.1:PORT/robot/send?access_token=dingtalk-key".
  // Since the host is the fake's, a channel names its service: "service = " ServiceKey(service).
  std::string Url(ChatService service) const;
  static std::string ServiceKey(ChatService service);
  // The key in Url(service) that the fake accepts (Telegram's bot token, Bark's device key, ...).
  static std::string Key(ChatService service);

  // DingTalk's or Feishu's signing secret; empty (the start) for a bot that does not sign.
  void SetSecret(ChatService service, std::string secret);
  void SetMode(ChatService service, FakeChatMode mode);

  // Down closes the listening socket (connections are refused); Up serves again on the same
  // port. Messages and settings are kept.
  void Down();
  void Up();

  // Every message received, or those of one service, in the order received.
  std::vector<FakeChatMessage> Messages() const;
  std::vector<FakeChatMessage> Messages(ChatService service) const;
  // Only those answered with success.
  std::vector<FakeChatMessage> Delivered(ChatService service) const;
  void Clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_CHAT_H_
