#include <string>

#include "tovra/hooks.h"
#include "tovra/log.h"
#include "tovra/modes.h"
#include "tovra/text.h"
#include "tovra/updater.h"

namespace tovra {

int RunCheck(const Config& config, const Endpoints& endpoints) {
  HttpClient http(HttpOptionsFor(endpoints));
  const std::unique_ptr<RecordApi> client = RecordApiFor(config, endpoints, http);
  Updater updater(config, *client, http,
                  SourcesFromConfig(config, endpoints.echoUrl, endpoints.echo6Url),
                  UpdaterOptions{});
  bool allUpdatable = true;
  std::string out;
  for (const RecordCheck& check : updater.CheckRecords()) {
    // An answer of the API cannot move the cursor or start a line.
    out += OneLine(check.record) + " (" + check.type + "): ";
    if (check.error) {
      allUpdatable = false;
      out += "cannot be updated: " + OneLine(*check.error);
    } else if (check.holds) {
      out += "holds " + check.ip;
    } else {
      out += "would be changed from " + OneLine(check.value) + " to " + check.ip;
    }
    out += "\n";
  }
  // No hook runs here: a check changes nothing, so there is nothing to tell.
  for (const std::string& line : DescribeHooks(config)) out += line + "\n";
  (void)WriteAll(1, out);
  return allUpdatable ? 0 : 3;
}

}  // namespace tovra
