#include "tovra/tencent_dnspod.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "tovra/http.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/record_writes.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_values.h"

namespace tovra {
namespace {

using json = nlohmann::json;
using test::FakeReply;
using test::FakeTencentDNSPod;

constexpr char kDomain[] = "example.org";

// The client talks https to the fake, so it needs the test CA to accept the fake's certificate.
// ChangeRequest looks for this user agent in the requests, so the two must change together.
HttpOptions clientOptions() {
  return HttpOptions{.userAgent = "tovra-test/0 (test@example.org)",
                     .extraCaFile = test::TestCaFile()};
}

// A DescribeRecordList reply holding records as given, for odd replies the fake would not make.
std::string listReply(const json& records) {
  // nlohmann reads a braced list of pairs that start with a string as an object, which is how
  // these nested braces become {"Response": {...}}. There is no RecordCountInfo, so the client
  // gets no total count with such a reply.
  return json{{"Response", {{"RecordList", records}, {"RequestId", "r"}}}}.dump();
}

// An API failure travels inside Response like a normal result, and this one has no RecordList
// beside it. The message goes through dump(), so control characters such as the "\r\n" of one case
// are escaped and the body stays valid JSON.
std::string errorReply(const std::string& code, const std::string& message) {
  return json{{"Response", {{"Error", {{"Code", code}, {"Message", message}}}, {"RequestId", "r"}}}}
      .dump();
}

// The key appears in no request's headers or body.
bool keyInRequests(const FakeTencentDNSPod& fake) {
  // True means the key was found, so callers expect false. Bodies and header values are searched,
  // header names are not.
  for (const test::FakeRequest& request : fake.Traffic().Requests()) {
    if (request.body.find(test::kSecretKey) != std::string::npos) return true;
    for (const auto& [name, value] : request.headers) {
      if (value.find(test::kSecretKey) != std::string::npos) return true;
    }
  }
  return false;
}

// Each case gets its own fake, HttpClient and client and makes one SetRecord call, so no record,
// override or measured server time leaks from one case into the next.
TEST(TencentDNSPodTest, Paths) {
  // "home" exists as both A and AAAA, so a lookup that ignored the type could pick the wrong one.
  // The TTL of 120 on record 11 differs from the 600 expected where a record is built without a
  // TTL, which tells a kept TTL from a defaulted one.
  const json standard =
      json::array({FakeTencentDNSPod::Record(11, "www", "A", "192.0.2.1", 120),
                   FakeTencentDNSPod::Record(12, "home", "A", "192.0.2.9", 120),
                   FakeTencentDNSPod::Record(13, "home", "AAAA", "2001:db8::1", 60)});
  struct Case {
    const char* name;
    DomainConfig entry;
    std::string ip;
    // The key the client signs with. The fake checks against test::kSecretKey whatever stands
    // here, so another value makes the signature fail.
    std::string key = test::kSecretKey;
    // Added to the client's clock only. With -301 the client signs at 1699999699 while the fake
    // reads 1700000000, one second beyond the 300 allowed.
    std::int64_t clockSkew = 0;             // the client's clock against the fake's
    // Replaces the answer only: the fake still holds the standard records, and a change call still
    // acts on those. In the "WWW" case the list shows a TTL of 600, the client sends that back,
    // and record 11 goes from 120 to 600.
    std::optional<std::string> listBody{};  // DescribeRecordList answered with this
    std::optional<std::string> modifyBody{};
    // Compared as a prefix, so a case may stop before a part that varies or does not matter, as
    // the expired one does after "Timestamp:".
    std::string wantError{};  // empty: success
    // Whether the error counts as a refusal of the account. Looked at only in cases that want an
    // error.
    bool wantRefused = false;
    // Counts the change calls sent, not those that succeeded: the InternalError case wants 1 as
    // well.
    int wantModify = 0;
    // Compared only for A records after a successful change, so the AAAA update may leave the
    // default here although its record has a TTL of 60.
    std::int64_t wantTtl = 120;  // of record 11 afterwards
  } cases[] = {
      {.name = "update keeps the TTL",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .wantModify = 1},
      {.name = "already holding the address", .entry = {kDomain, "home"}, .ip = "192.0.2.9"},
      {.name = "already holding the address in another spelling",
       .entry = {kDomain, "home", IpFamily::kV6},
       .ip = "2001:db8::1",
       .listBody = listReply(
           json::array({FakeTencentDNSPod::Record(13, "home", "AAAA", "2001:DB8:0:0::1", 60)}))},
      {.name = "AAAA record",
       .entry = {kDomain, "home", IpFamily::kV6},
       .ip = "2001:db8::2",
       .wantModify = 1},
      {.name = "no such record",
       .entry = {kDomain, "mail"},
       .ip = "203.0.113.5",
       .wantError = "record not found"},
      {.name = "no record of that type",
       .entry = {kDomain, "www", IpFamily::kV6},
       .ip = "2001:db8::2",
       .wantError = "record not found"},
      {.name = "names match in any letter case, as DNS compares them",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = listReply(json::array({FakeTencentDNSPod::Record(11, "WWW", "A", "192.0.2.1")})),
       .wantModify = 1,
       .wantTtl = 600},
      {.name = "wrong key",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .key = "made-up-other-key",
       .wantError = "DNSPod refused the login (AuthFailure.SignatureFailure The provided "
                    "credentials could not be validated. Please check your signature is "
                    "correct.): check secret_id and secret_key in tovra.ini",
       .wantRefused = true},
      {.name = "clock over five minutes slow: signed again by the server's time",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .clockSkew = -301,
       .wantModify = 1},
      {.name = "expired signature and no server time to sign by",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = errorReply("AuthFailure.SignatureExpire", "Signature expired. Timestamp:1."),
       .wantError = "DNSPod refused the request as expired: this machine's clock is off by more "
                    "than five minutes (AuthFailure.SignatureExpire Signature expired. "
                    "Timestamp:"},
      {.name = "clock ahead within the window",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .clockSkew = 290,
       .wantModify = 1},
      {.name = "rate limit on every retry: an answer, not a refusal of the account",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = errorReply("RequestLimitExceeded", "Too many requests."),
       .wantError = "DNSPod refused the call rate (RequestLimitExceeded Too many requests.)",
       .wantRefused = false},
      {.name = "error reply on one line",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .modifyBody = errorReply("InternalError", "Something\r\nbroke."),
       .wantError = "InternalError Something  broke.",
       .wantModify = 1},
      {.name = "not json",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = "<html>502</html>",
       .wantError = "decode reply: invalid json"},
      {.name = "no Response",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = "{\"RecordList\": []}",
       .wantError = "decode reply: member \"Response\" is not an object"},
      {.name = "RecordId as a string",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = listReply(json::array(
           {{{"RecordId", "11"}, {"Name", "www"}, {"Type", "A"}, {"Value", "192.0.2.1"}}})),
       .wantError = "decode reply: member \"RecordId\" is not a whole number"},
      {.name = "Value null",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = listReply(
           json::array({{{"RecordId", 11}, {"Name", "www"}, {"Type", "A"}, {"Value", nullptr}}})),
       .wantError = "decode reply: member \"Value\" is not a string"},
      {.name = "loose members: case, null line, numeric line id, TTL as text, unknown members",
       .entry = {kDomain, "www"},
       .ip = "203.0.113.5",
       .listBody = R"({"Response": {"RecordList": [null, {"recordid": 11, "NAME": "www",
           "type": "A", "Value": "192.0.2.1", "Line": null, "LineId": 0, "TTL": "300",
           "Weight": {"odd": true}, "MX": 1e400}], "Unknown": [1, 2]}})",
       .wantModify = 1,
       .wantTtl = 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands still for the whole case, so the difference between the two clocks is exactly
    // clockSkew.
    std::int64_t now = 1700000000;
    FakeTencentDNSPod fake({.secretId = test::kSecretId,
                            .secretKey = test::kSecretKey,
                            .clock = [&now] { return now; }});
    fake.SetRecords(kDomain, standard);
    // The override answers the action every time it is called, so a retry meets the same reply
    // again. That is what makes the rate limit case end in an error.
    if (c.listBody) fake.SetOverride("DescribeRecordList", FakeReply{.body = *c.listBody});
    if (c.modifyBody) fake.SetOverride("ModifyDynamicDNS", FakeReply{.body = *c.modifyBody});
    // Declared before the client, which keeps a reference to it. Locals are destroyed in reverse
    // order, so http outlives the client as the constructor demands.
    HttpClient http(clientOptions());
    TencentDNSPod client(test::kSecretId, c.key, fake.BaseUrl(), http,
                         [&now, &c] { return now + c.clockSkew; });

    const ApiResult result = test::SetRecord(client, c.entry, c.ip).error;
    if (c.wantError.empty()) {
      EXPECT_FALSE(result) << (result ? result->text : "");
    } else {
      // ASSERT leaves the whole test, later cases included. It has to, because the lines below
      // read through result.
      ASSERT_TRUE(result);
      // substr cuts at the end of a shorter text instead of throwing, so a text that is too short
      // simply compares unequal.
      EXPECT_EQ(result->text.substr(0, c.wantError.size()), c.wantError);
      EXPECT_EQ(result->Refused(), c.wantRefused);
      EXPECT_TRUE(result->text.find(test::kSecretKey) == std::string::npos);
    }
    // A want of 0 proves that an address already held, even in another spelling, causes no write,
    // and that a failed lookup goes no further.
    EXPECT_EQ(fake.Traffic().Count("ModifyDynamicDNS"), c.wantModify);
    EXPECT_FALSE(keyInRequests(fake));
    if (c.wantModify == 1 && c.wantError.empty()) {
      // Starts false so that a record gone from the fake fails the check instead of skipping it.
      bool holds = false;
      for (const json& record : fake.Records(kDomain)) {
        // Name and type together match one record of the standard set. The compare is exact, which
        // also fits the "WWW" case, since the fake's own record is still called "www".
        if (record["Name"] == c.entry.Prefix && record["Type"] == RecordType(c.entry.Type)) {
          holds = record["Value"] == c.ip;
          if (c.entry.Type == IpFamily::kV4) {
            EXPECT_EQ(record["TTL"], c.wantTtl);
          }
        }
      }
      EXPECT_TRUE(holds);
    }
  }
}

