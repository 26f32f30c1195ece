#ifndef TOVRA_HTTP_H_
#define TOVRA_HTTP_H_

#include <cstddef>
#include <memory>
#include <string>

#include "tovra/error.h"

namespace tovra {

struct HttpOptions {
  std::string userAgent;    // "tovra/VERSION (e-mail)"
  std::string extraCaFile;  // tests only: a PEM file of CAs trusted besides the system's roots
  long timeoutMs = 10000;   // total per request: connect, redirects, headers and body
  int maxRedirects = 10;    // more is a request error
};

struct HttpReply {
  std::string body;  // the whole body, whatever the status code
  Error error;       // transport, time-out, size or redirect error; never holds request data
};

// The one owner of libcurl. Keeps a small pool of long-lived handles so that connections,
// TLS sessions and the CA store are reused across requests and runs. Safe from several
// threads; must outlive every request made on it. Not copyable.
//
// HTTPS servers are verified against the system's trusted roots and their host names. Each
// request reads the proxy variables anew: http_proxy or HTTP_PROXY for http addresses,
// https_proxy or HTTPS_PROXY for https addresses (through a CONNECT tunnel), and no_proxy or
// NO_PROXY; of two names the lower-case one is used when it is set and not empty.
// The status code is not examined. Errors read "request <scheme://host:port/path>: <reason>"
// and never hold a request body, the address's query or its user name and password.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET url, following redirects to http and https addresses. A body larger than maxBody
  // bytes is an error.
  [[nodiscard]] HttpReply Get(const std::string& url, std::size_t maxBody);
  // POST body as application/x-www-form-urlencoded. Redirects may only lead to https
  // addresses, since the body carries the login token.
  [[nodiscard]] HttpReply PostForm(const std::string& url, const std::string& body,
                                   std::size_t maxBody);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tovra

#endif  // TOVRA_HTTP_H_
