// Reads the LPAR feed of one managed system.
#include "internal/hmc/logicalpartition.h"

#include <iterator>
#include <limits>

#include "internal/hmc/client.h"
#include "internal/hmc/kept.h"
#include "internal/hmc/atom.h"
#include "internal/hmc/pcm.h"

namespace vantrel::hmc {

namespace {

// A decimal integer with an optional sign; malformed text gives 0 and a value
// beyond the 64-bit range the nearest limit, as the HMC's numbers are only
// labels and must never fail a whole feed.
int64_t lenientInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) {
      saturated = true;
      v = limit;
      continue;
    }
    v = v * 10 + d;
  }
  if (!neg) return int64_t(v);
  return v == limit ? std::numeric_limits<int64_t>::min() : -int64_t(v);
}


// The resource's children that fill a LogicalPartition, by position.
constexpr std::string_view kLPARFields[] = {
    "PartitionName",          "PartitionID",       "PartitionState",
    "PartitionType",          "OperatingSystemType", "OperatingSystemVersion",
    "LogicalSerialNumber",    "CurrentProcessorCompatibilityMode",
    "PartitionProcessorConfiguration", "MigrationState", "BootMode",
    "KeylockPosition",        "SystemName",        "IsServicePartition",
    "IsBootable",             "RemoteRestartCapable", "Uptime",
};

void setLPARField(LogicalPartition& p, uint32_t i, pugi::xml_node c) {
  switch (i) {
    case 0: p.Name = xmlText(c); break;
    case 1: p.ID = lenientInt(xmlText(c)); break;
    case 2: p.State = xmlText(c); break;
    case 3: p.Type = xmlText(c); break;
    case 4: p.OSType = xmlText(c); break;
    case 5: p.OSVersion = xmlText(c); break;
    case 6: p.LogicalSerial = xmlText(c); break;
    case 7: p.ProcessorMode = xmlText(c); break;
    case 8: p.SharingMode = xmlText(xmlChild(c, "CurrentSharingMode")); break;
    case 9: p.MigrationState = xmlText(c); break;
    case 10: p.BootMode = xmlText(c); break;
    case 11: p.KeylockPosition = xmlText(c); break;
    case 12: p.SystemName = xmlText(c); break;
    case 13: p.ServicePartition = xmlText(c); break;
    case 14: p.Bootable = xmlText(c); break;
    case 15: p.RemoteRestartCapable = xmlText(c); break;
    case 16: p.UptimeSeconds = lenientInt(xmlText(c)); break;
  }
}

// Reads the feed in place: an LPAR feed is the largest answer of a cycle.
Result<std::vector<LogicalPartition>> readLPARFeed(std::string& data) {
  pugi::xml_document doc;
  if (Status s = parseAtomFeedInPlace(doc, data, "LogicalPartition"); !s) return s.error();
  std::vector<LogicalPartition> out;
  for (pugi::xml_node e = doc.document_element().first_child(); e; e = e.next_sibling()) {
    if (!xmlNameIs(e, "entry")) continue;
    if (out.size() == maxFeedEntries) return tooManyEntries("LogicalPartition");
    LogicalPartition p;
    p.UUID = xmlText(xmlChild(e, "id"));
    pugi::xml_node lp = xmlChild(xmlChild(e, "content"), "LogicalPartition");
    // One walk over the resource's children: an LPAR element has about a
    // hundred of them and most are not ours.
    // One walk over the resource's children: an LPAR element has about a
    // hundred of them and most are not ours. The first element of a name
    // counts, as with a lookup by name.
    uint32_t seen = 0;
    for (pugi::xml_node c = lp.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = c.name();
      if (size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
      for (uint32_t i = 0; i < std::size(kLPARFields); ++i) {
        if (kLPARFields[i] != name) continue;
        if ((seen & (1u << i)) == 0) {
          seen |= 1u << i;
          setLPARField(p, i, c);
        }
        break;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

namespace {

// Every field of a record, in the one order they are packed and unpacked.
template <class L, class Text, class Number>
void eachField(L& l, Text text, Number number) {
  for (auto* t : {&l.UUID, &l.Name, &l.State, &l.Type, &l.OSType, &l.OSVersion, &l.LogicalSerial,
                  &l.ProcessorMode, &l.SharingMode, &l.MigrationState, &l.BootMode, &l.KeylockPosition,
                  &l.SystemName, &l.ServicePartition, &l.Bootable, &l.RemoteRestartCapable}) {
    text(*t);
  }
  number(l.ID);
  number(l.UptimeSeconds);
}

// A field added to the record must be added to eachField too.
static_assert(sizeof(LogicalPartition) == 16 * sizeof(std::string) + 2 * sizeof(int64_t));

}  // namespace

std::string keptForm<std::vector<LogicalPartition>>::pack(const std::vector<LogicalPartition>& lpars) {
  std::string out;
  for (const LogicalPartition& l : lpars) {
    eachField(l, [&](const std::string& t) { detail::packText(out, t); },
              [&](int64_t n) { detail::packNumber(out, n); });
  }
  out.shrink_to_fit();
  return out;
}

std::vector<LogicalPartition> keptForm<std::vector<LogicalPartition>>::unpack(const std::string& packed) {
  std::vector<LogicalPartition> lpars;
  for (detail::unpacker in(packed); !in.done();) {
    LogicalPartition& l = lpars.emplace_back();
    eachField(l, [&](std::string& t) { t = in.text(); }, [&](int64_t& n) { n = in.number(); });
  }
  return lpars;
}

Result<std::vector<LogicalPartition>> parseLPARFeed(std::string_view data) {
  std::string copy(data);
  return readLPARFeed(copy);
}

// A running LPAR's uptime goes on while its kept record is reused: an HMC's
// entity tag need not change with it.
template <>
void refreshKept(std::vector<LogicalPartition>& lpars, Duration age) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  for (LogicalPartition& lp : lpars) {
    if (lp.State == "running" && lp.UptimeSeconds > 0) lp.UptimeSeconds += seconds;
  }
}

Result<std::vector<LogicalPartition>> ListLogicalPartitions(Client& client, const Context& ctx,
                                                            const std::string& systemUUID) {
  auto lpars = readKept<std::vector<LogicalPartition>>(
      client, ctx, "/rest/api/uom/ManagedSystem/" + systemUUID + "/LogicalPartition",
      "application/atom+xml", readLPARFeed);
  if (!lpars && isNoDataStatus(lpars.error())) return std::vector<LogicalPartition>{};
  return lpars;
}

}  // namespace vantrel::hmc
