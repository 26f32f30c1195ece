#ifndef TOVRA_TEST_FAKE_LINES_H_
#define TOVRA_TEST_FAKE_LINES_H_

// DNSPod's lines (线路) as both fakes know them, and which of them a domain's plan offers; how
// both filter a list by a record's name.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovra::test {

// A line: its name and its id, as DNSPod lists both on a record.
struct FakeLine {
  std::string name;
  std::string id;
};

// 默认 "0", 电信 "10=0", 联通 "10=1", 移动 "10=3", 境外 "3=0": the lines the fakes know.
const std::vector<FakeLine>& KnownLines();

// The known line with id, or named name when id is empty (as DNSPod, the id wins when a
// request gives both); none when it is unknown.
std::optional<FakeLine> FindLine(const std::string& name, const std::string& id);

// Puts the line FindLine gives into record's members nameMember and idMember, the way a
// change call does: a line the fakes do not know goes in as given, its other half empty.
// Nothing changes when name and id are both empty.
void PutLine(nlohmann::json& record, const char* nameMember, const char* idMember,
             const std::string& name, const std::string& id);

// Whether a record's name matches the name a list asks for: as DNS compares names, ASCII
// letters in either case alike.
bool SameDnsName(const std::string& a, const std::string& b);

// The lines of each domain's plan: every known line, unless Set restricted the domain. Not
// safe from several threads by itself: the fake that holds one guards it.
class FakeLines {
 public:
  // Restricts domain to the known lines named in names.
  void Set(const std::string& domain, std::vector<std::string> names);
  // FindLine's line, when domain's plan offers it.
  std::optional<FakeLine> Find(const std::string& domain, const std::string& name,
                               const std::string& id) const;

 private:
  std::map<std::string, std::vector<std::string>> restricted;
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_LINES_H_
