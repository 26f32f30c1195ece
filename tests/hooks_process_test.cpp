// Runs tovra-local as a process with a command hook and a webhook: a script of the test's own
// records the environment of every call into a directory, and a local HTTPS receiver records
// every POST. The period of tovra-local is TOVRA_LOCAL_PERIOD_MS.

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tests/process.h"
#include "tests/process_test.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/request_stall.h"
#include "tovra/testing/test_certs.h"

namespace tovra {
namespace {

using test::FakeDNSPod;
using test::FakeReply;

// The environment and arguments of one call of the hook.
using HookCall = std::map<std::string, std::string>;

// A directory of the test's own holding hook.sh, which writes its environment and its
// arguments ("ARG" joined by "|") NUL-separated into calls/0000, calls/0001, ... Not copyable.
class HookRecorder {
 public:
  explicit HookRecorder(const std::string& body = "") {
    char pattern[] = "/tmp/tovra-hook-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir = pattern;
    std::filesystem::create_directory(dir + "/calls");
    std::ofstream(Script()) << "#!/bin/sh\n"
                            << "calls=" << dir << "/calls\n"
                            << "n=$(printf %04d $(ls \"$calls\" | wc -l))\n"
                            << "{ env -0; for a in \"$@\"; do printf 'ARG=%s\\0' \"$a\"; done; }"
                            << " > \"$calls/.new\"\n"
                            << "mv \"$calls/.new\" \"$calls/$n\"\n"
                            << body;
    chmod(Script().c_str(), 0755);
  }
  ~HookRecorder() { std::filesystem::remove_all(dir); }
  HookRecorder(const HookRecorder&) = delete;
  HookRecorder& operator=(const HookRecorder&) = delete;

  std::string Script() const { return dir + "/hook.sh"; }
  const std::string& Dir() const { return dir; }

  std::vector<HookCall> Calls() const {
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(dir + "/calls")) {
      const std::string name = file.path().filename().string();
      if (!name.starts_with(".")) names.push_back(file.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<HookCall> calls;
    for (const std::string& name : names) {
      std::ifstream in(name, std::ios::binary);
      HookCall call;
      for (std::string entry; std::getline(in, entry, '\0');) {
        const std::size_t equals = entry.find('=');
        std::string& value = call[entry.substr(0, equals)];
        if (entry.starts_with("ARG=") && !value.empty()) value += "|";
        value += entry.substr(equals + 1);
      }
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // The calls once there are at least n, or all there are after timeout.
  std::vector<HookCall> WaitForCalls(std::size_t n, milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::vector<HookCall> calls = Calls();
    while (calls.size() < n && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      calls = Calls();
    }
    return calls;
  }

 private:
  std::string dir;
};

// Every call's text in one string, for the checks that a secret is nowhere in it.
std::string Everything(const std::vector<HookCall>& calls) {
  std::string text;
  for (const HookCall& call : calls) {
    for (const auto& [name, value] : call) text += name + "=" + value + "\n";
  }
  return text;
}

// The processes of process group group that are alive (a zombie is not), by their ids.
std::vector<std::string> LiveMembers(const std::string& group) {
  std::vector<std::string> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const std::size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    // After the name: state, parent, process group.
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, pgrp;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") members.push_back(pid);
  }
  return members;
}

// Whether the process pid lives (dead, or a zombie its parent has not reaped yet, is not),
// after waiting up to timeout for it to go.
bool StillAlive(const std::string& pid, milliseconds timeout) {
  const auto alive = [&pid] {
    std::string stat;
    std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
    const std::size_t close = stat.rfind(") ");
    return close != std::string::npos && stat[close + 2] != 'Z';
  };
  const auto deadline = Clock::now() + timeout;
  while (alive() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
  return alive();
}

// The first word of the file at path, once there is one (waiting up to timeout).
std::string FirstWord(const std::string& path, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string word;
  while (!(std::ifstream(path) >> word) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  return word;
}

class HooksProcessTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kOldIp),
                                               FakeDNSPod::Record("12", "api", "A", kOldIp)}));
    echo.SetAddress(kIp);
  }
  void TearDown() override {
    if (service) service->Finish();
  }

