// Processed metrics: choosing the newest JSON document of a PCM Atom feed,
// fetching it from the configured HMC, and reading it strictly (a value of the
// wrong JSON type under a key we read fails the whole document).
#include "internal/hmc/pcm.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include "internal/base/text.h"
#include "internal/hmc/client.h"
#include "internal/hmc/atom.h"

namespace vantrel::hmc {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---------------------------------------------------------------------------
// The feed.

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<Instant> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00)
  int year, mon, day, hour, min, sec;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  if (day > kDays[mon - 1] + (mon == 2 && leapYear(year) ? 1 : 0)) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(year, unsigned(mon), unsigned(day)) * 86400 + hour * 3600 +
                 min * 60 + sec - offset;
  return Instant{secs, nanos};
}

Result<std::string> latestJSONLink(std::string_view feed) {
  pugi::xml_document doc;
  if (Status s = parseAtomFeed(doc, feed, "ProcessedMetrics"); !s) return s.error();
  std::string fallback;
  std::optional<std::string> chosen;
  Instant chosenAt{};
  for (pugi::xml_node e = doc.document_element().first_child(); e; e = e.next_sibling()) {
    if (!xmlNameIs(e, "entry")) continue;
    const char* link = nullptr;
    pugi::xml_node published;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (xmlNameIs(c, "link")) {
        const char* href = c.attribute("href").value();
        if (*href != '\0' && std::strstr(c.attribute("type").value(), "json") != nullptr) {
          link = href;
        }
      } else if (!published && xmlNameIs(c, "published")) {
        published = c;
      }
    }
    if (link == nullptr) continue;
    fallback = link;
    // The time is read as written: an untrimmed text with blanks is unreadable.
    std::string text = published.value();
    for (pugi::xml_node c = published.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    }
    std::optional<Instant> at = parseRFC3339(text);
    if (!at) continue;
    if (!chosen || *at > chosenAt) {
      chosen = link;
      chosenAt = *at;
    }
  }
  if (chosen) return *chosen;
  return fallback;
}

// ---------------------------------------------------------------------------
// Fetching.

bool isNoDataStatus(const Error& err) {
  const APIError* api = err.Find<APIError>();
  return api != nullptr && (api->StatusCode == 204 || api->StatusCode == 403);
}

