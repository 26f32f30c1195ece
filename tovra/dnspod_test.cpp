/*
 * Tests the DNSPod client at two levels. The decoding and encoding functions are called directly
 * with literal input, while the fixture's tests send calls through an HttpClient to a fake server
 * and look at both ends. Most of those go through Set, which runs test::SetRecord with the client:
 * the failure is compared as text, the request log shows which calls went out and with what body,
 * and ValueOf shows what the fake holds afterwards. The log, the records and the reply overrides
 * last for a whole test, so loops over cases clear or replace whatever the next round would
 * otherwise inherit.
 */
#include "tovra/dnspod.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovra/http.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/record_writes.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"
#include "tovra/testing/test_values.h"

namespace tovra {
namespace {

using json = nlohmann::json;
using test::FakeDNSPod;
using test::FakeReply;
using test::FakeRequest;

// The made-up token must never appear in test output, so bodies are compared only after redact,
// and errors are searched for it without being printed. In a form body it travels with the
// comma as %2C.
const std::string kEncodedToken = std::string(test::kTokenId) + "%2C" + test::kTokenSecret;

// Replaces from left to right in one pass. from must not be empty: find would match the empty text
// at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Resumes after the inserted text, so a replacement that contains from is not matched again:
    // "a" to "aa" in "ba" gives "baa" and stops at position 3.
    at += to.size();
  }
  return text;
}

// The correctly encoded token becomes "<token>"; any other trace of it is masked as well, so
// a wrongly encoded token still prints nothing secret.
std::string redact(std::string text) {
  // The whole encoded token goes first. If its parts were masked before it, a correct body would
  // read "<id>%2C<secret>" and no longer match the "<token>" the tests expect.
  text = replaceAll(text, kEncodedToken, "<token>");
  // The secret goes before the id: should the id's characters also occur inside the secret,
  // masking the id first would split the secret and leave the rest of it in the output.
  text = replaceAll(text, test::kTokenSecret, "<secret>");
  return replaceAll(text, test::kTokenId, "<id>");
}

// Drops the error's kind and keeps its text. An empty ApiResult means success and becomes nullopt,
// while a failure with an empty message stays a set Error holding "", so tests can tell the two
// apart.
Error textOf(const ApiResult& result) {
  if (!result) return std::nullopt;
  return result->text;
}

// Looks for the two halves separately, so a token is found whether its comma is raw, escaped or
// missing. Without an error the answer is false, so a caller must first assert that there is one.
bool hasToken(const Error& error) {
  return error && (error->find(test::kTokenSecret) != std::string::npos ||
                   error->find(test::kTokenId) != std::string::npos);
}

