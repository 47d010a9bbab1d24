// Tests of the processed-metrics readers: the feed's newest document, the
// document link, and the strict reading of system and LPAR documents.
#include "internal/hmc/pcm.h"

#include <gtest/gtest.h>

#include <cctype>

namespace vantrel::hmc {
namespace {

// The links are inserted as raw XML and nothing is escaped, so callers must pass text that is
// already valid markup.
std::string entry(const std::string& published, const std::string& links) {
  return "<entry><published>" + published + "</published>" + links + "</entry>";
}
// Attribute values are inserted unescaped as well: an "&" in href would have to be written as
// "&amp;", as the prefixed case of the table does.
std::string link(const std::string& type, const std::string& href) {
  return R"(<link rel="alternate" type=")" + type + R"(" href=")" + href + R"("/>)";
}
// The default namespace on the root covers the entries and links inside it, so they need no
// prefix. The case with prefixed elements is written out by hand for that reason.
std::string feed(const std::string& entries) {
  return R"(<feed xmlns="http://www.w3.org/2005/Atom"><id>f</id>)" + entries + "</feed>";
}

// Entries compete by instant, not by text: 13:30 at +02:00 is 11:30Z and loses to 12:00Z, which
// loses to 12:00:00.5Z. On a tie the first entry stays, but within one entry the last JSON link
// wins. Entries with unreadable times matter only when no JSON link has a readable one.
TEST(LatestJSONLink, ChoosesNewestEntry) {
  struct Case {
    const char* name;
    std::string feed;
    // An empty want stands for a feed without a usable link. That is a success, not an error,
    // which is how a caller can tell no data from a broken feed.
    std::string want;
  } cases[] = {
      {"newest by instant across offsets",
       feed(entry("2024-05-01T12:00:00Z", link("application/json", "/a")) +
            entry("2024-05-01T13:30:00+02:00", link("application/json", "/b")) +  // 11:30Z
            entry("2024-05-01T12:00:00.5Z", link("application/json", "/c"))),
       "/c"},
      {"equal times keep the earlier",
       feed(entry("2024-05-01T12:00:00Z", link("application/json", "/a")) +
            entry("2024-05-01T14:00:00+02:00", link("application/json", "/b"))),
       "/a"},
      {"two JSON links give the later",
       feed(entry("2024-05-01T12:00:00Z",
                  link("application/json", "/a1") + link("application/atom+xml", "/x") +
                      link("application/json", "/a2"))),
       "/a2"},
      {"unreadable times fall back to the last JSON link",
       feed(entry("yesterday", link("application/json", "/a")) +
            entry(" 2024-05-01T12:00:00Z", link("application/json", "/b")) +
            entry("2024-05-01T12:00:00Z", link("application/atom+xml", "/feed"))),
       "/b"},
      {"a readable time beats the fallback",
       feed(entry("2024-05-01T12:00:00Z", link("application/json", "/a")) +
            entry("bad", link("application/json", "/b"))),
       "/a"},
      {"upper-case type and empty href are no links",
       feed(entry("2024-05-01T12:00:00Z", link("APPLICATION/JSON", "/a")) +
            entry("2024-05-01T13:00:00Z", link("application/json", ""))),
       ""},
      {"only atom links", feed(entry("2024-05-01T12:00:00Z", link("application/atom+xml", "/f"))),
       ""},
      {"no entries", feed(""), ""},
      {"prefixed elements",
       R"(<a:feed xmlns:a="http://www.w3.org/2005/Atom"><a:entry><a:published>2024-05-01T12:00:00Z</a:published>)"
       R"(<a:link type="application/json" href="https://h:1/p?q=1&amp;r=2"/></a:entry></a:feed>)",
       "https://h:1/p?q=1&r=2"},
  };
  // Parsing has to succeed in every row, also where the times are unreadable: a bad time lowers an
  // entry's rank but doesn't fail the feed.
  for (const Case& c : cases) {
    Result<std::string> r = latestJSONLink(c.feed);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The three bodies fail for different reasons: no document at all, elements that are never closed,
// and well-formed XML whose root is an entry rather than a feed.
TEST(LatestJSONLink, BadFeedFails) {
  for (std::string body : {std::string(""), std::string("<feed><entry>"), std::string("<entry/>")}) {
    Result<std::string> r = latestJSONLink(body);
    ASSERT_FALSE(r.ok()) << body;
    // The prefix tells which document could not be read. The simulator test for a malformed feed
    // expects the same text, so a change here has to be made there too.
    EXPECT_EQ(r.error().message().rfind("parsing the ProcessedMetrics Atom feed: ", 0), 0u);
  }
}

// An offset is subtracted to reach UTC, so 14:00 at +02:00 and 10:00 at -02:00 both give 12:00Z,
// 1714564800. The date must exist: 29 February passes in 2024 and fails in 2023. The "T", a zone
// with a colon and a digit after the decimal point are required, and trailing text is refused.
TEST(ParseRFC3339, Table) {
  struct Case {
    const char* text;
    bool ok;
    // Whole seconds since the Unix epoch. A fraction such as .123456789 leaves them unchanged, and
    // rows with ok false don't use the value.
    int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2024-05-01T12:00:00Z", true, 1714564800},
      {"2024-05-01T14:00:00+02:00", true, 1714564800},
      {"2024-05-01T10:00:00.123456789-02:00", true, 1714564800},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2024-05-01 12:00:00Z", false, 0},
      {"2024-05-01T12:00:00", false, 0},
      {"2024-05-01T12:00:00+0200", false, 0},
      {"2024-05-01T24:00:00Z", false, 0},
      {"2024-05-01T12:00:00.Z", false, 0},
      {"2024-05-01T12:00:00Z ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::optional<Instant> t = parseRFC3339(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // Both conditions are needed: the first keeps a failed parse from being dereferenced, the
    // second skips the placeholder 0 of rows that should have failed.
    if (t && c.ok) {
      EXPECT_EQ(t->seconds, c.seconds) << c.text;
    }
  }
}

// Scheme, host, port and fragment are dropped, so the request goes to the HMC the client is
// connected to whatever host the link names. A missing path becomes "/", and a relative one gets a
// leading slash. A space in the path is escaped while an existing "%41" stays, and dot segments
// are not resolved.
TEST(RequestURI, KeepsPathAndQueryOnly) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://10.0.0.1:12443/rest/api/pcm/ProcessedMetrics/MS_x_20200807T082500+0200_30.json",
       "/rest/api/pcm/ProcessedMetrics/MS_x_20200807T082500+0200_30.json"},
      {"https://other.example:9999/doc.json?a=1&b=%3A#frag", "/doc.json?a=1&b=%3A"},
      {"/rest/doc.json", "/rest/doc.json"},
      {"https://host", "/"},
      {"//host:1/p", "/p"},
      {"/a b/%41", "/a%20b/%41"},
      {"doc.json", "/doc.json"},
      // The query as written: a stray "%" and an empty query stay.
      {"/p?x=%4&y=%zz", "/p?x=%4&y=%zz"},
      {"/p?", "/p?"},
      {"/a/../b/./c", "/a/../b/./c"},
  };
  // The result must be a success before it is dereferenced; the link in the message identifies the
  // row.
  for (const Case& c : cases) {
    Result<std::string> r = requestURI(c.link);
    ASSERT_TRUE(r.ok()) << c.link << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.link;
  }
  // A bad escape is refused in the path although the table accepts the same "%zz" in a query, and
  // so is a control character such as a newline.
  for (const char* bad : {"/p/%zz", "/p\n"}) {
    EXPECT_FALSE(requestURI(bad).ok()) << bad;
  }
}

// The start time is written in UTC to the second, and each colon becomes "%3A" as form encoding
// demands. The function takes the start instant itself; the caller subtracts the look-back.
TEST(PCMQuery, OneHourBackFormEncoded) {
  auto now = std::chrono::system_clock::from_time_t(1714564800);  // 2024-05-01T12:00:00Z
  // pcmLookback has to be one hour for this to hold: 12:00:00Z less one hour is 11:00:00Z.
  EXPECT_EQ(pcmQueryFrom(now - pcmLookback), "StartTS=2024-05-01T11%3A00%3A00Z");
  // A start that isn't a whole hour back shows that minutes and seconds are carried through and
  // not rounded.
  EXPECT_EQ(pcmQueryFrom(now - std::chrono::seconds(1)), "StartTS=2024-05-01T11%3A59%3A59Z");
}

// The sample times the HMC writes, to the instant the next query starts from.
TEST(PCMQuery, SampleTimesInUTC) {
  // Every accepted row is the same instant written in another zone: 13:00 less 1 h, 14:00 less 2
  // h, and 07:30 plus 4 h 30 min are all 12:00Z.
  const auto noon = std::chrono::system_clock::from_time_t(1714564800);  // 2024-05-01T12:00:00Z
  struct Case {
    const char* text;
    std::optional<std::chrono::system_clock::time_point> want;
  };
  // This parser is more lenient than parseRFC3339: it takes an offset without a colon, such as
  // "+0100", which the sample times use. A zone is still required, an offset of hours alone is
  // refused, and the fraction .750 is cut off rather than rounded up.
  const Case cases[] = {
      {"2024-05-01T13:00:00+0100", noon},
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T07:30:00-0430", noon},
      {"2024-05-01T12:00:00.750Z", noon},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00+01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSampleInstant(c.text), c.want) << c.text;
}

// Pins the small pure functions that the document readers build on, so that a broken rule shows
// here by itself before it shows in a whole record.
TEST(SmallRules, SlotVPCountVLANsSelect) {
  // A slot is the location without its trailing port part. A location without one is its own slot,
  // and only the last part is removed: "U1-T1-C2-T4" keeps its inner "-T1". Adapters on different
  // ports of one slot thus share a slot name.
  EXPECT_EQ(adapterSlot("U1234.001.ABC1234-V1-C3-T1"), "U1234.001.ABC1234-V1-C3");
  EXPECT_EQ(adapterSlot("U1234.001.ABC1234-V1-C3"), "U1234.001.ABC1234-V1-C3");
  EXPECT_EQ(adapterSlot("U1-T1-C2-T4"), "U1-T1-C2");
  // The arguments are the current and the maximum count. The maximum is used only when the current
  // count is 0, and 0 remains when both are 0.
  EXPECT_EQ(viosVPCount(0, 4), 4);
  EXPECT_EQ(viosVPCount(2, 4), 2);
  EXPECT_EQ(viosVPCount(0, 0), 0);
  // Several trunk adapters may carry the same VLAN, so the ids are sorted and each is kept once.
  EXPECT_EQ(sortedVLANs({20, 10, 20}), (std::vector<int64_t>{10, 20}));

  // An exact match wins, and the first of equal ones is taken: index 1, not 2.
  EXPECT_EQ(selectLPAR({"a", "B", "B"}, "B"), std::optional<size_t>(1));
  EXPECT_EQ(selectLPAR({"a", "c"}, "b"), std::nullopt);
  // This is no case-insensitive match. With a single entry that entry is used whatever its UUID;
  // add a second, as in the next line, and nothing is chosen.
  EXPECT_EQ(selectLPAR({"A"}, "a"), std::optional<size_t>(0));
  EXPECT_EQ(selectLPAR({"A", "x"}, "a"), std::nullopt);
  EXPECT_EQ(selectLPAR({}, "a"), std::nullopt);
}

// A system document: two samples; the VLAN 30 of VIOS 1 appears only in the
// first; VIOS 2 has an adapter in a slot of the same name that must not count.
constexpr char kSystemDoc[] = R"({
  "systemUtil": {
    "utilInfo": {"version": "1.3.0", "metricArrayOrder": ["AVG"]},
    "utilSamples": [
      {"sampleInfo": {"timeStamp": "2024-05-01T11:59:30+0000", "status": 0},
       "serverUtil": {"processor": {"totalProcUnits": [1]}},
       "viosUtil": [{"id": 1, "network": {"virtualEthernetAdapters": [
          {"physicalLocation": "U1234.001.ABC1234-V1-C3-T1", "vlanId": 30, "vswitchId": 0}]}}]},
      {"sampleType": "ManagedSystem",
       "sampleInfo": {"timeStamp": "2024-05-01T12:00:00+0000", "status": 1},
       "serverUtil": {
         "processor": {"totalProcUnits": [24.0], "utilizedProcUnits": [5, 7],
                       "availableProcUnits": [], "configurableProcUnits": null},
         "memory": {"totalMem": [1048576], "availableMem": [null, 3], "configurableMem": [1000.5],
                    "assignedMemToLpars": [40960]},
         "sharedProcessorPool": [{"id": 0, "name": "DefaultPool"}]},
       "viosUtil": [
         {"id": 1, "uuid": "V-1", "name": "vios1", "state": "Running", "affinityScore": 100,
          "memory": {"assignedMem": [4096], "utilizedMem": [3089]},
          "processor": {"weight": 0, "mode": "share_idle_procs", "maxVirtualProcessors": [4],
                        "currentVirtualProcessors": [0], "maxProcUnits": [2], "entitledProcUnits": [1],
                        "utilizedProcUnits": [0.5], "utilizedCappedProcUnits": [0.25],
                        "utilizedUncappedProcUnits": [0.125], "idleProcUnits": [0.5]},
          "network": {
            "clientLpars": ["A"],
            "genericAdapters": [{"id": "ent0", "type": "physical", "physicalLocation": "U78D2-P1-C7-T2",
                                 "receivedPackets": [1], "sentPackets": [2], "receivedBytes": [3],
                                 "sentBytes": [4], "droppedPackets": [5], "transferredBytes": [9]}],
            "sharedAdapters": [{"id": "ent5", "type": "sea", "physicalLocation": "U1234.001.ABC1234-V1-C3-T1",
                                "bridgedAdapters": ["ent0", "ent4"], "receivedPackets": [6],
                                "sentPackets": [7], "receivedBytes": [8], "sentBytes": [9],
                                "droppedPackets": [10]},
                               {"id": "ent6", "physicalLocation": "U1234.001.ABC1234-V1-C9-T1"}],
            "virtualEthernetAdapters": [
              {"physicalLocation": "U1234.001.ABC1234-V1-C3-T1", "vlanId": 20, "vswitchId": 0, "viosId": 7,
               "isPortVlanId": true, "receivedPackets": [1]},
              {"physicalLocation": "U1234.001.ABC1234-V1-C3-T2", "vlanId": 10},
              {"physicalLocation": "U1234.001.ABC1234-V1-C3", "vlanId": 20}],
            "sriovLogicalPorts": [{"drcIndex": "6543", "physicalPortId": 0}]},
          "storage": {
            "genericPhysicalAdapters": [{"id": "usbhc0"}],
            "fiberChannelAdapters": [{"id": "fcs0", "wwpn": "100000109b89aca8", "physicalLocation": "U78D2-P1-C2-T1",
                                      "numOfPorts": 5, "numOfReads": [1.5], "numOfWrites": [2.5],
                                      "readBytes": [3.5], "writeBytes": [4.5], "runningSpeed": [16],
                                      "transmittedBytes": [8]}],
            "genericVirtualAdapters": [{"id": "vhost0", "type": "virtual", "physicalLocation": "U9009-V1-C3",
                                        "viosId": 1, "numOfReads": [1], "numOfWrites": [2], "readBytes": [3],
                                        "writeBytes": [4], "transmittedBytes": [null]}]}},
         {"id": 2, "uuid": "V-2", "name": "vios2",
          "processor": {"currentVirtualProcessors": [2], "maxVirtualProcessors": [4]},
          "network": {"sharedAdapters": [{"id": "ent5", "physicalLocation": "U1234.001.ABC1234-V1-C2-T1"}],
                      "virtualEthernetAdapters": [{"physicalLocation": "U1234.001.ABC1234-V1-C3-T1", "vlanId": 99}]}},
         null
       ]}
    ]
  }
})";

