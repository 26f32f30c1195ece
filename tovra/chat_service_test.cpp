/*
 * Channels built from literals run through CheckChannel and MakeChatRequest, and what comes out is
 * either inspected directly or posted to a fake server whose reply goes to ReadChatAnswer. The
 * tests that use the fake share one pattern: set its secret or mode for a service, send, then read
 * the verdict and what the fake recorded. That state is kept per service, so one fake serves a
 * whole loop of cases, but the order of the steps within a case matters. The other tests need no
 * server: they fix the time passed in and compare addresses, JSON bodies, wording and cut lengths
 * exactly.
 */
#include "tovra/chat_service.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/chat_sign.h"
#include "tovra/chat_text.h"
#include "tovra/http.h"
#include "tovra/testing/fake_chat.h"
#include "tovra/testing/test_certs.h"

namespace tovra {
namespace {

using test::FakeChat;
using test::FakeChatMode;
using Verdict = ChatAnswer::Verdict;

// For a signature to verify, a test has to give this same string to both the channel and
// FakeChat::SetSecret.
constexpr char kSecret[] = "SECbf296525294093a226e7dee557c28fd74edb4ce2df3eed900560c7a642e24500";

// Kept by hand next to the enum. An enumerator missing here compiles without complaint and simply
// goes untested by the unreachable-server and name round-trip loops.
const ChatService kAllServices[] = {
    ChatService::kWeCom,  ChatService::kDingTalk,   ChatService::kFeishu,   ChatService::kTelegram,
    ChatService::kBark,   ChatService::kServerChan, ChatService::kPushPlus, ChatService::kNtfy,
    ChatService::kGotify, ChatService::kWebhook};

// The type and time are fixed, so a test that needs an AAAA record or a gathered stretch edits the
// item afterwards, as Wording does.
ChatItem changed(const std::string& name, const std::string& line, const std::string& old,
                 const std::string& value, int changes = 1) {
  // since is left out and stays 0, meaning unknown. With changes above 1 the wording then gives a
  // count but no duration: "变化 5 次", not "20 分钟内变化 3 次".
  return ChatItem{.event = {.kind = HookEventKind::kChanged,
                            .name = name,
                            .type = "A",
                            .line = line,
                            .old = old,
                            .value = value,
                            .time = 1700000000},
                  .changes = changes};
}

// One record has a line, one has none and one changed five times, so the optional parts of the
// wording all appear. The new values end in .7, .8 and .9, which lets a test look for each record
// by its address alone.
ChatMessage threeChanges() {
  return ChatMessage{
      .host = "router1",
      .items = {changed("www.example.com", "电信", "198.51.100.1", "198.51.100.7"),
                changed("nas.example.com", "", "198.51.100.2", "198.51.100.8"),
                changed("vpn.example.com", "联通", "198.51.100.3", "198.51.100.9", 5)},
      .test = false};
}

// With the default empty secret the request goes out unsigned, which the fake accepts as long as
// no secret was set for that service.
ChannelConfig channelFor(ChatService service, const FakeChat& fake,
                         const std::string& secret = "") {
  return ChannelConfig{
      .label = "phone", .service = service, .url = fake.Url(service), .secret = secret};
}

// Dereferences request.post without a check, so it is for POST requests; the caller has to know
// that post is set.
ChatAnswer send(HttpClient& http, ChatService service, const ChatRequest& request) {
  return ReadChatAnswer(service, http.Post(request.url, *request.post, 64 * 1024));
}

// Each service through the fake: a message of three changes is one delivered message naming
// them; the service's refusal is final, its rate limit and a 5xx are worth a retry.
TEST(ChatServiceTest, EachServiceDeliversRefusesAndWaits) {
  // The refusals are matched as prefixes, so whatever the service's own text adds after them is
  // free to vary.
  const struct {
    ChatService service;
    const char* refusal;  // the start of why for the fake's refusal
  } kCases[] = {
      {ChatService::kWeCom, "WeCom refused: 93000 invalid webhook url"},
      {ChatService::kDingTalk, "DingTalk refused: 310000 keywords not in content"},
      {ChatService::kFeishu, "Feishu refused: 19024 Key Words Not Found"},
      {ChatService::kTelegram, "Telegram refused: 403 Forbidden: bot was blocked by the user"},
      {ChatService::kBark, "Bark refused: 400 failed to get device token"},
      {ChatService::kServerChan, "ServerChan refused: 40001 bad pushtoken"},
      {ChatService::kPushPlus, "PushPlus refused: 903 无效的用户token"},
      {ChatService::kNtfy, "ntfy refused: HTTP status 403 forbidden"},
      {ChatService::kGotify, "Gotify refused: HTTP status 401 you need to provide"},
      {ChatService::kWebhook, "webhook refused: HTTP status 400"},
  };
  FakeChat fake;
  HttpClient http(test::TestHttpOptions());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(ChatServiceName(c.service)));
    // A secret goes only to the services that sign, because CheckChannel reports one on any other
    // as a problem and the assertion below would stop the test.
    const std::string secret = ChatServiceSigns(c.service) ? kSecret : "";
    fake.SetSecret(c.service, secret);
    const ChannelConfig channel = channelFor(c.service, fake, secret);
    ASSERT_EQ(CheckChannel(channel), std::nullopt);
    // Uses the real clock, since the fake refuses a signature that is too old. The request is
    // built once and sent four times, so the differing verdicts below can come only from the
    // fake's mode.
    const ChatRequest request = MakeChatRequest(channel, threeChanges(), std::time(nullptr));
    // Fatal on failure, because send would otherwise dereference an empty optional.
    ASSERT_TRUE(request.post);
    const ChatAnswer answer = send(http, c.service, request);
    EXPECT_EQ(answer.verdict, Verdict::kDelivered) << answer.why;
    // Read before the mode changes. Three changed records must arrive as one message, not three.
    const std::vector<test::FakeChatMessage> got = fake.Delivered(c.service);
    ASSERT_EQ(got.size(), 1u);
    for (const char* value : {"198.51.100.7", "198.51.100.8", "198.51.100.9", "router1"}) {
      EXPECT_NE(got[0].body.find(value), std::string::npos) << value << " in " << got[0].body;
    }
    // Searching for an empty string succeeds at position 0, so without this guard the check would
    // fail for the services that have no secret.
    if (!secret.empty()) {
      EXPECT_EQ(got[0].body.find(secret), std::string::npos);
    }

