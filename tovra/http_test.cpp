#include "tovra/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inidoc/read_file.h"
#include "tovra/testing/fake_server.h"
#include "tovra/testing/test_certs.h"
#include "tovra/testing/test_env.h"

extern char** environ;

namespace tovra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 1 << 20;
constexpr char kUserAgent[] = "tovra/0.0-test (test@example.org)";

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A loopback port that nothing listens on: one the kernel just handed out and took back.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string userAgent;
  std::string via;
};

// A cpp-httplib server on 127.0.0.1 and an ephemeral port, served from its own thread, that
// records every request it answers. Register handlers on `http` before Start().
class LocalServer {
 public:
  // Plain HTTP when certName is empty, else HTTPS with that test certificate.
  explicit LocalServer(const std::string& certName) : https(!certName.empty()) {
    if (https) {
      http = std::make_unique<httplib::SSLServer>(test::TestCertFile(certName).c_str(),
                                                  test::TestKeyFile(certName).c_str());
    } else {
      http = std::make_unique<httplib::Server>();
    }
    // Runs after the handler, before the reply is written: once a client has its reply, the
    // request is on record.
    http->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                      req.get_header_value("User-Agent"), req.get_header_value("Via")});
    });
  }
  ~LocalServer() { serving.reset(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void Start() {
    serving = std::make_unique<test::ServerThread>(*http);
    port = serving->Port();
  }

  std::string Url(const std::string& path) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port.load()) +
           path;
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  // TLS handshakes the server has started; each connection makes one.
  long Handshakes() const {
    return SSL_CTX_sess_accept(static_cast<httplib::SSLServer&>(*http).ssl_context());
  }

  const bool https;
  std::unique_ptr<httplib::Server> http;
  // Read by other servers' handlers (a redirect to this server), on their threads; the
  // request that reaches them is what orders the read after Start, which no sanitizer sees.
  std::atomic<int> port{0};

 private:
  std::unique_ptr<test::ServerThread> serving;
  std::mutex mu;
  std::vector<SeenRequest> seen;  // Guarded by mu.
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearProxyVariables();
    // A test server writing to a connection the client gave up on must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    wake.notify_all();
    // Newest first: a handler may use an older server (a redirect to its address), and a
    // server's handlers are only done once it has stopped.
    while (!servers.empty()) servers.pop_back();
  }

  // A server made here lives until the end of the test, after every client of the test body.
  LocalServer& AddServer(const std::string& certName = "") {
    servers.push_back(std::make_unique<LocalServer>(certName));
    return *servers.back();
  }

  // A server with that certificate, started, that answers GET / with a short text.
  LocalServer& AddStartedServer(const std::string& certName) {
    LocalServer& server = AddServer(certName);
    server.http->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("trusted", "text/plain");
    });
    server.Start();
    return server;
  }

  // Sleeps for `duration`, or less when the test ends, so that slow handlers never hold up
  // their server's stop.
  void Pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu);
    wake.wait_for(lock, duration, [this] { return stopping; });
  }

  static HttpOptions Options(long timeoutMs = 5000) {
    HttpOptions options;
    options.userAgent = kUserAgent;
    options.extraCaFile = test::TestCaFile();
    options.timeoutMs = timeoutMs;
    return options;
  }

 private:
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;  // Guarded by mu.

 protected:
  // Declared after the condition variable: the servers stop first.
  std::vector<std::unique_ptr<LocalServer>> servers;
};

TEST_F(HttpTest, GetAndPostFormReturnTheBodyOfAnyStatus) {
  for (const char* cert : {"", "server"}) {
    SCOPED_TRACE(*cert ? "https" : "http");
    LocalServer& server = AddServer(cert);
    server.http->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server.http->Post("/Record.List", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + req.body, "application/json");
    });
    server.http->Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"status\":{\"code\":\"-1\"}}", "application/json");
    });
    server.Start();
    HttpClient client(Options());

    HttpReply get = client.Get(server.Url("/hello"), kMaxBody);
    EXPECT_EQ(get.error, std::nullopt);
    EXPECT_EQ(get.body, "hello");

    HttpReply post = client.PostForm(server.Url("/Record.List"), "a=1&b=x+y%2C", kMaxBody);
    EXPECT_EQ(post.error, std::nullopt);
    EXPECT_EQ(post.body, "got a=1&b=x+y%2C");

    HttpReply broken = client.Get(server.Url("/broken"), kMaxBody);
    EXPECT_EQ(broken.error, std::nullopt);
    EXPECT_EQ(broken.body, "{\"status\":{\"code\":\"-1\"}}");

    std::vector<SeenRequest> seen = server.Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].body, "a=1&b=x+y%2C");
    for (const SeenRequest& request : seen) EXPECT_EQ(request.userAgent, kUserAgent);
  }
}

