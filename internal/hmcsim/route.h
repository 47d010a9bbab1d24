// What the simulated HMC hands to its route handlers and takes back from them.
// The HTTPS server owns sessions, faults and counters; the handlers (such as
// the generated inventory) only turn a request into an answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantrel::hmcsim {

struct SimRequest {
  std::string method;  // "GET", "PUT", "DELETE"
  std::string path;    // without the query, as received (percent-escapes kept)
  std::string query;   // after '?', as received; empty when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct SimResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // The body already gzip-compressed, when the handler keeps it so: the
  // server sends it to clients that accept gzip instead of compressing again.
  std::shared_ptr<const std::string> gzipped{};
  // Sent as the ETag header when not empty. A GET whose If-None-Match names
  // it is answered 304 without a body, unless the simulator is told to
  // ignore If-None-Match.
  std::string etag{};
};

// Answers an authenticated GET, or nullopt when the path is not its own.
using RouteHandler = std::function<std::optional<SimResponse>(const SimRequest&)>;

}  // namespace vantrel::hmcsim
