#include "internal/httpserver/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/worker_pool.h"
#include "internal/webconfig/auth.h"

namespace vantrel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bodies are never read by our handlers; a request body above this closes
// the connection after the answer instead of being drained.
constexpr size_t kMaxBody = 1 << 20;

// Password checks that bcrypt must make (the first scrape of a user, wrong
// passwords) run on threads of their own, so that a flood of bad passwords
// never holds up scrapes and probes; past this many waiting, a request is
// refused at once.
constexpr int kVerifierThreads = 1;
constexpr int kMaxVerifying = 16;

class session;

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(Options o)
      : options(std::move(o)),
        pool(static_cast<size_t>(std::max(1, options.handler_threads))),
        acceptor(ioc),
        work(asio::make_work_guard(ioc)) {}

  Options options;
  // Runs the metrics handler off the io thread. Its threads hold what a job
  // holds, so they may outlive the server when a handler hangs past shutdown.
  WorkerPool pool;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  // Password checks that bcrypt must make, off the io thread.
  WorkerPool verifier{kVerifierThreads};
  std::atomic<int> verifying{0};
  // Set at shutdown: checks still queued answer 401 without bcrypt, so that
  // a flood of bad passwords cannot stretch the graceful shutdown.
  std::atomic<bool> skip_verifying{false};
  uint16_t port = 0;

  // Touched on the io thread only.
  std::unordered_map<session*, std::weak_ptr<session>> sessions;
  bool shutting_down = false;

  // Open connections, for Shutdown to wait on.
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;
  bool started = false;
  bool shut = false;
  bool waited = false;
  // The io thread has ended: an answer finished later (a handler that ran
  // past the shutdown limit) is dropped rather than posted, since nothing
  // would run it and its session would keep the server alive in a cycle.
  bool io_done = false;

  void accept();
  void closeSessions(bool idle_only);
};

namespace {

// One connection: wait for a request's first byte, read its header under the
// total limit, answer, and go around again while keep-alive holds.
class session : public std::enable_shared_from_this<session> {
 public:
  session(std::shared_ptr<Server::State> server, tcp::socket sock)
      : server_(std::move(server)), sock_(std::move(sock)), timer_(server_->ioc) {}