  // Starts tovra-local with the records prefixes of example.com and commonLines in section
  // "common"; the service's environment holds a variable that no hook may see.
  void Start(const std::vector<std::string>& prefixes, const std::string& commonLines) {
    service = std::make_unique<LocalService>(kTokenId, kTokenSecret,
                                             test::LocalServiceOptions{.commonLines = commonLines});
    std::vector<DomainConfig> entries;
    for (const std::string& prefix : prefixes) entries.push_back({"example.com", prefix});
    service->Start(entries, api.BaseUrl(), echo.Url(), {"TOVRA_TEST_NOT_FOR_HOOKS=1"});
  }

  // A configuration beside hook's script, for -once and -check: the records prefixes of
  // example.com, and hook as the command of section "common" with commonLines after it.
  std::string WriteConfig(const HookRecorder& hook, const std::vector<std::string>& prefixes,
                          const std::string& commonLines = "") {
    std::string config = std::string("[common]\nid = ") + kTokenId + "\ntoken = " + kTokenSecret +
                         "\non_change = " + hook.Script() + "\n" + commonLines;
    for (const std::string& prefix : prefixes) {
      config += "[domain<" + prefix + ">]\ndomain = example.com\nprefix = " + prefix + "\n";
    }
    const std::string path = hook.Dir() + "/tovra.ini";
    std::ofstream(path) << config;
    return path;
  }
  // Options for a run of tovra-local against the fakes.
  test::ProcessOptions WithFakes() const {
    test::ProcessOptions options;
    options.extraEnv = {"TOVRA_LOCAL_API_BASE=" + api.BaseUrl(),
                        "TOVRA_LOCAL_ECHO_URL=" + echo.Url()};
    return options;
  }

  FakeDNSPod api{{.loginToken = std::string(kTokenId) + "," + kTokenSecret}};
  test::FakeEcho echo;
  std::unique_ptr<LocalService> service;
};

// Each record a run changes is one call, with the event in the environment and the arguments
// as written; a run that changes nothing calls nothing; the next change calls again.
TEST_F(HooksProcessTest, ChangeRunsTheHookOncePerChangedRecord) {
  HookRecorder hook;
  Start({"www", "api"}, "on_change = " + hook.Script() + " $HOME 'two words' ~\n");
  std::vector<HookCall> calls = hook.WaitForCalls(2, kRunWait * 2);
  ASSERT_EQ(calls.size(), 2u);
  const char* names[] = {"www.example.com", "api.example.com"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    HookCall& call = calls[i];
    EXPECT_EQ(call["TOVRA_EVENT"], "changed");
    EXPECT_EQ(call["TOVRA_NAME"], names[i]);
    EXPECT_EQ(call["TOVRA_TYPE"], "A");
    EXPECT_EQ(call["TOVRA_LINE"], "默认");
    EXPECT_EQ(call["TOVRA_OLD"], kOldIp);
    EXPECT_EQ(call["TOVRA_NEW"], kIp);
    EXPECT_EQ(call["TOVRA_REASON"], "");
    EXPECT_FALSE(call["TOVRA_TIME"].empty());
    // Words as written: no shell, no expansion.
    EXPECT_EQ(call["ARG"], "$HOME|'two|words'|~");
    // The environment is made for the hook, not the daemon's passed on.
    EXPECT_FALSE(call["PATH"].empty());
    EXPECT_EQ(call.count("TOVRA_TEST_NOT_FOR_HOOKS"), 0u);
    EXPECT_EQ(call.count("TOVRA_LOCAL_API_BASE"), 0u);
  }
  // Runs that find the address unchanged call nothing.
  const std::optional<std::size_t> quiet =
      service->WaitFor(test::UnchangedMessage(kIp), 0, kRunWait);
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(service->WaitFor(test::UnchangedMessage(kIp), *quiet + 1, kRunWait));
  EXPECT_EQ(hook.Calls().size(), 2u);

  echo.SetAddress(kNewIp);
  calls = hook.WaitForCalls(4, kRunWait * 2);
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(calls[i]["TOVRA_OLD"], kIp);
    EXPECT_EQ(calls[i]["TOVRA_NEW"], kNewIp);
  }
  EXPECT_FALSE(service->HasToken(Everything(calls)));
  EXPECT_EQ(Everything(calls).find(kTokenSecret), std::string::npos);
}

