#ifndef TOVRA_HTTP_H_
#define TOVRA_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tovra/error.h"
#include "tovra/ip_family.h"

namespace tovra {

struct HttpOptions {
  std::string userAgent;       // "tovra/VERSION (e-mail)"
  std::string extraCaFile;     // tests only: a PEM file of CAs trusted besides the system's roots
  std::string systemCaFile{};  // tests only: the bundle of system roots, in place of libcurl's
  // tests only: where to look for the system's bundle, in place of libcurl's bundle and
  // CaBundlePlaces()
  std::vector<std::string> caBundlePlaces{};
  long timeoutMs = 10000;  // total per request: connect, redirects, headers and body
  int maxRedirects = 10;   // more is a request error
};

// A POST's body with its content type and any further headers, each "Name: value".
struct PostBody {
  std::string contentType;
  std::vector<std::string> headers;
  std::string body;
};

struct HttpReply {
  std::string body;  // the whole body, whatever the status code
  Error error;       // transport, time-out, size or redirect error; never holds request data
  // The Date header of the last reply, in seconds since the epoch: the server's clock. 0 when
  // the reply has no Date that reads.
  std::int64_t date = 0;
  // The status code of the last reply (after redirects); 0 when none came.
  long status = 0;
};

// The one owner of libcurl. Safe from several threads; must outlive every request made on it
// and every ConnectionScope opened on it. Not copyable.
//
// A request made inside a ConnectionScope on its thread uses the scope's connections; any
// other request opens its own and closes it when it ends. TLS sessions are shared by every
// request, so a new connection to a host seen before resumes its session where the server
// allows. The trusted roots (the system's bundle, plus extraCaFile) are parsed once and shared
// by every TLS connection; they are read again when the bundle file changes, and at least daily.
// A bundle that is missing, unreadable or holds no certificate never replaces roots that
// worked: TrustProblem says so, and the roots read before stay in use.
// The system's bundle is the one libcurl was built with; a libcurl built without one (the static
// binary's) takes the first of CaBundlePlaces() that exists, looking again while there is none.
// With none at all, every https request fails at once saying so, not with a TLS error.
//
// HTTPS servers are verified against the trusted roots and their host names. Each request
// reads the proxy variables anew: http_proxy or HTTP_PROXY for http addresses, https_proxy or
// HTTPS_PROXY for https addresses (through a CONNECT tunnel), and no_proxy or NO_PROXY; of two
// names the lower-case one is used when it is set and not empty.
// The status code is not examined, only handed back. Errors read "request
// <scheme://host:port/path>: <reason>" and never hold a request body, the address's query or its
// user name and password. Where systems keep their bundle of trusted roots, in the order looked at:
// the file named by SSL_CERT_FILE when set, Debian's (also Ubuntu's, Alpine's and OpenWrt's
// ca-bundle), Fedora's, openSUSE's, Alpine's and OpenWrt's other name, and OpenSSL's own default.
std::vector<std::string> CaBundlePlaces();

// url as error texts show it: scheme, host, port and path, never a user name, password, query
// or fragment, which may hold a key.
std::string SafeUrl(const std::string& url);
// url's scheme, host and port alone, for an address whose path may hold a key too (a bot's).
std::string UrlOrigin(const std::string& url);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET url, following redirects. From an https address redirects may only lead to https
  // addresses, so that an answer once asked for over TLS is only ever taken over TLS; from an
  // http address they may lead to either. A body larger than maxBody bytes is an error. With a
  // family the request connects over that family only, so that a service reachable over both
  // sees the address of the family asked for.
  // With an interface, the request leaves through it (bound to it), whatever the routes say.
  [[nodiscard]] HttpReply Get(const std::string& url, std::size_t maxBody,
                              std::optional<IpFamily> family = std::nullopt,
                              const std::string& interface = "");
  // GETs every url at once, each as Get would, and gives the replies in the order of urls.
  // Once one reply has come with a success status, the requests still under way have grace
  // left to finish; each that does not fails as "no reply within S s of another service's".
  // Requests within a ConnectionScope still use connections of their own.
  [[nodiscard]] std::vector<HttpReply> GetAll(const std::vector<std::string>& urls,
                                              std::size_t maxBody, std::optional<IpFamily> family,
                                              std::chrono::milliseconds grace,
                                              const std::string& interface = "");
  // POST body as application/x-www-form-urlencoded. Redirects are followed only within url's
  // host and port and only to https addresses, since the body carries the login token: one to
  // another host is an error naming where it pointed ("redirect refused: to another host,
  // https://host:port/path"), and that host receives nothing. A 301, 302 or 303 goes on as a
  // GET without the body; 307 and 308 send the POST again.
  [[nodiscard]] HttpReply PostForm(const std::string& url, const std::string& body,
                                   std::size_t maxBody);
  // POST post.body with its content type and headers; redirects as for PostForm (a GET on
  // without the headers either), since a body or a header may carry credentials.
  [[nodiscard]] HttpReply Post(const std::string& url, const PostBody& post, std::size_t maxBody);

  // Empty while the system's roots are in use as last read; otherwise why they are not, naming
  // the bundle file and the reason, and which roots serve instead (e.g. "trusted roots
  // /etc/ssl/certs/ca-certificates.crt: no certificate in file; using the roots loaded at
  // 12:00:00"). At start, a bundle without a certificate means no roots at all.
  [[nodiscard]] Error TrustProblem() const;

  // The longest one request may take (HttpOptions::timeoutMs).
  std::chrono::milliseconds TimeLimit() const;

 private:
  friend class ConnectionScope;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The connections of one stretch of work, such as an update run. While a scope lives, the
// requests made through its client on the thread that opened it share one connection per host,
// kept open from one request to the next; when it ends, they are closed. Connections are never
// shared between scopes, so overlapping scopes on other threads cannot close each other's, and
// nothing a scope opened is reused after it. A scope opened inside another on the same thread
// hides the outer one until it ends. Open and end a scope on the same thread. When stop is
// requested, a request of the scope under way ends within about a second, and every later one
// at once, with "given up: tovra is stopping". Not copyable.
class ConnectionScope {
 public:
  explicit ConnectionScope(HttpClient& client, std::stop_token stop = {});
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  friend class HttpClient;
  struct Handle;
  HttpClient::Impl* const client;
  const std::unique_ptr<Handle> handle;
  ConnectionScope* const outer;  // the scope this one hides on its thread, or nullptr
  const std::stop_token stop;
};

}  // namespace tovra

#endif  // TOVRA_HTTP_H_
