#ifndef TOVRA_HOOK_EVENT_H_
#define TOVRA_HOOK_EVENT_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra {

struct DomainConfig;

// The values of an event by placeholder name ("event", "name", ...), in the order a JSON body
// without a template lists them.
using Placeholders = std::vector<std::pair<std::string_view, std::string>>;

// What hooks are told of.
enum class HookEventKind {
  kChanged,      // a run changed a record's value
  kProblem,      // a problem started, or its reason changed
  kProblemGone,  // a problem ended
};

// One event, as hooks see it. Every text is valid UTF-8; reason keeps its line breaks.
struct HookEvent {
  HookEventKind kind = HookEventKind::kChanged;
  std::string name{};    // the record's full name; empty for a problem of the whole run
  std::string type{};    // "A" or "AAAA"; empty for a refused login and the API client's problem
  std::string line{};    // the record's line as the API names it; empty when it gave none
  std::string old{};     // kChanged: the value before
  std::string value{};   // kChanged: the value now
  std::string reason{};  // kProblem, kProblemGone: the words of the log's "problem:" line
  std::time_t time = 0;
  // The section of the record the event is about; none for a problem of the whole run (and in
  // events made from reports made by hand).
  const DomainConfig* section = nullptr;

  // The values by placeholder name: event, name, type, line, old, new, reason, time.
  Placeholders Values() const;
};

// "changed", "problem" or "problem_gone": the event as placeholders and hooks name it.
const char* HookEventName(HookEventKind kind);

}  // namespace tovra

#endif  // TOVRA_HOOK_EVENT_H_