Result<std::string> requestURI(std::string_view link) {
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  if (size_t hash = link.find('#'); hash != std::string_view::npos) link = link.substr(0, hash);
  std::string_view query;
  bool hasQuery = false;
  if (size_t q = link.find('?'); q != std::string_view::npos) {
    query = link.substr(q + 1);
    hasQuery = true;
    link = link.substr(0, q);
  }
  // A scheme is letters, digits, "+", "-" and "." after a first letter, then ":".
  size_t i = 0;
  if (!link.empty() && std::isalpha(static_cast<unsigned char>(link[0]))) {
    while (i < link.size() && (std::isalnum(static_cast<unsigned char>(link[i])) ||
                               link[i] == '+' || link[i] == '-' || link[i] == '.')) {
      ++i;
    }
    if (i < link.size() && link[i] == ':') {
      link.remove_prefix(i + 1);
    } else if (size_t colon = link.find(':'); colon != std::string_view::npos &&
                                              colon < link.find('/')) {
      return Error("first path segment in URL cannot contain colon");
    }
  } else if (!link.empty() && link[0] == ':') {
    return Error("missing protocol scheme");
  }
  if (link.substr(0, 2) == "//") {
    size_t slash = link.find('/', 2);
    link = slash == std::string_view::npos ? std::string_view() : link.substr(slash);
  }
  // The path goes out escaped: valid escapes and the characters a path may
  // hold ("+" among them, as HMC document names carry it) stay as written.
  static constexpr std::string_view kPathChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  std::string uri;
  uri.reserve(link.size() + query.size() + 2);
  if (link.empty() || link[0] != '/') uri += '/';
  for (size_t k = 0; k < link.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(link[k]);
    if (c == '%') {
      if (k + 2 >= link.size() || !std::isxdigit(static_cast<unsigned char>(link[k + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(link[k + 2]))) {
        return Error("invalid URL escape \"" + std::string(link.substr(k, 3)) + "\"");
      }
      uri.append(link.substr(k, 3));
      k += 2;
    } else if (kPathChars.find(char(c)) != std::string_view::npos) {
      uri += char(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  // The query goes out as written, even empty after its "?".
  if (hasQuery) {
    uri += '?';
    uri.append(query);
  }
  return uri;
}

std::string pcmQueryFrom(std::chrono::system_clock::time_point start) {
  std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // Form-encoded: only the colons of the time need escaping.
  std::snprintf(buf, sizeof buf, "StartTS=%04d-%02d-%02dT%02d%%3A%02d%%3A%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseSampleInstant(std::string_view text) {
  // The HMC writes "+0100"; RFC 3339 wants "+01:00".
  std::string s(text);
  if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-') &&
      s.find(':', s.size() - 5) == std::string::npos) {
    s.insert(s.size() - 2, ":");
  }
  std::optional<Instant> at = parseRFC3339(s);
  if (!at) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(at->seconds));
}

Result<std::string> getJSONDocument(Client& client, const Context& ctx, const std::string& link) {
  Result<std::string> uri = requestURI(link);
  if (!uri) return Error::Wrap("parsing metrics document URL", uri.error());
  return client.get(ctx, *uri, "*/*");
}

namespace {

// With no sample, `noDataStatus` (when given) receives the status that said
// so: 204, 403, or 200 for a feed that names no document.
Result<std::optional<std::string>> rawFeedDocument(Client& client, const Context& ctx,
                                                   const std::string& path, int* noDataStatus) {
  const auto noData = [noDataStatus](int status) {
    if (noDataStatus != nullptr) *noDataStatus = status;
    return std::optional<std::string>();
  };
  Result<std::string> feed = client.get(ctx, path, "application/atom+xml");
  if (!feed) {
    if (isNoDataStatus(feed.error())) return noData(feed.error().Find<APIError>()->StatusCode);
    return feed.error();
  }
  Result<std::string> link = latestJSONLink(*feed);
  if (!link) return link.error();
  if (link->empty()) return noData(200);
  Result<std::string> doc = getJSONDocument(client, ctx, *link);
  if (!doc) return doc.error();
  return std::optional<std::string>(std::move(*doc));
}

// The feed at `path` from `start`. A document cut at the body cap cannot be
// read; the newest sample is all that is published, so a shorter time back
// is asked for, in the same cycle, before the cut document's error stands.
Result<std::optional<std::string>> rawProcessedMetrics(Client& client, const Context& ctx,
                                                       const std::string& path,
                                                       std::chrono::system_clock::time_point start,
                                                       int* noDataStatus) {
  for (std::chrono::minutes window : pcmShorterWindows) {
    Result<std::optional<std::string>> doc =
        rawFeedDocument(client, ctx, path + "?" + pcmQueryFrom(start), noDataStatus);
    if (!doc || !doc->has_value() || (*doc)->size() < maxResponseBytes) return doc;
    const auto shorter = std::chrono::system_clock::now() - window;
    if (shorter <= start) return doc;
    start = shorter;
  }
  return rawFeedDocument(client, ctx, path + "?" + pcmQueryFrom(start), noDataStatus);
}

std::string systemFeedPath(const std::string& systemUUID) {
  return "/rest/api/pcm/ManagedSystem/" + systemUUID + "/ProcessedMetrics";
}

std::string lparFeedPath(const std::string& systemUUID, const std::string& lparUUID) {
  return "/rest/api/pcm/ManagedSystem/" + systemUUID + "/LogicalPartition/" + lparUUID +
         "/ProcessedMetrics";
}

std::chrono::system_clock::time_point oneLookbackAgo() {
  return std::chrono::system_clock::now() - pcmLookback;
}

}  // namespace

Result<std::optional<std::string>> RawSystemProcessedMetrics(Client& client, const Context& ctx,
                                                             const std::string& systemUUID) {
  return RawSystemProcessedMetrics(client, ctx, systemUUID, oneLookbackAgo());
}

Result<std::optional<std::string>> RawSystemProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID,
    std::chrono::system_clock::time_point start, int* noDataStatus) {
  return rawProcessedMetrics(client, ctx, systemFeedPath(systemUUID), start, noDataStatus);
}

Result<std::optional<std::string>> RawLPARProcessedMetrics(Client& client, const Context& ctx,
                                                           const std::string& systemUUID,
                                                           const std::string& lparUUID) {
  return RawLPARProcessedMetrics(client, ctx, systemUUID, lparUUID, oneLookbackAgo());
}

Result<std::optional<std::string>> RawLPARProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID, const std::string& lparUUID,
    std::chrono::system_clock::time_point start) {
  return rawProcessedMetrics(client, ctx, lparFeedPath(systemUUID, lparUUID), start, nullptr);
}

Result<std::optional<SystemMetrics>> SystemProcessedMetrics(Client& client, const Context& ctx,
                                                            const std::string& systemUUID) {
  return SystemProcessedMetrics(client, ctx, systemUUID, oneLookbackAgo());
}

Result<std::optional<SystemMetrics>> SystemProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID,
    std::chrono::system_clock::time_point start, int* noDataStatus) {
  Result<std::optional<std::string>> raw =
      RawSystemProcessedMetrics(client, ctx, systemUUID, start, noDataStatus);
  if (!raw) return raw.error();
  if (!raw->has_value()) return std::optional<SystemMetrics>();
  return parseProcessedMetrics(**raw);
}

Result<std::optional<LPARMetrics>> LPARProcessedMetrics(Client& client, const Context& ctx,
                                                        const std::string& systemUUID,
                                                        const std::string& lparUUID) {
  return LPARProcessedMetrics(client, ctx, systemUUID, lparUUID, oneLookbackAgo());
}

Result<std::optional<LPARMetrics>> LPARProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID, const std::string& lparUUID,
    std::chrono::system_clock::time_point start) {
  Result<std::optional<std::string>> raw =
      RawLPARProcessedMetrics(client, ctx, systemUUID, lparUUID, start);
  if (!raw) return raw.error();
  if (!raw->has_value()) return std::optional<LPARMetrics>();
  return parseLPARProcessedMetrics(**raw, lparUUID);
}

