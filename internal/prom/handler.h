// The /metrics handler: serves a registry in the text exposition format,
// gzip-compressed when the scraper accepts it, and counts its own scrapes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/prom/registry.h"

namespace vantrel::prom {

inline constexpr std::string_view kTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // "" or "gzip"
  // The answer is `body` followed by `chunks`, which point into `keep`: a
  // server writes them as they are (one gather write) and holds `keep`
  // until the write has ended.
  std::string body;
  std::vector<std::string_view> chunks;
  std::shared_ptr<const void> keep;

  // The whole answer in one string.
  std::string Body() const;
};

// Serves the default registry: the published exposition as it was
// rendered at publication (and compressed by its first gzip scrape), the
// live families rendered
// now. Safe to call from any number of threads at once. A failure while
// gathering answers 500 with the error text. Each call is counted in promhttp_metric_handler_requests_total
// by status code and tracked in promhttp_metric_handler_requests_in_flight.
HttpResponse ServeMetrics(std::string_view accept_encoding);
HttpResponse ServeMetrics(Registry& registry, std::string_view accept_encoding);

// Registers the handler's two metrics in `r`; ServeMetrics does it on its
// first call for a registry, the default registry has them from the start.
Status RegisterHandlerMetrics(Registry& r);

// Whether an Accept-Encoding header value accepts gzip ("gzip" or "*" with a
// quality above 0; an explicit "gzip;q=0" refuses it).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace vantrel::prom
