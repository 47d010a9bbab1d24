// The HTTP client against a TLS server on loopback that answers with bytes
// the tests write by hand: framings, interim heads, gzip bodies good and
// bad, and connections the server closes, shapes the simulated HMC never
// sends.
#include "internal/hmc/transport.h"

#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/hmcsim/certificate.h"
#include "internal/hmcsim/gzip.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;

// What the server does with one request.
struct Reply {
  std::string bytes;   // sent as they are
  bool close = false;  // then close the connection (no close_notify)
  bool hang = false;   // send nothing and wait until the server stops
};

// A TLS server on loopback serving one connection at a time. The script
// gets the connection's number (from 0) and the request's head and body.
class RawServer {
 public:
  using Script = std::function<Reply(int conn, const std::string& request)>;

  explicit RawServer(Script script, bool tls = true) : script_(std::move(script)), tls_(tls) {
    // Answers to a client that hung up after a cut would otherwise end the
    // test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto pem = hmcsim::MakeSelfSignedCertificate({"localhost", "127.0.0.1"});
    EXPECT_TRUE(pem.ok());
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pem->cert.data(), static_cast<int>(pem->cert.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(pem->key.data(), static_cast<int>(pem->key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);

    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      current_ = fd;
      const int n = connections_++;
      if (!tls_) {  // a server that never starts the handshake
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) converse(ssl, n);
        SSL_free(ssl);
      }
      current_ = -1;
      ::close(fd);
    }
  }

  void converse(SSL* ssl, int conn) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      if (auto p = in.find("Content-Length: "); p != std::string::npos && p < headEnd) {
        length = std::stoul(in.substr(p + 16));
      }
      while (in.size() < headEnd + 4 + length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string request = in.substr(0, headEnd + 4 + length);
      in.erase(0, request.size());
      {
        std::lock_guard l(mu_);
        requests_.push_back(request);
      }
      Reply r = script_(conn, request);
      if (r.hang) {
        while (!stop_) std::this_thread::sleep_for(10ms);
        return;
      }
      if (!r.bytes.empty()) SSL_write(ssl, r.bytes.data(), static_cast<int>(r.bytes.size()));
      if (r.close) return;
    }
  }

  Script script_;
  bool tls_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{-1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string answer(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Transport transportFor(size_t maxBody = 1 << 20, Duration timeout = 10s) {
  return Transport({.insecure_skip_verify = true, .ca_file = "", .timeout = timeout, .max_body = maxBody});
}

Result<HTTPResponse> get(Transport& t, const RawServer& s, const Context& ctx = Context::Background()) {
  return t.Do(ctx, {"GET", s.url("/x"), {"Accept: */*"}, ""});
}

// Two GETs in a row for each framing: the body as sent, and the second on
// the first's connection exactly when the first was read whole and the
// server did not ask to close.
TEST(Transport, FramingsAndInterimHeads) {
  struct Case {
    const char* name;
    std::string reply;
    bool closeAfter;  // the server hangs up after its answer
    std::string wantStatus;
    std::string wantBody;
    int wantConnections;
  };
  const std::vector<Case> cases = {
      {"length", answer("HTTP/1.1 200 OK\r\n", "hello"), false, "200 OK", "hello", 1},
      {"chunks, extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
       false, "200 OK", "hello world", 1},
      {"interim heads skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + answer("HTTP/1.1 200 OK\r\n", "ok"),
       false, "200 OK", "ok", 1},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "204 No Content", "", 1},
      {"redirect not followed", answer("HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\n", "moved"),
       false, "302 Found", "moved", 1},
      {"until the end of the stream", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "200 OK", "all of it", 2},
      {"Connection: close", answer("HTTP/1.1 200 OK\r\nConnection: close\r\n", "bye"), true, "200 OK", "bye", 2},
      {"HTTP/1.0", answer("HTTP/1.0 200 OK\r\n", "old"), true, "200 OK", "old", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int, const std::string&) { return Reply{c.reply, c.closeAfter}; });
    Transport t = transportFor();
    for (int i = 0; i < 2; i++) {
      auto r = get(t, server);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_FALSE(r->read_error.has_value()) << r->read_error->message();
      EXPECT_EQ(r->status_line, c.wantStatus);
      EXPECT_EQ(r->status, std::stol(c.wantStatus));
      EXPECT_EQ(r->body, c.wantBody);
    }
    EXPECT_EQ(server.connections(), c.wantConnections);
  }
}

