/*
 * Carries the events of runs to chat services, the webhook and heartbeat addresses. ReportRun puts
 * each event into a channel's gathered list, or straight into its queue for the per-event webhook,
 * and wakes the worker. The worker repeats step, which turns gathered events into a queued message
 * once the interval allows, sends the front of a queue or fetches a heartbeat. One mutex guards
 * this state and is released while a request runs, so ReportRun does not wait for the network.
 * TestChannels builds its requests the same way but sends them directly, with no queue and no
 * retry.
 */
#include "tovra/channels.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "tovra/text.h"
#include "tovra/webhook.h"

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWaiting = 64;
constexpr std::chrono::seconds kFirstWait{2};
constexpr std::chrono::seconds kLongestWait{60};
constexpr std::chrono::hours kGiveUp{1};
constexpr std::chrono::seconds kHeartbeatInterval{60};
// Services answer with a line of JSON; more is never read.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

unsigned eventBit(HookEventKind kind) {
  switch (kind) {
    case HookEventKind::kChanged:
      return kChatChanged;
    case HookEventKind::kProblem:
      return kChatProblem;
    case HookEventKind::kProblemGone:
      return kChatProblemGone;
  }
  return 0;
}

// Whether a and b tell of the same thing: a record's value, or a record's (or the run's) problem.
bool sameSubject(const HookEvent& a, const HookEvent& b) {
  // A problem and its end count as one subject, so the later replaces the earlier; a change never
  // merges with a problem of the same record.
  const bool changeA = a.kind == HookEventKind::kChanged;
  const bool changeB = b.kind == HookEventKind::kChanged;
  return changeA == changeB && a.name == b.name && a.type == b.type && a.line == b.line;
}

// "notify phone (DingTalk)"; "notify (DingTalk)" for a section without label.
std::string shownName(const ChannelConfig& channel) {
  return "notify" + (channel.label.empty() ? "" : " " + OneLine(channel.label)) + " (" +
         std::string(ChatServiceName(channel.service)) + ")";
}

// The [common] webhook as a channel: every event at once, in its own POST.
ChannelConfig commonWebhook(const HookConfig& hooks) {
  return ChannelConfig{.label = "",
                       .service = ChatService::kWebhook,
                       .url = hooks.webhook,
                       .minInterval = std::chrono::seconds(0),
                       .body = hooks.webhookBody,
                       .headers = hooks.webhookHeaders};
}

// The request of a message; the [common] webhook's from its one event's values.
ChatRequest requestOf(const ChannelConfig& channel, bool perEvent, const ChatMessage& message,
                      const Placeholders& values) {
  // Built anew for each attempt, so a message tried again carries the time of that attempt and not
  // of the first.
  if (!perEvent) return MakeChatRequest(channel, message, std::time(nullptr));
  const HookConfig hooks{
      .webhook = channel.url, .webhookBody = channel.body, .webhookHeaders = channel.headers};
  WebhookPost post = MakeWebhookPost(hooks, values);
  return ChatRequest{.url = std::move(post.url), .post = std::move(post.post)};
}

HttpReply sent(HttpClient& http, const ChatRequest& request) {
  if (request.post) return http.Post(request.url, *request.post, kMaxReplyBytes);
  return http.Get(request.url, kMaxReplyBytes);
}

std::string eventWords(unsigned events) {
  std::vector<std::string> words;
  if (events & kChatChanged) words.emplace_back("changed");
  if (events & kChatProblem) words.emplace_back("problem");
  if (events & kChatProblemGone) words.emplace_back("problem_gone");
  return Join(words);
}

// The placeholders of -test-notify's POST on the [common] webhook.
Placeholders testValues(const std::string& host) {
  // Starting from an event's own values keeps the full set of placeholder names, so a template
  // that uses others than event and reason still finds them.
  Placeholders values = HookEvent{.time = std::time(nullptr)}.Values();
  for (auto& [name, value] : values) {
    if (name == "event") value = "test";
    if (name == "reason") value = "tovra test message from " + host;
  }
  return values;
}

}  // namespace

std::string MachineName() {
  char name[256] = {};
  // The last byte is kept out of gethostname's reach and stays zero, so even a name that was cut
  // off is terminated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "tovra";
  return OneLine(name);
}

Channels::Channels(const Config& config, HttpClient& http, std::string host, int logFd)
    : config(config),
      http(http),
      host(std::move(host)),
      secrets(HookSecrets(config)),
      logFd(logFd) {
  // The list is complete before the worker starts and is not resized afterwards; step and send
  // rely on this when they hold a Channel reference while the lock is released. config is kept by
  // reference and must outlive this object.
  for (const ChannelConfig& channel : config.channels) {
    channels.push_back(Channel{.config = channel, .shown = shownName(channel)});
  }
  if (!config.hooks.webhook.empty()) {
    channels.push_back(
        Channel{.config = commonWebhook(config.hooks), .perEvent = true, .shown = "webhook"});
  }
  if (channels.empty() && config.heartbeat.empty() && config.heartbeatFail.empty()) return;
  // Started last, when all it reads is set up. Without a worker the public methods return at once,
  // as nothing would ever empty the queues.
  worker = std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
}

