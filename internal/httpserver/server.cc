#include "internal/httpserver/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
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

class session;

// Runs metrics handlers off the io thread. Workers own a reference to the
// queue, so they may outlive the server when a handler hangs past shutdown.
struct workerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }

  static void work(const std::shared_ptr<workerQueue>& q) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [&] { return q->stopping || !q->jobs.empty(); });
        if (q->jobs.empty()) return;
        job = std::move(q->jobs.front());
        q->jobs.pop_front();
      }
      job();
    }
  }
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(Options o) : options(std::move(o)), acceptor(ioc), work(asio::make_work_guard(ioc)) {}

  Options options;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::shared_ptr<workerQueue> queue = std::make_shared<workerQueue>();
  std::vector<std::thread> workers;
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
    // The first request's limit runs from the accept.
    armTimer();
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

  void waitForRequest() {
    idle_ = true;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      readHeader();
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
    http::async_read_header(sock_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onHeader(ec);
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
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/healthz") return write(Response{200, "", "", "ok\n"});
    if (path == "/metrics" && server_->options.metrics) {
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(target);
      if (auto it = req.find(http::field::accept_encoding); it != req.end()) r.accept_encoding = std::string(it->value());
      server_->queue->push([self = shared_from_this(), r = std::move(r)] {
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
    asio::async_write(sock_, buffers, [self = shared_from_this(), out, header, keep](error_code ec, size_t) {
      self->afterWrite(ec, keep);
    });
  }

  void afterWrite(error_code ec, bool keep) {
    if (ec || closed_) return close();
    if (!keep) return close();
    if (server_->shutting_down) return close();
    if (!parser_->is_done()) {
      // Drain the body the handler did not need, so the next request lines up.
      http::async_read(sock_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
        if (ec || self->closed_ || self->server_->shutting_down) return self->close();
        self->waitForRequest();
      });
      return;
    }
    waitForRequest();
  }

  std::shared_ptr<Server::State> server_;
  tcp::socket sock_;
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

// "listen tcp :9876: bind: Address already in use"
Error listenError(const std::string& addr, std::string_view op, const error_code& ec) {
  return Error("listen tcp " + addr + ": " + std::string(op) + ": " + ec.message());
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
  // worker holds the queue, so letting it go is safe.
  {
    std::lock_guard lock(s_->queue->mu);
    s_->queue->stopping = true;
  }
  s_->queue->cv.notify_all();
  for (auto& w : s_->workers) {
    if (w.joinable()) w.detach();
  }
}

Status Server::Start() {
  const std::string& addr = s_->options.addr;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::endpoint ep;
  error_code ec;
  if (host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, or IPv4 alone
    // where the system has no IPv6.
    tcp::resolver resolver(s_->ioc);
    auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return Error("listen tcp " + addr + ": lookup port " + port + ": " + ec.message());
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
    if (ec || results.empty()) return Error("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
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

  for (int i = 0; i < std::max(1, s_->options.handler_threads); ++i) {
    s_->workers.emplace_back([q = s_->queue] { workerQueue::work(q); });
  }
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
  {
    std::lock_guard lock(s_->queue->mu);
    s_->queue->stopping = true;
  }
  s_->queue->cv.notify_all();
  for (auto& w : s_->workers) {
    if (w.joinable()) w.join();
  }
}

}  // namespace vantrel::httpserver
