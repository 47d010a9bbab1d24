// The PCM feeds answered as an HMC answers them: samples on a 30 s grid of
// the simulator's clock, the last 2 hours kept, and each feed request
// answered with one document of the samples after its StartTS (on or before
// its EndTS, the last NoOfSamples of them). The documents are named after
// their range, so that a document request needs no state of its own.
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "internal/base/parse.h"
#include "internal/hmcsim/inventory.h"

namespace vantrel::hmcsim {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
// Grid points are multiples of this since the epoch. parseDocumentName() spells the same 30 out in
// the name's last part, so the two have to change together.
constexpr std::chrono::seconds kInterval{30};

// "2024-05-01T12:00:00Z", with "+02:00" or "+0200" for "Z", an optional
// fraction of a second (dropped); the separators may be left out, as the
// document names do ("20240501T140000+0200").
std::optional<TimePoint> parseTime(std::string_view s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  // Drops the character if it is there and reports success either way, so it can stand in the &&
  // chain below without ending it.
  auto optional = [&](char c) {  // a separator the names leave out
    ConsumeChar(s, c);
    return true;
  };
  const bool ok = ConsumeDigits(s, 4, y) && optional('-') && ConsumeDigits(s, 2, mo) &&
                  optional('-') && ConsumeDigits(s, 2, d) && ConsumeChar(s, 'T') &&
                  ConsumeDigits(s, 2, h) && optional(':') && ConsumeDigits(s, 2, mi) &&
                  optional(':') && ConsumeDigits(s, 2, sec);
  // The chain above stops at its first failure and leaves the later numbers unset. `!ok` is tested
  // first, so those are not read.
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  if (ConsumeChar(s, '.')) {
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  }
  // Seconds east of UTC: "+02:00" gives 7200, "-0130" gives -5400 and "Z" leaves 0.
  int offset = 0;
  if (!ConsumeChar(s, 'Z')) {
    const int sign = ConsumeChar(s, '+') ? 1 : ConsumeChar(s, '-') ? -1 : 0;
    int oh, om;
    if (sign == 0 || !ConsumeDigits(s, 2, oh) || !optional(':') || !ConsumeDigits(s, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  }
  // Anything left over makes the time malformed, so "2024-05-01T12:00:00Zx" is refused.
  if (!s.empty()) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm() reads the fields as UTC, whatever the machine's time zone; taking the offset off then
  // gives the real instant. 14:00:00+0200 becomes 14:00 less 7200 s, which is 12:00:00Z.
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
}

// The form-decoded value of `name` in a query; nullopt when absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // After the last pair the rest becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // A name without "=" counts as absent, while "StartTS=" is present with an empty value. The
    // first match wins, and names are compared undecoded.
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string out;
    std::string_view v = pair.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      // A bare "+" means a space in a query, so an offset has to arrive as %2B; "13:59:59+02:00"
      // sent raw fails in parseTime().
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        // "%2B" gives 0x2B, a plus sign. Both digits were checked first, so stoi() can't throw
        // here; an incomplete escape is kept as it stands.
        out += char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

// A time already on the grid moves on a whole step: 12:00:00 gives 12:00:30, and 11:59:29 gives
// 11:59:30.
TimePoint onGridAfter(TimePoint t) {  // the first grid point strictly after t
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  return TimePoint(secs - secs % kInterval + kInterval);
}

// Both ends are included: 13:59:30 to 14:00:00 is 30 s / 30 s + 1 = 2 samples. The count only
// makes sense with `first` not after `last`.
struct Range {
  TimePoint first, last;
  int samples() const { return int((last - first) / kInterval) + 1; }
};

// kNone is a well-formed query that no kept sample matches, answered with 204; kMalformed is
// answered with 400.
enum class Asked { kRange, kNone, kMalformed };

// The samples a query asks for among those kept up to `newest`.
Asked samplesAsked(std::string_view query, TimePoint newest, Range& out) {
  const std::optional<std::string> start = queryValue(query, "StartTS");
  const std::optional<TimePoint> from = start ? parseTime(*start) : std::nullopt;
  // A missing StartTS counts as malformed too.
  if (!from) return Asked::kMalformed;
  // The later of the two bounds wins, so an early StartTS is cut to the oldest sample kept. With
  // 240 kept and the newest at 14:00:00, that is 12:00:30.
  out.first = std::max(onGridAfter(*from), newest - (kHistorySamples - 1) * kInterval);
  out.last = newest;
  if (auto end = queryValue(query, "EndTS")) {
    const std::optional<TimePoint> to = parseTime(*end);
    if (!to) return Asked::kMalformed;
    // The last grid point at or before EndTS: 11:30:10 gives 11:30:30 less 30 s, so 11:30:00. An
    // EndTS on the grid keeps its own sample.
    out.last = std::min(newest, onGridAfter(*to) - kInterval);
  }
  if (auto count = queryValue(query, "NoOfSamples")) {
    char* tail = nullptr;
    const long n = std::strtol(count->c_str(), &tail, 10);
    // An empty value needs its own test, since strtol() would stop at its end just as after a
    // valid number.
    if (count->empty() || *tail != '\0' || n < 1) return Asked::kMalformed;
    // Counts back from `last`: 3 samples up to 14:00:00 start at 13:59:00. The maximum keeps a
    // StartTS that leaves fewer. Larger counts can't narrow the range, and skipping them keeps the
    // product small.
    if (n < kHistorySamples) out.first = std::max(out.first, out.last - (n - 1) * kInterval);
  }
  return out.first <= out.last ? Asked::kRange : Asked::kNone;
}

// A document name's kind, UUID and range: {kind}_{uuid}_{first}_{last}_30.json.
bool parseDocumentName(std::string_view name, std::string& kind, std::string& uuid, Range& r) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t us = name.find('_', at);
    // On the last part `us` is npos, and substr() cuts the oversized length to what is left.
    parts.push_back(name.substr(at, us - at));
    if (us == std::string_view::npos) break;
    at = us + 1;
  }
  // Neither the kind nor the UUID may contain an underscore, or the count is off. The order of the
  // two times and the kind are left to the caller to check.
  if (parts.size() != 5 || parts[4] != "30.json") return false;
  const std::optional<TimePoint> first = parseTime(parts[2]), last = parseTime(parts[3]);
  if (!first || !last) return false;
  kind = parts[0];
  uuid = parts[1];
  r = {*first, *last};
  return true;
}

}  // namespace

