#ifndef TESTS_PROCESS_TEST_H_
#define TESTS_PROCESS_TEST_H_

// What the tests that run tovra-local as a process share: the names they use, made-up
// credentials, the addresses their fakes answer, and the base of their fixtures.

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "tests/local_service.h"
#include "tovra/testing/test_env.h"
#include "tovra/testing/test_values.h"

namespace tovra {

namespace test {

// The address the echo service answers after a change (kIp before it). LocalService::Finish
// checks that no part of the made-up token or key shows in any output.
inline constexpr char kNewIp[] = "203.0.113.99";

// The local times from one second to another, as format (strftime's) writes them eight hours
// east of UTC: what a service started with TZ=CST-8 may show.
inline std::set<std::string> LocalTimes(std::time_t from, std::time_t to, const char* format) {
  std::set<std::string> times;
  for (std::time_t t = from; t <= to; ++t) {
    const std::time_t east = t + 8 * 3600;
    std::tm tm{};
    gmtime_r(&east, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    times.insert(text);
  }
  return times;
}

// The base of a process test's fixture. The service inherits our environment: no proxy may
// stand between it and the fakes.
class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ClearProxyVariables(); }
};

}  // namespace test

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using test::kIp;
using test::kLocalPeriod;
using test::kNewIp;
using test::kOldIp;
using test::kRunWait;
using test::kSecretId;
using test::kSecretKey;
using test::kTokenId;
using test::kTokenSecret;
using test::LocalService;

}  // namespace tovra

#endif  // TESTS_PROCESS_TEST_H_
