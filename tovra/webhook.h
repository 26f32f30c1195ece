#ifndef TOVRA_WEBHOOK_H_
#define TOVRA_WEBHOOK_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovra/config.h"
#include "tovra/http.h"

namespace tovra {

// The POST of one event.
struct WebhookPost {
  std::string url;
  PostBody post;
};

// The POST that hooks.webhook and hooks.webhookBody make of values. Each "{name}" of a known
// placeholder is replaced: in the address by its value escaped for a URL, in a template that
// is JSON (a placeholder standing inside a JSON string) by its value escaped for JSON, in any
// other template by its value as it is. Without a template the body is a JSON object of every
// value. A JSON body goes as application/json, any other as text/plain; the configured
// headers go with it.
WebhookPost MakeWebhookPost(const HookConfig& hooks, const Placeholders& values);

}  // namespace tovra

#endif  // TOVRA_WEBHOOK_H_
