#ifndef TOVRA_TEST_FAKE_REQUEST_H_
#define TOVRA_TEST_FAKE_REQUEST_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovra::test {

// Header names in lower case, in the order received; a name may repeat.
using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as a fake server received it.
struct FakeRequest {
  std::string method;
  std::string path;
  FakeHeaders headers;
  std::string body;                         // raw, exactly as sent
  std::map<std::string, std::string> form;  // body decoded as a urlencoded form (POST only)
  std::string remoteAddr;
  int remotePort = 0;

  // The first value of the header name (any case), or "" when absent.
  std::string Header(std::string name) const {
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "";
  }
};

}  // namespace tovra::test

#endif  // TOVRA_TEST_FAKE_REQUEST_H_
