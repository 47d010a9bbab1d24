#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

namespace vantrel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client connection; every read gives up after 20 s so that a
// server fault fails the test instead of hanging it.
struct Conn {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;

  explicit Conn(uint16_t port) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void sendRaw(std::string_view s) { asio::write(sock, asio::buffer(s.data(), s.size())); }

  void send(http::verb verb, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string body = "") {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "test");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
  }

  http::response<http::string_body> read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    http::read(sock, buf, p);
    return p.release();
  }

  http::response<http::string_body> get(std::string target, http::verb verb = http::verb::get) {
    send(verb, std::move(target));
    return read(verb == http::verb::head);
  }

  // True when the server has closed the connection (EOF or reset).
  bool closedByPeer() {
    char c;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

Options testOptions(Handler metrics) {
  Options o;
  o.addr = "127.0.0.1:0";
  o.metrics = std::move(metrics);
  return o;
}

TEST(ServerTest, Routes) {
  Request seen;
  Server srv(testOptions([&](const Request& r) {
    seen = r;
    return Response{200, "text/plain; version=0.0.4", "gzip", "metrics body"};
  }));
  ASSERT_TRUE(srv.Start().ok());
  ASSERT_NE(srv.Port(), 0);
  Conn c(srv.Port());

  for (auto verb : {http::verb::get, http::verb::post, http::verb::delete_}) {
    auto res = c.get("/healthz", verb);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "ok\n");
    EXPECT_EQ(res.count(http::field::content_type), 0u);
  }
  auto head = c.get("/healthz", http::verb::head);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "3");
  EXPECT_EQ(c.get("/healthz").body(), "ok\n");  // the HEAD answer carried no body

  for (const char* path : {"/healthz/", "/", "/metricsx", "/Healthz", "//healthz"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(c.get(path).result_int(), 404);
  }

  c.send(http::verb::get, "/metrics?name[]=x", {{"Accept-Encoding", "gzip, br"}});
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4");
  EXPECT_EQ(res[http::field::content_encoding], "gzip");
  EXPECT_EQ(res.body(), "metrics body");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/metrics?name[]=x");
  EXPECT_EQ(seen.accept_encoding, "gzip, br");

  // A body on /healthz is drained and the connection stays usable; two
  // pipelined requests are both answered in order.
  c.send(http::verb::post, "/healthz", {}, std::string(100000, 'b'));
  EXPECT_EQ(c.read().body(), "ok\n");
  c.sendRaw("GET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 404);
  EXPECT_EQ(c.read().body(), "ok\n");

  // Connection: close is honoured.
  c.send(http::verb::get, "/healthz", {{"Connection", "close"}});
  EXPECT_EQ(c.read().body(), "ok\n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(ServerTest, HandlerErrorsBecome500) {
  Server srv(testOptions([](const Request&) -> Response { throw std::runtime_error("gather failed"); }));
  ASSERT_TRUE(srv.Start().ok());
  Conn c(srv.Port());
  auto res = c.get("/metrics");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "gather failed\n");
  EXPECT_EQ(c.get("/healthz").body(), "ok\n");
}

TEST(ServerTest, HeaderTimeoutCutsSlowClientsOnly) {
  Options o = testOptions(nullptr);
  o.header_timeout = 300ms;
  Server srv(std::move(o));
  ASSERT_TRUE(srv.Start().ok());

  // Silent and dribbling clients are both cut by the total limit.
  Conn silent(srv.Port());
  Conn slow(srv.Port());
  slow.sendRaw("GET /healthz HTTP/1.1\r\n");
  std::atomic<bool> dribbling = true;
  std::thread dribbler([&] {
    while (dribbling) {
      boost::system::error_code ec;
      asio::write(slow.sock, asio::buffer("X", 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(20ms);
    }
  });

  // A kept-alive connection that is idle between requests is not cut: the
  // limit only runs while a request's header is being read.
  Conn keep(srv.Port());
  EXPECT_EQ(keep.get("/healthz").body(), "ok\n");

  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(slow.closedByPeer());
  dribbling = false;
  dribbler.join();

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(keep.get("/healthz").body(), "ok\n");
}

TEST(ServerTest, OversizedHeaderIsRefused) {
  Options o = testOptions(nullptr);
  o.max_header_bytes = 4096;
  Server srv(std::move(o));
  ASSERT_TRUE(srv.Start().ok());
  Conn big(srv.Port());
  big.sendRaw("GET /healthz HTTP/1.1\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n");
  auto res = big.read();
  EXPECT_EQ(res.result_int(), 431);
  EXPECT_TRUE(big.closedByPeer());
  Conn c(srv.Port());
  EXPECT_EQ(c.get("/healthz").body(), "ok\n");
}

// A scrape blocked in its handler delays neither /healthz nor other
// connections, and a graceful shutdown lets it finish.
TEST(ServerTest, SlowScrapeDuringShutdown) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Server srv(testOptions([&](const Request&) {
    entered.set_value();
    released.wait();
    return Response{200, "text/plain", "", "late metrics"};
  }));
  ASSERT_TRUE(srv.Start().ok());

  Conn scrape(srv.Port());
  scrape.send(http::verb::get, "/metrics");
  entered.get_future().wait();

  Conn probe(srv.Port());
  EXPECT_EQ(probe.get("/healthz").body(), "ok\n");

  auto shutdown = std::async(std::launch::async, [&] { return srv.Shutdown(Clock::now() + 20s); });
  // The idle probe connection is closed by the shutdown while the scrape is
  // still held in its handler.
  EXPECT_TRUE(probe.closedByPeer());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  release.set_value();

  auto res = scrape.read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "late metrics");
  EXPECT_FALSE(res.keep_alive());
  Status st = shutdown.get();
  EXPECT_TRUE(st.ok()) << st.error().message();
  srv.Wait();

  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.Port()), ec);
  EXPECT_TRUE(ec) << "still accepting after shutdown";
}

