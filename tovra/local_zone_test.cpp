/*
 * Runs ZoneToSet over a table of inputs. The TZ value, the presence of /etc/localtime and the text
 * of /etc/TZ are all passed in as arguments, so no case depends on the machine's own settings.
 */
#include "tovra/local_zone.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace tovra {
namespace {

// /etc/TZ is the last word: a TZ of the environment and /etc/localtime both come first.
TEST(LocalZoneTest, ZoneToSet) {
  // Serves both optional fields of a row: as etcTz an absent file, as want no zone to set.
  const std::optional<std::string> none;
  const struct {
    const char* name;
    const char* tz;
    bool haveLocaltime;
    // The raw text of the file: trimming takes off a final line feed, but the one inside
    // "CST-8\nUTC0\n" stays and fails the character check.
    std::optional<std::string> etcTz;
    std::optional<std::string> want;
  } cases[] = {
      {"OpenWrt: /etc/TZ alone", nullptr, false, "CST-8\n", "CST-8"},
      {"an empty TZ counts as none", "", false, "CST-8\n", "CST-8"},
      {"a zone with summer rules", nullptr, false, "CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"a quoted offset name", nullptr, false, "<+0330>-3:30\n", "<+0330>-3:30"},
      {"TZ set", "Asia/Shanghai", false, "CST-8\n", none},
      {"/etc/localtime there", nullptr, true, "CST-8\n", none},
      {"no /etc/TZ", nullptr, false, none, none},
      {"an empty /etc/TZ", nullptr, false, "\n", none},
      {"two lines", nullptr, false, "CST-8\nUTC0\n", none},
      {"not a zone", nullptr, false, "\x7f" "ELF\x01", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZoneToSet(c.tz, c.haveLocaltime, c.etcTz), c.want);
  }
}

}  // namespace
}  // namespace tovra
