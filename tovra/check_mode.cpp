#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tovra/channels.h"
#include "tovra/hooks.h"
#include "tovra/log.h"
#include "tovra/modes.h"
#include "tovra/text.h"
#include "tovra/updater.h"

namespace tovra {

namespace {

// "holds 203.0.113.7; would create 198.51.100.2; would delete 192.0.2.9", or for one record
// "would be changed from 192.0.2.1 to 203.0.113.7".
std::string planText(const RecordCheck& check) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string part) { parts.push_back(std::move(part)); };
  for (const std::string& value : check.held) add("holds " + value);
  for (const PlannedCall& call : check.calls) {
    switch (call.kind) {
      case PlannedCall::Kind::kChange:
        add("would be changed from " + call.record.value + " to " + call.value);
        break;
      case PlannedCall::Kind::kCreate:
        add("would create " + call.value);
        break;
      case PlannedCall::Kind::kDelete:
        add("would delete " + call.record.value);
        break;
    }
  }
  return Join(parts, "; ");
}

}  // namespace

int RunCheck(const Config& config, const Endpoints& endpoints) {
  HttpClient http(HttpOptionsFor(endpoints));
  const std::unique_ptr<RecordApi> client = RecordApiFor(config, endpoints, http);
  if (!client) return 1;  // LoadConfig refuses a configuration without credentials
  Updater updater(config, *client, http,
                  SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
                  UpdaterOptions{});
  bool allUpdatable = true;
  std::string out;
  for (const RecordCheck& check : updater.CheckRecords()) {
    // An answer of the API cannot move the cursor or start a line.
    out += OneLine(check.record) + " (" + check.type;
    if (!check.line.empty()) out += ", line " + OneLine(check.line);
    out += "): ";
    if (check.error) {
      allUpdatable = false;
      out += "cannot be updated: " + OneLine(*check.error);
    } else {
      out += OneLine(planText(check));
    }
    if (check.lineChoice) out += "; " + OneLine(*check.lineChoice);
    out += "\n";
    for (const std::string& text : check.leftAlone) out += OneLine(text) + "\n";
  }
  // No hook runs here: a check changes nothing, so there is nothing to tell.
  for (const std::string& line : DescribeHooks(config)) out += line + "\n";
  for (const std::string& line : DescribeChannels(config)) out += OneLine(line) + "\n";
  (void)WriteAll(1, out);
  return allUpdatable ? 0 : 3;
}

}  // namespace tovra