    fake.SetMode(c.service, FakeChatMode::kRefuse);
    ChatAnswer refused = send(http, c.service, request);
    EXPECT_EQ(refused.verdict, Verdict::kRefused) << refused.why;
    EXPECT_TRUE(refused.why.starts_with(c.refusal)) << refused.why;
    // why is shown to the user, so it must not carry the key that the address holds.
    EXPECT_EQ(refused.why.find(FakeChat::Key(c.service)), std::string::npos);
    for (FakeChatMode mode : {FakeChatMode::kLimit, FakeChatMode::kFail}) {
      fake.SetMode(c.service, mode);
      const ChatAnswer later = send(http, c.service, request);
      EXPECT_EQ(later.verdict, Verdict::kTryAgain) << later.why;
      // The wording follows the verdict: "refused: " for a final answer, " answered " for one
      // worth another try.
      EXPECT_TRUE(later.why.starts_with(std::string(ChatServiceName(c.service)) + " answered "))
          << later.why;
    }
    fake.SetMode(c.service, FakeChatMode::kAccept);
  }
}

// A service that cannot be reached is worth a retry, and the error names its origin only.
TEST(ChatServiceTest, DownIsTryAgainWithoutTheKey) {
  FakeChat fake;
  HttpClient http(test::TestHttpOptions());
  // Url and Port are still called while the fake is down, so the requests aim at the right port
  // and fail for want of a server there, not because of a bad address.
  fake.Down();
  for (ChatService service : kAllServices) {
    const ChatRequest request =
        MakeChatRequest(channelFor(service, fake), threeChanges(), std::time(nullptr));
    const ChatAnswer down = send(http, service, request);
    EXPECT_EQ(down.verdict, Verdict::kTryAgain) << down.why;
    EXPECT_EQ(down.why.find(FakeChat::Key(service)), std::string::npos) << down.why;
    // The origin with its port must remain, so a user can tell which server failed, while the path
    // and query that hold the key must be gone.
    EXPECT_NE(down.why.find("https://127.0.0.1:" + std::to_string(fake.Port())), std::string::npos)
        << down.why;
  }
  // The same client must deliver once the server is back, so the failed attempts may leave nothing
  // behind in it. A time of 0 does no harm here, as WeCom messages carry no signature.
  fake.Up();
  const ChatRequest again =
      MakeChatRequest(channelFor(ChatService::kWeCom, fake), threeChanges(), 0);
  EXPECT_EQ(send(http, ChatService::kWeCom, again).verdict, Verdict::kDelivered);
}

