// Runs tovra-local as a process with notification channels: every chat service answers from
// one local HTTPS fake (tovra/testing/fake_chat.h), as the service documents its success and
// its refusals. The period of tovra-local is TOVRA_LOCAL_PERIOD_MS.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_chat.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"

namespace tovra {
namespace {

using test::FakeChat;
using test::FakeChatMessage;
using test::FakeChatMode;
using test::FakeDNSPod;
using test::LocalService;

constexpr ChatService kServices[] = {
    ChatService::kWeCom,  ChatService::kDingTalk,   ChatService::kFeishu,   ChatService::kTelegram,
    ChatService::kBark,   ChatService::kServerChan, ChatService::kPushPlus, ChatService::kNtfy,
    ChatService::kGotify, ChatService::kWebhook};
constexpr char kDingTalkSecret[] = "SECdingtalkSigningSecret0123";
constexpr char kFeishuSecret[] = "feishuSigningSecret4567";
constexpr const char* kRecords[] = {"www.example.com", "api.example.com", "ftp.example.com"};

// A message's text as a reader sees it: the escapes of JSON and Markdown taken out.
std::string Readable(const FakeChatMessage& message) {
  std::string text;
  for (char c : message.body) {
    if (c != '\\') text.push_back(c);
  }
  return text;
}

// The section of a channel of service on the fake: its label is the service's key.
std::string Section(const FakeChat& chat, ChatService service, const std::string& more = "") {
  std::string section = "[notify<" + FakeChat::ServiceKey(service) +
                        ">]\nurl = " + chat.Url(service) +
                        "\nservice = " + FakeChat::ServiceKey(service) + "\n";
  if (service == ChatService::kDingTalk)
    section += std::string("secret = ") + kDingTalkSecret + "\n";
  if (service == ChatService::kFeishu) section += std::string("secret = ") + kFeishuSecret + "\n";
  return section + more;
}

// A directory of the test's own with a hook that appends its environment to env.
class EnvHook {
 public:
  EnvHook() {
    char pattern[] = "/tmp/tovra-notify-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir = pattern;
    std::ofstream(Script()) << "#!/bin/sh\nenv >> " << dir << "/env\n";
    chmod(Script().c_str(), 0755);
  }
  ~EnvHook() { std::filesystem::remove_all(dir); }
  std::string Script() const { return dir + "/hook.sh"; }
  std::string Env() const {
    std::ifstream in(dir + "/env");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::string& Dir() const { return dir; }

 private:
  std::string dir;
};

// The log so far, for an assertion's message.
std::string Logged(const LocalService& service) {
  std::string text;
  for (const auto& line : service.Logged()) text += service.Shown(line.message) + "\n";
  return text;
}

class NotifyProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp),
                                               FakeDNSPod::Record("12", "api", "A", kOldIp),
                                               FakeDNSPod::Record("13", "ftp", "A", kOldIp)}));
    echo.SetAddress(kIp);
    chat.SetSecret(ChatService::kDingTalk, kDingTalkSecret);
    chat.SetSecret(ChatService::kFeishu, kFeishuSecret);
  }
  void TearDown() override {
    if (service) service->Finish();
  }

  void Start(const std::vector<std::string>& prefixes, const std::string& lines) {
    service = std::make_unique<LocalService>(kTokenId, kTokenSecret,
                                             test::LocalServiceOptions{.commonLines = lines});
    std::vector<DomainConfig> entries;
    for (const std::string& prefix : prefixes) entries.push_back({"example.com", prefix});
    service->Start(entries, api.BaseUrl(), echo.Url());
  }

  // The messages service's channel received, once there are n or after timeout.
  std::vector<FakeChatMessage> WaitFor(ChatService of, std::size_t n, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (chat.Messages(of).size() < n && Clock::now() < deadline) service->Pump(milliseconds(50));
    return chat.Messages(of);
  }

  FakeDNSPod api{{.loginToken = std::string(kTokenId) + "," + kTokenSecret}};
  test::FakeEcho echo;
  FakeChat chat;
  std::unique_ptr<LocalService> service;
};

