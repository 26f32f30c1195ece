// tovra-fakes: the fake DNSPod API and echo service as one stand-alone process, for the demo
// script and for trying tovra-local by hand. Everything listens on 127.0.0.1 only.
//
//   tovra-fakes FILE
//
// FILE is JSON: {"login_token": "...", "address": "203.0.113.7",
//                "domains": {"example.com": [{"id": "1", "name": "www", "type": "A",
//                                             "value": "198.51.100.1"}, ...]}}
// Record members left out get the values a real listing has. On start the program prints two
// lines that a shell can evaluate:
//   TOVRA_LOCAL_API_BASE=https://127.0.0.1:PORT
//   TOVRA_LOCAL_ECHO_URL=https://127.0.0.1:PORT/
// then logs every API request on standard error (never the token) until SIGINT or SIGTERM.
// Both serve HTTPS with the test certificate (tovra/testing/certs), as the real services do.
// POST the new address as the body of https://127.0.0.1:PORT/_set to change what the echo
// service answers.

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "inidoc/read_file.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_echo.h"

namespace {

using json = nlohmann::json;
using tovra::test::FakeDNSPod;

int fail(const std::string& message) {
  std::fprintf(stderr, "tovra-fakes: %s\n", message.c_str());
  return 1;
}

std::string text(const json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One API request as a log line: the form without its token.
std::string describe(const tovra::test::FakeRequest& request) {
  std::string line = request.method + " " + request.path;
  for (const auto& [key, value] : request.form) {
    if (key != "login_token") line += " " + key + "=" + value;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: tovra-fakes FILE");
  const inidoc::FileText file = inidoc::ReadFile(argv[1]);
  if (file.error) return fail(*file.error);
  const json setup = json::parse(file.text, nullptr, /*allow_exceptions=*/false);
  if (setup.is_discarded() || !setup.is_object()) return fail("the file is not a JSON object");
  const auto domains = setup.find("domains");
  if (domains == setup.end() || !domains->is_object()) {
    return fail("member \"domains\" must be an object");
  }

  // Block the stop signals before any thread starts, so that only sigtimedwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FakeDNSPod api({.loginToken = text(setup, "login_token")});
  for (const auto& [domain, records] : domains->items()) {
    if (!records.is_array()) return fail("the records of a domain must be an array");
    json full = json::array();
    for (const json& record : records) {
      if (!record.is_object()) return fail("a record must be an object");
      json filled = FakeDNSPod::Record(text(record, "id"), text(record, "name"),
                                       text(record, "type"), text(record, "value"));
      filled.update(record);
      full.push_back(std::move(filled));
    }
    api.SetRecords(domain, std::move(full));
  }
  const std::string address = text(setup, "address");
  tovra::test::FakeEcho echo({.body = address.empty() ? "" : address + "\n",
                              .controlEndpoint = true,
                              .https = true});

  std::printf("TOVRA_LOCAL_API_BASE=%s\n", api.BaseUrl().c_str());
  std::printf("TOVRA_LOCAL_ECHO_URL=%s\n", echo.Url().c_str());
  std::fflush(stdout);

  std::size_t logged = 0;
  const timespec tick{0, 100 * 1000 * 1000};
  while (sigtimedwait(&stopSignals, nullptr, &tick) < 0) {
    const auto requests = api.Requests();
    for (; logged < requests.size(); ++logged) {
      std::fprintf(stderr, "tovra-fakes: %s\n", describe(requests[logged]).c_str());
    }
  }
  echo.Stop();
  api.Stop();
  return 0;
}