// The id a Record.Create reply names goes back in Record.Remark's form: digits or nothing.
TEST(CreatedRecordIdTest, OnlyAnIdOfDigits) {
  // The id counts both as a string and as an unsigned number. The JSON library holds -3 as a
  // signed integer, which is neither, so it gives "". A body that does not parse also gives "",
  // with no separate error.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"status":{"code":"1"},"record":{"id":"16894439","name":"www"}})", "16894439"},
      {R"({"status":{"code":"1"},"record":{"id":16894439}})", "16894439"},
      {R"({"status":{"code":"1"}})", ""},
      {R"({"status":{"code":"1"},"record":{"id":"12&remark=x"}})", ""},
      {R"({"status":{"code":"1"},"record":{"id":-3}})", ""},
      {R"({"status":{"code":"1"},"record":"16894439"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CreatedRecordId(c.body), c.want) << c.body;
}

// The order comes from std::map, which compares keys byte by byte: "B" (0x42) sorts before "a"
// (0x61), and "a" before the longer "a_", whatever order the form was filled in.
TEST(EncodeFormTest, SortsKeysAndEscapes) {
  struct Case {
    const char* name;
    Form form;
    std::string want;
  };
  // The string of control bytes is given its length, 4, because construction from a plain literal
  // would stop at the leading NUL. Its last byte, 0xFF, needs the cast to unsigned char in
  // appendEscaped: where char is signed, the shifted value would be a negative index into the hex
  // digits.
  const Case cases[] = {
      {"empty", {}, ""},
      {"byte order of keys", {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"a_", "4"}}, "B=3&a=1&a_=4&b=2"},
      {"unreserved kept", {{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
      {"space as plus", {{"k", "a b  c"}}, "k=a+b++c"},
      {"reserved escaped",
       {{"k", "+%&=,/:?#*!'()"}},
       "k=%2B%25%26%3D%2C%2F%3A%3F%23%2A%21%27%28%29"},
      {"utf-8 in upper-case hex", {{"k", "默认"}}, "k=%E9%BB%98%E8%AE%A4"},
      {"control and high bytes", {{"k", std::string("\0\n\x7f\xff", 4)}}, "k=%00%0A%7F%FF"},
      {"keys escaped too", {{"a b", "1"}, {"é", ""}}, "a+b=1&%C3%A9="},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure message of this round, since the checks sit on the same
    // lines for all cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeForm(c.form), c.want);
  }
}

// GoogleTest builds a new fixture object for each test, so the fake, its log and the client's
// connections are not shared between tests.
class DNSPodTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before the first fixture object and so before the first HttpClient is
  // built in it.
  static void SetUpTestSuite() { test::ClearProxyVariables(); }

  // Record 103 is the only "A" record of www and the one most tests change. 102 shares its name
  // but not its type, and 101 shares its type but not its name, so a client that matched on one of
  // the two alone would pick the wrong record.
  void SetUp() override {
    fake.SetRecords("example.com", json::array({
                                       FakeDNSPod::Record("101", "@", "A", "9.9.9.9"),
                                       FakeDNSPod::Record("102", "www", "CNAME", "example.net."),
                                       FakeDNSPod::Record("103", "www", "A", "5.6.7.8"),
                                       FakeDNSPod::Record("104", "mail", "MX", "mx.example.com."),
                                   }));
  }

  // The requests the fake received on path, in order.
  std::vector<FakeRequest> RequestsTo(const std::string& path) const {
    // Filtering by path lets a test look at the changing call alone, without the Record.List call
    // that SetRecord makes before it.
    std::vector<FakeRequest> out;
    for (FakeRequest& request : fake.Traffic().Requests()) {
      if (request.path == path) out.push_back(std::move(request));
    }
    return out;
  }

  // SetRecord for an "A" record, its failure as a text.
  Error Set(const std::string& domain, const std::string& prefix, const std::string& ip) {
    // The family is kV4 whatever ip holds, so even an IPv6 text passed here looks for an "A"
    // record and goes through Record.Ddns.
    return textOf(test::SetRecord(client, DomainConfig{domain, prefix, IpFamily::kV4}, ip).error);
  }

  // The value the fake now holds for the record with this id in example.com.
  std::string ValueOf(const std::string& id) const { return fake.ValueOf("example.com", "id", id); }

  // Declared in this order so that the client and its connections go before the fake.
  FakeDNSPod fake{{.loginToken = test::kToken}};
  HttpClient http{test::TestHttpOptions()};
  // Needs both members above: the fake must be running to give its URL, and the client keeps a
  // reference to http, which therefore has to be destroyed after it.
  DNSPod client{test::kToken, fake.BaseUrl(), http};
};

// Every call carries the common parameters, the token and format=json; the list asks for the
// record's name and type, a page from the first record.
TEST_F(DNSPodTest, RecordListRequestOnTheWire) {
  ASSERT_EQ(Set("example.com", "www", "5.6.7.8"), std::nullopt);  // held already: a list only
  const std::vector<FakeRequest> requests = fake.Traffic().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // Keys come in byte order because Form is a map. offset=0 is the first page and length=100 is
  // kRecordListPage. Comparing the whole body also shows that no other parameter is sent.
  EXPECT_EQ(redact(requests[0].body),
            "domain=example.com&format=json&length=100&login_token=<token>&offset=0&"
            "record_type=A&sub_domain=www");
}

// A change takes two requests: the list finds record 103 and its line, then Record.Ddns names
// both. The body has no record_type or ttl, because ChangeRecord returns for kV4 before it adds
// them.
TEST_F(DNSPodTest, DdnsRequestOnTheWire) {
  ASSERT_EQ(Set("example.com", "www", "1.2.3.4"), std::nullopt);
  const std::vector<FakeRequest> requests = fake.Traffic().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Record.List");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/Record.Ddns");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(redact(requests[1].body),
            "domain=example.com&format=json&login_token=<token>&record_id=103"
            "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=www&value=1.2.3.4");
  EXPECT_EQ(ValueOf("103"), "1.2.3.4");
  // The other "A" record of the domain keeps its value: only the record named by record_id
  // changes.
  EXPECT_EQ(ValueOf("101"), "9.9.9.9");
}

// The domain, the name and the line each carry characters that need escaping. A space becomes "+"
// even between escaped characters, as in the line 电信 线路, where each Chinese character becomes
// three %XX groups.
TEST_F(DNSPodTest, NonAsciiAndSpacesAreEscapedOnTheWire) {
  fake.SetRecords("例子.中国",
                  json::array({FakeDNSPod::Record("7", "my host", "A", "5.6.7.8", "电信 线路")}));
  ASSERT_EQ(Set("例子.中国", "my host", "1.2.3.4"), std::nullopt);
  const std::vector<FakeRequest> requests = RequestsTo("/Record.Ddns");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(redact(requests[0].body),
            "domain=%E4%BE%8B%E5%AD%90.%E4%B8%AD%E5%9B%BD&format=json&login_token=<token>"
            "&record_id=7&record_line=%E7%94%B5%E4%BF%A1+%E7%BA%BF%E8%B7%AF"
            "&sub_domain=my+host&value=1.2.3.4");
  // The update reached the record under its original domain name, so the fake's decoding of the
  // form gives back what the client encoded.
  EXPECT_EQ(fake.Records("例子.中国")[0]["value"], "1.2.3.4");
}

// The client does not compare the value with the record's type: it passes the text on as given,
// here to an "A" record.
TEST_F(DNSPodTest, Ipv6ValueIsSentUnchanged) {
  ASSERT_EQ(Set("example.com", "www", "2001:db8::1"), std::nullopt);
  const std::vector<FakeRequest> requests = RequestsTo("/Record.Ddns");
  ASSERT_EQ(requests.size(), 1u);
  // form holds the decoded parameters and body the raw text, so this line checks the value itself
  // and the next one its escaping, with each colon sent as %3A.
  EXPECT_EQ(requests[0].form.at("value"), "2001:db8::1");
  EXPECT_NE(requests[0].body.find("&value=2001%3Adb8%3A%3A1"), std::string::npos);
  EXPECT_EQ(ValueOf("103"), "2001:db8::1");
}

// AAAA records go through Record.Modify, which resets what it is not given: the record's own
// line, TTL and paused state travel with the new value.
TEST_F(DNSPodTest, AaaaRecordsThroughRecordModify) {
  // Differs from record 201 in each thing Record.Modify would reset: the line is 电信, the TTL 120
  // instead of 600, and enabled is "0", which the client has to send as status=disable.
  json paused = FakeDNSPod::Record("202", "v6", "AAAA", "2001:db8::1", "电信");
  paused["ttl"] = "120";
  paused["enabled"] = "0";
  // Record 200 shares the name v6 with the paused record but is of type "A", so it must be passed
  // over. Record 203 holds the address 2001:db8::1 in a longer spelling.
  fake.SetRecords("example.org",
                  json::array({FakeDNSPod::Record("200", "v6", "A", "5.6.7.8"),
                               FakeDNSPod::Record("201", "www", "AAAA", "2001:db8::1"), paused,
                               FakeDNSPod::Record("203", "up", "AAAA", "2001:DB8:0:0::1")}));
  // The cases run in order and build on each other: the third expects no call because the second
  // has already written 2001:db8::8 to the same record. Moving or removing the second breaks the
  // third.
  struct Case {
    const char* name;
    std::string prefix;
    std::string ip;
    std::string wantBody;      // the Record.Modify body, "" when no call is expected
    std::string wantPrevious;  // the value SetRecord found
  } cases[] = {
      {"the record's line, ttl and type go with the value", "www", "2001:db8::7",
       "domain=example.org&format=json&login_token=<token>&record_id=201"
       "&record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA&sub_domain=www&ttl=600"
       "&value=2001%3Adb8%3A%3A7",
       "2001:db8::1"},
      {"a paused record stays paused", "v6", "2001:db8::8",
       "domain=example.org&format=json&login_token=<token>&record_id=202"
       "&record_line=%E7%94%B5%E4%BF%A1&record_type=AAAA&status=disable&sub_domain=v6&ttl=120"
       "&value=2001%3Adb8%3A%3A8",
       "2001:db8::1"},
      {"no call for the value it holds", "v6", "2001:db8::8", "", "2001:db8::8"},
      {"no call for the value it holds in another spelling", "up", "2001:db8::1", "",
       "2001:DB8:0:0::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the Record.Modify calls of earlier rounds would count in this one, and the
    // cases that expect no call would fail.
    fake.Traffic().Clear();
    const test::RecordWrite write =
        test::SetRecord(client, DomainConfig{"example.org", c.prefix, IpFamily::kV6}, c.ip);
    EXPECT_EQ(write.error, std::nullopt);
    EXPECT_EQ(write.previous, c.wantPrevious) << "the value found, whether changed or held";
    EXPECT_EQ(write.changed, !c.wantBody.empty());
    const std::vector<FakeRequest> modify = RequestsTo("/Record.Modify");
    EXPECT_EQ(RequestsTo("/Record.Ddns").size(), 0u);
    if (c.wantBody.empty()) {
      EXPECT_EQ(modify.size(), 0u);
    } else {
      // An assertion that ends the test, because the next line reads the first element.
      ASSERT_EQ(modify.size(), 1u);
      EXPECT_EQ(redact(modify[0].body), c.wantBody);
    }
  }
  // Read once after all cases, so it shows the sum of their changes.
  const json records = fake.Records("example.org");
  EXPECT_EQ(records[0]["value"], "5.6.7.8") << "the A record of the same name is left alone";
  EXPECT_EQ(records[1]["value"], "2001:db8::7");
  EXPECT_EQ(records[2]["value"], "2001:db8::8");
  EXPECT_EQ(records[2]["enabled"], "0");
  EXPECT_EQ(records[2]["ttl"], "120");
  // SetRecord does not create a record that is missing: it reports the failure.
  EXPECT_EQ(
      test::SetRecord(client, DomainConfig{"example.org", "nosuch", IpFamily::kV6}, "2001:db8::9").error,
      (ApiResult{ApiError{"record not found"}}));
}

// A refusal of the account is told apart from the API's other answers and from a reply that is
// not the API's, for any call.
TEST_F(DNSPodTest, RefusedLoginsAreMarked) {
  // Only code -1 adds the hint about tovra.ini, and an empty message leaves no space after the
  // code, as in "(83)". Code 8 on Record.Ddns gives the client's fixed text and drops the
  // service's "x". A body that does not decode counts as kTransport, since it says nothing about
  // the account.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string wantText;
    ApiErrorKind wantKind;
  } cases[] = {
      {"failed login", "/Record.List", R"({"status":{"code":"-1","message":"Login fail"}})",
       "DNSPod refused the login (-1 Login fail): check id and token in tovra.ini",
       ApiErrorKind::kRefusal},
      {"api limit", "/Record.List", R"({"status":{"code":"-2","message":"API usage limited"}})",
       "DNSPod refused the login (-2 API usage limited)", ApiErrorKind::kRefusal},
      {"blocked", "/Record.List", R"({"status":{"code":"-8","message":"Too many"}})",
       "DNSPod refused the login (-8 Too many)", ApiErrorKind::kRefusal},
      {"locked", "/Record.List", R"({"status":{"code":"83"}})", "DNSPod refused the login (83)",
       ApiErrorKind::kRefusal},
      {"region protection", "/Record.Ddns", R"({"status":{"code":"85","message":"Region"}})",
       "DNSPod refused the login (85 Region)", ApiErrorKind::kRefusal},
      {"another failure", "/Record.List", R"({"status":{"code":"6","message":"Domain invalid"}})",
       "Domain invalid", ApiErrorKind::kAnswer},
      {"a failed update", "/Record.Ddns", R"({"status":{"code":"8","message":"x"}})",
       "update record error", ApiErrorKind::kAnswer},
      {"not the API's reply", "/Record.List", "<html>Bad Gateway</html>",
       "decode reply: invalid json", ApiErrorKind::kTransport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides one path only. For the Record.Ddns cases the list is still answered from the
    // fake's records, so SetRecord gets as far as the change.
    fake.SetOverride(c.path, FakeReply{.body = c.body});
    const ApiResult result =
        test::SetRecord(client, DomainConfig{"example.com", "www", IpFamily::kV4}, "1.2.3.4").error;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, c.wantText);
    EXPECT_EQ(result->kind, c.wantKind);
    // The cases use different paths, so setting the next override would not displace this one: a
    // refusal left on Record.List would stop the next Record.Ddns case before its call.
    fake.ClearOverrides();
  }
}

TEST_F(DNSPodTest, TransportErrorIsReturned) {
  FakeDNSPod stopped{{.loginToken = test::kToken}};
  // The URL is taken while the server runs, so the client is given a real address on which nothing
  // listens after Stop.
  const std::string base = stopped.BaseUrl();
  stopped.Stop();
  DNSPod offline{test::kToken, base, http};
  const ApiResult result = test::SetRecord(offline, DomainConfig{"example.com", "www"}, "1.2.3.4").error;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, ApiErrorKind::kTransport);
  EXPECT_FALSE(hasToken(textOf(result)));
}

