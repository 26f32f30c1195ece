#include "tovra/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "tovra/trust_store.h"

namespace tovra {

namespace {

// libcurl's texts say how long an attempt took and how much had arrived ("Failed to connect
// to 192.0.2.1 port 443 after 3001 ms: ...", "Operation timed out after 10000 milliseconds with
// 0 bytes received"). Without those figures the same failure reads the same every time: the
// log names a run's problem only when it changes, not on every run of a lasting one.
std::string withoutMeasurements(std::string text) {
  // Consumes word at text[*at], or nothing.
  auto word = [&](std::size_t* at, std::string_view w) {
    if (text.compare(*at, w.size(), w) != 0) return false;
    *at += w.size();
    return true;
  };
  // Consumes a number (with a sign when signed) at text[*at], or nothing.
  auto number = [&](std::size_t* at, bool sign) {
    std::size_t end = *at + (sign && *at < text.size() && text[*at] == '-' ? 1 : 0);
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits) return false;
    *at = end;
    return true;
  };
  // The end of " [with timeout ]after N[ ]ms|milliseconds[ with N [out of N ]bytes received]"
  // at text[start], or start when there is none.
  auto measured = [&](std::size_t start) {
    std::size_t at = start;
    if (!word(&at, " ")) return start;
    word(&at, "with timeout ");
    if (!word(&at, "after ") || !number(&at, false)) return start;
    word(&at, " ");
    if (!word(&at, "ms") && !word(&at, "milliseconds")) return start;
    std::size_t bytes = at;
    if (word(&bytes, " with ") && number(&bytes, true) && word(&bytes, " ")) {
      std::size_t outOf = bytes;
      if (word(&outOf, "out of ") && number(&outOf, true) && word(&outOf, " ")) bytes = outOf;
      if (word(&bytes, "bytes received")) at = bytes;
    }
    return at;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = text[i] == ' ' ? measured(i) : i;
    if (end > i) {
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The first non-empty value of the given environment variables, in order.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

struct UrlParts {
  std::string scheme;  // lower case; empty when the address does not parse
  std::string safe;    // scheme, host, port and path: never user, password, query or fragment
  std::string origin;  // scheme, host and port alone
};

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (handle == nullptr || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    parts.safe = parts.origin = "(unparsable address)";
    return parts;
  }
  auto get = [&](CURLUPart what) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(handle.get(), what, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  parts.scheme = get(CURLUPART_SCHEME);
  std::string port = get(CURLUPART_PORT);
  parts.origin = parts.scheme + "://" + get(CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
  parts.safe = parts.origin + get(CURLUPART_PATH);
  return parts;
}

// url's host in lower case and its port, the scheme's default when it names none: whether two
// addresses lead to the same server. Empty when url does not parse.
std::string hostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (handle == nullptr || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return "";
  }
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(host);
  curl_free(port);
  return out;
}

// Whether a reply with status code status and a Location sends a POST on as a GET, as
// libcurl and browsers do; 307 and 308 keep the method and the body.
bool redirectDropsBody(long status) { return status == 301 || status == 302 || status == 303; }

// libcurl calls this for every new TLS connection, before the handshake. The shared store
// becomes the one the chain is verified against (OpenSSL's verify store), and libcurl is left
// the context's own store: libcurl 7.88 sets that one up only later, on the connection's first
// read, writing its verification flags into it and keeping it in the handle for the next
// connection, which must never happen to a store that other threads verify against. Newer
// libcurl sets it up before calling here. Either way it stays empty, since no CA file or
// directory is named and the cache of stores is off, and is never used to verify a server.
CURLcode installTrustStore(CURL*, void* sslContext, void* trust) {
  StoreRef store = static_cast<TrustStore*>(trust)->Current();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // set1 takes a reference of its own; ours ends with this call.
  if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), store.get()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  // The Date header of the last reply received (after any redirects), or 0.
  std::int64_t date = 0;
  std::stop_token stop;  // the scope's: the transfer is given up when it is requested
};

constexpr char kStopping[] = "given up: tovra is stopping";

// libcurl asks about once a second, and whenever data moves, even while a reply keeps it waiting.
int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (length > transfer->maxBody - transfer->body.size()) {
    transfer->tooLarge = true;
    return 0;  // makes libcurl abort the transfer
  }
  // Grow by doubling, but never past the cap: a reply near the cap would otherwise take
  // twice its size.
  const std::size_t needed = transfer->body.size() + length;
  if (needed > transfer->body.capacity()) {
    transfer->body.reserve(
        std::min(transfer->maxBody, std::max(needed, 2 * transfer->body.capacity())));
  }
  transfer->body.append(data, length);
  return length;
}

// One lock per kind of data in a share handle.
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  (*static_cast<ShareLocks*>(locks))[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* locks) {
  (*static_cast<ShareLocks*>(locks))[data].unlock();
}

// Each header line of each reply, status lines included: a reply's status line forgets the
// Date of the one before it (a redirect's, a proxy's answer to CONNECT).
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer->date = 0;
    return length;
  }
  constexpr std::string_view kDate = "date:";
  if (line.size() <= kDate.size()) return length;
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    if ((line[i] | 0x20) != kDate[i]) return length;
  }
  const std::string value(line.substr(kDate.size()));
  const time_t date = curl_getdate(value.c_str(), nullptr);
  transfer->date = date > 0 ? static_cast<std::int64_t>(date) : 0;
  return length;
}

