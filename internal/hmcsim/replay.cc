/*
 * Turns a capture directory into a lookup table and returns a handler that answers from it. The
 * capture is read once; stored and incoming requests pass through the same key function, so they
 * meet whatever their sample window. Copies of the handler share one table, which is not changed
 * after it is built.
 */
#include "internal/hmcsim/replay.h"

#include <map>
#include <memory>

#include "internal/capture/capture.h"

namespace vantrel::hmcsim {
namespace {

// Path and query with the sample window's parameters left out.
std::string withoutWindow(std::string_view path, std::string_view query) {
  // "/a?StartTS=1&x=2&EndTS=3" becomes "/a?x=2": the first kept parameter gets '?', later ones
  // '&'. Order is kept, so the same parameters in another order make another key.
  std::string out(path);
  char sep = '?';
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.starts_with("StartTS=") || param.starts_with("EndTS=")) continue;
    out += sep;
    out.append(param);
    sep = '&';
  }
  return out;
}

}  // namespace

Result<RouteHandler> MakeReplayHandler(const std::string& dir) {
  Result<capture::Capture> c = capture::Read(dir);
  if (!c) return c.error();
  auto answers = std::make_shared<std::map<std::string, SimResponse>>();
  for (capture::Exchange& e : c->exchanges) {
    if (e.method != "GET") continue;  // the logon and log-off: the server's own
    const size_t q = e.path.find('?');
    const std::string_view path = std::string_view(e.path).substr(0, q);
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(e.path).substr(q + 1);
    // The first answer to a path stands, as it did in the captured cycle.
    answers->emplace(withoutWindow(path, query),
                     SimResponse{.status = e.status,
                                 .content_type = std::move(e.content_type),
                                 .body = std::move(e.body),
                                 .etag = std::move(e.etag)});
  }
  return RouteHandler([answers](const SimRequest& req) -> std::optional<SimResponse> {
    auto it = answers->find(withoutWindow(req.path, req.query));
    if (it == answers->end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace vantrel::hmcsim
