#include "tovra/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "inidoc/read_file.h"
#include "tovra/text.h"

namespace tovra {

namespace {

// libcurl's texts say how long an attempt took and how much had arrived ("Failed to connect
// to 192.0.2.1 port 443 after 3001 ms: ...", "Operation timed out after 10000 milliseconds with
// 0 bytes received"). Without those figures the same failure reads the same every time: the
// log names a run's problem only when it changes, not on every run of a lasting one.
std::string withoutMeasurements(std::string text) {
  static const RE2 kMeasured(
      " (?:with timeout )?after \\d+ ?(?:ms|milliseconds)"
      "(?: with -?\\d+ (?:out of -?\\d+ )?bytes received)?");
  RE2::GlobalReplace(&text, kMeasured, "");
  return text;
}

// How long a parsed trust store serves new connections, even when its bundle file looks the
// same: a file replaced within the same second with the same size would otherwise go unseen.
constexpr std::chrono::hours kTrustStoreMaxAge(24);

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

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StoreRef = std::unique_ptr<X509_STORE, StoreDeleter>;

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
};

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (handle == nullptr || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    parts.safe = "(unparsable address)";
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
  parts.safe = parts.scheme + "://" + get(CURLUPART_HOST) + (port.empty() ? "" : ":" + port) +
               get(CURLUPART_PATH);
  return parts;
}

// What identifies one version of a file; equal stamps are taken to mean the same content.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = info.st_mtim;
  return stamp;
}

// Adds every certificate of the PEM file at path to store; on failure adds none and says
// why, naming the file.
Error addCertificates(X509_STORE* store, const std::string& path) {
  inidoc::FileText file = inidoc::ReadFile(path);
  if (file.error) return file.error;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(file.text.data(), static_cast<int>(file.text.size())), BIO_free);
  if (bio == nullptr) return "out of memory";
  // All or nothing: a bundle cut off inside a certificate does not parse at all.
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
  ERR_clear_error();
  if (infos == nullptr) return path + ": not a PEM certificate file";
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return path + ": no certificate in file";
  return std::nullopt;
}

// The certificates TLS servers are verified against: the system's bundle and an extra file,
// parsed into one OpenSSL store that every connection shares by reference. Parsing a bundle
// costs milliseconds of CPU and about a mebibyte, so it happens once, and again only when the
// bundle file changes (a ca-certificates update) or the store is a day old. A store is never
// changed once it is handed out; a reload makes a new one. Safe from several threads.
class TrustStore {
 public:
  // systemBundle names the system's bundle; when it is empty the first of places that exists is
  // the bundle.
  TrustStore(std::string systemBundle, std::vector<std::string> places, std::string extraFile)
      : systemBundle(std::move(systemBundle)),
        places(std::move(places)),
        extraFile(std::move(extraFile)) {}
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Parses the files; an error when the extra file cannot be used. A system bundle that
  // cannot be used leaves the system's roots out, so that every server fails verification,
  // and Problem says why.
  [[nodiscard]] Error Load() {
    std::lock_guard<std::mutex> lock(mu);
    return reload();
  }

  // A reference to the current store, read again first when it is out of date; nullptr only
  // when no store could ever be made.
  StoreRef Current() {
    std::lock_guard<std::mutex> lock(mu);
    const bool stale = std::chrono::steady_clock::now() - checkedAt >= kTrustStoreMaxAge ||
                       bundlePath() != bundleInUse || !(stampOf(bundleInUse) == systemStamp) ||
                       !(stampOf(extraFile) == extraStamp);
    if (stale) (void)reload();
    if (store != nullptr) X509_STORE_up_ref(store.get());
    return StoreRef(store.get());
  }

  Error Problem() const {
    std::lock_guard<std::mutex> lock(mu);
    return problem;
  }

  // Why no server can be verified, when no bundle was ever found and no other roots are given.
  Error NoRoots() {
    std::lock_guard<std::mutex> lock(mu);
    if (!lastGoodAt.empty() || !bundleInUse.empty() || !extraFile.empty()) return std::nullopt;
    // A bundle installed since is taken at once.
    if (!bundlePath().empty()) (void)reload();
    if (!bundleInUse.empty()) return std::nullopt;
    return problem;
  }

