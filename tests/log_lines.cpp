#include "tests/log_lines.h"

#include <regex>

namespace tovra::test {

std::string UnchangedMessage(const std::string& ip) { return "公网IP：" + ip + "，没有变化"; }

std::string FailedMessage(const std::string& ip, const std::string& record) {
  return "公网IP：" + ip + "，域名记录：" + record + "，刷新失败";
}

std::string SucceededMessage(const std::string& ip, const std::string& record) {
  return "公网IP：" + ip + "，域名记录：" + record + "，刷新成功";
}

std::string Shown(const std::string& text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (text.find(secret) != std::string::npos) return "<hidden: holds the token>";
  }
  return text;
}

std::string MessageOf(const std::string& line, std::initializer_list<std::string_view> secrets) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (line.size() < 20 || !std::regex_match(line.substr(0, 20), kStamp)) {
    return "<not a log line: " + Shown(line, secrets) + ">";
  }
  return line.substr(20);
}

}  // namespace tovra::test