// The record comes from the second sample. The first contributes nothing but its VLAN id 30, so
// its totalProcUnits of 1 must not show up in place of 24.
TEST(ParseProcessedMetrics, FillsTheLastSample) {
  Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(kSystemDoc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const SystemMetrics& m = **r;
  EXPECT_EQ(m.Timestamp, "2024-05-01T12:00:00+0000");
  EXPECT_EQ(m.Processor.TotalUnits, 24);
  // The array is [5, 7] and the first element is the value; the others are checked for type but
  // not used.
  EXPECT_EQ(m.Processor.UtilizedUnits, 5);
  // Present but without a number: the empty array here and the null of the next figure both read
  // as 0.
  EXPECT_EQ(m.Processor.AvailableUnits, 0);
  EXPECT_EQ(m.Processor.ConfigurableUnits, 0);
  EXPECT_EQ(m.Memory.TotalMB, 1048576);
  EXPECT_EQ(m.Memory.AvailableMB, 0);  // [null, 3]: the first element decides
  EXPECT_EQ(m.Memory.ConfigurableMB, 1000.5);
  EXPECT_EQ(m.Memory.AssignedToLparsMB, 40960);
  // The document lists two VIOSes and a null. The null counts as an entry, so positions in the
  // record match those in the document.
  ASSERT_EQ(m.VIOS.size(), 3u);

  const VIOSMetrics& v = m.VIOS[0];
  EXPECT_EQ(v.ID, 1);
  EXPECT_EQ(v.UUID, "V-1");
  EXPECT_EQ(v.Name, "vios1");
  EXPECT_EQ(v.State, "Running");
  EXPECT_EQ(v.Memory.AssignedMB, 4096);
  EXPECT_EQ(v.Memory.UtilizedMB, 3089);
  EXPECT_EQ(v.Processor.Units.UtilizedUnits, 0.5);
  EXPECT_EQ(v.Processor.Units.EntitledUnits, 1);
  EXPECT_EQ(v.Processor.Units.MaxUnits, 2);
  EXPECT_EQ(v.Processor.Units.IdleUnits, 0.5);
  EXPECT_EQ(v.Processor.Units.UtilizedCappedUnits, 0.25);
  EXPECT_EQ(v.Processor.Units.UtilizedUncappedUnits, 0.125);
  EXPECT_EQ(v.Processor.VirtualProcessors, 4);  // current 0 falls back to the maximum

  // Only genericAdapters go into Network. The shared and virtual adapters of the same VIOS have
  // lists of their own, so the size stays 1.
  ASSERT_EQ(v.Network.size(), 1u);
  EXPECT_EQ(v.Network[0].ID, "ent0");
  EXPECT_EQ(v.Network[0].Type, "physical");
  EXPECT_EQ(v.Network[0].PhysicalLocation, "U78D2-P1-C7-T2");
  EXPECT_EQ(v.Network[0].Traffic.ReceivedPackets, 1);
  EXPECT_EQ(v.Network[0].Traffic.SentPackets, 2);
  EXPECT_EQ(v.Network[0].Traffic.ReceivedBytes, 3);
  EXPECT_EQ(v.Network[0].Traffic.SentBytes, 4);
  EXPECT_EQ(v.Network[0].Traffic.DroppedPackets, 5);

  // A shared adapter takes its VLANs from the virtual adapters of the same VIOS in the same slot.
  // ent5 sits at C3-T1, so the adapters at C3-T1, C3-T2 and plain C3 all belong to it.
  ASSERT_EQ(v.Shared.size(), 2u);
  const SharedAdapter& sea = v.Shared[0];
  EXPECT_EQ(sea.ID, "ent5");
  EXPECT_EQ(sea.BridgedAdapters, (std::vector<std::string>{"ent0", "ent4"}));
  // 20 twice and 10 from this sample, 30 from the earlier one; not VIOS 2's 99.
  EXPECT_EQ(sea.VLANs, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(sea.Traffic.ReceivedPackets, 6);
  EXPECT_EQ(sea.Traffic.SentPackets, 7);
  EXPECT_EQ(sea.Traffic.ReceivedBytes, 8);
  EXPECT_EQ(sea.Traffic.SentBytes, 9);
  EXPECT_EQ(sea.Traffic.DroppedPackets, 10);
  // ent6 is in slot C9, where no virtual adapter was listed in either sample, so it gets no VLANs.
  // It is still a record; a missing bridgedAdapters key likewise gives an empty list.
  EXPECT_TRUE(v.Shared[1].VLANs.empty());
  EXPECT_TRUE(v.Shared[1].BridgedAdapters.empty());

  ASSERT_EQ(v.Storage.FCs.size(), 1u);
  const FiberChannelAdapter& fc = v.Storage.FCs[0];
  EXPECT_EQ(fc.ID, "fcs0");
  EXPECT_EQ(fc.WWPN, "100000109b89aca8");
  EXPECT_EQ(fc.PhysicalLocation, "U78D2-P1-C2-T1");
  EXPECT_EQ(fc.NumOfPorts, 5);
  EXPECT_EQ(fc.IO.NumOfReads, 1.5);
  EXPECT_EQ(fc.IO.NumOfWrites, 2.5);
  EXPECT_EQ(fc.IO.ReadBytes, 3.5);
  EXPECT_EQ(fc.IO.WriteBytes, 4.5);
  EXPECT_EQ(fc.IO.TransmittedBytes, 8);
  EXPECT_EQ(fc.RunningSpeed, 16);
  // The entries of genericVirtualAdapters become the VSCSIs of the record.
  ASSERT_EQ(v.Storage.VSCSIs.size(), 1u);
  const VSCSIAdapter& vs = v.Storage.VSCSIs[0];
  EXPECT_EQ(vs.ID, "vhost0");
  EXPECT_EQ(vs.Type, "virtual");
  EXPECT_EQ(vs.PhysicalLocation, "U9009-V1-C3");
  EXPECT_EQ(vs.VIOSID, 1);
  EXPECT_EQ(vs.IO.NumOfReads, 1);
  EXPECT_EQ(vs.IO.NumOfWrites, 2);
  EXPECT_EQ(vs.IO.ReadBytes, 3);
  EXPECT_EQ(vs.IO.WriteBytes, 4);
  // The array is [null]: the first element decides, and a null reads as 0.
  EXPECT_EQ(vs.IO.TransmittedBytes, 0);

  // The current count of 2 is used although the maximum is 4; the maximum counts only when the
  // current one is 0.
  EXPECT_EQ(m.VIOS[1].Processor.VirtualProcessors, 2);
  EXPECT_TRUE(m.VIOS[1].Shared[0].VLANs.empty());  // its slot C2 has no adapter
  EXPECT_EQ(m.VIOS[2].ID, 0);                      // a null entry still makes a record
  EXPECT_EQ(m.VIOS[2].Processor.VirtualProcessors, 0);
}

// Each of these documents is valid JSON without a sample: an empty list, a null list, a missing
// key, an empty object and a bare null. They give success without a record, which must stay
// distinct from the failures of malformed text.
TEST(ParseProcessedMetrics, NoSampleIsNoRecord) {
  for (const char* doc : {R"({"systemUtil": {"utilSamples": []}})", R"({"systemUtil": {"utilSamples": null}})",
                          R"({"systemUtil": {}})", R"({})", "null"}) {
    Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(doc);
    ASSERT_TRUE(r.ok()) << doc << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << doc;
  }
}

// Wraps a VIOS entry (or a sample's other members) in a document whose last
// sample is well-formed, so that only the wrong type can fail it.
std::string systemDocWith(const std::string& firstSample) {
  // firstSample is pasted in as one raw element of the array, so it may be a non-object such as
  // "[]". The sample after it supplies the record.
  return R"({"systemUtil": {"utilSamples": [)" + firstSample +
         R"(, {"sampleInfo": {"timeStamp": "t"}, "viosUtil": [{"id": 1}]}]}})";
}

// Integers are refused as strings, fractions or exponents, and 9223372036854775808 is one more
// than int64_t can hold. Figures must be arrays of numbers: a bare 4096 fails, and so does [1,
// "2"], although only the first element would be used. A key such as sampleInfo.status is checked
// for type as well.
TEST(ParseProcessedMetrics, WrongTypesFailTheDocument) {
  const char* cases[] = {
      R"({"viosUtil": [{"id": "1"}]})",
      R"({"viosUtil": [{"id": 1.5}]})",
      R"({"viosUtil": [{"id": 1e2}]})",
      R"({"viosUtil": [{"id": 9223372036854775808}]})",
      R"({"viosUtil": [{"name": 7}]})",
      R"({"viosUtil": [{"memory": {"assignedMem": "4096"}}]})",
      R"({"viosUtil": [{"memory": {"assignedMem": 4096}}]})",
      R"({"viosUtil": [{"memory": {"assignedMem": [1, "2"]}}]})",
      R"({"viosUtil": [{"processor": []}]})",
      R"({"viosUtil": [{"network": {"virtualEthernetAdapters": [{"vswitchId": 1.5}]}}]})",
      R"({"viosUtil": [{"network": {"virtualEthernetAdapters": [{"sharedEthernetAdapterId": 3}]}}]})",
      R"({"viosUtil": [{"network": {"virtualEthernetAdapters": [{"viosId": "2"}]}}]})",
      R"({"viosUtil": [{"network": {"sharedAdapters": [{"bridgedAdapters": [1]}]}}]})",
      R"({"viosUtil": [{"network": {"genericAdapters": [7]}}]})",
      R"({"viosUtil": [{"storage": {"fiberChannelAdapters": [{"numOfPorts": [5]}]}}]})",
      R"({"viosUtil": [{"storage": {"genericVirtualAdapters": [{"viosId": true}]}}]})",
      R"({"viosUtil": {"id": 1}})",
      R"({"sampleInfo": {"status": "ok"}})",
      R"({"sampleInfo": {"timeStamp": 5}})",
      R"({"serverUtil": {"processor": {"totalProcUnits": [true]}}})",
      R"({"serverUtil": []})",
      R"([])",
      R"({"systemFirmwareUtil": {"assignedMem": 5}})",
      R"({"serverUtil": {"memory": {"virtualPersistentMem": "0"}}})",
      R"({"serverUtil": {"physicalProcessorPool": {"configuredProcUnits": [true]}}})",
      R"({"serverUtil": {"sharedProcessorPool": [{"id": "0"}]}})",
      R"({"serverUtil": {"sharedProcessorPool": [{"name": 0}]}})",
      R"({"serverUtil": {"sharedProcessorPool": {"id": 0}}})",
      R"({"serverUtil": {"network": {"sriovAdapters": [{"drcIndex": 553779219}]}}})",
      R"({"serverUtil": {"network": {"sriovAdapters": [{"physicalPorts": [{"id": 1.5}]}]}}})",
      R"({"serverUtil": {"network": {"sriovAdapters": [{"physicalPorts": [{"errorIn": 0}]}]}}})",
      R"({"viosUtil": [{"processor": {"weight": [128]}}]})",
      R"({"viosUtil": [{"processor": {"donatedProcUnits": "0"}}]})",
      R"({"viosUtil": [{"network": {"virtualEthernetAdapters": [{"sentBytes": 4}]}}]})",
      R"({"viosUtil": [{"network": {"sriovLogicalPorts": [{"physicalPortId": "0"}]}}]})",
      R"({"viosUtil": [{"network": {"sriovLogicalPorts": [{"clientPartitionUUID": 7}]}}]})",
      R"({"viosUtil": [{"network": {"sriovLogicalPorts": [{"errorOut": [[1]]}]}}]})",
      R"({"viosUtil": [{"storage": {"genericPhysicalAdapters": [{"type": 1}]}}]})",
      R"({"viosUtil": [{"storage": {"genericPhysicalAdapters": [{"numOfReads": 0}]}}]})",
  };
  for (const char* c : cases) {
    // Each case is read in the position of an earlier sample. That data is mostly not kept for the
    // record, but its types still have to be right.
    Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(systemDocWith(c));
    ASSERT_FALSE(r.ok()) << c;
    // The system and the LPAR reader use different prefixes, so the message alone shows which
    // document was refused.
    EXPECT_EQ(r.error().message().rfind("parsing the ProcessedMetrics JSON document: ", 0), 0u)
        << r.error().message();
  }
  // The same document with the right types reads.
  EXPECT_TRUE(parseProcessedMetrics(systemDocWith(R"({"viosUtil": [{"id": 1}]})")).ok());
}

// The reader's own messages follow ours: lower-case, no closing full stop.
TEST(ParseProcessedMetrics, MalformedDocumentsFail) {
  // 300 characters end inside the first sample, so this is a document that starts well and breaks
  // off, as after an interrupted transfer.
  const std::string cut = std::string(kSystemDoc).substr(0, 300);
  const std::string prefix = "parsing the ProcessedMetrics JSON document: ";
  // The last two are complete in outline but hold an invalid token: "tru" is no JSON literal, and
  // 1e999 is beyond the range of a double. The latter sits under a key unknown to the reader,
  // which shows that skipped values are checked too.
  for (std::string doc : {std::string(""), std::string("{"), cut,
                          std::string(R"({"systemUtil": {"utilSamples": [tru]}})"),
                          std::string(R"({"a": 1e999})")}) {
    Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(doc);
    ASSERT_FALSE(r.ok()) << doc;
    const std::string& m = r.error().message();
    ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
    // At least two characters must follow the prefix, because the check below reads the first two
    // of the reason.
    ASSERT_GT(m.size(), prefix.size() + 1) << m;
    // A capital only where an acronym starts.
    EXPECT_FALSE(std::isupper(m[prefix.size()]) && std::islower(m[prefix.size() + 1])) << m;
    // The message may be joined with other text by the caller, so a closing full stop would end up
    // in the middle of a line.
    EXPECT_NE(m.back(), '.') << m;
  }
}

// Invalid UTF-8 anywhere in a document (a VIOS named in Latin-1) is read as
// U+FFFD: the document keeps its series, with valid labels.
TEST(ParseProcessedMetrics, InvalidUTF8IsReadAsReplacementCharacters) {
  // The bad bytes stand in three places: a timestamp, a name and a key the reader doesn't use. The
  // last is a lead byte right before the closing quote; it must not swallow that quote. The
  // literal is split before "1" because a hex escape takes in all hex digits that follow, so
  // "\xff1" would be a different escape.
  Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(
      "{\"systemUtil\": {\"utilSamples\": [{\"sampleInfo\": {\"timeStamp\": \"t\xe9\"}, "
      "\"viosUtil\": [{\"id\": 1, \"name\": \"vios\xe9\xff" "1\"}]}]}, \"other\": \"\xc3\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // EF BF BD is U+FFFD in UTF-8. The one bad byte becomes one such character, and the "t" before
  // it is kept.
  EXPECT_EQ((*r)->Timestamp, "t\xEF\xBF\xBD");
  ASSERT_EQ((*r)->VIOS.size(), 1u);
  // Two bad bytes in a row give two replacement characters, not one for the pair, and the valid
  // "1" after them survives.
  EXPECT_EQ((*r)->VIOS[0].Name, "vios\xEF\xBF\xBD\xEF\xBF\xBD" "1");
}

// The sample that becomes the record is read by other code than the earlier
// ones: a wrong type fails the document there too, and so does one in a VIOS
// entry after the bad one's.
TEST(ParseProcessedMetrics, WrongTypesInTheLastSampleFail) {
  // Several cases put a correct element before the wrong one, such as a VIOS with id 1 followed by
  // one whose name is 7. The reader may not stop checking once it has read a good element.
  const char* cases[] = {
      R"({"sampleInfo": {"timeStamp": 5}})",
      R"({"viosUtil": [{"id": 1}, {"name": 7}]})",
      R"({"viosUtil": [{"uuid": ["V-1"]}]})",
      R"({"viosUtil": [{"network": {"genericAdapters": [{"type": 1}]}}]})",
      R"({"viosUtil": [{"network": {"sharedAdapters": [{"bridgedAdapters": ["ent0", 1]}]}}]})",
      R"({"viosUtil": [{"network": {"sharedAdapters": [{"id": "ent5"}, 7]}}]})",
      R"({"viosUtil": [{"network": {"virtualEthernetAdapters": [{"vlanId": 1.5}]}}]})",
      R"({"viosUtil": [{"storage": {"fiberChannelAdapters": [{"wwpn": 1}]}}]})",
      R"({"viosUtil": [{"storage": {"genericVirtualAdapters": [{"viosId": "1"}]}}]})",
      R"({"serverUtil": {"memory": {"totalMem": [1, {}]}}})",
      R"({"serverUtil": {"sharedProcessorPool": [{"name": "p"}, {"name": 1}]}})",
      R"({"serverUtil": {"network": {"sriovAdapters": [{"physicalPorts": [{"physicalLocation": 1}]}]}}})",
      R"({"viosUtil": [{"network": {"virtualEthernetAdapters": [{"physicalLocation": "a"}, 7]}}]})",
      R"({"viosUtil": [{"network": {"sriovLogicalPorts": [{"vnicDeviceMode": 1}]}}]})",
      R"({"viosUtil": [{"storage": {"genericPhysicalAdapters": [{"id": ["a"]}]}}]})",
  };
  for (const char* c : cases) {
    // The order is the reverse of systemDocWith: the well-formed sample comes first and the case
    // under test is the last, the one that fills the record.
    std::string doc = R"({"systemUtil": {"utilSamples": [{"viosUtil": [{"id": 1}]}, )" +
                      std::string(c) + "]}}";
    Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(doc);
    ASSERT_FALSE(r.ok()) << c;
    // The expected text goes one word further than in the earlier test: the reason for a type
    // error starts with "key".
    EXPECT_EQ(r.error().message().rfind("parsing the ProcessedMetrics JSON document: key ", 0), 0u)
        << r.error().message();
  }
}

// Samples are counted over every "utilSamples" of the document: the last one
// in document order becomes the record, and VLAN ids of them all count.
TEST(ParseProcessedMetrics, LastSampleAcrossRepeatedKeys) {
  // The three lists hold samples "a" and "b" and nothing, so "b" is the last sample; the empty
  // list at the end doesn't discard it. In "b" the VIOS id comes after its network, so the reader
  // can't rely on knowing the id when it meets the adapters.
  const std::string doc = R"({"systemUtil": {
      "utilSamples": [{"sampleInfo": {"timeStamp": "a"}, "viosUtil": [{"id": 1, "network": {
          "virtualEthernetAdapters": [{"physicalLocation": "U-V1-C3-T1", "vlanId": 30}]}}]}],
      "utilSamples": [{"sampleInfo": {"timeStamp": "b"}, "viosUtil": [{"network": {
          "sharedAdapters": [{"physicalLocation": "U-V1-C3-T2"}],
          "virtualEthernetAdapters": [{"physicalLocation": "U-V1-C3-T1", "vlanId": 10}]}, "id": 1}]}],
      "utilSamples": []}})";
  Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Timestamp, "b");
  ASSERT_EQ((*r)->VIOS.size(), 1u);
  ASSERT_EQ((*r)->VIOS[0].Shared.size(), 1u);
  // The shared adapter is at C3-T2 and both virtual ones at C3-T1, which is the same slot C3.
  // Sample "a" gives 30 and "b" gives 10, sorted to {10, 30}.
  EXPECT_EQ((*r)->VIOS[0].Shared[0].VLANs, (std::vector<int64_t>{10, 30}));
}

