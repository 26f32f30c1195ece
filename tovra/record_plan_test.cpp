/*
 * Checks the plans PlanRecords makes and the texts of LineChoiceNote and LeftAloneText on records
 * built by hand, without any API. The helpers record, own and section share defaults that fit
 * together, www in example.com with type A, so a case spells out only what it varies. callsOf
 * turns a plan into short strings, which lets the tables state the expected calls and their order.
 */
#include "tovra/record_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

using Kind = PlannedCall::Kind;

// Sets no remark, so an address set treats the result as the user's. lineId stays unset as well,
// which is why the case matching by id writes its ApiRecord out in full.
ApiRecord record(const std::string& id, const std::string& value, const std::string& line = "默认",
                 const std::string& name = "www", const std::string& type = "A") {
  return ApiRecord{.id = id, .name = name, .type = type, .value = value, .line = line};
}

// A record tovra made: it carries the remark.
ApiRecord own(const std::string& id, const std::string& value, const std::string& line = "默认",
              const std::string& name = "www", const std::string& type = "A") {
  ApiRecord made = record(id, value, line, name, type);
  made.remark = kOwnRemark;
  return made;
}

// Passing interfaces is how the cases ask for an address set; without them the section keeps a
// single record. Prefix, Type and linesOfOthers have no parameter, so cases that need them set
// them on the result.
DomainConfig section(std::string line = "", std::vector<std::string> interfaces = {},
                     bool create = false) {
  DomainConfig entry{"example.com", "www"};
  entry.Line = std::move(line);
  entry.interfaces = std::move(interfaces);
  entry.create = create;
  return entry;
}

// What a plan asks for, as "change 1 to X", "create X", "delete 2": order and all.
std::vector<std::string> callsOf(const RecordPlan& plan) {
  std::vector<std::string> calls;
  for (const PlannedCall& call : plan.calls) {
    switch (call.kind) {
      case Kind::kChange:
        // Names the record by id, not value, so a case shows which one was picked even when
        // several hold the same address.
        calls.push_back("change " + call.record.id + " to " + call.value);
        break;
      case Kind::kCreate:
        calls.push_back("create " + call.value);
        break;
      case Kind::kDelete:
        calls.push_back("delete " + call.record.id);
        break;
    }
  }
  return calls;
}

// No expectation mentions these names; the cases use them only to turn a section into an address
// set.
const std::vector<std::string> kUplinks{"up1", "up2"};

