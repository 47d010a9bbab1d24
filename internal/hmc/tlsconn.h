// TLS connections to the HMC over non-blocking sockets: the TLS settings and
// the sessions kept for resumption, the connect with its handshake, and the
// reads and writes of one connection, each bounded by the exchange's limits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "internal/base/result.h"
#include "internal/hmc/limits.h"

namespace vantrel::hmc {

// Where every connection of one transport leads.
struct Origin {
  std::string host;       // without the brackets of an IPv6 address
  std::string port;
  std::string authority;  // the Host header: "host" or "host:port", brackets kept
  bool ip = false;        // host is an address, not a name
};

// The socket under TLS, as our BIO sees it.
struct SocketState {
  int fd = -1;
  int err = 0;       // the last errno of a failed send or recv
  bool eof = false;  // recv found the end of the stream
};

// One TLS connection. Not movable: its BIO points at `sock`. Destroying it
// ends it so that its session can be resumed, unless TLS itself failed.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  SocketState sock;
  bool broken = false;  // a read, write or handshake failed: no close_notify

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Writes all of `data`.
  Status writeAll(std::string_view data, const Limits& lim);
  // Up to n bytes of the stream; 0 at its end. `waitFirst`: the request just
  // went out, so a read would only find nothing yet; poll first.
  Result<size_t> readSome(char* dst, size_t n, const Limits& lim, bool waitFirst);
  // Bytes that arrived and are not read yet: inside OpenSSL, or on the
  // socket (or the peer hung up). An idle connection that has any is not
  // fit for another exchange.
  bool hasUnread() const;
  // Bytes that arrived and are not read yet inside OpenSSL (no system call).
  bool hasPending() const;
};

// The TLS settings of a transport and the last session, for resumption.
class TLSClient {
 public:
  TLSClient(bool verify, const std::string& caFile);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Set when the settings could not be made; every exchange reports it.
  const std::optional<std::string>& setupError() const { return setupError_; }

  // A new connection to the origin, the TLS handshake done.
  Result<std::unique_ptr<Conn>> connect(const Origin& o, const Limits& lim);

 private:
  friend int onNewSession(SSL* ssl, SSL_SESSION* s);
  Status handshake(Conn& c, const Origin& o, const Limits& lim);
  void keepSession(SSL_SESSION* s);  // takes over the reference
  SSL_SESSION* session();            // with a reference for the caller, or null

  SSL_CTX* ctx_ = nullptr;
  bool verify_;
  std::optional<std::string> setupError_;
  std::mutex mu_;                   // guards session_
  SSL_SESSION* session_ = nullptr;  // the origin's last session
};

}  // namespace vantrel::hmc