// One of the GETs made at once: its handle, what it received and, once done, its reply.
struct GetRequest {
  UrlParts parts;
  EasyHandle easy;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  bool running = false;  // added to the multi handle and not yet done
  HttpReply reply{};
};

// "3 s", or "1500 ms" for a duration of no whole seconds.
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The innermost scope open on this thread, of any client.
thread_local ConnectionScope* currentScope = nullptr;

}  // namespace

struct ConnectionScope::Handle {
  EasyHandle easy;
};

struct HttpClient::Impl {
  explicit Impl(HttpOptions opts) : options(std::move(opts)) {}

  const HttpOptions options;
  // Set when the client cannot work at all; every request then fails with it.
  Error setupError;
  std::unique_ptr<TrustStore> trust;

  ShareLocks shareLocks;
  // DNS answers and TLS sessions, shared by every handle of this client. Connections are not
  // shared: each belongs to one scope or one request.
  std::unique_ptr<CURLSH, ShareDeleter> share;

  // The handle of the innermost scope of this client on this thread, or nullptr.
  CURL* scopedHandle() const;
  // That scope's stop; none outside a scope.
  std::stop_token scopeStop() const;
  // One request. With location set, redirects are not followed: a redirect's target is put
  // there instead (empty when the reply is none).
  HttpReply perform(const std::string& url, const PostBody* post, std::optional<IpFamily> family,
                    std::size_t maxBody, std::string* location = nullptr,
                    const std::string& interface = "");
  // Every option of a request but its method: redirects of a POST (post) or from https only
  // ever lead to https. With an interface, bound to it.
  void setRequestOptions(CURL* h, const std::string& url, bool post, const std::string& scheme,
                         std::optional<IpFamily> family, char* errorText, Transfer* transfer,
                         const std::string& interface = "");
  // Sets request up for url and adds it to multi; why it cannot be asked, if so.
  Error startGet(CURLM* multi, GetRequest& request, const std::string& url, std::size_t maxBody,
                 std::optional<IpFamily> family, const std::string& interface);
  // The reply of the request message says is done, taken off multi; whether it is a success.
  static bool finishGet(CURLM* multi, CURLMsg* message);
  std::vector<HttpReply> getAll(const std::vector<std::string>& urls, std::size_t maxBody,
                                std::optional<IpFamily> family, std::chrono::milliseconds grace,
                                const std::string& interface);
  // POSTs post to url, following redirects only within url's host and over https: the body or
  // a header may carry credentials, which no other host may see.
  HttpReply postWithinHost(const std::string& url, const PostBody& post, std::size_t maxBody);
  void setCommonOptions(CURL* h, const std::string& url, char* errorText, Transfer* transfer);
  void setTlsOptions(CURL* h);
  static void setProxyOptions(CURL* h, const std::string& scheme);
  [[nodiscard]] static Error setPostOptions(CURL* h, const PostBody& post, HeaderList* headers);
  static Error failureText(CURLcode code, const Transfer& transfer, const char* errorText,
                           const std::string& scheme);
};

std::vector<std::string> CaBundlePlaces() {
  std::vector<std::string> places;
  // Each place once, though SSL_CERT_FILE or OpenSSL's default may name one of the others.
  auto add = [&places](const std::string& place) {
    if (!place.empty() && std::find(places.begin(), places.end(), place) == places.end()) {
      places.push_back(place);
    }
  };
  if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr) add(named);
  for (const char* place :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    add(place);
  }
  add(X509_get_default_cert_file());
  return places;
}

