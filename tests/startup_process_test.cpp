// Runs the built program as a process and checks what a user sees at start-up: the banner,
// the option handling, the configuration path and the configuration failures.

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/process.h"
#include "tovra/testing/test_values.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunProcess;

constexpr char kIdOnly[] = "[common]\nid = 42\n";
constexpr char kDomain[] = "[domain<www>]\ndomain = example.org\nprefix = www\n";

std::string tokenSection() {
  return std::string("[common]\nid = 42\ntoken = ") + test::kTokenSecret + "\n";
}

std::string banner() {
  return std::string("welcome to our website ") + TOVRA_WEBSITE +
         "\n----------------------------------------\n"
         "\xe8\x85\xbe\xe8\xae\xaf\xe6\x89\xa3\xe6\x89\xa3\xef\xbc\x9a" +  // 腾讯扣扣：
         TOVRA_QQ +
         "\n"
         "\xe7\x94\xb5\xe5\xad\x90\xe9\x82\xae\xe7\xae\xb1\xef\xbc\x9a" +  // 电子邮箱：
         TOVRA_EMAIL +
         "\n----------------------------------------\n";
}

std::string usage(const std::string& program, const std::string& defaultPath) {
  return "Usage of " + program + ":\n  -c string\n    \t (default \"" + defaultPath +
         "\")\n"
         "  -check\n    \tlook up the addresses and every record, change nothing, and exit: "
         "status 0 when every record can be updated, 3 when not\n"
         "  -once\n    \tmake one update run and exit: status 0 when every record holds its "
         "address, 3 when an address lookup or a record failed\n"
         "  -test-notify\n    \tsend a test message to every notification channel and exit: "
         "status 0 when every one was delivered, 3 when not\n"
         "  -version\n    \tprint the version and exit\n";
}

// The log lines of a process's standard error without their time stamps.
std::vector<std::string> messagesOf(const std::string& err) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  for (std::size_t start = 0; start < err.size();) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    messages.push_back(std::regex_search(line, kStamp) ? line.substr(20) : "<no stamp> " + line);
    start = end + 1;
  }
  return messages;
}

// The default configuration path of a binary: tovra.ini beside its real file.
std::string defaultPathOf(const std::string& binary) {
  return (fs::canonical(binary).parent_path() / "tovra.ini").string();
}

// text for a failure message, unless the token is in it.
std::string shown(const std::string& text) {
  return text.find(test::kTokenSecret) == std::string::npos ? text : "<hidden: holds the token>";
}

class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = fs::canonical(pattern).string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = fs::path(dir) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  // Runs binary with args; the token never shows in what it writes.
  ProcessResult run(const std::string& binary, const std::vector<std::string>& args,
                    const std::string& cwd = "") {
    ProcessOptions options;
    options.argv.push_back(binary);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    ProcessResult result = RunProcess(options);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.out.find(test::kTokenSecret) == std::string::npos) << "token on stdout";
    EXPECT_TRUE(result.err.find(test::kTokenSecret) == std::string::npos) << "token on stderr";
    return result;
  }

  // The banner, then one log line "configuration <path>: <problem>" and status 1.
  // A problem ending in ": " is a prefix (the read error's own text follows).
  static void expectConfigFailure(const ProcessResult& result, const std::string& path,
                                  const std::string& problem) {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(shown(result.out), banner());
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    ASSERT_TRUE(std::regex_search(result.err, kStamp)) << shown(result.err);
    const std::string message = result.err.substr(20);
    const std::string want = "configuration " + path + ": " + problem;
    if (problem.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(want)) << shown(message);
      EXPECT_GT(message.size(), want.size() + 1) << "no reason given";
      EXPECT_EQ(message.find('\n'), message.size() - 1) << "not one line: " << shown(message);
    } else {
      EXPECT_EQ(shown(message), want + "\n");
    }
  }

  std::string dir;
};

constexpr char kCannotRead[] = "cannot read: ";
constexpr char kNoToken[] = "no \"id\" and \"token\" in section \"common\"";
constexpr char kNoDomain[] = "no domain section with both \"domain\" and \"prefix\"";

TEST_F(StartupProcessTest, MissingConfigurationFails) {
  const std::string path = dir + "/absent.ini";
  ProcessResult result = run(TOVRA_BINARY, {"-c", path});
  expectConfigFailure(result, path, kCannotRead);
  // A single run stops the same way, before any run.
  expectConfigFailure(run(TOVRA_BINARY, {"-once", "-c", path}), path, kCannotRead);
}