// Called with mu_ held.
std::optional<SimResponse> Inventory::serveHistory(const SimRequest& req) {
  constexpr std::string_view kPCM = "/rest/api/pcm/ManagedSystem/";
  constexpr std::string_view kDocs = "/rest/api/pcm/ProcessedMetrics/";
  constexpr std::string_view kLP = "/LogicalPartition/";
  constexpr std::string_view kTail = "/ProcessedMetrics";
  const std::string& path = req.path;
  // Read once, so the range, the document name and the body agree on one newest sample.
  const TimePoint newest = sampleTime();
  auto system = [&](std::string_view uuid) -> const SimSystem* {
    for (const SimSystem& c : model_.Systems) {
      if (c.UUID == uuid) return &c;
    }
    return nullptr;
  };
  // The pointer refers into the map, so it holds only while the lock does.
  auto fault = [&](const std::string& uuid, Resource where) -> const FaultKind* {
    auto f = faults_.find({uuid, where});
    return f == faults_.end() ? nullptr : &f->second;
  };

  if (hasPrefix(path, kPCM) && path.ends_with(kTail) &&
      req.query.find("Type=Energy") == std::string::npos) {
    // {sys}/ProcessedMetrics or {sys}/LogicalPartition/{lpar}/ProcessedMetrics
    std::string_view rest = std::string_view(path).substr(kPCM.size());
    rest.remove_suffix(kTail.size());
    const std::string sys(rest.substr(0, rest.find('/')));
    const SimSystem* s = system(sys);
    const SimLPAR* l = nullptr;
    if (rest.size() > sys.size()) {
      // An unknown path shape is passed on as nullopt, while a known shape with an unknown UUID
      // gets a 404.
      if (!hasPrefix(rest.substr(sys.size()), kLP)) return std::nullopt;
      const SimSystem* owner = nullptr;
      l = lparByUUID(rest.substr(sys.size() + kLP.size()), &owner);
      // A partition asked for under another system than its own is treated as not found.
      if (owner != s) l = nullptr;
      if (!l) return notFound();
    }
    if (!s) return notFound();
    const std::string& uuid = l ? l->UUID : s->UUID;
    const FaultKind* f = fault(uuid, Resource::kPCMFeed);
    Range r;
    const Asked asked = samplesAsked(req.query, newest, r);
    // A fault set on the feed goes before both the 400 and the 204, so it shows whatever the query
    // says.
    if (!f && asked == Asked::kMalformed) {
      return SimResponse{400, "text/html",
                         "<html><body>Bad Request: StartTS must be a time such as "
                         "2024-05-01T12:00:00Z</body></html>"};
    }
    if (!f && asked == Asked::kNone) return SimResponse{204, "", ""};
    std::string body;
    if (asked == Asked::kRange) {
      const std::string doc =
          rangeDocumentName(l ? "LogicalPartition" : "ManagedSystem", uuid, r.first, r.last);
      body = writePCMRangeFeed(*s, l, doc, newest);
    }
    if (f) return faultAnswer(*f, body, "application/atom+xml");
    return SimResponse{200, "application/atom+xml", std::move(body)};
  }

  if (hasPrefix(path, kDocs) && !hasPrefix(path.substr(kDocs.size()), "EnergyMetrics_")) {
    std::string kind, uuid;
    Range r;
    // The parse comes first, as `r` is unset without it. After that the range must be ordered, on
    // the newest sample's grid and still kept: with 2 hours kept and the newest at 14:00:00, a
    // start at 12:00:00 is gone and 12:00:30 is served.
    if (!parseDocumentName(decodePlus(std::string_view(path).substr(kDocs.size())), kind, uuid, r) ||
        r.first > r.last || r.last > newest || r.first <= newest - kHistorySamples * kInterval ||
        (newest - r.last) % kInterval != std::chrono::seconds(0) ||
        (r.last - r.first) % kInterval != std::chrono::seconds(0)) {
      return notFound();
    }
    // Steps between the newest sample and the document's last one: a document that ends at
    // 13:59:30 has age 1 when the newest is 14:00:00.
    const int age = int((newest - r.last) / kInterval);
    std::string body;
    if (kind == "ManagedSystem") {
      const SimSystem* s = system(uuid);
      if (!s) return notFound();
      body = writeSystemPCMSamples(*s, r.samples(), r.last, age);
    } else if (kind == "LogicalPartition") {
      const SimSystem* owner = nullptr;
      const SimLPAR* l = lparByUUID(uuid, &owner);
      if (!l) return notFound();
      body = writeLPARPCMSamples(*owner, *l, r.samples(), r.last, age);
    } else {
      return notFound();
    }
    // Checked last, so a document that doesn't exist stays a 404 even with a fault set.
    if (const FaultKind* f = fault(uuid, Resource::kPCMDocument)) {
      return faultAnswer(*f, body, "application/json");
    }
    return SimResponse{200, "application/json", std::move(body)};
  }
  // Energy queries and energy documents end up here as well, left to the caller.
  return std::nullopt;
}

}  // namespace vantrel::hmcsim
