#ifndef TOVRA_CHANNELS_H_
#define TOVRA_CHANNELS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tovra/chat_service.h"
#include "tovra/config.h"
#include "tovra/hooks.h"
#include "tovra/http.h"
#include "tovra/log.h"
#include "tovra/run_report.h"

namespace tovra {

// The notification channels of a configuration ("[notify<label>]" sections and the [common]
// webhook) and its heartbeat: the standing reports of runs go in (RunRegistry::Deliver), and
// each channel gets one message per run with every change and problem of the run in file order,
// at most one per its min_interval (what comes in between is gathered into the next, each
// record with its first old and last new value), sent on one worker thread. A message the
// service refuses is logged and dropped; any other failure is tried again, 2 s after the first
// and twice as long after each further one up to a minute, at once after Redial, until it is
// delivered or an hour old. At most 64 messages wait per channel, the oldest dropped beyond.
// The [common] webhook keeps one POST per event, made as MakeWebhookPost makes it. Log lines
// carry no address beyond UrlOrigin and have the configuration's secrets masked. Not copyable;
// without channels or heartbeat, no thread.
class Channels {
 public:
  // http must outlive the channels; host names the machine in every message.
  Channels(const Config& config, HttpClient& http, std::string host, int logFd = 2);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Hands the events of a standing report to the channels; never waits for a delivery.
  void ReportRun(const RunReport& report);
  // The network came back (the kernel reported an address change): messages waiting to be
  // tried again are tried at once.
  void Redial();
  // Returns once every message handed in so far is delivered, refused or dropped, or after
  // limit (-once).
  void Wait(std::chrono::milliseconds limit);

  // One per queued message.
  struct Queued {
    std::uint64_t id = 0;
    ChatMessage message;
    std::chrono::steady_clock::time_point made{};
    std::chrono::steady_clock::time_point nextTry{};
    std::chrono::seconds backoff{0};   // the last wait; none before the first failure
    std::optional<HookEvent> event{};  // the [common] webhook's: the event it is made from
  };
  // The state of one channel, on the worker's lock.
  struct Channel {
    ChannelConfig config;
    bool perEvent = false;  // the [common] webhook: one POST per event, made from its template
    std::string shown;      // "notify phone (DingTalk)", "webhook": how the log names it
    std::vector<ChatItem> gathered{};  // events not yet in a message, in file order
    std::vector<int> order{};          // gathered's places in the file, ascending
    std::optional<std::chrono::steady_clock::time_point> lastMade{};
    std::vector<Queued> queue{};           // at most kMaxWaiting
    bool waiting = false;                  // "trying again" is logged, "delivered again" not yet
    std::optional<std::string> refusal{};  // the refusal last logged
    bool dropSaid = false;                 // the drop is logged since the queue was last empty
  };

 private:
  void take(Channel& channel, const HookEvent& event);
  void heartbeatAfter(const RunReport& report);
  void work(std::stop_token stop);
  // Does what is due at now, the lock released while a request is under way; false when
  // nothing was, with next the time something falls due (none: nothing waits).
  bool step(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now,
            std::optional<std::chrono::steady_clock::time_point>& next);
  void makeMessage(Channel& channel, std::chrono::steady_clock::time_point now);
  void send(std::unique_lock<std::mutex>& lock, Channel& channel);
  // Whether queued waits to be tried again; false when it is an hour old.
  bool tryLater(Channel& channel, Queued& queued, const std::string& why);
  void heartbeatAnswer(const std::string& url, const ChatAnswer& answer);
  void enqueue(Channel& channel, Queued queued, std::chrono::steady_clock::time_point now);
  bool idle() const;
  void log(const std::string& line, LogPriority priority);

  const Config& config;
  HttpClient& http;
  const std::string host;
  const std::vector<HookSecret> secrets;
  const int logFd;

  std::mutex mu;
  std::condition_variable_any changed;
  std::vector<Channel> channels;
  HookEvents events;
  std::vector<std::string> fetches;  // heartbeat addresses to GET
  std::optional<std::chrono::steady_clock::time_point> lastHeartbeat;
  bool clean = true;                           // no problem stood after the last report
  std::vector<std::string> heartbeatFailures;  // the addresses whose failure is logged
  bool kicked = false;                         // something new for the worker
  bool busy = false;                           // a request is under way
  std::uint64_t sendingId = 0;                 // the message under way, when busy
  std::uint64_t nextId = 1;

  std::jthread worker;  // last: it stops before what it uses goes
};

// The machine's host name, for the messages: gethostname, else "tovra".
std::string MachineName();

// -test-notify: one test message to every channel now, one line on out per channel
// ("phone (DingTalk): delivered", or its refusal, error or problem). 0 when every channel was
// delivered to, else 3.
int TestChannels(const Config& config, HttpClient& http, int outFd = 1);

// What -check says of the channels: one line each ("notify phone: DingTalk
// https://oapi.dingtalk.com, events changed problem problem_gone, at most one message per 60 s"),
// or the problem of one that cannot be used.
std::vector<std::string> DescribeChannels(const Config& config);

}  // namespace tovra

#endif  // TOVRA_CHANNELS_H_
