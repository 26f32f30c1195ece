#include "tovra/record_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tovra/api_shared.h"
#include "tovra/dnspod.h"
#include "tovra/record_plan.h"
#include "tovra/tencent_dnspod.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/record_writes.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_values.h"

namespace tovra {
namespace {

using json = nlohmann::json;
using test::FakeReply;

enum class Api { kLegacy, kTencent };

// A record as a test sets it up: id, name, type, value, line.
struct Given {
  int id;
  std::string name;
  std::string type;
  std::string value;
  std::string line;
  std::string remark = "";  // "tovra" on a record of tovra's own
};

constexpr char kDomain[] = "example.com";

// The same calls, through either API's client against its fake.
class RecordApiTest : public testing::TestWithParam<Api> {
 protected:
  // The fake has to exist before the client, which is given the fake's BaseUrl(). The pointer to
  // the other fake stays null for the whole test.
  void SetUp() override {
    if (GetParam() == Api::kLegacy) {
      legacy =
          std::make_unique<test::FakeDNSPod>(test::FakeDNSPodOptions{.loginToken = test::kToken});
      client = std::make_unique<DNSPod>(test::kToken, legacy->BaseUrl(), http);
    } else {
      tencent = std::make_unique<test::FakeTencentDNSPod>(test::FakeTencentDNSPodOptions{
          .secretId = test::kSecretId, .secretKey = test::kSecretKey});
      client = std::make_unique<TencentDNSPod>(test::kSecretId, test::kSecretKey,
                                               tencent->BaseUrl(), http);
    }
  }
  // Ends the client while the fake and http still exist. The member order gives the same result,
  // as client is declared last and so destroyed first; keep it last if members are added.
  void TearDown() override { client.reset(); }

  // A reply of the client's API in its words: the legacy API's body or API 3.0's, given times
  // (every time when 0).
  FakeReply Says(const char* legacyBody, const char* api3Body, int times = 0) const {
    return FakeReply{.status = 200, .body = legacy ? legacyBody : api3Body, .times = times};
  }

  // Answers every call of the client's API to a path (legacy) or an action (API 3.0) with reply.
  void Answer(const std::string& path, const std::string& action, const FakeReply& reply) {
    if (legacy) {
      legacy->SetOverride(path, reply);
    } else {
      tencent->SetOverride(action, reply);
    }
  }

  void Give(const std::vector<Given>& records) {
    json list = json::array();
    for (const Given& r : records) {
      json item =
          legacy ? test::FakeDNSPod::Record(std::to_string(r.id), r.name, r.type, r.value, r.line)
                 : test::FakeTencentDNSPod::Record(r.id, r.name, r.type, r.value, 600, r.line);
      item[legacy ? "remark" : "Remark"] = r.remark;
      list.push_back(item);
    }
    if (legacy) {
      legacy->SetRecords(kDomain, list);
    } else {
      tencent->SetRecords(kDomain, list);
    }
  }

  // "value@line" of every record of the name and type, as the client lists them.
  std::vector<std::string> Listed(const std::string& name, const std::string& type = "A") {
    const FoundRecords found = client->ListRecords(
        DomainConfig{kDomain, name, type == "AAAA" ? IpFamily::kV6 : IpFamily::kV4});
    EXPECT_FALSE(found.error) << found.error->text;
    std::vector<std::string> out;
    for (const ApiRecord& record : found.records) out.push_back(record.value + "@" + record.line);
    return out;
  }