// A record's problem is one call when it starts, none while it lasts, and one when it ends.
TEST_F(HooksProcessTest, ProblemRunsTheHookWhenItStartsAndWhenItEnds) {
  HookRecorder hook;
  Start({"www", "nosuch"}, "on_change = " + hook.Script() + "\n");
  std::vector<HookCall> calls = hook.WaitForCalls(2, kRunWait * 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["TOVRA_EVENT"], "changed");
  EXPECT_EQ(calls[1]["TOVRA_EVENT"], "problem");
  EXPECT_EQ(calls[1]["TOVRA_NAME"], "nosuch.example.com");
  EXPECT_EQ(calls[1]["TOVRA_REASON"], "nosuch.example.com: record not found");
  // The same problem in the next runs is no new event.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(service->WaitFor(test::FailedMessage(kIp, "nosuch.example.com"),
                                 service->Logged().size(), kRunWait));
  }
  EXPECT_EQ(hook.Calls().size(), 2u);

  api.SetRecords("example.com", json::array({FakeDNSPod::Record("11", "www", "A", kIp),
                                             FakeDNSPod::Record("13", "nosuch", "A", kOldIp)}));
  calls = hook.WaitForCalls(4, kRunWait * 3);
  ASSERT_EQ(calls.size(), 4u);
  std::map<std::string, HookCall> byEvent{{calls[2]["TOVRA_EVENT"], calls[2]},
                                          {calls[3]["TOVRA_EVENT"], calls[3]}};
  EXPECT_EQ(byEvent["problem_gone"]["TOVRA_NAME"], "nosuch.example.com");
  EXPECT_EQ(byEvent["problem_gone"]["TOVRA_REASON"], "nosuch.example.com: record not found");
  EXPECT_EQ(byEvent["changed"]["TOVRA_NAME"], "nosuch.example.com");
  EXPECT_EQ(byEvent["changed"]["TOVRA_OLD"], kOldIp);
}

// A problem of the whole run (the address lookup) has no record: it goes to every command
// configured, each once, and its end too.
TEST_F(HooksProcessTest, RunProblemGoesToEveryCommandOnce) {
  HookRecorder common;
  HookRecorder own;
  echo.SetStatus(500);
  service = std::make_unique<LocalService>(
      kTokenId, kTokenSecret,
      test::LocalServiceOptions{.commonLines = "on_change = " + common.Script() + "\n"});
  DomainConfig api{"example.com", "api"};
  api.onChange = {own.Script()};
  service->Start({{"example.com", "www"}, api}, this->api.BaseUrl(), echo.Url());
  for (const HookRecorder* hook : {&common, &own}) {
    const std::vector<HookCall> calls = hook->WaitForCalls(1, kRunWait * 2);
    ASSERT_EQ(calls.size(), 1u);
    HookCall call = calls[0];
    EXPECT_EQ(call["TOVRA_EVENT"], "problem");
    EXPECT_EQ(call["TOVRA_NAME"], "");
    EXPECT_EQ(call["TOVRA_TYPE"], "A");
    EXPECT_TRUE(call["TOVRA_REASON"].starts_with("address lookup failed: "))
        << call["TOVRA_REASON"];
  }
  echo.SetStatus(200);
  // Each command: the end of the problem, and the change of its own record.
  for (const auto& [hook, record] :
       {std::pair{&common, "www.example.com"}, {&own, "api.example.com"}}) {
    std::vector<HookCall> calls = hook->WaitForCalls(3, kRunWait * 2);
    ASSERT_EQ(calls.size(), 3u) << record;
    std::vector<std::string> got{calls[1]["TOVRA_EVENT"] + " " + calls[1]["TOVRA_NAME"],
                                 calls[2]["TOVRA_EVENT"] + " " + calls[2]["TOVRA_NAME"]};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{std::string("changed ") + record, "problem_gone "}));
  }
}