Channels::~Channels() {
  if (!worker.joinable()) return;
  // The stop is seen between steps or during a wait, so the join lasts until a request under way
  // has ended. Messages still queued are not sent; a caller who wants them out calls Wait first.
  worker.request_stop();
  worker.join();
}

void Channels::ReportRun(const RunReport& report) {
  if (!worker.joinable()) return;
  {
    // Held over the whole report, so the worker cannot make a message from half of a run's events.
    std::lock_guard<std::mutex> lock(mu);
    for (const HookEvent& event : events.Of(report)) {
      for (Channel& channel : channels) take(channel, event);
    }
    heartbeatAfter(report);
    kicked = true;
  }
  // The worker and callers of Wait sleep on the same condition, so waking just one could wake the
  // wrong one.
  changed.notify_all();
}

void Channels::take(Channel& channel, const HookEvent& event) {
  // An event of a kind the channel did not ask for ends here; a kind unknown to eventBit gives 0
  // and is dropped as well.
  if ((channel.config.events & eventBit(event.kind)) == 0) return;
  ChatItem item{.event = event};
  item.event.section = nullptr;  // a message outlives the configuration of its run
  if (channel.perEvent) {
    Queued queued{.message = ChatMessage{.host = host, .items = {item}}, .event = event};
    enqueue(channel, std::move(queued), Clock::now());
    return;
  }
  for (ChatItem& held : channel.gathered) {
    if (!sameSubject(held.event, item.event)) continue;
    if (item.event.kind == HookEventKind::kChanged) {
      // The first old value stays; the last word is the value now.
      if (held.since == 0) held.since = held.event.time;
      // Only the new value, count and time move on. A record going from A to B at 10:00 and from B
      // to C at 10:05 is held as one item from A to C, with since 10:00 and time 10:05.
      held.event.value = item.event.value;
      held.changes += 1;
      held.event.time = item.event.time;
    } else {
      // A problem, its new words or its end: the newest is the true state.
      held = std::move(item);
    }
    return;
  }
  // Records in the order of their sections, problems of the whole run first.
  const std::vector<DomainConfig>& list = config.DomainList;
  int place = -1;
  // The place is the section's index in DomainList. A null section, or one that does not point
  // into this list, keeps -1 and sorts before all records.
  if (event.section != nullptr && !list.empty() && event.section >= list.data() &&
      event.section < list.data() + list.size()) {
    place = static_cast<int>(event.section - list.data());
  }
  // After every item of the same place or before it: file order, and arrival order within it.
  const auto at = std::upper_bound(channel.order.begin(), channel.order.end(), place);
  // With order {-1, 0, 2} and place 0, at is index 2 and order becomes {-1, 0, 0, 2}. gathered
  // must be changed first: the insert into order invalidates at.
  channel.gathered.insert(channel.gathered.begin() + (at - channel.order.begin()), std::move(item));
  channel.order.insert(at, place);
}

void Channels::heartbeatAfter(const RunReport& report) {
  const bool nowClean = report.problems.empty();
  const Clock::time_point now = Clock::now();
  // Clean runs at 0, 30 and 60 s fetch the address at 0 and 60. The time counts from when the
  // fetch is queued, whether or not it succeeds.
  if (!config.heartbeat.empty() && nowClean &&
      (!lastHeartbeat || now - *lastHeartbeat >= kHeartbeatInterval)) {
    fetches.push_back(config.heartbeat);
    lastHeartbeat = now;
  }
  // Only the step from clean to not clean fetches this address: further runs with problems add
  // nothing until a clean one has come between. As clean starts true, a first run with problems
  // counts.
  if (!config.heartbeatFail.empty() && clean && !nowClean) fetches.push_back(config.heartbeatFail);
  clean = nowClean;
}

void Channels::Redial() {
  if (!worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    const Clock::time_point now = Clock::now();
    for (Channel& channel : channels) {
      // Only the front of a queue is ever tried, so only it can be backing off. Setting its
      // backoff to zero also makes the next failure start again from the shortest wait.
      if (channel.queue.empty() || channel.queue.front().backoff.count() == 0) continue;
      channel.queue.front().nextTry = now;
      channel.queue.front().backoff = std::chrono::seconds(0);
    }
    kicked = true;
  }
  changed.notify_all();
}

void Channels::Wait(std::chrono::milliseconds limit) {
  if (!worker.joinable()) return;
  std::unique_lock<std::mutex> lock(mu);
  changed.wait_for(lock, limit, [this] { return idle(); });
}