// ---------------------------------------------------------------------------
// Small rules.

std::string_view adapterSlot(std::string_view loc) {
  size_t t = loc.rfind("-T");
  return t == std::string_view::npos ? loc : loc.substr(0, t);
}

double viosVPCount(double current, double max) { return current > 0 ? current : max; }

std::vector<int64_t> sortedVLANs(std::vector<int64_t> set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

std::optional<size_t> selectLPAR(const std::vector<std::string_view>& uuids,
                                 std::string_view uuid) {
  for (size_t i = 0; i < uuids.size(); ++i) {
    if (uuids[i] == uuid) return i;
  }
  if (uuids.size() == 1) return 0;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The documents. The DOM reader checks the whole text (syntax, numbers)
// before we walk it; the walk checks the type of every key we read, in every
// sample and every entry, also those that do not become records. Walks
// instantiated with Build = false only check types (and gather VLAN ids):
// earlier samples are read that way, so that only the entries that become
// records cost copies and allocations.

namespace {

const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64: return "integer";
    case element_type::DOUBLE: return "fraction";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// The most array entries (samples, VIOSes, LPARs, adapters) a document may
// hold. Real documents carry one entry per several hundred bytes, so 8 MiB of
// them holds some ten thousand; a hostile one of "{}," would make every three
// bytes a record of hundreds.
constexpr size_t kMaxDocumentEntries = 100000;

// Carries the first type error out of the walk, and counts the entries.
struct Walk {
  std::string err;
  size_t entries = 0;
  [[gnu::cold, gnu::noinline]] bool fail(std::string_view key, const char* want, element el) {
    err = "key \"" + std::string(key) + "\": expected " + want + ", found " + typeName(el.type());
    return false;
  }
};

// A key against a literal: the length settles most mismatches, and the
// compare of a known length compiles to a few loads.
template <size_t N>
inline bool is(std::string_view k, const char (&lit)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), lit, N - 1) == 0;
}
// The same against a key of a constant table.
inline bool is(std::string_view k, std::string_view name) {
  return k.size() == name.size() && std::memcmp(k.data(), name.data(), name.size()) == 0;
}

// A text; null leaves the value as it was. The view points into the parser
// and lives as long as the parsed document.
bool textView(Walk& w, std::string_view key, element el, std::string_view& out) {
  switch (el.type()) {
    case element_type::STRING: out = el.get_string().value_unsafe(); return true;
    case element_type::NULL_VALUE: return true;
    default: return w.fail(key, "string", el);
  }
}

template <bool Build>
bool text(Walk& w, std::string_view key, element el, std::string& out) {
  switch (el.type()) {
    case element_type::STRING:
      if constexpr (Build) out.assign(el.get_string().value_unsafe());
      return true;
    case element_type::NULL_VALUE: return true;
    default: return w.fail(key, "string", el);
  }
}

bool integer(Walk& w, std::string_view key, element el, int64_t& out) {
  switch (el.type()) {
    case element_type::INT64: out = el.get_int64().value_unsafe(); return true;
    case element_type::NULL_VALUE: return true;
    default: return w.fail(key, "integer", el);
  }
}

// The first element of an array of numbers (0 when empty, null or absent);
// every element must be a number or null. Flattened: it runs for every
// counter, and the reader's tape steps are otherwise calls.
[[gnu::flatten]] bool first(Walk& w, std::string_view key, element el, double& out) {
  element_type t = el.type();
  if (t == element_type::NULL_VALUE) return true;
  if (t != element_type::ARRAY) return w.fail(key, "array of numbers", el);
  bool head = true;
  simdjson::dom::array items = el.get_array().value_unsafe();
  for (element v : items) {
    switch (v.type()) {
      case element_type::INT64:
        if (head) out = double(v.get_int64().value_unsafe());
        break;
      case element_type::UINT64:
        if (head) out = double(v.get_uint64().value_unsafe());
        break;
      case element_type::DOUBLE:
        if (head) out = v.get_double().value_unsafe();
        break;
      case element_type::NULL_VALUE: break;
      default: return w.fail(key, "array of numbers", v);
    }
    head = false;
  }
  return true;
}

// first for a figure the HMC may leave out: a key that is present, even with
// null or [], gives a value.
bool optFirst(Walk& w, std::string_view key, element el, Figure& out) {
  return first(w, key, el, out.emplace(0));
}

// An integer figure (a partition's weight): null reads as 0.
bool optInteger(Walk& w, std::string_view key, element el, Figure& out) {
  int64_t v = 0;
  if (!integer(w, key, el, v)) return false;
  out = double(v);
  return true;
}

template <bool Build>
bool texts(Walk& w, std::string_view key, element el, std::vector<std::string>& out) {
  if (el.type() == element_type::NULL_VALUE) return true;
  if (el.type() != element_type::ARRAY) return w.fail(key, "array of strings", el);
  simdjson::dom::array items = el.get_array().value_unsafe();
  for (element v : items) {
    if (v.type() == element_type::STRING) {
      if constexpr (Build) out.emplace_back(v.get_string().value_unsafe());
    } else if (v.type() == element_type::NULL_VALUE) {
      if constexpr (Build) out.emplace_back();
    } else {
      return w.fail(key, "array of strings", v);
    }
  }
  return true;
}

// Calls field(key, value) for every member of an object; null is an absent
// object.
template <class F>
bool object(Walk& w, std::string_view key, element el, F&& field) {
  if (el.type() == element_type::NULL_VALUE) return true;
  if (el.type() != element_type::OBJECT) return w.fail(key, "object", el);
  simdjson::dom::object members = el.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair kv : members) {
    if (!field(kv.key, kv.value)) return false;
  }
  return true;
}