  void start() {
    server_->sessions.emplace(this, weak_from_this());
    {
      std::lock_guard lock(server_->mu);
      ++server_->open;
    }
    // The first request's limit runs from the accept, the TLS handshake
    // included: a client stalling in either is cut alike.
    armTimer();
    if (server_->options.web) web_ = server_->options.web->Current();
    if (web_ && web_->tls) {
      tls_.emplace(sock_, *web_->tls);
      tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return self->close();
        self->waitForRequest();
      });
      return;
    }
    waitForRequest();
  }

  bool idle() const { return idle_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    server_->sessions.erase(this);
    {
      std::lock_guard lock(server_->mu);
      --server_->open;
    }
    server_->cv.notify_all();
  }

 private:
  // The generation tells a stale expiry (already queued when the limit was
  // lifted or re-armed) from the current one.
  void armTimer() {
    timer_armed_ = true;
    const unsigned gen = ++timer_gen_;
    timer_.expires_after(server_->options.header_timeout);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && self->timer_armed_ && self->timer_gen_ == gen) self->close();
    });
  }

  void disarmTimer() {
    timer_armed_ = false;
    ++timer_gen_;
    timer_.cancel();
  }

  // Runs `op` on the connection's stream: TLS or the plain socket.
  template <class Op>
  void withStream(Op&& op) {
    if (tls_) {
      op(*tls_);
    } else {
      op(sock_);
    }
  }

  void waitForRequest() {
    idle_ = true;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      readHeader();
      return;
    }
    if (tls_) {
      // Bytes may already wait decrypted inside the TLS engine, where a wait
      // on the socket would not see them: read the first ones instead.
      tls_->async_read_some(buffer_.prepare(1024), [self = shared_from_this()](error_code ec, size_t n) {
        self->buffer_.commit(n);
        if (ec || self->closed_) return self->close();
        self->readHeader();
      });
      return;
    }
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    idle_ = false;
    if (!timer_armed_) armTimer();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.max_header_bytes));
    parser_->body_limit(kMaxBody);
    withStream([&](auto& stream) {
      http::async_read_header(stream, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
        self->onHeader(ec);
      });
    });
  }

  void onHeader(error_code ec) {
    disarmTimer();
    if (closed_) return;
    if (ec == http::error::header_limit) return answerError(431, "431 Request Header Fields Too Large");
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return answerError(400, "400 Bad Request");
    dispatch();
  }

  void answerError(int status, const std::string& text) {
    Response r{status, "text/plain; charset=utf-8", "", text + "\n"};
    keep_alive_ = false;
    head_ = false;
    write(std::move(r));
  }

  void dispatch() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    if (web_ && web_->users) return authorize();
    route();
  }

  // Every route needs a valid user. A user and password verified before
  // pass at once; others wait for bcrypt on the verifier threads.
  void authorize() {
    const auto& req = parser_->get();
    const auto field = req.find(http::field::authorization);
    std::optional<webconfig::Credentials> creds;
    if (field != req.end()) creds = webconfig::ParseBasicAuthorization(std::string_view(field->value()));
    if (!creds) return unauthorized();
    if (web_->users->Remembered(*creds)) return route();
    if (server_->verifying.fetch_add(1) >= kMaxVerifying) {
      --server_->verifying;
      return unauthorized();
    }
    const bool queued = server_->verifier.Post([self = shared_from_this(), creds = *creds] {
      const bool ok = !self->server_->skip_verifying && self->web_->users->Verify(creds);
      --self->server_->verifying;
      std::lock_guard lock(self->server_->mu);
      if (self->server_->io_done) return;
      asio::post(self->sock_.get_executor(), [self, ok] {
        if (self->closed_) return;
        if (ok) return self->route();
        self->unauthorized();
      });
    });
    if (!queued) {
      --server_->verifying;
      unauthorized();
    }
  }

  void unauthorized() {
    write(Response{401, "text/plain; charset=utf-8", "", "Unauthorized\n"});
  }

  void route() {
    const auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/healthz") return write(Response{200, "", "", "ok\n"});
    if (path == "/metrics" && server_->options.metrics) {
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(target);
      if (auto it = req.find(http::field::accept_encoding); it != req.end()) r.accept_encoding = std::string(it->value());
      const bool queued = server_->pool.Post([self = shared_from_this(), r = std::move(r)] {
        Response resp;
        try {
          resp = self->server_->options.metrics(r);
        } catch (const std::exception& e) {
          resp = Response{500, "text/plain; charset=utf-8", "", std::string(e.what()) + "\n"};
        }
        std::lock_guard lock(self->server_->mu);
        if (self->server_->io_done) return;
        asio::post(self->sock_.get_executor(),
                   [self, resp = std::move(resp)]() mutable { self->write(std::move(resp)); });
      });
      // No thread to run the handler: the system refuses new threads.
      if (!queued) answerError(503, "503 Service Unavailable");
      return;
    }
    write(Response{404, "text/plain; charset=utf-8", "", "404 page not found\n"});
  }

  void write(Response r) {
    if (closed_) return;
    const bool keep = keep_alive_ && !server_->shutting_down;
    auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(r.status),
                                                                  parser_ ? parser_->get().version() : 11);
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    if (!r.content_encoding.empty()) res->set(http::field::content_encoding, r.content_encoding);
    if (r.status == 404) res->set("X-Content-Type-Options", "nosniff");
    if (r.status == 401) res->set(http::field::www_authenticate, "Basic");
    if (web_) {
      for (const auto& [name, value] : web_->headers) res->set(name, value);
    }
    size_t length = r.body.size();
    for (std::string_view c : r.chunks) length += c.size();
    res->content_length(length);
    res->keep_alive(keep);
    // The header, then the body's pieces as they are: one gather write.
    auto out = std::make_shared<Response>(std::move(r));
    auto header = std::make_shared<std::string>();
    {
      std::ostringstream os;
      os << res->base();
      *header = os.str();
    }
    std::vector<asio::const_buffer> buffers{asio::buffer(*header)};
    if (!head_) {
      if (!out->body.empty()) buffers.push_back(asio::buffer(out->body));
      for (std::string_view c : out->chunks) {
        if (!c.empty()) buffers.push_back(asio::buffer(c.data(), c.size()));
      }
    }
    withStream([&](auto& stream) {
      asio::async_write(stream, buffers, [self = shared_from_this(), out, header, keep](error_code ec, size_t) {
        self->afterWrite(ec, keep);
      });
    });
  }

  void afterWrite(error_code ec, bool keep) {
    if (ec || closed_) return close();
    if (!keep) return close();
    if (server_->shutting_down) return close();
    if (!parser_->is_done()) {
      // Drain the body the handler did not need, so the next request lines up.
      withStream([&](auto& stream) {
        http::async_read(stream, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
          if (ec || self->closed_ || self->server_->shutting_down) return self->close();
          self->waitForRequest();
        });
      });
      return;
    }
    waitForRequest();
  }

  std::shared_ptr<Server::State> server_;
  tcp::socket sock_;
  std::shared_ptr<const webconfig::Snapshot> web_;  // as when the connection came
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool timer_armed_ = false;
  unsigned timer_gen_ = 0;
  bool idle_ = true;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
};

// The system's text with a lower-case first letter, as our messages are
// written: "address already in use".
std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// "listen tcp :9876: bind: address already in use"
Error listenError(const std::string& addr, std::string_view op, const error_code& ec) {
  return Error("listen tcp " + addr + ": " + std::string(op) + ": " + lowerFirst(ec.message()));
}