std::string gzipOf(const std::string& s) { return hmcsim::GzipCompress(s); }

std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// gzip bodies are decoded and kept up to the cap; what is longer is cut at
// exactly the cap without an error, and its connection is not used again.
TEST(Transport, BodiesAreDecodedAndCutAtTheCap) {
  const size_t cap = 100000;
  const std::string text(cap - 1, 'a');
  const std::string noise = randomBytes(3 * cap);  // its gzip is longer than the cap
  std::string corrupt = gzipOf(std::string(5000, 'z') + randomBytes(5000));
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string whole = gzipOf(text);
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    std::string want;  // the body kept
    int wantConnections;
    const char* wantReadError;  // start of the message, or null
  };
  const std::vector<Case> cases = {
      {"plain within the cap", text, false, text, 1, nullptr},
      {"plain over the cap", text + "bc", false, text + "b", 2, nullptr},
      {"gzip within the cap", whole, true, text, 1, nullptr},
      {"gzip inflating over the cap", gzipOf(text + "bc"), true, text + "b", 2, nullptr},
      {"gzip longer than the cap even compressed", gzipOf(noise), true, noise.substr(0, cap), 2, nullptr},
      {"empty gzip body", "", true, "", 1, nullptr},
      {"corrupt gzip", corrupt, true, "", 2, "malformed gzip body"},
      {"gzip cut short", whole.substr(0, whole.size() / 2), true, "", 2, "malformed gzip body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = std::string("HTTP/1.1 200 OK\r\n") + (c.gzip ? "Content-Encoding: gzip\r\n" : "");
    RawServer server([&](int, const std::string&) { return Reply{answer(head, c.body)}; });
    Transport t = transportFor(cap);
    for (int i = 0; i < 2; i++) {
      auto r = get(t, server);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      if (c.wantReadError != nullptr) {
        ASSERT_TRUE(r->read_error.has_value());
        EXPECT_TRUE(r->read_error->message().starts_with(c.wantReadError)) << r->read_error->message();
        continue;
      }
      EXPECT_FALSE(r->read_error.has_value()) << r->read_error->message();
      EXPECT_EQ(r->body.size(), c.want.size());
      EXPECT_TRUE(r->body == c.want);
    }
    EXPECT_EQ(server.connections(), c.wantConnections);
  }
}