TEST_F(StartupProcessTest, HelpPrintsUsageAfterTheBanner) {
  const std::string want = usage(TOVRA_BINARY, defaultPathOf(TOVRA_BINARY));
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    ProcessResult result = run(TOVRA_BINARY, {help});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, banner());
    EXPECT_EQ(result.err, want);
  }
}

// The version alone on standard output, for a script to read: no banner.
TEST_F(StartupProcessTest, VersionPrintsTheVersionAlone) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-version"},
                                               {"--version"},
                                               {"-c", "absent.ini", "-version"},
                                               {"-once", "-version"}}) {
    SCOPED_TRACE(args.front());
    ProcessResult result = run(TOVRA_BINARY, args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("tovra ") + TOVRA_VERSION + "\nlicence: MIT; licence texts: " +
                              TOVRA_LICENSE_FILES + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(StartupProcessTest, BadCommandLines) {
  const std::string text = usage(TOVRA_BINARY, defaultPathOf(TOVRA_BINARY));
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n" + text},
      {{"--config", "a.ini"}, "flag provided but not defined: -config\n" + text},
      {{"-c"}, "flag needs an argument: -c\n" + text},
      {{"---c", "a.ini"}, "bad flag syntax: ---c\n" + text},
      {{"-=x"}, "bad flag syntax: -=x\n" + text},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error\n" + text},
      {{"--once", "-check"}, "-check and -once cannot be used together\n" + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessResult result = run(TOVRA_BINARY, c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, banner());
    EXPECT_EQ(result.err, c.wantErr);
  }
}

TEST_F(StartupProcessTest, DefaultPathIsBesideTheExecutable) {
  const std::string binary = dir + "/bin/tovra";
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/work");
  fs::copy_file(TOVRA_BINARY, binary);
  fs::create_directory_symlink(dir + "/bin", dir + "/link");
  const std::string wantDefault = dir + "/bin/tovra.ini";

  // Absolute, relative and through a symbolic link: the executable's real directory counts,
  // and the usage names the program as it was invoked.
  for (const std::string& invoked : {binary, std::string("../bin/tovra"), dir + "/link/tovra"}) {
    SCOPED_TRACE(invoked);
    ProcessResult help = run(invoked, {"-h"}, dir + "/work");
    EXPECT_EQ(help.exitCode, 2);
    EXPECT_EQ(help.err, usage(invoked, wantDefault));

    expectConfigFailure(run(invoked, {}, dir + "/work"), wantDefault, kCannotRead);
  }

  // The file there is the one read.
  write("bin/tovra.ini", tokenSection());
  expectConfigFailure(run(binary, {}, dir + "/work"), wantDefault, kNoDomain);
}

TEST_F(StartupProcessTest, RelativePathIsTakenFromTheWorkingDirectory) {
  const std::string binary = dir + "/bin/tovra";
  fs::create_directories(dir + "/bin");
  fs::copy_file(TOVRA_BINARY, binary);
  write("bin/my.ini", tokenSection());  // beside the executable: not the one meant
  write("work/sub/my.ini", kIdOnly);

  expectConfigFailure(run(binary, {"-c", "sub/my.ini"}, dir + "/work"), "sub/my.ini", kNoToken);
  expectConfigFailure(run(binary, {"-c", "my.ini"}, dir + "/work"), "my.ini", kCannotRead);
}

TEST_F(StartupProcessTest, ArgumentsAfterTheOptionsAreIgnored) {
  const std::string path = write("tovra.ini", kIdOnly);
  expectConfigFailure(run(TOVRA_BINARY, {"-c", path, "extra", "-x", "--help"}), path, kNoToken);
  expectConfigFailure(run(TOVRA_BINARY, {"--c=" + path, "--", "-x"}), path, kNoToken);
  // The first word ends the options, so the default path is read.
  expectConfigFailure(run(TOVRA_BINARY, {"word", "-c", path}), defaultPathOf(TOVRA_BINARY),
                      kCannotRead);
}

TEST_F(StartupProcessTest, IncompleteConfigurationsFail) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty file", "",
       "the file is empty: it needs section [common] with the credentials and a domain "
       "section for each record"},
      {"id without token", std::string(kIdOnly) + kDomain, kNoToken},
      {"token without id", std::string("[common]\ntoken = ") + test::kTokenSecret + "\n" + kDomain,
       kNoToken},
      {"no domain sections", tokenSection(), kNoDomain},
      {"domain section without prefix", tokenSection() + "[domain<www>]\ndomain = example.org\n",
       kNoDomain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("tovra.ini", c.content);
    expectConfigFailure(run(TOVRA_BINARY, {"-c", path}), path, c.want);
  }
  // A directory cannot be read as a file.
  expectConfigFailure(run(TOVRA_BINARY, {"-c", dir}), dir, kCannotRead);
}

