#include "tovra/hooks.h"

#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/http.h"
#include "tovra/problem_tracker.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/run_reports.h"
#include "tovra/testing/test_certs.h"
#include "tovra/webhook.h"

namespace tovra {
namespace {

using test::Failure;
using test::Found;
using test::Of;

// "changed www.example.com 198.51.100.1 203.0.113.7" and the like: what a test compares.
std::vector<std::string> describe(const std::vector<HookEvent>& events) {
  std::vector<std::string> out;
  for (const HookEvent& event : events) {
    std::string text = event.Values().front().second;
    for (const std::string& part : {event.name, event.type, event.old, event.value, event.reason}) {
      if (!part.empty()) text += " " + part;
    }
    out.push_back(text);
  }
  return out;
}

RecordOutcome changed(const std::string& record, const std::string& from, const std::string& to) {
  return RecordOutcome{
      .id = test::Named(record), .value = to, .state = RecordState::kChanged, .from = from};
}

// The events of a sequence of standing reports: each change once, each problem when it starts,
// changes its words and ends.
TEST(HookEventsTest, EachChangeAndEachProblemOnce) {
  RunReport first = Of({Found("203.0.113.7", 1, 0, {{"nosuch.example.com", "record not found"}})});
  first.families[0].records.insert(first.families[0].records.begin(),
                                   changed("www.example.com", "198.51.100.1", "203.0.113.7"));
  RunReport same = Of({Found("203.0.113.7", 1, 1, {{"nosuch.example.com", "record not found"}})});
  RunReport otherWords =
      Of({Found("203.0.113.7", 1, 1, {{"nosuch.example.com", "timed out\nafter 10 s"}})});
  RunReport refused = otherWords;
  refused.refusal = "DNSPod refused the login (-1 Login fail)";
  RunReport lookupFailed = Of({test::NotFound("request https://echo/: timed out")});
  RunReport mended = Of({Found("203.0.113.9", 0, 0)});
  mended.families[0].records = {changed("www.example.com", "203.0.113.7", "203.0.113.9"),
                                changed("nosuch.example.com", "198.51.100.1", "203.0.113.9")};
  const struct {
    const char* name;
    RunReport report;
    std::vector<std::string> want;
  } steps[] = {
      {"a change and a problem",
       first,
       {"changed www.example.com A 198.51.100.1 203.0.113.7",
        "problem nosuch.example.com A nosuch.example.com: record not found"}},
      {"the same again", same, {}},
      {"a report delivered again", first, {}},
      {"the problem in other words, its line break kept",
       otherWords,
       {"problem nosuch.example.com A nosuch.example.com: timed out\nafter 10 s"}},
      {"a refused login hides the record's problem but does not end it",
       refused,
       {"problem DNSPod refused the login (-1 Login fail)"}},
      {"a failed lookup",
       lookupFailed,
       {"problem A address lookup failed: request https://echo/: timed out",
        "problem_gone DNSPod refused the login (-1 Login fail)"}},
      {"both records changed",
       mended,
       {"changed www.example.com A 203.0.113.7 203.0.113.9",
        "changed nosuch.example.com A 198.51.100.1 203.0.113.9",
        "problem_gone A address lookup failed: request https://echo/: timed out",
        "problem_gone nosuch.example.com A nosuch.example.com: timed out\nafter 10 s"}},
  };
  ProblemTracker tracker;
  HookEvents events;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    RunReport report = step.report;
    tracker.Track(report);
    EXPECT_EQ(describe(events.Of(report)), step.want);
  }
}

const Placeholders kValues{{"event", "problem"},
                           {"name", "www.example.com"},
                           {"type", "A"},
                           {"line", "默认"},
                           {"old", ""},
                           {"new", ""},
                           {"reason", "value \"x\"\nrefused & 100%"},
                           {"time", "2026-12-16T15:59:11+08:00"}};

TEST(WebhookTest, PlaceholdersAreEscapedWhereTheyStand) {
  const struct {
    const char* name;
    HookConfig hooks;
    std::string wantUrl;
    std::string wantType;
    std::string wantBody;
  } cases[] = {
      {"no template: every value as JSON",
       {.webhook = "https://h/x"},
       "https://h/x",
       "application/json",
       R"({"event":"problem","name":"www.example.com","type":"A","line":"默认","old":"","new":"",)"
       R"("reason":"value \"x\"\nrefused & 100%","time":"2026-12-16T15:59:11+08:00"})"},
      {"a JSON template",
       {.webhook = "https://h/send?key=k&n={name}&r={reason}",
        .webhookBody = R"({"text": {"content": "{event} {name}: {reason} {unknown}"}})"},
       "https://h/send?key=k&n=www.example.com&r=value%20%22x%22%0Arefused%20%26%20100%25",
       "application/json",
       R"({"text": {"content": "problem www.example.com: value \"x\"\nrefused & 100% {unknown}"}})"},
      {"a text template",
       {.webhook = "https://h/", .webhookBody = "{name} {reason}"},
       "https://h/",
       "text/plain; charset=utf-8",
       "www.example.com value \"x\"\nrefused & 100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WebhookPost post = MakeWebhookPost(c.hooks, kValues);
    EXPECT_EQ(post.url, c.wantUrl);
    EXPECT_EQ(post.post.contentType, c.wantType);
    EXPECT_EQ(post.post.body, c.wantBody);
    if (c.wantType == "application/json") {
      EXPECT_FALSE(nlohmann::json::parse(post.post.body, nullptr, false).is_discarded());
    }
  }
}

}  // namespace
}  // namespace tovra
