#include "tovra/notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/notify_send.h"
#include "tovra/run_registry.h"
#include "tovra/testing/notify_socket.h"
#include "tovra/testing/run_reports.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

using std::chrono::milliseconds;

using test::ScopedEnv;

// The status of each report the registry delivers, in the order delivered: an older run that
// ends after a newer one has nothing to add here.
TEST(SystemdNotifierTest, SendsReadinessAndTheNewestRunsStatus) {
  const ScopedEnv zone("TZ", "UTC0");
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  const ScopedEnv notify("NOTIFY_SOCKET", socket.Path().c_str());
  SystemdNotifier notifier;
  ASSERT_TRUE(notifier.Enabled());
  RunRegistry registry(std::chrono::seconds(40));
  auto deliver = [&](RunReport report) {
    registry.Deliver(std::move(report),
                     [&](const RunReport& standing) { notifier.ReportRun(standing); });
  };

  notifier.Ready();
  EXPECT_EQ(socket.Receive(milliseconds(2000)), "READY=1");

  RunReport second = test::Outcome(2, 2, {});
  second.run = 2;
  RunReport first = test::Outcome(2, 1, {{"www.example.com", "record not found"}});
  first.run = 1;
  RunReport third = test::LookupFailed("ip not found");
  third.run = 3;
  deliver(second);
  deliver(first);  // started before the run that has reported: dropped
  deliver(third);
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=203.0.113.7 on 2 of 2 records; checked 12:00:30");
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=address lookup failed at 12:00:30: ip not found");
  EXPECT_EQ(socket.Receive(milliseconds(200)), std::nullopt);
}

// A newer run that left a record to an older one has not the last word on it: the older run's
// outcome for that record goes out, once, in the newer run's status, and the older runs it did
// not wait for stay hidden.
TEST(SystemdNotifierTest, OlderRunANewerOneLeftRecordsToIsSent) {
  const ScopedEnv zone("TZ", "UTC0");
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  const ScopedEnv notify("NOTIFY_SOCKET", socket.Path().c_str());
  SystemdNotifier notifier;
  RunRegistry registry(std::chrono::seconds(40));
  auto deliver = [&](RunReport report) {
    registry.Deliver(std::move(report),
                     [&](const RunReport& standing) { notifier.ReportRun(standing); });
  };

  RunReport leaving = test::Outcome(2, 1, {});
  leaving.run = 3;
  leaving.families[0].records[1].id = test::Named("www.example.com");
  leaving.families[0].records[1].leftTo = 2;
  RunReport writer = test::Outcome(2, 1, {{"www.example.com", "update record error"}});
  writer.run = 2;
  RunReport older = test::Outcome(2, 2, {});
  older.run = 1;
  deliver(leaving);
  deliver(older);  // the newer run did not leave anything to it: dropped
  deliver(writer);
  deliver(writer);  // sent once only
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=203.0.113.7 on 1 of 2 records; 1 still being written by an earlier run; "
            "checked 12:00:30");
  EXPECT_EQ(socket.Receive(milliseconds(2000)),
            "STATUS=203.0.113.7 on 1 of 2 records; 1 failed: www.example.com: update record "
            "error; checked 12:00:30");
  EXPECT_EQ(socket.Receive(milliseconds(200)), std::nullopt);
}

TEST(SystemdNotifierTest, SilentWithoutNotifySocket) {
  const ScopedEnv notify("NOTIFY_SOCKET", nullptr);
  SystemdNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
}

// The sender the static binary uses in place of libsystemd's: the datagram systemd expects, at a
// file system path or an abstract address, and no send at all to an address that is neither.
TEST(SendNotificationTest, OneDatagramToAPathOrAnAbstractAddress) {
  test::NotifySocket socket;
  ASSERT_TRUE(socket.Ok());
  EXPECT_TRUE(SendNotification(socket.Path(), "STATUS=203.0.113.7 on 2 of 2 records"));
  EXPECT_EQ(socket.Receive(std::chrono::seconds(5)), "STATUS=203.0.113.7 on 2 of 2 records");

  const std::string abstractName = "tovra-notify-test-" + std::to_string(getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  abstractName.copy(address.sun_path + 1, abstractName.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
            0);
  EXPECT_TRUE(SendNotification("@" + abstractName, "READY=1"));
  char received[32] = {};
  EXPECT_EQ(recv(fd, received, sizeof received, MSG_DONTWAIT), 7);
  EXPECT_STREQ(received, "READY=1");
  close(fd);

  for (const std::string& bad :
       {std::string(), std::string("@"), std::string("relative/notify"), std::string(200, '/')}) {
    EXPECT_FALSE(SendNotification(bad, "READY=1")) << bad;
  }
}

}  // namespace
}  // namespace tovra
