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

#include "internal/hmc/exchange.h"
#include "internal/hmcsim/certificate.h"
#include "internal/hmcsim/gzip.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;

// What the server does with one request.
struct Reply {
  std::string bytes{};  // sent as they are
  bool close = false;  // then close the connection (no close_notify)
  bool hang = false;   // send nothing and wait until the server stops
  std::string after{};  // then sent in a TLS record of its own
  std::chrono::milliseconds afterDelay{0};  // that long after the answer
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

  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Per connection: whether its TLS session was a resumed one.
  std::vector<bool> resumed() const {
    std::lock_guard l(mu_);
    return resumed_;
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
        if (SSL_accept(ssl) == 1) {
          {
            std::lock_guard l(mu_);
            resumed_.push_back(SSL_session_reused(ssl) == 1);
          }
          converse(ssl, n);
        }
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
      if (!r.after.empty()) {
        std::this_thread::sleep_for(r.afterDelay);
        SSL_write(ssl, r.after.data(), static_cast<int>(r.after.size()));
      }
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
  std::vector<bool> resumed_;
};

std::string answer(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Transport transportFor(const RawServer& s, size_t maxBody = 1 << 20, Duration timeout = 10s) {
  return Transport({.host = "127.0.0.1",
                    .port = s.port(),
                    .insecure_skip_verify = true,
                    .ca_file = "",
                    .timeout = timeout,
                    .max_body = maxBody});
}

Result<HTTPResponse> get(Transport& t, const Context& ctx = Context::Background()) {
  return t.Do(ctx, {"GET", "/x", {"Accept: */*"}, ""});
}

std::string gzipOf(const std::string& s) { return hmcsim::GzipCompress(s); }

// Answers in every framing and coding, through the transport: each with the
// body or error it must give, then a second GET whose own answer must come
// back, on the same connection only when the first ended exactly at its
// framing and nothing followed.
TEST(Transport, AnswerFramingsAndCodings) {
  const std::string stray = answer("HTTP/1.1 200 OK\r\n", "stray");
  struct Case {
    const char* name;
    Reply reply;
    std::string wantStatus;   // "" when the exchange fails before a head
    std::string wantBody;
    std::string wantError;    // start of the error or read error; "" for none
    int wantConnections;      // for both GETs
  };
  const std::vector<Case> cases = {
      {"length", {answer("HTTP/1.1 200 OK\r\n", "hello")}, "200 OK", "hello", "", 1},
      {"chunks, extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n"},
       "200 OK", "hello world", "", 1},
      {"chunk size with leading zeros",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\nhello\r\n0\r\n\r\n"}, "200 OK",
       "hello", "", 1},
      {"interim heads skipped",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + answer("HTTP/1.1 200 OK\r\n", "ok")},
       "200 OK", "ok", "", 1},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, "204 No Content", "", "", 1},
      {"redirect not followed", {answer("HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\n", "moved")},
       "302 Found", "moved", "", 1},
      {"until the end of the stream", {"HTTP/1.1 200 OK\r\n\r\nall of it", true}, "200 OK", "all of it", "", 2},
      {"Connection: close", {answer("HTTP/1.1 200 OK\r\nConnection: close\r\n", "bye"), true}, "200 OK", "bye", "", 2},
      {"HTTP/1.0", {answer("HTTP/1.0 200 OK\r\n", "old"), true}, "200 OK", "old", "", 2},
      {"gzip", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gzipOf("zipped"))}, "200 OK", "zipped", "", 1},
      {"x-gzip", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\n", gzipOf("zipped"))}, "200 OK", "zipped",
       "", 1},
      {"identity", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n", "plain")}, "200 OK", "plain", "", 1},
      // Bytes past the answer's framing: in its TLS record, in the next
      // record, or arriving while the connection is idle.
      {"body longer than its Content-Length", {answer("HTTP/1.1 200 OK\r\n", "ok") + stray}, "200 OK", "ok", "", 2},
      {"extra answer in the next record", {answer("HTTP/1.1 200 OK\r\n", "ok"), false, false, stray}, "200 OK", "ok",
       "", 2},
      {"late extra answer after a 204", {"HTTP/1.1 204 No Content\r\n\r\n", false, false, stray, 100ms},
       "204 No Content", "", "", 2},
      // Bodies that must not be taken whole.
      {"two gzip members", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gzipOf("hello ") + gzipOf("world"))},
       "200 OK", "hello world", "", 1},
      {"gzip and trailing bytes",
       {answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gzipOf("hello") + "trailing bytes")}, "200 OK", "",
       "malformed gzip body: incorrect header check", 2},
      {"deflate", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", "x")}, "200 OK", "",
       "unsupported content coding \"deflate\"", 2},
      {"unknown coding", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n", "x")}, "200 OK", "",
       "unsupported content coding \"br\"", 2},
      {"gzip twice in one line", {answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip, gzip\r\n", gzipOf(gzipOf("x")))},
       "200 OK", "", "unsupported content coding \"gzip, gzip\"", 2},
      {"gzip on two lines",
       {answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: gzip\r\n", gzipOf(gzipOf("x")))},
       "200 OK", "", "unsupported content coding \"gzip, gzip\"", 2},
      // Framings that cannot be read.
      {"xchunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, "200 OK", "",
       "malformed answer: unsupported Transfer-Encoding \"xchunked\"", 2},
      {"transfer coding not ending in chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok"}, "200 OK", "",
       "malformed answer: unsupported Transfer-Encoding \"gzip\"", 2},
      {"chunked and a length", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       "", "", "malformed answer: bad Content-Length", 2},
      // Heads that are not well-formed.
      {"header line without a colon", {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok"}, "", "",
       "malformed answer: bad field", 2},
      {"status 099", {"HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok"}, "", "", "malformed answer: bad status code",
       2},
      {"HTTP/2.0 status line", {"HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "", "",
       "malformed answer: no HTTP/1.x status line", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    RawServer server([&](int, const std::string&) {
      return n++ == 0 ? c.reply : Reply{answer("HTTP/1.1 200 OK\r\n", "second")};
    });
    Transport t = transportFor(server);
    auto r = get(t);
    if (c.wantStatus.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status_line, c.wantStatus);
      EXPECT_EQ(r->status, std::stol(c.wantStatus));
      if (c.wantError.empty()) {
        EXPECT_FALSE(r->read_error.has_value()) << r->read_error->message();
        EXPECT_EQ(r->body, c.wantBody);
      } else {
        ASSERT_TRUE(r->read_error.has_value()) << r->body;
        EXPECT_TRUE(r->read_error->message().starts_with(c.wantError)) << r->read_error->message();
      }
    }
    std::this_thread::sleep_for(c.reply.afterDelay * 3);  // what comes late has come
    auto second = get(t);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_FALSE(second->read_error.has_value()) << second->read_error->message();
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(server.connections(), c.wantConnections);
  }
}

// The answer reader on bytes alone: fed at once or a byte at a time it
// gives the same answer, and it uses no byte past the answer's end.
TEST(AnswerReader, SameAnswerHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t wantUsed;  // bytes of the answer
    std::string wantBody;
    bool wantReusable;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string zipped = answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gzipOf("a") + gzipOf("bc"));
  const std::vector<Case> cases = {
      {"length and more", answer("HTTP/1.1 200 OK\r\n", "abc") + "HTTP/1.1", answer("HTTP/1.1 200 OK\r\n", "abc").size(),
       "abc", true},
      {"chunked and more", chunked + "\r\n", chunked.size(), "abc", true},
      {"gzip members", zipped, zipped.size(), "abc", true},
      {"interim and close", "HTTP/1.1 100 Continue\r\n\r\n" + answer("HTTP/1.1 200 OK\r\nConnection: close\r\n", "abc"),
       0, "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {c.bytes.size(), size_t{1}}) {
      AnswerReader r(1 << 20);
      std::string pending;
      size_t used = 0;
      for (size_t i = 0; i < c.bytes.size() && !r.done(); i += step) {
        pending += c.bytes.substr(i, step);
        auto n = r.put(pending);
        ASSERT_TRUE(n.ok()) << n.error().message();
        used += *n;
        pending.erase(0, *n);
      }
      ASSERT_TRUE(r.done());
      if (c.wantUsed != 0) {
        EXPECT_EQ(used, c.wantUsed) << "step " << step;
      }
      EXPECT_EQ(r.response().body, c.wantBody) << "step " << step;
      EXPECT_EQ(r.reusable(), c.wantReusable) << "step " << step;
    }
  }
}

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
      {"gzip exactly at the cap", gzipOf(text + "b"), true, text + "b", 1, nullptr},
      {"gzip inflating over the cap", gzipOf(text + "bc"), true, text + "b", 2, nullptr},
      {"gzip longer than the cap even compressed", gzipOf(noise), true, noise.substr(0, cap), 2, nullptr},
      {"empty gzip body", "", true, "", 1, nullptr},
      {"corrupt gzip", corrupt, true, "", 2, "malformed gzip body"},
      {"gzip cut short", whole.substr(0, whole.size() / 2), true, "", 2, "malformed gzip body: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = std::string("HTTP/1.1 200 OK\r\n") + (c.gzip ? "Content-Encoding: gzip\r\n" : "");
    RawServer server([&](int, const std::string&) { return Reply{answer(head, c.body)}; });
    Transport t = transportFor(server, cap);
    for (int i = 0; i < 2; i++) {
      auto r = get(t);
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

// A connection the transport drops, or the server closes, leaves its TLS
// session to the next connection, which resumes it.
TEST(Transport, DroppedConnectionsResumeTheirTLSSession) {
  struct Case {
    const char* name;
    Reply first;
  };
  const std::vector<Case> cases = {
      {"the server closes", {answer("HTTP/1.1 200 OK\r\nConnection: close\r\n", "bye"), true}},
      {"cut at the cap", {answer("HTTP/1.1 200 OK\r\n", std::string(100, 'x'))}},
      {"bytes past the answer", {answer("HTTP/1.1 200 OK\r\n", "ok") + "stray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    RawServer server([&](int, const std::string&) {
      return n++ == 0 ? c.first : Reply{answer("HTTP/1.1 200 OK\r\n", "ok")};
    });
    Transport t = transportFor(server, 10);
    ASSERT_TRUE(get(t).ok());
    auto r = get(t);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true}));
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
    Transport t = transportFor(server);
    for (int i = 0; i < 3; i++) {
      auto r = get(t);
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {
    SCOPED_TRACE("the new connection fails too");
    RawServer server([&](int conn, const std::string&) { return conn == 0 ? Reply{ok, true} : Reply{"", true}; });
    Transport t = transportFor(server);
    ASSERT_TRUE(get(t).ok());
    auto r = get(t);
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
    Transport t = transportFor(server);
    ASSERT_TRUE(get(t).ok());
    auto r = get(t);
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
    Transport t = transportFor(server);
    Context ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    auto start = Clock::now();
    auto r = get(t, ctx);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_LT(took, 800ms);
  }
  {
    SCOPED_TRACE("the handshake never comes");
    RawServer server([](int, const std::string&) { return Reply{}; }, false);
    Transport t = transportFor(server, 1 << 20, 300ms);
    auto r = get(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "operation timed out after 300 ms");
    EXPECT_EQ(r.error().Find<ContextError>(), nullptr);
  }
}

// Header values that would split the request are refused before anything
// is sent, naming the header but never its value.
TEST(Transport, HeaderValuesWithLineBreaksAreRefused) {
  RawServer server([](int, const std::string&) { return Reply{answer("HTTP/1.1 200 OK\r\n", "")}; });
  Transport t = transportFor(server);
  for (const std::string& value : std::vector<std::string>{"tok\r\nX-Evil: 1", std::string("tok\0en", 6), "tok\n"}) {
    auto r = t.Do(Context::Background(), {"GET", "/x", {"X-API-Session: " + value}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid header field value for X-API-Session");
  }
  EXPECT_EQ(server.connections(), 0);
}

// Paths and queries go out as written, dot segments, empty queries and
// escapes whole or not; what would break the request line, or a host no
// URL could carry, is refused before anything is sent.
TEST(Transport, RequestTargets) {
  RawServer server([](int, const std::string&) { return Reply{answer("HTTP/1.1 200 OK\r\n", "")}; });
  Transport t = transportFor(server);
  const std::vector<std::string> sent = {"/a/b?x=1&y=2", "/a/../c/./d?q", "/t?StartTS=2026-12-15T09%3A00%3a00Z",
                                         "/t%2f?q=%4", "/t?q=%zz", "/p?", "/\xff"};
  for (const std::string& target : sent) {
    auto r = t.Do(Context::Background(), {"GET", target, {}, ""});
    ASSERT_TRUE(r.ok()) << target << ": " << r.error().message();
  }
  for (const std::string& target :
       std::vector<std::string>{"/a b", "/a\r\nX-Evil: 1", std::string("/a\0b", 4), "/a\x7f", "", "a"}) {
    auto r = t.Do(Context::Background(), {"GET", target, {}, ""});
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_TRUE(r.error().message().starts_with("invalid request URL: ")) << r.error().message();
    EXPECT_NE(r.error().Find<RequestNotCreated>(), nullptr);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(requests[i].starts_with("GET " + sent[i] + " HTTP/1.1\r\n")) << requests[i];
  }
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << requests[0];

  for (const char* host : {"bad host", "h/x", "", "[::1", "[zz]", "::1"}) {
    Transport bad({.host = host, .port = server.port(), .insecure_skip_verify = true, .ca_file = "", .timeout = 10s, .max_body = 100});
    auto r = bad.Do(Context::Background(), {"GET", "/x", {}, ""});
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_TRUE(r.error().message().starts_with("invalid request URL: ")) << r.error().message();
    EXPECT_NE(r.error().Find<RequestNotCreated>(), nullptr);
  }
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace vantrel::hmc