// API 3.0 refuses a request signed more than five minutes away from the server's time, and
// clocks that far off are common (no battery-backed clock, a clock kept in local time). The
// client signs by the server's time from its first reply on: the first update goes through,
// with one refused request, and later calls are not refused again.
TEST(TencentDNSPodTest, SigningClockFollowsTheServers) {
  const struct {
    const char* name;
    // The fake's clock is the shared base plus this: an hour ahead gives 1700003600 against the
    // client's 1700000000. A negative value puts the server behind.
    std::int64_t serverAhead;  // seconds the fake's clock is ahead of the client's
    int wantRefused;           // requests refused for their timestamp
  } cases[] = {
      {"server an hour ahead", 3600, 1},
      {"clock kept in local time eight hours east", -8 * 3600, 1},
      {"within the five minutes", 290, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t now = 1700000000;
    FakeTencentDNSPod fake({.secretId = test::kSecretId,
                            .secretKey = test::kSecretKey,
                            .clock = [&now, &c] { return now + c.serverAhead; }});
    fake.SetRecords(kDomain,
                    json::array({FakeTencentDNSPod::Record(11, "www", "A", "192.0.2.1"),
                                 FakeTencentDNSPod::Record(12, "home", "A", "192.0.2.9")}));
    HttpClient http(clientOptions());
    TencentDNSPod client(test::kSecretId, test::kSecretKey, fake.BaseUrl(), http,
                         [&now] { return now; });

    // With the clocks too far apart, this update takes three requests: a list call that is
    // refused, the same call signed by the server's time, then the change. The caller sees only
    // the success.
    const test::RecordWrite www = test::SetRecord(client, {kDomain, "www"}, "203.0.113.5");
    EXPECT_EQ(www.error, std::nullopt);
    EXPECT_EQ(www.previous, "192.0.2.1");
    EXPECT_TRUE(www.changed);
    // Same client on purpose: it must still know the server's time from the first update, so this
    // list call is not refused.
    EXPECT_EQ(test::SetRecord(client, {kDomain, "home"}, "203.0.113.5").error, std::nullopt);
    EXPECT_EQ(fake.Traffic().RefusedCount(), c.wantRefused)
        << "the refused call is sent again once";
    // Two updates make one list call each, plus the refused one: 3 when the clocks are too far
    // apart, 2 within the window. The change calls stay at 2, since the clock is corrected before
    // the first of them.
    EXPECT_EQ(fake.Traffic().Count("DescribeRecordList"), 2 + c.wantRefused);
    EXPECT_EQ(fake.Traffic().Count("ModifyDynamicDNS"), 2);
    const Error problem = client.Problem();
    // 290 seconds is more than the minute that counts as agreement, yet no problem is reported:
    // the offset is learned only from a refusal, and here there was none.
    if (c.wantRefused == 0) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem);
      // The text gives the size and the direction separately, hence the absolute value: -28800
      // must read "28800 seconds (ahead of". Only the start is compared, the rest is checked in
      // the next test.
      EXPECT_TRUE(problem->starts_with("this machine's clock is off by " +
                                       std::to_string(std::llabs(c.serverAhead)) + " seconds (" +
                                       (c.serverAhead > 0 ? "behind" : "ahead of")))
          << *problem;
    }
    for (const json& record : fake.Records(kDomain)) EXPECT_EQ(record["Value"], "203.0.113.5");
  }
}