// object for the members of adapter entries and counter objects, whose
// fields are leaves: flattened, so that the tape steps are no calls.
template <class F>
[[gnu::flatten]] bool leafObject(Walk& w, std::string_view key, element el, F&& field) {
  return object(w, key, el, field);
}

// Calls entry(value) for every element of an array of objects; a null element
// is an entry with nothing in it.
template <class F>
bool objects(Walk& w, std::string_view key, element el, F&& entry) {
  if (el.type() == element_type::NULL_VALUE) return true;
  if (el.type() != element_type::ARRAY) return w.fail(key, "array of objects", el);
  simdjson::dom::array items = el.get_array().value_unsafe();
  for (element v : items) {
    if (v.type() != element_type::OBJECT && v.type() != element_type::NULL_VALUE) {
      return w.fail(key, "array of objects", v);
    }
    if (++w.entries > kMaxDocumentEntries) {
      w.err = "key \"" + std::string(key) + "\": more than " + std::to_string(kMaxDocumentEntries) +
              " entries in the document";
      return false;
    }
    if (!entry(v)) return false;
  }
  return true;
}

// Room for the records of an array. Real arrays hold a few dozen entries; a
// hostile size gets no more room up front than a few real ones would, so that
// a document failing early does not cost the memory of a full one.
template <class R>
void reserveFor(element el, std::vector<R>& out) {
  constexpr size_t kMaxReserve = 1024;
  if (el.type() != element_type::ARRAY) return;
  out.reserve(out.size() + std::min(el.get_array().value_unsafe().size(), kMaxReserve));
}

// Each entry of an array of objects into a record of `out` when building,
// else into a scratch record that only takes the numbers.
template <bool Build, class R, class F>
bool records(Walk& w, std::string_view key, element arr, std::vector<R>& out, F&& fill) {
  if constexpr (Build) reserveFor(arr, out);
  return objects(w, key, arr, [&](element e) {
    if constexpr (Build) {
      return fill(e, out.emplace_back());
    } else {
      R scratch;
      return fill(e, scratch);
    }
  });
}

// A figure by its record's type: a counter reads as first, a figure the HMC
// may leave out as optFirst.
inline bool figure(Walk& w, std::string_view key, element el, double& out) {
  return first(w, key, el, out);
}
inline bool figure(Walk& w, std::string_view key, element el, Figure& out) {
  return optFirst(w, key, el, out);
}

// An object that holds one group's figures and nothing else we read.
template <class G>
bool figures(Walk& w, std::string_view key, element el, G& g) {
  return leafObject(w, key, el, [&](std::string_view k, element v) {
    auto* f = memberFor(k, g);
    return f == nullptr || figure(w, k, v, *f);
  });
}

// Processor keys shared by VIOS and LPAR entries; the virtual processor
// counts are read apart because the two records treat them differently.
struct PartitionProcessor {
  PartitionUnits Units;
  double CurrentVPs = 0, MaxVPs = 0;
  Figure DonatedUnits, Weight, MaxVirtualProcessors;
};