// One run changing three records is one message per service naming the three with the new
// address; DingTalk's and Feishu's signatures verify. A refusal is logged once and not tried
// again. No request carries a key but the one its service needs, and neither the log nor a
// hook's environment holds a key, a secret or the token.
TEST_F(NotifyProcessTest, EveryServiceGetsOneMessagePerRunAndARefusalOnce) {
  EnvHook hook;
  std::string lines = "on_change = " + hook.Script() + "\n";
  for (ChatService one : kServices) lines += Section(chat, one, "min_interval = 0\n");
  Start({"www", "api", "ftp"}, lines);
  for (ChatService one : kServices) {
    const std::string name(ChatServiceName(one));
    SCOPED_TRACE(name);
    const std::vector<FakeChatMessage> got = WaitFor(one, 1, kRunWait * 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].delivered);
    EXPECT_TRUE(got[0].signatureOk);
    const std::string text = Readable(got[0]);
    for (const char* record : kRecords) EXPECT_NE(text.find(record), std::string::npos) << text;
    EXPECT_NE(text.find(kIp), std::string::npos) << text;
    EXPECT_NE(text.find("tovra@"), std::string::npos) << "no host name: " << text;
  }
  for (ChatService one : kServices) chat.SetMode(one, FakeChatMode::kRefuse);
  echo.SetAddress(kNewIp);
  for (ChatService one : kServices) {
    SCOPED_TRACE(ChatServiceName(one));
    EXPECT_EQ(WaitFor(one, 2, kRunWait * 2).size(), 2u);
  }
  service->Pump(kLocalPeriod * 3 + seconds(3));
  for (ChatService one : kServices) {
    const std::string shown = "notify " + FakeChat::ServiceKey(one) + " (" +
                              std::string(ChatServiceName(one)) + "): not delivered: ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(chat.Messages(one).size(), 2u) << "a refusal was tried again";
    EXPECT_EQ(service->Count(shown), 1);
  }
  // Keys only where their service takes them, and nowhere else.
  std::vector<std::string> secrets{kTokenSecret, kDingTalkSecret, kFeishuSecret};
  for (ChatService one : kServices) secrets.push_back(FakeChat::Key(one));
  for (const FakeChatMessage& message : chat.Messages()) {
    std::string all = message.path + "?" + message.query + "\n" + message.body;
    for (const auto& [name, value] : message.headers) all += "\n" + name + ": " + value;
    for (const std::string& secret : secrets) {
      if (secret == FakeChat::Key(message.service)) continue;
      EXPECT_EQ(all.find(secret), std::string::npos)
          << ChatServiceName(message.service) << " was sent a secret not its own";
    }
  }
  for (const test::FakeRequest& request : api.Traffic().Requests()) {
    for (ChatService one : kServices)
      EXPECT_EQ(request.body.find(FakeChat::Key(one)), std::string::npos);
  }
  const std::string env = hook.Env();
  EXPECT_NE(env.find("TOVRA_NAME=www.example.com"), std::string::npos) << "the hook did not run";
  for (const std::string& secret : secrets) {
    EXPECT_EQ(env.find(secret), std::string::npos) << "a secret in a hook's environment";
    for (const auto& line : service->Logged()) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << "a secret in the log";
    }
  }
  EXPECT_EQ(env.find(std::to_string(chat.Port())), std::string::npos)
      << "a channel's address in a hook's environment";
}

