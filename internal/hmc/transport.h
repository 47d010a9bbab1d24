// HTTPS exchanges with the HMC: our own HTTP/1.1 client on OpenSSL over
// non-blocking sockets, to the one origin it is made for. Connections are
// kept alive in a pool every thread of one Transport shares; answers are
// framed by Boost.Beast's parser and gzip bodies decoded as they arrive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/parse.h"
#include "internal/base/result.h"

namespace vantrel::hmc {

struct TransportOptions {
  std::string host;  // as given: an IPv6 address carries its brackets
  int64_t port = 443;
  bool insecure_skip_verify = false;
  std::string ca_file;  // empty: the system's roots
  Duration timeout{0};  // per exchange; <= 0: none
  size_t max_body = 0;  // bytes kept of a body, counted after decoding
};

struct HTTPRequest {
  std::string method;  // "GET", "PUT" or "DELETE"
  std::string target;  // path and query, sent as written
  // "Name: value" lines. "Name:" with no value sends nothing (callers use it
  // for "Accept:" and "Expect:", headers this client never adds anyway); a
  // "Host" or "Accept-Encoding" line replaces the one the client adds.
  std::vector<std::string> headers;
  std::string body;
  // Sent on a new connection, and never sent again: for a request that must
  // not reach the HMC twice (the logon, which opens a session each time).
  bool fresh_connection = false;
};

struct HTTPResponse {
  long status = 0;
  std::string status_line;  // code and reason as received, "401 Unauthorized"
  std::string body;         // at most max_body bytes; longer bodies are cut
  std::string etag;         // the ETag header as sent; empty without one
  std::string content_type;  // the Content-Type header as sent; empty without one
  // Set when the answer's head arrived but its body could not be read whole.
  std::optional<Error> read_error;
};

// The detail of an error for a request that could not even be built (a
// malformed host or target); such errors are passed on unchanged.
struct RequestNotCreated {};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange bounded by the per-exchange limit and by ctx (its deadline
  // and its cancellation, noticed within about 50 ms). Fails before sending
  // anything when ctx is already done. Redirects are not followed: a 3xx is
  // returned as it came. Safe to call from many threads at once.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req);

  struct Shared;

 private:
  TransportOptions opts_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace vantrel::hmc