TEST_F(HttpTest, UntrustedCertificatesFail) {
  struct Case {
    const char* name;
    const char* cert;
    bool trustTestCa;
    bool wantOk;
  } cases[] = {
      {"trusted", "server", true, true},
      {"self-signed", "selfsigned", true, false},
      {"another host name", "otherhost", true, false},
      {"test ca not trusted", "server", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer& server = AddServer(c.cert);
    auto answer = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret data", "text/plain");
    };
    server.http->Get("/", answer);
    server.http->Post("/", answer);
    server.Start();
    HttpOptions options = Options();
    if (!c.trustTestCa) options.extraCaFile.clear();
    HttpClient client(options);

    for (bool post : {false, true}) {
      HttpReply reply = post ? client.PostForm(server.Url("/"), "a=1", kMaxBody)
                             : client.Get(server.Url("/"), kMaxBody);
      EXPECT_EQ(reply.error.has_value(), !c.wantOk) << reply.error.value_or("");
      EXPECT_EQ(reply.body, c.wantOk ? "secret data" : "");
    }
    // Nothing reaches a handler unless the server was trusted.
    EXPECT_EQ(server.Seen().size(), c.wantOk ? 2u : 0u);
  }
}

TEST_F(HttpTest, RedirectsFromHttpsAndOfFormsStayOnHttps) {
  LocalServer& plain = AddServer();
  // Another https server, the same certificate: only its port tells it from api. Added before
  // api, so that it stops after api's handlers, which read its address.
  LocalServer& other = AddServer("server");
  LocalServer& api = AddServer("server");
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
    int status = std::stoi(req.matches[2]);
    std::string to = req.matches[1];
    res.set_redirect(to == "http"    ? plain.Url("/target")
                     : to == "https" ? api.Url("/echo")
                     : to == "other" ? other.Url("/echo")
                                     : "file:///etc/hostname",
                     status);
  };
  // More specific routes first: a server takes the first that matches.
  plain.http->Get("/to-(http|https|file)/(\\d+)", redirect);
  plain.http->Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.http->Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.Start();

  api.http->Get("/echo", echo);
  api.http->Post("/echo", echo);
  api.http->Get("/to-(http|https|other|file)/(\\d+)", redirect);
  api.http->Post("/to-(http|https|other|file)/(\\d+)", redirect);
  // A relative Location is the same host.
  api.http->Post("/relative", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo", 307);
  });
  // /hop/N answers after N redirects.
  api.http->Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("done", "text/plain");
    } else {
      res.set_redirect(api.Url("/hop/" + std::to_string(left - 1)), 302);
    }
  });
  api.Start();
  other.http->Get("/echo", echo);
  other.http->Post("/echo", echo);
  other.Start();

  struct Case {
    const char* name;
    bool post;
    bool fromHttps;
    const char* path;
    const char* wantBody;  // nullptr: the request fails
  } cases[] = {
      {"form, 302 to http", true, true, "/to-http/302", nullptr},
      {"form, 307 to http", true, true, "/to-http/307", nullptr},
      {"form, 308 to http", true, true, "/to-http/308", nullptr},
      {"form, 302 to https", true, true, "/to-https/302", "GET "},
      {"form, 307 to https", true, true, "/to-https/307", "POST token=a%2Cb"},
      {"form, to file", true, true, "/to-file/302", nullptr},
      {"form, 307 relative", true, true, "/relative", "POST token=a%2Cb"},
      {"form, 307 to another host", true, true, "/to-other/307", nullptr},
      {"form, 308 to another host", true, true, "/to-other/308", nullptr},
      {"form, 302 to another host", true, true, "/to-other/302", nullptr},
      {"get, 302 to another host", false, true, "/to-other/302", "GET "},
      {"get from https, 302 to http", false, true, "/to-http/302", nullptr},
      {"get from https, 301 to http", false, true, "/to-http/301", nullptr},
      {"get from https, 302 to https", false, true, "/to-https/302", "GET "},
      {"get from https, to file", false, true, "/to-file/302", nullptr},
      {"get from http, 302 to http", false, false, "/to-http/302", "plain"},
      {"get from http, 302 to https", false, false, "/to-https/302", "GET "},
      {"get from http, to file", false, false, "/to-file/302", nullptr},
      {"get, 10 redirects", false, true, "/hop/10", "done"},
      {"get, 11 redirects", false, true, "/hop/11", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(Options());
    const std::string url = (c.fromHttps ? api : plain).Url(c.path);
    std::size_t plainBefore = plain.Seen().size();
    std::size_t otherBefore = other.Seen().size();
    HttpReply reply =
        c.post ? client.PostForm(url, "token=a%2Cb", kMaxBody) : client.Get(url, kMaxBody);
    if (c.wantBody == nullptr) {
      ASSERT_TRUE(reply.error.has_value());
      EXPECT_EQ(reply.error->rfind("request " + url + ": ", 0), 0u) << *reply.error;
      EXPECT_EQ(reply.error->find("token="), std::string::npos);
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.error, std::nullopt);
      EXPECT_EQ(reply.body, c.wantBody);
    }
    if (c.fromHttps) {
      EXPECT_EQ(plain.Seen().size(), plainBefore) << "a request from https went to plain http";
    }
    if (c.post) {
      EXPECT_EQ(other.Seen().size(), otherBefore) << "a form went on to another host";
      if (std::string(c.path).starts_with("/to-other/")) {
        const std::string refused =
            "request " + url + ": redirect refused: to another host, " + other.Url("/echo");
        EXPECT_EQ(reply.error, refused);
        // The webhook's kind of POST, whose headers may hold a key, the same.
        const PostBody hook{"application/json", {"X-Key: k3y"}, "{}"};
        EXPECT_EQ(client.Post(url, hook, kMaxBody).error, refused);
        EXPECT_EQ(other.Seen().size(), otherBefore) << "a webhook went on to another host";
      }
    }
  }
  // Only the GET reached the other host: no form so much as connected to it.
  EXPECT_EQ(other.Handshakes(), 1);
}

