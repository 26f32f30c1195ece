// tovra-fakes: the fake DNSPod API and echo service as one stand-alone process, for the demo
// script and for trying tovra-local by hand. Everything listens on 127.0.0.1 only.
//
//   tovra-fakes FILE
//
// FILE is JSON: {"login_token": "...", "secret_id": "...", "secret_key": "...",
//                "address": "203.0.113.7", "address6": "2001:db8::7",
//                "domains": {"example.com": [{"id": "1", "name": "www", "type": "A",
//                                             "value": "198.51.100.1"}, ...]}}
// Record members left out get the values a real listing has ("remark": "tovra" marks one of
// tovra's own, which an address set may change and delete). With secret_id and secret_key
// the fake of Tencent Cloud's API 3.0 serves the same records too, accepting that key pair.
// Optional members put the fakes where a binary with the real service addresses finds them,
// inside a private network namespace: "listen": {"api": "127.0.0.2:443", "api3": ...,
// "echo": ..., "echo6": "::1:443", "dns": "127.0.0.53:53"} (each fake on a loopback address
// and port of its own), "cert": "/dir/name" (the certificate /dir/name.pem with its key
// /dir/name.key, for those services' names, in place of the test certificate), and
// "dns": {"ipv4.icanhazip.com": "127.0.0.4"} (a name server answering A questions for these
// names, at "listen"."dns").
// On start the program prints lines that a shell can evaluate:
//   TOVRA_LOCAL_API_BASE=https://127.0.0.1:PORT
//   TOVRA_LOCAL_API3_BASE=https://127.0.0.1:PORT   (with a key pair only)
//   TOVRA_LOCAL_ECHO_URL=https://127.0.0.1:PORT/
//   TOVRA_LOCAL_ECHO6_URL=https://[::1]:PORT/     (with "address6" only)
// then logs every API request on standard error (never the token or the key) until SIGINT or
// SIGTERM.
// Both serve HTTPS with the test certificate (tovra/testing/certs), as the real services do.
// POST the new address as the body of https://127.0.0.1:PORT/_set to change what the echo
// service answers. The IPv6 echo service, on ::1, answers "address6" and can be set the same
// way.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "inidoc/read_file.h"
#include "tovra/testing/fake_dns.h"
#include "tovra/testing/fake_dnspod.h"
#include "tovra/testing/fake_tencent_dnspod.h"
#include "tovra/testing/fake_echo.h"

