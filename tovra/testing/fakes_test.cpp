// The fakes of both DNSPod APIs as a client meets them: plain requests over real sockets, so
// that the clients' tests can rely on what the fakes answer.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovra/tc3_signature.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_values.h"

namespace tovra::test {
namespace {

using json = nlohmann::json;

constexpr char kDomain[] = "example.org";
// A domain whose plan has only two lines.
constexpr char kSmallPlan[] = "small.example";

httplib::Result post(int port, const std::string& path, const httplib::Headers& headers,
                     const std::string& body, const std::string& contentType) {
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(TestCaFile().c_str());
  client.enable_server_certificate_verification(true);
  return client.Post(path.c_str(), headers, body, contentType.c_str());
}

json parsed(const httplib::Result& result) {
  if (!result) return json();
  return json::parse(result->body, nullptr, /*allow_exceptions=*/false);
}

// The ids of records in order: their member "id" (legacy API) or "RecordId" (API 3.0), as text.
std::vector<std::string> ids(const json& records, const char* member) {
  std::vector<std::string> out;
  for (const json& record : records) {
    const json id = record.value(member, json());
    out.push_back(id.is_string() ? id.get<std::string>() : id.dump());
  }
  return out;
}

class FakeDNSPodTest : public ::testing::Test {
 protected:
  FakeDNSPodTest() {
    fake.SetRecords(kDomain,
                    json::array({FakeDNSPod::Record("11", "www", "A", "192.0.2.1"),
                                 FakeDNSPod::Record("12", "www", "A", "192.0.2.2", "电信"),
                                 FakeDNSPod::Record("13", "home", "AAAA", "2001:db8::1")}));
    fake.SetRecords(kSmallPlan, json::array());
    fake.SetLines(kSmallPlan, {"默认", "电信"});
  }

  // POSTs form to path with the token, and kDomain unless form names a domain.
  httplib::Result Send(const std::string& path, httplib::Params form) {
    form.emplace("login_token", kToken);
    form.emplace("format", "json");
    if (form.count("domain") == 0) form.emplace("domain", kDomain);
    return post(fake.Port(), path, {}, httplib::detail::params_to_query_str(form),
                "application/x-www-form-urlencoded");
  }
  json Call(const std::string& path, httplib::Params form) {
    return parsed(Send(path, std::move(form)));
  }

  static std::string Code(const json& reply) {
    if (!reply.is_object() || !reply.contains("status")) return "<no status>";
    return reply["status"].value("code", "<none>");
  }