// The figures older HMCs leave out, in one small sample: every key present
// gives a value (null and [] read as 0), every key absent gives none.
constexpr char kPoolsAndSRIOVDoc[] = R"({"systemUtil": {"utilSamples": [
  {"systemFirmwareUtil": {"utilizedProcUnits": [0.5]},
   "serverUtil": {"memory": {"totalMem": [64]},
                  "physicalProcessorPool": {"assignedProcUnits": [9], "configuredProcUnits": [1]},
                  "sharedProcessorPool": [{"id": 7, "name": "early"}],
                  "network": {"sriovAdapters": [{"drcIndex": "1", "physicalPorts": [{"id": 9}]}]}}},
  {"sampleInfo": {"timeStamp": "t"},
   "systemFirmwareUtil": {"utilizedProcUnits": [0.00315], "assignedMem": [40448]},
   "serverUtil": {
     "memory": {"totalMem": [1024], "virtualPersistentMem": null},
     "physicalProcessorPool": {"assignedProcUnits": [21], "utilizedProcUnits": [0.08],
                               "availableProcUnits": [20.92], "borrowedProcUnits": []},
     "sharedProcessorPool": [
       {"id": 0, "name": "DefaultPool", "assignedProcUnits": [21], "utilizedProcUnits": [0.04],
        "availableProcUnits": [20.96], "configuredProcUnits": [13.85], "borrowedProcUnits": [4]},
       {"id": 1, "name": "SharedPool01", "assignedProcUnits": [4], "utilizedProcUnits": [0],
        "availableProcUnits": [4]}],
     "network": {"sriovAdapters": [
       {"drcIndex": "553779219", "physicalPorts": [
         {"id": 3, "physicalLocation": "U78D2-P1-C11-T4", "receivedPackets": [1], "sentPackets": [2],
          "droppedPackets": [3], "sentBytes": [4], "receivedBytes": [5], "errorIn": [6], "errorOut": [7]},
         {"id": 2}]},
       {"drcIndex": "553713688"}]}},
   "viosUtil": [{"id": 1,
     "processor": {"weight": 128, "donatedProcUnits": [0.25], "maxVirtualProcessors": [2]},
     "network": {
       "sharedAdapters": [{"physicalLocation": "U9009-V1-C2-T1"}],
       "virtualEthernetAdapters": [
         {"physicalLocation": "U9009-V1-C2", "vlanId": 1, "vswitchId": 3, "viosId": 1,
          "sharedEthernetAdapterId": "ent5", "receivedPackets": [1.5], "sentPackets": [2.5],
          "droppedPackets": [0], "sentBytes": [4.5], "receivedBytes": [5.5]},
         {"physicalLocation": "U9009-V1-C9", "vlanId": 4094}],
       "sriovLogicalPorts": [
         {"drcIndex": "654327812", "physicalLocation": "U78D2-P1-C8-T1-S4", "physicalDrcIndex": "553713688",
          "physicalPortId": 0, "clientPartitionUUID": "07F4342319494029801548C492523860",
          "vnicDeviceMode": "NonVNIC", "receivedPackets": [10], "sentPackets": [11], "droppedPackets": [12],
          "sentBytes": [13], "receivedBytes": [14], "errorIn": [15], "errorOut": [16]}]},
     "storage": {"genericPhysicalAdapters": [
       {"id": "sissas0", "type": "sas", "physicalLocation": "U78D2-P1-C14", "numOfReads": [1],
        "numOfWrites": [2], "readBytes": [3], "writeBytes": [4], "transmittedBytes": [7]},
       {"id": "usbhc0", "numOfReads": [null]}]}},
    {"id": 2}]}
]}})";