namespace {

using json = nlohmann::json;
using tovra::test::FakeDNSPod;
using tovra::test::FakeTencentDNSPod;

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

// One API 3.0 request as a log line: its action and parameters (the key is only ever in the
// signature, which is not shown).
std::string describe3(const tovra::test::FakeRequest& request) {
  return request.method + " " + request.path + " " + request.Header("X-TC-Action") + " " +
         request.body;
}

// Where "listen" puts one fake: {address, port}; 127.0.0.1 and an ephemeral port when it is
// not given.
struct Place {
  std::string address = "127.0.0.1";
  int port = 0;
};

std::optional<Place> placeOf(const json& setup, const char* fake) {
  const auto listen = setup.find("listen");
  if (listen == setup.end() || !listen->is_object()) return Place{};
  const std::string where = text(*listen, fake);
  if (where.empty()) return Place{};
  const std::size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Place place{where.substr(0, colon), 0};
  for (const char c : where.substr(colon + 1)) {
    if (c < '0' || c > '9' || place.port > 65535) return std::nullopt;
    place.port = place.port * 10 + (c - '0');
  }
  if (place.port == 0 || place.port > 65535) return std::nullopt;
  return place;
}

// The API 3.0 form of a record given as for the legacy fake.
json api3Record(const json& record) {
  const std::string id = text(record, "id");
  std::uint64_t number = 0;
  for (const char c : id) number = c >= '0' && c <= '9' ? number * 10 + (c - '0') : number;
  json made = FakeTencentDNSPod::Record(number, text(record, "name"), text(record, "type"),
                                        text(record, "value"));
  made["Remark"] = text(record, "remark");
  return made;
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

  std::map<std::string, Place> places;
  for (const char* fake : {"api", "api3", "echo", "echo6", "dns"}) {
    const std::optional<Place> place = placeOf(setup, fake);
    if (!place) return fail(std::string("\"listen\".\"") + fake + "\" must be ADDRESS:PORT");
    places[fake] = *place;
  }
  places["echo6"].address =
      places["echo6"].address == "127.0.0.1" ? "::1" : places["echo6"].address;
  std::string cert = text(setup, "cert");
  if (!cert.empty() && cert.front() != '/') return fail("member \"cert\" must be an absolute path");
  if (cert.empty()) cert = "server";

  FakeDNSPod api({.loginToken = text(setup, "login_token"),
                  .certName = cert,
                  .port = places["api"].port,
                  .bindAddress = places["api"].address});
  std::unique_ptr<FakeTencentDNSPod> api3;
  if (!text(setup, "secret_id").empty()) {
    api3 = std::make_unique<FakeTencentDNSPod>(
        tovra::test::FakeTencentDNSPodOptions{.secretId = text(setup, "secret_id"),
                                        .secretKey = text(setup, "secret_key"),
                                        .certName = cert,
                                        .port = places["api3"].port,
                                        .bindAddress = places["api3"].address});
  }
  std::unique_ptr<tovra::test::FakeDns> dns;
  if (const auto names = setup.find("dns"); names != setup.end() && names->is_object()) {
    std::map<std::string, std::string> addresses;
    for (const auto& [name, address] : names->items()) {
      if (address.is_string()) addresses[name] = address.get<std::string>();
    }
    dns = std::make_unique<tovra::test::FakeDns>(std::move(addresses), places["dns"].address,
                                                 places["dns"].port == 0 ? 53 : places["dns"].port);
    if (!dns->Ok()) return fail("cannot listen for DNS at " + places["dns"].address);
  }
  for (const auto& [domain, records] : domains->items()) {
    if (!records.is_array()) return fail("the records of a domain must be an array");
    json full = json::array();
    json full3 = json::array();
    for (const json& record : records) {
      if (!record.is_object()) return fail("a record must be an object");
      json filled = FakeDNSPod::Record(text(record, "id"), text(record, "name"),
                                       text(record, "type"), text(record, "value"));
      filled.update(record);
      full.push_back(std::move(filled));
      full3.push_back(api3Record(record));
    }
    api.SetRecords(domain, std::move(full));
    if (api3) api3->SetRecords(domain, std::move(full3));
  }
  const std::string address = text(setup, "address");
  tovra::test::FakeEcho echo({.body = address.empty() ? "" : address + "\n",
                              .controlEndpoint = true,
                              .port = places["echo"].port,
                              .https = true,
                              .certName = cert,
                              .bindAddress = places["echo"].address});

  std::printf("TOVRA_LOCAL_API_BASE=%s\n", api.BaseUrl().c_str());
  if (api3) std::printf("TOVRA_LOCAL_API3_BASE=%s\n", api3->BaseUrl().c_str());
  std::unique_ptr<tovra::test::FakeEcho> echo6;
  if (const std::string address6 = text(setup, "address6"); !address6.empty()) {
    echo6 = std::make_unique<tovra::test::FakeEcho>(
        tovra::test::FakeEchoOptions{.body = address6 + "\n",
                                     .controlEndpoint = true,
                                     .port = places["echo6"].port,
                                     .https = true,
                                     .certName = cert,
                                     .bindAddress = places["echo6"].address});
  }

  std::printf("TOVRA_LOCAL_ECHO_URL=%s\n", echo.Url().c_str());
  if (echo6) std::printf("TOVRA_LOCAL_ECHO6_URL=%s\n", echo6->Url().c_str());
  std::fflush(stdout);

  std::size_t logged = 0;
  std::size_t logged3 = 0;
  const timespec tick{0, 100 * 1000 * 1000};
  while (sigtimedwait(&stopSignals, nullptr, &tick) < 0) {
    const auto requests = api.Traffic().Requests();
    for (; logged < requests.size(); ++logged) {
      std::fprintf(stderr, "tovra-fakes: %s\n", describe(requests[logged]).c_str());
    }
    if (!api3) continue;
    const auto requests3 = api3->Traffic().Requests();
    for (; logged3 < requests3.size(); ++logged3) {
      std::fprintf(stderr, "tovra-fakes: API 3.0 %s\n", describe3(requests3[logged3]).c_str());
    }
  }
  if (api3) api3->Stop();
  if (echo6) echo6->Stop();
  echo.Stop();
  api.Stop();
  return 0;
}
