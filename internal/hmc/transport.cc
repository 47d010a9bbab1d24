// Transport: our own HTTP/1.1 client rather than libcurl's. The HMC client
// makes thousands of small GETs a cycle, and per GET libcurl cost 3 to 5
// times the CPU of this code. bench/transport_bench measures the CPU of the
// calling thread per GET over a kept-alive connection to the simulator: the
// libcurl client of commit 1358bc5 took 45-52 us for a 300-byte answer and
// 149 us for an LPAR PCM document in gzip; this one, with Beast framing,
// 15-17 us and 26-28 us (Release builds on a loaded 2-core machine). What is
// ours is the connection handling: non-blocking sockets and polls of at most
// 50 ms (a cancelled cycle ends an exchange within that), the time limits,
// the pool and TLS session reuse. Framing the answers is Boost.Beast's
// maintained parser's job (exchange.cc), and the content decoding
// (decoding.cc) refuses what it cannot decode whole.
//
// An answer must never reach another request: a connection goes back to
// the pool only when its answer ended exactly at its framing with nothing
// more received, and leaves it only when nothing arrived while it was idle.
#include "internal/hmc/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/base/text.h"
#include "internal/hmc/exchange.h"
#include "internal/hmc/limits.h"
#include "internal/hmc/pool.h"
#include "internal/hmc/tlsconn.h"

namespace vantrel::hmc {
namespace {

constexpr size_t kMaxIdleConnections = 64;

Error notCreated(std::string_view why) {
  return Error::WithDetail("invalid request URL: " + std::string(why), RequestNotCreated{});
}

// The origin of host and port as given; an error for a host no URL could
// carry.
Result<Origin> originOf(const std::string& host, int64_t port) {
  Origin o;
  if (port < 1 || port > 65535) return notCreated("port out of range");
  o.port = std::to_string(port);
  o.authority = port == 443 ? host : host + ":" + o.port;
  unsigned char addr[sizeof(in6_addr)];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    o.host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, o.host.c_str(), addr) != 1) return notCreated("malformed IPv6 address");
    o.ip = true;
    return o;
  }
  if (host.empty()) return notCreated("no host");
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || std::string_view("/?#@[]\\:%").find(static_cast<char>(c)) != std::string_view::npos) {
      return notCreated("malformed host");
    }
  }
  o.host = host;
  o.ip = inet_pton(AF_INET, o.host.c_str(), addr) == 1;
  return o;
}

// A path and query goes out as written; only what would break the request
// line is refused.
bool validTarget(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  return std::none_of(t.begin(), t.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

bool validHeaderValue(std::string_view h) {
  return h.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// What every thread of one Transport shares.
struct Transport::Shared {
  Shared(const TransportOptions& o)
      : origin(originOf(o.host, o.port)), tls(!o.insecure_skip_verify, o.ca_file), pool(kMaxIdleConnections) {}

  Result<Origin> origin;
  TLSClient tls;
  ConnectionPool pool;  // after tls: idle connections end before the settings
};

Transport::Transport(TransportOptions opts)
    : opts_(std::move(opts)), shared_(std::make_unique<Shared>(opts_)) {}

Transport::~Transport() = default;

Result<HTTPResponse> Transport::Do(const Context& ctx, const HTTPRequest& req) {
  if (!shared_->origin) return shared_->origin.error();
  if (!validTarget(req.target)) return notCreated("malformed path");
  for (const auto& h : req.headers) {
    if (!validHeaderValue(h)) {
      // The name alone: the value may be the session token.
      return Error("invalid header field value for " + h.substr(0, h.find(':')));
    }
  }

  // The tighter of the exchange's limit and the context's deadline; with no
  // time left, nothing is sent.
  if (auto err = ctx.Err()) return *err;
  std::optional<Clock::duration> limit;
  if (opts_.timeout > Duration::zero()) limit = opts_.timeout;
  if (auto rem = ctx.Remaining()) {
    if (*rem <= Clock::duration::zero()) {
      return Error::WithDetail("context deadline exceeded", ContextError{true});
    }
    limit = limit ? std::min<Clock::duration>(*limit, *rem) : *rem;
  }
  if (shared_->tls.setupError()) return Error(*shared_->tls.setupError());
  const Limits lim(ctx, limit);
  const Origin& origin = *shared_->origin;
  std::string request = buildRequest(req, origin.authority);
  // The request's bytes carry the session token, or the password.
  struct wiped {
    std::string& s;
    ~wiped() { Wipe(s); }
  } wipeRequest{request};

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    if (attempt == 0 && !req.fresh_connection) conn = shared_->pool.take();
    const bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = shared_->tls.connect(origin, lim);
      if (!fresh) return fresh.error();
      conn = std::move(*fresh);
    }
    Exchange ex = exchange(*conn, request, opts_.max_body, lim);
    if (ex.error && !ex.answerStarted && reused && !lim.over()) {
      // The HMC closed the idle connection (or it broke) before answering:
      // the request goes once more, on a new connection.
      continue;
    }
    if (ex.reusable) shared_->pool.put(std::move(conn));
    if (!ex.error) return std::move(ex.resp);
    Error cause = *ex.error;
    if (auto err = ctx.Err()) cause = *err;
    if (ex.headDone) {
      ex.resp.read_error = cause;
      return std::move(ex.resp);
    }
    return cause;
  }
}

}  // namespace vantrel::hmc