  FakeDNSPod fake{{.loginToken = kToken}};
};

TEST_F(FakeDNSPodTest, CreateThenListShowsTheRecordOnItsLine) {
  struct Case {
    const char* name;
    httplib::Params line;
    std::string wantLine, wantLineId, wantTtl = "600";
  } cases[] = {
      {"by name", {{"record_line", "联通"}}, "联通", "10=1"},
      {"by id", {{"record_line_id", "10=3"}}, "移动", "10=3"},
      {"the id wins", {{"record_line", "电信"}, {"record_line_id", "3=0"}}, "境外", "3=0"},
      {"ttl given", {{"record_line", "默认"}, {"ttl", "120"}}, "默认", "0", "120"},
  };
  std::set<std::string> created;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Params form = c.line;
    form.insert({{"sub_domain", "www"}, {"record_type", "A"}, {"value", "203.0.113.9"}});
    const json reply = Call("/Record.Create", form);
    ASSERT_EQ(Code(reply), "1") << reply.dump();
    const std::string id = reply["record"].value("id", "");
    EXPECT_EQ(reply["record"].value("name", ""), "www");
    EXPECT_TRUE(created.insert(id).second) << "id " << id << " given twice";

    const json listed = Call("/Record.List", {{"sub_domain", "www"}});
    ASSERT_EQ(Code(listed), "1");
    const json record = listed["records"].back();
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(record["value"], "203.0.113.9");
    EXPECT_EQ(record["type"], "A");
    EXPECT_EQ(record["line"], c.wantLine);
    EXPECT_EQ(record["line_id"], c.wantLineId);
    EXPECT_EQ(record["ttl"], c.wantTtl);
    EXPECT_EQ(record["enabled"], "1");
  }
  EXPECT_EQ(fake.Records(kDomain).size(), 3u + std::size(cases));
}

TEST_F(FakeDNSPodTest, CreateRefusals) {
  struct Case {
    const char* name;
    httplib::Params form;
    std::string wantCode;
  } cases[] = {
      {"unknown line name", {{"record_line", "火星"}}, "26"},
      {"unknown line id", {{"record_line_id", "99=9"}}, "26"},
      {"a line outside the plan", {{"domain", kSmallPlan}, {"record_line", "联通"}}, "26"},
      {"no line", {}, "-15"},
      {"no value", {{"record_line", "默认"}, {"value", ""}}, "-15"},
      {"unknown domain", {{"domain", "nowhere.example"}, {"record_line", "默认"}}, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's own fields go first, and the first of a repeated key counts.
    httplib::Params form = c.form;
    form.insert({{"sub_domain", "www"}, {"record_type", "A"}, {"value", "203.0.113.9"}});
    const json reply = Call("/Record.Create", form);
    EXPECT_EQ(Code(reply), c.wantCode) << reply.dump();
    EXPECT_FALSE(reply.contains("record"));
  }
  EXPECT_EQ(fake.Records(kDomain).size(), 3u);
  EXPECT_TRUE(fake.Records(kSmallPlan).empty());
  // The plan's own lines are taken.
  EXPECT_EQ(Code(Call("/Record.Create", {{"domain", kSmallPlan},
                                         {"record_type", "A"},
                                         {"value", "203.0.113.9"},
                                         {"record_line", "电信"}})),
            "1");
  EXPECT_EQ(fake.Records(kSmallPlan)[0]["name"], "@");
}

TEST_F(FakeDNSPodTest, RemoveTakesOnlyThatRecord) {
  EXPECT_EQ(Code(Call("/Record.Remove", {{"record_id", "12"}})), "1");
  EXPECT_EQ(ids(fake.Records(kDomain), "id"), (std::vector<std::string>{"11", "13"}));
  EXPECT_EQ(Code(Call("/Record.Remove", {{"record_id", "12"}})), "8");
  EXPECT_EQ(fake.Records(kDomain).size(), 2u);
}

TEST_F(FakeDNSPodTest, RemarkSetsThatRecordsRemarkOnly) {
  EXPECT_EQ(Code(Call("/Record.Remark", {{"record_id", "12"}, {"remark", "tovra"}})), "1");
  const json listed = Call("/Record.List", {});
  std::vector<std::string> remarks;
  for (const json& record : listed["records"]) remarks.push_back(record.value("remark", ""));
  EXPECT_EQ(remarks, (std::vector<std::string>{"", "tovra", ""}));
  EXPECT_EQ(Code(Call("/Record.Remark", {{"record_id", "99"}, {"remark", "tovra"}})), "8");
}

TEST_F(FakeDNSPodTest, ListFilters) {
  struct Case {
    const char* name;
    httplib::Params filters;
    std::vector<std::string> wantIds;  // none: code "10"
  } cases[] = {
      {"none", {}, {"11", "12", "13"}},
      {"name", {{"sub_domain", "www"}}, {"11", "12"}},
      {"name and line", {{"sub_domain", "www"}, {"record_line", "电信"}}, {"12"}},
      {"line id", {{"record_line_id", "0"}}, {"11", "13"}},
      {"type", {{"record_type", "AAAA"}}, {"13"}},
      {"nothing matches", {{"sub_domain", "www"}, {"record_type", "AAAA"}}, {}},
      {"a line no record is on", {{"record_line_id", "10=1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = Call("/Record.List", c.filters);
    if (c.wantIds.empty()) {
      EXPECT_EQ(Code(reply), "10");
      EXPECT_FALSE(reply.contains("records"));
      continue;
    }
    ASSERT_EQ(Code(reply), "1") << reply.dump();
    EXPECT_EQ(ids(reply["records"], "id"), c.wantIds);
  }
}

TEST_F(FakeDNSPodTest, ChangesSetTheLineGiven) {
  const json ddns = Call("/Record.Ddns", {{"record_id", "11"},
                                          {"sub_domain", "www"},
                                          {"record_line_id", "10=1"},
                                          {"value", "203.0.113.1"}});
  ASSERT_EQ(Code(ddns), "1");
  const json modify = Call("/Record.Modify", {{"record_id", "13"},
                                              {"sub_domain", "home"},
                                              {"record_type", "AAAA"},
                                              {"record_line", "移动"},
                                              {"value", "2001:db8::2"}});
  ASSERT_EQ(Code(modify), "1");
  const json records = fake.Records(kDomain);
  EXPECT_EQ(records[0]["line"], "联通");
  EXPECT_EQ(records[0]["line_id"], "10=1");
  EXPECT_EQ(records[0]["value"], "203.0.113.1");
  EXPECT_EQ(records[2]["line"], "移动");
  EXPECT_EQ(records[2]["line_id"], "10=3");
  EXPECT_EQ(records[1]["line_id"], "10=0");  // untouched
}

TEST_F(FakeDNSPodTest, RepliesForSomeRequestsOnly) {
  fake.SetOverride("/Record.List", {.body = R"({"status":{"code":"-4"}})", .times = 1});
  EXPECT_EQ(Code(Call("/Record.List", {})), "-4");
  EXPECT_EQ(Code(Call("/Record.List", {})), "1");

  // The general reply counts the requests of every path, and none touches the records.
  fake.SetOverride({.status = 503, .body = "down", .times = 2});
  const httplib::Params remove = {{"record_id", "11"}};
  const httplib::Result removed = Send("/Record.Remove", remove);
  const httplib::Result listed = Send("/Record.List", {});
  ASSERT_TRUE(removed && listed);
  EXPECT_EQ(removed->status, 503);
  EXPECT_EQ(listed->status, 503);
  EXPECT_EQ(Code(Call("/Record.Remove", remove)), "1");
  EXPECT_EQ(fake.Records(kDomain).size(), 2u);
}

class FakeTencentDNSPodTest : public ::testing::Test {
 protected:
  FakeTencentDNSPodTest() {
    fake.SetRecords(
        kDomain, json::array({FakeTencentDNSPod::Record(11, "www", "A", "192.0.2.1"),
                              FakeTencentDNSPod::Record(12, "www", "A", "192.0.2.2", 600, "电信"),
                              FakeTencentDNSPod::Record(13, "home", "AAAA", "2001:db8::1")}));
    fake.SetRecords(kSmallPlan, json::array());
    fake.SetLines(kSmallPlan, {"默认", "电信"});
  }

  // The signed request of action with params (Domain kDomain unless given): the "Response".
  json Call(const std::string& action, json params) {
    if (!params.contains("Domain")) params["Domain"] = kDomain;
    const std::string body = params.dump();
    const std::string host = "127.0.0.1:" + std::to_string(fake.Port());
    const std::string contentType = "application/json; charset=utf-8";
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const Tc3Signature signature = SignTc3(
        {.service = "dnspod",
         .timestamp = now,
         .headers = {{"Content-Type", contentType}, {"Host", host}, {"X-TC-Action", action}},
         .payload = body},
        kSecretId, kSecretKey);
    const httplib::Headers headers = {{"Authorization", signature.authorization},
                                      {"Host", host},
                                      {"X-TC-Action", action},
                                      {"X-TC-Timestamp", std::to_string(now)},
                                      {"X-TC-Version", "2021-03-23"}};
    const json reply = parsed(post(fake.Port(), "/", headers, body, contentType));
    return reply.is_object() && reply.contains("Response") ? reply["Response"] : json();
  }

  // The reply's error code; "" for a success.
  static std::string ErrorCode(const json& response) {
    if (!response.is_object()) return "<no reply>";
    return response.contains("Error") ? response["Error"].value("Code", "<none>") : "";
  }

  FakeTencentDNSPod fake{{.secretId = kSecretId, .secretKey = kSecretKey}};
};

TEST_F(FakeTencentDNSPodTest, CreateThenListShowsTheRecordOnItsLine) {
  struct Case {
    const char* name;
    json params;
    std::string wantName, wantLine, wantLineId;
    std::int64_t wantTtl = 600;
    std::string wantRemark = "";
  } cases[] = {
      {"by name", {{"SubDomain", "www"}, {"RecordLine", "联通"}}, "www", "联通", "10=1"},
      {"by id", {{"SubDomain", "www"}, {"RecordLineId", "10=3"}}, "www", "移动", "10=3"},
      {"the id wins",
       {{"SubDomain", "www"}, {"RecordLine", "电信"}, {"RecordLineId", "3=0"}},
       "www",
       "境外",
       "3=0"},
      {"no name, a TTL", {{"RecordLine", "默认"}, {"TTL", 120}}, "@", "默认", "0", 120},
      {"a remark",
       {{"SubDomain", "www"}, {"RecordLine", "默认"}, {"Remark", "tovra"}},
       "www",
       "默认",
       "0",
       600,
       "tovra"},
  };
  std::set<std::uint64_t> created;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json params = c.params;
    params["RecordType"] = "A";
    params["Value"] = "203.0.113.9";
    const json reply = Call("CreateRecord", params);
    ASSERT_TRUE(reply["RecordId"].is_number_unsigned()) << reply.dump();
    const auto id = reply["RecordId"].get<std::uint64_t>();
    EXPECT_TRUE(created.insert(id).second) << "RecordId " << id << " given twice";

    const json listed = Call("DescribeRecordList", {{"Subdomain", c.wantName}});
    ASSERT_EQ(ErrorCode(listed), "") << listed.dump();
    const json record = listed["RecordList"].back();
    EXPECT_EQ(record["RecordId"], id);
    EXPECT_EQ(record["Value"], "203.0.113.9");
    EXPECT_EQ(record["Line"], c.wantLine);
    EXPECT_EQ(record["LineId"], c.wantLineId);
    EXPECT_EQ(record["TTL"], c.wantTtl);
    EXPECT_EQ(record["Remark"], c.wantRemark);
  }
  EXPECT_EQ(fake.Records(kDomain).size(), 3u + std::size(cases));
}

TEST_F(FakeTencentDNSPodTest, CreateRefusals) {
  struct Case {
    const char* name;
    json params;
    std::string wantCode;
  } cases[] = {
      {"unknown line name", {{"RecordLine", "火星"}}, "InvalidParameter.RecordLineInvalid"},
      {"unknown line id", {{"RecordLineId", "99=9"}}, "InvalidParameter.RecordLineInvalid"},
      {"a line outside the plan",
       {{"Domain", kSmallPlan}, {"RecordLine", "联通"}},
       "InvalidParameter.RecordLineInvalid"},
      {"no line", json::object(), "MissingParameter"},
      {"unknown domain",
       {{"Domain", "nowhere.example"}, {"RecordLine", "默认"}},
       "InvalidParameterValue.DomainNotExists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json params = c.params;
    params.update({{"SubDomain", "www"}, {"RecordType", "A"}, {"Value", "203.0.113.9"}});
    const json reply = Call("CreateRecord", params);
    EXPECT_EQ(ErrorCode(reply), c.wantCode) << reply.dump();
    EXPECT_FALSE(reply.contains("RecordId"));
  }
  EXPECT_EQ(fake.Records(kDomain).size(), 3u);
  EXPECT_TRUE(fake.Records(kSmallPlan).empty());
  const json taken = Call("CreateRecord", {{"Domain", kSmallPlan},
                                           {"RecordType", "A"},
                                           {"Value", "203.0.113.9"},
                                           {"RecordLine", "电信"}});
  EXPECT_EQ(ErrorCode(taken), "") << taken.dump();
  EXPECT_EQ(fake.Records(kSmallPlan).size(), 1u);
}

TEST_F(FakeTencentDNSPodTest, DeleteTakesOnlyThatRecord) {
  const json deleted = Call("DeleteRecord", {{"RecordId", 12}});
  EXPECT_EQ(ErrorCode(deleted), "") << deleted.dump();
  EXPECT_EQ(ids(fake.Records(kDomain), "RecordId"), (std::vector<std::string>{"11", "13"}));
  const json again = Call("DeleteRecord", {{"RecordId", 12}});
  EXPECT_EQ(ErrorCode(again), "InvalidParameter.RecordIdInvalid");
  EXPECT_EQ(again["Error"]["Message"], "记录编号错误。");
  EXPECT_EQ(fake.Records(kDomain).size(), 2u);
}

TEST_F(FakeTencentDNSPodTest, ListFilters) {
  struct Case {
    const char* name;
    json filters;
    std::vector<std::string> wantIds;  // none: ResourceNotFound.NoDataOfRecord
  } cases[] = {
      {"name", {{"Subdomain", "www"}}, {"11", "12"}},
      {"line", {{"RecordLine", "电信"}}, {"12"}},
      {"line id and name", {{"RecordLineId", "0"}, {"Subdomain", "www"}}, {"11"}},
      {"a line no record is on", {{"RecordLine", "境外"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = Call("DescribeRecordList", c.filters);
    if (c.wantIds.empty()) {
      EXPECT_EQ(ErrorCode(reply), "ResourceNotFound.NoDataOfRecord");
      continue;
    }
    ASSERT_EQ(ErrorCode(reply), "") << reply.dump();
    EXPECT_EQ(ids(reply["RecordList"], "RecordId"), c.wantIds);
  }
}

TEST_F(FakeTencentDNSPodTest, ModifySetsTheLineGiven) {
  const json reply = Call(
      "ModifyDynamicDNS",
      {{"RecordId", 11}, {"SubDomain", "www"}, {"RecordLineId", "10=1"}, {"Value", "203.0.113.1"}});
  ASSERT_EQ(ErrorCode(reply), "") << reply.dump();
  const json record = fake.Records(kDomain)[0];
  EXPECT_EQ(record["Line"], "联通");
  EXPECT_EQ(record["LineId"], "10=1");
  EXPECT_EQ(record["Value"], "203.0.113.1");
}

TEST_F(FakeTencentDNSPodTest, RefusedOnceThenTheRealAnswer) {
  fake.SetOverride("CreateRecord",
                   {.body = R"({"Response":{"Error":{"Code":"RequestLimitExceeded",)"
                            R"("Message":"too many"},"RequestId":"r"}})",
                    .times = 1});
  const json params = {{"RecordType", "A"}, {"Value", "203.0.113.9"}, {"RecordLine", "默认"}};
  EXPECT_EQ(ErrorCode(Call("CreateRecord", params)), "RequestLimitExceeded");
  EXPECT_EQ(fake.Records(kDomain).size(), 3u);
  EXPECT_EQ(ErrorCode(Call("CreateRecord", params)), "");
  EXPECT_EQ(fake.Records(kDomain).size(), 4u);
}

}  // namespace
}  // namespace tovra::test
