#ifndef TOVRA_HTTP_H_
#define TOVRA_HTTP_H_

#include <cstddef>
#include <memory>
#include <string>

#include "tovra/error.h"

namespace tovra {

struct HttpOptions {
  std::string userAgent;    // "tovra/VERSION (e-mail)"
  std::string extraCaFile;  // tests only: a CA trusted besides the system's roots
  long timeoutMs = 10000;   // total per request: connect, redirects, headers and body
  int maxRedirects = 10;
};

struct HttpReply {
  std::string body;  // the whole body, whatever the status code
  Error error;       // transport, time-out, size or redirect error; never holds request data
};

// The one owner of libcurl. Keeps a small pool of long-lived handles so that connections,
// TLS sessions and the CA store are reused across requests and runs. Safe from several
// threads; not copyable.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET url. A body larger than maxBody bytes is an error.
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