// LPAR entries keep "maxVirtualProcessors" as a figure of its own.
bool processor(Walk& w, element el, bool vios, PartitionProcessor& p) {
  return leafObject(w, "processor", el, [&](std::string_view k, element v) {
    if (double* f = memberFor(k, p.Units)) return first(w, k, v, *f);
    if (is(k, kCurrentVPsKey)) return first(w, k, v, p.CurrentVPs);
    if (is(k, kMaxVPsKey)) {
      return vios ? first(w, k, v, p.MaxVPs) : optFirst(w, k, v, p.MaxVirtualProcessors);
    }
    if (is(k, kDonatedUnitsKey)) return optFirst(w, k, v, p.DonatedUnits);
    if (is(k, kWeightKey)) return optInteger(w, k, v, p.Weight);
    return true;
  });
}

template <bool Build, class R>
bool recordArray(Walk& w, std::string_view key, element arr, std::vector<R>& out);

// A record's member by its type: a number as figure, or one of these.
template <bool Build, class V>
bool member(Walk& w, std::string_view key, element el, V& out) {
  return figure(w, key, el, out);
}
template <bool Build>
bool member(Walk& w, std::string_view key, element el, std::string& out) {
  return text<Build>(w, key, el, out);
}
template <bool Build>
bool member(Walk& w, std::string_view key, element el, int64_t& out) {
  return integer(w, key, el, out);
}
template <bool Build>
bool member(Walk& w, std::string_view key, element el, std::vector<std::string>& out) {
  return texts<Build>(w, key, el, out);
}
template <bool Build, class R>
bool member(Walk& w, std::string_view key, element el, std::vector<R>& out) {
  return recordArray<Build>(w, key, el, out);
}

// One row of a record's table against key `k`: whether it names it; if so,
// the value read into `ok`. Groups are tried in the first pass, the record's
// own keys in the second.
template <bool Build, class R, class G>
[[gnu::always_inline]] inline bool readRow(const Group<R, G>& row, bool groups, Walk& w,
                                           std::string_view k, element v, R& r, bool& ok) {
  if (!groups) return false;
  auto* f = memberFor(k, r.*row.member);
  if (f == nullptr) return false;
  ok = figure(w, k, v, *f);
  return true;
}
template <bool Build, class R, class V>
[[gnu::always_inline]] inline bool readRow(const Key<R, V>& row, bool groups, Walk& w,
                                           std::string_view k, element v, R& r, bool& ok) {
  if (groups || !is(k, row.name)) return false;
  ok = member<Build>(w, k, v, r.*row.member);
  return true;
}

template <bool Build, class R, size_t... I>
[[gnu::always_inline]] inline bool readRows(bool groups, Walk& w, std::string_view k, element v,
                                            R& r, bool& ok, std::index_sequence<I...>) {
  constexpr auto& rows = kRecordKeys<R>;
  return (readRow<Build>(std::get<I>(rows), groups, w, k, v, r, ok) || ...);
}

// Reads `v` into the member of `r` that its table names `k` by, into `ok`;
// false when the table names none. An object's keys are mostly counters, so
// the groups are tried first.
template <bool Build, class R>
[[gnu::always_inline]] inline bool recordKey(Walk& w, std::string_view k, element v, R& r,
                                             bool& ok) {
  constexpr auto rows = std::make_index_sequence<std::tuple_size_v<decltype(kRecordKeys<R>)>>();
  return readRows<Build>(true, w, k, v, r, ok, rows) ||
         readRows<Build>(false, w, k, v, r, ok, rows);
}

// One entry of an array of records, read through its table: flattened and
// kept a call of its own, so that the walk of the table and the reads are
// one body, the key compares of known lengths.
template <bool Build, class R>
[[gnu::flatten, gnu::noinline]] bool recordEntry(Walk& w, std::string_view key, element e, R& r) {
  return object(w, key, e, [&](std::string_view k, element v) {
    bool ok = true;
    recordKey<Build>(w, k, v, r, ok);
    return ok;
  });
}

// The entries of an array of objects as records.
template <bool Build, class R>
bool recordArray(Walk& w, std::string_view key, element arr, std::vector<R>& out) {
  return records<Build>(w, key, arr, out,
                        [&](element e, R& r) { return recordEntry<Build>(w, key, e, r); });
}

// One VLAN id of a VIOS's virtual Ethernet adapter, by the VIOS and the slot;
// the slot points into the parsed document.
struct SlotVLAN {
  int64_t viosID;
  std::string_view slot;
  int64_t vlan;
};