// These figures are optional, so the tests separate three states: a number, a 0 read from null or
// an empty array, and nothing at all when the key is missing. The earlier sample holds other
// values under the same keys, and none of them may reach the record.
TEST(ParseProcessedMetrics, PoolsFirmwareSRIOVAndVIOSAdapters) {
  Result<std::optional<SystemMetrics>> r = parseProcessedMetrics(kPoolsAndSRIOVDoc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const SystemMetrics& m = **r;
  // The earlier sample has 0.5 under this key; the last one decides.
  EXPECT_EQ(m.Firmware.UtilizedUnits, 0.00315);
  EXPECT_EQ(m.Firmware.AssignedMB, 40448);
  EXPECT_EQ(m.Memory.TotalMB, 1024);
  EXPECT_EQ(m.VirtualPersistentMB, 0);  // null: present, read as 0

  EXPECT_EQ(m.PhysicalPool.AssignedUnits, 21);
  EXPECT_EQ(m.PhysicalPool.UtilizedUnits, 0.08);
  EXPECT_EQ(m.PhysicalPool.AvailableUnits, 20.92);
  EXPECT_EQ(m.PhysicalPool.ConfiguredUnits, std::nullopt);  // the earlier sample's does not leak
  EXPECT_EQ(m.PhysicalPool.BorrowedUnits, 0);               // []

  // A count of 2 also shows that the pool "early" of the first sample was dropped. Lists are not
  // merged across samples.
  ASSERT_EQ(m.SharedPools.size(), 2u);
  EXPECT_EQ(m.SharedPools[0].ID, 0);
  EXPECT_EQ(m.SharedPools[0].Name, "DefaultPool");
  EXPECT_EQ(m.SharedPools[0].Units.AssignedUnits, 21);
  EXPECT_EQ(m.SharedPools[0].Units.UtilizedUnits, 0.04);
  EXPECT_EQ(m.SharedPools[0].Units.AvailableUnits, 20.96);
  EXPECT_EQ(m.SharedPools[0].Units.ConfiguredUnits, 13.85);
  EXPECT_EQ(m.SharedPools[0].Units.BorrowedUnits, 4);
  // Its used units are [0], a real 0, while the two missing keys stay without a value. A pool that
  // uses nothing and one that doesn't report are thus kept apart.
  const SharedProcessorPool& p1 = m.SharedPools[1];  // a pool without configured/borrowed units
  EXPECT_EQ(p1.ID, 1);
  EXPECT_EQ(p1.Name, "SharedPool01");
  EXPECT_EQ(p1.Units.AssignedUnits, 4);
  EXPECT_EQ(p1.Units.UtilizedUnits, 0);
  EXPECT_EQ(p1.Units.ConfiguredUnits, std::nullopt);
  EXPECT_EQ(p1.Units.BorrowedUnits, std::nullopt);

  // The adapter with index "1" belongs to the earlier sample and must not be counted.
  ASSERT_EQ(m.SRIOVAdapters.size(), 2u);
  EXPECT_EQ(m.SRIOVAdapters[0].DRCIndex, "553779219");
  ASSERT_EQ(m.SRIOVAdapters[0].PhysicalPorts.size(), 2u);
  // The document lists the figures in another order than the LPAR documents do; the keys decide
  // where a value goes, not the position.
  const SRIOVPhysicalPort& pp = m.SRIOVAdapters[0].PhysicalPorts[0];
  EXPECT_EQ(pp.ID, 3);
  EXPECT_EQ(pp.PhysicalLocation, "U78D2-P1-C11-T4");
  EXPECT_EQ(pp.Traffic.ReceivedPackets, 1);
  EXPECT_EQ(pp.Traffic.SentPackets, 2);
  EXPECT_EQ(pp.Traffic.DroppedPackets, 3);
  EXPECT_EQ(pp.Traffic.SentBytes, 4);
  EXPECT_EQ(pp.Traffic.ReceivedBytes, 5);
  EXPECT_EQ(pp.Errors.ErrorsIn, 6);
  EXPECT_EQ(pp.Errors.ErrorsOut, 7);
  EXPECT_EQ(m.SRIOVAdapters[0].PhysicalPorts[1].ID, 2);
  // The second port has nothing but its id, so its counters have no value. Reading them as 0 would
  // report idle traffic that was never measured.
  EXPECT_EQ(m.SRIOVAdapters[0].PhysicalPorts[1].Traffic.ReceivedPackets, std::nullopt);
  // An adapter without a physicalPorts key is still listed, with no ports.
  EXPECT_TRUE(m.SRIOVAdapters[1].PhysicalPorts.empty());

  ASSERT_EQ(m.VIOS.size(), 2u);
  const VIOSMetrics& v = m.VIOS[0];
  // The weight is a bare integer in the document, unlike the donated units next to it, which come
  // as an array.
  EXPECT_EQ(v.ProcessorShare.Weight, 128);
  EXPECT_EQ(v.ProcessorShare.DonatedUnits, 0.25);
  // currentVirtualProcessors is missing here, which counts like 0, so the maximum of 2 is
  // reported.
  EXPECT_EQ(v.Processor.VirtualProcessors, 2);
  ASSERT_EQ(v.VirtualEthernet.size(), 2u);
  const VIOSVirtualEthernetAdapter& e = v.VirtualEthernet[0];
  EXPECT_EQ(e.PhysicalLocation, "U9009-V1-C2");
  EXPECT_EQ(e.VLANID, 1);
  EXPECT_EQ(e.VSwitchID, 3);
  EXPECT_EQ(e.Traffic.ReceivedPackets, 1.5);
  EXPECT_EQ(e.Traffic.SentPackets, 2.5);
  EXPECT_EQ(e.Traffic.DroppedPackets, 0);
  EXPECT_EQ(e.Traffic.SentBytes, 4.5);
  EXPECT_EQ(e.Traffic.ReceivedBytes, 5.5);
  // This adapter is in slot C9 and the shared adapter in C2. It is listed as an adapter, but its
  // id 4094 must not appear among the shared adapter's VLANs checked below.
  EXPECT_EQ(v.VirtualEthernet[1].VLANID, 4094);
  EXPECT_EQ(v.VirtualEthernet[1].Traffic.ReceivedPackets, std::nullopt);
  // The trunk adapters still give the SEA its VLANs.
  EXPECT_EQ(v.Shared[0].VLANs, (std::vector<int64_t>{1}));

  ASSERT_EQ(v.SRIOV.size(), 1u);
  const SRIOVLogicalPort& lp = v.SRIOV[0];
  EXPECT_EQ(lp.DRCIndex, "654327812");
  // 0 is a real port number here.
  EXPECT_EQ(lp.PhysicalPortID, 0);
  EXPECT_EQ(lp.PhysicalLocation, "U78D2-P1-C8-T1-S4");
  EXPECT_EQ(lp.VNICDeviceMode, "NonVNIC");
  // The UUID is passed on as the document has it, in upper case and without dashes. Whoever
  // compares it with an LPAR's UUID has to bring both to one form first.
  EXPECT_EQ(lp.ClientPartitionUUID, "07F4342319494029801548C492523860");
  EXPECT_EQ(lp.Traffic.ReceivedPackets, 10);
  EXPECT_EQ(lp.Traffic.SentPackets, 11);
  EXPECT_EQ(lp.Traffic.DroppedPackets, 12);
  EXPECT_EQ(lp.Traffic.SentBytes, 13);
  EXPECT_EQ(lp.Traffic.ReceivedBytes, 14);
  EXPECT_EQ(lp.Errors.ErrorsIn, 15);
  EXPECT_EQ(lp.Errors.ErrorsOut, 16);

  ASSERT_EQ(v.Storage.PhysicalAdapters.size(), 2u);
  const PhysicalStorageAdapter& sa = v.Storage.PhysicalAdapters[0];
  EXPECT_EQ(sa.ID, "sissas0");
  EXPECT_EQ(sa.Type, "sas");
  EXPECT_EQ(sa.PhysicalLocation, "U78D2-P1-C14");
  EXPECT_EQ(sa.IO.NumOfReads, 1);
  EXPECT_EQ(sa.IO.NumOfWrites, 2);
  EXPECT_EQ(sa.IO.ReadBytes, 3);
  EXPECT_EQ(sa.IO.WriteBytes, 4);
  EXPECT_EQ(sa.IO.TransmittedBytes, 7);
  EXPECT_EQ(v.Storage.PhysicalAdapters[1].IO.NumOfReads, 0);  // [null]
  // The same adapter has numOfReads as [null], which gives 0, and no readBytes at all, which gives
  // no value.
  EXPECT_EQ(v.Storage.PhysicalAdapters[1].IO.ReadBytes, std::nullopt);

  // A VIOS that names none of it has none of it.
  const VIOSMetrics& bare = m.VIOS[1];
  // The first VIOS has these figures, and they must not carry over to the second when the reader
  // moves from one entry to the next.
  EXPECT_EQ(bare.ProcessorShare.Weight, std::nullopt);
  EXPECT_EQ(bare.ProcessorShare.DonatedUnits, std::nullopt);
  EXPECT_TRUE(bare.VirtualEthernet.empty());
  EXPECT_TRUE(bare.SRIOV.empty());
  EXPECT_TRUE(bare.Storage.PhysicalAdapters.empty());
}

// A sample is present, so there is a record, but an empty memory object and missing groups leave
// the optional figures without a value. Lists that are missing come out empty.
TEST(ParseProcessedMetrics, AbsentFiguresStayEmpty) {
  Result<std::optional<SystemMetrics>> r =
      parseProcessedMetrics(R"({"systemUtil": {"utilSamples": [{"serverUtil": {"memory": {}}}]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const SystemMetrics& m = **r;
  EXPECT_EQ(m.Firmware.UtilizedUnits, std::nullopt);
  EXPECT_EQ(m.Firmware.AssignedMB, std::nullopt);
  EXPECT_EQ(m.VirtualPersistentMB, std::nullopt);
  EXPECT_EQ(m.PhysicalPool.AssignedUnits, std::nullopt);
  EXPECT_EQ(m.PhysicalPool.BorrowedUnits, std::nullopt);
  EXPECT_TRUE(m.SharedPools.empty());
  EXPECT_TRUE(m.SRIOVAdapters.empty());
}

// samples is the raw text between the brackets: several samples need commas between them, and an
// empty string gives a document without samples.
std::string lparDoc(const std::string& samples) {
  return R"({"systemUtil": {"utilInfo": {"uuid": "S"}, "utilSamples": [)" + samples + "]}}";
}

constexpr char kLPAREntry[] = R"({
  "id": 5, "uuid": "L-1", "name": "zeus", "type": "IBMi",
  "memory": {"logicalMem": [8192], "backedPhysicalMem": [4096]},
  "processor": {"weight": 0, "donatedProcUnits": [0.5],
                "maxVirtualProcessors": [48], "currentVirtualProcessors": [0], "maxProcUnits": [4],
                "entitledProcUnits": [2], "utilizedProcUnits": [1.5], "utilizedCappedProcUnits": [1],
                "utilizedUncappedProcUnits": [0.5], "idleProcUnits": [0.5]},
  "network": {
    "virtualEthernetAdapters": [{"physicalLocation": "U9009-V5-C2", "vlanId": 10, "vswitchId": 1,
                                 "viosId": 1, "sharedEthernetAdapterId": "ent5", "receivedPackets": [1],
                                 "sentPackets": [2], "receivedBytes": [3], "sentBytes": [4],
                                 "droppedPackets": [5]}],
    "sriovLogicalPorts": [{"drcIndex": "654327810", "physicalLocation": "U78CA-P1-C2-C1-T1-S2",
                           "physicalPortId": 1, "vnicDeviceMode": "NonVNIC", "receivedPackets": [16.867],
                           "sentPackets": [0.067], "droppedPackets": [0], "sentBytes": [8.533],
                           "receivedBytes": [1032.933], "errorIn": [1], "errorOut": [2]},
                          {"drcIndex": "2"}]},
  "storage": {
    "virtualFiberChannelAdapters": [{"id": "vfc0", "wwpn": "c05076", "wwpn2": "c05077",
                                     "physicalLocation": "U9009-V5-C56", "physicalPortWWPN": "10000090",
                                     "viosId": 2, "numOfReads": [1], "numOfWrites": [2], "readBytes": [3],
                                     "writeBytes": [4], "runningSpeed": [16], "transmittedBytes": [5]},
                                    {"wwpn": "c05078", "viosId": 2}],
    "genericVirtualAdapters": [{"id": "vscsi0", "type": "virtual", "viosId": 1,
                                "physicalLocation": "U9009-V5-C99", "numOfReads": [7]}]}
})";