TEST_F(DNSPodTest, WrongTokenFailsWithTheServiceMessage) {
  // Has the form of a token, id and secret around a comma, but is not the one the fake was given.
  DNSPod wrong{"1,wrong", fake.BaseUrl(), http};
  EXPECT_EQ(textOf(test::SetRecord(wrong, DomainConfig{"example.com", "www"}, "1.2.3.4").error),
            "DNSPod refused the login (-1 Login failed): check id and token in tovra.ini");
  // The fixture's own client has the right token, so the failure for an unknown domain is the
  // service's message alone, without the login text.
  EXPECT_EQ(Set("unknown.example", "www", "1.2.3.4"), "Domain ID invalid");
}

// Record.List replies that stop SetRecord before any update.
TEST_F(DNSPodTest, RecordListFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Error want;
  };
  // A good status for the cases about records, so that the records alone cause the failure.
  const std::string okStatus = R"("status":{"code":"1","message":"ok"})";
  // A want of "" is still a failure: with no status the code stays empty, which is not "1", and
  // there is no message to pass on. So "missing status" makes no update although its record would
  // match. Codes are compared as text, which is why "01" is not success. The HTTP status plays no
  // part here: a 500 with a JSON body is judged by its code, and one with HTML by its decode
  // error.
  const Case cases[] = {
      {"html error page", 500, "<html><body>Internal Server Error</body></html>",
       "decode reply: invalid json"},
      {"truncated json", 200, R"({"status":{"code":"1")", "decode reply: invalid json"},
      {"empty body", 200, "", "decode reply: invalid json"},
      {"top level array", 200, "[]", "decode reply: not a json object"},
      {"top level null", 200, "null", "decode reply: not a json object"},
      {"number in a record", 200,
       "{" + okStatus + R"(,"records":[{"id":103,"name":"www","type":"A","value":"5.6.7.8"}]})",
       "decode reply: member \"id\" is not a string"},
      {"bool in a record", 200,
       "{" + okStatus + R"(,"records":[{"id":"103","name":"www","enabled":true}]})",
       "decode reply: member \"enabled\" is not a string"},
      {"object in a record", 200, "{" + okStatus + R"(,"records":[{"id":"1","mx":{}}]})",
       "decode reply: member \"mx\" is not a string"},
      {"records not an array", 200, "{" + okStatus + R"(,"records":{"id":"1"}})",
       "decode reply: member \"records\" is not an array"},
      {"records a string", 200, "{" + okStatus + R"(,"records":"none"})",
       "decode reply: member \"records\" is not an array"},
      {"record not an object", 200, "{" + okStatus + R"(,"records":["www"]})",
       "decode reply: an item of \"records\" is not an object"},
      {"status not an object", 200, R"({"status":"1","records":[]})",
       "decode reply: member \"status\" is not an object"},
      {"status code a number", 200, R"({"status":{"code":1,"message":"ok"}})",
       "decode reply: member \"code\" is not a string"},
      {"missing status", 200,
       R"({"records":[{"id":"103","name":"www","type":"A","value":"5.6.7.8"}]})", ""},
      {"null status", 200, R"({"status":null,"records":[]})", ""},
      {"status not 1", 200, R"({"status":{"code":"-1","message":"Login failed"}})",
       "DNSPod refused the login (-1 Login failed): check id and token in tovra.ini"},
      {"status not 1 without message", 200, R"({"status":{"code":"9"}})", ""},
      {"status 01", 200, R"({"status":{"code":"01","message":"almost"}})", "almost"},
      {"json error with http 500", 500, R"({"status":{"code":"-8","message":"Busy"}})",
       "DNSPod refused the login (-8 Busy)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Traffic().Clear();
    fake.SetOverride("/Record.List", FakeReply{.status = c.status, .body = c.body});
    EXPECT_EQ(Set("example.com", "www", "1.2.3.4"), c.want);
    // Exactly one list call: none of these failures is tried again, unlike a reply that refuses
    // the request rate.
    EXPECT_EQ(fake.Traffic().Count("/Record.List"), 1);
    EXPECT_EQ(fake.Traffic().Count("/Record.Ddns"), 0);
  }
  EXPECT_EQ(ValueOf("103"), "5.6.7.8");
}