bool Channels::idle() const {
  // A heartbeat address leaves fetches before its request starts, so busy alone shows that it is
  // still under way.
  if (busy || !fetches.empty()) return false;
  return std::all_of(channels.begin(), channels.end(), [](const Channel& channel) {
    return channel.gathered.empty() && channel.queue.empty();
  });
}

void Channels::enqueue(Channel& channel, Queued queued, Clock::time_point now) {
  // When the front is being sent, the second oldest goes instead. During a heartbeat fetch
  // sendingId is 0, which matches no message because ids start at 1.
  if (channel.queue.size() >= kMaxWaiting) {
    // The message under way stays where it is.
    const bool frontBusy = busy && channel.queue.front().id == sendingId;
    channel.queue.erase(channel.queue.begin() + (frontBusy ? 1 : 0));
    if (!channel.dropSaid) {
      log(channel.shown + ": " + std::to_string(kMaxWaiting) +
              " messages waiting: the oldest dropped",
          LogPriority::kWarning);
      channel.dropSaid = true;
    }
  }
  queued.id = nextId++;
  queued.made = now;
  queued.nextTry = now;
  channel.queue.push_back(std::move(queued));
}

void Channels::work(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu);
  while (!stop.stop_requested()) {
    std::optional<Clock::time_point> next;
    const bool worked = step(lock, Clock::now(), next);
    changed.notify_all();
    if (worked) continue;
    // A step that did nothing never released the lock, so no report can have come in since its
    // scan, and clearing the flag here loses none.
    kicked = false;
    auto woken = [this] { return kicked; };
    if (next) {
      changed.wait_until(lock, stop, *next, woken);
    } else {
      changed.wait(lock, stop, woken);
    }
  }
}

bool Channels::step(std::unique_lock<std::mutex>& lock, Clock::time_point now,
                    std::optional<Clock::time_point>& next) {
  auto sooner = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (Channel& channel : channels) {
    if (!channel.gathered.empty()) {
      // The first message is due at once. With an interval of 60 s and a message made at 0, events
      // at 10 and 30 s leave together at 60 s.
      const std::optional<Clock::time_point> due =
          channel.lastMade ? std::optional(*channel.lastMade + channel.config.minInterval)
                           : std::nullopt;
      if (!due || now >= *due) {
        makeMessage(channel, now);
      } else {
        sooner(*due);
      }
    }
    if (channel.queue.empty()) continue;
    // A front that is backing off holds back the messages behind it, which keeps a channel's
    // messages in order; other channels go on. After one request the scan starts over with a fresh
    // time.
    if (now >= channel.queue.front().nextTry) {
      send(lock, channel);
      return true;
    }
    sooner(channel.queue.front().nextTry);
  }
  if (fetches.empty()) return false;
  // Copied and removed before unlocking, since ReportRun may add to fetches during the request.
  // Heartbeats get their turn only when no message is due.
  const std::string url = fetches.front();
  fetches.erase(fetches.begin());
  busy = true;
  lock.unlock();
  const ChatAnswer answer = ReadChatAnswer(ChatService::kWebhook, http.Get(url, kMaxReplyBytes));
  lock.lock();
  busy = false;
  heartbeatAnswer(url, answer);
  return true;
}

void Channels::makeMessage(Channel& channel, Clock::time_point now) {
  Queued queued{.message = ChatMessage{.host = host, .items = std::move(channel.gathered)}};
  // A moved-from vector has no guaranteed content, so it is cleared; order is emptied with it, as
  // the two must stay the same length.
  channel.gathered.clear();
  channel.order.clear();
  channel.lastMade = now;
  enqueue(channel, std::move(queued), now);
}

void Channels::send(std::unique_lock<std::mutex>& lock, Channel& channel) {
  // Everything the request needs is copied out here: once the lock is released, enqueue may grow
  // the queue or erase from it and leave front dangling.
  const Queued& front = channel.queue.front();
  const std::uint64_t id = front.id;
  const ChatMessage message = front.message;
  const Placeholders values = front.event ? front.event->Values() : Placeholders{};
  busy = true;
  sendingId = id;
  lock.unlock();
  const ChatRequest request = requestOf(channel.config, channel.perEvent, message, values);
  const ChatAnswer answer = ReadChatAnswer(channel.config.service, sent(http, request));
  lock.lock();
  busy = false;
  sendingId = 0;
  // Found again by id, as its position and address may have changed during the request.
  auto at = std::find_if(channel.queue.begin(), channel.queue.end(),
                         [id](const Queued& queued) { return queued.id == id; });
  if (at == channel.queue.end()) return;
  switch (answer.verdict) {
    case ChatAnswer::Verdict::kDelivered:
      if (channel.waiting || channel.refusal)
        log(channel.shown + ": delivered again", LogPriority::kInfo);
      channel.waiting = false;
      channel.refusal.reset();
      break;
    case ChatAnswer::Verdict::kRefused:
      // Once per reason: a bot blocked for a day is one line, not hundreds.
      if (channel.refusal != answer.why) {
        log(channel.shown + ": not delivered: " + answer.why, LogPriority::kWarning);
      }
      channel.refusal = answer.why;
      break;
    case ChatAnswer::Verdict::kTryAgain:
      if (tryLater(channel, *at, answer.why)) return;
      break;
  }
  channel.queue.erase(at);
  if (channel.queue.empty()) channel.dropSaid = false;
}