HttpClient::HttpClient(HttpOptions options) : impl(std::make_unique<Impl>(std::move(options))) {
  if (globalInit() != CURLE_OK) {
    impl->setupError = "libcurl initialisation failed";
    return;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The shared trust store is an OpenSSL one, handed over through libcurl's TLS context.
  if (info->ssl_version == nullptr || std::string(info->ssl_version).rfind("OpenSSL", 0) != 0) {
    impl->setupError = "libcurl is not built with OpenSSL";
    return;
  }
  impl->share.reset(curl_share_init());
  if (impl->share == nullptr) {
    impl->setupError = "cannot create a share handle";
    return;
  }
  CURLSH* share = impl->share.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, &impl->shareLocks);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  // libcurl's own bundle path is the system's, unless a test names another. Its certificate
  // directory holds the same roots and is left out. A libcurl built without a bundle looks
  // for the system's where systems keep it.
  std::string systemBundle = impl->options.systemCaFile;
  std::vector<std::string> places = impl->options.caBundlePlaces;
  if (systemBundle.empty() && places.empty()) {
    if (info->cainfo != nullptr && *info->cainfo != '\0') {
      systemBundle = info->cainfo;
    } else {
      places = CaBundlePlaces();
    }
  }
  impl->trust =
      std::make_unique<TrustStore>(systemBundle, std::move(places), impl->options.extraCaFile);
  if (Error error = impl->trust->Load()) impl->setupError = error;
}

HttpClient::~HttpClient() = default;

Error HttpClient::TrustProblem() const {
  if (impl->trust == nullptr) return std::nullopt;
  return impl->trust->Problem();
}

std::chrono::milliseconds HttpClient::TimeLimit() const {
  return std::chrono::milliseconds(impl->options.timeoutMs);
}

std::string SafeUrl(const std::string& url) { return splitUrl(url).safe; }

std::string UrlOrigin(const std::string& url) { return splitUrl(url).origin; }

HttpReply HttpClient::Get(const std::string& url, std::size_t maxBody,
                          std::optional<IpFamily> family, const std::string& interface) {
  return impl->perform(url, nullptr, family, maxBody, nullptr, interface);
}

std::vector<HttpReply> HttpClient::GetAll(const std::vector<std::string>& urls, std::size_t maxBody,
                                          std::optional<IpFamily> family,
                                          std::chrono::milliseconds grace,
                                          const std::string& interface) {
  return impl->getAll(urls, maxBody, family, grace, interface);
}

HttpReply HttpClient::PostForm(const std::string& url, const std::string& body,
                               std::size_t maxBody) {
  const PostBody post{"application/x-www-form-urlencoded", {}, body};
  return impl->postWithinHost(url, post, maxBody);
}

HttpReply HttpClient::Post(const std::string& url, const PostBody& post, std::size_t maxBody) {
  return impl->postWithinHost(url, post, maxBody);
}

ConnectionScope::ConnectionScope(HttpClient& client, std::stop_token stop)
    : client(client.impl.get()),
      handle(std::make_unique<Handle>(Handle{EasyHandle(curl_easy_init())})),
      outer(currentScope),
      stop(std::move(stop)) {
  currentScope = this;
}

ConnectionScope::~ConnectionScope() {
  currentScope = outer;
  // handle goes now, and with it every connection the scope opened.
}

CURL* HttpClient::Impl::scopedHandle() const {
  for (ConnectionScope* scope = currentScope; scope != nullptr; scope = scope->outer) {
    if (scope->client == this) return scope->handle->easy.get();
  }
  return nullptr;
}

std::stop_token HttpClient::Impl::scopeStop() const {
  for (ConnectionScope* scope = currentScope; scope != nullptr; scope = scope->outer) {
    if (scope->client == this) return scope->stop;
  }
  return {};
}

Error HttpClient::Impl::startGet(CURLM* multi, GetRequest& request, const std::string& url,
                                 std::size_t maxBody, std::optional<IpFamily> family,
                                 const std::string& interface) {
  request.parts = splitUrl(url);
  if (setupError) return setupError;
  if (multi == nullptr) return "cannot create a handle";
  if (request.parts.scheme.empty()) return "not an absolute http or https address";
  if (request.parts.scheme == "https") {
    if (Error noRoots = trust->NoRoots()) return noRoots;
  }
  request.easy.reset(curl_easy_init());
  if (request.easy == nullptr) return "cannot create a handle";
  request.transfer.maxBody = maxBody;
  CURL* h = request.easy.get();
  setRequestOptions(h, url, false, request.parts.scheme, family, request.errorText.data(),
                    &request.transfer, interface);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &request);
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return "cannot start the request";
  request.running = true;
  return std::nullopt;
}

