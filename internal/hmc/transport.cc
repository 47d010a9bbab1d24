// The HTTP/1.1 client behind Transport: TLS connections kept in a shared
// pool, requests written whole, answers read by their framing (length,
// chunks or end of stream) under the exchange's time limits, and bodies kept
// up to max_body bytes after gzip decoding.
//
// Sockets are non-blocking and every wait is a poll of at most 50 ms, so a
// cancelled context ends an exchange within that time. Writes go through a
// socket BIO of our own that sends with MSG_NOSIGNAL: a peer that hung up
// must not end the process with SIGPIPE.
#include "internal/hmc/transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vantrel::hmc {
namespace {

constexpr size_t kMaxIdleConnections = 64;
constexpr int kWaitSliceMs = 50;  // how soon a cancelled context is noticed
constexpr auto kConnectAttempt = std::chrono::seconds(2);  // per address, when more follow
constexpr size_t kMaxHeadBytes = 256 << 10;
constexpr size_t kReadChunk = 16 << 10;  // a TLS record's worth
// A compressed body is kept whole (and inflated at once) up to this much
// beyond max_body; a longer one is inflated as it arrives, up to the cap.
constexpr size_t kCompressedSlack = 64 << 10;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// HTTP's names and tokens fold case in ASCII only, whatever the locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), asciiLower);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- the socket under TLS ----

struct SocketState {
  int fd = -1;
  int err = 0;       // the last errno of a failed send or recv
  bool eof = false;  // recv found the end of the stream
};

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(b);
  } else {
    s->err = errno;
  }
  return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* read) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(s->fd, data, len, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(b);
    } else {
      s->err = errno;
    }
  }
  if (n == 0) s->eof = true;
  return 0;
}

// OpenSSL asks BIO_CTRL_EOF to tell a peer that hung up from a failed read.
long bioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return static_cast<SocketState*>(BIO_get_data(b))->eof ? 1 : 0;
  return 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantrel socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// One TLS connection to an HMC. Not movable: its BIO points at `sock`.
struct Conn {
  std::string origin;  // "host:port" it leads to
  int fd = -1;
  SSL* ssl = nullptr;
  SocketState sock;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Ends an intact idle connection politely: close_notify, then the socket.
  void closeIdle() {
    ERR_clear_error();
    if (ssl != nullptr) SSL_shutdown(ssl);
    ERR_clear_error();
  }
};

// Where a request goes, taken apart once.
struct Target {
  std::string host;       // without the brackets of an IPv6 address
  std::string port;
  std::string authority;  // the Host header: "host" or "host:port", brackets kept
  std::string origin;     // the pool's key
  std::string path;       // path and query
  bool ip = false;
};

}  // namespace

// What every thread of one Transport shares: the TLS settings, the idle
// connections and the last TLS session of each origin.
struct Transport::Shared {
  SSL_CTX* ctx = nullptr;
  bool verify = true;
  std::optional<std::string> setupError;  // reported by every exchange

  std::mutex mu;                                // guards idle and sessions
  std::vector<std::unique_ptr<Conn>> idle;      // oldest first
  std::map<std::string, SSL_SESSION*> sessions;  // by origin

  // The origin of the last URL curl's parser took apart, "https://host:port",
  // and its parts; guarded by originMu.
  std::mutex originMu;
  std::string originPrefix;
  Target originTarget;

  explicit Shared(const TransportOptions& o);
  ~Shared();

  std::unique_ptr<Conn> takeIdle(const std::string& origin) {
    std::lock_guard l(mu);
    // The most recently used first: the likeliest to be still open.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->origin == origin) {
        auto c = std::move(*it);
        idle.erase(std::next(it).base());
        return c;
      }
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> oldest;
    {
      std::lock_guard l(mu);
      if (idle.size() >= kMaxIdleConnections) {
        oldest = std::move(idle.front());
        idle.erase(idle.begin());
      }
      idle.push_back(std::move(c));
    }
    if (oldest) oldest->closeIdle();
  }

  // Takes over the reference to s.
  void keepSession(const std::string& origin, SSL_SESSION* s) {
    std::lock_guard l(mu);
    SSL_SESSION*& slot = sessions[origin];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = s;
  }

  // The origin's last session with a reference for the caller, or null.
  SSL_SESSION* session(const std::string& origin) {
    std::lock_guard l(mu);
    auto it = sessions.find(origin);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
};