// A decimal port must fit in 16 bits: the lookup would otherwise wrap
// 99999 to another port without a word.
bool portInRange(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return true;  // a service name
  return port.size() <= 5 && std::stoi(port) <= 65535;
}

}  // namespace

void Server::State::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (self->shutting_down || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of stopping.
      auto t = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      t->async_wait([self, t](error_code) {
        if (!self->shutting_down) self->accept();
      });
      return;
    }
    std::make_shared<session>(self, std::move(sock))->start();
    self->accept();
  });
}

void Server::State::closeSessions(bool idle_only) {
  std::vector<std::shared_ptr<session>> victims;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock(); s && (!idle_only || s->idle())) victims.push_back(std::move(s));
  }
  for (auto& s : victims) s->close();
}

Server::Server(Options options) : s_(std::make_shared<State>(std::move(options))) {}

Server::~Server() {
  bool needShutdown;
  {
    std::lock_guard lock(s_->mu);
    needShutdown = s_->started && !s_->shut;
  }
  if (needShutdown) (void)Shutdown(Clock::now());
  if (s_->io_thread.joinable()) s_->io_thread.join();
  // A handler still running past a failed shutdown keeps its worker; the
  // worker holds what the handler needs, so letting it go is safe.
  s_->pool.Detach();
  s_->verifier.Detach();
}

Status Server::Start() {
  const std::string& addr = s_->options.addr;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!portInRange(port)) return Error("listen tcp " + addr + ": address " + port + ": invalid port");

  tcp::endpoint ep;
  error_code ec;
  if (host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, or IPv4 alone
    // where the system has no IPv6.
    tcp::resolver resolver(s_->ioc);
    auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return Error("listen tcp " + addr + ": lookup port " + port + ": " + lowerFirst(ec.message()));
    ep = results.begin()->endpoint();
    s_->acceptor.open(ep.protocol(), ec);
    if (!ec) {
      s_->acceptor.set_option(asio::ip::v6_only(false), ec);
    } else if (ec == asio::error::address_family_not_supported) {
      ep = tcp::endpoint(tcp::v4(), ep.port());
      s_->acceptor.open(ep.protocol(), ec);
    }
    if (ec) return listenError(addr, "socket", ec);
  } else {
    tcp::resolver resolver(s_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return Error("listen tcp " + addr + ": lookup " + host + ": " + lowerFirst(ec.message()));
    ep = results.begin()->endpoint();
    s_->acceptor.open(ep.protocol(), ec);
    if (ec) return listenError(addr, "socket", ec);
  }
  s_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s_->acceptor.bind(ep, ec);
  if (ec.value() == EADDRNOTAVAIL && host.empty() && ep.address().is_v6()) {
    // IPv6 switched off in the kernel: the socket opens but "::" cannot be bound.
    s_->acceptor.close();
    ep = tcp::endpoint(tcp::v4(), ep.port());
    s_->acceptor.open(ep.protocol(), ec);
    if (ec) return listenError(addr, "socket", ec);
    s_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    s_->acceptor.bind(ep, ec);
  }
  if (ec) {
    s_->acceptor.close();
    return listenError(addr, "bind", ec);
  }
  s_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s_->acceptor.close();
    return listenError(addr, "listen", ec);
  }
  s_->port = s_->acceptor.local_endpoint().port();

  s_->accept();
  s_->io_thread = std::thread([s = s_] {
    s->ioc.run();
    {
      std::lock_guard lock(s->mu);
      s->io_done = true;
    }
    // Answers posted while run() was returning.
    s->ioc.restart();
    s->ioc.poll();
  });
  std::lock_guard lock(s_->mu);
  s_->started = true;
  return Ok();
}

uint16_t Server::Port() const { return s_->port; }

Status Server::Shutdown(Clock::time_point deadline) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started || s_->shut) return Ok();
    s_->shut = true;
  }
  s_->skip_verifying = true;
  s_->cv.notify_all();
  asio::post(s_->ioc, [s = s_] {
    s->shutting_down = true;
    error_code ignored;
    s->acceptor.close(ignored);
    s->closeSessions(/*idle_only=*/true);
  });
  Status result = Ok();
  {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline, [&] { return s_->open == 0; })) {
      result = Error("context deadline exceeded");
    }
  }
  // Whatever is left is cut; then the io thread runs out of work and ends.
  asio::post(s_->ioc, [s = s_] {
    s->closeSessions(/*idle_only=*/false);
    s->work.reset();
  });
  return result;
}

void Server::Wait() {
  {
    std::unique_lock lock(s_->mu);
    if (!s_->started) return;
    s_->cv.wait(lock, [&] { return s_->shut; });
  }
  if (s_->io_thread.joinable()) s_->io_thread.join();
  s_->pool.Stop();
  s_->verifier.Stop();
}

}  // namespace vantrel::httpserver
