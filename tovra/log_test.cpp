/*
 * Checks the text that FormatLogLine builds for a given second, then what reaches a descriptor
 * through Log and WriteAll. The formatting tests compare exact strings, so the fixture fixes the
 * time zone before each body runs. The descriptor tests read back from a pipe or a log file; those
 * on pipes must close the write end, or their read loops would never see the end of the data.
 */
#include "tovra/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tovra/testing/log_file.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/test_env.h"

namespace tovra {
namespace {

class LogTest : public ::testing::Test {
 private:
  const test::ScopedEnv zone{"TZ", "UTC0"};
};

TEST_F(LogTest, FormatsLocalTimeAndOneLineFeed) {
  const std::time_t when = 1709210096;  // 2024-02-29 12:34:56 UTC
  struct Case {
    std::string message;
    // One line feed at the end of a message is not doubled, but a second one survives. The case
    // with a zero byte needs explicit lengths: 20 for the time and its space, 3 for the message, 1
    // for the line feed, 24 in all.
    std::string want;
  } cases[] = {
      {"hello", "2024/02/29 12:34:56 hello\n"},
      {"hello\n", "2024/02/29 12:34:56 hello\n"},
      {"hello\n\n", "2024/02/29 12:34:56 hello\n\n"},
      {"", "2024/02/29 12:34:56 \n"},
      {test::UnchangedMessage("1.2.3.4") + "\n",
       "2024/02/29 12:34:56 " + test::UnchangedMessage("1.2.3.4") + "\n"},
      {std::string("a\0b", 3), std::string("2024/02/29 12:34:56 a\0b\n", 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLogLine(when, c.message), c.want);
  }
  // Single digits are padded, hours run 00 to 23.
  EXPECT_EQ(FormatLogLine(946684800 + 3 * 3600 + 4 * 60 + 5, "x"), "2000/01/01 03:04:05 x\n");
  EXPECT_EQ(FormatLogLine(946684800 - 1, "x"), "1999/12/31 23:59:59 x\n");
}

TEST_F(LogTest, FollowsTheLocalZone) {
  // Replaces the fixture's UTC0 for this test. POSIX counts offsets west of UTC as positive, hence
  // the minus: 12:34:56 becomes 20:34:56.
  const test::ScopedEnv east("TZ", "CST-8");  // eight hours east of UTC
  EXPECT_EQ(FormatLogLine(1709210096, "x"), "2024/02/29 20:34:56 x\n");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // Must drain the pipe while the writers run: they send about 848,000 bytes, far more than a pipe
  // holds by default, and would block for good.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, fd = fds[1]] {
      // Long enough lines that interleaved writes would show.
      const std::string body(200 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log("t" + std::to_string(t) + " " + body, fd);
    });
  }
  // The write end may close only after the last writer is done; closing it ends the reader, whose
  // join makes got safe to read here.
  for (std::thread& writer : writers) writer.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // One digit and the letters a to h fit eight threads; raising kThreads means widening both.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) ([a-h]+))");
  std::istringstream lines(got);
  int counts[kThreads] = {};
  int total = 0;
  for (std::string text; std::getline(lines, text); ++total) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << "broken line " << total;
    const int t = std::stoi(match[1]);
    // Length and letter both depend on the thread: t3 must carry exactly 311 letters d. This also
    // keeps a stray 8 or 9 from indexing past counts.
    ASSERT_EQ(match[2].str(), std::string(200 + 37 * t, static_cast<char>('a' + t)));
    ++counts[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines) << "thread " << t;
}

// Into the journal a line carries its priority in front, so that "journalctl -p warning"
// picks the failures; anywhere else the line stays as it is.
TEST_F(LogTest, PriorityPrefixOnlyIntoTheJournal) {
  test::LogFile log;
  ASSERT_GE(log.Fd(), 0);
  struct stat status {};
  ASSERT_EQ(fstat(log.Fd(), &status), 0);
  // JOURNAL_STREAM holds device and inode as "device:inode", so the log file's own numbers make it
  // pass for the journal.
  const std::string self = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  const std::string trailing = self + "x";
  const struct {
    const char* name;
    const char* journalStream;  // nullptr: not set
    LogPriority priority;
    std::string wantStart;
  } cases[] = {
      {"warning into the journal", self.c_str(), LogPriority::kWarning, "<4>20"},
      {"info into the journal", self.c_str(), LogPriority::kInfo, "<6>20"},
      {"error into the journal", self.c_str(), LogPriority::kError, "<3>20"},
      {"no journal", nullptr, LogPriority::kWarning, "20"},
      // Inherited by a process whose stderr was sent elsewhere.
      {"the journal is another file", other.c_str(), LogPriority::kWarning, "20"},
      {"malformed variable", "12", LogPriority::kWarning, "20"},
      {"trailing text", trailing.c_str(), LogPriority::kWarning, "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedEnv journal("JOURNAL_STREAM", c.journalStream);
    Log("message", log.Fd(), c.priority);
    // Holds just this case's line, as earlier cases have already taken theirs.
    const std::vector<std::string> lines = log.NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.wantStart)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" message\n")) << lines[0];
  }
}

TEST(WriteAllTest, WritesEverything) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Small enough for a default Linux pipe to hold whole, since nothing reads until WriteAll has
  // returned.
  const std::string text(10000, 'x');
  // The result converts to true on failure, so false means success.
  EXPECT_FALSE(WriteAll(fds[1], text));
  close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(fds[0]);
  EXPECT_EQ(got, text);
  EXPECT_TRUE(WriteAll(-1, "x"));
}

}  // namespace
}  // namespace tovra