// DingTalk's and Feishu's signatures verify at the fake; a wrong secret, or one left out, is
// refused as the services refuse it.
TEST(ChatServiceTest, SignaturesVerify) {
  const struct {
    ChatService service;
    const char* badSign;
  } kCases[] = {{ChatService::kDingTalk, "DingTalk refused: 310000 sign not match"},
                {ChatService::kFeishu, "Feishu refused: 19021 sign match fail"}};
  FakeChat fake;
  HttpClient http(test::TestHttpOptions());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(ChatServiceName(c.service)));
    fake.SetSecret(c.service, kSecret);
    // One time for the whole case, so the stale message further down is exactly 7200 seconds older
    // than the others.
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(send(http, c.service,
                   MakeChatRequest(channelFor(c.service, fake, kSecret), threeChanges(), now))
                  .verdict,
              Verdict::kDelivered);
    // The fake still holds the right secret. The empty string makes an unsigned request, which
    // must be refused with the same words as a wrongly signed one.
    for (const std::string secret : {"SECwrong", ""}) {
      const ChatAnswer answer =
          send(http, c.service,
               MakeChatRequest(channelFor(c.service, fake, secret), threeChanges(), now));
      EXPECT_EQ(answer.verdict, Verdict::kRefused);
      EXPECT_TRUE(answer.why.starts_with(c.badSign)) << answer.why;
    }
    // Signed two hours ago: both services allow an hour.
    const ChatAnswer stale =
        send(http, c.service,
             MakeChatRequest(channelFor(c.service, fake, kSecret), threeChanges(), now - 7200));
    // The secret is right this time, so the refusal can come only from the age of the signature.
    EXPECT_EQ(stale.verdict, Verdict::kRefused);
    // Messages includes the refused ones, unlike Delivered: one good, two with bad secrets and one
    // stale make 4, in the order they were sent.
    std::vector<test::FakeChatMessage> got = fake.Messages(c.service);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].signatureOk);
    EXPECT_FALSE(got[1].signatureOk);
  }
}

// The services' documented examples of their signatures, worked out independently.
TEST(ChatServiceTest, SignaturesAsDocumented) {
  // DingTalk's timestamp is in milliseconds and Feishu's in seconds, so the same moment is written
  // 1700000000000 here and 1700000000 below. Mixing the units gives a well-formed signature that
  // does not verify.
  EXPECT_EQ(DingTalkSign("SECtest0123456789", 1700000000000),
            "yBKp5IlG6qCzcQWmgyRK/ziJBdVNJmHfFE2ST/CzT/g=");
  EXPECT_EQ(FeishuSign("SECtest0123456789", 1700000000),
            "xqhKocb0RcGBDr30iFkLPByPLrRBM9Oy/dgBx968k0U=");
  ChannelConfig channel{.label = "phone",
                        .service = ChatService::kDingTalk,
                        .url = "https://oapi.dingtalk.com/robot/send?access_token=abc",
                        .secret = "SECtest0123456789"};
  // MakeChatRequest takes seconds and multiplies by 1000 for DingTalk. The Base64 signature has to
  // be percent-encoded in the query: "/" becomes %2F and "=" becomes %3D, and a "+" left as it is
  // would be read as a space.
  EXPECT_EQ(MakeChatRequest(channel, threeChanges(), 1700000000).url,
            "https://oapi.dingtalk.com/robot/send?access_token=abc&timestamp=1700000000000"
            "&sign=yBKp5IlG6qCzcQWmgyRK%2FziJBdVNJmHfFE2ST%2FCzT%2Fg%3D");
  // The secret stays on the channel. Feishu's signature travels in the JSON body, so here the body
  // is examined instead of the address.
  channel.service = ChatService::kFeishu;
  channel.url = "https://open.feishu.cn/open-apis/bot/v2/hook/0123-abcd";
  const auto body =
      nlohmann::json::parse(MakeChatRequest(channel, threeChanges(), 1700000000).post->body);
  // The seconds are sent as a JSON string; a number here would not compare equal.
  EXPECT_EQ(body["timestamp"], "1700000000");
  EXPECT_EQ(body["sign"], "xqhKocb0RcGBDr30iFkLPByPLrRBM9Oy/dgBx968k0U=");
  EXPECT_EQ(body["msg_type"], "text");
}