// The virtual Ethernet (trunk) adapters of a VIOS entry, which also give the
// VLAN ids whose VIOS id is set once the whole entry is read. Their "viosId"
// and "sharedEthernetAdapterId" are read for their types only.
template <bool Build>
bool viosVirtualEthernet(Walk& w, element arr, std::vector<VIOSVirtualEthernetAdapter>& out,
                         std::vector<SlotVLAN>& vlans) {
  return records<Build>(w, "virtualEthernetAdapters", arr, out,
                        [&](element e, VIOSVirtualEthernetAdapter& a) {
    std::string_view loc, sea;
    int64_t viosID = 0;
    bool ok = leafObject(w, "virtualEthernetAdapters", e, [&](std::string_view k, element v) {
      bool read = true;
      if (recordKey<Build>(w, k, v, a, read)) return read;
      if (is(k, "physicalLocation")) return textView(w, k, v, loc);
      if (is(k, "viosId")) return integer(w, k, v, viosID);
      if (is(k, "sharedEthernetAdapterId")) return textView(w, k, v, sea);
      return true;
    });
    if (!ok) return false;
    if constexpr (Build) a.PhysicalLocation.assign(loc);
    vlans.push_back({0, adapterSlot(loc), a.VLANID});
    return true;
  });
}

// One VIOS entry; its virtual Ethernet adapters feed the document's VLAN sets.
template <bool Build>
bool extractOneVIOS(Walk& w, element e, VIOSMetrics& m, std::vector<SlotVLAN>& vlans) {
  PartitionProcessor proc;
  size_t firstVLAN = vlans.size();
  bool ok = object(w, "viosUtil", e, [&](std::string_view k, element v) {
    if (is(k, "id")) return integer(w, k, v, m.ID);
    if (is(k, "uuid")) return text<Build>(w, k, v, m.UUID);
    if (is(k, "name")) return text<Build>(w, k, v, m.Name);
    if (is(k, "state")) return text<Build>(w, k, v, m.State);
    if (is(k, "memory")) return figures(w, k, v, m.Memory);
    if (is(k, "processor")) return processor(w, v, true, proc);
    if (is(k, "network")) {
      return object(w, k, v, [&](std::string_view nk, element nv) {
        if (is(nk, "genericAdapters")) return recordArray<Build>(w, nk, nv, m.Network);
        if (is(nk, "sharedAdapters")) return recordArray<Build>(w, nk, nv, m.Shared);
        if (is(nk, "virtualEthernetAdapters")) {
          return viosVirtualEthernet<Build>(w, nv, m.VirtualEthernet, vlans);
        }
        if (is(nk, "sriovLogicalPorts")) return recordArray<Build>(w, nk, nv, m.SRIOV);
        return true;
      });
    }
    if (is(k, "storage")) {
      return object(w, k, v, [&](std::string_view sk, element sv) {
        if (is(sk, "fiberChannelAdapters")) return recordArray<Build>(w, sk, sv, m.Storage.FCs);
        if (is(sk, "genericVirtualAdapters")) return recordArray<Build>(w, sk, sv, m.Storage.VSCSIs);
        if (is(sk, "genericPhysicalAdapters")) {
          return recordArray<Build>(w, sk, sv, m.Storage.PhysicalAdapters);
        }
        return true;
      });
    }
    return true;
  });
  if (!ok) return false;
  m.Processor = {proc.Units, viosVPCount(proc.CurrentVPs, proc.MaxVPs)};
  m.ProcessorShare.DonatedUnits = proc.DonatedUnits;
  m.ProcessorShare.Weight = proc.Weight;
  for (size_t i = firstVLAN; i < vlans.size(); ++i) vlans[i].viosID = m.ID;
  return true;
}

// sampleInfo: the time stamp, and a status that is read for its type only.
template <bool Build>
bool sampleInfo(Walk& w, element el, bool withStatus, std::string& ts) {
  return object(w, "sampleInfo", el, [&](std::string_view k, element v) {
    if (is(k, "timeStamp")) return text<Build>(w, k, v, ts);
    if (withStatus && is(k, "status")) {
      int64_t status = 0;
      return integer(w, k, v, status);
    }
    return true;
  });
}

// The server's memory: the four figures every HMC gives, and the virtual
// persistent memory that older ones leave out.
bool serverMemoryFigures(Walk& w, element el, SystemMetrics& m) {
  return leafObject(w, "memory", el, [&](std::string_view k, element v) {
    if (double* f = memberFor(k, m.Memory)) return first(w, k, v, *f);
    if (is(k, kPersistentMemoryKey)) return optFirst(w, k, v, m.VirtualPersistentMB);
    return true;
  });
}