std::vector<HttpReply> HttpClient::Impl::getAll(const std::vector<std::string>& urls,
                                                std::size_t maxBody, std::optional<IpFamily> family,
                                                std::chrono::milliseconds grace,
                                                const std::string& interface) {
  std::vector<GetRequest> requests(urls.size());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (Error error = startGet(multi.get(), requests[i], urls[i], maxBody, family, interface)) {
      requests[i].reply = HttpReply{"", "request " + requests[i].parts.safe + ": " + *error};
    }
  }
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> firstAnswer;
  for (int running = 1; running > 0 && multi != nullptr;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (finishGet(multi.get(), message) && !firstAnswer) firstAnswer = Clock::now();
    }
    if (running == 0) break;
    auto wait = std::chrono::milliseconds(1000);
    if (firstAnswer) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*firstAnswer + grace -
                                                                              Clock::now());
      if (left.count() <= 0) break;
      wait = std::min(wait, left);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  std::vector<HttpReply> replies;
  for (GetRequest& request : requests) {
    if (request.running) {
      curl_multi_remove_handle(multi.get(), request.easy.get());
      request.reply = HttpReply{"", "request " + request.parts.safe + ": no reply within " +
                                        durationText(grace) + " of another service's"};
    }
    replies.push_back(std::move(request.reply));
  }
  return replies;
}

bool HttpClient::Impl::finishGet(CURLM* multi, CURLMsg* message) {
  GetRequest* request = nullptr;
  curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
  long status = 0;
  curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
  const std::int64_t date = request->transfer.date;
  curl_multi_remove_handle(multi, message->easy_handle);
  request->running = false;
  if (Error error = failureText(message->data.result, request->transfer, request->errorText.data(),
                                request->parts.scheme)) {
    request->reply = HttpReply{"", "request " + request->parts.safe + ": " + *error};
    return false;
  }
  request->reply = HttpReply{std::move(request->transfer.body), std::nullopt, date, status};
  return status >= 200 && status <= 299;
}

HttpReply HttpClient::Impl::postWithinHost(const std::string& url, const PostBody& post,
                                           std::size_t maxBody) {
  const std::string home = hostAndPort(url);
  std::string at = url;
  const PostBody* body = &post;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    HttpReply reply = perform(at, body, std::nullopt, maxBody, &location);
    if (reply.error || location.empty()) return reply;
    auto refused = [&url](const std::string& reason) {
      return HttpReply{"", "request " + SafeUrl(url) + ": " + reason};
    };
    if (redirects == options.maxRedirects) {
      return refused("more than " + std::to_string(options.maxRedirects) + " redirects");
    }
    if (splitUrl(location).scheme != "https") {
      return refused("redirect refused: to " + SafeUrl(location) + ", not https");
    }
    if (hostAndPort(location) != home) {
      return refused("redirect refused: to another host, " + SafeUrl(location));
    }
    if (redirectDropsBody(reply.status)) body = nullptr;
    at = std::move(location);
  }
}

