// The LPAR, VIOS and system series of small rendered cycles: label values
// and order, look-ups that miss, the later of two equal adapters, SEA VLAN
// texts.
#include "internal/collector/metrics_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/collector/render.h"
#include "internal/collector/series_reader.h"

namespace vantrel::collector {
namespace {

using ::testing::Optional;

// One cycle of one system "sys" with sample `m` (none when null) and the
// given LPARs with their samples.
seriesReader render(const hmc::SystemMetrics* m,
                    const std::vector<std::pair<std::string, hmc::LPARMetrics>>& lpars = {}) {
  std::vector<systemData> data(1);
  data[0].System.Name = "sys";
  if (m != nullptr) data[0].SystemMetrics = *m;
  for (const auto& [name, sample] : lpars) {
    hmc::LogicalPartition lp;
    lp.Name = name;
    // The count is taken before the push below, so a first "lp1" becomes "lp1-0" and a second one
    // of the same name "lp1-1"; their samples would not overwrite each other.
    lp.UUID = name + "-" + std::to_string(data[0].LPARs.size());
    data[0].LPARs.push_back(lp);
    // The sample is tied to its partition by UUID alone, so this key has to equal the UUID of the
    // entry just pushed. The expected labels carry the name instead.
    data[0].LPARMetrics[lp.UUID] = sample;
  }
  // A new table for each call keeps VLAN ids of one render out of the next. Accumulation is
  // therefore tested further down by calling seaVLANLabels directly on a shared table.
  SEAVLANTable vlans;
  return seriesReader(renderCycle(data, vlans));
}

// Builds a VIOS with only an id and a name; its adapter lists stay empty until a test fills them.
hmc::VIOSMetrics vios(int64_t id, std::string name) {
  hmc::VIOSMetrics v;
  v.ID = id;
  v.Name = std::move(name);
  return v;
}

// One partition with two adapters of each kind. Within an adapter's counters no two set values are
// equal (11 to 15, 31 to 35, 51 to 55), so a series fed from the wrong field shows a wrong number
// instead of passing by chance.
hmc::LPARMetrics sampleLPAR() {
  hmc::LPARMetrics m;
  // The inner braces hold the processor units; the trailing 3 is read back as
  // vantrel_lpar_virtual_processors.
  m.Processor = {{.MaxUnits = 4,
                  .EntitledUnits = 2,
                  .UtilizedUnits = 1.5,
                  .UtilizedCappedUnits = 1.25,
                  .UtilizedUncappedUnits = 0.25,
                  .IdleUnits = 0.5},
                 3};
  // Positional: logical megabytes first, then the physical megabytes backing them. The two differ,
  // so a swap is noticed.
  m.Memory = {8192, 4096};
  hmc::VirtualEthernetAdapter known;
  known.PhysicalLocation = "U9080.HEX.1-V3-C2";
  known.VLANID = 0;
  known.VIOSID = 12;
  known.SharedEthernetAdapterID = "ent8";
  known.Traffic.ReceivedPackets = 11;
  known.Traffic.SentPackets = 12;
  known.Traffic.ReceivedBytes = 13;
  known.Traffic.SentBytes = 14;
  known.Traffic.DroppedPackets = 15;
  hmc::VirtualEthernetAdapter unknown;
  unknown.PhysicalLocation = "U9080.HEX.1-V3-C3";
  unknown.VLANID = 42;
  unknown.VIOSID = 99;  // no VIOS of the sample has it
  // Only this counter is set, because the adapter serves to show what the labels look like when
  // the VIOS look-up misses.
  unknown.Traffic.ReceivedPackets = 21;
  m.Network = {known, unknown};

  hmc::VirtualFiberChannelAdapter vfc;
  vfc.ID = "vfc0";
  vfc.WWPN = "c0507601a";
  // The second WWPN appears in no expected label; the series are identified by the first one.
  vfc.WWPN2 = "c0507601b";
  // Equals the WWPN of the FC adapter that the test puts on the VIOS, which is how "fcs0" gets
  // into the labels.
  vfc.PhysicalPortWWPN = "10000090fa";
  vfc.VIOSID = 1;
  vfc.IO.NumOfReads = 31;
  vfc.IO.NumOfWrites = 32;
  vfc.IO.ReadBytes = 33;
  vfc.IO.WriteBytes = 34;
  vfc.IO.TransmittedBytes = 35;
  vfc.RunningSpeed = 16;
  // The copy keeps the counters and the WWPN, so the value 31 is expected for "vfc1" too; just the
  // id, the port WWPN and the VIOS id tell the two apart.
  hmc::VirtualFiberChannelAdapter unmatched = vfc;
  unmatched.ID = "vfc1";
  unmatched.PhysicalPortWWPN = "ffff";
  unmatched.VIOSID = -3;
  m.Storage.VFCs = {vfc, unmatched};

  hmc::VSCSIAdapter first;
  first.ID = "vscsi0";
  first.VIOSID = 1;
  first.PhysicalLocation = "U9080.HEX.1-V3-C5";
  first.IO.NumOfReads = 41;
  hmc::VSCSIAdapter second = first;  // same labels: the later one wins
  second.IO.NumOfReads = 51;
  second.IO.NumOfWrites = 52;
  second.IO.ReadBytes = 53;
  second.IO.WriteBytes = 54;
  second.IO.TransmittedBytes = 55;
  // The order matters: with the two swapped, the reads series would end at 41 instead of 51.
  m.Storage.VSCSIs = {first, second};
  return m;
}

TEST(RenderedSeries, LPARSeriesCarryLookedUpLabels) {
  // The system's VIOS names and FC adapters, as the look-ups find them.
  hmc::SystemMetrics sample;
  // Id 12 comes before id 1, so a position in the list is not an id: index 1 below is the VIOS
  // with id 1.
  sample.VIOS = {vios(12, "vios12"), vios(1, "vios1")};
  hmc::FiberChannelAdapter fc;
  fc.ID = "fcs0";
  fc.WWPN = "10000090fa";
  // The VIOS name is found by id and the FC adapter by port WWPN, two separate look-ups that here
  // both lead to vios1.
  sample.VIOS[1].Storage.FCs = {fc};
  const seriesReader got = render(&sample, {{"lp1", sampleLPAR()}});

  struct Case {
    std::string family;
    std::vector<std::string> labels;
    double want;
  };
  // Label values are positional. After system and partition, network series have location, VLAN,
  // VIOS id, VIOS name and SEA id; virtual FC series have adapter id, WWPN, VIOS id, port WWPN,
  // VIOS name and FC adapter id. The looked-up values thus do not sit next to the keys they come
  // from in every case.
  const std::vector<Case> cases = {
      {"vantrel_lpar_processor_units_utilized", {"sys", "lp1"}, 1.5},
      {"vantrel_lpar_processor_units_entitled", {"sys", "lp1"}, 2},
      {"vantrel_lpar_processor_units_max", {"sys", "lp1"}, 4},
      {"vantrel_lpar_processor_units_idle", {"sys", "lp1"}, 0.5},
      {"vantrel_lpar_processor_units_utilized_capped", {"sys", "lp1"}, 1.25},
      {"vantrel_lpar_processor_units_utilized_uncapped", {"sys", "lp1"}, 0.25},
      {"vantrel_lpar_virtual_processors", {"sys", "lp1"}, 3},
      {"vantrel_lpar_memory_logical_megabytes", {"sys", "lp1"}, 8192},
      {"vantrel_lpar_memory_backed_physical_megabytes", {"sys", "lp1"}, 4096},
      // VLAN 0 and VIOS 12 in plain decimal, the VIOS name looked up.
      {"vantrel_lpar_network_received_packets", {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 11},
      {"vantrel_lpar_network_sent_packets", {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 12},
      {"vantrel_lpar_network_received_bytes", {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 13},
      {"vantrel_lpar_network_sent_bytes", {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 14},
      {"vantrel_lpar_network_dropped_packets", {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 15},
      // An unknown VIOS id gives an empty name; the series is still set.
      {"vantrel_lpar_network_received_packets", {"sys", "lp1", "U9080.HEX.1-V3-C3", "42", "99", "", ""}, 21},
      {"vantrel_lpar_vfc_reads", {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 31},
      {"vantrel_lpar_vfc_writes", {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 32},
      {"vantrel_lpar_vfc_read_bytes", {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 33},
      {"vantrel_lpar_vfc_write_bytes", {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 34},
      {"vantrel_lpar_vfc_transmitted_bytes",
       {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"},
       35},
      {"vantrel_lpar_vfc_running_speed_gbps",
       {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"},
       16},
      // A negative id keeps its sign; neither look-up finds anything.
      {"vantrel_lpar_vfc_reads", {"sys", "lp1", "vfc1", "c0507601a", "-3", "ffff", "", ""}, 31},
      {"vantrel_lpar_vscsi_reads", {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 51},
      {"vantrel_lpar_vscsi_writes", {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 52},
      {"vantrel_lpar_vscsi_read_bytes", {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 53},
      {"vantrel_lpar_vscsi_write_bytes", {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 54},
      {"vantrel_lpar_vscsi_transmitted_bytes", {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 55},
  };
  for (const Case& c : cases) {
    // Optional fails on an absent series as well as on a different value. EXPECT lets the loop go
    // on, and the message names the case, since the source line is the same for all of them.
    EXPECT_THAT(got.get(c.family, c.labels), Optional(c.want)) << c.family << " " << ::testing::PrintToString(c.labels);
  }
  // The checks above find only the label sets they ask for; the sizes also catch surplus series.
  EXPECT_EQ(got.size("vantrel_lpar_network_received_packets"), 2u);
  EXPECT_EQ(got.size("vantrel_lpar_vfc_reads"), 2u);
  EXPECT_EQ(got.size("vantrel_lpar_vscsi_reads"), 1u);  // two adapters, one label set
}

// Processor and memory series are written even when their values are zero, while adapter series
// need an adapter. The null system sample shows that partition series do not depend on one.
TEST(RenderedSeries, LPARWithEmptyListsGetsOnlyProcessorAndMemory) {
  const seriesReader got = render(nullptr, {{"lp", hmc::LPARMetrics{}}});
  // The series has to exist with value zero; a missing one would not match Optional(0.0).
  EXPECT_THAT(got.get("vantrel_lpar_virtual_processors", {"sys", "lp"}), Optional(0.0));
  EXPECT_THAT(got.get("vantrel_lpar_memory_backed_physical_megabytes", {"sys", "lp"}), Optional(0.0));
  // Sizes are unsigned and cannot cancel out, so a sum of zero means that each of the three
  // families is empty.
  EXPECT_EQ(got.size("vantrel_lpar_network_received_packets") + got.size("vantrel_lpar_vfc_reads") + got.size("vantrel_lpar_vscsi_reads"), 0u);
}

// Checks the rule for repeated keys twice: on the tables themselves, then through the labels of a
// rendered virtual FC adapter.
TEST(RenderedSeries, LookupTablesLaterEntryWins) {
  hmc::SystemMetrics m;
  hmc::VIOSMetrics a, b;
  a.ID = 1;
  a.Name = "vios-a";
  b.ID = 1;
  b.Name = "vios-b";
  hmc::FiberChannelAdapter fa, fb, blank;
  fa.WWPN = "w1";
  fa.ID = "fcs0";
  fb.WWPN = "w1";
  fb.ID = "fcs1";
  blank.ID = "fcs9";  // empty WWPN is a key like any other
  a.Storage.FCs = {fa, blank};
  b.Storage.FCs = {fb};
  // The order decides the result. Id 1 is first "vios-a", then "vios-b"; "w1" is first "fcs0",
  // then "fcs1". With b listed first, the earlier names would remain.
  m.VIOS = {a, b};

  EXPECT_EQ(viosName(m), (VIOSNameTable{{1, "vios-b"}}));
  // The WWPN table is flat over all VIOSes of the system, so an adapter of b replaces one of a,
  // while the blank key from a stays because b has none.
  EXPECT_EQ(wwpnToFC(m), (WWPNTable{{"w1", "fcs1"}, {"", "fcs9"}}));

  hmc::LPARMetrics lp;
  // Neither WWPN is set, so the port look-up goes through the blank key and finds "fcs9" instead
  // of missing.
  hmc::VirtualFiberChannelAdapter vfc;
  vfc.ID = "v";
  vfc.VIOSID = 1;
  lp.Storage.VFCs = {vfc};
  const seriesReader got = render(&m, {{"l", lp}});
  // The labels alone are under test here, so the presence of the series is enough and its value is
  // not compared.
  EXPECT_TRUE(got.get("vantrel_lpar_vfc_reads", {"sys", "l", "v", "", "1", "", "vios-b", "fcs9"}).has_value());
}

TEST(RenderedSeries, SystemGauges) {
  hmc::SystemMetrics m;
  // Positional: total, utilized, available, configurable.
  m.Processor = {64, 12.5, 40, 60};
  // Not the same order as the processor line: total, available, configurable, assigned to LPARs.
  // The second figure is the available amount, not the utilized one.
  m.Memory = {1048576, 200000, 1000000, 700000};
  const seriesReader got = render(&m);
  EXPECT_THAT(got.get("vantrel_system_processor_units_total", {"sys"}), Optional(64.0));
  EXPECT_THAT(got.get("vantrel_system_processor_units_utilized", {"sys"}), Optional(12.5));
  EXPECT_THAT(got.get("vantrel_system_processor_units_available", {"sys"}), Optional(40.0));
  EXPECT_THAT(got.get("vantrel_system_processor_units_configurable", {"sys"}), Optional(60.0));
  EXPECT_THAT(got.get("vantrel_system_memory_total_megabytes", {"sys"}), Optional(1048576.0));
  EXPECT_THAT(got.get("vantrel_system_memory_available_megabytes", {"sys"}), Optional(200000.0));
  EXPECT_THAT(got.get("vantrel_system_memory_configurable_megabytes", {"sys"}), Optional(1000000.0));
  EXPECT_THAT(got.get("vantrel_system_memory_assigned_to_lpars_megabytes", {"sys"}), Optional(700000.0));
}

// One VIOS with every adapter kind the VIOS series cover, again with differing counters inside
// each adapter. It has id 1, but the expected series name it by "vios1" only.
hmc::VIOSMetrics sampleVIOS() {
  hmc::VIOSMetrics v;
  v.ID = 1;
  v.Name = "vios1";
  v.Processor = {{.MaxUnits = 2,
                  .EntitledUnits = 1,
                  .UtilizedUnits = 0.75,
                  .UtilizedCappedUnits = 0.5,
                  .UtilizedUncappedUnits = 0.125,
                  .IdleUnits = 0.25},
                 4};
  // Assigned megabytes, then utilized ones.
  v.Memory = {8192, 6000};
  hmc::NetworkAdapter n;
  n.ID = "ent0";
  n.Type = "physical";
  n.PhysicalLocation = "U78-P1-C7-T1";
  n.Traffic.ReceivedPackets = 1;
  n.Traffic.SentPackets = 2;
  n.Traffic.ReceivedBytes = 3;
  n.Traffic.SentBytes = 4;
  n.Traffic.DroppedPackets = 5;
  hmc::NetworkAdapter zero;  // all zero, still every series
  zero.ID = "ent1";
  v.Network = {n, zero};
  hmc::SharedAdapter sea;
  sea.ID = "ent8";
  sea.PhysicalLocation = "U78-V1-C9";
  // Only the number of entries is exported, as the value 2 of the bridged adapters series; the
  // names are not labels.
  sea.BridgedAdapters = {"ent0", "ent4"};
  sea.Traffic.ReceivedPackets = 61;
  sea.Traffic.SentPackets = 62;
  sea.Traffic.ReceivedBytes = 63;
  sea.Traffic.SentBytes = 64;
  sea.Traffic.DroppedPackets = 65;
  // Deliberately not ascending: the label has to come out as "10 20" whatever the order in the
  // sample.
  sea.VLANs = {20, 10};
  hmc::SharedAdapter bare;  // no VLAN ids, no bridged adapters
  bare.ID = "ent9";
  v.Shared = {sea, bare};
  hmc::FiberChannelAdapter fc;
  fc.ID = "fcs0";
  fc.WWPN = "10000090fa";
  fc.PhysicalLocation = "U78-P1-C2-T1";
  fc.NumOfPorts = 2;
  fc.IO.NumOfReads = 71;
  fc.IO.NumOfWrites = 72;
  fc.IO.ReadBytes = 73;
  fc.IO.WriteBytes = 74;
  fc.IO.TransmittedBytes = 75;
  fc.RunningSpeed = 32;
  v.Storage.FCs = {fc};
  hmc::VSCSIAdapter vh;
  vh.ID = "vhost0";
  vh.PhysicalLocation = "U78-V1-C20";
  vh.VIOSID = 77;  // not a label of the VIOS series
  vh.IO.NumOfReads = 81;
  vh.IO.NumOfWrites = 82;
  vh.IO.ReadBytes = 83;
  vh.IO.WriteBytes = 84;
  vh.IO.TransmittedBytes = 85;
  v.Storage.VSCSIs = {vh};
  return v;
}

TEST(RenderedSeries, VIOSSeries) {
  hmc::SystemMetrics m;
  m.VIOS = {sampleVIOS()};
  const seriesReader got = render(&m);

  EXPECT_THAT(got.get("vantrel_vios_processor_units_utilized", {"sys", "vios1"}), Optional(0.75));
  EXPECT_THAT(got.get("vantrel_vios_processor_units_entitled", {"sys", "vios1"}), Optional(1.0));
  EXPECT_THAT(got.get("vantrel_vios_processor_units_max", {"sys", "vios1"}), Optional(2.0));
  EXPECT_THAT(got.get("vantrel_vios_processor_units_idle", {"sys", "vios1"}), Optional(0.25));
  EXPECT_THAT(got.get("vantrel_vios_processor_units_utilized_capped", {"sys", "vios1"}), Optional(0.5));
  EXPECT_THAT(got.get("vantrel_vios_processor_units_utilized_uncapped", {"sys", "vios1"}), Optional(0.125));
  EXPECT_THAT(got.get("vantrel_vios_virtual_processors", {"sys", "vios1"}), Optional(4.0));
  EXPECT_THAT(got.get("vantrel_vios_memory_assigned_megabytes", {"sys", "vios1"}), Optional(8192.0));
  EXPECT_THAT(got.get("vantrel_vios_memory_utilized_megabytes", {"sys", "vios1"}), Optional(6000.0));

  // Here the location precedes the adapter id and the type comes last. The SEA, FC and VSCSI
  // series below put the id before the location.
  const std::vector<std::string> net = {"sys", "vios1", "U78-P1-C7-T1", "ent0", "physical"};
  EXPECT_THAT(got.get("vantrel_vios_network_received_packets", net), Optional(1.0));
  EXPECT_THAT(got.get("vantrel_vios_network_sent_packets", net), Optional(2.0));
  EXPECT_THAT(got.get("vantrel_vios_network_received_bytes", net), Optional(3.0));
  EXPECT_THAT(got.get("vantrel_vios_network_sent_bytes", net), Optional(4.0));
  EXPECT_THAT(got.get("vantrel_vios_network_dropped_packets", net), Optional(5.0));
  // The second adapter has no location or type, which leaves those labels empty without dropping
  // the series.
  EXPECT_THAT(got.get("vantrel_vios_network_dropped_packets", {"sys", "vios1", "", "ent1", ""}), Optional(0.0));

  const std::vector<std::string> sea = {"sys", "vios1", "ent8", "U78-V1-C9", "10 20"};
  EXPECT_THAT(got.get("vantrel_vios_sea_received_packets", sea), Optional(61.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_sent_packets", sea), Optional(62.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_received_bytes", sea), Optional(63.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_sent_bytes", sea), Optional(64.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_dropped_packets", sea), Optional(65.0));
  // This family has just system, VIOS and SEA id as labels, so its series keeps its identity when
  // the VLAN text grows.
  EXPECT_THAT(got.get("vantrel_vios_sea_bridged_adapters_count", {"sys", "vios1", "ent8"}), Optional(2.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_received_packets", {"sys", "vios1", "ent9", "", ""}), Optional(0.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_bridged_adapters_count", {"sys", "vios1", "ent9"}), Optional(0.0));

  const std::vector<std::string> fc = {"sys", "vios1", "fcs0", "10000090fa", "U78-P1-C2-T1"};
  EXPECT_THAT(got.get("vantrel_vios_fc_reads", fc), Optional(71.0));
  EXPECT_THAT(got.get("vantrel_vios_fc_writes", fc), Optional(72.0));
  EXPECT_THAT(got.get("vantrel_vios_fc_read_bytes", fc), Optional(73.0));
  EXPECT_THAT(got.get("vantrel_vios_fc_write_bytes", fc), Optional(74.0));
  EXPECT_THAT(got.get("vantrel_vios_fc_transmitted_bytes", fc), Optional(75.0));
  EXPECT_THAT(got.get("vantrel_vios_fc_running_speed_gbps", fc), Optional(32.0));
  EXPECT_THAT(got.get("vantrel_vios_fc_ports", fc), Optional(2.0));

  const std::vector<std::string> vh = {"sys", "vios1", "vhost0", "U78-V1-C20"};
  EXPECT_THAT(got.get("vantrel_vios_vscsi_reads", vh), Optional(81.0));
  EXPECT_THAT(got.get("vantrel_vios_vscsi_writes", vh), Optional(82.0));
  EXPECT_THAT(got.get("vantrel_vios_vscsi_read_bytes", vh), Optional(83.0));
  EXPECT_THAT(got.get("vantrel_vios_vscsi_write_bytes", vh), Optional(84.0));
  EXPECT_THAT(got.get("vantrel_vios_vscsi_transmitted_bytes", vh), Optional(85.0));
}

// Two renders with the same system object: first a VIOS with nothing attached, then one that lists
// the same network adapter twice.
TEST(RenderedSeries, VIOSWithoutAdaptersAndEqualAdapters) {
  hmc::SystemMetrics m;
  m.VIOS = {vios(0, "v")};
  seriesReader got = render(&m);
  EXPECT_EQ(got.size("vantrel_vios_processor_units_utilized") + got.size("vantrel_vios_memory_utilized_megabytes"), 2u);
  EXPECT_EQ(got.size("vantrel_vios_network_received_packets") + got.size("vantrel_vios_sea_received_packets") + got.size("vantrel_vios_fc_reads") +
                got.size("vantrel_vios_vscsi_reads"),
            0u);

  hmc::VIOSMetrics twice = sampleVIOS();
  // Copying the first adapter makes all labels equal; the changed counter then shows which of the
  // two was kept.
  twice.Network[1] = twice.Network[0];
  twice.Network[1].Traffic.ReceivedPackets = 99;
  // Replaces the bare VIOS of the first half, so the sizes below count the series of this one
  // alone.
  m.VIOS = {twice};
  got = render(&m);
  // One series for two adapters, holding 99 from the later entry and not 1 from the earlier.
  EXPECT_EQ(got.size("vantrel_vios_network_received_packets"), 1u);
  EXPECT_THAT(got.get("vantrel_vios_network_received_packets", {"sys", "vios1", "U78-P1-C7-T1", "ent0", "physical"}),
              Optional(99.0));
}

// Sorting is by number, not by text, which would give "100 20 3". A minus sign is kept and sorts
// before zero, and a null pointer reads like an empty set.
TEST(JoinVLANSet, Text) {
  const std::set<int64_t> numeric = {100, 20, 3};
  const std::set<int64_t> withNegative = {0, -5, 7};
  const std::set<int64_t> empty;
  EXPECT_EQ(joinVLANSet(&numeric), "3 20 100");
  EXPECT_EQ(joinVLANSet(&withNegative), "-5 0 7");
  EXPECT_EQ(joinVLANSet(&empty), "");
  EXPECT_EQ(joinVLANSet(nullptr), "");
}

// One table lives through all the calls, as it would across cycles, so the steps build on each
// other and cannot be reordered.
TEST(SEAVLANLabels, AccumulateByKey) {
  SEAVLANTable table;
  hmc::VIOSMetrics v;
  v.Name = "vios1";
  hmc::SharedAdapter sea;
  sea.ID = "ent8";
  sea.VLANs = {10};
  hmc::SharedAdapter never;  // no VLAN ever reported
  never.ID = "ent9";
  v.Shared = {sea, never};

  // The adapter without ids still gets a label, with empty text, so a caller finds every SEA of
  // the VIOS in the map.
  EXPECT_EQ(seaVLANLabels(table, "sys", v), (SEALabelMap{{"ent8", "10"}, {"ent9", ""}}));
  // The sample now reports 20 alone, but it is merged into the stored {10}, giving "10 20".
  v.Shared[0].VLANs = {20};
  EXPECT_EQ(seaVLANLabels(table, "sys", v)["ent8"], "10 20");
  v.Shared[0].VLANs = {};
  EXPECT_EQ(seaVLANLabels(table, "sys", v)["ent8"], "10 20");  // ids stay once seen

  // The same SEA id on another VIOS, or on a VIOS of the same name on
  // another system, is another set.
  hmc::VIOSMetrics other = v;
  other.Name = "vios2";
  // The copy also carries "ent9", so the call below adds two keys to the table, not one.
  other.Shared[0].VLANs = {30};
  EXPECT_EQ(seaVLANLabels(table, "sys", other)["ent8"], "30");
  // Same VIOS and SEA names as at the start, with another system: a result of "10 20 40" would
  // mean the system was left out of the key.
  v.Shared[0].VLANs = {40};
  EXPECT_EQ(seaVLANLabels(table, "sys2", v)["ent8"], "40");
  // The count includes the "ent9" sets, which exist although they are empty. It is taken before
  // the next line, where indexing would add a missing key and change the size.
  EXPECT_EQ(table.size(), 6u);  // two SEAs on each of three VIOSes
  // Neither 30 nor 40 has reached the first set.
  EXPECT_EQ(joinVLANSet(&table[seaKey{"sys", "vios1", "ent8"}]), "10 20");
}

}  // namespace
}  // namespace vantrel::collector
