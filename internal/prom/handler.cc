// The /metrics handler: gather, negotiate gzip, count the scrape.
#include "internal/prom/handler.h"

#include <map>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace vantrel::prom {
namespace {

// The handler's own two metrics, one set per registry, so that scrapes of different registries are
// counted apart.
struct HandlerMetrics {
  CounterVec requests{"promhttp_metric_handler_requests_total",
                      "Total number of scrapes by HTTP status code.", {"code"}};
  Gauge in_flight{"promhttp_metric_handler_requests_in_flight",
                  "Current number of scrapes being served."};
};

// Held over the lookup and the creation together, so that two first scrapes at once cannot both
// register the same names.
std::mutex handlers_mu;
std::map<Registry*, HandlerMetrics*>& Handlers() {
  // The map is never destroyed, so a scrape still running while static objects are torn down can
  // use it.
  static auto* m = new std::map<Registry*, HandlerMetrics*>;
  return *m;
}

// The lookup inserts a null pointer for a registry not seen before, and `m` refers to that slot.
// It is filled at the end, once both registrations have succeeded, so a non-null entry means the
// metrics are registered.
Result<HandlerMetrics*> HandlerMetricsOf(Registry& r) {
  std::lock_guard l(handlers_mu);
  HandlerMetrics*& m = Handlers()[&r];
  if (m != nullptr) return m;
  // Never freed: the registry refers to it from now on.
  auto* created = new HandlerMetrics;
  if (Status st = r.Register(created->requests); !st.ok()) return st.error();
  if (Status st = r.Register(created->in_flight); !st.ok()) return st.error();
  // The usual codes show from the first scrape on, at 0.
  for (std::string_view code : {"200", "500", "503"}) created->requests.Add({code}, 0);
  m = created;
  return m;
}

// Strips blanks and tabs only; a text made of nothing else becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only and so does not depend on the locale, unlike tolower.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The q value of one coding's parameters; 1 when absent, 0 when unreadable.
double Quality(std::string_view params) {
  // Takes one parameter per round and skips those other than q: "x=1; q=0.5" passes over "x=1" and
  // returns 0.5.
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      // strtod needs a terminating zero, which a view into the header does not have.
      const std::string v(Trim(p.substr(2)));
      char* end = nullptr;
      const double q = std::strtod(v.c_str(), &end);
      // The number must fill the whole value: "0.5x" and an empty "q=" both count as 0, which
      // refuses the coding.
      return (end != v.c_str() && *end == '\0') ? q : 0;
    }
  }
  return 1;
}

HttpResponse ServeGathered(Registry& registry, std::string_view accept_encoding) {
  const bool gzip = AcceptsGzip(accept_encoding);
  auto scrape = registry.Collect(gzip);
  if (!scrape.ok()) {
    return {500, "text/plain; charset=utf-8", "",
            "error gathering metrics: " + scrape.error().message() + "\n", {}, nullptr};
  }
  HttpResponse r{200, std::string(kTextContentType), gzip ? "gzip" : "", "", (*scrape)->chunks,
                 nullptr};
  // The chunks were copied above, before this move. They are views into the object the pointer
  // owns, which stays where it is, so they are valid as long as `keep` is held.
  r.keep = std::move(*scrape);
  return r;
}

}  // namespace

// Creates the entry ahead of the first scrape; later ServeMetrics calls for the same registry find
// it.
Status RegisterHandlerMetrics(Registry& r) {
  auto m = HandlerMetricsOf(r);
  if (!m.ok()) return m.error();
  return Ok();
}

bool AcceptsGzip(std::string_view header) {
  // -1 means not mentioned, which differs from an explicit 0. For "gzip;q=0, *" gzip is 0 and any
  // is 1, and the explicit refusal wins; for "*" alone gzip stays -1 and the wildcard decides.
  double gzip = -1, any = -1;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : Quality(item.substr(semi + 1));
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      gzip = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  return gzip >= 0 ? gzip > 0 : any > 0;
}

std::string HttpResponse::Body() const {
  std::string out = body;
  for (std::string_view c : chunks) out.append(c);
  return out;
}

HttpResponse ServeMetrics(std::string_view accept_encoding) {
  return ServeMetrics(DefaultRegistry(), accept_encoding);
}

HttpResponse ServeMetrics(Registry& registry, std::string_view accept_encoding) {
  auto m = HandlerMetricsOf(registry);
  // Without the handler's metrics there is nothing to count with, so this answer is not counted.
  if (!m.ok()) {
    return {500, "text/plain; charset=utf-8", "",
            "error gathering metrics: " + m.error().message() + "\n", {}, nullptr};
  }
  HandlerMetrics& hm = **m;
  // Raised before the gather and lowered after it, so a scrape sees itself in flight. The request
  // count follows the gather because it needs the status, so the text shows only scrapes that
  // ended earlier.
  hm.in_flight.Inc();
  HttpResponse resp = ServeGathered(registry, accept_encoding);
  hm.in_flight.Dec();
  hm.requests.Inc({std::to_string(resp.status)});
  return resp;
}

}  // namespace vantrel::prom