HttpReply HttpClient::Impl::perform(const std::string& url, const PostBody* post,
                                    std::optional<IpFamily> family, std::size_t maxBody,
                                    std::string* location, const std::string& interface) {
  const UrlParts parts = splitUrl(url);
  auto failed = [&parts](const std::string& reason) {
    return HttpReply{"", "request " + parts.safe + ": " + reason};
  };
  const bool stopped = scopeStop().stop_requested();
  if (Error error = stopped ? Error(kStopping) : setupError) return failed(*error);
  // Only absolute addresses: libcurl would otherwise guess a scheme, and the proxy depends on it.
  if (parts.scheme.empty()) return failed("not an absolute http or https address");
  if (parts.scheme == "https") {
    if (Error noRoots = trust->NoRoots()) return failed(*noRoots);
  }

  // Outside a scope the request has a handle, and so a connection, of its own.
  EasyHandle ownHandle;
  CURL* h = scopedHandle();
  if (h == nullptr) {
    ownHandle.reset(curl_easy_init());
    h = ownHandle.get();
  }
  if (h == nullptr) return failed("cannot create a handle");

  // A scope's handle keeps its connections across requests, and a reset keeps them: every
  // option is set again for each request.
  curl_easy_reset(h);
  Transfer transfer;
  transfer.maxBody = maxBody;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  HeaderList headers;
  // A POST carries credentials, and an answer asked for over TLS must come over TLS too.
  setRequestOptions(h, url, post != nullptr, parts.scheme, family, errorText.data(), &transfer,
                    interface);
  if (location != nullptr) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (post == nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (Error error = setPostOptions(h, *post, &headers)) {
    curl_easy_reset(h);
    return failed(*error);
  }

  const CURLcode code = curl_easy_perform(h);
  const std::int64_t date = transfer.date;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (location != nullptr) {
    const char* target = nullptr;
    if (code == CURLE_OK && status >= 300 && status < 400 &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      *location = target;
    }
  }
  // Drop the pointers into this frame before a scope's handle is used again.
  curl_easy_reset(h);
  if (Error error = failureText(code, transfer, errorText.data(), parts.scheme)) {
    return failed(*error);
  }
  return HttpReply{std::move(transfer.body), std::nullopt, date, status};
}

void HttpClient::Impl::setRequestOptions(CURL* h, const std::string& url, bool post,
                                         const std::string& scheme, std::optional<IpFamily> family,
                                         char* errorText, Transfer* transfer,
                                         const std::string& interface) {
  setCommonOptions(h, url, errorText, transfer);
  // "if!": the interface by its name alone, never taken for an address or a host name.
  const std::string bound = "if!" + interface;
  curl_easy_setopt(h, CURLOPT_INTERFACE, interface.empty() ? nullptr : bound.c_str());
  const bool httpsOnly = post || scheme == "https";
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
  setTlsOptions(h);
  setProxyOptions(h, scheme);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                   family == IpFamily::kV4   ? CURL_IPRESOLVE_V4
                   : family == IpFamily::kV6 ? CURL_IPRESOLVE_V6
                                             : CURL_IPRESOLVE_WHATEVER);
}

void HttpClient::Impl::setCommonOptions(CURL* h, const std::string& url, char* errorText,
                                        Transfer* transfer) {
  curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  transfer->stop = scopeStop();
  if (transfer->stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // A declared length over the cap fails before any of the body is read.
  if (transfer->maxBody > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer->maxBody));
  }
}

void HttpClient::Impl::setTlsOptions(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no certificates of its own and keeps no store from one connection to the
  // next; the shared store is installed for each connection instead.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installTrustStore);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.get());
}

void HttpClient::Impl::setProxyOptions(CURL* h, const std::string& scheme) {
  // libcurl reads only some of the proxy variables by itself (never upper-case HTTP_PROXY),
  // so they are read here and always set, an empty text meaning "none".
  const std::string proxy = scheme == "https"  ? firstEnv({"https_proxy", "HTTPS_PROXY"})
                            : scheme == "http" ? firstEnv({"http_proxy", "HTTP_PROXY"})
                                               : "";
  const std::string noProxy = firstEnv({"no_proxy", "NO_PROXY"});
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
}

Error HttpClient::Impl::setPostOptions(CURL* h, const PostBody& post, HeaderList* headers) {
  const std::string contentType = "Content-Type: " + post.contentType;
  headers->reset(curl_slist_append(nullptr, contentType.c_str()));
  if (*headers == nullptr) return "out of memory";
  // No "Expect: 100-continue" wait, whatever the body's size.
  if (curl_slist_append(headers->get(), "Expect:") == nullptr) return "out of memory";
  for (const std::string& header : post.headers) {
    if (curl_slist_append(headers->get(), header.c_str()) == nullptr) return "out of memory";
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.data());
  return std::nullopt;
}

Error HttpClient::Impl::failureText(CURLcode code, const Transfer& transfer, const char* errorText,
                                    const std::string& scheme) {
  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return "reply body larger than " + std::to_string(transfer.maxBody) + " bytes";
  }
  if (code == CURLE_OK) return std::nullopt;
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stop.stop_requested()) return kStopping;
  // libcurl's detailed text names hosts, ports and certificate problems, never a request
  // body; it could quote a proxy address though, which may hold a password.
  std::string detail = errorText;
  if (detail.empty() || detail.find('@') != std::string::npos ||
      detail.find("://") != std::string::npos) {
    detail = curl_easy_strerror(code);
    // A libcurl built without its verbose texts calls every failure "Error": its number then.
    if (detail == "Error") detail = "libcurl error " + std::to_string(static_cast<int>(code));
  }
  // With an http or https address, a refused scheme can only come from a redirect.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && (scheme == "http" || scheme == "https")) {
    detail = "redirect refused: " + detail;
  }
  return withoutMeasurements(std::move(detail));
}

}  // namespace tovra