// The server's time is used only while the local clock disagrees with it: once the machine's
// clock jumps (its time service at last reaching the network), each call checks again; a clock
// that now agrees signs again, and the status no longer names an offset.
TEST(TencentDNSPodTest, LocalClockJumpingBackIntoAgreement) {
  // The server's time is carried forward on the steady clock, so the seconds a slow test
  // machine takes may add to an offset still in use.
  const struct {
    const char* name;
    std::int64_t jump;          // seconds the local clock jumps forward after the first call
    // The digits left open take up seconds added by a slow run. Jumping 1800 of the 3600 seconds
    // leaves 1800, and 18\d\d accepts 1800 to 1899.
    std::string wantProblem;    // a pattern; empty: none
    // The wobble case leaves a true offset of 3599, but the status must go on naming the figure it
    // showed before the jump.
    bool wantSameText = false;  // the figure shown stays as it was
  } cases[] = {
      {"jumps to the server's time", 3600, ""},
      {"jumps to within the minute", 3600 - 45, ""},
      {"jumps halfway", 1800,
       "this machine's clock is off by 18\\d\\d seconds \\(behind DNSPod's\\): check its time "
       "service"},
      {"does not jump", 0,
       "this machine's clock is off by 36\\d\\d seconds \\(behind DNSPod's\\): check its time "
       "service"},
      // Two whole-second clocks read a moment apart: the same offset, not a new problem.
      {"wobbles by a second", 1,
       "this machine's clock is off by 36\\d\\d seconds \\(behind DNSPod's\\): check its time "
       "service",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t serverNow = 1700003600;
    // The client's clock lambda holds this by reference, so adding to it later moves the clock of
    // a client already in use.
    std::int64_t localNow = 1700000000;  // an hour behind
    FakeTencentDNSPod fake({.secretId = test::kSecretId,
                            .secretKey = test::kSecretKey,
                            .clock = [&] { return serverNow; }});
    fake.SetRecords(kDomain, json::array({FakeTencentDNSPod::Record(11, "www", "A", "192.0.2.1")}));
    HttpClient http(clientOptions());
    TencentDNSPod client(test::kSecretId, test::kSecretKey, fake.BaseUrl(), http,
                         [&] { return localNow; });
    // A failed ASSERT inside the lambda returns from the lambda only, and the rest of the case
    // still runs. regex_match needs the pattern to cover the whole text, so the parentheses in the
    // patterns are escaped.
    auto expectProblem = [&c](const Error& problem) {
      if (c.wantProblem.empty()) {
        EXPECT_EQ(problem, std::nullopt);
      } else {
        ASSERT_TRUE(problem);
        EXPECT_TRUE(std::regex_match(*problem, std::regex(c.wantProblem))) << *problem;
      }
    };

    // The refusal in this first update is what gives the client the server's time. Without it
    // there would be no offset for the jump to clear.
    EXPECT_EQ(test::SetRecord(client, {kDomain, "www"}, "203.0.113.5").error, std::nullopt);
    EXPECT_EQ(fake.Traffic().RefusedCount(), 1);
    const Error before = client.Problem();
    EXPECT_TRUE(before);
    localNow += c.jump;
    expectProblem(client.Problem());  // before any further call: the status is right at once
    if (c.wantSameText) {
      EXPECT_EQ(client.Problem(), before);
    }
    EXPECT_EQ(test::SetRecord(client, {kDomain, "www"}, "203.0.113.6").error, std::nullopt);
    EXPECT_EQ(fake.Traffic().RefusedCount(), 1) << "signed right after the jump";
    const std::vector<test::FakeRequest> requests = fake.Traffic().Requests();
    // back() on an empty vector is undefined, so the case must not go on without a request.
    ASSERT_FALSE(requests.empty());
    const std::int64_t signedAt = std::stoll(requests.back().Header("X-TC-Timestamp"));
    if (c.wantProblem.empty()) {
      // Exact, and it tells the two clocks apart: after the jump of 3555 the local clock says
      // 1700003555, which must be signed although the server says 1700003600.
      EXPECT_EQ(signedAt, localNow) << "the local clock signs once it agrees";
    } else {
      // A lower bound only, as the measured time runs on with the steady clock while serverNow
      // stands still. The local clock would fail it clearly: 1700001800 after the halfway jump.
      EXPECT_GE(signedAt, serverNow) << "the server's time signs while the clocks disagree";
    }
    expectProblem(client.Problem());
    if (c.wantSameText) {
      EXPECT_EQ(client.Problem(), before);
    }
  }
}

// A server whose own replies say a time it then refuses: one more try, then the error, which
// is the API's answer, not a refusal of the account.
TEST(TencentDNSPodTest, ExpiredAgainAfterCorrectingIsAnAnswer) {
  FakeTencentDNSPod fake({.secretId = test::kSecretId, .secretKey = test::kSecretKey});
  // Both the first try and the retry get this answer. The Date header gives the client a time to
  // sign by, so it does retry, unlike the Paths case whose expired reply leaves it none. No
  // records are set, since the list call never reaches them.
  fake.SetOverride("DescribeRecordList",
                   FakeReply{.body = errorReply("AuthFailure.SignatureExpire", "Expired."),
                             .headers = {{"Date", "Tue, 14 Nov 2023 22:13:20 GMT"}}});
  HttpClient http(clientOptions());
  TencentDNSPod client(test::kSecretId, test::kSecretKey, fake.BaseUrl(), http);
  const ApiResult result = test::SetRecord(client, {kDomain, "www"}, "203.0.113.5").error;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, ApiErrorKind::kAnswer);
  // The first call and one retry. A client that retried on every expiry would never stop here,
  // because the answer stays the same.
  EXPECT_EQ(fake.Traffic().Count("DescribeRecordList"), 2);
  EXPECT_TRUE(client.Problem()) << "signed by the server's time, far from this machine's";
}