// Several GETs at once, each reply in the order asked; once one has answered, one that takes
// longer than the grace fails as such, and one that cannot be asked fails on its own.
TEST_F(HttpTest, GetAllWaitsForTheOthersOnlyAGraceAfterTheFirstAnswer) {
  LocalServer& fast = AddServer("server");
  LocalServer& slow = AddServer("server");
  fast.http->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fast", "text/plain");
  });
  slow.http->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    Pause(std::chrono::seconds(8));
    res.set_content("slow", "text/plain");
  });
  fast.Start();
  slow.Start();
  HttpClient client(Options());
  const std::vector<HttpReply> replies =
      client.GetAll({slow.Url("/"), "ftp://127.0.0.1/", fast.Url("/")}, kMaxBody, std::nullopt,
                    std::chrono::milliseconds(300));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].error,
            "request " + slow.Url("/") + ": no reply within 300 ms of another service's");
  EXPECT_TRUE(replies[1].error);
  EXPECT_EQ(replies[2].error, std::nullopt);
  EXPECT_EQ(replies[2].body, "fast");
  EXPECT_EQ(replies[2].status, 200);
}

TEST_F(HttpTest, ReplyAfterTheDefaultLimitFails) {
  LocalServer& server = AddServer();
  server.http->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    Pause(std::chrono::seconds(12));
    res.set_content("late", "text/plain");
  });
  server.Start();
  HttpOptions options = Options();
  options.timeoutMs = HttpOptions().timeoutMs;
  HttpClient client(options);

  Clock::time_point start = Clock::now();
  HttpReply reply = client.Get(server.Url("/"), kMaxBody);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_THAT(*reply.error, HasSubstr("timed out"));
  EXPECT_EQ(reply.body, "");
  EXPECT_GT(seconds, 9.5);
  EXPECT_LT(seconds, 11.5);
}

