#ifndef TOVRA_LOCAL_ZONE_H_
#define TOVRA_LOCAL_ZONE_H_

#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// The zone the log's times are in, as the machine keeps it: TZ when set, else /etc/localtime,
// both of which the C library reads by itself; else OpenWrt's /etc/TZ, one POSIX TZ string
// ("CST-8"), which it does not. Returns the TZ value to set for the last case: tz is TZ's value
// (null when unset), etcTz the text of /etc/TZ (null when absent). A text that is not one
// plausible TZ string gives nothing, and the times stay in UTC.
std::optional<std::string> ZoneToSet(const char* tz, bool haveLocaltime,
                                     const std::optional<std::string>& etcTz);

// Sets TZ from /etc/TZ where ZoneToSet says so. Call before any thread starts and before the
// first time is formatted.
void UseMachineZone();

}  // namespace tovra

#endif  // TOVRA_LOCAL_ZONE_H_
