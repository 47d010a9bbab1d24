// The exporter's HTTP server: exactly /metrics and /healthz on exact paths,
// a total time limit on reading each request's header, keep-alive, and a
// graceful shutdown. The /metrics handler runs on worker threads so that a
// slow scrape never delays /healthz or other connections. A web
// configuration adds TLS (the listener then speaks nothing else), basic
// authentication on every route and extra response headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/webconfig/watcher.h"

namespace vantrel::httpserver {

struct Request {
  std::string method;
  std::string target;           // as received, query included
  std::string accept_encoding;  // empty when absent
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // empty: no Content-Encoding header
  // The body is `body` followed by `chunks`, written in one gather write
  // without copying them; `keep` holds what the chunks point into until the
  // write has ended.
  std::string body;
  std::vector<std::string_view> chunks = {};
  std::shared_ptr<const void> keep = nullptr;
};

using Handler = std::function<Response(const Request&)>;

struct Options {
  // host:port; an empty host (":9876") listens on every interface, IPv6 and
  // IPv4 where the system allows it. Port 0 picks a free port.
  std::string addr = ":9876";
  Handler metrics;
  // Reading one request's header, from the accept (first request) or from
  // its first byte (later requests on a kept-alive connection).
  std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
  // A bigger header is answered 431 and the connection closed.
  size_t max_header_bytes = 64 * 1024;
  // Threads that run the metrics handler; more scrapes queue.
  int handler_threads = 4;
  // TLS, users and headers, asked for at each new connection; null: plain
  // HTTP for everyone. The TLS handshake counts against header_timeout.
  std::shared_ptr<webconfig::Watcher> web;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // shuts down at once if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving on threads of its own. The error reads
  // "listen tcp :9876: bind: address already in use"; a port above 65535 is
  // refused ("listen tcp :99999: address 99999: invalid port").
  Status Start();

  // The port bound by Start (useful with port 0).
  uint16_t Port() const;

  // Stops accepting, closes idle connections, lets requests in progress
  // finish and then closes their connections. If connections remain at
  // `deadline`, they are closed by force and the error is returned.
  Status Shutdown(Clock::time_point deadline);

  // Blocks until Shutdown has ended and the server's threads are gone.
  void Wait();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vantrel::httpserver