TEST(ParseLPARProcessedMetrics, FillsTheChosenEntry) {
  // The first sample has an entry with the same UUID and nothing else. If it were chosen, the
  // timestamp would be "early" and the figures below would be missing.
  std::string doc = lparDoc(R"({"sampleInfo": {"timeStamp": "early"}, "lparsUtil": [{"uuid": "L-1"}]},)"
                            R"({"sampleType": "LogicalPartition", "sampleInfo": {"timeStamp": "2024-05-01T12:00:00+0000", "status": 0},
                                "lparsUtil": [)" + std::string(kLPAREntry) + "]}");
  Result<std::optional<LPARMetrics>> r = parseLPARProcessedMetrics(doc, "L-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const LPARMetrics& m = **r;
  EXPECT_EQ(m.Timestamp, "2024-05-01T12:00:00+0000");
  EXPECT_EQ(m.Processor.Units.UtilizedUnits, 1.5);
  EXPECT_EQ(m.Processor.Units.EntitledUnits, 2);
  EXPECT_EQ(m.Processor.Units.MaxUnits, 4);
  EXPECT_EQ(m.Processor.Units.IdleUnits, 0.5);
  EXPECT_EQ(m.Processor.Units.UtilizedCappedUnits, 1);
  EXPECT_EQ(m.Processor.Units.UtilizedUncappedUnits, 0.5);
  // The current count is 0 and the maximum 48. A VIOS would report 48 here; an LPAR keeps the 0
  // and gives the maximum as a separate figure in ProcessorShare.
  EXPECT_EQ(m.Processor.VirtualProcessors, 0);  // no fallback for LPARs
  // The weight is present as 0, which is a value and differs from the missing weight tested in
  // ChoosesTheEntryOfTheLastSample.
  EXPECT_EQ(m.ProcessorShare.Weight, 0);
  EXPECT_EQ(m.ProcessorShare.DonatedUnits, 0.5);
  EXPECT_EQ(m.ProcessorShare.MaxVirtualProcessors, 48);
  ASSERT_EQ(m.SRIOV.size(), 2u);
  const SRIOVLogicalPort& lp = m.SRIOV[0];
  EXPECT_EQ(lp.DRCIndex, "654327810");
  EXPECT_EQ(lp.PhysicalLocation, "U78CA-P1-C2-C1-T1-S2");
  EXPECT_EQ(lp.PhysicalPortID, 1);
  EXPECT_EQ(lp.VNICDeviceMode, "NonVNIC");
  // A missing text key gives an empty string, whereas a missing counter gives no value, as the
  // second port shows further down.
  EXPECT_EQ(lp.ClientPartitionUUID, "");
  // The comparison is exact, with no tolerance. It holds because the decimal in the document and
  // the literal here round to the same double, which requires the reader to convert without loss.
  EXPECT_EQ(lp.Traffic.ReceivedPackets, 16.867);
  EXPECT_EQ(lp.Traffic.SentPackets, 0.067);
  EXPECT_EQ(lp.Traffic.DroppedPackets, 0);
  EXPECT_EQ(lp.Traffic.SentBytes, 8.533);
  EXPECT_EQ(lp.Traffic.ReceivedBytes, 1032.933);
  EXPECT_EQ(lp.Errors.ErrorsIn, 1);
  EXPECT_EQ(lp.Errors.ErrorsOut, 2);
  // This port has only a drcIndex. It is kept, and its counters have no value.
  EXPECT_EQ(m.SRIOV[1].Traffic.ReceivedPackets, std::nullopt);
  EXPECT_EQ(m.Memory.LogicalMB, 8192);
  EXPECT_EQ(m.Memory.BackedPhysicalMB, 4096);
  ASSERT_EQ(m.Network.size(), 1u);
  const VirtualEthernetAdapter& e = m.Network[0];
  EXPECT_EQ(e.PhysicalLocation, "U9009-V5-C2");
  EXPECT_EQ(e.VLANID, 10);
  EXPECT_EQ(e.VSwitchID, 1);
  EXPECT_EQ(e.VIOSID, 1);
  EXPECT_EQ(e.SharedEthernetAdapterID, "ent5");
  EXPECT_EQ(e.Traffic.ReceivedPackets, 1);
  EXPECT_EQ(e.Traffic.SentPackets, 2);
  EXPECT_EQ(e.Traffic.ReceivedBytes, 3);
  EXPECT_EQ(e.Traffic.SentBytes, 4);
  EXPECT_EQ(e.Traffic.DroppedPackets, 5);
  ASSERT_EQ(m.Storage.VFCs.size(), 2u);
  const VirtualFiberChannelAdapter& f = m.Storage.VFCs[0];
  EXPECT_EQ(f.ID, "vfc0");
  EXPECT_EQ(f.WWPN, "c05076");
  EXPECT_EQ(f.WWPN2, "c05077");
  EXPECT_EQ(f.PhysicalLocation, "U9009-V5-C56");
  EXPECT_EQ(f.PhysicalPortWWPN, "10000090");
  EXPECT_EQ(f.VIOSID, 2);
  EXPECT_EQ(f.IO.NumOfReads, 1);
  EXPECT_EQ(f.IO.NumOfWrites, 2);
  EXPECT_EQ(f.IO.ReadBytes, 3);
  EXPECT_EQ(f.IO.WriteBytes, 4);
  EXPECT_EQ(f.IO.TransmittedBytes, 5);
  EXPECT_EQ(f.RunningSpeed, 16);
  // The second adapter has no port WWPN. It is still listed, with an empty text, and isn't dropped
  // for being incomplete.
  EXPECT_EQ(m.Storage.VFCs[1].PhysicalPortWWPN, "");
  ASSERT_EQ(m.Storage.VSCSIs.size(), 1u);
  EXPECT_EQ(m.Storage.VSCSIs[0].ID, "vscsi0");
  EXPECT_EQ(m.Storage.VSCSIs[0].VIOSID, 1);
  EXPECT_EQ(m.Storage.VSCSIs[0].IO.NumOfReads, 7);
}

