// The PCM side of the generated inventory: processed-metrics feeds whose JSON
// links sit among LPAR feed links (an older document included), and the JSON
// documents with several samples, nulls and the keys the exporter skips.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <type_traits>

#include "internal/hmcsim/inventory.h"

namespace vantrel::hmcsim {

namespace {

using Out = fmt::memory_buffer;
using TimePoint = std::chrono::system_clock::time_point;
// Goes in front of every href that feedEntry writes, so callers pass paths that begin with a
// slash.
constexpr std::string_view kOrigin = "https://10.32.64.39:12443";

// Adds the offset to the epoch seconds and breaks the sum down as UTC, so the result does not
// depend on the time zone of the machine. The tm itself knows nothing of the shift, which is why
// the three formatters below write the offset as fixed text.
std::tm local2(TimePoint t) {  // the HMC's zone in these answers: +02:00
  std::time_t tt = std::chrono::system_clock::to_time_t(t) + 2 * 3600;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string compact(TimePoint t) {  // 20240501T140000+0200
  std::tm tm = local2(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}+0200", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The milliseconds are fixed text, so a fraction of a second in t does not show in the stamp.
std::string rfc3339(TimePoint t) {  // 2024-05-01T14:00:00.000+02:00
  std::tm tm = local2(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000+02:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The offset has no colon here, unlike the feed stamps of rfc3339. This form is for the JSON
// documents.
std::string sampleStamp(TimePoint t) {  // 2024-05-01T14:00:00+0200
  std::tm tm = local2(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+0200", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The feeds use this twice for their older document, in its name through docName and in its
// published time, and the two must agree.
constexpr auto kStaleAge = std::chrono::hours(2);

// A name covers the two hours up to its end. For 14:00 local time the current document runs from
// 120000 to 140000, and the stale one from 100000 to 120000.
std::string docName(std::string_view kind, std::string_view uuid, TimePoint at, bool stale) {
  TimePoint end = stale ? at - kStaleAge : at;
  return fmt::format("{}_{}_{}_{}_30.json", kind, uuid, compact(end - std::chrono::hours(2)),
                     compact(end));
}

// Leaves the feed element open: the caller appends its entries and then the closing tag. The texts
// go in as they are, so they must already be valid as XML content.
void feedHead(Out& o, std::string_view id, std::string_view subtitle, TimePoint at) {
  fmt::format_to(std::back_inserter(o),
                 "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
                 "xmlns:ns2=\"http://a9.com/-/spec/opensearch/1.1/\" "
                 "xmlns:ns3=\"http://www.w3.org/1999/xhtml\">\n"
                 "    <id>{}</id>\n    <updated>{}</updated>\n"
                 "    <title type=\"text\">ProcessedMetrics</title>\n"
                 "    <subtitle type=\"text\">{}</subtitle>\n"
                 "    <generator uri=\"IBM Power Systems Management Console\" version=\"1\"/>\n",
                 id, rfc3339(at), subtitle);
}

// The category term is ManagedSystem even for entries about an LPAR, so a reader has to tell
// entries apart by title, link type or href. Updated and published carry the same time.
void feedEntry(Out& o, std::string_view id, std::string_view title, TimePoint published,
               std::string_view type, std::string_view href) {
  fmt::format_to(std::back_inserter(o),
                 "    <entry>\n        <id>{}</id>\n        <updated>{}</updated>\n"
                 "        <title type=\"text\">{}</title>\n"
                 "        <published>{}</published>\n"
                 "        <link type=\"{}\" href=\"{}{}\"/>\n"
                 "        <author>\n            <name>IBM Power Systems Management Console</name>\n"
                 "        </author>\n        <category term=\"ManagedSystem\" frequency=\"30\"/>\n"
                 "    </entry>\n",
                 id, rfc3339(published), title, rfc3339(published), type, kOrigin, href);
}

// A system feed's links to its LPARs' feeds, published after its document.
void lparFeedEntries(Out& o, const SimSystem& s, TimePoint at) {
  for (const SimLPAR& l : s.LPARs) {
    // The link type is what sets these entries apart from the documents, which are linked as
    // application/json.
    feedEntry(o, l.UUID, "LogicalPartition_" + l.UUID, at + std::chrono::seconds(50),
              "application/atom+xml",
              "/rest/api/pcm/ManagedSystem/" + s.UUID + "/LogicalPartition/" + l.UUID +
                  "/ProcessedMetrics");
  }
}

// Whether B is A's counter group, with figures of the same or another type.
template <class A, class B>
struct SameGroup : std::is_same<A, B> {};
// Matches two instances of one template whatever their arguments, so a group declared with
// optional figures accepts a sample held in plain doubles. Groups that are not such templates fall
// back to the exact type match above.
template <template <class> class G, class A, class B>
struct SameGroup<G<A>, G<B>> : std::true_type {};

// The first of `samples` that is a sample of the group G.
template <class G, class S, class... Rest>
const auto& sampleOf(const S& s, const Rest&... rest) {
  // Resolved at compile time, one argument per step. When no argument matches, the recursion runs
  // out of arguments and the build fails, so a forgotten sample cannot go unnoticed. The result
  // refers to the caller's argument and must not outlive it.
  if constexpr (SameGroup<G, S>::value) {
    return s;
  } else {
    return sampleOf<G>(rest...);
  }
}

// The first of `writers` that writes an entry of type E.
template <class E, class W, class... Rest>
const auto& writerOf(const W& w, const Rest&... rest) {
  // Counter samples are not callable and are passed over, so samples and writers can share one
  // argument list in any order. A writer with a generic parameter could match every entry type and
  // hide the writers after it.
  if constexpr (std::is_invocable_v<const W&, const E&>) {
    return w;
  } else {
    return writerOf<E>(rest...);
  }
}

// The JSON writer: keys and values appended with the separators handled.
struct Json {
  Out o;
  // One flag serves every nesting depth: open sets it for the new level, and close clears it
  // because the value just closed is itself an element of the level around it, so whatever follows
  // needs a comma.
  bool first = true;
  int nulls = 0;  // alternates [0] and [null] for zero values

  void sep() {
    if (!first) o.push_back(',');
    first = false;
  }
  void key(std::string_view k) {
    sep();
    fmt::format_to(std::back_inserter(o), "\"{}\":", k);
  }
  // An empty key stands for an array element or the document's root, which get a separator but no
  // name. The root gets no comma, since first is still true then.
  void open(std::string_view k, char c) {
    if (!k.empty()) key(k); else sep();
    o.push_back(c);
    first = true;
  }
  // Nothing checks the nesting, so each open needs its own close with the matching character, in
  // reverse order.
  void close(char c) {
    o.push_back(c);
    first = false;
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    quoted(v);
  }
  // Writes no separator itself: call key or sep first. Only quotes and backslashes are escaped, so
  // the text must hold no control characters.
  void quoted(std::string_view v) {
    o.push_back('"');
    for (char c : v) {
      if (c == '"' || c == '\\') o.push_back('\\');
      o.push_back(c);
    }
    o.push_back('"');
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    fmt::format_to(std::back_inserter(o), "{}", v);
  }
  // Each measured number becomes an array of one element, in line with the single entry of
  // metricArrayOrder in utilInfo. Plain integers go through integer instead.
  void num(std::string_view k, double v) {
    key(k);
    // The counter moves only when v is zero, because the test short-circuits: the first zero gives
    // [0], the second [null], the third [0]. It runs through the whole document, so adding or
    // dropping one zero figure flips the form of every later zero.
    if (v == 0 && (nulls++ & 1)) {
      fmt::format_to(std::back_inserter(o), "[null]");
    } else {
      fmt::format_to(std::back_inserter(o), "[{}]", v);
    }
  }
  // The value is copied without quoting or checks, so it must be a complete piece of JSON such as
  // true or [].
  void raw(std::string_view k, std::string_view v) {
    key(k);
    fmt::format_to(std::back_inserter(o), "{}", v);
  }
  // A counter group, keyed by the reader's own table; a figure the HMC may
  // leave out is written only when set.
  template <class G>
  void figures(const G& g) {
    // Opens no object of its own: the keys land in whichever object is open. The type of each
    // figure picks the overload of figure below.
    hmc::eachFigure(g, [&](std::string_view k, const auto& v) { figure(k, v); });
  }
  void figure(std::string_view k, double v) { num(k, v); }
  void figure(std::string_view k, const hmc::Figure& v) {
    // An unset figure leaves no key at all, while a figure set to zero goes through num and may
    // come out as [null]. Readers therefore meet both a missing key and a null.
    if (v) num(k, *v);
  }
  // Traffic with the total the exporter skips.
  template <class G>
  void group(const G& g) {
    figures(g);
    if constexpr (std::is_same_v<G, hmc::TrafficCounters<double>>) {
      // Rounded again because adding two rounded doubles can leave a tail: 0.1 and 0.2 add up to
      // 0.30000000000000004, which is written as 0.3.
      num("transferredBytes", round3(g.ReceivedBytes + g.SentBytes));
    }
  }

  // A record's keys through the reader's table, in its order: its texts (an
  // empty one left out, as the HMC leaves out what it has none of), integers
  // and numbers as it holds them, each counter group from the sample given
  // for it, each array of records by the function given for its entries.
  template <class R, class... S>
  void record(const R& r, const S&... samples) {
    // The type of nullptr is never that of a member pointer, so the comparison in member is
    // compiled out and no key is dropped.
    recordWithout(nullptr, r, samples...);
  }
  // The same without the member `left` (a member pointer).
  template <class M, class R, class... S>
  void recordWithout(M left, const R& r, const S&... samples) {
    // The fold calls member once per row in table order, and the row's type picks the overload for
    // a counter group or for a plain key. The caller has to open the object beforehand and close
    // it afterwards.
    std::apply([&](const auto&... row) { (member(row, left, r, samples...), ...); },
               hmc::keysOf(r));
  }

 private:
  template <class R, class G, class M, class... S>
  void member(const hmc::Group<R, G>&, M, const R&, const S&... samples) {
    // The record's own counters are not read here. The figures come only from the sample passed
    // in, so a caller has to scale them first.
    group(sampleOf<G>(samples...));
  }
  template <class R, class V, class M, class... S>
  void member(const hmc::Key<R, V>& row, M left, const R& r, const S&... samples) {
    // Pointers to members of different types cannot be compared, so the type is tested at compile
    // time. The comparison inside then tells apart members that share the type.
    if constexpr (std::is_same_v<M, V R::*>) {
      if (row.member == left) return;
    }
    value(row.name, r.*row.member, samples...);
  }
  template <class... S>
  void value(std::string_view k, const std::string& v, const S&...) {
    if (!v.empty()) str(k, v);
  }
  template <class... S>
  void value(std::string_view k, int64_t v, const S&...) {
    // A zero is written here, unlike an empty text, which loses its key.
    integer(k, v);
  }
  template <class... S>
  void value(std::string_view k, double v, const S&...) {
    num(k, v);
  }
  template <class... S>
  void value(std::string_view k, const hmc::Figure& v, const S&...) {
    figure(k, v);
  }
  // More specialised than the template for records below, so a list of texts lands here and needs
  // no writer. An empty list still gives its key with [].
  template <class... S>
  void value(std::string_view k, const std::vector<std::string>& v, const S&...) {
    open(k, '[');
    for (const std::string& t : v) {
      sep();
      quoted(t);
    }
    close(']');
  }
  template <class E, class... S>
  void value(std::string_view k, const std::vector<E>& v, const S&... samples) {
    // Looked up even when the vector is empty, so a record type with an array of records always
    // needs a writer for them. The writer opens its own element, which also places the comma
    // between entries.
    const auto& write = writerOf<E>(samples...);
    open(k, '[');
    for (const E& e : v) write(e);
    close(']');
  }
};

// The samples of a document, oldest first: each one `age` sample intervals
// before the newest, moved by its entity's own factor (entityFactor).
int sampleAge(int k, int samples, int newestAge) { return newestAge + samples - 1 - k; }

void processor(Json& j, const SimProcessor& model, double f) {
  // Weight, mode and virtual processor counts come through the sampling unchanged; only the use
  // figures follow f. At factor 0 the use, idle and donated units are all zero while the
  // entitlement stays.
  const SimProcessor p = processorSample(model, f);
  j.open("processor", '{');
  j.integer(hmc::kWeightKey, p.Weight);
  j.str("mode", p.Mode);
  j.num(hmc::kMaxVPsKey, p.MaxVirtualProcessors);
  j.num(hmc::kCurrentVPsKey, p.CurrentVirtualProcessors);
  j.figures(p.Units);
  j.num(hmc::kDonatedUnitsKey, p.DonatedUnits);
  j.close('}');
}

// A virtual Ethernet adapter, of an LPAR or a VIOS (whose "viosId" the
// exporter reads for its type only), with keys the exporter skips.
void veth(Json& j, const hmc::VirtualEthernetAdapter& a, const SimTraffic& t) {
  j.open("", '{');
  // The figures are those of t; the adapter's own Traffic is not used. That lets viosVeth pass an
  // adapter with no traffic filled in.
  j.record(a, t);
  j.raw("isPortVlanId", "true");
  j.num("receivedPhysicalPackets", 0);
  j.close('}');
}

// A VIOS's trunk adapter, which carries the keys of an LPAR's.
void viosVeth(Json& j, std::string loc, int64_t vlan, int64_t vswitch, int64_t viosID,
              const SimTraffic& t) {
  hmc::VirtualEthernetAdapter a;
  a.PhysicalLocation = std::move(loc);
  a.VLANID = vlan;
  a.VSwitchID = vswitch;
  a.VIOSID = viosID;
  veth(j, a, t);
}

// An SR-IOV port's keys, its errors within its sample's packets.
template <class P>
void sriovRecord(Json& j, const P& p, double f) {
  // The traffic is sampled before the errors because its scaled packet counts are their upper
  // limit.
  const SimTraffic t = trafficSample(valuesOf(p.Traffic), f);
  const hmc::ErrorCounters<double> e = valuesOf(p.Errors);
  // record picks each group by type, so the order of the two samples does not matter. At factor 1
  // errorSample returns the errors as they stand, without the limit, so the model's own errors
  // must already lie within its packets.
  j.record(p, t,
           hmc::ErrorCounters<double>{errorSample(e.ErrorsIn, t.ReceivedPackets, f),
                                      errorSample(e.ErrorsOut, t.SentPackets, f)});
}

void sriovPorts(Json& j, const std::vector<hmc::SRIOVLogicalPort>& ports, double f) {
  j.open("sriovLogicalPorts", '[');
  for (const hmc::SRIOVLogicalPort& p : ports) {
    j.open("", '{');
    sriovRecord(j, p, f);
    j.str("physicalDrcIndex", "553713688");
    j.str("configurationType", "Ethernet");
    j.close('}');
  }
  j.close(']');
}

// A record's object with its counters sampled.
template <class R, class... S>
void entry(Json& j, const R& r, const S&... samples) {
  j.open("", '{');
  j.record(r, samples...);
  j.close('}');
}

// A trunk adapter in a SEA's slot: a packet a second one way, two the other.
constexpr SimTraffic kTrunkTraffic{1, 2, 90, 180, 0};

// One factor moves all the sampled figures of a VIOS, so they rise and fall together. The sample
// time is needed only to look up a VLAN that appears in a single sample.
void vios(Json& j, const SimVIOS& v, double f, TimePoint sampledAt) {
  const hmc::VIOSMemoryMetrics& mem = v.Memory;
  j.open("", '{');
  j.integer("id", v.ID);
  j.str("uuid", v.UUID);
  j.str("name", v.Name);
  j.str("state", v.State);
  j.integer("affinityScore", 100);
  j.open("memory", '{');
  // The assigned size stays fixed and the use moves by a tenth of the factor's distance from 1:
  // with f at 1.4, 4000 MB becomes 4160 MB, or the assigned size if that is smaller.
  j.figures(hmc::VIOSMemoryMetrics{mem.AssignedMB, memorySample(mem.UtilizedMB, mem.AssignedMB, f)});
  j.num(hmc::kPersistentMemoryKey, 0);
  j.close('}');
  processor(j, v.Processor, f);
  j.open("network", '{');
  j.raw("clientLpars", "[\"07F4342319494029801548C492523860\"]");
  j.open("genericAdapters", '[');
  for (const hmc::NetworkAdapter& a : v.Network) entry(j, a, trafficSample(a.Traffic, f));
  j.close(']');
  j.open("sharedAdapters", '[');
  for (const hmc::SharedAdapter& a : v.Shared) {
    j.open("", '{');
    j.record(a, trafficSample(a.Traffic, f));
    j.str("type", "sea");
    j.close('}');
  }
  j.close(']');
  // The trunk adapters in each SEA's slot carry its VLANs, the first one twice;
  // one adapter sits in a slot without a SEA, and "viosId" names another VIOS.
  j.open("virtualEthernetAdapters", '[');
  // Every SEA trunk in this sample shares these figures. At f of 1.4 the 30 packets received per
  // interval become 42, so 1.4 packets and 126 bytes a second, still 90 bytes a packet.
  const SimTraffic trunk = trafficSample(kTrunkTraffic, f);
  auto trunkAt = [&](std::string loc, int64_t vlan, int64_t vswitch, int64_t viosID) {
    viosVeth(j, std::move(loc), vlan, vswitch, viosID, trunk);
  };
  for (const hmc::SharedAdapter& a : v.Shared) {
    // Cuts off the port suffix, so a location ending in -V1-C5-T1 gives a slot ending in -V1-C5.
    // Without a -T the search finds nothing and the whole location is kept.
    std::string slot = a.PhysicalLocation.substr(0, a.PhysicalLocation.rfind("-T"));
    for (size_t i = 0; i < a.VLANs.size(); ++i) {
      // Ports count from 1: VLANs 10 and 20 sit at -T1 and -T2 of the slot.
      trunkAt(fmt::format("{}-T{}", slot, i + 1), a.VLANs[i], 0, v.ID + 100);
    }
    // The repeat differs from the first trunk in more than its place: it has no port suffix, sits
    // on virtual switch 1 and names this VIOS. A SEA without VLANs has nothing to repeat.
    if (!a.VLANs.empty()) trunkAt(slot, a.VLANs[0], 1, v.ID);
    const auto once = v.OneSampleVLANs.find(sampledAt);
    // Only the first SEA gets the extra VLAN, recognised by its address, which is why the loop
    // must use references. The lookup needs the exact time point, so a key that is off by a
    // fraction of a second never shows up.
    if (&a == &v.Shared[0] && once != v.OneSampleVLANs.end()) {
      // The port number carries on after the loop above: with two VLANs the extra one sits at -T3,
      // clear of the others.
      trunkAt(fmt::format("{}-T{}", slot, a.VLANs.size() + 1), once->second, 0, v.ID + 100);
    }
  }
  trunkAt(fmt::format("U0000.000.0000000-V{}-C99-T1", v.ID), 4094, 0, v.ID);
  for (const hmc::VIOSVirtualEthernetAdapter& t : v.Trunks) {
    viosVeth(j, t.PhysicalLocation, t.VLANID, t.VSwitchID, v.ID,
             trafficSample(valuesOf(t.Traffic), f));
  }
  j.close(']');
  sriovPorts(j, v.SRIOV, f);
  j.close('}');
  j.open("storage", '{');
  j.raw("clientLpars", "[]");
  j.open("genericPhysicalAdapters", '[');
  for (const hmc::PhysicalStorageAdapter& a : v.StorageAdapters) {
    entry(j, a, ioSample(valuesOf(a.IO), f));
  }
  j.close(']');
  // A VIOS's own vhost adapters name no VIOS.
  j.open("genericVirtualAdapters", '[');
  for (const hmc::VSCSIAdapter& a : v.VSCSIs) {
    j.open("", '{');
    j.recordWithout(&hmc::VSCSIAdapter::VIOSID, a, ioSample(a.IO, f));
    j.close('}');
  }
  j.close(']');
  j.open("fiberChannelAdapters", '[');
  for (const hmc::FiberChannelAdapter& a : v.FCs) entry(j, a, ioSample(a.IO, f));
  j.close(']');
  j.close('}');
  j.close('}');
}

// Start and end are both the document's own time, whatever the number of samples; the time of each
// sample stands in its sampleInfo. LPAR documents also carry the system's UUID and name here.
void utilInfo(Json& j, std::string_view uuid, std::string_view name, TimePoint at) {
  j.open("utilInfo", '{');
  j.str("version", "1.3.0");
  j.str("metricType", "Processed");
  j.integer("frequency", 30);
  j.str("startTimeStamp", sampleStamp(at));
  j.str("endTimeStamp", sampleStamp(at));
  j.str("uuid", uuid);
  j.str("name", name);
  j.raw("metricArrayOrder", "[\"AVG\"]");
  j.close('}');
}

void sampleInfo(Json& j, TimePoint t) {
  j.open("sampleInfo", '{');
  j.str("timeStamp", sampleStamp(t));
  j.integer("status", 0);
  j.close('}');
}

}  // namespace

std::string systemDocumentName(const SimSystem& s, TimePoint at, bool stale) {
  return docName("ManagedSystem", s.UUID, at, stale);
}

std::string lparDocumentName(const SimLPAR& l, TimePoint at, bool stale) {
  return docName("LogicalPartition", l.UUID, at, stale);
}

std::string writeSystemPCMFeed(const SimSystem& s, TimePoint at) {
  Out o;
  feedHead(o, s.UUID, "ManagedSystem " + s.UUID, at);
  // The newest document first, LPAR feeds (published later) after it and the
  // older document last, so neither order nor the latest entry decides.
  feedEntry(o, "b92c34bf-2a98-4ead-b217-eb3dbd77850a", systemDocumentName(s, at, false), at,
            "application/json", "/rest/api/pcm/ProcessedMetrics/" + systemDocumentName(s, at, false));
  lparFeedEntries(o, s, at);
  feedEntry(o, "c0b13428-d976-4767-a76c-01949216887b", systemDocumentName(s, at, true),
            at - kStaleAge, "application/json",
            "/rest/api/pcm/ProcessedMetrics/" + systemDocumentName(s, at, true));
  fmt::format_to(std::back_inserter(o), "</feed>\n");
  return fmt::to_string(o);
}

// The same layout as docName, but the caller chooses both ends instead of getting a fixed span of
// two hours.
std::string rangeDocumentName(std::string_view kind, std::string_view uuid, TimePoint first,
                              TimePoint last) {
  return fmt::format("{}_{}_{}_{}_30.json", kind, uuid, compact(first), compact(last));
}

// A null l asks for the system's feed, and only that one lists the LPAR feeds. The document name
// is taken as given and serves as both title and link.
std::string writePCMRangeFeed(const SimSystem& s, const SimLPAR* l, std::string_view document,
                              TimePoint at) {
  Out o;
  if (l) {
    feedHead(o, l->UUID, "LogicalPartition " + l->UUID, at);
  } else {
    feedHead(o, s.UUID, "ManagedSystem " + s.UUID, at);
  }
  feedEntry(o, "b92c34bf-2a98-4ead-b217-eb3dbd77850a", document, at, "application/json",
            "/rest/api/pcm/ProcessedMetrics/" + std::string(document));
  if (!l) lparFeedEntries(o, s, at);
  fmt::format_to(std::back_inserter(o), "</feed>\n");
  return fmt::to_string(o);
}

std::string writeLPARPCMFeed(const SimSystem& s, const SimLPAR& l, TimePoint at) {
  Out o;
  feedHead(o, l.UUID, "LogicalPartition " + l.UUID, at);
  // Here the stale document comes first and the current one last, the reverse of the system feed,
  // so a reader must go by the published time and not by position.
  feedEntry(o, "0ab1c2d3-0000-4000-8000-000000000001", lparDocumentName(l, at, true), at - kStaleAge,
            "application/json", "/rest/api/pcm/ProcessedMetrics/" + lparDocumentName(l, at, true));
  feedEntry(o, "0ab1c2d3-0000-4000-8000-000000000002", lparDocumentName(l, at, false), at,
            "application/json", "/rest/api/pcm/ProcessedMetrics/" + lparDocumentName(l, at, false));
  fmt::format_to(std::back_inserter(o), "</feed>\n");
  return fmt::to_string(o);
}

namespace {

// The system's processors, memory and pools of one sample (systemSample).
void serverUtil(Json& j, const SimSystem& s, const SystemSample& sample, double f) {
  j.open("serverUtil", '{');
  j.open("processor", '{');
  j.figures(sample.Processor);
  j.close('}');
  j.open("memory", '{');
  j.figures(sample.Memory);
  // Taken from the system and not from the sample, so it is the same in every sample.
  j.num(hmc::kPersistentMemoryKey, s.VirtualPersistentMB);
  j.close('}');
  j.open("physicalProcessorPool", '{');
  j.figures(sample.PhysicalPool);
  j.close('}');
  j.open("sharedProcessorPool", '[');
  for (const hmc::SharedProcessorPool& p : sample.SharedPools) {
    // The pool already belongs to this sample, so its own units are passed as they are; applying f
    // here would scale them twice.
    entry(j, p, p.Units);
  }
  j.close(']');
  j.open("network", '{');
  j.open("sriovAdapters", '[');
  for (const hmc::SRIOVAdapter& a : s.SRIOVAdapters) {
    // The lambda is the writer that record uses for the adapter's array of ports. The adapter
    // itself needs no counter sample.
    entry(j, a, [&](const hmc::SRIOVPhysicalPort& p) {
      j.open("", '{');
      sriovRecord(j, p, f);
      j.close('}');
    });
  }
  j.close(']');
  j.close('}');
  j.close('}');
}

}  // namespace

std::string writeSystemPCMDocument(const SimSystem& s, int samples, TimePoint at, bool stale) {
  // The offset makes even the newest sample of a stale document count as aged. Age 0 is the case
  // in which sampleFactor returns exactly 1 and the model's figures appear unchanged.
  return writeSystemPCMSamples(s, samples, at, stale ? kStaleSamples : 0);
}

std::string writeSystemPCMSamples(const SimSystem& s, int samples, TimePoint at, int newestAge) {
  Json j;
  // Only a size estimate to save regrowth; the buffer still grows when a document needs more.
  j.o.reserve(4096 + size_t(samples) * s.VIOS.size() * 6000);
  j.open("", '{');
  j.open("systemUtil", '{');
  utilInfo(j, s.UUID, s.Name, at);
  j.open("utilSamples", '[');
  for (int k = 0; k < samples; ++k) {
    // With three samples and a newest age of 0, k runs through ages 2, 1 and 0, at 60, 30 and 0
    // seconds before the document's time.
    const int age = sampleAge(k, samples, newestAge);
    j.open("", '{');
    j.str("sampleType", "ManagedSystem");
    // The newest age does not enter here: at is already the time of this document's last sample,
    // and the age only selects the factor.
    const TimePoint sampledAt = at - std::chrono::seconds(30 * (samples - 1 - k));
    const double f = entityFactor(s, s.UUID, sampledAt, age);
    // Gets the same time and age as the factors around it, so all figures in the sample describe
    // one moment.
    const SystemSample sample = systemSample(s, sampledAt, age);
    sampleInfo(j, sampledAt);
    j.open("systemFirmwareUtil", '{');
    j.figures(sample.Firmware);
    j.close('}');
    serverUtil(j, s, sample, f);
    j.open("viosUtil", '[');
    // Each VIOS has a factor salted with its own UUID, so they do not all move in step with each
    // other or with the system.
    for (const SimVIOS& v : s.VIOS) vios(j, v, entityFactor(s, v.UUID, sampledAt, age), sampledAt);
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.close('}');
  j.close('}');
  return fmt::to_string(j.o);
}

std::string writeLPARPCMDocument(const SimSystem& s, const SimLPAR& l, int samples, TimePoint at,
                                 bool stale) {
  return writeLPARPCMSamples(s, l, samples, at, stale ? kStaleSamples : 0);
}

std::string writeLPARPCMSamples(const SimSystem& s, const SimLPAR& l, int samples, TimePoint at,
                                int newestAge) {
  Json j;
  j.open("", '{');
  j.open("systemUtil", '{');
  utilInfo(j, s.UUID, s.Name, at);
  j.open("utilSamples", '[');
  for (int k = 0; k < samples; ++k) {
    const TimePoint sampledAt = at - std::chrono::seconds(30 * (samples - 1 - k));
    // An LPAR that is not running gets 0, which turns its processor use, traffic and I/O to zero
    // while its adapters and entitlement stay in the document.
    const double f = lparFactor(s, l, sampledAt, sampleAge(k, samples, newestAge));
    j.open("", '{');
    j.str("sampleType", "LogicalPartition");
    sampleInfo(j, sampledAt);
    j.open("lparsUtil", '[');
    j.open("", '{');
    j.integer("id", l.ID);
    j.str("uuid", l.UUID);
    j.str("name", l.Name);
    j.str("state", l.State);
    j.str("type", l.Type);
    j.str("osType", l.OSType);
    j.integer("affinityScore", 97);
    j.open("memory", '{');
    // Memory does not follow the factor: a running LPAR shows the model's figures in every sample,
    // any other a default-constructed group.
    j.figures(lparMemory(l));
    j.close('}');
    processor(j, l.Processor, f);
    j.open("network", '{');
    j.open("virtualEthernetAdapters", '[');
    for (const hmc::VirtualEthernetAdapter& e : l.Network) veth(j, e, trafficSample(e.Traffic, f));
    j.close(']');
    sriovPorts(j, l.SRIOV, f);
    j.close('}');
    j.open("storage", '{');
    j.open("genericVirtualAdapters", '[');
    for (const hmc::VSCSIAdapter& a : l.VSCSIs) entry(j, a, ioSample(a.IO, f));
    j.close(']');
    j.open("virtualFiberChannelAdapters", '[');
    for (const hmc::VirtualFiberChannelAdapter& a : l.VFCs) entry(j, a, ioSample(a.IO, f));
    j.close(']');
    j.close('}');
    j.close('}');
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.close('}');
  // Belongs to the root object, so it must come after systemUtil is closed and before the last
  // close.
  j.raw("errorInfo", "[]");
  j.close('}');
  return fmt::to_string(j.o);
}

std::string writePreferences(const SimSystem& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // Written in the order and with the attributes a real HMC uses.
  auto monitor = [&](const char* name, const char* attrs, std::optional<bool> on) {
    // An unset option leaves out the whole element, which differs from one that is present and
    // says false. The line break is part of the text, so a missing element leaves no blank line.
    return on ? fmt::format("    <{0} {1}>{2}</{0}>\n", name, attrs, b(*on)) : std::string();
  };
  // The placeholders are numbered because the UUID appears three times and the monitor elements, 5
  // to 8, are passed last but stand before number 4. A new argument belongs at the end, or the
  // numbers must move with it.
  return fmt::format(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
      "xmlns:ns2=\"http://a9.com/-/spec/opensearch/1.1/\" "
      "xmlns:ns3=\"http://www.w3.org/1999/xhtml\">\n"
      "    <id>{0}</id>\n"
      "    <title type=\"text\">Performance and Capacity Monitoring Preferences</title>\n"
      "    <link rel=\"self\" href=\"{1}/rest/api/pcm/ManagedSystem/{0}/preferences\"/>\n"
      "    <entry>\n        <id>103bfcca-ea8f-48bc-b946-e8928343a6f7</id>\n"
      "        <title type=\"text\">Performance and Capacity Monitoring Preferences</title>\n"
      "        <content type=\"application/xml\">\n"
      "            <ManagedSystemPcmPreference:ManagedSystemPcmPreference "
      "xmlns:ManagedSystemPcmPreference=\"http://www.ibm.com/xmlns/systems/power/firmware/pcm/mc/2012_10/\" "
      "xmlns=\"http://www.ibm.com/xmlns/systems/power/firmware/pcm/mc/2012_10/\" schemaVersion=\"V1_0\">\n"
      "    <Metadata>\n        <Atom>\n            <AtomID>{0}</AtomID>\n        </Atom>\n    </Metadata>\n"
      "    <SystemName kb=\"ROR\" kxe=\"false\">{2}</SystemName>\n"
      "    <EnergyMonitoringCapable kb=\"ROO\" kxe=\"false\">{3}</EnergyMonitoringCapable>\n"
      "{5}{6}{7}{8}"
      "    <EnergyMonitorEnabled kb=\"UOD\" kxe=\"false\">{4}</EnergyMonitorEnabled>\n"
      "</ManagedSystemPcmPreference:ManagedSystemPcmPreference>\n"
      "        </content>\n    </entry>\n</feed>\n",
      s.UUID, kOrigin, s.Name, b(s.EnergyMonitoringCapable), b(s.EnergyMonitorEnabled),
      monitor("LongTermMonitorEnabled", "kb=\"UOD\" kxe=\"false\"", s.LongTermMonitorEnabled),
      monitor("AggregationEnabled", "kxe=\"false\" kb=\"UOD\"", s.AggregationEnabled),
      monitor("ShortTermMonitorEnabled", "kxe=\"false\" kb=\"UOD\"", s.ShortTermMonitorEnabled),
      monitor("ComputeLTMEnabled", "ksv=\"V1_1_0\" kb=\"UOD\" kxe=\"false\"", s.ComputeLTMEnabled));
}

// Both stamps are the same time, as the document holds a single sample. The prefix sets the name
// apart from the processed metrics, whose link path it shares.
std::string energyDocumentName(const SimSystem& s, TimePoint at) {
  return fmt::format("EnergyMetrics_ManagedSystem_{}_{}_{}_30.json", s.UUID, compact(at),
                     compact(at));
}

std::string writeEnergyFeed(const SimSystem& s, TimePoint at) {
  Out o;
  feedHead(o, s.UUID, "ManagedSystem " + s.UUID, at);
  feedEntry(o, "2cc84aa2-a774-40bb-b710-9b6612a8ae90", energyDocumentName(s, at), at,
            "application/json", "/rest/api/pcm/ProcessedMetrics/" + energyDocumentName(s, at));
  fmt::format_to(std::back_inserter(o), "</feed>\n");
  return fmt::to_string(o);
}

// The readings are written as given, with no factor applied. Zeros still alternate between [0] and
// [null], so a temperature of zero may come out as null.
std::string writeEnergyDocument(const SimSystem& s, const SimEnergy& e, TimePoint at) {
  Json j;
  j.open("", '{');
  j.open("systemUtil", '{');
  utilInfo(j, s.UUID, s.Name, at);
  j.open("utilSamples", '[');
  j.open("", '{');
  j.str("sampleType", "ManagedSystem");
  sampleInfo(j, at);
  j.open("energyUtil", '{');
  j.open("powerUtil", '{');
  j.num("powerReading", e.PowerWatts);
  j.close('}');
  j.open("thermalUtil", '{');
  // The pairs hold pointers so that the sensor lists are not copied. All three pairs must have one
  // type for the braced list to compile, so the lists must share theirs.
  for (const auto& [key, sensors] : {std::pair{"inletTemperatures", &e.Inlet},
                                     std::pair{"cpuTemperatures", &e.CPU},
                                     std::pair{"baseboardTemperatures", &e.Baseboard}}) {
    // The key is written even when there are no sensors, with an empty array.
    j.open(key, '[');
    for (const SimSensor& t : *sensors) {
      j.open("", '{');
      j.str("entityId", t.EntityID);
      j.str("entityInstance", t.EntityInstance);
      j.num("temperatureReading", t.Celsius);
      j.close('}');
    }
    j.close(']');
  }
  j.close('}');
  j.close('}');
  j.close('}');
  j.close(']');
  j.close('}');
  j.close('}');
  return fmt::to_string(j.o);
}

}  // namespace vantrel::hmcsim