// A receiver unreachable for 90 s after a change gets the message within a minute of its
// return, once; the log says once that it waits and once that it got through.
TEST_F(NotifyProcessTest, MessageArrivesOnceAfterTheReceiverComesBack) {
  chat.Down();
  Start({"www"}, Section(chat, ChatService::kWeCom));
  const std::string shown = "notify wecom (WeCom): ";
  const std::string waits = shown + "not delivered, trying again: ";
  ASSERT_TRUE(service->PumpUntil([&] { return service->Count(waits) > 0; }, kRunWait * 2))
      << Logged(*service);
  service->Pump(seconds(90));
  chat.Up();
  const auto back = Clock::now();
  const std::vector<FakeChatMessage> got = WaitFor(ChatService::kWeCom, 1, seconds(65));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(Clock::now() - back, seconds(61));
  ASSERT_TRUE(service->WaitFor(shown + "delivered again", 0, seconds(5)));
  service->Pump(seconds(5));
  EXPECT_EQ(chat.Messages(ChatService::kWeCom).size(), 1u);
  EXPECT_EQ(service->Count(waits), 1);
  EXPECT_EQ(service->Count(shown + "delivered again"), 1);
}

// A record that changes five times in 20 s gives a channel at most two messages a minute: the
// first at once, the rest gathered into the next, which names the first old and last value.
TEST_F(NotifyProcessTest, FlappingRecordIsTwoMessagesAMinute) {
  Start({"www"}, Section(chat, ChatService::kDingTalk));
  const char* addresses[] = {"203.0.113.21", "203.0.113.22", "203.0.113.23", "203.0.113.24"};
  ASSERT_EQ(WaitFor(ChatService::kDingTalk, 1, kRunWait * 2).size(), 1u);
  for (const char* address : addresses) {
    echo.SetAddress(address);
    service->Pump(seconds(5));
  }
  const std::vector<FakeChatMessage> got = WaitFor(ChatService::kDingTalk, 2, seconds(60));
  ASSERT_EQ(got.size(), 2u);
  const std::string last = Readable(got[1]);
  EXPECT_NE(last.find(addresses[3]), std::string::npos) << last;
  EXPECT_NE(last.find(kIp), std::string::npos) << "not the first old value: " << last;
  EXPECT_EQ(last.find(addresses[1]), std::string::npos) << last;
  service->Pump(seconds(3));
  EXPECT_EQ(chat.Messages(ChatService::kDingTalk).size(), 2u);
}

// -test-notify: one line per channel, 3 when one was refused, and no DNSPod call or address
// lookup.
TEST_F(NotifyProcessTest, TestNotifyTellsEachChannelAndCallsNoApi) {
  chat.SetMode(ChatService::kFeishu, FakeChatMode::kRefuse);
  chat.SetSecret(ChatService::kFeishu, "");
  const std::string dir = std::filesystem::temp_directory_path() / "tovra-test-notify-XXXXXX";
  std::string pattern = dir;
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/tovra.ini";
  std::ofstream(path) << "[common]\nid = " << kTokenId << "\ntoken = " << kTokenSecret << "\n"
                      << "[notify<phone>]\nurl = " << chat.Url(ChatService::kDingTalk)
                      << "\nservice = dingtalk\nsecret = " << kDingTalkSecret << "\n"
                      << "[notify<team>]\nurl = " << chat.Url(ChatService::kFeishu)
                      << "\nservice = feishu\n"
                      << "[domain<www>]\ndomain = example.com\nprefix = www\n";
  test::ProcessOptions options;
  options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                      "TOVRA_LOCAL_ECHO_URL=" + echo.Url()};
  options.argv = {TOVRA_LOCAL_BINARY, "-test-notify", "-c", path};
  const test::ProcessResult result = test::RunProcess(options);
  std::filesystem::remove_all(pattern);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  // After the banner, the channels' lines and nothing else.
  std::vector<std::string> lines;
  std::stringstream out(result.out.substr(result.out.rfind("-----\n") + 6));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0], "phone (DingTalk): delivered");
  EXPECT_TRUE(lines[1].starts_with("team (Feishu): Feishu refused: ")) << lines[1];
  EXPECT_EQ(chat.Delivered(ChatService::kDingTalk).size(), 1u);
  EXPECT_TRUE(api.Traffic().Requests().empty());
  EXPECT_TRUE(echo.Traffic().Requests().empty());
  for (const char* secret : {kTokenSecret, kDingTalkSecret}) {
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tovra