template <bool Build>
bool systemSample(Walk& w, element el, SystemMetrics& m, std::vector<SlotVLAN>& vlans) {
  return object(w, "utilSamples", el, [&](std::string_view k, element v) {
    if (is(k, "viosUtil")) {
      return records<Build>(w, "viosUtil", v, m.VIOS, [&](element e, VIOSMetrics& vios) {
        return extractOneVIOS<Build>(w, e, vios, vlans);
      });
    }
    if (is(k, "sampleInfo")) return sampleInfo<Build>(w, v, true, m.Timestamp);
    if (is(k, "serverUtil")) {
      return object(w, k, v, [&](std::string_view sk, element sv) {
        if (is(sk, "processor")) return figures(w, sk, sv, m.Processor);
        if (is(sk, "memory")) return serverMemoryFigures(w, sv, m);
        if (is(sk, "physicalProcessorPool")) {
          return figures(w, sk, sv, m.PhysicalPool);
        }
        if (is(sk, "sharedProcessorPool")) return recordArray<Build>(w, sk, sv, m.SharedPools);
        if (is(sk, "network")) {
          return object(w, sk, sv, [&](std::string_view nk, element nv) {
            if (is(nk, "sriovAdapters")) return recordArray<Build>(w, nk, nv, m.SRIOVAdapters);
            return true;
          });
        }
        return true;
      });
    }
    if (is(k, "systemFirmwareUtil")) return figures(w, k, v, m.Firmware);
    return true;
  });
}

// The utilSamples arrays of a document, as the walk below visits them; the
// walk checks their types, this only finds them.
template <class F>
void eachSampleArray(element root, F&& use) {
  if (root.type() != element_type::OBJECT) return;
  simdjson::dom::object top = root.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair kv : top) {
    if (!is(kv.key, "systemUtil") || kv.value.type() != element_type::OBJECT) continue;
    simdjson::dom::object util = kv.value.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair s : util) {
      if (is(s.key, "utilSamples") && s.value.type() == element_type::ARRAY) {
        use(s.value.get_array().value_unsafe());
      }
    }
  }
}

// How many samples the walk will visit, so that it knows the last in advance.
size_t countSamples(element root) {
  size_t n = 0;
  eachSampleArray(root, [&](simdjson::dom::array a) { n += a.size(); });
  return n;
}

// Calls sample(element, index) for every element of systemUtil/utilSamples.
template <class F>
bool samples(Walk& w, element root, F&& sample) {
  size_t i = 0;
  return object(w, "document", root, [&](std::string_view k, element v) {
    if (!is(k, "systemUtil")) return true;
    return object(w, k, v, [&](std::string_view sk, element sv) {
      if (!is(sk, "utilSamples")) return true;
      return objects(w, sk, sv, [&](element e) { return sample(e, i++); });
    });
  });
}

// Parses a document with this thread's reader, which keeps its buffers
// between documents unless a large one grew them. The reader's capacity
// counts document bytes, and it holds about 14 times that (tape, strings,
// structural index): an LPAR's document of a few KB fits, a system's of
// 500 KB, whose reader takes 7 MB, is not kept.
template <class F>
Status withDocument(std::string_view data, F&& use) {
  constexpr size_t kKeepCapacity = 64 << 10;
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  // Names in Latin-1 and other stray bytes must not cost the system its
  // series: invalid sequences are read as U+FFFD, as in the feeds.
  if (simdjson::validate_utf8(data.data(), data.size())) {
    padded.assign(data);
  } else {
    padded = ToValidUTF8(data);
  }
  const size_t size = padded.size();
  padded.resize(size + simdjson::SIMDJSON_PADDING);
  element root;
  simdjson::error_code code = parser.parse(padded.data(), size, false).get(root);
  Status result = code ? Status(Error(LibraryMessage(simdjson::error_message(code)))) : use(root);
  if (padded.capacity() > kKeepCapacity) std::string().swap(padded);
  if (parser.capacity() > kKeepCapacity) parser = simdjson::dom::parser();
  return result;
}

void fillSEAVLANs(SystemMetrics& m, std::vector<SlotVLAN>& vlans) {
  // Any order that groups a VIOS's slots will do: the length first spares
  // most byte compares.
  auto less = [](const SlotVLAN& a, const SlotVLAN& b) {
    if (a.viosID != b.viosID) return a.viosID < b.viosID;
    if (a.slot.size() != b.slot.size()) return a.slot.size() < b.slot.size();
    if (int c = a.slot.compare(b.slot); c != 0) return c < 0;
    return a.vlan < b.vlan;
  };
  std::sort(vlans.begin(), vlans.end(), less);
  for (VIOSMetrics& v : m.VIOS) {
    for (SharedAdapter& sea : v.Shared) {
      SlotVLAN key{v.ID, adapterSlot(sea.PhysicalLocation), INT64_MIN};
      std::vector<int64_t> set;
      for (auto it = std::lower_bound(vlans.begin(), vlans.end(), key, less);
           it != vlans.end() && it->viosID == key.viosID && it->slot == key.slot; ++it) {
        set.push_back(it->vlan);
      }
      sea.VLANs = sortedVLANs(std::move(set));
    }
  }
}

}  // namespace