// The rule of selectLPAR seen through whole documents: an exact UUID first, else the only entry
// there is, else no record. The choice is made within the last sample. If the LPAR is found only
// in an earlier one, as 7 is, the result is no record.
TEST(ParseLPARProcessedMetrics, ChoosesTheEntryOfTheLastSample) {
  // These lambdas write the smallest entry and sample the test needs. The processor count serves
  // as a mark: each entry of a case has its own, so the result shows which entry was chosen.
  auto entry = [](const char* uuid, int vps) {
    return std::string(R"({"uuid": ")") + uuid +
           R"(", "processor": {"currentVirtualProcessors": [)" + std::to_string(vps) + "]}}";
  };
  auto sample = [](const std::string& entries) {
    return R"({"sampleInfo": {"timeStamp": "t"}, "lparsUtil": [)" + entries + "]}";
  };
  struct Case {
    const char* name;
    std::string doc;
    int want;  // virtual processors of the chosen entry; -1 for no record
  } cases[] = {
      {"exact match among several", lparDoc(sample(entry("X", 1) + "," + entry("L-1", 2))), 2},
      {"first of two matches", lparDoc(sample(entry("L-1", 3) + "," + entry("L-1", 4))), 3},
      {"two others: none", lparDoc(sample(entry("X", 1) + "," + entry("Y", 2))), -1},
      {"single other entry is used", lparDoc(sample(entry("X", 5))), 5},
      {"case differs: sole entry still used", lparDoc(sample(entry("l-1", 6))), 6},
      {"case differs among two: none", lparDoc(sample(entry("l-1", 6) + "," + entry("Y", 1))), -1},
      {"earlier sample does not count",
       lparDoc(sample(entry("L-1", 7)) + "," + sample(entry("X", 1) + "," + entry("Y", 2))), -1},
      {"no samples", lparDoc(""), -1},
      {"no entries", lparDoc(sample("")), -1},
      {"missing count gives 0", lparDoc(sample(R"({"uuid": "L-1"})")), 0},
  };
  // Missing figures differ by kind: the virtual processor count of such an entry reads as 0, as
  // the last row of the table expects, while the optional figures of ProcessorShare have no value.
  Result<std::optional<LPARMetrics>> bare =
      parseLPARProcessedMetrics(lparDoc(sample(R"({"uuid": "L-1"})")), "L-1");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ((*bare)->ProcessorShare.Weight, std::nullopt);
  EXPECT_EQ((*bare)->ProcessorShare.DonatedUnits, std::nullopt);
  EXPECT_EQ((*bare)->ProcessorShare.MaxVirtualProcessors, std::nullopt);
  EXPECT_TRUE((*bare)->SRIOV.empty());
  for (const Case& c : cases) {
    Result<std::optional<LPARMetrics>> r = parseLPARProcessedMetrics(c.doc, "L-1");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // No record is still a success: r.ok() has been asserted above for these rows too.
    if (c.want < 0) {
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->Processor.VirtualProcessors, c.want) << c.name;
    }
  }
}

