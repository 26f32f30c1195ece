#include "tovra/channels.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/testing/fake_chat.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/run_reports.h"
#include "tovra/testing/test_certs.h"

namespace tovra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using test::FakeChat;
using json = nlohmann::json;

// A report of one run that changed each record from its old value to its new one.
RunReport Changed(const std::vector<std::pair<std::string, std::string>>& records,
                  const std::string& from) {
  FamilyReport family{.ip = records.empty() ? "" : records.back().second};
  for (const auto& [name, to] : records) {
    family.records.push_back(RecordOutcome{
        .id = test::Named(name), .value = to, .state = RecordState::kChanged, .from = from});
  }
  return test::Of({family});
}

// Waits until the fake has n messages of service, or timeout passes.
std::size_t WaitFor(const FakeChat& chat, ChatService service, std::size_t n,
                    milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (chat.Messages(service).size() < n && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  return chat.Messages(service).size();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ChannelsTest : public ::testing::Test {
 protected:
  ChannelConfig Webhook(std::chrono::seconds minInterval) const {
    return ChannelConfig{.label = "hook",
                         .service = ChatService::kWebhook,
                         .url = chat.Url(ChatService::kWebhook),
                         .minInterval = minInterval};
  }

  FakeChat chat;
  HttpClient http{test::TestHttpOptions()};
  test::LogFile log;
};

// What comes while a channel waits out min_interval is gathered into one message: each record
// once, with its first old and last new value, however often it changed.
TEST_F(ChannelsTest, StretchIsGatheredIntoOneMessage) {
  Config config;
  config.channels.push_back(Webhook(seconds(2)));
  Channels channels(config, http, "router", log.Fd());
  channels.ReportRun(Changed({{"www.example.com", "192.0.2.1"}}, "192.0.2.9"));
  ASSERT_EQ(WaitFor(chat, ChatService::kWebhook, 1, milliseconds(5000)), 1u);
  for (const char* ip : {"192.0.2.2", "192.0.2.3", "192.0.2.4"}) {
    channels.ReportRun(Changed({{"www.example.com", ip}, {"api.example.com", ip}}, "192.0.2.1"));
  }
  ASSERT_EQ(WaitFor(chat, ChatService::kWebhook, 2, milliseconds(5000)), 2u);
  const json body = json::parse(chat.Messages(ChatService::kWebhook)[1].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << chat.Messages(ChatService::kWebhook)[1].body;
  EXPECT_EQ(body["host"], "router");
  const json& events = body["events"];
  ASSERT_EQ(events.size(), 2u) << body.dump();
  EXPECT_EQ(events[0]["name"], "www.example.com");
  EXPECT_EQ(events[0]["old"], "192.0.2.1");
  EXPECT_EQ(events[0]["new"], "192.0.2.4");
  EXPECT_EQ(events[0]["changes"], 3);
  EXPECT_EQ(events[1]["name"], "api.example.com");
  channels.Wait(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(chat.Messages(ChatService::kWebhook).size(), 2u);
}

// A receiver that cannot be reached: the message waits, doubling its wait; at most 64 wait,
// the oldest dropped with one line; a redial has them tried at once, and one line says they
// got through.
TEST_F(ChannelsTest, WaitingMessagesAreBoundedAndGoAtOnceAfterARedial) {
  Config config;
  config.hooks.webhook = chat.Url(ChatService::kWebhook);  // one POST per event
  Channels channels(config, http, "router", log.Fd());
  chat.Down();
  for (int i = 0; i < 70; ++i) {
    channels.ReportRun(
        Changed({{"r" + std::to_string(i) + ".example.com", "192.0.2.5"}}, "192.0.2.1"));
  }
  // Tried after 2 s and 4 s: the next try is 8 s away.
  std::this_thread::sleep_for(milliseconds(6500));
  chat.Up();
  const auto redial = Clock::now();
  channels.Redial();
  ASSERT_EQ(WaitFor(chat, ChatService::kWebhook, 64, milliseconds(5000)), 64u);
  EXPECT_LT(Clock::now() - redial, seconds(4)) << "the redial did not send at once";
  channels.Wait(seconds(5));
  const std::vector<test::FakeChatMessage> got = chat.Messages(ChatService::kWebhook);
  ASSERT_EQ(got.size(), 64u);
  // The oldest were dropped (but the one under way, if one was, when the queue filled).
  const json last = json::parse(got.back().body, nullptr, false);
  EXPECT_EQ(last["name"], "r69.example.com");
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "webhook: 64 messages waiting: the oldest dropped"), 1) << text;
  EXPECT_EQ(Count(text, "webhook: not delivered, trying again: "), 1) << text;
  EXPECT_EQ(Count(text, "webhook: delivered again"), 1) << text;
  EXPECT_EQ(text.find(FakeChat::Key(ChatService::kWebhook)), std::string::npos);
}

// The heartbeat is fetched after a run in which every record holds, at most once a minute;
// heartbeat_fail once when a problem starts.
TEST_F(ChannelsTest, HeartbeatAfterCleanRunsAndOnceWhenAProblemStarts) {
  std::mutex mu;
  std::vector<std::string> fetched;
  httplib::Server monitor;
  monitor.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mu);
    fetched.push_back(request.path);
    response.set_content("OK", "text/plain");
  });
  test::ServerThread serving(monitor);
  const std::string origin = "http://127.0.0.1:" + std::to_string(serving.Port());
  Config config;
  config.heartbeat = origin + "/up";
  config.heartbeatFail = origin + "/down";
  Channels channels(config, http, "router", log.Fd());
  RunReport clean = Changed({{"www.example.com", "192.0.2.1"}}, "192.0.2.9");
  RunReport failed = clean;
  failed.problems.push_back(RunProblem{.text = "www.example.com: record not found"});
  for (const RunReport* report : {&clean, &clean, &failed, &failed, &clean}) {
    channels.ReportRun(*report);
    channels.Wait(seconds(5));
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/up", "/down"}));
}

// -check names each channel by its service, host, events and interval, and each that cannot
// be used by its problem; never a key.
TEST(DescribeChannelsTest, ServiceHostEventsAndInterval) {
  Config config;
  config.channels.push_back(
      ChannelConfig{.label = "phone",
                    .service = ChatService::kDingTalk,
                    .url = "https://oapi.dingtalk.com/robot/send?access_token=k3y0fTheBot"});
  config.channels.push_back(ChannelConfig{.label = "",
                                          .service = ChatService::kTelegram,
                                          .url = "https://api.telegram.org/bot1:k3y/sendMessage",
                                          .events = kChatProblem,
                                          .minInterval = seconds(0)});
  config.unusableChannels.push_back("notify team: WeCom: no url");
  EXPECT_EQ(DescribeChannels(config),
            (std::vector<std::string>{
                "notify phone: DingTalk https://oapi.dingtalk.com, events changed problem "
                "problem_gone, at most one message per 60 s",
                "notify: Telegram https://api.telegram.org, events problem, at most one message "
                "per 0 s",
                "notify team: WeCom: no url"}));
}

}  // namespace
}  // namespace tovra