  // "value remark" of every A record of www, as the client lists them, sorted.
  std::vector<std::string> Remarked() {
    const FoundRecords found = client->ListRecords(DomainConfig{kDomain, "www"});
    EXPECT_FALSE(found.error) << found.error->text;
    std::vector<std::string> out;
    for (const ApiRecord& record : found.records) out.push_back(record.value + " " + record.remark);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Calls that write: changes, creations and deletions.
  int Writes() const {
    // Counts requests that arrived, whether or not they succeeded, so a refused call and its retry
    // count as two. The legacy API has two calls that change a record, and both are included.
    if (legacy) {
      const test::FakeTraffic& t = legacy->Traffic();
      return t.Count("/Record.Ddns") + t.Count("/Record.Modify") + t.Count("/Record.Create") +
             t.Count("/Record.Remove");
    }
    const test::FakeTraffic& t = tencent->Traffic();
    return t.Count("ModifyDynamicDNS") + t.Count("CreateRecord") + t.Count("DeleteRecord");
  }

  static DomainConfig Section(const std::string& line, bool create = false,
                              std::vector<std::string> interfaces = {}) {
    DomainConfig entry{kDomain, "www"};
    entry.Line = line;
    entry.create = create;
    entry.interfaces = std::move(interfaces);
    return entry;
  }

  std::unique_ptr<test::FakeDNSPod> legacy;
  std::unique_ptr<test::FakeTencentDNSPod> tencent;
  HttpClient http{test::TestHttpOptions()};
  std::unique_ptr<RecordApi> client;
};

TEST_P(RecordApiTest, ALineSelectsItsRecordAndKeepsIt) {
  Give({{1, "www", "A", "192.0.2.1", "电信"},
        {2, "www", "A", "192.0.2.2", "联通"},
        {3, "www", "AAAA", "2001:db8::1", "联通"}});
  const test::RecordWrite write = test::SetRecord(*client, Section("联通"), test::kIp);
  ASSERT_FALSE(write.error) << write.error->text;
  EXPECT_TRUE(write.changed);
  EXPECT_EQ(write.previous, "192.0.2.2");
  EXPECT_EQ(Listed("www"),
            (std::vector<std::string>{"192.0.2.1@电信", std::string(test::kIp) + "@联通"}));
  EXPECT_EQ(Listed("www", "AAAA"), std::vector<std::string>{"2001:db8::1@联通"});

  const test::RecordWrite again = test::SetRecord(*client, Section("联通"), test::kIp);
  EXPECT_FALSE(again.error);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(Writes(), 1) << "no call writes a value the record holds";

  const test::RecordWrite missing = test::SetRecord(*client, Section("移动"), test::kIp);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text,
            "no A record of www.example.com on line 移动 (records on: 电信, 联通)");
}

// DNS names compare without regard to case: a section's "WWW" is DNSPod's "www", changed in
// place, never made again beside it.
TEST_P(RecordApiTest, ANameInAnotherCaseIsTheSameRecord) {
  Give({{1, "www", "A", "192.0.2.1", "默认"}});
  DomainConfig entry = Section("", /*create=*/true);
  entry.Prefix = "WWW";
  const test::RecordWrite write = test::SetRecord(*client, entry, test::kIp);
  ASSERT_FALSE(write.error) << write.error->text;
  EXPECT_TRUE(write.changed);
  EXPECT_EQ(write.previous, "192.0.2.1");
  EXPECT_EQ(Listed("www"), std::vector<std::string>{std::string(test::kIp) + "@默认"});
  EXPECT_EQ(Writes(), 1);
}

TEST_P(RecordApiTest, CreatedOnItsLineOnlyWhenAsked) {
  Give({{1, "www", "A", "192.0.2.1", "默认"}});
  EXPECT_TRUE(test::SetRecord(*client, Section("电信"), test::kIp).error) << "not without create = yes";
  EXPECT_EQ(Writes(), 0);

  const test::RecordWrite created = test::SetRecord(*client, Section("电信", true), test::kIp);
  ASSERT_FALSE(created.error) << created.error->text;
  EXPECT_TRUE(created.changed);
  EXPECT_EQ(Listed("www"),
            (std::vector<std::string>{"192.0.2.1@默认", std::string(test::kIp) + "@电信"}));

  if (legacy) {
    legacy->SetLines(kDomain, {"默认"});
  } else {
    tencent->SetLines(kDomain, {"默认"});
  }
  const test::RecordWrite unknown = test::SetRecord(*client, Section("联通", true), test::kIp);
  ASSERT_TRUE(unknown.error);
  // The same story as without create = yes, with the lines the name has records on.
  EXPECT_EQ(unknown.error->text,
            "no A record of www.example.com on line 联通 (records on: 默认, 电信): DNSPod does not "
            "know line \"联通\" for example.com (its plan decides the lines)");
}

// A list refused for a domain the account does not have: a host part in the domain is named
// as the prefix it most likely is.
TEST_P(RecordApiTest, ADomainWithAHostPartIsNamed) {
  Give({{1, "www", "A", "192.0.2.1", "默认"}});
  const struct {
    std::string domain;
    std::string prefix;
    std::string want;  // empty: the API's own words
  } cases[] = {
      {"www.example.com", "@",
       "DNSPod has no domain www.example.com: is \"www\" a prefix? write domain = example.com "
       "and prefix = www"},
      {"www.example.com", "home",
       "DNSPod has no domain www.example.com: is \"www\" a prefix? write domain = example.com "
       "and prefix = home.www"},
      {"nas.example.com.cn", "@",
       "DNSPod has no domain nas.example.com.cn: is \"nas\" a prefix? write domain = "
       "example.com.cn and prefix = nas"},
      {"example.com.cn", "@", ""},
      {"example.org", "www", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const FoundRecords found = client->ListRecords(DomainConfig{c.domain, c.prefix});
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->kind, ApiErrorKind::kAnswer);
    if (c.want.empty()) {
      EXPECT_EQ(found.error->text.find("DNSPod has no domain"), std::string::npos);
    } else {
      EXPECT_EQ(found.error->text, c.want);
    }
  }
}

TEST_P(RecordApiTest, AnAddressSetTouchesOnlyItsOwnRecords) {
  Give({{1, "www", "A", "192.0.2.1", "默认", kOwnRemark},
        {2, "www", "A", "192.0.2.2", "默认", kOwnRemark},
        {3, "www", "A", "192.0.2.3", "默认", kOwnRemark},
        {4, "www", "A", "192.0.2.4", "电信", kOwnRemark},
        {5, "www", "AAAA", "2001:db8::1", "默认"},
        {6, "www2", "A", "192.0.2.6", "默认"}});
  const DomainConfig set = Section("", false, {"up1", "up2"});
  const std::vector<std::string> wanted{"192.0.2.2", test::kIp};
  FoundRecords found = client->ListRecords(set);
  ASSERT_FALSE(found.error);
  const PlanResult done = CarryOut(*client, set, PlanRecords(set, found.records, wanted));
  ASSERT_FALSE(done.error) << done.error->text;
  EXPECT_EQ(done.done.size(), 2u) << "one change, one deletion";
  EXPECT_EQ(Listed("www"), (std::vector<std::string>{std::string(test::kIp) + "@默认",
                                                     "192.0.2.2@默认", "192.0.2.4@电信"}));
  EXPECT_EQ(Listed("www", "AAAA"), std::vector<std::string>{"2001:db8::1@默认"});
  EXPECT_EQ(Listed("www2"), std::vector<std::string>{"192.0.2.6@默认"});
}

// What the set makes carries the remark; its own records are changed and deleted, and a
// record of its name, type and line without the remark keeps its value and gains none.
TEST_P(RecordApiTest, ASetWorksOnlyOnTheRecordsWithItsRemark) {
  Give({{1, "www", "A", "192.0.2.1", "默认", kOwnRemark},
        {2, "www", "A", "192.0.2.2", "默认", kOwnRemark},
        {3, "www", "A", "192.0.2.3", "默认", kOwnRemark},
        {4, "www", "A", "192.0.2.9", "默认"}});
  const DomainConfig set = Section("", false, {"up1", "up2"});
  const std::vector<std::string> wanted{"192.0.2.1", test::kIp};
  FoundRecords found = client->ListRecords(set);
  ASSERT_FALSE(found.error);
  const RecordPlan plan = PlanRecords(set, found.records, wanted);
  ASSERT_EQ(plan.leftAlone.size(), 1u);
  EXPECT_EQ(plan.leftAlone.front().id, "4");
  const PlanResult done = CarryOut(*client, set, plan);
  ASSERT_FALSE(done.error) << done.error->text;
  EXPECT_EQ(Remarked(), (std::vector<std::string>{"192.0.2.1 tovra", "192.0.2.9 ",
                                                  std::string(test::kIp) + " tovra"}));
  EXPECT_EQ(Writes(), 2) << "one change, one deletion, nothing created";

  // A single record is made with the remark too (create = yes).
  Give({});
  const test::RecordWrite created = test::SetRecord(*client, Section("电信", true), test::kIp);
  ASSERT_FALSE(created.error) << created.error->text;
  EXPECT_EQ(Remarked(), std::vector<std::string>{std::string(test::kIp) + " tovra"});
}

// The legacy API makes the record, then gives it the remark: a record whose remark is refused
// goes again, so that no record of tovra's is left without it, and the failure says so.
TEST_P(RecordApiTest, ARecordWhoseRemarkIsRefusedGoesAgain) {
  if (!legacy) GTEST_SKIP() << "API 3.0 makes the record with its remark in one call";
  Give({});
  legacy->SetOverride(
      "/Record.Remark",
      FakeReply{.status = 200, .body = R"({"status":{"code":"8","message":"Record ID invalid"}})"});
  const test::RecordWrite created = test::SetRecord(*client, Section("电信", true), test::kIp);
  ASSERT_TRUE(created.error);
  EXPECT_EQ(created.error->text,
            std::string("remark record error: the record of ") + test::kIp + " was removed again");
  EXPECT_TRUE(Listed("www").empty());
}

// The list asks for a page at a time and follows the pages to the total: a name with more
// records than a page has its record on the third page found and changed, nothing created.
TEST_P(RecordApiTest, EveryPageOfTheListIsRead) {
  std::vector<Given> given;
  for (int id = 1; id <= 250; ++id) given.push_back({id, "www", "A", "192.0.2.9", "电信"});
  given.push_back({251, "www", "A", "192.0.2.1", "默认"});
  given.push_back({252, "www2", "A", "192.0.2.1", "默认"});
  Give(given);
  const test::RecordWrite write = test::SetRecord(*client, Section("默认", true), test::kIp);
  ASSERT_FALSE(write.error) << write.error->text;
  EXPECT_EQ(write.previous, "192.0.2.1");
  EXPECT_EQ(Writes(), 1) << "one change, nothing created";
  const test::FakeTraffic& traffic = legacy ? legacy->Traffic() : tencent->Traffic();
  EXPECT_EQ(traffic.Count(legacy ? "/Record.List" : "DescribeRecordList"), 3);
  EXPECT_EQ(Listed("www").size(), 251u);
}

// A creation the domain's plan refuses is named as such, and the set keeps the records it has.
TEST_P(RecordApiTest, ThePlansLimitOfRecordsIsNamed) {
  Give({{1, "www", "A", "192.0.2.1", "默认"}});
  const FakeReply full = Says(
      R"({"status":{"code":"25","message":"Records number of round-robin limit"}})",
      R"({"Response":{"Error":{"Code":"LimitExceeded.ARecordCountLimit","Message":"limit"},"RequestId":"r"}})");
  Answer("/Record.Create", "CreateRecord", full);
  const DomainConfig set = Section("", false, {"up1", "up2"});
  FoundRecords found = client->ListRecords(set);
  ASSERT_FALSE(found.error);
  const PlanResult done =
      CarryOut(*client, set, PlanRecords(set, found.records, {"192.0.2.1", test::kIp}));
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->text,
            "DNSPod's plan for example.com allows no more A records for www on line 默认");
  EXPECT_EQ(Listed("www"), std::vector<std::string>{"192.0.2.1@默认"});
}

// A reply past the cap is refused as such, whatever it holds.
TEST_P(RecordApiTest, AnOversizedReplyIsRefused) {
  Give({{1, "www", "A", "192.0.2.1", "默认"}});
  const FakeReply huge{.status = 200, .body = std::string(kMaxApiReplyBytes + 1, ' ')};
  Answer("/Record.List", "DescribeRecordList", huge);
  const FoundRecords found = client->ListRecords(Section(""));
  ASSERT_TRUE(found.error);
  EXPECT_TRUE(found.error->text.ends_with(": reply body larger than 2097152 bytes"))
      << found.error->text;
  EXPECT_EQ(found.error->kind, ApiErrorKind::kTransport);
}

TEST_P(RecordApiTest, ARateLimitOnceIsWaitedOut) {
  Give({{1, "www", "A", "192.0.2.1", "默认"}});
  const FakeReply limited = Says(
      R"({"status":{"code":"-1000","message":"Too many requests"}})",
      R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"slow down"},"RequestId":"r"}})",
      1);
  if (legacy) {
    legacy->SetOverride("/Record.Ddns", limited);
    // The HTTP form of the same answer, on the list.
    legacy->SetOverride("/Record.List", FakeReply{.status = 429, .body = "", .times = 1});
  } else {
    tencent->SetOverride("ModifyDynamicDNS", limited);
  }
  const test::RecordWrite write = test::SetRecord(*client, Section(""), test::kIp);
  ASSERT_FALSE(write.error) << write.error->text;
  EXPECT_TRUE(write.changed);
  EXPECT_EQ(Listed("www"), std::vector<std::string>{std::string(test::kIp) + "@默认"});
  EXPECT_EQ(Writes(), 2) << "the refused call and its retry";
}

INSTANTIATE_TEST_SUITE_P(BothApis, RecordApiTest, testing::Values(Api::kLegacy, Api::kTencent),
                         [](const testing::TestParamInfo<Api>& info) {
                           // These names become part of the test names, where GoogleTest accepts
                           // only letters and digits, and they must differ from each other.
                           return info.param == Api::kLegacy ? "Legacy" : "Api3";
                         });

}  // namespace
}  // namespace tovra