// A header that looks like one tovra reads, in another case or without a label, gets a warning
// naming it and the form tovra reads, and the line that stops the start names it as well.
TEST_F(StartupProcessTest, HeadersLikeThoseReadGetAHint) {
  const std::string common = std::string("id = 42\ntoken = ") + test::kTokenSecret + "\n";
  const std::string record = "domain = example.org\nprefix = www\n";
  const std::string caseHint = " (section names are case-sensitive)";
  const std::string labelHint = "tovra reads [domain<NAME>], NAME being any label of your choice";
  const struct {
    const char* name;
    std::string content;
    std::string hint;     // after "configuration <path>: "
    std::string problem;  // the error the hint is added to
  } cases[] = {
      {"[Common]", "[Common]\n" + common + kDomain,
       "section [Common] is not read: tovra reads [common]" + caseHint, kNoToken},
      {"[COMMON]", "[COMMON]\n" + common + kDomain,
       "section [COMMON] is not read: tovra reads [common]" + caseHint, kNoToken},
      {"[domain]", tokenSection() + "[domain]\n" + record,
       "section [domain] is not read: " + labelHint, kNoDomain},
      {"domain<> is not a domain section", tokenSection() + "[domain<>]\n" + record,
       "section [domain<>] is not read: " + labelHint, kNoDomain},
      {"[Domain<x>]", tokenSection() + "[Domain<x>]\n" + record,
       "section [Domain<x>] is not read: tovra reads [domain<x>]" + caseHint, kNoDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("tovra.ini", c.content);
    const ProcessResult result = run(TOVRA_BINARY, {"-c", path});
    EXPECT_EQ(result.exitCode, 1);
    const std::string subject = "configuration " + path + ": ";
    EXPECT_EQ(messagesOf(result.err),
              (std::vector<std::string>{subject + c.hint, subject + c.problem + "; " + c.hint}));
  }
}

// The hand-over to the service: a complete configuration gets past start-up, and the service
// runs until it is stopped. Its first run says once why it found no address, and the runs
// after it, failing the same way, say nothing.
TEST_F(StartupProcessTest, CompleteConfigurationHandsOver) {
  const std::string path = write("tovra.ini", tokenSection() + kDomain);
  ProcessOptions options;
  options.argv = {TOVRA_LOCAL_BINARY, "-c", path};
  // Nothing listens on the discard port, so every address lookup fails quietly.
  options.extraEnv = {"TOVRA_LOCAL_ECHO_URL=http://127.0.0.1:9/",
                      "TOVRA_LOCAL_API_BASE=https://127.0.0.1:9"};
  options.timeout = std::chrono::milliseconds(2500);
  ProcessResult result = RunProcess(options);
  EXPECT_EQ(shown(result.out), banner());
  EXPECT_TRUE(result.timedOut) << "the service ended by itself, status " << result.exitCode;
  const std::vector<std::string> messages = messagesOf(result.err);
  ASSERT_EQ(messages.size(), 1u) << shown(result.err);
  EXPECT_TRUE(messages[0].starts_with("problem: address lookup failed: request "))
      << shown(messages[0]);
}

// A slip for a key of "common" stops the start with the line that names it and the key
// meant, rather than with the missing token behind it; a key close to none is a warning.
TEST_F(StartupProcessTest, UnknownKeysAreNamed) {
  const std::string path = write("tovra.ini", std::string("[common]\nid = 42\nttl = 600\ntoke = ") +
                                                  test::kTokenSecret + "\n" + kDomain);
  ProcessResult result = run(TOVRA_BINARY, {"-c", path});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, banner());
  EXPECT_EQ(messagesOf(result.err),
            (std::vector<std::string>{
                "configuration " + path + ": section \"common\": unknown key \"ttl\" ignored",
                "configuration " + path +
                    ": section \"common\": unknown key \"toke\" (did you mean \"token\"?): every "
                    "record depends on it, fix it to start"}));
}