// One name on two lines is two sections, each with its own on_change: a change of the 联通
// record runs the 联通 section's command, and only it.
TEST_F(HooksProcessTest, ChangeRunsTheHookOfTheSectionOfItsLine) {
  HookRecorder telecom;
  HookRecorder unicom;
  api.SetRecords("example.com",
                 json::array({FakeDNSPod::Record("11", "www", "A", kIp, "电信"),
                              FakeDNSPod::Record("12", "www", "A", kOldIp, "联通")}));
  DomainConfig onTelecom{.Domain = "example.com", .Prefix = "www", .Line = "电信"};
  onTelecom.onChange = {telecom.Script()};
  DomainConfig onUnicom{.Domain = "example.com", .Prefix = "www", .Line = "联通"};
  onUnicom.onChange = {unicom.Script()};
  service = std::make_unique<LocalService>(kTokenId, kTokenSecret);
  service->Start({onTelecom, onUnicom}, api.BaseUrl(), echo.Url());
  const std::vector<HookCall> calls = unicom.WaitForCalls(1, kRunWait * 2);
  ASSERT_EQ(calls.size(), 1u);
  HookCall call = calls[0];
  EXPECT_EQ(call["TOVRA_EVENT"], "changed");
  EXPECT_EQ(call["TOVRA_NAME"], "www.example.com");
  EXPECT_EQ(call["TOVRA_LINE"], "联通");
  EXPECT_EQ(call["TOVRA_OLD"], kOldIp);
  EXPECT_EQ(call["TOVRA_NEW"], kIp);
  // The next run finds both records holding the address: by then the 电信 section's command
  // would have been called if it were going to be.
  ASSERT_TRUE(service->WaitFor(test::UnchangedMessage(kIp), 0, kRunWait));
  EXPECT_EQ(telecom.Calls().size(), 0u);
  EXPECT_EQ(unicom.Calls().size(), 1u);
}

// A hook that never ends is killed with everything it started at its time limit, and meanwhile
// the next address change reaches the record as if there were no hook.
TEST_F(HooksProcessTest, HangingHookIsKilledAndDelaysNoUpdate) {
  HookRecorder hook("sleep 1000 &\necho $! >> \"$calls/../pids\"\necho started\nsleep 1000\n");
  Start({"www"}, "on_change = " + hook.Script() + "\nhook_timeout = 6\n");
  ASSERT_EQ(hook.WaitForCalls(1, kRunWait * 2).size(), 1u);
  ASSERT_TRUE(service->WaitFor("hook " + hook.Script() + " www.example.com: started", 0, kRunWait));
  echo.SetAddress(kNewIp);
  ASSERT_TRUE(service->WaitFor(test::SucceededMessage(kNewIp, "www.example.com"), 0, kRunWait * 2))
      << "the update waited for the hook";
  EXPECT_EQ(api.ValueOf("example.com", "name", "www"), kNewIp);
  ASSERT_TRUE(service->WaitFor("hook " + hook.Script() +
                                   " www.example.com: killed with its process group after 6 s "
                                   "(hook_timeout)",
                               0, seconds(20)));
  // The helper the first call left in the background went with it (the second call, for the
  // change that came meanwhile, adds its own line).
  const std::string pid = FirstWord(hook.Dir() + "/pids", seconds(0));
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(StillAlive(pid, seconds(5))) << "the hook's background process lives on";
  // The change that came while the hook hung is told once the hook is gone.
  EXPECT_EQ(hook.WaitForCalls(2, seconds(10)).size(), 2u);
}