// What the services take from the address the user copied.
TEST(ChatServiceTest, RequestsFromTheCopiedAddress) {
  const ChatMessage message = threeChanges();
  // The chat id moves from the query to the body and is decoded on the way, %40chan becoming
  // @chan. The path is completed with sendMessage even though the copied address stops at the
  // slash after the token.
  ChatRequest request = MakeChatRequest({.label = "",
                                         .service = ChatService::kTelegram,
                                         .url = "https://api.telegram.org/bot1:a/?chat_id=%40chan"},
                                        message, 0);
  EXPECT_EQ(request.url, "https://api.telegram.org/bot1:a/sendMessage");
  EXPECT_EQ(nlohmann::json::parse(request.post->body)["chat_id"], "@chan");

  // The token leaves the address for the body, so the address that is requested no longer holds
  // it.
  request = MakeChatRequest({.label = "",
                             .service = ChatService::kPushPlus,
                             .url = "https://www.pushplus.plus/send?token=t0"},
                            message, 0);
  EXPECT_EQ(request.url, "https://www.pushplus.plus/send");
  EXPECT_EQ(nlohmann::json::parse(request.post->body)["token"], "t0");

  // A host name with characters outside ASCII. The Title header drops those characters, leaving
  // "tovra@-1", so the body opens with the full title and the reader still sees the real name.
  ChatMessage named = message;
  named.host = "路由器-1";
  request = MakeChatRequest(
      {.label = "", .service = ChatService::kNtfy, .url = "https://ntfy.sh/t"}, named, 0);
  EXPECT_EQ(request.post->headers, std::vector<std::string>{"Title: tovra@-1"});
  EXPECT_TRUE(request.post->body.starts_with("tovra@路由器-1: 3 条记录已更新\n"));
}