TEST_F(HttpTest, StalledRepliesFailAtTheLimit) {
  LocalServer& server = AddServer("server");
  server.http->Post("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
    Pause(std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  server.http->Post("/stalled-body", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [this](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write("{\"status\":", 10);
                                       Pause(std::chrono::seconds(30));
                                       return false;
                                     });
  });
  server.Start();
  HttpClient client(Options(1000));

  for (const char* path : {"/slow-headers", "/stalled-body"}) {
    SCOPED_TRACE(path);
    Clock::time_point start = Clock::now();
    HttpReply reply = client.PostForm(server.Url(path), "a=1", kMaxBody);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_THAT(*reply.error, HasSubstr("timed out"));
    EXPECT_EQ(reply.body, "");
    EXPECT_LT(seconds, 5.0);
  }
}

// A scope's stop gives up the request waiting for its reply, and every later one at once.
TEST_F(HttpTest, AStopGivesUpTheScopesRequests) {
  LocalServer& server = AddServer("server");
  server.http->Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
    Pause(std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  server.Start();
  HttpClient client(Options());
  std::stop_source stop;
  ConnectionScope scope(client, stop.get_token());
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const HttpReply stalled = client.PostForm(server.Url("/slow"), "a=1", kMaxBody);
  stopper.join();
  EXPECT_EQ(stalled.error, "request " + server.Url("/slow") + ": given up: tovra is stopping");
  const HttpReply later = client.PostForm(server.Url("/slow"), "a=1", kMaxBody);
  EXPECT_EQ(later.error, "request " + server.Url("/slow") + ": given up: tovra is stopping");
}

TEST_F(HttpTest, BodyLargerThanTheCapFails) {
  constexpr std::size_t kCap = 1000;
  LocalServer& server = AddServer();
  server.http->Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  server.http->Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t size = std::stoul(req.matches[1]);
    res.set_chunked_content_provider(
        "text/plain", [size](std::size_t offset, httplib::DataSink& sink) {
          std::string piece(std::min<std::size_t>(300, size - offset), 'x');
          if (!sink.write(piece.data(), piece.size())) return false;
          if (offset + piece.size() == size) sink.done();
          return true;
        });
  });
  server.Start();
  HttpClient client(Options());

  struct Case {
    const char* path;
    bool wantOk;
  } cases[] = {
      {"/sized/1000", true},    {"/sized/1001", false},       {"/chunked/1000", true},
      {"/chunked/1001", false}, {"/chunked/50000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = client.Get(server.Url(c.path), kCap);
    if (c.wantOk) {
      EXPECT_EQ(reply.error, std::nullopt);
      EXPECT_EQ(reply.body, std::string(kCap, 'x'));
    } else {
      EXPECT_EQ(reply.error,
                "request " + server.Url(c.path) + ": reply body larger than 1000 bytes");
      EXPECT_EQ(reply.body, "");
    }
  }
  // The client is still usable after an aborted transfer.
  EXPECT_EQ(client.Get(server.Url("/sized/10"), kCap).body, "xxxxxxxxxx");
}

TEST_F(HttpTest, ErrorTextsHoldNoRequestData) {
  const std::string secret = "k9Secret";
  LocalServer& server = AddServer("server");
  server.http->Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
    Pause(std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  server.Start();
  const std::string refused = "127.0.0.1:" + std::to_string(unusedPort());
  struct Case {
    std::string url;
    std::string wantInError;
  } cases[] = {
      {"https://user:" + secret + "@" + refused + "/Record.List?login_token=" + secret + "#" +
           secret,
       "request https://" + refused + "/Record.List: "},
      {"https://127.0.0.1:" + std::to_string(server.port.load()) + "/slow?q=" + secret,
       "request " + server.Url("/slow") + ": "},
      {"127.0.0.1:1/" + secret, "request (unparsable address): "},
  };
  HttpClient client(Options(500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantInError);
    HttpReply reply = client.PostForm(c.url, "login_token=" + secret, kMaxBody);
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->rfind(c.wantInError, 0), 0u);
    EXPECT_EQ(reply.error->find(secret), std::string::npos);
    // libcurl's figures ("after 3 ms", "with 0 bytes received") would make every run's
    // failure read differently, and the log names a problem each time it reads differently.
    EXPECT_THAT(*reply.error, Not(HasSubstr(" after "))) << *reply.error;
    EXPECT_THAT(*reply.error, Not(HasSubstr("bytes received"))) << *reply.error;
  }
}