// Each command has its own queue: one that hangs holds up only its own events.
TEST_F(HooksProcessTest, HangingCommandDelaysNoOtherCommand) {
  HookRecorder hanging("sleep 1000\n");
  HookRecorder other;
  DomainConfig www{"example.com", "www"};
  www.onChange = {hanging.Script()};
  DomainConfig api{"example.com", "api"};
  api.onChange = {other.Script()};
  service = std::make_unique<LocalService>(kTokenId, kTokenSecret);
  service->Start({www, api}, this->api.BaseUrl(), echo.Url());
  ASSERT_EQ(hanging.WaitForCalls(1, kRunWait * 2).size(), 1u);
  ASSERT_TRUE(service->WaitFor(test::SucceededMessage(kIp, "api.example.com"), 0, kRunWait));
  EXPECT_EQ(other.WaitForCalls(1, seconds(1)).size(), 1u)
      << "the other command waited for the hanging one";
}

// What a local HTTPS receiver saw.
struct Received {
  std::string target;
  std::string contentType;
  std::string botKey;
  std::string body;
};

// An HTTPS receiver on 127.0.0.1 with the test certificate: it answers the first failures
// POSTs with 500 and the rest with 200, and keeps each. Not copyable.
class Receiver {
 public:
  explicit Receiver(int failures)
      : server(test::TestCertFile("server").c_str(), test::TestKeyFile("server").c_str()),
        failures(failures) {
    server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mu);
      received.push_back({request.target, request.get_header_value("Content-Type"),
                          request.get_header_value("X-Bot-Key"), request.body});
      response.status = static_cast<int>(received.size()) <= this->failures ? 500 : 200;
      response.set_content("{}", "application/json");
    });
    thread = std::make_unique<test::ServerThread>(server);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(thread->Port()); }
  std::vector<Received> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }

 private:
  httplib::SSLServer server;
  const int failures;
  std::mutex mu;
  std::vector<Received> received;
  std::unique_ptr<test::ServerThread> thread;
};

