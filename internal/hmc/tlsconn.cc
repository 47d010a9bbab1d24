// Writes go through a socket BIO of our own that sends with MSG_NOSIGNAL: a
// peer that hung up must not end the process with SIGPIPE.
#include "internal/hmc/tlsconn.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/text.h"
#include "internal/hmc/resolver.h"

namespace vantrel::hmc {
namespace {

// Per address, when more follow: one that does not answer must leave time
// for the next (a host name with an unreachable IPv6 address, say).
constexpr auto kConnectAttempt = std::chrono::seconds(2);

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

bool wantsIO(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

// What OpenSSL asked for before the call can go on: the socket readable or
// writable. Called only for SSL_ERROR_WANT_READ and SSL_ERROR_WANT_WRITE.
std::optional<Error> waitForTLS(const Conn& c, int sslError, const Limits& lim) {
  return lim.wait(c.fd, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
}

std::string sslReason(unsigned long e) {
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? LibraryMessage(reason) : "unknown";
}

Error ioError(const Conn& c, std::string_view what) {
  if (c.sock.err != 0) return Error(fmt::format("{}: {}", what, SystemMessage(c.sock.err)));
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    return Error(fmt::format("{}: SSL error: {}", what, sslReason(e)));
  }
  return Error(fmt::format("{}: connection lost", what));
}

Error connectError(const Origin& o, int err) {
  return Error(fmt::format("failed to connect to {} port {}: {}", o.host, o.port, SystemMessage(err)));
}

Error handshakeError(const Conn& c, const Origin& o, bool verify) {
  long v = SSL_get_verify_result(c.ssl);
  if (verify && v != X509_V_OK) {
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Error("SSL: no alternative certificate subject name matches target host name '" + o.host + "'");
    }
    return Error("SSL certificate problem: " + LibraryMessage(X509_verify_cert_error_string(v)));
  }
  if (unsigned long e = ERR_peek_last_error(); e != 0) return Error("SSL connect error: " + sslReason(e));
  if (c.sock.err != 0) return Error("SSL connect error: " + SystemMessage(c.sock.err));
  return Error("SSL connect error: the HMC closed the connection during the handshake");
}

}  // namespace

Conn::~Conn() {
  if (ssl != nullptr) {
    // OpenSSL makes the session of a connection freed without a shutdown
    // unfit for resumption. An intact one says close_notify; after a failed
    // read or write nothing more may be sent, and the shutdown is only
    // noted: a fatal TLS alert has already spoilt the session, a broken
    // socket must not.
    if (!broken && SSL_is_init_finished(ssl)) {
      ERR_clear_error();
      SSL_shutdown(ssl);
      ERR_clear_error();
    } else {
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    SSL_free(ssl);
  }
  if (fd >= 0) ::close(fd);
}

Status Conn::writeAll(std::string_view data, const Limits& lim) {
  sock.err = 0;
  while (!data.empty()) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl, data.data(), data.size(), &n) == 1) {
      data.remove_prefix(n);
      continue;
    }
    int e = SSL_get_error(ssl, 0);
    if (!wantsIO(e)) {
      broken = true;
      return ioError(*this, "sending the request");
    }
    if (auto err = waitForTLS(*this, e, lim)) return *err;
  }
  return Ok();
}

Result<size_t> Conn::readSome(char* dst, size_t n, const Limits& lim, bool waitFirst) {
  if (waitFirst && SSL_has_pending(ssl) == 0) {
    if (auto err = lim.wait(fd, POLLIN)) return *err;
  }
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl, dst, n, &got) == 1) return got;
    int e = SSL_get_error(ssl, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (!wantsIO(e)) {
      broken = true;
      return ioError(*this, "receiving the answer");
    }
    if (auto err = waitForTLS(*this, e, lim)) return *err;
  }
}

bool Conn::hasPending() const { return SSL_has_pending(ssl) != 0; }

bool Conn::hasUnread() const {
  if (hasPending()) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable, hung up, or failed
}

// OpenSSL hands over each new session (after a TLS 1.2 handshake, or with a
// TLS 1.3 ticket); the next connection resumes it.
int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto* client = static_cast<TLSClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (client == nullptr) return 0;
  client->keepSession(s);
  return 1;
}

TLSClient::TLSClient(bool verify, const std::string& caFile) : verify_(verify) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  // Framing tells a cut answer; a peer that closes without close_notify
  // after a whole answer is common and harmless.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // Whole records in one recv where the kernel has them.
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, onNewSession);
  SSL_CTX_set_app_data(ctx_, this);
  if (verify_) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (caFile.empty()) {
      SSL_CTX_set_default_verify_paths(ctx_);
    } else if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
      setupError_ = "error setting certificate file: " + caFile;
    }
  } else {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
  ERR_clear_error();
}

TLSClient::~TLSClient() {
  if (session_ != nullptr) SSL_SESSION_free(session_);
  SSL_CTX_free(ctx_);
}

void TLSClient::keepSession(SSL_SESSION* s) {
  std::lock_guard l(mu_);
  if (session_ != nullptr) SSL_SESSION_free(session_);
  session_ = s;
}

SSL_SESSION* TLSClient::session() {
  std::lock_guard l(mu_);
  if (session_ != nullptr) SSL_SESSION_up_ref(session_);
  return session_;
}

Status TLSClient::handshake(Conn& c, const Origin& o, const Limits& lim) {
  c.ssl = SSL_new(ctx_);
  if (c.ssl == nullptr) return Error("SSL connect error: out of memory");
  BIO* bio = BIO_new(socketMethod());
  c.sock.fd = c.fd;
  BIO_set_data(bio, &c.sock);
  SSL_set_bio(c.ssl, bio, bio);
  if (!o.ip) SSL_set_tlsext_host_name(c.ssl, o.host.c_str());
  if (verify_) {
    X509_VERIFY_PARAM* p = SSL_get0_param(c.ssl);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (o.ip) {
      X509_VERIFY_PARAM_set1_ip_asc(p, o.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(p, o.host.c_str(), 0);
    }
  }
  if (SSL_SESSION* last = session()) {
    SSL_set_session(c.ssl, last);
    SSL_SESSION_free(last);
  }
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(c.ssl);
    if (rc == 1) return Ok();
    int e = SSL_get_error(c.ssl, rc);
    if (!wantsIO(e)) {
      c.broken = true;
      return handshakeError(c, o, verify_);
    }
    if (auto err = waitForTLS(c, e, lim)) return *err;
  }
}

Result<std::unique_ptr<Conn>> TLSClient::connect(const Origin& o, const Limits& lim) {
  auto found = resolve(o, lim);
  if (!found.ok()) return found.error();
  std::optional<Error> last;
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    auto c = std::make_unique<Conn>();
    c->fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      last = connectError(o, errno);
      continue;
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c->fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = connectError(o, errno);
        continue;
      }
      const bool more = ai->ai_next != nullptr;
      if (auto err = (more ? lim.cappedAt(Clock::now() + kConnectAttempt) : lim).wait(c->fd, POLLOUT)) {
        if (!more || lim.over()) return lim.over() ? lim.expired() : *err;
        last = connectError(o, ETIMEDOUT);
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = connectError(o, soErr);
        continue;
      }
    }
    if (auto st = handshake(*c, o, lim); !st) return st.error();
    return c;
  }
  return last.value_or(Error("could not resolve host " + o.host + ": no address"));
}

}  // namespace vantrel::hmc
