// Processed metrics: choosing the newest JSON document of a PCM Atom feed,
// fetching it from the configured HMC, and reading it strictly (a value of the
// wrong JSON type under a key we read fails the whole document).
#include "internal/hmc/pcm.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "internal/hmc/client.h"
#include "internal/hmc/managedsystem.h"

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
  for (size_t k = 0; k < query.size(); ++k) {
    if (query[k] == '%' && (k + 2 >= query.size() ||
                            !std::isxdigit(static_cast<unsigned char>(query[k + 1])) ||
                            !std::isxdigit(static_cast<unsigned char>(query[k + 2])))) {
      return Error("invalid URL escape \"" + std::string(query.substr(k, 3)) + "\"");
    }
  }
  if (hasQuery && !query.empty()) {
    uri += '?';
    uri.append(query);
  }
  return uri;
}

std::string pcmQuery(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now - pcmLookback);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // Form-encoded: only the colons of the time need escaping.
  std::snprintf(buf, sizeof buf, "StartTS=%04d-%02d-%02dT%02d%%3A%02d%%3A%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<std::string> getJSONDocument(Client& client, const Context& ctx, const std::string& link) {
  Result<std::string> uri = requestURI(link);
  if (!uri) return Error::Wrap("parsing metrics document URL", uri.error());
  return client.get(ctx, *uri, "*/*");
}

namespace {

Result<std::optional<std::string>> rawProcessedMetrics(Client& client, const Context& ctx,
                                                       const std::string& path) {
  Result<std::string> feed = client.get(ctx, path, "application/atom+xml");
  if (!feed) {
    if (isNoDataStatus(feed.error())) return std::optional<std::string>();
    return feed.error();
  }
  Result<std::string> link = latestJSONLink(*feed);
  if (!link) return link.error();
  if (link->empty()) return std::optional<std::string>();
  Result<std::string> doc = getJSONDocument(client, ctx, *link);
  if (!doc) return doc.error();
  return std::optional<std::string>(std::move(*doc));
}

}  // namespace

Result<std::optional<std::string>> RawSystemProcessedMetrics(Client& client, const Context& ctx,
                                                             const std::string& systemUUID) {
  return rawProcessedMetrics(client, ctx,
                             "/rest/api/pcm/ManagedSystem/" + systemUUID + "/ProcessedMetrics?" +
                                 pcmQuery(std::chrono::system_clock::now()));
}

Result<std::optional<std::string>> RawLPARProcessedMetrics(Client& client, const Context& ctx,
                                                           const std::string& systemUUID,
                                                           const std::string& lparUUID) {
  return rawProcessedMetrics(client, ctx,
                             "/rest/api/pcm/ManagedSystem/" + systemUUID + "/LogicalPartition/" +
                                 lparUUID + "/ProcessedMetrics?" +
                                 pcmQuery(std::chrono::system_clock::now()));
}

Result<std::optional<SystemMetrics>> SystemProcessedMetrics(Client& client, const Context& ctx,
                                                            const std::string& systemUUID) {
  Result<std::optional<std::string>> raw = RawSystemProcessedMetrics(client, ctx, systemUUID);
  if (!raw) return raw.error();
  if (!raw->has_value()) return std::optional<SystemMetrics>();
  return parseProcessedMetrics(**raw);
}

Result<std::optional<LPARMetrics>> LPARProcessedMetrics(Client& client, const Context& ctx,
                                                        const std::string& systemUUID,
                                                        const std::string& lparUUID) {
  Result<std::optional<std::string>> raw =
      RawLPARProcessedMetrics(client, ctx, systemUUID, lparUUID);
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
// The documents. The DOM reader checks the whole text (syntax, numbers, UTF-8)
// before we walk it; the walk checks the type of every key we read, in every
// sample and every entry, also those that do not become records.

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
  bool fail(std::string_view key, const char* want, element el) {
    err = "key \"" + std::string(key) + "\": expected " + want + ", found " + typeName(el.type());
    return false;
  }
};