// The webhook gets the template filled: each value escaped for JSON in the body and for the
// URL in the address, the header as configured, and a 5xx answer is tried again.
TEST_F(HooksProcessTest, WebhookReachesTheReceiverWithTheTemplateFilled) {
  Receiver receiver(1);
  api.SetOverride("/Record.List",
                  FakeReply{.body = R"({"status":{"code":"8","message":"value \"x\"\nrefused"}})"});
  Start({"www"}, "webhook = " + receiver.Url() + "/bot/{name}?event={event}&r={reason}\n" +
                     R"(webhook_body = {"msgtype":"text","text":{"content":"{event} {reason}"}})" +
                     "\nwebhook_header = X-Bot-Key: k3yOfTheBot; X-Other: 2\n");
  const auto deadline = Clock::now() + kRunWait * 2 + seconds(5);
  while (receiver.Seen().size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  const std::vector<Received> seen = receiver.Seen();
  ASSERT_EQ(seen.size(), 2u) << "the 500 was not tried again";
  const Received& post = seen[1];
  EXPECT_EQ(post.target,
            "/bot/www.example.com?event=problem&r=www.example.com%3A%20value%20%22x%22%0Arefused");
  EXPECT_EQ(post.contentType, "application/json");
  EXPECT_EQ(post.botKey, "k3yOfTheBot");
  const json body = json::parse(post.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << post.body;
  EXPECT_EQ(body["text"]["content"], "problem www.example.com: value \"x\"\nrefused");
  for (const Received& one : seen) {
    const std::string all = one.target + one.body;
    EXPECT_FALSE(service->HasToken(all));
    EXPECT_EQ(all.find(kTokenSecret), std::string::npos);
  }
  service->Pump(milliseconds(200));
  for (const auto& line : service->Logged()) {
    EXPECT_EQ(line.message.find("k3yOfTheBot"), std::string::npos) << line.message;
  }
}

// With an API 3.0 key pair, neither the command nor the receiver sees the secret key, and a
// hook that prints it anyway has it masked in the log.
TEST_F(HooksProcessTest, SecretKeyReachesNoHook) {
  test::FakeTencentDNSPod api3({.secretId = kSecretId, .secretKey = kSecretKey});
  api3.SetRecords("example.com",
                  json::array({test::FakeTencentDNSPod::Record(11, "www", "A", kOldIp)}));
  HookRecorder hook(std::string("echo \"leak ") + kSecretKey + "\"\n");
  Receiver receiver(0);
  service = std::make_unique<LocalService>(
      kSecretId, kSecretKey,
      test::LocalServiceOptions{
          .commonLines = "on_change = " + hook.Script() + "\nwebhook = " + receiver.Url() + "/\n",
          .api3Keys = true});
  service->Start({{"example.com", "www"}}, api3.BaseUrl(), echo.Url());
  const std::vector<HookCall> calls = hook.WaitForCalls(1, kRunWait * 2);
  ASSERT_EQ(calls.size(), 1u);
  HookCall call = calls[0];
  EXPECT_EQ(call["TOVRA_NAME"], "www.example.com");
  EXPECT_EQ(call["TOVRA_LINE"], "默认");
  EXPECT_EQ(call["TOVRA_NEW"], kIp);
  EXPECT_EQ(Everything(calls).find(kSecretKey), std::string::npos);
  ASSERT_TRUE(
      service->WaitFor("hook " + hook.Script() + " www.example.com: leak ***", 0, kRunWait));
  const auto deadline = Clock::now() + kRunWait;
  while (receiver.Seen().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(receiver.Seen().size(), 1u);
  const json body = json::parse(receiver.Seen()[0].body, nullptr, false);
  EXPECT_EQ(body["event"], "changed");
  EXPECT_EQ(body["new"], kIp);
  EXPECT_EQ(receiver.Seen()[0].body.find(kSecretKey), std::string::npos);
  EXPECT_EQ(receiver.Seen()[0].target.find(kSecretKey), std::string::npos);
}

// -check runs no hook and names those that would run; -once waits for its hooks.
TEST_F(HooksProcessTest, CheckRunsNoHookAndOnceWaitsForItsHooks) {
  HookRecorder hook("sleep 1\necho done > \"$calls/../done\"\n");
  const std::string path = WriteConfig(hook, {"www"});
  test::ProcessOptions options = WithFakes();

  options.argv = {TOVRA_LOCAL_BINARY, "-check", "-c", path};
  test::ProcessResult result = test::RunProcess(options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("hook " + hook.Script() +
                            ": would run on changes and problems of www.example.com (A)\n"),
            std::string::npos)
      << result.out;
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(hook.Calls().empty());

  options.argv = {TOVRA_LOCAL_BINARY, "-once", "-c", path};
  result = test::RunProcess(options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(hook.Calls().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(hook.Dir() + "/done")) << "-once did not wait for its hook";
}

// A hook that leaves a writer behind is bounded by hook_timeout all the same: its group is
// killed then, the log takes its output at a bounded rate, and -once ends.
TEST_F(HooksProcessTest, BackgroundWriterIsKilledAtTheTimeLimit) {
  HookRecorder hook("yes &\necho $! > \"$calls/../writer\"\n");
  test::ProcessOptions options = WithFakes();
  options.argv = {TOVRA_LOCAL_BINARY, "-once", "-c", WriteConfig(hook, {"www"}, "hook_timeout = 2\n")};
  options.timeout = seconds(30);
  const test::ProcessResult result = test::RunProcess(options);
  EXPECT_FALSE(result.timedOut) << "-once did not end";
  EXPECT_EQ(result.exitCode, 0);
  const std::string prefix = "hook " + hook.Script() + " www.example.com: ";
  EXPECT_NE(result.err.find(prefix + "y\n"), std::string::npos);
  EXPECT_NE(result.err.find(prefix + "output beyond 100 lines or 16 KiB a second dropped ("),
            std::string::npos);
  EXPECT_NE(result.err.find(prefix + "killed with its process group after 2 s (hook_timeout)"),
            std::string::npos);
  // Three seconds at the most of 100 lines a second.
  EXPECT_LT(result.err.size(), 64u * 1024) << "the log took the writer's flood";
  const std::string writer = FirstWord(hook.Dir() + "/writer", seconds(0));
  ASSERT_FALSE(writer.empty());
  EXPECT_FALSE(StillAlive(writer, seconds(2))) << "the writer lives on";
}

// A hook holds descriptors 0 to 2 only: none of the service's sockets or files.
TEST_F(HooksProcessTest, HookHoldsOnlyTheStandardDescriptors) {
  HookRecorder hook("ls /proc/self/fd > \"$calls/../fds\"\n");
  Start({"www"}, "on_change = " + hook.Script() + "\n");
  ASSERT_EQ(hook.WaitForCalls(1, kRunWait * 2).size(), 1u);
  std::string fds;
  const auto deadline = Clock::now() + seconds(5);
  while (Clock::now() < deadline) {
    std::stringstream text;
    text << std::ifstream(hook.Dir() + "/fds").rdbuf();
    fds = text.str();
    if (!fds.empty()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // 3 is ls's own, the directory it lists.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

// A stop while a run hangs on the API ends the process after its grace, and the hook running
// then with everything of its process group.
TEST_F(HooksProcessTest, StopKillsTheHooksOfAStalledService) {
  HookRecorder hook("echo $$ > \"$calls/../group\"\nsleep 1000 &\nsleep 1000\n");
  Start({"www"}, "on_change = " + hook.Script() + "\n");
  const std::string group = FirstWord(hook.Dir() + "/group", kRunWait * 2);
  ASSERT_FALSE(group.empty());
  const test::RequestStall stall(seconds(30));
  api.SetRequestHook(stall.Hook());
  echo.SetAddress(kNewIp);
  const auto deadline = Clock::now() + kRunWait * 2;
  while (stall.Held() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_GT(stall.Held(), 0);
  EXPECT_FALSE(LiveMembers(group).empty());
  service->Finish();
  stall.Release();
  const auto gone = Clock::now() + seconds(2);
  while (!LiveMembers(group).empty() && Clock::now() < gone) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(LiveMembers(group), std::vector<std::string>{}) << "the hook outlived the service";
}

// As PID 1 of a PID namespace (a container's entrypoint), tovra reaps the orphans its hooks
// leave: ten runs of a hook that leaves one each leave no zombie.
TEST_F(HooksProcessTest, AsPidOneNoOrphanStaysAZombie) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a PID namespace";
  if (test::UnderEmulator()) GTEST_SKIP() << "tovra-local runs under the emulator";
  std::vector<std::string> prefixes;
  json records = json::array();
  for (int i = 0; i < 10; ++i) {
    prefixes.push_back("www" + std::to_string(i));
    records.push_back(FakeDNSPod::Record(std::to_string(20 + i), prefixes.back(), "A", kOldIp));
  }
  api.SetRecords("example.com", records);
  // Each run ends before the helper it leaves, an orphan then; the next looks once that has
  // ended.
  HookRecorder hook(
      "sleep 0.3\n"
      "grep -l '^State:.Z' /proc/[0-9]*/status 2>/dev/null | wc -l > \"$calls/../zombies\"\n"
      "sleep 0.2 &\n");
  test::ProcessOptions options = WithFakes();
  options.argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", TOVRA_LOCAL_BINARY,
                  "-once", "-c", WriteConfig(hook, prefixes)};
  options.native = true;
  options.timeout = seconds(60);
  options.extraEnv.push_back(test::NoLeakCheckAsPidOne());
  const test::ProcessResult result = test::RunProcess(options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(hook.Calls().size(), 10u);
  EXPECT_EQ(FirstWord(hook.Dir() + "/zombies", seconds(0)), "0");
}

}  // namespace
}  // namespace tovra