Result<std::optional<SystemMetrics>> parseProcessedMetrics(std::string_view doc) {
  std::optional<SystemMetrics> last;
  Status s = withDocument(doc, [&](element root) -> Status {
    // Every sample is checked and gives its VLAN ids; only the last becomes
    // the record.
    const size_t n = countSamples(root);
    std::vector<SlotVLAN> vlans;
    SystemMetrics scratch;
    Walk w;
    bool ok = samples(w, root, [&](element e, size_t i) {
      if (i + 1 == n) return systemSample<true>(w, e, last.emplace(), vlans);
      return systemSample<false>(w, e, scratch, vlans);
    });
    if (!ok) {
      last.reset();
      return Error(w.err);
    }
    // The slots point into the document: match them before it goes.
    if (last) fillSEAVLANs(*last, vlans);
    return Ok();
  });
  if (!s) return Error::Wrap("parsing the ProcessedMetrics JSON document", s.error());
  return last;
}

namespace {

// One LPAR entry; its UUID as a view into the document.
template <bool Build>
bool lparEntry(Walk& w, element e, LPARMetrics& m, std::string_view& uuid) {
  PartitionProcessor proc;
  bool ok = object(w, "lparsUtil", e, [&](std::string_view k, element v) {
    if (is(k, "uuid")) return textView(w, k, v, uuid);
    if (is(k, "processor")) return processor(w, v, false, proc);
    if (is(k, "memory")) return figures(w, k, v, m.Memory);
    if (is(k, "network")) {
      return object(w, k, v, [&](std::string_view nk, element nv) {
        if (is(nk, "virtualEthernetAdapters")) return recordArray<Build>(w, nk, nv, m.Network);
        if (is(nk, "sriovLogicalPorts")) return recordArray<Build>(w, nk, nv, m.SRIOV);
        return true;
      });
    }
    if (is(k, "storage")) {
      return object(w, k, v, [&](std::string_view sk, element sv) {
        if (is(sk, "virtualFiberChannelAdapters")) return recordArray<Build>(w, sk, sv, m.Storage.VFCs);
        if (is(sk, "genericVirtualAdapters")) return recordArray<Build>(w, sk, sv, m.Storage.VSCSIs);
        return true;
      });
    }
    return true;
  });
  m.Processor = {proc.Units, proc.CurrentVPs};
  m.ProcessorShare.DonatedUnits = proc.DonatedUnits;
  m.ProcessorShare.Weight = proc.Weight;
  m.ProcessorShare.MaxVirtualProcessors = proc.MaxVirtualProcessors;
  return ok;
}

}  // namespace

Result<std::optional<LPARMetrics>> parseLPARProcessedMetrics(std::string_view doc,
                                                             const std::string& lparUUID) {
  std::optional<LPARMetrics> result;
  Status s = withDocument(doc, [&](element root) -> Status {
    // Every entry of every sample is checked; of the last sample's entries
    // only those that selectLPAR can choose are kept: the first, and the first
    // with the UUID asked for.
    const size_t n = countSamples(root);
    std::string timestamp;
    std::vector<std::string_view> uuids;
    std::optional<LPARMetrics> firstEntry, matching;
    Walk w;
    bool ok = samples(w, root, [&](element e, size_t i) {
      const bool last = i + 1 == n;
      return object(w, "utilSamples", e, [&](std::string_view k, element v) {
        if (is(k, "sampleInfo")) {
          return last ? sampleInfo<true>(w, v, false, timestamp)
                      : sampleInfo<false>(w, v, false, timestamp);
        }
        if (!is(k, "lparsUtil")) return true;
        return objects(w, k, v, [&](element le) {
          std::string_view uuid;
          if (!last) {
            LPARMetrics scratch;
            return lparEntry<false>(w, le, scratch, uuid);
          }
          LPARMetrics m;
          if (!lparEntry<true>(w, le, m, uuid)) return false;
          // selectLPAR gives the first entry when it matches, so a later
          // match is only kept apart from it.
          uuids.push_back(uuid);
          if (uuids.size() == 1) {
            firstEntry = std::move(m);
          } else if (!matching && uuid == lparUUID) {
            matching = std::move(m);
          }
          return true;
        });
      });
    });
    if (!ok) return Error(w.err);
    std::optional<size_t> i = selectLPAR(uuids, lparUUID);
    if (i) {
      result = *i == 0 ? std::move(firstEntry) : std::move(matching);
      result->Timestamp = std::move(timestamp);
    }
    return Ok();
  });
  if (!s) return Error::Wrap("parsing the LPAR ProcessedMetrics JSON document", s.error());
  return result;
}

}  // namespace vantrel::hmc