// Unlike a VIOS figure, a count such as maxVirtualProcessors must be an array here as well, so a
// bare 48 fails, while the weight must be a bare integer, so 1.5 fails.
TEST(ParseLPARProcessedMetrics, WrongTypesInAnyEntryFail) {
  const char* badEntries[] = {
      R"({"uuid": 5})",
      R"({"processor": {"utilizedProcUnits": "1"}})",
      R"({"memory": {"logicalMem": 5}})",
      R"({"network": {"virtualEthernetAdapters": [{"vlanId": "10"}]}})",
      R"({"storage": {"virtualFiberChannelAdapters": [{"viosId": 2.5}]}})",
      R"({"storage": {"virtualFiberChannelAdapters": [{"runningSpeed": ["16"]}]}})",
      R"({"storage": {"genericVirtualAdapters": [{"id": 0}]}})",
      R"({"processor": {"maxVirtualProcessors": 48}})",
      R"({"processor": {"weight": 1.5}})",
      R"({"network": {"sriovLogicalPorts": [{"drcIndex": 1}]}})",
      R"({"network": {"sriovLogicalPorts": [{"sentBytes": "8"}]}})",
  };
  for (const char* bad : badEntries) {
    // The bad entry belongs to another LPAR in an earlier sample.
    std::string doc = lparDoc(std::string(R"({"lparsUtil": [{"uuid": "other"},)") + bad +
                              R"(]}, {"lparsUtil": [{"uuid": "L-1"}]})");
    Result<std::optional<LPARMetrics>> r = parseLPARProcessedMetrics(doc, "L-1");
    // The wanted entry is well-formed and in the last sample, yet the read fails. A document is
    // accepted as a whole or not at all.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parsing the LPAR ProcessedMetrics JSON document: ", 0), 0u)
        << r.error().message();
  }
}