TEST(ServerTest, ShutdownDeadline) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Server srv(testOptions([&](const Request&) {
    entered.set_value();
    released.wait();
    return Response{200, "", "", "x"};
  }));
  ASSERT_TRUE(srv.Start().ok());
  Conn scrape(srv.Port());
  scrape.send(http::verb::get, "/metrics");
  entered.get_future().wait();

  Status st = srv.Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(scrape.closedByPeer());
  release.set_value();
  // The handler left behind finishes on its worker after the server has
  // stopped: its answer must be dropped, not left in a cycle that the leak
  // checker reports at exit.
  std::this_thread::sleep_for(500ms);
}

TEST(ServerTest, StartErrors) {
  Server first(testOptions(nullptr));
  ASSERT_TRUE(first.Start().ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  struct Case {
    std::string addr;
    std::string err;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"9876", "listen tcp 9876: address 9876: missing port in address"},
      // The lookup would wrap it to 34463.
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {":65536", "listen tcp :65536: address 65536: invalid port"},
      {":1234567890123", "listen tcp :1234567890123: address 1234567890123: invalid port"},
  };
  for (const auto& c : cases) {
    Options o = testOptions(nullptr);
    o.addr = c.addr;
    Server srv(std::move(o));
    Status st = srv.Start();
    ASSERT_FALSE(st.ok()) << c.addr;
    EXPECT_EQ(st.error().message(), c.err);
  }
}

TEST(ServerTest, EmptyHostListensOnEveryInterface) {
  Options o = testOptions(nullptr);
  o.addr = ":0";
  Server srv(std::move(o));
  Status st = srv.Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  Conn c(srv.Port());  // IPv4 loopback reaches the wildcard socket
  EXPECT_EQ(c.get("/healthz").body(), "ok\n");
}

}  // namespace
}  // namespace vantrel::httpserver