namespace {

// OpenSSL hands over each new session (after a TLS 1.2 handshake, or with a
// TLS 1.3 ticket); the next connection to the same origin resumes it.
int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto* shared = static_cast<Transport::Shared*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* conn = static_cast<Conn*>(SSL_get_app_data(ssl));
  if (shared == nullptr || conn == nullptr) return 0;
  shared->keepSession(conn->origin, s);
  return 1;
}

}  // namespace

Transport::Shared::Shared(const TransportOptions& o) : verify(!o.insecure_skip_verify) {
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Framing tells a cut answer; a peer that closes without close_notify
  // after a whole answer is common and harmless.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // Whole records in one recv where the kernel has them.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  SSL_CTX_set_app_data(ctx, this);
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (o.ca_file.empty()) {
      SSL_CTX_set_default_verify_paths(ctx);
    } else if (SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1) {
      setupError = "error setting certificate file: " + o.ca_file;
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  ERR_clear_error();
}

Transport::Shared::~Shared() {
  // No exchange runs any more: the Transport is being destroyed.
  for (auto& c : idle) c->closeIdle();
  idle.clear();
  for (auto& [origin, s] : sessions) SSL_SESSION_free(s);
  SSL_CTX_free(ctx);
}

namespace {

Result<Target> parseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // curl reads a C string: a NUL would silently cut the URL short.
  CURLUcode rc = url.find('\0') != std::string::npos ? CURLUE_MALFORMED_INPUT
                                                        : curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error::WithDetail(std::string("invalid request URL: ") + curl_url_strerror(rc),
                             RequestNotCreated{});
  }
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0).value_or("");
  if (lowered(scheme) != "https") return Error("protocol \"" + scheme + "\" not supported: https only");
  Target t;
  std::string host = part(CURLUPART_HOST, 0).value_or("");
  t.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("443");
  t.authority = t.port == "443" ? host : host + ":" + t.port;
  t.origin = host + ":" + t.port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = std::move(host);
  t.path = part(CURLUPART_PATH, 0).value_or("/");
  if (auto q = part(CURLUPART_QUERY, 0)) t.path += "?" + *q;
  unsigned char addr[sizeof(in6_addr)];
  t.ip = inet_pton(AF_INET, t.host.c_str(), addr) == 1 || inet_pton(AF_INET6, t.host.c_str(), addr) == 1;
  return t;
}

