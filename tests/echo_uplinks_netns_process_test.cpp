// The service as a process on a router with two uplinks behind their modems' NAT, in a network
// namespace of the test's own: each uplink (up1, up2) has a private address and leads to a
// modem, a namespace of its own, where an echo service at the same address (192.0.2.100)
// answers that line's public address. Only an echo through each uplink tells them apart: each
// line's record takes its own uplink's address, and a set of both holds both.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_api.h"
#include "tests/local_service.h"
#include "tests/netns.h"
#include "tests/netns_interfaces.h"
#include "tests/process.h"
#include "tests/process_test.h"
#include "tovra/testing/test_certs.h"

namespace tovra::test {
namespace {

constexpr char kEchoAddress[] = "192.0.2.100";
constexpr char kLine1[] = "203.0.113.1";
constexpr char kLine2[] = "198.51.100.2";

// Runs a shell command of this machine; fails the test when it fails.
void Shell(const std::string& command) {
  test::ProcessOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.native = true;
  const test::ProcessResult result = test::RunProcess(options);
  ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
}

// A modem: a network namespace held by a process of its own, with its end of the uplink's
// veth and the echo fake (tovra-fakes) answering the line's public address.
class Modem {
 public:
  Modem(const std::string& dir, int n, const std::string& publicIp) : dir(dir), n(n) {
    test::ProcessOptions holder;
    holder.argv = {"/usr/bin/unshare", "-n", "/bin/sleep", "120"};
    holder.native = true;
    namespaceHolder = std::make_unique<test::RunningProcess>(holder);
    pid = std::to_string(namespaceHolder->Pid());
    const std::string wan = "10.0." + std::to_string(n);
    const std::string up = "up" + std::to_string(n);
    const std::string ours = std::filesystem::read_symlink("/proc/self/ns/net");
    for (int i = 0; i < 100 && std::filesystem::read_symlink("/proc/" + pid + "/ns/net") == ours;
         ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    RunIp({"link", "add", up, "type", "veth", "peer", "name", "wan", "netns", pid});
    RunIp({"link", "set", up, "up"});
    RunIp({"-4", "addr", "add", wan + ".2/24", "dev", up});
    RunIp({"route", "add", "192.0.2.0/24", "dev", up, "metric", std::to_string(n)});
    Shell("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip link set wan up && " +
          "ip addr add " + kEchoAddress + "/24 dev wan && ip addr add " + wan + ".1/24 dev wan'");
    const std::string setup = dir + "/modem" + std::to_string(n) + ".json";
    std::ofstream(setup) << R"({"login_token": "1,x", "address": ")" << publicIp
                         << R"(", "cert": ")" << dir << R"(/echo", "listen": {"echo": ")"
                         << kEchoAddress << R"(:443"}, "domains": {}})";
    test::ProcessOptions fakes;
    fakes.argv = {"/usr/bin/nsenter",
                  "-t",
                  pid,
                  "-n",
                  "/bin/sh",
                  "-c",
                  std::string("exec ") + TOVRA_FAKES_BINARY + " " + setup + " >" + dir + "/modem" +
                      std::to_string(n) + ".out"};
    fakes.native = true;
    echo = std::make_unique<test::RunningProcess>(fakes);
  }

  // Whether the echo fake has said where it listens.
  bool Ready() const {
    std::ifstream out(dir + "/modem" + std::to_string(n) + ".out");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    return text.find("TOVRA_LOCAL_ECHO_URL=") != std::string::npos;
  }

 private:
  const std::string dir;
  const int n;
  std::unique_ptr<test::RunningProcess> namespaceHolder;
  std::string pid;
  std::unique_ptr<test::RunningProcess> echo;
};

using EchoUplinksNetnsProcessTest = test::ProcessTest;

TEST_F(EchoUplinksNetnsProcessTest, EachUplinkShowsItsOwnPublicAddress) {
  TOVRA_RUN_IN_PRIVATE_NETNS();
  RunIp({"link", "set", "lo", "up"});
  LocalService service(kTokenId, kTokenSecret);
  const std::string dir = service.Dir();
  // A CA of the test's own for the echo fakes' address, trusted beside the test CA.
  ASSERT_NO_FATAL_FAILURE(
      Shell("cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj '/CN=uplinks test CA' -keyout ca.key -out ca.pem"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " 2>/dev/null && printf 'basicConstraints=CA:FALSE\\nsubjectAltName=IP:" +
            kEchoAddress +
            "\\n' >echo.ext && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
            " -nodes -subj /CN=echo -keyout echo.key -out echo.csr 2>/dev/null && openssl x509 -req"
            " -in echo.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile echo.ext"
            " -out echo.pem 2>/dev/null && cat " +
            test::TestCaFile() + " ca.pem >trusted.pem"));
  Modem modem1(dir, 1, kLine1);
  Modem modem2(dir, 2, kLine2);
  for (int i = 0; i < 300 && !(modem1.Ready() && modem2.Ready()); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(modem1.Ready() && modem2.Ready()) << "the modems' echo fakes did not start";

  FakeApi api{Api::kLegacy};
  api.SetRecords({{"www", "192.0.2.9", 600, "A", "电信"},
                  {"www", "192.0.2.9", 600, "A", "联通"},
                  {"both", "192.0.2.9", 600, "A", "默认", "tovra"}});
  service.Start(
      {{.Domain = "example.com", .Prefix = "www", .Line = "电信", .echoInterfaces = {"up1"}},
       {.Domain = "example.com", .Prefix = "www", .Line = "联通", .echoInterfaces = {"up2"}},
       {.Domain = "example.com", .Prefix = "both", .echoInterfaces = {"up1", "up2"}}},
      api.BaseUrl(), "https://" + std::string(kEchoAddress) + "/",
      {"TOVRA_LOCAL_CA_FILE=" + dir + "/trusted.pem"});
  const bool settled = service.PumpUntil(
      [&] {
        return api.Values("www", "A", "电信") == std::vector<std::string>{kLine1} &&
               api.Values("www", "A", "联通") == std::vector<std::string>{kLine2} &&
               api.Values("both", "A", "默认") == (std::vector<std::string>{kLine2, kLine1});
      },
      kNetnsWait);
  EXPECT_TRUE(settled) << "电信 " << api.Values("www", "A", "电信").size() << ", 联通 "
                       << api.Values("www", "A", "联通").size() << ", both "
                       << api.Values("both", "A", "默认").size();
  for (const std::string& problem : service.Problems()) ADD_FAILURE() << problem;
  service.Finish();
}

}  // namespace
}  // namespace tovra::test
