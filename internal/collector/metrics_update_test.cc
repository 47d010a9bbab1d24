// The LPAR, VIOS and system updates on small records: label values and
// order, look-ups that miss, the later of two equal adapters, SEA VLAN texts.
#include "internal/collector/metrics_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/collector/metrics.h"

namespace vantrel::collector {
namespace {

using ::testing::Optional;

class MetricsUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { resetMetrics(); }
  void TearDown() override { resetMetrics(); }
};

hmc::LPARMetrics sampleLPAR() {
  hmc::LPARMetrics m;
  m.Processor = {1.5, 2, 4, 0.5, 1.25, 0.25, 3};
  m.Memory = {8192, 4096};
  hmc::VirtualEthernetAdapter known;
  known.PhysicalLocation = "U9080.HEX.1-V3-C2";
  known.VLANID = 0;
  known.VIOSID = 12;
  known.SharedEthernetAdapterID = "ent8";
  known.ReceivedPackets = 11;
  known.SentPackets = 12;
  known.ReceivedBytes = 13;
  known.SentBytes = 14;
  known.DroppedPackets = 15;
  hmc::VirtualEthernetAdapter unknown;
  unknown.PhysicalLocation = "U9080.HEX.1-V3-C3";
  unknown.VLANID = 42;
  unknown.VIOSID = 99;  // no VIOS of the sample has it
  unknown.ReceivedPackets = 21;
  m.Network = {known, unknown};

  hmc::VirtualFiberChannelAdapter vfc;
  vfc.ID = "vfc0";
  vfc.WWPN = "c0507601a";
  vfc.WWPN2 = "c0507601b";
  vfc.PhysicalPortWWPN = "10000090fa";
  vfc.VIOSID = 1;
  vfc.NumOfReads = 31;
  vfc.NumOfWrites = 32;
  vfc.ReadBytes = 33;
  vfc.WriteBytes = 34;
  vfc.TransmittedBytes = 35;
  vfc.RunningSpeed = 16;
  hmc::VirtualFiberChannelAdapter unmatched = vfc;
  unmatched.ID = "vfc1";
  unmatched.PhysicalPortWWPN = "ffff";
  unmatched.VIOSID = -3;
  m.Storage.VFCs = {vfc, unmatched};

  hmc::VSCSIAdapter first;
  first.ID = "vscsi0";
  first.VIOSID = 1;
  first.PhysicalLocation = "U9080.HEX.1-V3-C5";
  first.NumOfReads = 41;
  hmc::VSCSIAdapter second = first;  // same labels: the later one wins
  second.NumOfReads = 51;
  second.NumOfWrites = 52;
  second.ReadBytes = 53;
  second.WriteBytes = 54;
  second.TransmittedBytes = 55;
  m.Storage.VSCSIs = {first, second};
  return m;
}

TEST_F(MetricsUpdateTest, LPARSeriesCarryLookedUpLabels) {
  const VIOSNameTable names = {{12, "vios12"}, {1, "vios1"}};
  const WWPNTable fcs = {{"10000090fa", "fcs0"}};
  updateLPARMetrics("sys", "lp1", sampleLPAR(), names, fcs);

  struct Case {
    prom::GaugeVec& vec;
    std::vector<std::string> labels;
    double want;
  };
  const std::vector<Case> cases = {
      {lparProcUtilized, {"sys", "lp1"}, 1.5},
      {lparProcEntitled, {"sys", "lp1"}, 2},
      {lparProcMax, {"sys", "lp1"}, 4},
      {lparProcIdle, {"sys", "lp1"}, 0.5},
      {lparProcUtilizedCapped, {"sys", "lp1"}, 1.25},
      {lparProcUtilizedUncapped, {"sys", "lp1"}, 0.25},
      {lparVirtualProcessors, {"sys", "lp1"}, 3},
      {lparMemLogical, {"sys", "lp1"}, 8192},
      {lparMemBacked, {"sys", "lp1"}, 4096},
      // VLAN 0 and VIOS 12 in plain decimal, the VIOS name looked up.
      {lparNetRxPackets, {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 11},
      {lparNetTxPackets, {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 12},
      {lparNetRxBytes, {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 13},
      {lparNetTxBytes, {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 14},
      {lparNetDrops, {"sys", "lp1", "U9080.HEX.1-V3-C2", "0", "12", "vios12", "ent8"}, 15},
      // An unknown VIOS id gives an empty name; the series is still set.
      {lparNetRxPackets, {"sys", "lp1", "U9080.HEX.1-V3-C3", "42", "99", "", ""}, 21},
      {lparVfcReads, {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 31},
      {lparVfcWrites, {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 32},
      {lparVfcReadBytes, {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 33},
      {lparVfcWriteBytes, {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"}, 34},
      {lparVfcTransmittedBytes,
       {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"},
       35},
      {lparVfcRunningSpeed,
       {"sys", "lp1", "vfc0", "c0507601a", "1", "10000090fa", "vios1", "fcs0"},
       16},
      // A negative id keeps its sign; neither look-up finds anything.
      {lparVfcReads, {"sys", "lp1", "vfc1", "c0507601a", "-3", "ffff", "", ""}, 31},
      {lparVscsiReads, {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 51},
      {lparVscsiWrites, {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 52},
      {lparVscsiReadBytes, {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 53},
      {lparVscsiWriteBytes, {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 54},
      {lparVscsiTransmittedBytes, {"sys", "lp1", "vscsi0", "1", "U9080.HEX.1-V3-C5"}, 55},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> views(c.labels.begin(), c.labels.end());
    const std::optional<double> got = prom::detail::Get(c.vec.family(), views);
    EXPECT_THAT(got, Optional(c.want)) << c.vec.family().name << " " << ::testing::PrintToString(c.labels);
  }
  EXPECT_EQ(lparNetRxPackets.Size(), 2u);
  EXPECT_EQ(lparVfcReads.Size(), 2u);
  EXPECT_EQ(lparVscsiReads.Size(), 1u);  // two adapters, one label set
}

TEST_F(MetricsUpdateTest, LPARWithEmptyListsGetsOnlyProcessorAndMemory) {
  hmc::LPARMetrics m;
  updateLPARMetrics("sys", "lp", m, {}, {});
  EXPECT_THAT(lparVirtualProcessors.Get({"sys", "lp"}), Optional(0.0));
  EXPECT_THAT(lparMemBacked.Get({"sys", "lp"}), Optional(0.0));
  EXPECT_EQ(lparNetRxPackets.Size() + lparVfcReads.Size() + lparVscsiReads.Size(), 0u);
}

TEST_F(MetricsUpdateTest, LookupTablesLaterEntryWins) {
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
  m.VIOS = {a, b};

  EXPECT_EQ(viosName(m), (VIOSNameTable{{1, "vios-b"}}));
  EXPECT_EQ(wwpnToFC(m), (WWPNTable{{"w1", "fcs1"}, {"", "fcs9"}}));

  hmc::LPARMetrics lp;
  hmc::VirtualFiberChannelAdapter vfc;
  vfc.ID = "v";
  vfc.VIOSID = 1;
  lp.Storage.VFCs = {vfc};
  updateLPARMetrics("s", "l", lp, viosName(m), wwpnToFC(m));
  EXPECT_TRUE(lparVfcReads.Get({"s", "l", "v", "", "1", "", "vios-b", "fcs9"}).has_value());
}

TEST_F(MetricsUpdateTest, SystemGauges) {
  hmc::SystemMetrics m;
  m.Processor = {64, 12.5, 40, 60};
  m.Memory = {1048576, 200000, 1000000, 700000};
  updateSystemMetrics("sys", m);
  EXPECT_THAT(sysProcTotal.Get({"sys"}), Optional(64.0));
  EXPECT_THAT(sysProcUtilized.Get({"sys"}), Optional(12.5));
  EXPECT_THAT(sysProcAvailable.Get({"sys"}), Optional(40.0));
  EXPECT_THAT(sysProcConfigurable.Get({"sys"}), Optional(60.0));
  EXPECT_THAT(sysMemTotal.Get({"sys"}), Optional(1048576.0));
  EXPECT_THAT(sysMemAvailable.Get({"sys"}), Optional(200000.0));
  EXPECT_THAT(sysMemConfigurable.Get({"sys"}), Optional(1000000.0));
  EXPECT_THAT(sysMemAssigned.Get({"sys"}), Optional(700000.0));
}

hmc::VIOSMetrics sampleVIOS() {
  hmc::VIOSMetrics v;
  v.ID = 1;
  v.Name = "vios1";
  v.Processor = {0.75, 1, 2, 0.25, 0.5, 0.125, 4};
  v.Memory = {8192, 6000};
  hmc::NetworkAdapter n;
  n.ID = "ent0";
  n.Type = "physical";
  n.PhysicalLocation = "U78-P1-C7-T1";
  n.ReceivedPackets = 1;
  n.SentPackets = 2;
  n.ReceivedBytes = 3;
  n.SentBytes = 4;
  n.DroppedPackets = 5;
  hmc::NetworkAdapter zero;  // all zero, still every series
  zero.ID = "ent1";
  v.Network = {n, zero};
  hmc::SharedAdapter sea;
  sea.ID = "ent8";
  sea.PhysicalLocation = "U78-V1-C9";
  sea.BridgedAdapters = {"ent0", "ent4"};
  sea.ReceivedPackets = 61;
  sea.SentPackets = 62;
  sea.ReceivedBytes = 63;
  sea.SentBytes = 64;
  sea.DroppedPackets = 65;
  hmc::SharedAdapter bare;  // not in the label map, no bridged adapters
  bare.ID = "ent9";
  v.Shared = {sea, bare};
  hmc::FiberChannelAdapter fc;
  fc.ID = "fcs0";
  fc.WWPN = "10000090fa";
  fc.PhysicalLocation = "U78-P1-C2-T1";
  fc.NumOfPorts = 2;
  fc.NumOfReads = 71;
  fc.NumOfWrites = 72;
  fc.ReadBytes = 73;
  fc.WriteBytes = 74;
  fc.TransmittedBytes = 75;
  fc.RunningSpeed = 32;
  v.Storage.FCs = {fc};
  hmc::VSCSIAdapter vh;
  vh.ID = "vhost0";
  vh.PhysicalLocation = "U78-V1-C20";
  vh.VIOSID = 77;  // not a label of the VIOS series
  vh.NumOfReads = 81;
  vh.NumOfWrites = 82;
  vh.ReadBytes = 83;
  vh.WriteBytes = 84;
  vh.TransmittedBytes = 85;
  v.Storage.VSCSIs = {vh};
  return v;
}

TEST_F(MetricsUpdateTest, VIOSSeries) {
  updateVIOSMetrics("sys", sampleVIOS(), {{"ent8", "10 20"}});

  EXPECT_THAT(viosProcUtilized.Get({"sys", "vios1"}), Optional(0.75));
  EXPECT_THAT(viosProcEntitled.Get({"sys", "vios1"}), Optional(1.0));
  EXPECT_THAT(viosProcMax.Get({"sys", "vios1"}), Optional(2.0));
  EXPECT_THAT(viosProcIdle.Get({"sys", "vios1"}), Optional(0.25));
  EXPECT_THAT(viosProcUtilizedCapped.Get({"sys", "vios1"}), Optional(0.5));
  EXPECT_THAT(viosProcUtilizedUncapped.Get({"sys", "vios1"}), Optional(0.125));
  EXPECT_THAT(viosVirtualProcessors.Get({"sys", "vios1"}), Optional(4.0));
  EXPECT_THAT(viosMemAssigned.Get({"sys", "vios1"}), Optional(8192.0));
  EXPECT_THAT(viosMemUtilized.Get({"sys", "vios1"}), Optional(6000.0));

  const prom::Labels net = {"sys", "vios1", "U78-P1-C7-T1", "ent0", "physical"};
  EXPECT_THAT(viosNetRxPackets.Get(net), Optional(1.0));
  EXPECT_THAT(viosNetTxPackets.Get(net), Optional(2.0));
  EXPECT_THAT(viosNetRxBytes.Get(net), Optional(3.0));
  EXPECT_THAT(viosNetTxBytes.Get(net), Optional(4.0));
  EXPECT_THAT(viosNetDrops.Get(net), Optional(5.0));
  EXPECT_THAT(viosNetDrops.Get({"sys", "vios1", "", "ent1", ""}), Optional(0.0));

  const prom::Labels sea = {"sys", "vios1", "ent8", "U78-V1-C9", "10 20"};
  EXPECT_THAT(viosSeaRxPackets.Get(sea), Optional(61.0));
  EXPECT_THAT(viosSeaTxPackets.Get(sea), Optional(62.0));
  EXPECT_THAT(viosSeaRxBytes.Get(sea), Optional(63.0));
  EXPECT_THAT(viosSeaTxBytes.Get(sea), Optional(64.0));
  EXPECT_THAT(viosSeaDrops.Get(sea), Optional(65.0));
  EXPECT_THAT(viosSeaBridgedCount.Get({"sys", "vios1", "ent8"}), Optional(2.0));
  EXPECT_THAT(viosSeaRxPackets.Get({"sys", "vios1", "ent9", "", ""}), Optional(0.0));
  EXPECT_THAT(viosSeaBridgedCount.Get({"sys", "vios1", "ent9"}), Optional(0.0));

  const prom::Labels fc = {"sys", "vios1", "fcs0", "10000090fa", "U78-P1-C2-T1"};
  EXPECT_THAT(viosFcReads.Get(fc), Optional(71.0));
  EXPECT_THAT(viosFcWrites.Get(fc), Optional(72.0));
  EXPECT_THAT(viosFcReadBytes.Get(fc), Optional(73.0));
  EXPECT_THAT(viosFcWriteBytes.Get(fc), Optional(74.0));
  EXPECT_THAT(viosFcTransmittedBytes.Get(fc), Optional(75.0));
  EXPECT_THAT(viosFcRunningSpeed.Get(fc), Optional(32.0));
  EXPECT_THAT(viosFcPorts.Get(fc), Optional(2.0));

  const prom::Labels vh = {"sys", "vios1", "vhost0", "U78-V1-C20"};
  EXPECT_THAT(viosVscsiReads.Get(vh), Optional(81.0));
  EXPECT_THAT(viosVscsiWrites.Get(vh), Optional(82.0));
  EXPECT_THAT(viosVscsiReadBytes.Get(vh), Optional(83.0));
  EXPECT_THAT(viosVscsiWriteBytes.Get(vh), Optional(84.0));
  EXPECT_THAT(viosVscsiTransmittedBytes.Get(vh), Optional(85.0));
}

TEST_F(MetricsUpdateTest, VIOSWithoutAdaptersAndEqualAdapters) {
  hmc::VIOSMetrics bare;
  bare.Name = "v";
  updateVIOSMetrics("s", bare, {});
  EXPECT_EQ(viosProcUtilized.Size() + viosMemUtilized.Size(), 2u);
  EXPECT_EQ(viosNetRxPackets.Size() + viosSeaRxPackets.Size() + viosFcReads.Size() +
                viosVscsiReads.Size(),
            0u);

  hmc::VIOSMetrics twice = sampleVIOS();
  twice.Network[1] = twice.Network[0];
  twice.Network[1].ReceivedPackets = 99;
  updateVIOSMetrics("s", twice, {});
  EXPECT_EQ(viosNetRxPackets.Size(), 1u);
  EXPECT_THAT(viosNetRxPackets.Get({"s", "vios1", "U78-P1-C7-T1", "ent0", "physical"}),
              Optional(99.0));
}

TEST(JoinVLANSet, Text) {
  const std::set<int64_t> numeric = {100, 20, 3};
  const std::set<int64_t> withNegative = {0, -5, 7};
  const std::set<int64_t> empty;
  EXPECT_EQ(joinVLANSet(&numeric), "3 20 100");
  EXPECT_EQ(joinVLANSet(&withNegative), "-5 0 7");
  EXPECT_EQ(joinVLANSet(&empty), "");
  EXPECT_EQ(joinVLANSet(nullptr), "");
}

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

  EXPECT_EQ(seaVLANLabels(table, "sys", v), (SEALabelMap{{"ent8", "10"}, {"ent9", ""}}));
  v.Shared[0].VLANs = {20};
  EXPECT_EQ(seaVLANLabels(table, "sys", v)["ent8"], "10 20");
  v.Shared[0].VLANs = {};
  EXPECT_EQ(seaVLANLabels(table, "sys", v)["ent8"], "10 20");  // ids stay once seen

  // The same SEA id on another VIOS, or on a VIOS of the same name on
  // another system, is another set.
  hmc::VIOSMetrics other = v;
  other.Name = "vios2";
  other.Shared[0].VLANs = {30};
  EXPECT_EQ(seaVLANLabels(table, "sys", other)["ent8"], "30");
  v.Shared[0].VLANs = {40};
  EXPECT_EQ(seaVLANLabels(table, "sys2", v)["ent8"], "40");
  EXPECT_EQ(table.size(), 6u);  // two SEAs on each of three VIOSes
  EXPECT_EQ(joinVLANSet(&table[seaKey{"sys", "vios1", "ent8"}]), "10 20");
}

}  // namespace
}  // namespace vantrel::collector