TEST(RecordPlanTest, CallsForEachKindOfSection) {
  struct Case {
    // Printed by SCOPED_TRACE when a check fails, to tell which row of the table it was.
    const char* name;
    DomainConfig entry;
    std::vector<ApiRecord> found;
    std::vector<std::string> wanted;
    std::vector<std::string> wantCalls;
    // Spelled as the record has it, not in canonical form.
    std::vector<std::string> wantHeld;
    // Empty means that the plan must carry no error.
    std::string wantError;
  };
  // Two neighbouring cases differ by create: with no record on the section's line, one expects the
  // text listing the other lines and no call, the other a creation. In the last case both records
  // stay but held is empty, because PlanRecords returns before it compares anything.
  const Case cases[] = {
      {"one record holding the address: no call",
       section(),
       {record("1", "203.0.113.7")},
       {"203.0.113.7"},
       {},
       {"203.0.113.7"},
       ""},
      {"a name in another case is the same name: changed, not created beside it",
       [] {
         DomainConfig entry = section("", {}, true);
         entry.Prefix = "WWW";
         return entry;
       }(),
       {record("1", "192.0.2.1")},
       {"203.0.113.7"},
       {"change 1 to 203.0.113.7"},
       {},
       ""},
      {"without line, the first record on a line no other section names",
       [] {
         // Record 1 comes first but lies on 电信, which another section names, so it is passed over
         // and record 2 is changed. Without this setting the plan would change record 1.
         DomainConfig entry = section();
         entry.linesOfOthers = {"电信"};
         return entry;
       }(),
       {record("1", "198.51.100.2", "电信"), record("2", "198.51.100.50", "默认")},
       {"203.0.113.1"},
       {"change 2 to 203.0.113.1"},
       {},
       ""},
      {"held in another spelling: no call",
       [] {
         // The type has to be AAAA for the record to be picked at all. Its value 2001:DB8:0::1
         // then equals the wanted 2001:db8::1 once canonical, so nothing is called.
         DomainConfig entry = section();
         entry.Type = IpFamily::kV6;
         return entry;
       }(),
       {record("1", "2001:DB8:0::1", "默认", "www", "AAAA")},
       {"2001:db8::1"},
       {},
       {"2001:DB8:0::1"},
       ""},
      {"without line, the first record of the name and type, whatever its line",
       section(),
       {record("1", "192.0.2.1", "电信", "www2"), record("2", "192.0.2.1", "电信"),
        record("3", "192.0.2.1", "默认")},
       {"203.0.113.7"},
       {"change 2 to 203.0.113.7"},
       {},
       ""},
      {"with line, only that line's record, by name",
       section("联通"),
       {record("1", "192.0.2.1", "电信"), record("2", "192.0.2.2", "联通")},
       {"203.0.113.7"},
       {"change 2 to 203.0.113.7"},
       {},
       ""},
      {"with line, by id",
       section("10=1"),
       {record("1", "192.0.2.1", "电信"), ApiRecord{.id = "2",
                                                    .name = "www",
                                                    .type = "A",
                                                    .value = "192.0.2.2",
                                                    .line = "联通",
                                                    .lineId = "10=1"}},
       {"203.0.113.7"},
       {"change 2 to 203.0.113.7"},
       {},
       ""},
      {"missing on its line names the lines that have records",
       section("联通"),
       {record("1", "192.0.2.1", "电信"), record("2", "192.0.2.1", "默认")},
       {"203.0.113.7"},
       {},
       {},
       "no A record of www.example.com on line 联通 (records on: 电信, 默认)"},
      {"missing", section(), {}, {"203.0.113.7"}, {}, {}, "record not found"},
      {"missing with create = yes",
       section("电信", {}, true),
       {record("1", "192.0.2.1")},
       {"203.0.113.7"},
       {"create 203.0.113.7"},
       {},
       ""},
      {"a set keeps what it holds, changes one in place, creates the rest",
       section("", kUplinks),
       {own("1", "192.0.2.9"), own("2", "203.0.113.7")},
       {"203.0.113.7", "198.51.100.2", "198.51.100.3"},
       {"change 1 to 198.51.100.2", "create 198.51.100.3"},
       {"203.0.113.7"},
       ""},
      {"a set deletes what no interface has, only on its own line, name and type",
       section("", kUplinks),
       {own("1", "203.0.113.7"), own("2", "192.0.2.9"), own("3", "192.0.2.9", "电信"),
        own("4", "192.0.2.9", "默认", "www2"), own("5", "2001:db8::9", "默认", "www", "AAAA")},
       {"203.0.113.7"},
       {"delete 2"},
       {"203.0.113.7"},
       ""},
      {"a set's two records of one value: the second goes",
       section("", kUplinks),
       {own("1", "203.0.113.7"), own("2", "203.0.113.7")},
       {"203.0.113.7"},
       {"delete 2"},
       {"203.0.113.7"},
       ""},
      {"a set with nothing yet creates every value",
       section("电信", kUplinks),
       {},
       {"203.0.113.7", "198.51.100.2"},
       {"create 203.0.113.7", "create 198.51.100.2"},
       {},
       ""},
      {"no address at all: the records are kept",
       section("", kUplinks),
       {own("1", "203.0.113.7"), own("2", "198.51.100.2")},
       {},
       {},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordPlan plan = PlanRecords(c.entry, c.found, c.wanted);
    // Compares order as well as content, so a creation listed before a change would fail.
    EXPECT_EQ(callsOf(plan), c.wantCalls);
    EXPECT_EQ(plan.held, c.wantHeld);
    // A plan without an error reads as the empty string here.
    EXPECT_EQ(plan.error.value_or(""), c.wantError);
    // Nothing a plan asks for writes a value that a record holds already.
    for (const PlannedCall& call : plan.calls) {
      // A deletion writes no value, so there is nothing to compare.
      if (call.kind == Kind::kDelete) continue;
      for (const ApiRecord& found : c.found) {
        if (found.line == c.entry.LineFilter() || c.entry.LineFilter().empty()) {
          // Finds the changed record by its id and fails if the new value is the text that record
          // already had.
          EXPECT_FALSE(call.kind == Kind::kChange && found.id == call.record.id &&
                       found.value == call.value);
        }
      }
    }
  }
}

TEST(RecordPlanTest, AnAddressSetLeavesRecordsNotItsOwnAlone) {
  struct Case {
    const char* name;
    std::vector<ApiRecord> found;
    std::vector<std::string> wanted;
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantHeld;
    std::vector<std::string> wantLeftAlone;  // ids
  };
  // Shows that a remark must equal kOwnRemark; merely having one does not make a record the set's
  // own.
  ApiRecord otherRemark = record("4", "192.0.2.9");
  otherRemark.remark = "failover";
  const Case cases[] = {
      {"three of its own and one without the remark",
       {own("1", "203.0.113.7"), own("2", "192.0.2.5"), record("3", "192.0.2.9"),
        own("4", "192.0.2.6")},
       {"203.0.113.7", "198.51.100.2"},
       {"change 2 to 198.51.100.2", "delete 4"},
       {"203.0.113.7"},
       {"3"}},
      {"another remark is no remark of tovra's",
       {own("1", "203.0.113.7"), otherRemark},
       {"203.0.113.7"},
       {},
       {"203.0.113.7"},
       {"4"}},
      {"a wanted value the user's record holds is not created beside it",
       {record("1", "203.0.113.7"), own("2", "192.0.2.5")},
       {"203.0.113.7", "198.51.100.2"},
       {"change 2 to 198.51.100.2"},
       {"203.0.113.7"},
       {"1"}},
      {"only records not its own: the set makes its own beside them",
       {record("1", "192.0.2.9")},
       {"203.0.113.7"},
       {"create 203.0.113.7"},
       {},
       {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordPlan plan = PlanRecords(section("", kUplinks), c.found, c.wanted);
    EXPECT_EQ(callsOf(plan), c.wantCalls);
    EXPECT_EQ(plan.held, c.wantHeld);
    std::vector<std::string> leftAlone;
    // Inside this loop record is the loop variable and hides the helper function of that name.
    for (const ApiRecord& record : plan.leftAlone) leftAlone.push_back(record.id);
    EXPECT_EQ(leftAlone, c.wantLeftAlone);
  }
  // A single record is the section's whatever its remark; a set's record is named with its line.
  EXPECT_EQ(callsOf(PlanRecords(section(), {record("1", "192.0.2.9")}, {"203.0.113.7"})),
            std::vector<std::string>{"change 1 to 203.0.113.7"});
  // The section names no line, so 默认 in the text comes from the record itself.
  EXPECT_EQ(LeftAloneText(section("", kUplinks), record("3", "192.0.2.9")),
            "www.example.com (A, line 默认): 192.0.2.9 is not one of tovra's records (no remark "
            "\"tovra\"): left alone");
}

TEST(RecordPlanTest, LineChoiceIsSaidOnlyWhenItIsOne) {
  // The order matters: the note names the line of the first record, here 电信, as the one kept.
  const std::vector<ApiRecord> twoLines{record("1", "192.0.2.1", "电信"),
                                        record("2", "192.0.2.2", "联通")};
  EXPECT_EQ(LineChoiceNote(section(), twoLines),
            "www.example.com has A records on several lines (电信, 联通): tovra keeps the one on "
            "line 电信; line = <name> in its section chooses another");
  // Error is empty when there is nothing to say, so EXPECT_FALSE means no note. A section that
  // names its line gets none, even with records on two lines.
  EXPECT_FALSE(LineChoiceNote(section("联通"), twoLines)) << "the section chose";
  // One line leaves nothing to choose between, so there is no note although the section names no
  // line.
  EXPECT_FALSE(LineChoiceNote(section(), {record("1", "192.0.2.1", "电信")}));
}

}  // namespace
}  // namespace tovra
