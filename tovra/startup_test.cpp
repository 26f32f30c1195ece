#include "tovra/startup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace tovra {
namespace {

TEST(StartupTest, WelcomeText) {
  EXPECT_EQ(WelcomeText("https://example.org", "12345", "me@example.org"),
            "welcome to our website https://example.org\n"
            "----------------------------------------\n"
            "\xe8\x85\xbe\xe8\xae\xaf\xe6\x89\xa3\xe6\x89\xa3\xef\xbc\x9a"
            "12345\n"
            "\xe7\x94\xb5\xe5\xad\x90\xe9\x82\xae\xe7\xae\xb1\xef\xbc\x9a"
            "me@example.org\n"
            "----------------------------------------\n");
}

TEST(StartupTest, CleanPath) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/..", ".."},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../d/", "/a/b/d"},
      {"/a/...", "/a/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.want);
  }
}

TEST(StartupTest, RelativeFileFrom) {
  struct Case {
    std::string exePath;
    std::string cwd;
    std::string want;
  } cases[] = {
      {"/opt/updater/bin/tovra", "/ignored", "/opt/updater/bin/tovra.ini"},
      {"/tovra", "/ignored", "/tovra.ini"},
      {"//opt//bin/./tovra", "", "/opt/bin/tovra.ini"},
      {"/opt/bin/../sbin/tovra", "", "/opt/sbin/tovra.ini"},
      {"./x/tovra", "/home/me", "/home/me/x/tovra.ini"},
      {"x/tovra", "/home/me", "/home/me/x/tovra.ini"},
      {"./tovra", "/", "/tovra.ini"},
      {"../bin/tovra", "/home/me", "/home/bin/tovra.ini"},
      {"tovra", "/home/me/", "/home/me/tovra.ini"},
      {"./x/tovra", "", "tovra.ini"},  // no working directory
      {"", "/home/me", "tovra.ini"},   // no executable path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exePath + " in " + c.cwd);
    EXPECT_EQ(RelativeFileFrom(c.exePath, c.cwd, "tovra.ini"), c.want);
  }
}

TEST(StartupTest, RelativeFileNamesTheTestBinarysDirectory) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(RelativeFile("tovra.ini"), (self.parent_path() / "tovra.ini").string());
}

// The file beside the executable wins whenever anything is there; the installed one only stands
// in for a file that is not there at all.
TEST(StartupTest, DefaultConfigPath) {
  char pattern[] = "/tmp/tovra-startup-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string beside = dir + "/bin/tovra.ini";
  const std::string installed = dir + "/etc/tovra.ini";
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_directories(dir + "/etc");
  const auto touch = [](const std::string& path) { std::ofstream(path) << "[common]\n"; };
  const auto drop = [](const std::string& path) { std::filesystem::remove(path); };
  const struct {
    const char* name;
    bool hasBeside;
    bool hasInstalled;
    std::string want;
  } cases[] = {
      {"both", true, true, beside},
      {"only beside", true, false, beside},
      {"only installed", false, true, installed},
      {"neither: the missing one beside is reported", false, false, beside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.hasBeside ? touch(beside) : drop(beside);
    c.hasInstalled ? touch(installed) : drop(installed);
    EXPECT_EQ(DefaultConfigPath(beside, installed), c.want);
  }
  // A dangling link beside the executable is still the user's file.
  drop(beside);
  std::filesystem::create_symlink(dir + "/nowhere.ini", beside);
  EXPECT_EQ(DefaultConfigPath(beside, installed), beside);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovra
