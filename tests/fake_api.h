#ifndef TESTS_FAKE_API_H_
#define TESTS_FAKE_API_H_

// The fake of either DNSPod API behind one face, for the process tests that run against both:
// the legacy token API (FakeDNSPod) and API 3.0 (FakeTencentDNSPod), with the made-up
// credentials of tests/process_test.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/process_test.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/fake_traffic.h"

namespace tovra::test {

enum class Api { kLegacy, kApi3 };

// The test name suffix of each API, for INSTANTIATE_TEST_SUITE_P.
inline std::string NameOf(const ::testing::TestParamInfo<Api>& info) {
  return info.param == Api::kLegacy ? "Legacy" : "Api3";
}

// One record of example.com as a test sets it up.
struct TestRecord {
  std::string name;
  std::string value;
  int ttl = 600;
  std::string type = "A";
  std::string line = "默认";
  std::string remark = "";  // "tovra" on a record of tovra's own
};

// The fake of either API behind what the tests ask of both. Not copyable.
class FakeApi {
 public:
  explicit FakeApi(Api api) : api(api) {
    if (api == Api::kLegacy) {
      legacy = std::make_unique<FakeDNSPod>(
          test::FakeDNSPodOptions{.loginToken = std::string(kTokenId) + "," + kTokenSecret});
    } else {
      api3 = std::make_unique<FakeTencentDNSPod>(
          test::FakeTencentDNSPodOptions{.secretId = kSecretId, .secretKey = kSecretKey});
    }
  }

  std::string BaseUrl() const { return legacy ? legacy->BaseUrl() : api3->BaseUrl(); }
  int Port() const { return legacy ? legacy->Port() : api3->Port(); }
  // The path of every call: the legacy API's Record.List, API 3.0's one path.
  std::string ListPath() const { return legacy ? "/Record.List" : "/"; }
  // Answers every request with reply.
  void SetOverride(const FakeReply& reply) {
    if (legacy) {
      legacy->SetOverride(reply);
    } else {
      api3->SetOverride(reply);
    }
  }

  void SetRecords(const std::vector<TestRecord>& records) {
    json list = json::array();
    int id = 11;
    for (const TestRecord& record : records) {
      if (legacy) {
        json item = FakeDNSPod::Record(std::to_string(id++), record.name, record.type, record.value,
                                       record.line);
        item["ttl"] = std::to_string(record.ttl);
        item["remark"] = record.remark;
        list.push_back(item);
      } else {
        json item = FakeTencentDNSPod::Record(id++, record.name, record.type, record.value,
                                              record.ttl, record.line);
        item["Remark"] = record.remark;
        list.push_back(item);
      }
    }
    if (legacy) {
      legacy->SetRecords("example.com", list);
    } else {
      api3->SetRecords("example.com", list);
    }
  }

  // Calls hook with every request before it is answered; the legacy API's fake only.
  void SetRequestHook(std::function<void(const FakeRequest&)> hook) {
    if (legacy) legacy->SetRequestHook(std::move(hook));
  }

  // The named record's value as the fake holds it now; null when there is none.
  json ValueOf(const std::string& name) const { return memberOf(name, "value", "Value"); }
  // The named record's TTL as the fake holds it.
  json TtlOf(const std::string& name) const { return memberOf(name, "ttl", "TTL"); }

  // The requests, connections and refusals the fake has seen.
  test::FakeTraffic& Traffic() { return legacy ? legacy->Traffic() : api3->Traffic(); }
  const test::FakeTraffic& Traffic() const { return legacy ? legacy->Traffic() : api3->Traffic(); }
  // Calls that look records up (Record.List, DescribeRecordList), and that change one
  // (Record.Ddns, ModifyDynamicDNS).
  int Lists() const { return Traffic().Count(legacy ? "/Record.List" : "DescribeRecordList"); }
  int Changes() const { return Traffic().Count(legacy ? "/Record.Ddns" : "ModifyDynamicDNS"); }
  // Calls that write a record: a change (Record.Modify too), a creation or a deletion.
  int Writes() const {
    // Each fake names its calls its own way: by path, or by action.
    int writes = 0;
    for (const char* call : {"/Record.Ddns", "/Record.Modify", "/Record.Create", "/Record.Remove",
                             "ModifyDynamicDNS", "CreateRecord", "DeleteRecord"}) {
      writes += Traffic().Count(call);
    }
    return writes;
  }

  // The values the fake holds for the records of name, type and line, sorted; with remark,
  // only those of the records that carry it.
  std::vector<std::string> Values(const std::string& name, const std::string& type,
                                  const std::string& line,
                                  const std::optional<std::string>& remark = std::nullopt) const {
    const json records = legacy ? legacy->Records("example.com") : api3->Records("example.com");
    auto member = [this](const json& record, const char* legacyMember, const char* api3Member) {
      return record.value(legacy ? legacyMember : api3Member, "");
    };
    std::vector<std::string> values;
    for (const json& record : records) {
      if (member(record, "name", "Name") == name && member(record, "type", "Type") == type &&
          member(record, "line", "Line") == line &&
          (!remark || member(record, "remark", "Remark") == *remark)) {
        values.push_back(member(record, "value", "Value"));
      }
    }
    std::sort(values.begin(), values.end());
    return values;
  }

 private:
  json memberOf(const std::string& name, const char* legacyMember, const char* api3Member) const {
    const json records = legacy ? legacy->Records("example.com") : api3->Records("example.com");
    for (const json& record : records) {
      if (record[legacy ? "name" : "Name"] == name) {
        return record[legacy ? legacyMember : api3Member];
      }
    }
    return nullptr;
  }

  const Api api;
  std::unique_ptr<FakeDNSPod> legacy;
  std::unique_ptr<FakeTencentDNSPod> api3;
};

}  // namespace tovra::test

#endif  // TESTS_FAKE_API_H_