// tinyproxy on a free loopback port, with its configuration and log in a directory of its own.
class TinyProxy {
 public:
  static constexpr char kPath[] = "/usr/bin/tinyproxy";

  explicit TinyProxy(const std::vector<int>& connectPorts) {
    static std::atomic<int> serial{0};
    dir = std::filesystem::temp_directory_path() /
          ("tovra-http-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir);
    port = unusedPort();
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
         << "MaxClients 20\nLogLevel Info\nLogFile \"" << (dir / "log").string() << "\"\n";
    for (int connectPort : connectPorts) conf << "ConnectPort " << connectPort << "\n";
    conf.close();

    const std::string confPath = (dir / "tinyproxy.conf").string();
    const std::string outPath = (dir / "out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {kPath, "-d", "-c", confPath};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kPath, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);

    for (int i = 0; pid != 0 && i < 500 && !running; ++i) {
      running = accepts(port);
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TinyProxy() {
    if (pid != 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The request lines tinyproxy logged that name `hostPort`.
  int RequestsFor(const std::string& hostPort) const {
    std::istringstream log(inidoc::ReadFile(dir / "log").text);
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("Request (file descriptor") == std::string::npos) continue;
      std::size_t at = line.find(hostPort);
      if (at == std::string::npos) continue;
      char next =
          line[at + hostPort.size()];  // "CONNECT host:port HTTP/1.1", "GET http://host:port/"
      if (next == ' ' || next == '/') ++count;
    }
    return count;
  }
  std::string Output() const { return inidoc::ReadFile(dir / "out").text; }

  bool running = false;

 private:
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = 0;
};

TEST_F(HttpTest, ProxyVariables) {
  if (access(TinyProxy::kPath, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  LocalServer& plain = AddServer();
  LocalServer& tls = AddServer("server");
  for (LocalServer* server : {&plain, &tls}) {
    server->http->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("reached", "text/plain");
    });
    server->Start();
  }
  TinyProxy proxy({tls.port});
  ASSERT_TRUE(proxy.running) << proxy.Output();
  const std::string live = proxy.Address();
  const std::string dead = "http://127.0.0.1:" + std::to_string(unusedPort());

  struct Case {
    const char* name;
    bool https;
    std::vector<std::pair<const char*, std::string>> env;
    bool wantProxied;
  } cases[] = {
      {"HTTP_PROXY", false, {{"HTTP_PROXY", live}}, true},
      {"http_proxy before HTTP_PROXY", false, {{"http_proxy", live}, {"HTTP_PROXY", dead}}, true},
      {"HTTPS_PROXY", true, {{"HTTPS_PROXY", live}}, true},
      {"https_proxy before HTTPS_PROXY",
       true,
       {{"https_proxy", live}, {"HTTPS_PROXY", dead}},
       true},
      {"HTTP_PROXY is not for https", true, {{"HTTP_PROXY", dead}}, false},
      {"HTTPS_PROXY is not for http", false, {{"HTTPS_PROXY", dead}}, false},
      {"NO_PROXY", false, {{"HTTP_PROXY", live}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
      {"no_proxy", true, {{"HTTPS_PROXY", live}, {"no_proxy", "127.0.0.1"}}, false},
      {"no variables", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClearProxyVariables();
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    LocalServer& server = c.https ? tls : plain;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port.load());
    int proxiedBefore = proxy.RequestsFor(hostPort);
    HttpClient client(Options());

    HttpReply reply = client.Get(server.Url("/"), kMaxBody);
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.body, "reached");
    // tinyproxy logs each request line before it forwards the request.
    EXPECT_EQ(proxy.RequestsFor(hostPort) - proxiedBefore, c.wantProxied ? 1 : 0);
    if (!c.https && !server.Seen().empty()) {
      // A tunnelled request cannot carry the proxy's Via header; a forwarded one does.
      EXPECT_EQ(server.Seen().back().via.find("tinyproxy") != std::string::npos, c.wantProxied);
    }
  }
  test::ClearProxyVariables();
}

TEST_F(HttpTest, ConnectionsLiveAsLongAsTheirScopeAndTlsSessionsResume) {
  LocalServer& server = AddServer("server");
  server.http->set_keep_alive_max_count(1000);
  server.http->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.http->Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();
  HttpClient client(Options());

  std::atomic<int> failures{0};
  auto requests = [&](int count) {
    for (int i = 0; i < count; ++i) {
      HttpReply reply = i % 2 == 0 ? client.Get(server.Url("/"), kMaxBody)
                                   : client.PostForm(server.Url("/"), "a=1", kMaxBody);
      if (reply.error || reply.body != "{}") ++failures;
    }
  };
  auto run = [&](int count) {
    ConnectionScope scope(client);
    requests(count);
  };
  auto resumed = [&] {
    return SSL_CTX_sess_hits(static_cast<httplib::SSLServer&>(*server.http).ssl_context());
  };

  // Two overlapping runs: one connection each, neither disturbed by the other's end.
  std::thread first(run, 10);
  std::thread second(run, 16);
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.Handshakes(), 2);

  // Every later run opens a connection of its own, resuming the TLS session of an earlier one.
  for (int later = 1; later <= 3; ++later) {
    const long resumedBefore = resumed();
    run(6);
    EXPECT_EQ(server.Handshakes(), 2 + later);
    EXPECT_EQ(resumed(), resumedBefore + 1) << "run " << later << " made a full handshake";
  }
  EXPECT_EQ(failures, 0);

  // Outside a scope each request has a connection of its own; inside a scope nested in
  // another, the inner scope's connection serves until it ends.
  requests(3);
  EXPECT_EQ(server.Handshakes(), 8);
  {
    ConnectionScope outer(client);
    requests(2);
    {
      ConnectionScope inner(client);
      requests(2);
    }
    requests(2);
  }
  EXPECT_EQ(server.Handshakes(), 10);
  EXPECT_EQ(failures, 0);
}

TEST_F(HttpTest, TrustedRootsAreReadAgainWhenTheirFileChanges) {
  // A resumed TLS session is not verified again, so each check of a server signed by the test
  // CA goes to a server the client has no session with.
  LocalServer& byTestCa = AddStartedServer("server");
  LocalServer& laterByTestCa = AddStartedServer("server");
  LocalServer& selfSigned = AddStartedServer("selfsigned");
  const std::filesystem::path caFile = std::filesystem::temp_directory_path() /
                                       ("tovra-http-test-ca-" + std::to_string(getpid()) + ".pem");
  std::filesystem::copy_file(test::TestCaFile(), caFile,
                             std::filesystem::copy_options::overwrite_existing);
  HttpOptions options = Options();
  options.extraCaFile = caFile.string();
  HttpClient client(options);

  auto reaches = [&](LocalServer& server) { return !client.Get(server.Url("/"), kMaxBody).error; };
  EXPECT_TRUE(reaches(byTestCa));
  EXPECT_FALSE(reaches(selfSigned));

  // The file now names the self-signed certificate alone: connections made from now on trust
  // it and no longer the test CA.
  std::filesystem::copy_file(test::TestCertFile("selfsigned"), caFile,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(reaches(laterByTestCa));
  EXPECT_TRUE(reaches(selfSigned));
  std::filesystem::remove(caFile);
}

// The roots of a bundle of many are found by the name of a chain's issuer. A CA of the test
// CA's name (as OpenSSL compares names) with another key, before the test CA in the bundle or
// in the extra file, does not hide it, and trusts nothing by its name alone.
TEST_F(HttpTest, ABundlesRootsAreFoundByName) {
  const std::string system = inidoc::ReadFile("/etc/ssl/certs/ca-certificates.crt").text;
  ASSERT_FALSE(system.empty());
  const std::string testCa = inidoc::ReadFile(test::TestCaFile()).text;
  const std::string namesakeFile = test::TestCertFile("namesake-ca");
  const std::string namesake = inidoc::ReadFile(namesakeFile).text;
  const std::filesystem::path bundle = std::filesystem::temp_directory_path() /
                                       ("tovra-http-test-roots-" + std::to_string(getpid()));
  const struct {
    const char* name;
    std::string bundle;
    bool namesakeExtra;
    const char* cert;
    bool wantOk;
  } cases[] = {
      {"test ca among the roots", namesake + system + testCa, false, "server", true},
      {"namesake in the extra file", system + testCa, true, "server", true},
      {"another host name", system + testCa, false, "otherhost", false},
      {"self-signed", namesake + system + testCa, false, "selfsigned", false},
      {"the namesake alone", system + namesake, false, "server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bundle, std::ios::trunc) << c.bundle;
    LocalServer& server = AddStartedServer(c.cert);
    HttpOptions options = Options();
    options.systemCaFile = bundle.string();
    options.extraCaFile = c.namesakeExtra ? namesakeFile : "";
    HttpClient client(options);
    EXPECT_FALSE(client.TrustProblem());
    // Twice: the second connection finds the root the first one read.
    for (int i = 0; i < 2; ++i) {
      const HttpReply reply = client.Get(server.Url("/"), kMaxBody);
      EXPECT_EQ(!reply.error, c.wantOk) << reply.error.value_or("");
    }
  }
  std::filesystem::remove(bundle);
}

// The system's bundle replaced, removed, made a directory, emptied or cut off inside a
// certificate: at start, the reason is on record; later, a bundle that gives no roots never
// replaces roots that worked, and the reason is on record until a good bundle is back. The
// requests share one scope, so one handle makes every connection of a client.
TEST_F(HttpTest, ABrokenSystemBundleNeverReplacesRootsThatWorked) {
  LocalServer& byTestCa = AddStartedServer("server");
  LocalServer& laterByTestCa = AddStartedServer("server");
  LocalServer& selfSigned = AddStartedServer("selfsigned");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tovra-http-test-bundle-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  const std::string bundle = (dir / "ca-certificates.crt").string();
  const std::string testCa = inidoc::ReadFile(test::TestCaFile()).text;
  const std::string selfSignedCert = inidoc::ReadFile(test::TestCertFile("selfsigned")).text;
  auto write = [&](const std::string& text) {
    std::filesystem::remove_all(bundle);
    std::ofstream(bundle) << text;
  };
  HttpOptions options = Options();
  options.extraCaFile.clear();
  options.systemCaFile = bundle;

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* wantReason;  // nullptr: the bundle is good and its roots are used
  };
  const Case cases[] = {
      {"replaced", [&] { write(selfSignedCert); }, nullptr},
      {"removed", [&] { std::filesystem::remove(bundle); }, "no such file or directory"},
      {"a directory",
       [&] {
         std::filesystem::remove(bundle);
         std::filesystem::create_directory(bundle);
       },
       "is a directory"},
      {"emptied", [&] { write(""); }, "no certificate in file"},
      {"truncated", [&] { write(testCa.substr(0, testCa.size() / 2)); }, "not a PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("at start");
      write(testCa);
      c.change();
      HttpClient client(options);
      ConnectionScope scope(client);
      const Error problem = client.TrustProblem();
      if (c.wantReason == nullptr) {
        EXPECT_FALSE(problem) << *problem;
        EXPECT_TRUE(!client.Get(selfSigned.Url("/"), kMaxBody).error);
      } else {
        ASSERT_TRUE(problem);
        EXPECT_THAT(*problem, HasSubstr("trusted roots"));
        EXPECT_THAT(*problem, HasSubstr(bundle));
        EXPECT_THAT(*problem, HasSubstr(c.wantReason));
        EXPECT_THAT(*problem, Not(HasSubstr("using the roots")));
        EXPECT_TRUE(client.Get(byTestCa.Url("/"), kMaxBody).error);
      }
    }
    {
      SCOPED_TRACE("on reload");
      write(testCa);
      HttpClient client(options);
      ConnectionScope scope(client);
      auto reaches = [&](LocalServer& server) {
        return !client.Get(server.Url("/"), kMaxBody).error;
      };
      EXPECT_FALSE(client.TrustProblem());
      EXPECT_TRUE(reaches(byTestCa));
      c.change();
      if (c.wantReason == nullptr) {
        EXPECT_FALSE(reaches(laterByTestCa));
        EXPECT_TRUE(reaches(selfSigned));
        EXPECT_FALSE(client.TrustProblem());
        continue;
      }
      // A server the client has no TLS session with: the roots that worked still verify it.
      EXPECT_TRUE(reaches(laterByTestCa));
      EXPECT_FALSE(reaches(selfSigned));
      const Error problem = client.TrustProblem();
      ASSERT_TRUE(problem);
      EXPECT_THAT(*problem, HasSubstr(bundle));
      EXPECT_THAT(*problem, HasSubstr(c.wantReason));
      EXPECT_THAT(*problem, HasSubstr("using the roots loaded at "));
      // A good bundle again: its roots serve the next connection, and the problem is gone.
      write(selfSignedCert);
      EXPECT_TRUE(reaches(selfSigned));
      EXPECT_FALSE(client.TrustProblem());
    }
  }
  std::filesystem::remove_all(dir);
}

// A libcurl without a bundle of its own (the static binary's): the first place that holds a
// file is the bundle, looked for again while there is none and whenever an earlier place
// appears. With none, an https request fails at once with the places looked at, never with a
// TLS error.
TEST_F(HttpTest, TheFirstBundleFoundIsUsedAndNoneIsSaidPlainly) {
  LocalServer& byTestCa = AddStartedServer("server");
  LocalServer& selfSigned = AddStartedServer("selfsigned");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tovra-http-test-places-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  const std::string never = (dir / "never.crt").string();
  const std::string debian = (dir / "ca-certificates.crt").string();
  const std::string alpine = (dir / "cert.pem").string();
  HttpOptions options = Options();
  options.extraCaFile.clear();
  options.caBundlePlaces = {never, debian, alpine};
  HttpClient client(options);
  ConnectionScope scope(client);

  const HttpReply none = client.Get(byTestCa.Url("/"), kMaxBody);
  ASSERT_TRUE(none.error);
  EXPECT_THAT(*none.error, HasSubstr("no CA bundle found (looked for " + never + ", " + debian +
                                     ", " + alpine + ")"));
  EXPECT_THAT(*none.error, Not(HasSubstr("SSL certificate problem")));
  ASSERT_TRUE(client.TrustProblem());
  EXPECT_THAT(*client.TrustProblem(), HasSubstr("no CA bundle found"));

  std::filesystem::copy_file(test::TestCaFile(), alpine);
  const HttpReply found = client.Get(byTestCa.Url("/"), kMaxBody);
  EXPECT_FALSE(found.error) << *found.error;
  EXPECT_FALSE(client.TrustProblem());

  // An earlier place now holds a bundle: it is the one used from the next connection on.
  std::filesystem::copy_file(test::TestCertFile("selfsigned"), debian);
  EXPECT_FALSE(client.Get(selfSigned.Url("/"), kMaxBody).error);
  std::filesystem::remove_all(dir);
}

TEST(CaBundlePlacesTest, SslCertFileFirstThenTheSystemsPlaces) {
  {
    test::ScopedEnv unset("SSL_CERT_FILE", nullptr);
    const std::vector<std::string> places = CaBundlePlaces();
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places.front(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_THAT(places, testing::Contains("/etc/ssl/cert.pem"));
  }
  test::ScopedEnv named("SSL_CERT_FILE", "/opt/roots.pem");
  EXPECT_EQ(CaBundlePlaces().front(), "/opt/roots.pem");
  // A variable naming one of the usual places: the message of a missing bundle names it once.
  test::ScopedEnv usual("SSL_CERT_FILE", "/etc/ssl/cert.pem");
  const std::vector<std::string> places = CaBundlePlaces();
  EXPECT_EQ(places.front(), "/etc/ssl/cert.pem");
  EXPECT_EQ(std::count(places.begin(), places.end(), "/etc/ssl/cert.pem"), 1);
}

TEST_F(HttpTest, ManyThreadsAtOnce) {
  LocalServer& server = AddServer("server");
  server.http->new_task_queue = [] { return new httplib::ThreadPool(24); };
  // The server's own limit on a TLS handshake (cpp-httplib's read timeout, 5 s) too: sixteen at
  // once under qemu-user, cryptography emulated on both ends, can take longer than that.
  server.http->set_read_timeout(60, 0);
  server.http->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  server.http->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  server.Start();
  // Sixteen first TLS handshakes at once take seconds of CPU under a sanitizer on two cores;
  // the time limit is not what this test is about.
  HttpClient client(Options(/*timeoutMs=*/60000));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        std::string n = std::to_string(t * 100 + i);
        HttpReply reply = i % 2 == 0 ? client.Get(server.Url("/echo?n=" + n), kMaxBody)
                                     : client.PostForm(server.Url("/echo"), n, kMaxBody);
        if (reply.error || reply.body != n) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tovra