// A request on a kept connection that the server has closed meanwhile goes
// once more on a new connection; one that failed on a new connection, or
// after the answer began, does not.
TEST(Transport, ClosedIdleConnectionIsRetriedOnce) {
  const std::string ok = answer("HTTP/1.1 200 OK\r\n", "ok");
  {
    SCOPED_TRACE("closed while idle");
    RawServer server([&](int, const std::string&) { return Reply{ok, true}; });
    Transport t = transportFor();
    for (int i = 0; i < 3; i++) {
      auto r = get(t, server);
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {
    SCOPED_TRACE("the new connection fails too");
    RawServer server([&](int conn, const std::string&) { return conn == 0 ? Reply{ok, true} : Reply{"", true}; });
    Transport t = transportFor();
    ASSERT_TRUE(get(t, server).ok());
    auto r = get(t, server);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the HMC closed the connection without answering");
    EXPECT_EQ(server.connections(), 2);
  }
  {
    SCOPED_TRACE("cut after the head");
    std::atomic<int> n{0};
    RawServer server([&](int, const std::string&) {
      return n++ == 0 ? Reply{ok} : Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
    });
    Transport t = transportFor();
    ASSERT_TRUE(get(t, server).ok());
    auto r = get(t, server);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->read_error.has_value());
    EXPECT_EQ(r->read_error->message(), "the HMC closed the connection before the end of the answer");
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// Waits end on cancellation within a poll slice or two, and a server that
// never completes the handshake is bounded by the exchange's limit.
TEST(Transport, WaitsEndOnCancelAndTimeLimit) {
  {
    SCOPED_TRACE("cancelled while waiting for the answer");
    RawServer server([](int, const std::string&) { return Reply{"", false, true}; });
    Transport t = transportFor();
    Context ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto start = Clock::now();
    auto r = get(t, server, ctx);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_LT(took, 800ms);
  }
  {
    SCOPED_TRACE("the handshake never comes");
    RawServer server([](int, const std::string&) { return Reply{}; }, false);
    Transport t = transportFor(1 << 20, 300ms);
    auto r = get(t, server);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "operation timed out after 300 ms");
    EXPECT_EQ(r.error().Find<ContextError>(), nullptr);
  }
}

// Header values that would split the request are refused before anything
// is sent, naming the header but never its value.
TEST(Transport, HeaderValuesWithLineBreaksAreRefused) {
  RawServer server([](int, const std::string&) { return Reply{answer("HTTP/1.1 200 OK\r\n", "")}; });
  Transport t = transportFor();
  for (const std::string& value : std::vector<std::string>{"tok\r\nX-Evil: 1", std::string("tok\0en", 6), "tok\n"}) {
    auto r = t.Do(Context::Background(), {"GET", server.url("/x"), {"X-API-Session: " + value}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid header field value for X-API-Session");
  }
  EXPECT_EQ(server.connections(), 0);
}

// URLs on the HMC's origin, after one that went out: malformed ones are
// refused before sending, others are sent as curl's parser reads them.
TEST(Transport, RequestURLs) {
  RawServer server([](int, const std::string&) { return Reply{answer("HTTP/1.1 200 OK\r\n", "")}; });
  Transport t = transportFor();
  auto first = t.Do(Context::Background(), {"GET", server.url("/a/b?x=1&y=2"), {}, ""});
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (const std::string& path : std::vector<std::string>{"/a b", "/a\r\nX-Evil: 1", std::string("/a\0b", 4), "/a\x7f"}) {
    auto r = t.Do(Context::Background(), {"GET", server.url(path), {}, ""});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().message().starts_with("invalid request URL: ")) << r.error().message();
    EXPECT_NE(r.error().Find<RequestNotCreated>(), nullptr);
  }
  auto dots = t.Do(Context::Background(), {"GET", server.url("/a/../c/./d?q"), {}, ""});
  ASSERT_TRUE(dots.ok()) << dots.error().message();
  // Escapes go out as they are, whole or not.
  for (const std::string path : {"/t?StartTS=2026-12-15T09%3A00%3a00Z", "/t%2f?q=%4", "/t?q=%zz"}) {
    auto r = t.Do(Context::Background(), {"GET", server.url(path), {}, ""});
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().message();
  }
  auto plain = t.Do(Context::Background(), {"GET", "http://127.0.0.1:1/x", {}, ""});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Find<RequestNotCreated>(), nullptr);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(requests[0].starts_with("GET /a/b?x=1&y=2 HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("GET /c/d?q HTTP/1.1\r\n")) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("GET /t?StartTS=2026-12-15T09%3A00%3a00Z HTTP/1.1\r\n")) << requests[2];
  EXPECT_TRUE(requests[3].starts_with("GET /t%2f?q=%4 HTTP/1.1\r\n")) << requests[3];
  EXPECT_TRUE(requests[4].starts_with("GET /t?q=%zz HTTP/1.1\r\n")) << requests[4];
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << requests[0];
}

}  // namespace
}  // namespace vantrel::hmc