// In the last sample every entry is read whole: the chosen one, and those
// before and after it.
TEST(ParseLPARProcessedMetrics, WrongTypesInTheLastSampleFail) {
  // The first three cases spoil the chosen entry itself; the others spoil one after or before it,
  // the last being a number where an object belongs. A reader that returned as soon as it had
  // found "L-1" would miss the later ones.
  const char* cases[] = {
      R"({"uuid": "L-1", "network": {"virtualEthernetAdapters": [{"physicalLocation": 1}]}})",
      R"({"uuid": "L-1", "storage": {"virtualFiberChannelAdapters": [{"wwpn2": []}]}})",
      R"({"uuid": "L-1", "storage": {"genericVirtualAdapters": [{"numOfReads": [1, "2"]}]}})",
      R"({"uuid": "L-1"}, {"uuid": "other", "processor": {"maxProcUnits": "4"}})",
      R"({"uuid": "other", "memory": {"backedPhysicalMem": [true]}}, {"uuid": "L-1"})",
      R"({"uuid": "L-1"}, 7)",
  };
  for (const char* c : cases) {
    // A case may hold more than one entry, since it is pasted into the list as it stands. The
    // sample before it is well-formed, so the failure has to come from the last one.
    std::string doc = lparDoc(R"({"lparsUtil": [{"uuid": "L-1"}]}, {"sampleInfo": {"timeStamp": "t"}, "lparsUtil": [)" +
                              std::string(c) + "]}");
    Result<std::optional<LPARMetrics>> r = parseLPARProcessedMetrics(doc, "L-1");
    ASSERT_FALSE(r.ok()) << c;
    // As for systems, the reason for a type error starts with "key", after the prefix of the LPAR
    // reader.
    EXPECT_EQ(r.error().message().rfind("parsing the LPAR ProcessedMetrics JSON document: key ", 0), 0u)
        << r.error().message();
  }
}

}  // namespace
}  // namespace vantrel::hmc
