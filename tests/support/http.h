// A minimal blocking HTTP/1.1 client for end-to-end tests against loopback:
// one request per connection ("Connection: close"), the answer read to the
// end. Bodies sized by Content-Length or by the connection's end; chunked
// answers are not decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "internal/base/result.h"

namespace vantrel::e2e {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

Result<HttpAnswer> HttpDo(uint16_t port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A connected socket to 127.0.0.1:port with receive and send limits of
// `timeout`, or -1. The caller closes it.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// One GET on loopback, read to the connection's end: the HTTP status (0 when
// the request failed) and the body. Chunked answers (Prometheus sends large
// results so) are decoded by Beast's parser.
struct HttpGetResult {
  long status = 0;
  std::string body;
  std::string error;
};

HttpGetResult HttpGet(uint16_t port, const std::string& path_and_query);

}  // namespace vantrel::e2e