// True for a path and query that curl's parser would keep as they are:
// only characters that need no escaping and complete %-escapes (the PCM
// feeds' time stamps carry %3A), no dot segments, no fragment.
bool plainPathAndQuery(std::string_view r) {
  if (r.empty() || r.front() != '/' || r.back() == '?') return false;
  if (r.find("/.") != std::string_view::npos || r.find("//") != std::string_view::npos) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    const auto ch = static_cast<unsigned char>(r[i]);
    if (ch == '%') {
      if (i + 2 >= r.size() || !std::isxdigit(static_cast<unsigned char>(r[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(r[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!std::isalnum(ch) && std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(ch)) ==
                                        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The URLs of one client all start with the HMC's "https://host:port".
// Once curl's parser has taken that origin apart, a URL that starts with it
// and continues with a plain path is split by hand: the parser's
// allocations cost more than the rest of an exchange's bookkeeping.
Result<Target> targetOf(Transport::Shared& s, const std::string& url) {
  {
    std::lock_guard l(s.originMu);
    if (!s.originPrefix.empty() && url.starts_with(s.originPrefix)) {
      std::string_view rest = std::string_view(url).substr(s.originPrefix.size());
      if (plainPathAndQuery(rest)) {
        Target t = s.originTarget;
        t.path = std::string(rest);
        return t;
      }
    }
  }
  auto t = parseTarget(url);
  if (!t) return t;
  const std::string prefix = "https://" + t->origin;
  if (url.starts_with(prefix) && std::string_view(url).substr(prefix.size()) == t->path &&
      plainPathAndQuery(t->path)) {
    std::lock_guard l(s.originMu);
    s.originPrefix = prefix;
    s.originTarget = *t;
    s.originTarget.path.clear();
  }
  return t;
}

bool validHeaderValue(std::string_view h) {
  return h.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string buildRequest(const HTTPRequest& req, const Target& t) {
  bool hasHost = false, hasEncoding = false;
  size_t size = req.method.size() + t.path.size() + t.authority.size() + req.body.size() + 96;
  for (const auto& h : req.headers) {
    std::string_view name = std::string_view(h).substr(0, h.find(':'));
    hasHost = hasHost || iequals(name, "host");
    hasEncoding = hasEncoding || iequals(name, "accept-encoding");
    size += h.size() + 2;
  }
  std::string out;
  out.reserve(size);
  out.append(req.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  if (!hasHost) out.append("Host: ").append(t.authority).append("\r\n");
  if (!hasEncoding) out.append("Accept-Encoding: gzip\r\n");
  for (const auto& h : req.headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(h).substr(0, colon);
    // "Name:" only: nothing to send. The length is ours to state.
    if (trimmed(std::string_view(h).substr(colon + 1)).empty() || iequals(name, "content-length")) continue;
    out.append(h).append("\r\n");
  }
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  out.append("\r\n").append(req.body);
  return out;
}

// The time an exchange may take, and the context that may end it sooner.
class Limits {
 public:
  Limits(const Context& ctx, std::optional<Clock::duration> limit) : ctx_(ctx) {
    if (limit) {
      deadline_ = Clock::now() + *limit;
      limitMs_ = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
    }
  }

  // Waits until fd is ready for `events`, or fails with the reason the
  // exchange must end (cancelled, deadline, time limit).
  std::optional<Error> wait(int fd, short events) const {
    for (;;) {
      if (auto err = ctx_.Err()) return err;
      int ms = kWaitSliceMs;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return expired();
        ms = static_cast<int>(std::min<int64_t>(ms, left));
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, ms);
      if (n > 0) return std::nullopt;  // an error or hang-up shows in the next I/O call
      if (n < 0 && errno != EINTR) return Error("waiting for the HMC: " + errnoText(errno));
    }
  }

  // The same limits, ending at `t` at the latest.
  Limits cappedAt(Clock::time_point t) const {
    Limits l = *this;
    if (!l.deadline_ || t < *l.deadline_) l.deadline_ = t;
    return l;
  }

  // True when the exchange must not go on: cancelled or out of time.
  bool over() const {
    return ctx_.Done() || (deadline_ && Clock::now() >= *deadline_);
  }

  Error expired() const {
    if (auto err = ctx_.Err()) return *err;  // cancelled, or the deadline was the limit that struck
    return Error(fmt::format("operation timed out after {} ms", limitMs_));
  }

 private:
  const Context& ctx_;
  std::optional<Clock::time_point> deadline_;
  int64_t limitMs_ = 0;
};

Error ioError(const Conn& c, std::string_view what) {
  if (c.sock.err != 0) return Error(fmt::format("{}: {}", what, lowered(errnoText(c.sock.err))));
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return Error(fmt::format("{}: SSL error: {}", what, reason != nullptr ? reason : "unknown"));
  }
  return Error(fmt::format("{}: connection lost", what));
}

// What OpenSSL asked for before the call can go on: the socket readable or
// writable. Called only for SSL_ERROR_WANT_READ and SSL_ERROR_WANT_WRITE.
std::optional<Error> waitForTLS(const Conn& c, int sslError, const Limits& lim) {
  return lim.wait(c.fd, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
}

bool wantsIO(int sslError) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

Status writeAll(Conn& c, std::string_view data, const Limits& lim) {
  while (!data.empty()) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(c.ssl, data.data(), data.size(), &n) == 1) {
      data.remove_prefix(n);
      continue;
    }
    int e = SSL_get_error(c.ssl, 0);
    if (!wantsIO(e)) return ioError(c, "sending the request");
    if (auto err = waitForTLS(c, e, lim)) return *err;
  }
  return Ok();
}

// Up to n bytes of the answer; 0 at its end. `waitFirst`: the request just
// went out, so a read would only find nothing yet; poll first.
Result<size_t> readSome(Conn& c, char* dst, size_t n, const Limits& lim, bool waitFirst) {
  if (waitFirst && SSL_has_pending(c.ssl) == 0) {
    if (auto err = lim.wait(c.fd, POLLIN)) return *err;
  }
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(c.ssl, dst, n, &got) == 1) return got;
    int e = SSL_get_error(c.ssl, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (!wantsIO(e)) return ioError(c, "receiving the answer");
    if (auto err = waitForTLS(c, e, lim)) return *err;
  }
}

// The answer's bytes as they arrive, in a buffer reused by the thread.
class Reader {
 public:
  Reader(Conn& c, const Limits& lim, std::vector<char>& buf) : c_(c), lim_(lim), buf_(buf) {}

  const char* data() const { return buf_.data() + pos_; }
  size_t size() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool started() const { return started_; }

  // More bytes in the buffer; false at the end of the stream.
  Result<bool> fill() {
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (buf_.size() - end_ < kReadChunk && pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
    auto n = readSome(c_, buf_.data() + end_, buf_.size() - end_, lim_, !started_ && !waited_);
    waited_ = true;
    if (!n) return n.error();
    end_ += *n;
    if (*n > 0) started_ = true;
    return *n > 0;
  }

  // The next line without its end ("\r\n" or "\n"); an error if it is longer
  // than `max` or the stream ends first. Valid until the next call.
  Result<std::string_view> line(size_t max) {
    size_t scanned = 0;
    for (;;) {
      const char* nl = size() > scanned ? static_cast<const char*>(
                                              std::memchr(data() + scanned, '\n', size() - scanned))
                                        : nullptr;
      if (nl != nullptr) {
        std::string_view l(data(), static_cast<size_t>(nl - data()));
        consume(l.size() + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
      }
      scanned = size();
      if (scanned > max) return Error("malformed answer: line too long");
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return Error(closedText());
    }
  }

  std::string closedText() const {
    return started_ ? "the HMC closed the connection before the end of the answer"
                    : "the HMC closed the connection without answering";
  }

 private:
  Conn& c_;
  const Limits& lim_;
  std::vector<char>& buf_;
  size_t pos_ = 0, end_ = 0;
  bool started_ = false;  // a byte of the answer arrived
  bool waited_ = false;
};

struct Head {
  long status = 0;
  std::string status_line;
  bool keep_alive = true;
  int64_t content_length = -1;
  bool chunked = false;
  bool gzip = false;
};

bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// The final head of the answer; interim 1xx heads are skipped.
Result<Head> readHead(Reader& r) {
  size_t total = 0;
  for (;;) {
    auto first = r.line(kMaxHeadBytes);
    if (!first) return first.error();
    total += first->size() + 2;
    if (total > kMaxHeadBytes) return Error("malformed answer: head too large");
    if (first->empty()) continue;  // stray line ends before a head
    std::string_view sl = *first;
    if (!sl.starts_with("HTTP/1.") || sl.size() < 12 || sl[8] != ' ') {
      return Error("malformed answer: no HTTP/1.x status line");
    }
    Head h;
    h.keep_alive = sl[7] != '0';  // HTTP/1.0 closes unless it says otherwise
    std::string_view rest = sl.substr(9);
    int64_t code = 0;
    if (!parseDecimal(rest.substr(0, 3), code) || (rest.size() > 3 && rest[3] != ' ')) {
      return Error("malformed answer: bad status code");
    }
    h.status = static_cast<long>(code);
    h.status_line = std::string(rest);
    for (;;) {
      auto l = r.line(kMaxHeadBytes);
      if (!l) return l.error();
      total += l->size() + 2;
      if (total > kMaxHeadBytes) return Error("malformed answer: head too large");
      if (l->empty()) break;
      size_t colon = l->find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = l->substr(0, colon);
      std::string_view value = trimmed(l->substr(colon + 1));
      if (iequals(name, "content-length")) {
        int64_t n = 0;
        if (!parseDecimal(value, n) || (h.content_length >= 0 && h.content_length != n)) {
          return Error("malformed answer: bad Content-Length");
        }
        h.content_length = n;
      } else if (iequals(name, "transfer-encoding")) {
        std::string v = lowered(std::string(value));
        h.chunked = v.ends_with("chunked");
      } else if (iequals(name, "content-encoding")) {
        h.gzip = iequals(value, "gzip") || iequals(value, "x-gzip");
      } else if (iequals(name, "connection")) {
        std::string v = lowered(std::string(value));
        if (v.find("close") != std::string::npos) h.keep_alive = false;
        if (v.find("keep-alive") != std::string::npos && sl[7] == '0') h.keep_alive = true;
      }
    }
    if (h.status >= 100 && h.status < 200) {
      total = 0;
      continue;
    }
    return h;
  }
}

libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return d.get();
}

Error malformedGzip(const char* why) {
  return Error(std::string("malformed gzip body") + (why != nullptr ? std::string(": ") + why : ""));
}

// Keeps the body as it arrives: at most `max` bytes of it after decoding.
// A gzip body is held compressed and inflated at once when it is whole; one
// that grows past the cap is inflated as it comes, and only up to the cap.
class BodySink {
 public:
  BodySink(size_t max, bool gzip, std::string& out) : max_(max), gzip_(gzip), out_(out) {}
  ~BodySink() {
    if (z_) inflateEnd(z_.get());
  }

  bool cut() const { return cut_; }

  // Takes the next piece; false once the body is cut (read no further).
  Result<bool> add(std::string_view piece) {
    if (!gzip_) {
      size_t room = max_ - std::min(max_, out_.size());
      if (piece.size() <= room) {
        out_.append(piece);
        return true;
      }
      out_.append(piece.substr(0, room));
      cut_ = true;
      return false;
    }
    if (!z_) {
      if (raw_.size() + piece.size() <= max_ + kCompressedSlack) {
        raw_.append(piece);
        return true;
      }
      if (auto st = startStreaming(); !st) return st.error();
      auto more = inflateSome(raw_);
      raw_.clear();
      if (!more || !*more) return more;
    }
    return inflateSome(piece);
  }

  // The whole body arrived.
  Status finish() {
    if (!gzip_ || cut_) return Ok();
    if (z_) {
      if (!ended_) return malformedGzip("unexpected end of data");
      return Ok();
    }
    if (raw_.empty()) return Ok();  // nothing was compressed
    if (raw_.size() >= 18) {
      // The trailer's size of the inflated data (modulo 2^32): when it is
      // within the cap, inflate at once into exactly that room.
      const auto* tail = reinterpret_cast<const unsigned char*>(raw_.data() + raw_.size() - 4);
      size_t isize = size_t(tail[0]) | size_t(tail[1]) << 8 | size_t(tail[2]) << 16 | size_t(tail[3]) << 24;
      if (isize <= max_) {
        out_.resize(isize);
        size_t got = 0;
        auto rc = libdeflate_gzip_decompress(threadDecompressor(), raw_.data(), raw_.size(), out_.data(),
                                             isize, &got);
        if (rc == LIBDEFLATE_SUCCESS && got == isize) return Ok();
        out_.clear();
        // Short of room: the true size was larger by a multiple of 4 GiB.
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return malformedGzip(nullptr);
      }
    }
    if (auto st = startStreaming(); !st) return st;
    auto more = inflateSome(raw_);
    if (!more) return more.error();
    if (!cut_ && !ended_) return malformedGzip("unexpected end of data");
    return Ok();
  }

 private:
  Status startStreaming() {
    z_ = std::make_unique<z_stream>();
    if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
      z_.reset();
      return Error("gzip decoder: out of memory");
    }
    return Ok();
  }

  // Inflates `in` into the body up to the cap; false once cut.
  Result<bool> inflateSome(std::string_view in) {
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->avail_in = static_cast<uInt>(in.size());
    while (!ended_) {
      size_t room = max_ - std::min(max_, out_.size());
      if (room == 0) {
        cut_ = true;
        return false;
      }
      size_t chunk = std::min<size_t>(room, 64 << 10);
      size_t old = out_.size();
      out_.resize(old + chunk);
      z_->next_out = reinterpret_cast<Bytef*>(out_.data() + old);
      z_->avail_out = static_cast<uInt>(chunk);
      int rc = inflate(z_.get(), Z_NO_FLUSH);
      out_.resize(old + chunk - z_->avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return malformedGzip(z_->msg);
      } else if (z_->avail_out != 0) {
        break;  // all of `in` taken
      }
    }
    return true;
  }

  size_t max_;
  bool gzip_;
  std::string& out_;
  std::string raw_;
  std::unique_ptr<z_stream> z_;
  bool ended_ = false;
  bool cut_ = false;
};

// Passes n bytes of the stream to the sink; false when the sink cut the body.
Result<bool> copyBody(Reader& r, uint64_t n, BodySink& sink) {
  while (n > 0) {
    if (r.size() == 0) {
      auto more = r.fill();
      if (!more) return more.error();
      if (!*more) return Error(r.closedText());
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, r.size()));
    auto keep = sink.add(std::string_view(r.data(), take));
    r.consume(take);
    n -= take;
    if (!keep || !*keep) return keep;
  }
  return true;
}

// Reads the body the head announces. `whole`: it was read to its end by its
// framing, so the connection can carry another exchange.
Status readBody(Reader& r, const Head& h, BodySink& sink, bool& whole) {
  whole = false;
  if (h.status == 204 || h.status == 304) {
    whole = true;
  } else if (h.chunked) {
    for (;;) {
      auto l = r.line(4096);
      if (!l) return l.error();
      std::string_view hex = trimmed(l->substr(0, l->find(';')));
      uint64_t size = 0;
      if (hex.empty() || hex.size() > 15) return Error("malformed answer: bad chunk size");
      for (char ch : hex) {
        int d = ch >= '0' && ch <= '9' ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) return Error("malformed answer: bad chunk size");
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size == 0) break;
      auto keep = copyBody(r, size, sink);
      if (!keep) return keep.error();
      if (!*keep) return Ok();
      auto end = r.line(2);
      if (!end) return end.error();
      if (!end->empty()) return Error("malformed answer: bad chunk end");
    }
    for (size_t total = 0;;) {  // trailers
      auto l = r.line(kMaxHeadBytes);
      if (!l) return l.error();
      total += l->size();
      if (total > kMaxHeadBytes) return Error("malformed answer: trailers too large");
      if (l->empty()) break;
    }
    whole = true;
  } else if (h.content_length >= 0) {
    auto keep = copyBody(r, static_cast<uint64_t>(h.content_length), sink);
    if (!keep) return keep.error();
    if (!*keep) return Ok();
    whole = true;
  } else {
    // No framing: the body ends with the stream.
    for (;;) {
      if (r.size() > 0) {
        auto keep = sink.add(std::string_view(r.data(), r.size()));
        r.consume(r.size());
        if (!keep) return keep.error();
        if (!*keep) return Ok();
      }
      auto more = r.fill();
      if (!more) return more.error();
      if (!*more) break;
    }
  }
  return sink.finish();
}

std::vector<char>& threadBuffer() {
  thread_local std::vector<char> buf;
  return buf;
}

struct Exchange {
  HTTPResponse resp;
  std::optional<Error> error;
  bool answer_started = false;  // a byte of the answer arrived
  bool head_done = false;
  bool reusable = false;
};

Exchange exchange(Conn& c, const std::string& request, size_t maxBody, const Limits& lim) {
  Exchange ex;
  c.sock.err = 0;
  if (auto st = writeAll(c, request, lim); !st) {
    ex.error = st.error();
    return ex;
  }
  std::vector<char>& buf = threadBuffer();
  Reader r(c, lim, buf);
  auto head = readHead(r);
  ex.answer_started = r.started();
  if (!head) {
    ex.error = head.error();
    return ex;
  }
  ex.head_done = true;
  ex.resp.status = head->status;
  ex.resp.status_line = std::move(head->status_line);
  BodySink sink(maxBody, head->gzip, ex.resp.body);
  bool whole = false;
  if (auto st = readBody(r, *head, sink, whole); !st) {
    ex.error = st.error();
  } else {
    ex.reusable = whole && !sink.cut() && head->keep_alive && r.size() == 0;
  }
  if (buf.size() > (1 << 20)) std::vector<char>().swap(buf);  // after a giant head
  return ex;
}

Error connectError(const Target& t, int err) {
  return Error(fmt::format("failed to connect to {} port {}: {}", t.host, t.port, lowered(errnoText(err))));
}

Error handshakeError(const Conn& c, const Target& t, bool verify) {
  long v = SSL_get_verify_result(c.ssl);
  if (verify && v != X509_V_OK) {
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Error("SSL: no alternative certificate subject name matches target host name '" + t.host + "'");
    }
    return Error(std::string("SSL certificate problem: ") + X509_verify_cert_error_string(v));
  }
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return Error(std::string("SSL connect error: ") + (reason != nullptr ? reason : "unknown"));
  }
  if (c.sock.err != 0) return Error("SSL connect error: " + lowered(errnoText(c.sock.err)));
  return Error("SSL connect error: the HMC closed the connection during the handshake");
}

Status handshake(Transport::Shared& s, Conn& c, const Target& t, const Limits& lim) {
  c.ssl = SSL_new(s.ctx);
  if (c.ssl == nullptr) return Error("SSL connect error: out of memory");
  BIO* bio = BIO_new(socketMethod());
  c.sock.fd = c.fd;
  BIO_set_data(bio, &c.sock);
  SSL_set_bio(c.ssl, bio, bio);
  SSL_set_app_data(c.ssl, &c);
  if (!t.ip) SSL_set_tlsext_host_name(c.ssl, t.host.c_str());
  if (s.verify) {
    X509_VERIFY_PARAM* p = SSL_get0_param(c.ssl);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (t.ip) {
      X509_VERIFY_PARAM_set1_ip_asc(p, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(p, t.host.c_str(), 0);
    }
  }
  if (SSL_SESSION* last = s.session(t.origin)) {
    SSL_set_session(c.ssl, last);
    SSL_SESSION_free(last);
  }
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(c.ssl);
    if (rc == 1) return Ok();
    int e = SSL_get_error(c.ssl, rc);
    if (!wantsIO(e)) return handshakeError(c, t, s.verify);
    if (auto err = waitForTLS(c, e, lim)) return *err;
  }
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One name lookup on a thread of its own. Whoever lets go last (the waiting
// exchange or the lookup) frees the answer and the pipe.
struct lookup {
  std::atomic<bool> done{false};
  int rc = 0;
  addrinfo* found = nullptr;
  int pipe[2] = {-1, -1};  // written once the lookup is done
  ~lookup() {
    if (found != nullptr) freeaddrinfo(found);
    for (int fd : pipe) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// getaddrinfo can be neither bounded nor cancelled: a name is looked up on a
// thread of its own while the exchange waits within its limits, so a
// resolver that hangs cannot hold a cycle or the shutdown. An address needs
// no lookup and no thread.
Result<AddressList> resolve(const Target& t, const Limits& lim) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto failed = [&](std::string_view why) {
    return Error(fmt::format("could not resolve host {}: {}", t.host, why));
  };
  if (t.ip) {
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0) {
      return failed(lowered(gai_strerror(rc)));
    }
    return AddressList(found, freeaddrinfo);
  }
  auto l = std::make_shared<lookup>();
  if (pipe2(l->pipe, O_CLOEXEC) != 0) return failed(errnoText(errno));
  try {
    std::thread([l, hints, host = t.host, port = t.port] {
      l->rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &l->found);
      l->done.store(true, std::memory_order_release);
      const char one = 1;
      (void)!::write(l->pipe[1], &one, 1);
    }).detach();
  } catch (const std::system_error& e) {
    return failed(e.what());
  }
  while (!l->done.load(std::memory_order_acquire)) {
    if (auto err = lim.wait(l->pipe[0], POLLIN)) return *err;
  }
  if (l->rc != 0) return failed(lowered(gai_strerror(l->rc)));
  return AddressList(std::exchange(l->found, nullptr), freeaddrinfo);
}

Result<std::unique_ptr<Conn>> connect(Transport::Shared& s, const Target& t, const Limits& lim) {
  auto found = resolve(t, lim);
  if (!found.ok()) return found.error();
  std::optional<Error> last;
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    auto c = std::make_unique<Conn>();
    c->origin = t.origin;
    c->fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      last = connectError(t, errno);
      continue;
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c->fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = connectError(t, errno);
        continue;
      }
      // An address that does not answer must leave time for the next one
      // (a host name with an unreachable IPv6 address, say).
      const bool more = ai->ai_next != nullptr;
      if (auto err = (more ? lim.cappedAt(Clock::now() + kConnectAttempt) : lim).wait(c->fd, POLLOUT)) {
        if (!more || lim.over()) return lim.over() ? lim.expired() : *err;
        last = connectError(t, ETIMEDOUT);
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = connectError(t, soErr);
        continue;
      }
    }
    if (auto st = handshake(s, *c, t, lim); !st) return st.error();
    return c;
  }
  return last.value_or(Error("could not resolve host " + t.host + ": no address"));
}

}  // namespace

