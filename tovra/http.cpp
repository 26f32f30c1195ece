#include "tovra/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace tovra {

namespace {

// Idle handles kept for reuse; more only exist while that many requests run at once.
constexpr std::size_t kMaxIdleHandles = 4;
// How long a parsed CA store is kept and reused for new connections.
constexpr long kCaCacheSeconds = 24 * 60 * 60;

CURLcode GlobalInit() {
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

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The first non-empty value of the given environment variables, in order.
std::string FirstEnv(std::initializer_list<const char*> names) {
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

UrlParts SplitUrl(const std::string& url) {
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

// Read a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  *out = text.str();
  return true;
}

// A file in memory holding text, as a descriptor; -1 where there is no such thing. Nothing is
// written to disk.
int MemoryFile(const std::string& text) {
#ifdef __linux__
  const int fd = memfd_create("tovra-ca-bundle", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
#else
  (void)text;
  return -1;
#endif
}

struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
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

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  (*static_cast<ShareLocks*>(locks))[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* locks) {
  (*static_cast<ShareLocks*>(locks))[data].unlock();
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpOptions opts) : options(std::move(opts)) {}

  const HttpOptions options;
  // Set when the client cannot work at all; every request then fails with it.
  Error setupError;
  // libcurl keeps a parsed CA store for reuse only when it comes from a bundle file alone. When
  // libcurl knows the system's bundle, the hashed certificate directory (which holds the same
  // roots) is therefore left out.
  bool systemBundleOnly = false;
  // The system's CA bundle followed by options.extraCaFile; empty when no extra CA is given.
  std::string caBundle;
  // caBundle as a file of its own, when one could be made: libcurl caches the store it parses
  // from a file, but parses a blob again for every connection and copies it for every request.
  std::string caBundleFile;
  int caBundleFd = -1;

  ~Impl() {
    if (caBundleFd >= 0) close(caBundleFd);
  }

  ShareLocks shareLocks;
  // DNS answers and TLS sessions, shared by every handle of this client. The connection
  // cache is not shared: libcurl 7.88 does not support that across threads.
  std::unique_ptr<CURLSH, ShareDeleter> share;

  std::mutex poolMu;
  // Guarded by poolMu. Each idle handle keeps its open connections and cached CA store.
  // Declared after share so that handles are cleaned up before it.
  std::vector<EasyHandle> idle;

  EasyHandle borrow();
  void giveBack(EasyHandle handle);
  HttpReply perform(const std::string& url, const std::string* form, std::size_t maxBody);
};

HttpClient::HttpClient(HttpOptions options) : impl(std::make_unique<Impl>(std::move(options))) {
  if (GlobalInit() != CURLE_OK) {
    impl->setupError = "libcurl initialisation failed";
    return;
  }
  impl->share.reset(curl_share_init());
  if (impl->share == nullptr) {
    impl->setupError = "cannot create a share handle";
    return;
  }
  CURLSH* share = impl->share.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, &impl->shareLocks);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  impl->systemBundleOnly = info->cainfo != nullptr;
  if (!impl->options.extraCaFile.empty()) {
    // libcurl takes one CA bundle, so hand it the system's bundle with the extra CA appended.
    std::string system;
    if (info->cainfo != nullptr && !ReadFile(info->cainfo, &system)) system.clear();
    std::string extra;
    if (!ReadFile(impl->options.extraCaFile, &extra)) {
      impl->setupError = "cannot read ca file " + impl->options.extraCaFile;
      return;
    }
    impl->caBundle = system + "\n" + extra;
    impl->caBundleFd = MemoryFile(impl->caBundle);
    if (impl->caBundleFd >= 0) {
      impl->caBundleFile = "/proc/self/fd/" + std::to_string(impl->caBundleFd);
      // Without /proc the path leads nowhere; the blob is used then.
      const int check = open(impl->caBundleFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (check >= 0) {
        close(check);
      } else {
        impl->caBundleFile.clear();
      }
    }
  }
}

HttpClient::~HttpClient() = default;

HttpReply HttpClient::Get(const std::string& url, std::size_t maxBody) {
  return impl->perform(url, nullptr, maxBody);
}

HttpReply HttpClient::PostForm(const std::string& url, const std::string& body,
                               std::size_t maxBody) {
  return impl->perform(url, &body, maxBody);
}

EasyHandle HttpClient::Impl::borrow() {
  {
    std::lock_guard<std::mutex> lock(poolMu);
    if (!idle.empty()) {
      // The most recently returned handle is the likeliest to hold a live connection.
      EasyHandle handle = std::move(idle.back());
      idle.pop_back();
      return handle;
    }
  }
  return EasyHandle(curl_easy_init());
}

void HttpClient::Impl::giveBack(EasyHandle handle) {
  std::lock_guard<std::mutex> lock(poolMu);
  if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  // Otherwise the handle and its connections are closed here.
}

HttpReply HttpClient::Impl::perform(const std::string& url, const std::string* form,
                                    std::size_t maxBody) {
  HttpReply reply;
  const UrlParts parts = SplitUrl(url);
  const std::string prefix = "request " + parts.safe + ": ";
  if (setupError) {
    reply.error = prefix + *setupError;
    return reply;
  }
  // Only absolute addresses: libcurl would otherwise guess a scheme, and the proxy depends on it.
  if (parts.scheme.empty()) {
    reply.error = prefix + "not an absolute http or https address";
    return reply;
  }
  EasyHandle handle = borrow();
  if (handle == nullptr) {
    reply.error = prefix + "cannot create a handle";
    return reply;
  }
  CURL* h = handle.get();

  // Every option is set again for each request; a reset keeps the handle's connections,
  // its TLS session and CA caches and its share.
  curl_easy_reset(h);
  Transfer transfer;
  transfer.maxBody = maxBody;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  std::unique_ptr<curl_slist, ListDeleter> headers;

  curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  // A form carries the login token: it may only ever travel over TLS.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, form != nullptr ? "https" : "http,https");

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
  if (systemBundleOnly) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (!caBundleFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caBundleFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!caBundle.empty()) {
    curl_blob blob{caBundle.data(), caBundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  // libcurl reads only some of the proxy variables by itself (never upper-case HTTP_PROXY),
  // so they are read here and always set, an empty text meaning "none".
  const std::string proxy = parts.scheme == "https"  ? FirstEnv({"https_proxy", "HTTPS_PROXY"})
                            : parts.scheme == "http" ? FirstEnv({"http_proxy", "HTTP_PROXY"})
                                                     : "";
  const std::string noProxy = FirstEnv({"no_proxy", "NO_PROXY"});
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // A declared length over the cap fails before any of the body is read.
  if (maxBody > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  }

  if (form != nullptr) {
    curl_slist* list =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // No "Expect: 100-continue" wait, whatever the body's size.
    if (list != nullptr) headers.reset(curl_slist_append(list, "Expect:"));
    if (headers == nullptr) {
      curl_slist_free_all(list);
      giveBack(std::move(handle));
      reply.error = prefix + "out of memory";
      return reply;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  // Drop the pointers into this frame before the handle goes back to the pool.
  curl_easy_reset(h);
  giveBack(std::move(handle));

  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    reply.error = prefix + "reply body larger than " + std::to_string(maxBody) + " bytes";
  } else if (code != CURLE_OK) {
    // libcurl's detailed text names hosts, ports and certificate problems, never a request
    // body; it could quote a proxy address though, which may hold a password.
    std::string detail = errorText.data();
    if (detail.empty() || detail.find('@') != std::string::npos ||
        detail.find("://") != std::string::npos) {
      detail = curl_easy_strerror(code);
    }
    // With an http or https address, a refused scheme can only come from a redirect.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && (parts.scheme == "http" || parts.scheme == "https")) {
      detail = "redirect refused: " + detail;
    }
    reply.error = prefix + detail;
  } else {
    reply.body = std::move(transfer.body);
  }
  return reply;
}

}  // namespace tovra