// This override names no path and no body, so only the HTTP status changes: the fake still does
// the work, as the new value of record 103 shows. The client goes by the JSON code, not by the
// 500.
TEST_F(DNSPodTest, JsonReplyWithHttpErrorStatusIsDecoded) {
  fake.SetOverride(FakeReply{.status = 500});
  EXPECT_EQ(Set("example.com", "www", "1.2.3.4"), std::nullopt);
  EXPECT_EQ(ValueOf("103"), "1.2.3.4");
}

TEST_F(DNSPodTest, RecordSelection) {
  struct Case {
    const char* name;
    json records;
    Error want;
    std::string updatedId;  // "" when no Record.Ddns call is expected
  };
  const Case cases[] = {
      {"no records", json::array(), "record not found", ""},
      {"null records", nullptr, "record not found", ""},
      {"another type only",
       json::array({FakeDNSPod::Record("1", "www", "AAAA", "::1"),
                    FakeDNSPod::Record("2", "www", "CNAME", "x.")}),
       "record not found", ""},
      // DNS names compare without regard to case: the record is the section's.
      {"another letter case", json::array({FakeDNSPod::Record("1", "WWW", "A", "5.6.7.8")}),
       std::nullopt, "1"},
      {"type in lower case", json::array({FakeDNSPod::Record("1", "www", "a", "5.6.7.8")}),
       "record not found", ""},
      {"empty id", json::array({FakeDNSPod::Record("", "www", "A", "5.6.7.8")}), "record not found",
       ""},
      {"first of two equal records",
       json::array({FakeDNSPod::Record("1", "www", "A", "5.6.7.8"),
                    FakeDNSPod::Record("2", "www", "A", "9.9.9.9")}),
       std::nullopt, "1"},
      {"first already holds the address",
       json::array({FakeDNSPod::Record("1", "www", "A", "1.2.3.4"),
                    FakeDNSPod::Record("2", "www", "A", "9.9.9.9")}),
       std::nullopt, ""},
      {"a record without an id, which no call can name, is passed over",
       json::array({FakeDNSPod::Record("", "www", "A", "5.6.7.8"),
                    FakeDNSPod::Record("2", "www", "A", "9.9.9.9")}),
       std::nullopt, "2"},
      {"after other names and types",
       json::array({FakeDNSPod::Record("1", "www2", "A", "5.6.7.8"),
                    FakeDNSPod::Record("2", "www", "TXT", "x"),
                    FakeDNSPod::Record("3", "www", "A", "5.6.7.8")}),
       std::nullopt, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Traffic().Clear();
    // Replaces the whole list of the domain, which also undoes the update of the previous round.
    fake.SetRecords("example.com", c.records);
    EXPECT_EQ(Set("example.com", "www", "1.2.3.4"), c.want);
    EXPECT_EQ(fake.Traffic().Count("/Record.List"), 1);
    const std::vector<FakeRequest> ddns = RequestsTo("/Record.Ddns");
    if (c.updatedId.empty()) {
      EXPECT_EQ(ddns.size(), 0u);
      continue;
    }
    ASSERT_EQ(ddns.size(), 1u);
    EXPECT_EQ(ddns[0].form.at("record_id"), c.updatedId);
    for (const json& record : fake.Records("example.com")) {
      // Checks both directions: the chosen record has the new address, and no other record has it.
      const bool updated = record["id"] == c.updatedId;
      EXPECT_EQ(record["value"] == "1.2.3.4", updated) << "record " << record["id"];
    }
  }
}

TEST_F(DNSPodTest, ListWithoutRecordsMemberIsRecordNotFound) {
  // A missing "records" member decodes to an empty list, just as null does, so the good status
  // alone leads to "record not found" and not to a decode error.
  fake.SetOverride("/Record.List", FakeReply{.body = R"({"status":{"code":"1","message":"ok"}})"});
  EXPECT_EQ(Set("example.com", "www", "1.2.3.4"), "record not found");
  EXPECT_EQ(fake.Traffic().Count("/Record.Ddns"), 0);
}

TEST_F(DNSPodTest, DdnsReplies) {
  struct Case {
    const char* name;
    FakeReply reply;
    Error want;
  };
  // Only the code decides. The message of code -15 is dropped for the client's own text, a message
  // that is a number is passed over, and created_at is not read at all. A code of the wrong type
  // or a status that is not an object is a decode error.
  const Case cases[] = {
      {"status not 1",
       {.body = R"({"status":{"code":"-15","message":"Domain locked"}})"},
       "update record error"},
      {"status 1 with http 500",
       {.status = 500, .body = R"({"status":{"code":"1","message":"ok"}})"},
       std::nullopt},
      {"missing status", {.body = R"({"record":{"id":"103"}})"}, "update record error"},
      {"html page",
       {.status = 502, .body = "<html>Bad Gateway</html>"},
       "decode reply: invalid json"},
      {"status code a number",
       {.body = R"({"status":{"code":1}})"},
       "decode reply: member \"code\" is not a string"},
      {"status a list",
       {.body = R"({"status":["1"]})"},
       "decode reply: member \"status\" is not an object"},
      {"other members ignored",
       {.body = R"({"status":{"code":"1","message":5,"created_at":[]},"record":7})"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Traffic().Clear();
    fake.SetOverride("/Record.Ddns", c.reply);
    EXPECT_EQ(Set("example.com", "www", "1.2.3.4"), c.want);
    EXPECT_EQ(fake.Traffic().Count("/Record.Ddns"), 1);
  }
}

TEST(DecodeRecordListTest, MemberNamesMatchExactlyThenIgnoringCase) {
  // "Name" comes before "name" in the first record, so taking the first match that ignores case
  // would give the wrong text. The null value and the absent ttl both leave empty fields, and
  // weight, nested and extra are skipped whatever their type.
  const DecodedRecordList decoded = DecodeRecordList(R"({
        "STATUS": {"Code": "1", "MESSAGE": "ok", "created_at": null, "extra": 5},
        "Records": [
          {"ID": "7", "Name": "case variant", "name": "exact", "tYpE": "A", "value": null,
           "LINE": "默认", "weight": 10, "nested": {"a": [1]}},
          {"NAME": "upper", "Name": "mixed"},
          null
        ],
        "info": {"record_total": 3}
      })");
  ASSERT_EQ(decoded.error, std::nullopt);
  const RecordList* list = &decoded.list;
  EXPECT_EQ(list->Status.Code, "1");
  EXPECT_EQ(list->Status.Message, "ok");
  EXPECT_EQ(list->Status.CreatedAt, "");
  ASSERT_EQ(list->Records.size(), 3u);
  const RecordInfo& first = list->Records[0];
  EXPECT_EQ(first.Id, "7");
  EXPECT_EQ(first.Name, "exact");
  EXPECT_EQ(first.Type, "A");
  EXPECT_EQ(first.Value, "");
  EXPECT_EQ(first.Line, "默认");
  EXPECT_EQ(first.Ttl, "");
  // With several case variants and no exact name, the first in byte order is taken.
  EXPECT_EQ(list->Records[1].Name, "upper");
  // The null item still takes a place in the list, because fillRecordList adds the record before
  // it looks at the item.
  EXPECT_EQ(list->Records[2].Name, "");
}

TEST(DecodeRecordListTest, DecodesEveryRecordMember) {
  // Serves as both input and expectation. It must hold a string for each member named below, since
  // reading an absent key of a const json object is undefined and get throws for another type.
  const json want = FakeDNSPod::Record("103", "www", "A", "5.6.7.8");
  const DecodedRecordList decoded = DecodeRecordList(json{
      {"status", {{"code", "1"}, {"message", "ok"}, {"created_at", "2024-02-29 12:00:30"}}},
      {"records", json::array({FakeDNSPod::Record("101", "@", "A", "9.9.9.9"),
                               want})}}.dump());
  ASSERT_EQ(decoded.error, std::nullopt);
  const RecordList* list = &decoded.list;
  EXPECT_EQ(list->Status.Code, "1");
  EXPECT_EQ(list->Status.Message, "ok");
  EXPECT_EQ(list->Status.CreatedAt, "2024-02-29 12:00:30");
  ASSERT_EQ(list->Records.size(), 2u);
  const RecordInfo& r = list->Records[1];
  // Pairs each JSON name with the field it should fill, apart from the client's own table, so that
  // a field bound to the wrong name shows up when the two values differ.
  const std::pair<std::string, const std::string*> fields[] = {
      {"id", &r.Id},
      {"ttl", &r.Ttl},
      {"value", &r.Value},
      {"enabled", &r.Enabled},
      {"status", &r.Status},
      {"updated_on", &r.UpdatedOn},
      {"name", &r.Name},
      {"line", &r.Line},
      {"line_id", &r.LineId},
      {"type", &r.Type},
      {"monitor_status", &r.MonitorStatus},
      {"remark", &r.Remark},
      {"use_aqb", &r.UseAqb},
      {"mx", &r.Mx},
  };
  for (const auto& [member, field] : fields) {
    EXPECT_EQ(*field, want[member].get<std::string>()) << member;
  }
}

// Valid JSON decodes even where its text or numbers cannot be held as they stand: a lone
// surrogate escape or a byte that is not UTF-8 inside a string becomes U+FFFD, and a number
// beyond double range in a member no record names is skipped like the member itself.
TEST(DecodeRecordListTest, ValidJsonDecodes) {
  // U+FFFD in UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::string record;  // the members of one record beside id "1"
    std::string wantRemark;
  } cases[] = {
      {"lone high surrogate", R"("remark":"\ud800")", fffd},
      {"lone low surrogate", R"("remark":"a\udc00b")", "a" + fffd + "b"},
      {"high surrogate before another escape", R"("remark":"\ud800\u0041")", fffd + "A"},
      {"high surrogate at the end of a pair of highs", R"("remark":"\ud800\ud83d\ude00")",
       fffd + "\xf0\x9f\x98\x80"},
      {"a proper pair stays", R"("remark":"\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"a byte that is not utf-8",
       "\"remark\":\"a\xff\xbc\xd2"
       "b\"",
       "a" + fffd + fffd + fffd + "b"},
      {"a truncated sequence", "\"remark\":\"\xe4\xb8\"", fffd + fffd},
      {"number beyond double range", R"("weight":1e400,"remark":"r")", "r"},
      {"negative number beyond double range", R"("weight":-1E+999,"remark":"r")", "r"},
      {"integer of 400 digits", R"("weight":)" + std::string(400, '9') + R"(,"remark":"r")", "r"},
      {"nested", R"("extra":{"a":[1e400,"\udfff"]},"remark":"r")", "r"},
      {"escaped backslash before u", R"("remark":"\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id stands before the varied members, so the check of Id shows that the rest of the
    // record survives the odd text or number.
    const std::string body = R"({"status":{"code":"1"},"records":[{"id":"1",)" + c.record + "}]}";
    const auto [list, error] = DecodeRecordList(body);
    ASSERT_EQ(error, std::nullopt);
    ASSERT_EQ(list.Records.size(), 1u);
    EXPECT_EQ(list.Records[0].Id, "1");
    EXPECT_EQ(list.Records[0].Remark, c.wantRemark);
  }
}

TEST(DecodeRecordListTest, TextThatIsNotJsonStaysRefused) {
  // The limits of that tolerance. 1e400 is valid JSON, so in the named member ttl it fails for its
  // type, not its syntax. Forms such as 01, 1e and inf break the grammar even in a member nobody
  // reads. In the surrogate case the closing braces fall inside the string, which never ends.
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"number beyond range in a named member", R"({"records":[{"ttl":1e400}]})",
       "decode reply: member \"ttl\" is not a string"},
      {"byte that is not utf-8 outside a string", "{\"status\":\xff}",
       "decode reply: invalid json"},
      {"unterminated string after a surrogate", R"({"status":{"code":"\ud800})",
       "decode reply: invalid json"},
      {"short unicode escape", R"({"status":{"code":"\ud8"}})", "decode reply: invalid json"},
      {"number with a leading zero", R"({"weight":01})", "decode reply: invalid json"},
      {"number without digits", R"({"weight":-})", "decode reply: invalid json"},
      {"number without exponent digits", R"({"weight":1e})", "decode reply: invalid json"},
      {"bare word", R"({"weight":inf})", "decode reply: invalid json"},
      {"truncated after a huge number", R"({"weight":1e400)", "decode reply: invalid json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // want is a plain string, so a reply that decodes without an error fails this check too.
    EXPECT_EQ(DecodeRecordList(c.body).error, c.want);
  }
}