bool text(Walk& w, std::string_view key, element el, std::string& out) {
  switch (el.type()) {
    case element_type::STRING: out.assign(el.get_string().value_unsafe()); return true;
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

bool isNumber(element_type t) {
  return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
}

double number(element el) {
  switch (el.type()) {
    case element_type::INT64: return double(el.get_int64().value_unsafe());
    case element_type::UINT64: return double(el.get_uint64().value_unsafe());
    default: return el.get_double().value_unsafe();
  }
}

// The first element of an array of numbers (0 when empty, null or absent);
// every element must be a number or null.
bool first(Walk& w, std::string_view key, element el, double& out) {
  if (el.type() == element_type::NULL_VALUE) return true;
  if (el.type() != element_type::ARRAY) return w.fail(key, "array of numbers", el);
  bool head = true;
  simdjson::dom::array items;
  if (el.get(items) != simdjson::SUCCESS) return w.fail(key, "array", el);
  for (element v : items) {
    element_type t = v.type();
    if (isNumber(t)) {
      if (head) out = number(v);
    } else if (t != element_type::NULL_VALUE) {
      return w.fail(key, "array of numbers", v);
    }
    head = false;
  }
  return true;
}

bool texts(Walk& w, std::string_view key, element el, std::vector<std::string>& out) {
  if (el.type() == element_type::NULL_VALUE) return true;
  if (el.type() != element_type::ARRAY) return w.fail(key, "array of strings", el);
  simdjson::dom::array items;
  if (el.get(items) != simdjson::SUCCESS) return w.fail(key, "array", el);
  for (element v : items) {
    if (v.type() == element_type::STRING) {
      out.emplace_back(v.get_string().value_unsafe());
    } else if (v.type() == element_type::NULL_VALUE) {
      out.emplace_back();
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
  simdjson::dom::object members;
  if (el.get(members) != simdjson::SUCCESS) return w.fail(key, "object", el);
  for (simdjson::dom::key_value_pair kv : members) {
    if (!field(kv.key, kv.value)) return false;
  }
  return true;
}

// Calls entry(value) for every element of an array of objects; a null element
// is an entry with nothing in it.
template <class F>
bool objects(Walk& w, std::string_view key, element el, F&& entry) {
  if (el.type() == element_type::NULL_VALUE) return true;
  if (el.type() != element_type::ARRAY) return w.fail(key, "array of objects", el);
  simdjson::dom::array items;
  if (el.get(items) != simdjson::SUCCESS) return w.fail(key, "array", el);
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

// Number fields by key, for the many records that are a list of counters.
template <class R>
struct NumKey {
  std::string_view key;
  double R::*field;
};

template <class R, size_t N>
int numField(Walk& w, const NumKey<R> (&keys)[N], std::string_view key, element el, R& r) {
  for (const NumKey<R>& k : keys) {
    if (k.key == key) return first(w, key, el, r.*k.field) ? 1 : -1;
  }
  return 0;
}

constexpr NumKey<NetworkAdapter> kNetworkNums[] = {
    {"receivedPackets", &NetworkAdapter::ReceivedPackets},
    {"sentPackets", &NetworkAdapter::SentPackets},
    {"receivedBytes", &NetworkAdapter::ReceivedBytes},
    {"sentBytes", &NetworkAdapter::SentBytes},
    {"droppedPackets", &NetworkAdapter::DroppedPackets},
};
constexpr NumKey<SharedAdapter> kSharedNums[] = {
    {"receivedPackets", &SharedAdapter::ReceivedPackets},
    {"sentPackets", &SharedAdapter::SentPackets},
    {"receivedBytes", &SharedAdapter::ReceivedBytes},
    {"sentBytes", &SharedAdapter::SentBytes},
    {"droppedPackets", &SharedAdapter::DroppedPackets},
};
constexpr NumKey<VirtualEthernetAdapter> kVethNums[] = {
    {"receivedPackets", &VirtualEthernetAdapter::ReceivedPackets},
    {"sentPackets", &VirtualEthernetAdapter::SentPackets},
    {"receivedBytes", &VirtualEthernetAdapter::ReceivedBytes},
    {"sentBytes", &VirtualEthernetAdapter::SentBytes},
    {"droppedPackets", &VirtualEthernetAdapter::DroppedPackets},
};
constexpr NumKey<FiberChannelAdapter> kFCNums[] = {
    {"numOfReads", &FiberChannelAdapter::NumOfReads},
    {"numOfWrites", &FiberChannelAdapter::NumOfWrites},
    {"readBytes", &FiberChannelAdapter::ReadBytes},
    {"writeBytes", &FiberChannelAdapter::WriteBytes},
    {"transmittedBytes", &FiberChannelAdapter::TransmittedBytes},
    {"runningSpeed", &FiberChannelAdapter::RunningSpeed},
};
constexpr NumKey<VirtualFiberChannelAdapter> kVFCNums[] = {
    {"numOfReads", &VirtualFiberChannelAdapter::NumOfReads},
    {"numOfWrites", &VirtualFiberChannelAdapter::NumOfWrites},
    {"readBytes", &VirtualFiberChannelAdapter::ReadBytes},
    {"writeBytes", &VirtualFiberChannelAdapter::WriteBytes},
    {"transmittedBytes", &VirtualFiberChannelAdapter::TransmittedBytes},
    {"runningSpeed", &VirtualFiberChannelAdapter::RunningSpeed},
};
constexpr NumKey<VSCSIAdapter> kVSCSINums[] = {
    {"numOfReads", &VSCSIAdapter::NumOfReads},
    {"numOfWrites", &VSCSIAdapter::NumOfWrites},
    {"readBytes", &VSCSIAdapter::ReadBytes},
    {"writeBytes", &VSCSIAdapter::WriteBytes},
    {"transmittedBytes", &VSCSIAdapter::TransmittedBytes},
};
constexpr NumKey<ProcessorMetrics> kServerProcNums[] = {
    {"totalProcUnits", &ProcessorMetrics::TotalUnits},
    {"utilizedProcUnits", &ProcessorMetrics::UtilizedUnits},
    {"availableProcUnits", &ProcessorMetrics::AvailableUnits},
    {"configurableProcUnits", &ProcessorMetrics::ConfigurableUnits},
};
constexpr NumKey<MemoryMetrics> kServerMemNums[] = {
    {"totalMem", &MemoryMetrics::TotalMB},
    {"availableMem", &MemoryMetrics::AvailableMB},
    {"configurableMem", &MemoryMetrics::ConfigurableMB},
    {"assignedMemToLpars", &MemoryMetrics::AssignedToLparsMB},
};
constexpr NumKey<VIOSMemoryMetrics> kVIOSMemNums[] = {
    {"assignedMem", &VIOSMemoryMetrics::AssignedMB},
    {"utilizedMem", &VIOSMemoryMetrics::UtilizedMB},
};
constexpr NumKey<LPARMemoryMetrics> kLPARMemNums[] = {
    {"logicalMem", &LPARMemoryMetrics::LogicalMB},
    {"backedPhysicalMem", &LPARMemoryMetrics::BackedPhysicalMB},
};

// Processor keys shared by VIOS and LPAR entries; the virtual processor
// counts are read apart because the two records treat them differently.
struct PartitionProcessor {
  double UtilizedUnits = 0, EntitledUnits = 0, MaxUnits = 0, IdleUnits = 0;
  double UtilizedCappedUnits = 0, UtilizedUncappedUnits = 0;
  double CurrentVPs = 0, MaxVPs = 0;
};
constexpr NumKey<PartitionProcessor> kPartitionProcNums[] = {
    {"utilizedProcUnits", &PartitionProcessor::UtilizedUnits},
    {"entitledProcUnits", &PartitionProcessor::EntitledUnits},
    {"maxProcUnits", &PartitionProcessor::MaxUnits},
    {"idleProcUnits", &PartitionProcessor::IdleUnits},
    {"utilizedCappedProcUnits", &PartitionProcessor::UtilizedCappedUnits},
    {"utilizedUncappedProcUnits", &PartitionProcessor::UtilizedUncappedUnits},
    {"currentVirtualProcessors", &PartitionProcessor::CurrentVPs},
};
// "maxVirtualProcessors" is read in VIOS entries only.
constexpr NumKey<PartitionProcessor> kVIOSProcExtra[] = {
    {"maxVirtualProcessors", &PartitionProcessor::MaxVPs},
};

template <class R, size_t N>
bool numbersObject(Walk& w, std::string_view key, element el, const NumKey<R> (&keys)[N], R& r) {
  return object(w, key, el, [&](std::string_view k, element v) {
    return numField(w, keys, k, v, r) >= 0;
  });
}

bool partitionProcessor(Walk& w, element el, bool vios, PartitionProcessor& p) {
  return object(w, "processor", el, [&](std::string_view k, element v) {
    int r = numField(w, kPartitionProcNums, k, v, p);
    if (r == 0 && vios) r = numField(w, kVIOSProcExtra, k, v, p);
    return r >= 0;
  });
}

bool extractAdapters(Walk& w, element arr, std::vector<NetworkAdapter>& out) {
  return objects(w, "genericAdapters", arr, [&](element e) {
    NetworkAdapter& a = out.emplace_back();
    return object(w, "genericAdapters", e, [&](std::string_view k, element v) {
      if (k == "id") return text(w, k, v, a.ID);
      if (k == "type") return text(w, k, v, a.Type);
      if (k == "physicalLocation") return text(w, k, v, a.PhysicalLocation);
      return numField(w, kNetworkNums, k, v, a) >= 0;
    });
  });
}

bool extractSharedAdapters(Walk& w, element arr, std::vector<SharedAdapter>& out) {
  return objects(w, "sharedAdapters", arr, [&](element e) {
    SharedAdapter& a = out.emplace_back();
    return object(w, "sharedAdapters", e, [&](std::string_view k, element v) {
      if (k == "id") return text(w, k, v, a.ID);
      if (k == "physicalLocation") return text(w, k, v, a.PhysicalLocation);
      if (k == "bridgedAdapters") return texts(w, k, v, a.BridgedAdapters);
      return numField(w, kSharedNums, k, v, a) >= 0;
    });
  });
}

bool extractVirtualEthernet(Walk& w, element arr, std::vector<VirtualEthernetAdapter>& out) {
  return objects(w, "virtualEthernetAdapters", arr, [&](element e) {
    VirtualEthernetAdapter& a = out.emplace_back();
    return object(w, "virtualEthernetAdapters", e, [&](std::string_view k, element v) {
      if (k == "physicalLocation") return text(w, k, v, a.PhysicalLocation);
      if (k == "vlanId") return integer(w, k, v, a.VLANID);
      if (k == "vswitchId") return integer(w, k, v, a.VSwitchID);
      if (k == "viosId") return integer(w, k, v, a.VIOSID);
      if (k == "sharedEthernetAdapterId") return text(w, k, v, a.SharedEthernetAdapterID);
      return numField(w, kVethNums, k, v, a) >= 0;
    });
  });
}

bool extractFCs(Walk& w, element arr, std::vector<FiberChannelAdapter>& out) {
  return objects(w, "fiberChannelAdapters", arr, [&](element e) {
    FiberChannelAdapter& a = out.emplace_back();
    return object(w, "fiberChannelAdapters", e, [&](std::string_view k, element v) {
      if (k == "id") return text(w, k, v, a.ID);
      if (k == "wwpn") return text(w, k, v, a.WWPN);
      if (k == "physicalLocation") return text(w, k, v, a.PhysicalLocation);
      if (k == "numOfPorts") return integer(w, k, v, a.NumOfPorts);
      return numField(w, kFCNums, k, v, a) >= 0;
    });
  });
}

bool extractVFCs(Walk& w, element arr, std::vector<VirtualFiberChannelAdapter>& out) {
  return objects(w, "virtualFiberChannelAdapters", arr, [&](element e) {
    VirtualFiberChannelAdapter& a = out.emplace_back();
    return object(w, "virtualFiberChannelAdapters", e, [&](std::string_view k, element v) {
      if (k == "id") return text(w, k, v, a.ID);
      if (k == "wwpn") return text(w, k, v, a.WWPN);
      if (k == "wwpn2") return text(w, k, v, a.WWPN2);
      if (k == "physicalLocation") return text(w, k, v, a.PhysicalLocation);
      if (k == "physicalPortWWPN") return text(w, k, v, a.PhysicalPortWWPN);
      if (k == "viosId") return integer(w, k, v, a.VIOSID);
      return numField(w, kVFCNums, k, v, a) >= 0;
    });
  });
}

bool extractVSCSIs(Walk& w, element arr, std::vector<VSCSIAdapter>& out) {
  return objects(w, "genericVirtualAdapters", arr, [&](element e) {
    VSCSIAdapter& a = out.emplace_back();
    return object(w, "genericVirtualAdapters", e, [&](std::string_view k, element v) {
      if (k == "id") return text(w, k, v, a.ID);
      if (k == "type") return text(w, k, v, a.Type);
      if (k == "physicalLocation") return text(w, k, v, a.PhysicalLocation);
      if (k == "viosId") return integer(w, k, v, a.VIOSID);
      return numField(w, kVSCSINums, k, v, a) >= 0;
    });
  });
}

// One VLAN id of a VIOS's virtual Ethernet adapter, by the VIOS and the slot.
struct SlotVLAN {
  int64_t viosID;
  std::string slot;
  int64_t vlan;
};

// One VIOS entry; its virtual Ethernet adapters feed the document's VLAN sets.
bool extractOneVIOS(Walk& w, element e, VIOSMetrics& m, std::vector<SlotVLAN>& vlans) {
  PartitionProcessor proc;
  std::vector<VirtualEthernetAdapter> veths;
  bool ok = object(w, "viosUtil", e, [&](std::string_view k, element v) {
    if (k == "id") return integer(w, k, v, m.ID);
    if (k == "uuid") return text(w, k, v, m.UUID);
    if (k == "name") return text(w, k, v, m.Name);
    if (k == "state") return text(w, k, v, m.State);
    if (k == "memory") return numbersObject(w, k, v, kVIOSMemNums, m.Memory);
    if (k == "processor") return partitionProcessor(w, v, true, proc);
    if (k == "network") {
      return object(w, k, v, [&](std::string_view nk, element nv) {
        if (nk == "genericAdapters") return extractAdapters(w, nv, m.Network);
        if (nk == "sharedAdapters") return extractSharedAdapters(w, nv, m.Shared);
        if (nk == "virtualEthernetAdapters") return extractVirtualEthernet(w, nv, veths);
        return true;
      });
    }
    if (k == "storage") {
      return object(w, k, v, [&](std::string_view sk, element sv) {
        if (sk == "fiberChannelAdapters") return extractFCs(w, sv, m.Storage.FCs);
        if (sk == "genericVirtualAdapters") return extractVSCSIs(w, sv, m.Storage.VSCSIs);
        return true;
      });
    }
    return true;
  });
  if (!ok) return false;
  m.Processor = {proc.UtilizedUnits,       proc.EntitledUnits,
                 proc.MaxUnits,            proc.IdleUnits,
                 proc.UtilizedCappedUnits, proc.UtilizedUncappedUnits,
                 viosVPCount(proc.CurrentVPs, proc.MaxVPs)};
  for (const VirtualEthernetAdapter& a : veths) {
    vlans.push_back({m.ID, std::string(adapterSlot(a.PhysicalLocation)), a.VLANID});
  }
  return true;
}

bool extractVIOS(Walk& w, element arr, std::vector<VIOSMetrics>& out,
                 std::vector<SlotVLAN>& vlans) {
  return objects(w, "viosUtil", arr, [&](element e) {
    return extractOneVIOS(w, e, out.emplace_back(), vlans);
  });
}

// sampleInfo: the time stamp, and a status that is read for its type only.
bool sampleInfo(Walk& w, element el, bool withStatus, std::string& ts) {
  return object(w, "sampleInfo", el, [&](std::string_view k, element v) {
    if (k == "timeStamp") return text(w, k, v, ts);
    if (withStatus && k == "status") {
      int64_t status = 0;
      return integer(w, k, v, status);
    }
    return true;
  });
}

bool systemSample(Walk& w, element el, SystemMetrics& m, std::vector<SlotVLAN>& vlans) {
  return object(w, "utilSamples", el, [&](std::string_view k, element v) {
    if (k == "sampleInfo") return sampleInfo(w, v, true, m.Timestamp);
    if (k == "serverUtil") {
      return object(w, k, v, [&](std::string_view sk, element sv) {
        if (sk == "processor") return numbersObject(w, sk, sv, kServerProcNums, m.Processor);
        if (sk == "memory") return numbersObject(w, sk, sv, kServerMemNums, m.Memory);
        return true;
      });
    }
    if (k == "viosUtil") return extractVIOS(w, v, m.VIOS, vlans);
    return true;
  });
}

// Calls sample(element) for every element of systemUtil/utilSamples.
template <class F>
bool samples(Walk& w, element root, F&& sample) {
  return object(w, "document", root, [&](std::string_view k, element v) {
    if (k != "systemUtil") return true;
    return object(w, k, v, [&](std::string_view sk, element sv) {
      if (sk != "utilSamples") return true;
      return objects(w, sk, sv, sample);
    });
  });
}

// Parses a document with this thread's reader, which keeps its buffers
// between documents unless a large one grew them.
template <class F>
Status withDocument(std::string_view data, F&& use) {
  constexpr size_t kKeepCapacity = 1 << 20;
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(data);
  padded.resize(data.size() + simdjson::SIMDJSON_PADDING);
  element root;
  simdjson::error_code code = parser.parse(padded.data(), data.size(), false).get(root);
  Status result = code ? Status(Error(simdjson::error_message(code))) : use(root);
  if (padded.capacity() > kKeepCapacity) std::string().swap(padded);
  if (parser.capacity() > kKeepCapacity) parser = simdjson::dom::parser();
  return result;
}

void fillSEAVLANs(SystemMetrics& m, std::vector<SlotVLAN>& vlans) {
  std::sort(vlans.begin(), vlans.end(), [](const SlotVLAN& a, const SlotVLAN& b) {
    if (a.viosID != b.viosID) return a.viosID < b.viosID;
    if (a.slot != b.slot) return a.slot < b.slot;
    return a.vlan < b.vlan;
  });
  for (VIOSMetrics& v : m.VIOS) {
    for (SharedAdapter& sea : v.Shared) {
      std::string_view slot = adapterSlot(sea.PhysicalLocation);
      auto lo = std::lower_bound(vlans.begin(), vlans.end(), std::pair(v.ID, slot),
                                 [](const SlotVLAN& a, const std::pair<int64_t, std::string_view>& k) {
                                   return a.viosID != k.first ? a.viosID < k.first : a.slot < k.second;
                                 });
      std::vector<int64_t> set;
      for (auto it = lo; it != vlans.end() && it->viosID == v.ID && it->slot == slot; ++it) {
        set.push_back(it->vlan);
      }
      sea.VLANs = sortedVLANs(std::move(set));
    }
  }
}

}  // namespace

Result<std::optional<SystemMetrics>> parseProcessedMetrics(std::string_view doc) {
  std::optional<SystemMetrics> last;
  std::vector<SlotVLAN> vlans;
  Status s = withDocument(doc, [&](element root) -> Status {
    Walk w;
    bool ok = samples(w, root, [&](element e) {
      last.emplace();
      return systemSample(w, e, *last, vlans);
    });
    if (!ok) return Error(w.err);
    return Ok();
  });
  if (!s) return Error::Wrap("parsing the ProcessedMetrics JSON document", s.error());
  if (last) fillSEAVLANs(*last, vlans);
  return last;
}

Result<std::optional<LPARMetrics>> parseLPARProcessedMetrics(std::string_view doc,
                                                             const std::string& lparUUID) {
  bool anySample = false;
  std::string timestamp;
  std::vector<std::string> uuids;
  std::vector<LPARMetrics> entries;
  Status s = withDocument(doc, [&](element root) -> Status {
    Walk w;
    bool ok = samples(w, root, [&](element e) {
      anySample = true;
      timestamp.clear();
      uuids.clear();
      entries.clear();
      return object(w, "utilSamples", e, [&](std::string_view k, element v) {
        if (k == "sampleInfo") return sampleInfo(w, v, false, timestamp);
        if (k != "lparsUtil") return true;
        return objects(w, k, v, [&](element le) {
          LPARMetrics& m = entries.emplace_back();
          std::string& uuid = uuids.emplace_back();
          PartitionProcessor proc;
          bool entryOK = object(w, k, le, [&](std::string_view ek, element ev) {
            if (ek == "uuid") return text(w, ek, ev, uuid);
            if (ek == "processor") return partitionProcessor(w, ev, false, proc);
            if (ek == "memory") return numbersObject(w, ek, ev, kLPARMemNums, m.Memory);
            if (ek == "network") {
              return object(w, ek, ev, [&](std::string_view nk, element nv) {
                if (nk == "virtualEthernetAdapters") return extractVirtualEthernet(w, nv, m.Network);
                return true;
              });
            }
            if (ek == "storage") {
              return object(w, ek, ev, [&](std::string_view sk, element sv) {
                if (sk == "virtualFiberChannelAdapters") return extractVFCs(w, sv, m.Storage.VFCs);
                if (sk == "genericVirtualAdapters") return extractVSCSIs(w, sv, m.Storage.VSCSIs);
                return true;
              });
            }
            return true;
          });
          m.Processor = {proc.UtilizedUnits,       proc.EntitledUnits,
                         proc.MaxUnits,            proc.IdleUnits,
                         proc.UtilizedCappedUnits, proc.UtilizedUncappedUnits,
                         proc.CurrentVPs};
          return entryOK;
        });
      });
    });
    if (!ok) return Error(w.err);
    return Ok();
  });
  if (!s) return Error::Wrap("parsing the LPAR ProcessedMetrics JSON document", s.error());
  if (!anySample) return std::optional<LPARMetrics>();
  std::vector<std::string_view> views(uuids.begin(), uuids.end());
  std::optional<size_t> i = selectLPAR(views, lparUUID);
  if (!i) return std::optional<LPARMetrics>();
  LPARMetrics m = std::move(entries[*i]);
  m.Timestamp = std::move(timestamp);
  return std::optional<LPARMetrics>(std::move(m));
}

}  // namespace vantrel::hmc