bool Channels::tryLater(Channel& channel, Queued& queued, const std::string& why) {
  const Clock::time_point now = Clock::now();
  // Age is checked only after a failed attempt and counts from when the message was queued, time
  // behind others included. One that fails at 59:30 is tried once more a minute later and dropped
  // if that fails too.
  if (now - queued.made >= kGiveUp) {
    log(channel.shown + ": not delivered within an hour, dropped: " + why, LogPriority::kWarning);
    return false;
  }
  if (!channel.waiting) {
    log(channel.shown + ": not delivered, trying again: " + why, LogPriority::kWarning);
    channel.waiting = true;
  }
  // The waits run 2, 4, 8, 16, 32 and then 60 s, where doubling would give 64.
  queued.backoff =
      queued.backoff.count() == 0 ? kFirstWait : std::min(queued.backoff * 2, kLongestWait);
  queued.nextTry = now + queued.backoff;
  return true;
}

void Channels::heartbeatAnswer(const std::string& url, const ChatAnswer& answer) {
  // An address in heartbeatFailures has had its failure logged; it leaves the list on the next
  // delivery, so each outage gives one line at its start and one at its end.
  const auto failed = std::find(heartbeatFailures.begin(), heartbeatFailures.end(), url);
  const std::string shown = "heartbeat " + UrlOrigin(url) + ": ";
  if (answer.verdict == ChatAnswer::Verdict::kDelivered) {
    if (failed == heartbeatFailures.end()) return;
    heartbeatFailures.erase(failed);
    log(shown + "delivered again", LogPriority::kInfo);
    return;
  }
  // Once until it gets through; the next run fetches it again.
  if (failed != heartbeatFailures.end()) return;
  heartbeatFailures.push_back(url);
  log(shown + answer.why, LogPriority::kWarning);
}

void Channels::log(const std::string& line, LogPriority priority) {
  Log(MaskSecrets(OneLine(line), secrets), logFd, priority);
}

int TestChannels(const Config& config, HttpClient& http, int outFd) {
  const std::string host = MachineName();
  std::string out;
  bool all = true;
  auto test = [&](const ChannelConfig& channel, bool perEvent, const std::string& name) {
    // A test message has no items; for the webhook it is not used, and the request comes from
    // testValues.
    const ChatMessage message{.host = host, .test = true};
    const ChatRequest request = requestOf(channel, perEvent, message, testValues(host));
    const ChatAnswer answer = ReadChatAnswer(channel.service, sent(http, request));
    const bool delivered = answer.verdict == ChatAnswer::Verdict::kDelivered;
    all = all && delivered;
    out += name + ": " + (delivered ? std::string("delivered") : OneLine(answer.why)) + "\n";
  };
  for (const ChannelConfig& channel : config.channels) {
    test(channel, false,
         (channel.label.empty() ? std::string("notify") : OneLine(channel.label)) + " (" +
             std::string(ChatServiceName(channel.service)) + ")");
  }
  if (!config.hooks.webhook.empty()) test(commonWebhook(config.hooks), true, "webhook");
  // A channel that cannot be used counts as a failure, so the result is 3 even when all the others
  // were delivered to.
  for (const std::string& line : config.unusableChannels) {
    all = false;
    out += line + "\n";
  }
  if (out.empty()) {
    all = false;
    out = "no notify section and no webhook: nothing to send\n";
  }
  (void)WriteAll(outFd, MaskSecrets(out, HookSecrets(config)));
  return all ? 0 : 3;
}

std::vector<std::string> DescribeChannels(const Config& config) {
  std::vector<std::string> lines;
  for (const ChannelConfig& channel : config.channels) {
    lines.push_back("notify" + (channel.label.empty() ? "" : " " + OneLine(channel.label)) + ": " +
                    std::string(ChatServiceName(channel.service)) + " " + UrlOrigin(channel.url) +
                    ", events " + eventWords(channel.events) + ", at most one message per " +
                    std::to_string(channel.minInterval.count()) + " s");
  }
  lines.insert(lines.end(), config.unusableChannels.begin(), config.unusableChannels.end());
  return lines;
}

}  // namespace tovra