// A lookup finds the record SetRecord would change, with SetRecord's errors, and changes
// nothing.
TEST(TencentDNSPodTest, LookUpRecord) {
  FakeTencentDNSPod fake({.secretId = test::kSecretId, .secretKey = test::kSecretKey});
  fake.SetRecords(kDomain,
                  json::array({FakeTencentDNSPod::Record(11, "www", "A", "192.0.2.1", 120),
                               FakeTencentDNSPod::Record(13, "home", "AAAA", "2001:db8::1")}));
  HttpClient http(clientOptions());
  TencentDNSPod client(test::kSecretId, test::kSecretKey, fake.BaseUrl(), http);
  // Shares the fake and the HttpClient with the good client, so the key is the only difference
  // between the two.
  TencentDNSPod wrongKey(test::kSecretId, "made-up-other-key", fake.BaseUrl(), http);
  const struct {
    const char* name;
    // A reference, since the client cannot be copied. It lets each row choose the good client or
    // the one with the wrong key.
    TencentDNSPod& client;
    DomainConfig entry;
    std::string wantValue;
    std::string wantError;  // a prefix; empty: found
    bool wantRefused = false;
  } cases[] = {
      {"A record", client, {kDomain, "www"}, "192.0.2.1", ""},
      {"AAAA record", client, {kDomain, "home", IpFamily::kV6}, "2001:db8::1", ""},
      {"no record of that type", client, {kDomain, "home"}, "", "record not found"},
      {"wrong key", wrongKey, {kDomain, "www"}, "", "DNSPod refused the login (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RecordLookup found = test::LookUpRecord(c.client, c.entry);
    // Checked for failures too: a lookup that fails must leave the value empty.
    EXPECT_EQ(found.value, c.wantValue);
    EXPECT_EQ(found.error.has_value(), !c.wantError.empty());
    if (found.error) {
      EXPECT_TRUE(found.error->text.starts_with(c.wantError)) << found.error->text;
      EXPECT_EQ(found.error->Refused(), c.wantRefused);
    }
  }
  // One fake serves all the rows, so this single check after the loop covers every lookup.
  EXPECT_EQ(fake.Traffic().Count("ModifyDynamicDNS"), 0);
  EXPECT_FALSE(keyInRequests(fake));
}

// What the change call sends: the record's id as a number, its line and TTL, the headers the
// signature covers.
TEST(TencentDNSPodTest, ChangeRequest) {
  FakeTencentDNSPod fake({.secretId = test::kSecretId, .secretKey = test::kSecretKey});
  // The id is 2^32 + 1, so an id squeezed into 32 bits would go out as 1. The line is not the
  // default one and must come back unchanged in the change call.
  fake.SetRecords(
      kDomain,
      json::array({FakeTencentDNSPod::Record(4294967297, "www", "A", "192.0.2.1", 120, "电信")}));
  HttpClient http(clientOptions());
  TencentDNSPod client(test::kSecretId, test::kSecretKey, fake.BaseUrl(), http);
  ASSERT_FALSE(test::SetRecord(client, {kDomain, "www"}, "203.0.113.5").error);
  // The fake accepted both signatures at the first try, so the requests below are the originals
  // and not retries.
  EXPECT_EQ(fake.Traffic().RefusedCount(), 0);

  const auto requests = fake.Traffic().Requests();
  // One list page and one change, in that order. The indexing below relies on it.
  ASSERT_EQ(requests.size(), 2u);
  // Comparing parsed JSON ignores member order and spacing but not types or names: a number sent
  // as text would fail. The list call spells "Subdomain" and the change call "SubDomain", so the
  // two must not be made alike.
  EXPECT_EQ(json::parse(requests[0].body),
            json({{"Domain", kDomain},
                  {"Subdomain", "www"},
                  {"RecordType", "A"},
                  {"Offset", 0},
                  {"Limit", 100}}));
  EXPECT_EQ(json::parse(requests[1].body), json({{"Domain", kDomain},
                                                 {"SubDomain", "www"},
                                                 {"RecordId", 4294967297},
                                                 {"RecordLine", "电信"},
                                                 {"Value", "203.0.113.5"},
                                                 {"Ttl", 120}}));
  for (const test::FakeRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
    // The port belongs in the header because it is not 443. The signature covers Host, so the
    // value signed and the value sent have to be the same.
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(fake.Port()));
    EXPECT_EQ(request.Header("X-TC-Version"), "2021-03-23");
    EXPECT_NE(request.Header("User-Agent").find("tovra-test/0"), std::string::npos);
    // rfind with position 0 can match only at the start, so it tests for a prefix. The slash
    // closes the id, so a longer id that begins the same way does not pass. What follows differs
    // from run to run and is left alone.
    EXPECT_EQ(request.Header("Authorization")
                  .rfind(std::string("TC3-HMAC-SHA256 Credential=") + test::kSecretId + "/", 0),
              0u);
  }
}