 private:
  // The system's bundle, or the first of the places that exists; empty when there is none.
  std::string bundlePath() const {
    if (!systemBundle.empty()) return systemBundle;
    for (const std::string& place : places) {
      struct stat info {};
      if (stat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return place;
    }
    return "";
  }

  // Requires mu held.
  Error reload() {
    checkedAt = std::chrono::steady_clock::now();
    bundleInUse = bundlePath();
    // The stamps are taken before reading: a change while the files are read makes the next
    // connection read them again.
    systemStamp = stampOf(bundleInUse);
    extraStamp = stampOf(extraFile);
    StoreRef fresh(X509_STORE_new());
    if (fresh == nullptr) return "out of memory";
    // Every flag the connections need is set now: libcurl's own set-up never sees this store.
    // Trusted first, as libcurl does, so that a server's legacy intermediates are not followed
    // past a trusted root; a partial chain, so that a trusted intermediate or a pinned
    // self-signed certificate is enough.
    X509_STORE_set_flags(fresh.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    Error systemError;
    if (bundleInUse.empty()) {
      std::string looked;
      for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
      systemError =
          "no CA bundle found (looked for " + looked +
          "): install the system's CA certificates (ca-certificates, or ca-bundle on OpenWrt) "
          "or name a bundle in SSL_CERT_FILE";
    } else {
      systemError = addCertificates(fresh.get(), bundleInUse);
    }
    if (!extraFile.empty() && addCertificates(fresh.get(), extraFile)) {
      return "cannot read ca file " + extraFile;
    }
    if (systemError && store != nullptr && !lastGoodAt.empty()) {
      // A bundle half-way through being replaced, or removed by mistake, must not stop
      // verification: the roots that worked stay in use until the file is good again.
      problem = "trusted roots: " + *systemError + "; using the roots loaded at " + lastGoodAt;
      return std::nullopt;
    }
    store = std::move(fresh);
    if (systemError && bundleInUse.empty()) {
      problem = *systemError;
    } else if (systemError) {
      problem = "trusted roots: " + *systemError;
    } else {
      problem.reset();
      lastGoodAt = ClockTime(std::time(nullptr));
    }
    return std::nullopt;
  }

  const std::string systemBundle;         // empty when libcurl knows of none
  const std::vector<std::string> places;  // where to look when it does not
  const std::string extraFile;            // empty when there is none

  mutable std::mutex mu;
  // Guarded by mu.
  StoreRef store;
  std::string bundleInUse;  // the system's bundle as last read; empty when none was found
  FileStamp systemStamp;
  FileStamp extraStamp;
  std::chrono::steady_clock::time_point checkedAt;
  std::string lastGoodAt;  // when the system's roots were last read whole; empty if never
  Error problem;
};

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
};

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

// The Date header of the last reply h received (after any redirects), or 0.
std::int64_t replyDate(CURL* h) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return 0;
  const time_t date = curl_getdate(header->value, nullptr);
  return date > 0 ? static_cast<std::int64_t>(date) : 0;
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
  HttpReply perform(const std::string& url, const PostBody* post, std::optional<IpFamily> family,
                    std::size_t maxBody);
  void setCommonOptions(CURL* h, const std::string& url, char* errorText, Transfer* transfer);
  void setTlsOptions(CURL* h);
  static void setProxyOptions(CURL* h, const std::string& scheme);
  [[nodiscard]] static Error setPostOptions(CURL* h, const PostBody& post, HeaderList* headers);
  static Error failureText(CURLcode code, const Transfer& transfer, const char* errorText,
                           const std::string& scheme);
};

std::vector<std::string> CaBundlePlaces() {
  std::vector<std::string> places;
  if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr && *named != '\0') {
    places.emplace_back(named);
  }
  for (const char* place :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    places.emplace_back(place);
  }
  const std::string openssl = X509_get_default_cert_file();
  if (std::find(places.begin(), places.end(), openssl) == places.end()) places.push_back(openssl);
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

HttpReply HttpClient::Get(const std::string& url, std::size_t maxBody,
                          std::optional<IpFamily> family) {
  return impl->perform(url, nullptr, family, maxBody);
}

HttpReply HttpClient::PostForm(const std::string& url, const std::string& body,
                               std::size_t maxBody) {
  const PostBody post{"application/x-www-form-urlencoded", {}, body};
  return impl->perform(url, &post, std::nullopt, maxBody);
}

HttpReply HttpClient::Post(const std::string& url, const PostBody& post, std::size_t maxBody) {
  return impl->perform(url, &post, std::nullopt, maxBody);
}

ConnectionScope::ConnectionScope(HttpClient& client)
    : client(client.impl.get()),
      handle(std::make_unique<Handle>(Handle{EasyHandle(curl_easy_init())})),
      outer(currentScope) {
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

HttpReply HttpClient::Impl::perform(const std::string& url, const PostBody* post,
                                    std::optional<IpFamily> family, std::size_t maxBody) {
  const UrlParts parts = splitUrl(url);
  auto failed = [&parts](const std::string& reason) {
    return HttpReply{"", "request " + parts.safe + ": " + reason};
  };
  if (setupError) return failed(*setupError);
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
  setCommonOptions(h, url, errorText.data(), &transfer);
  // A POST carries credentials, and an answer asked for over TLS must come over TLS too.
  const bool httpsOnly = post != nullptr || parts.scheme == "https";
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
  setTlsOptions(h);
  setProxyOptions(h, parts.scheme);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                   family == IpFamily::kV4   ? CURL_IPRESOLVE_V4
                   : family == IpFamily::kV6 ? CURL_IPRESOLVE_V6
                                             : CURL_IPRESOLVE_WHATEVER);
  if (post == nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (Error error = setPostOptions(h, *post, &headers)) {
    curl_easy_reset(h);
    return failed(*error);
  }

  const CURLcode code = curl_easy_perform(h);
  const std::int64_t date = replyDate(h);
  // Drop the pointers into this frame before a scope's handle is used again.
  curl_easy_reset(h);
  if (Error error = failureText(code, transfer, errorText.data(), parts.scheme)) {
    return failed(*error);
  }
  return HttpReply{std::move(transfer.body), std::nullopt, date};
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
  // libcurl's detailed text names hosts, ports and certificate problems, never a request
  // body; it could quote a proxy address though, which may hold a password.
  std::string detail = errorText;
  if (detail.empty() || detail.find('@') != std::string::npos ||
      detail.find("://") != std::string::npos) {
    detail = curl_easy_strerror(code);
  }
  // With an http or https address, a refused scheme can only come from a redirect.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && (scheme == "http" || scheme == "https")) {
    detail = "redirect refused: " + detail;
  }
  return withoutMeasurements(std::move(detail));
}

}  // namespace tovra
