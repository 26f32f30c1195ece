/*
 * Turns an event into the name and value pairs that hooks receive, with the kind as a word and the
 * time as local ISO 8601 text.
 */
#include "tovra/hook_event.h"

namespace tovra {

namespace {

// "2026-12-16T15:59:11+08:00", local time.
std::string isoTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return "";
  char text[40];
  // On 0 the buffer's contents are unspecified, so it must not be read.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return "";
  std::string out = text;
  // %z gives "+0800"; a colon two characters before the end makes it "+08:00".
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

}  // namespace

const char* HookEventName(HookEventKind kind) {
  switch (kind) {
    case HookEventKind::kChanged:
      return "changed";
    case HookEventKind::kProblem:
      return "problem";
    case HookEventKind::kProblemGone:
      return "problem_gone";
  }
  return "";
}

Placeholders HookEvent::Values() const {
  return {{"event", HookEventName(kind)},
          {"name", name},
          {"type", type},
          {"line", line},
          {"old", old},
          {"new", value},
          {"reason", reason},
          {"time", isoTime(time)}};
}

}  // namespace tovra