TEST_F(DNSPodTest, ReplyWithALoneSurrogateInARemarkStillUpdates) {
  // The same tolerance through a whole update: the list holds both a lone surrogate and a number
  // beyond double range. Its id 103 is that of the fake's own record, so the Record.Ddns call,
  // which is not overridden, has something to change.
  fake.SetOverride("/Record.List",
                   FakeReply{.body = R"({"status":{"code":"1"},"info":{"total":1e400},"records":[)"
                                     R"({"id":"103","name":"www","type":"A","value":"5.6.7.8",)"
                                     R"("line":"默认","remark":"\ud800"}]})"});
  EXPECT_EQ(Set("example.com", "www", "1.2.3.4"), std::nullopt);
  EXPECT_EQ(ValueOf("103"), "1.2.3.4");
}

// Each body puts the token where a careless error text could pick it up: in text that is not JSON,
// inside a code of the wrong type, and in a valid id beside a name of the wrong type. The errors
// may name the member but not quote its value.
TEST_F(DNSPodTest, DecodeErrorsNeverCarryTheReply) {
  // Replies that quote the request back must not leak it through an error text.
  const std::string bodies[] = {
      "login_token=" + kEncodedToken,
      R"({"status":{"code":[")" + std::string(test::kToken) + R"("]}})",
      R"({"status":{"code":"1"},"records":[{"id":")" + std::string(test::kToken) +
          R"(","name":{}}]})",
  };
  for (const std::string& body : bodies) {
    fake.SetOverride("/Record.List", FakeReply{.body = body});
    const Error error = Set("example.com", "www", "1.2.3.4");
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(hasToken(error));
  }
}

// Four threads share one client and one HttpClient. Two of them may both find the old address and
// both send the update, but all write the same value, so the result does not depend on their
// order.
TEST_F(DNSPodTest, ConcurrentUpdatesOfOneDomain) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later: each thread writes only its own element,
  // so no lock is needed.
  std::vector<Error> errors(4);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([this, &errors, i] {
      // Each thread sets "@", "www", "@" in turn and stops at its first failure, so a later
      // success cannot overwrite the error.
      for (int n = 0; n < 3 && !errors[i]; ++n) {
        errors[i] = Set("example.com", n % 2 ? "www" : "@", "1.2.3.4");
      }
    });
  }
  // All threads are joined before errors is read, since join makes their writes visible here.
  for (std::thread& thread : threads) thread.join();
  for (const Error& error : errors) EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(ValueOf("101"), "1.2.3.4");
  EXPECT_EQ(ValueOf("103"), "1.2.3.4");
}

}  // namespace
}  // namespace tovra
