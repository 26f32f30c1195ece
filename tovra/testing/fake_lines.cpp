#include "tovra/testing/fake_lines.h"

#include <algorithm>
#include <utility>

namespace tovra::test {

const std::vector<FakeLine>& KnownLines() {
  static const std::vector<FakeLine> lines = {
      {"默认", "0"}, {"电信", "10=0"}, {"联通", "10=1"}, {"移动", "10=3"}, {"境外", "3=0"}};
  return lines;
}

bool SameDnsName(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<FakeLine> FindLine(const std::string& name, const std::string& id) {
  for (const FakeLine& line : KnownLines()) {
    if (id.empty() ? line.name == name : line.id == id) return line;
  }
  return std::nullopt;
}

void PutLine(nlohmann::json& record, const char* nameMember, const char* idMember,
             const std::string& name, const std::string& id) {
  if (name.empty() && id.empty()) return;
  const std::optional<FakeLine> known = FindLine(name, id);
  record[nameMember] = known ? known->name : id.empty() ? name : "";
  record[idMember] = known ? known->id : id;
}

void FakeLines::Set(const std::string& domain, std::vector<std::string> names) {
  restricted.insert_or_assign(domain, std::move(names));
}

std::optional<FakeLine> FakeLines::Find(const std::string& domain, const std::string& name,
                                        const std::string& id) const {
  std::optional<FakeLine> line = FindLine(name, id);
  const auto plan = restricted.find(domain);
  if (!line || plan == restricted.end()) return line;
  const std::vector<std::string>& names = plan->second;
  if (std::find(names.begin(), names.end(), line->name) == names.end()) return std::nullopt;
  return line;
}

}  // namespace tovra::test