Transport::Transport(TransportOptions opts)
    : opts_(std::move(opts)), shared_(std::make_unique<Shared>(opts_)) {}

Transport::~Transport() = default;

Result<HTTPResponse> Transport::Do(const Context& ctx, const HTTPRequest& req) {
  auto target = targetOf(*shared_, req.url);
  if (!target) return target.error();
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
  if (shared_->setupError) return Error(*shared_->setupError);
  const Limits lim(ctx, limit);
  const std::string request = buildRequest(req, *target);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    if (attempt == 0) conn = shared_->takeIdle(target->origin);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = connect(*shared_, *target, lim);
      if (!fresh) return fresh.error();
      conn = std::move(*fresh);
    }
    Exchange ex = exchange(*conn, request, opts_.max_body, lim);
    if (ex.error && !ex.answer_started && reused && !lim.over()) {
      // The HMC closed the idle connection (or it broke) before answering:
      // the request goes once more, on a new connection.
      continue;
    }
    if (ex.reusable) shared_->putIdle(std::move(conn));
    if (!ex.error) return std::move(ex.resp);
    Error cause = *ex.error;
    if (auto err = ctx.Err()) cause = *err;
    if (ex.head_done) {
      ex.resp.read_error = cause;
      return std::move(ex.resp);
    }
    return cause;
  }
}

}  // namespace vantrel::hmc