TEST_F(StartupProcessTest, BadInputFilesFailQuickly) {
  std::mt19937 random(20240229);
  std::string garbage(1 << 19, '\0');
  for (char& byte : garbage) byte = static_cast<char>(random() % 256);
  garbage += std::string("\0\0[common]\0\nid\0=\0", 16);
  // Not the start of UTF-16 text by chance.
  garbage[0] = garbage[1] = 'x';
  const auto tooLarge = [](const std::string& content) {
    return "the file is " + std::to_string(content.size()) +
           " bytes, larger than the 1 MiB a configuration may hold: is it the right file?";
  };
  const std::string line(20 << 20, 'a');
  const std::string token = "[common]\nid = 42\ntoken = " + std::string(20 << 20, 'x') + "\n";

  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"binary garbage", garbage, "the file holds NUL bytes: it is not a text file"},
      {"one 20 MB line", line, tooLarge(line)},
      {"a 20 MB token", token, tooLarge(token)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("tovra.ini", c.content);
    ProcessResult result = run(TOVRA_BINARY, {"-c", path});
    expectConfigFailure(result, path, c.want);
    EXPECT_EQ(result.signal, 0);
    EXPECT_LT(result.seconds, 5.0);  // loose: a hang or a quadratic parse would show
  }
}


// The log's times follow the machine's zone: TZ, else /etc/localtime, else OpenWrt's /etc/TZ.
// Each case runs in a mount namespace of its own, with /etc an overlay of the real one, so that
// /etc/TZ and /etc/localtime change there alone.
TEST_F(StartupProcessTest, LogTimesInTheMachinesZone) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: a mount namespace (unshare -m) needs root";
  if (test::UnderEmulator()) GTEST_SKIP() << "skipped: the emulator reads the host's /etc";
  const std::string scratch = dir + "/etc-overlay";
  fs::create_directories(scratch);
  const bool hadTz = fs::exists("/etc/TZ");
  // $1: keep or drop /etc/localtime, $2: TZ ("-" for unset); then the program.
  const std::string script =
      "set -e; d=" + scratch + "; mount -t tmpfs tmpfs \"$d\"; mkdir \"$d/u\" \"$d/w\"; "
      "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$d/u,workdir=$d/w\" /etc; "
      "printf 'CST-8\\n' > /etc/TZ; ln -sf /usr/share/zoneinfo/Etc/UTC /etc/localtime; "
      "[ \"$1\" = drop ] && rm /etc/localtime; tz=$2; shift 2; "
      "if [ \"$tz\" = - ]; then exec env -u TZ \"$@\"; else exec env TZ=\"$tz\" \"$@\"; fi";
  const struct {
    const char* name;
    const char* localtime;
    const char* tz;
    int hours;  // the offset from UTC the time must show
  } cases[] = {
      {"OpenWrt: /etc/TZ alone", "drop", "-", 8},
      {"/etc/localtime before /etc/TZ", "keep", "-", 0},
      {"TZ before both", "drop", "UTC0", 0},
      {"an empty TZ counts as none", "drop", "", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.native = true;
    options.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh",
                    c.localtime, c.tz, TOVRA_BINARY, "-c", dir + "/missing.ini"};
    const std::time_t before = std::time(nullptr);
    const ProcessResult result = RunProcess(options);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(result.exitCode, 1) << shown(result.err);
    std::tm stamp{};
    ASSERT_NE(strptime(result.err.c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr)
        << shown(result.err);
    const std::time_t shownAsUtc = timegm(&stamp) - c.hours * 3600;
    EXPECT_GE(shownAsUtc, before) << shown(result.err);
    EXPECT_LE(shownAsUtc, after) << shown(result.err);
  }
  EXPECT_EQ(fs::exists("/etc/TZ"), hadTz) << "the real /etc was changed";
}


// A file the service's user may not read names that user and what to do, as a container's
// first start needs: its user is not the one who wrote the file.
TEST_F(StartupProcessTest, UnreadableFileNamesTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: running as another user needs root";
  const std::string path = write("tovra.ini", tokenSection() + kDomain);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ProcessOptions options;
  options.argv = {TOVRA_BINARY, "-c", path};
  options.runAs = std::pair<uid_t, gid_t>{65534, 65534};
  const ProcessResult result = RunProcess(options);
  expectConfigFailure(result, path,
                      "cannot read: open " + path +
                          ": permission denied (tovra runs as user 65534, who must be able to "
                          "read it: chown 65534 " + path + ", or mount it so that this user can "
                          "read it)");
  EXPECT_EQ(result.err.find(test::kTokenSecret), std::string::npos);
}

}  // namespace
}  // namespace tovra