// The host must match as a whole and without regard to case; a port or a user name in front of it
// makes no difference. A known host used as the start of a longer one, or a known path on another
// host, gives none. A self-hosted server's address also gives none, which is why such a channel
// needs its "service" key.
TEST(ChatServiceTest, ServiceOfUrlAndName) {
  const struct {
    const char* url;
    std::optional<ChatService> want;
  } kUrls[] = {
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7xxx", ChatService::kWeCom},
      {"https://oapi.dingtalk.com/robot/send?access_token=0123abcd", ChatService::kDingTalk},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/0123-abcd", ChatService::kFeishu},
      {"https://open.larksuite.com/open-apis/bot/v2/hook/0123-abcd", ChatService::kFeishu},
      {"https://api.telegram.org/bot123456:ABC-DEF/sendMessage?chat_id=-100123",
       ChatService::kTelegram},
      {"https://api.day.app/Kx9wWw7a/", ChatService::kBark},
      {"https://sctapi.ftqq.com/SCT12345TAbCdEf.send", ChatService::kServerChan},
      {"https://1234.push.ft07.com/send/sctp1234tabc.send", ChatService::kServerChan},
      {"https://www.pushplus.plus/send?token=0123abcd", ChatService::kPushPlus},
      {"HTTPS://OAPI.DingTalk.com:443/robot/send?access_token=x", ChatService::kDingTalk},
      {"https://user@api.day.app/Kx9wWw7a", ChatService::kBark},
      {"https://ntfy.sh/mytopic", ChatService::kNtfy},
      {"https://push.example.com/message?token=x", std::nullopt},
      {"https://example.com/robot/send?access_token=x", std::nullopt},
      {"https://oapi.dingtalk.com.example.com/robot/send", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : kUrls) EXPECT_EQ(ChatServiceOfUrl(c.url), c.want) << c.url;

  const struct {
    const char* name;
    std::optional<ChatService> want;
  } kNames[] = {{"wecom", ChatService::kWeCom}, {"DingTalk", ChatService::kDingTalk},
                {"LARK", ChatService::kFeishu}, {"feishu", ChatService::kFeishu},
                {"Ntfy", ChatService::kNtfy},   {"webhook", ChatService::kWebhook},
                {"slack", std::nullopt},        {"", std::nullopt}};
  for (const auto& c : kNames) EXPECT_EQ(ChatServiceNamed(c.name), c.want) << c.name;
  // Whatever name is shown to the user must also be accepted in the configuration, so the two
  // functions have to change together.
  for (ChatService service : kAllServices) {
    EXPECT_EQ(ChatServiceNamed(ChatServiceName(service)), service);
  }
}

TEST(ChatServiceTest, CheckChannel) {
  const struct {
    ChatService service;
    const char* url;
    const char* secret;
    const char* body;
    const char* want;  // "" when the channel may be used
  } kCases[] = {
      {ChatService::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1", "", "", ""},
      {ChatService::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=", "", "",
       "WeCom https://qyapi.weixin.qq.com: no key= in the address"},
      {ChatService::kWeCom, "http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1", "", "",
       "WeCom http://qyapi.weixin.qq.com: an http:// address; use https://"},
      {ChatService::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1", "SECx", "",
       "WeCom https://qyapi.weixin.qq.com: a secret, which WeCom does not take"},
      {ChatService::kDingTalk, "https://oapi.dingtalk.com/robot/send?access_token=t", "SECx", "",
       ""},
      {ChatService::kDingTalk, "https://oapi.dingtalk.com/robot/send", "", "",
       "DingTalk https://oapi.dingtalk.com: no access_token= in the address"},
      {ChatService::kFeishu, "https://open.feishu.cn/open-apis/bot/v2/hook/", "", "",
       "Feishu https://open.feishu.cn: no hook id after /hook/ in the address"},
      {ChatService::kFeishu, "https://open.feishu.cn/open-apis/bot/v2/hook/id1", "s", "", ""},
      {ChatService::kTelegram, "https://api.telegram.org/bot123:abc/sendMessage", "", "",
       "Telegram https://api.telegram.org: no chat_id= in the address"},
      {ChatService::kTelegram, "https://api.telegram.org/bot/sendMessage?chat_id=1", "", "",
       "Telegram https://api.telegram.org: no bot token (/bot<token>/) in the address"},
      {ChatService::kBark, "https://api.day.app/", "", "",
       "Bark https://api.day.app: no device key (/<key>) in the address"},
      {ChatService::kServerChan, "https://sctapi.ftqq.com/.send", "", "",
       "ServerChan https://sctapi.ftqq.com: no SendKey (/<key>.send) in the address"},
      {ChatService::kPushPlus, "https://www.pushplus.plus/send", "", "",
       "PushPlus https://www.pushplus.plus: no token= in the address"},
      {ChatService::kGotify, "https://push.example.com/message?token=A1", "", "", ""},
      {ChatService::kNtfy, "https://ntfy.example.com/", "", "",
       "ntfy https://ntfy.example.com: no topic (/<topic>) in the address"},
      {ChatService::kWebhook, "https://hooks.example.com/x?to={host}", "",
       R"({"text":"{message}"})", ""},
      {ChatService::kWebhook, "https://hooks.example.com/x", "", "{nmae} is {new}",
       "webhook https://hooks.example.com: unknown placeholder {nmae} in the body"},
      {ChatService::kWebhook, "https://hooks.example.com/{hots}", "", "",
       "webhook https://hooks.example.com: unknown placeholder {hots} in the address"},
      {ChatService::kWebhook, "https://hooks.example.com/x", "", R"( {"text":"{message}")",
       "webhook https://hooks.example.com: the body looks like JSON but is not"},
      {ChatService::kWebhook, "https://hooks.example.com/x", "", "[1, 2",
       "webhook https://hooks.example.com: the body looks like JSON but is not"},
      {ChatService::kWebhook, "ftp://hooks.example.com/x", "", "",
       "webhook: url is not an https:// address"},
      {ChatService::kWebhook, "", "", "", "webhook: no url"},
  };
  for (const auto& c : kCases) {
    const ChannelConfig channel{
        .label = "", .service = c.service, .url = c.url, .secret = c.secret, .body = c.body};
    const Error got = CheckChannel(channel);
    // An absent error is turned into "" so that good and bad channels fit in one table.
    EXPECT_EQ(got.value_or(""), c.want) << c.url;
  }
}

TEST(ChatServiceTest, Wording) {
  ChatMessage message = threeChanges();
  message.items.push_back(changed("ipv6.example.com", "", "2001:db8::1", "2001:db8::9", 3));
  message.items.back().event.type = "AAAA";
  // 1150 seconds are 19 whole minutes and 10 seconds, and the text below says 20: the started
  // minute is counted.
  message.items.back().since = message.items.back().event.time - 1150;  // 19 minutes and 10 s before
  message.items.push_back(ChatItem{.event = {.kind = HookEventKind::kProblem,
                                             .name = "nosuch.example.com",
                                             .type = "AAAA",
                                             .reason = "record not found"}});
  // This event has no record name, so its line goes straight from the label to the reason.
  message.items.push_back(
      ChatItem{.event = {.kind = HookEventKind::kProblemGone,
                         .reason = "DNSPod refused the login (-1 Login fail)"}});
  const ChatText text = ChatWords(message);
  // The title counts records, not changes: four changed records give 4, although they changed 1 +
  // 1 + 5 + 3 = 10 times between them.
  EXPECT_EQ(text.title, "tovra@router1: 4 条记录已更新，1 个问题，1 个问题已恢复");
  const std::vector<std::string> want = {
      "www.example.com A (电信): 198.51.100.1 → 198.51.100.7",
      "nas.example.com A: 198.51.100.2 → 198.51.100.8",
      "vpn.example.com A (联通): 198.51.100.3 → 198.51.100.9（变化 5 次）",
      "ipv6.example.com AAAA: 2001:db8::1 → 2001:db8::9（20 分钟内变化 3 次）",
      "问题: nosuch.example.com AAAA: record not found",
      "已恢复: DNSPod refused the login (-1 Login fail)",
  };
  // Comparing the whole vector also fixes the order: lines follow the items and are not grouped by
  // kind.
  EXPECT_EQ(text.lines, want);
  const ChatText testText = ChatWords(ChatMessage{.host = "router1", .items = {}, .test = true});
  EXPECT_EQ(testText.title, "tovra@router1 测试消息");
  ASSERT_EQ(testText.lines.size(), 1u);
  // A test message names no record, and the record names in these tests all contain "example".
  EXPECT_EQ(testText.lines[0].find("example"), std::string::npos);
}

// Checks the shape of the bytes: a lead byte followed by as many continuation bytes as it
// announces. That is what breaks when a text is cut in the middle of a character.
bool validUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length. "例" starts with 0xE4, and 0xE4 >> 4 is 14,
    // so 3 bytes. A continuation byte in this place matches none of the patterns and gives 0,
    // which also keeps the loop from standing still.
    const std::size_t length = c < 0x80       ? 1
                               : c >> 5 == 6  ? 2
                               : c >> 4 == 14 ? 3
                               : c >> 3 == 30 ? 4
                                              : 0;
    // The second test catches a character cut off at the end of the text and keeps the loop below
    // within bounds.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Many records, or one very long reason, keep within each service's limit, on character
// boundaries, saying how much was left out.
TEST(ChatServiceTest, LongMessagesAreCut) {
  ChatMessage many{.host = "router1", .items = {}, .test = false};
  // Each line takes at least 66 bytes, so 400 of them come to more than 26,000, above even the
  // largest limit in the table, 20000.
  for (int i = 0; i < 400; ++i) {
    many.items.push_back(changed("host" + std::to_string(i) + ".例子.example.com", "电信",
                                 "198.51.100.1", "198.51.100.2"));
  }
  const struct {
    ChatService service;
    const char* url;
    const char* field;  // the text's place in the JSON body, "" for a plain body
    // In bytes, as size() counts them, not characters.
    std::size_t limit;
  } kCases[] = {
      {ChatService::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k",
       "/markdown/content", 4096},
      {ChatService::kDingTalk, "https://oapi.dingtalk.com/robot/send?access_token=t",
       "/markdown/text", 20000},
      {ChatService::kTelegram, "https://api.telegram.org/bot1:a/sendMessage?chat_id=1", "/text",
       4096},
      {ChatService::kBark, "https://api.day.app/k", "/body", 4096},
      {ChatService::kNtfy, "https://ntfy.example.com/t", "", 4096},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const ChatRequest request =
        MakeChatRequest({.label = "", .service = c.service, .url = c.url}, many, 0);
    std::string text = request.post->body;
    // The limit is checked on the decoded text, not on the raw body, where the JSON around it and
    // its escapes would add to the size.
    if (*c.field != '\0') {
      text =
          nlohmann::json::parse(text).at(nlohmann::json::json_pointer(c.field)).get<std::string>();
    }
    EXPECT_LE(text.size(), c.limit);
    // Guards against a cut that keeps within the limit by throwing away far more than it has to.
    EXPECT_GT(text.size(), c.limit / 2);
    EXPECT_TRUE(validUtf8(text));
    EXPECT_NE(text.find("条未列出"), std::string::npos);
    // The first record must survive, so lines are dropped from the end. The dot matters: "host0."
    // does not occur in "host10.".
    EXPECT_NE(text.find("host0."), std::string::npos);
  }
  ChatText oneLong{.title = "t", .lines = {std::string(3000, 'x') + std::string(3000, '\xe4')}};
  // With the "- " prefix the x's end at byte 3001, and 1000 three-byte characters follow, 6001
  // bytes in all. A plain cut at 4001 would land 1000 bytes into them, one byte past the 333rd
  // character.
  oneLong.lines[0] = std::string(2999, 'x');
  for (int i = 0; i < 1000; ++i) oneLong.lines[0] += "例";
  const std::string cut = ChatBody(oneLong, "- ", "\n", 4001);
  EXPECT_LE(cut.size(), 4001u);
  EXPECT_TRUE(validUtf8(cut));
  EXPECT_TRUE(cut.starts_with("- xxx"));
  // "…" itself takes 3 of the 7 bytes. The 4 that are left hold one 3-byte character, so the
  // result is 6 bytes long.
  EXPECT_EQ(ChatCut("例例例", 7), "例…");
  // A text of exactly the limit stays whole and gets no ellipsis.
  EXPECT_EQ(ChatCut("例例", 6), "例例");
}

// A webhook's template takes the whole message's and the first event's placeholders; without
// one it gets every event.
TEST(ChatServiceTest, WebhookBodies) {
  ChannelConfig channel{
      .label = "hook",
      .service = ChatService::kWebhook,
      .url = "https://hooks.example.com/in?host={host}",
      .body = R"({"t":"{title}","m":"{message}","first":"{name} {new} {changes}"})",
      .headers = {"Authorization: Bearer x"}};
  ChatMessage message = threeChanges();
  // Puts the record that changed five times first. {name}, {new} and {changes} describe the item
  // at position 0, so they must now give vpn.example.com.
  std::swap(message.items[0], message.items[2]);
  ChatRequest request = MakeChatRequest(channel, message, 0);
  EXPECT_EQ(request.url, "https://hooks.example.com/in?host=router1");
  EXPECT_EQ(request.post->contentType, "application/json");
  EXPECT_EQ(request.post->headers, channel.headers);
  // Parsing throws if a value put into the template broke the JSON around it, so this line checks
  // the escaping as well.
  auto body = nlohmann::json::parse(request.post->body);
  EXPECT_EQ(body["t"], "tovra@router1: 3 条记录已更新");
  EXPECT_EQ(body["first"], "vpn.example.com 198.51.100.9 5");
  EXPECT_NE(body["m"].get<std::string>().find("nas.example.com A: 198.51.100.2 → 198.51.100.8"),
            std::string::npos);

  // With no template the body is built from the message: the host and an array of events in item
  // order. After the swap the www record, the one with line "电信", is at index 2.
  channel.body.clear();
  body = nlohmann::json::parse(MakeChatRequest(channel, message, 0).post->body);
  EXPECT_EQ(body["host"], "router1");
  ASSERT_EQ(body["events"].size(), 3u);
  EXPECT_EQ(body["events"][0]["event"], "changed");
  EXPECT_EQ(body["events"][0]["new"], "198.51.100.9");
  EXPECT_EQ(body["events"][0]["changes"], 5);
  EXPECT_EQ(body["events"][2]["line"], "电信");

  // A test message has no items, so the placeholders of the first event become empty strings and
  // only the ": " between them remains. The placeholders are not sent as they stand.
  channel.body = "{name}: {event}";
  request = MakeChatRequest(channel, ChatMessage{.host = "r", .items = {}, .test = true}, 0);
  EXPECT_EQ(request.post->body, ": ");
}

// Answers read without a server: the services' other forms, and a transport error's address cut
// to its origin.
TEST(ChatServiceTest, Answers) {
  // HTTP status 200 is not enough for a service that answers in JSON: its result code decides, and
  // a page without one is worth a retry. The code may be a string, as in PushPlus's "200", and
  // Feishu also answers with StatusCode. A rate limit is told from a refusal by its code, for
  // instance 45009 for WeCom. Where the status alone decides, 404 is final while 408 and 302 are
  // not.
  const struct {
    ChatService service;
    long status;
    const char* body;
    Verdict want;
    const char* why;
  } kCases[] = {
      {ChatService::kFeishu, 200, R"({"StatusCode":0,"StatusMessage":"success"})",
       Verdict::kDelivered, ""},
      {ChatService::kFeishu, 200, R"({"code":19022,"msg":"Ip Not Allowed"})", Verdict::kRefused,
       "Feishu refused: 19022 Ip Not Allowed"},
      {ChatService::kFeishu, 200, R"({"code":9499,"msg":"Too Many Request"})", Verdict::kTryAgain,
       "Feishu answered 9499 Too Many Request"},
      {ChatService::kWeCom, 200, R"({"errcode":45009,"errmsg":"api freq out of limit"})",
       Verdict::kTryAgain, "WeCom answered 45009 api freq out of limit"},
      {ChatService::kDingTalk, 200, "<html>portal</html>", Verdict::kTryAgain,
       "DingTalk answered HTTP status 200 without its result"},
      {ChatService::kDingTalk, 502, "<html>bad gateway</html>", Verdict::kTryAgain,
       "DingTalk answered HTTP status 502"},
      {ChatService::kTelegram, 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
       Verdict::kRefused, "Telegram refused: 400 Bad Request: chat not found"},
      {ChatService::kPushPlus, 200, R"({"code":"200","msg":"ok"})", Verdict::kDelivered, ""},
      {ChatService::kWebhook, 204, "", Verdict::kDelivered, ""},
      {ChatService::kWebhook, 404, "not found", Verdict::kRefused,
       "webhook refused: HTTP status 404"},
      {ChatService::kWebhook, 408, "", Verdict::kTryAgain, "webhook answered HTTP status 408"},
      {ChatService::kNtfy, 302, "", Verdict::kTryAgain, "ntfy answered HTTP status 302"},
  };
  for (const auto& c : kCases) {
    const ChatAnswer got =
        ReadChatAnswer(c.service, HttpReply{.body = c.body, .error = {}, .status = c.status});
    EXPECT_EQ(got.verdict, c.want) << c.body;
    EXPECT_EQ(got.why, c.why) << c.body;
  }
  // A transport failure has status 0 and an error text. The bot token sits in the path, so cutting
  // only the query would leave it in; everything between the port and the colon before the reason
  // has to go.
  const ChatAnswer down = ReadChatAnswer(
      ChatService::kTelegram,
      HttpReply{.body = "",
                .error = "request https://api.telegram.org:443/bot123:SECRET/sendMessage: "
                         "could not resolve host",
                .status = 0});
  EXPECT_EQ(down.verdict, Verdict::kTryAgain);
  EXPECT_EQ(down.why, "request https://api.telegram.org:443: could not resolve host");
}

}  // namespace
}  // namespace tovra