TEST(TencentDNSPodTest, ReplyDecoder) {
  const struct {
    const char* name;
    std::string body;
    std::string wantError;  // empty: decodes
  } cases[] = {
      {"empty list", R"({"Response":{"RecordList":[],"RequestId":"x"}})", ""},
      {"no list", R"({"Response":{"RecordId":5,"RequestId":"x"}})", ""},
      {"not utf-8 in a remark",
       "{\"Response\":{\"RecordList\":[{\"RecordId\":1,\"Name\":\"a\",\"Type\":\"A\","
       "\"Value\":\"v\",\"Remark\":\"\xff\\ud800\"}]}}",
       ""},
      {"negative id",
       R"({"Response":{"RecordList":[{"RecordId":-1,"Name":"a","Type":"A","Value":"v"}]}})",
       "decode reply: member \"RecordId\" is not a whole number"},
      {"fractional id",
       R"({"Response":{"RecordList":[{"RecordId":1.5,"Name":"a","Type":"A","Value":"v"}]}})",
       "decode reply: member \"RecordId\" is not a whole number"},
      {"TTL not a number",
       R"({"Response":{"RecordList":[{"RecordId":1,"Name":"a","Type":"A","Value":"v","TTL":"x"}]}})",
       "decode reply: member \"TTL\" is not a whole number"},
      {"list not an array", R"({"Response":{"RecordList":{}}})",
       "decode reply: member \"RecordList\" is not an array"},
      {"item not an object", R"({"Response":{"RecordList":[3]}})",
       "decode reply: an item of \"RecordList\" is not an object"},
      {"array at the top", "[]", "decode reply: not a json object"},
      {"error not an object", R"({"Response":{"Error":"x"}})",
       "decode reply: member \"Error\" is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared in full, not by prefix. An empty want has to become Error() with no value, since
    // Error("") would be an error with an empty text and unequal to a clean decode.
    EXPECT_EQ(DecodeTencentReply(c.body).error, c.wantError.empty() ? Error() : Error(c.wantError));
  }
  // The table looks only at error, which tells of bodies that cannot be read. An API error lands
  // in apiError instead, and a null Message must become empty text without losing the Code.
  const DecodedTencentReply error = DecodeTencentReply(
      R"({"Response":{"Error":{"Code":"ResourceNotFound.NoDataOfRecord","Message":null}}})");
  ASSERT_TRUE(error.apiError);
  EXPECT_EQ(error.apiError->Code, "ResourceNotFound.NoDataOfRecord");
  EXPECT_EQ(error.apiError->Message, "");
}

}  // namespace
}  // namespace tovra
