// The Collector without an HMC: publication of hand-made cycle results and
// the reading of PCM sample times.
#include "internal/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/collector/metrics.h"

namespace vantrel::collector {
namespace {

using ::testing::Optional;
using namespace std::chrono;

std::unique_ptr<Collector> offlineCollector() {
  hmc::Options o;
  o.Host = "127.0.0.1";
  o.Port = 1;
  return Collector::New(hmc::NewClient(o), log::Logger([](std::string_view) {}), seconds(60), 1);
}

hmc::ManagedSystem sys(std::string name) {
  hmc::ManagedSystem s;
  s.UUID = name + "-uuid";
  s.Name = std::move(name);
  s.State = "operating";
  s.MachineType = "9080";
  s.Model = "HEX";
  s.SerialNumber = "78ABC";
  s.ProcessorMode = "POWER10";
  s.FirmwareLevel = "FW1050";
  return s;
}

hmc::LogicalPartition lpar(std::string name, int64_t id, int64_t uptime) {
  hmc::LogicalPartition l;
  l.UUID = name + "-uuid";
  l.Name = std::move(name);
  l.ID = id;
  l.State = "running";
  l.Type = "AIX/Linux";
  l.OSType = "Linux";
  l.OSVersion = "RHEL 9";
  l.LogicalSerial = "78ABC07";
  l.ProcessorMode = "POWER10";
  l.SharingMode = "uncapped";
  l.MigrationState = "Not_Migrating";
  l.BootMode = "norm";
  l.KeylockPosition = "normal";
  l.SystemName = "other-name";
  l.ServicePartition = "false";
  l.Bootable = "true";
  l.RemoteRestartCapable = "false";
  l.UptimeSeconds = uptime;
  return l;
}

hmc::LPARMetrics lparSample(int64_t viosID) {
  hmc::LPARMetrics m;
  m.Processor.UtilizedUnits = 0.5;
  hmc::VirtualEthernetAdapter a;
  a.PhysicalLocation = "C2";
  a.VLANID = 10;
  a.VIOSID = viosID;
  a.SharedEthernetAdapterID = "ent8";
  m.Network = {a};
  return m;
}

hmc::SystemMetrics systemSample(std::vector<int64_t> vlans) {
  hmc::SystemMetrics m;
  m.Timestamp = "2024-05-01T12:00:00+0000";
  m.Processor.TotalUnits = 16;
  hmc::VIOSMetrics v;
  v.ID = 1;
  v.Name = "vios1";
  v.State = "running";
  hmc::SharedAdapter sea;
  sea.ID = "ent8";
  sea.PhysicalLocation = "C9";
  sea.VLANs = std::move(vlans);
  v.Shared = {sea};
  m.VIOS = {v};
  return m;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override { resetMetrics(); }
  void TearDown() override { resetMetrics(); }
};

TEST_F(PublishTest, InventoryAndSampleSeries) {
  auto c = offlineCollector();
  hmc::ManagedSystem withSample = sys("sysA");
  hmc::ManagedSystem without = sys("sysB");
  without.MachineType = "";
  without.Model = "";

  std::vector<systemData> data(2);
  data[0].System = withSample;
  data[0].SystemMetrics = systemSample({10});
  data[0].HasSampleAge = true;
  data[0].SampleAge = 12.5;
  data[0].LPARs = {lpar("up", 7, 3600), lpar("booting", 8, 0), lpar("failed", 9, 5),
                   lpar("nodata", 10, 5)};
  data[0].LPARMetrics["up"] = lparSample(1);
  data[0].LPARMetrics["booting"] = lparSample(1);
  data[0].LPARMetrics["nodata"] = std::nullopt;  // the HMC had no sample
  // "failed" has no entry: its request failed.
  data[1].System = without;
  data[1].LPARs = {lpar("orphan", 3, 1)};
  data[1].LPARMetrics["orphan"] = lparSample(1);

  c->publish({withSample, without}, data);

  EXPECT_THAT(managedSystemInfo.Get({"sysA", "9080", "HEX", "9080-HEX", "78ABC", "operating",
                                     "POWER10", "FW1050"}),
              Optional(1.0));
  EXPECT_THAT(managedSystemInfo.Get({"sysB", "", "", "-", "78ABC", "operating", "POWER10", "FW1050"}),
              Optional(1.0));
  EXPECT_THAT(sysProcTotal.Get({"sysA"}), Optional(16.0));
  EXPECT_THAT(systemSampleAge.Get({"sysA"}), Optional(12.5));
  EXPECT_THAT(viosInfo.Get({"sysA", "vios1", "1", "running"}), Optional(1.0));
  EXPECT_THAT(viosSeaRxPackets.Get({"sysA", "vios1", "ent8", "C9", "10"}), Optional(0.0));
  // System B has no sample: only its info series and its LPARs.
  EXPECT_EQ(sysProcTotal.Size(), 1u);
  EXPECT_EQ(systemSampleAge.Size(), 1u);
  EXPECT_EQ(viosInfo.Size(), 1u);

  EXPECT_THAT(lparInfo.Get({"sysA", "up", "7", "AIX/Linux", "running", "Linux", "RHEL 9", "78ABC07",
                            "POWER10", "uncapped", "Not_Migrating", "norm", "normal", "other-name",
                            "false", "true", "false"}),
              Optional(1.0));
  EXPECT_EQ(lparInfo.Size(), 5u);
  EXPECT_THAT(lparUptime.Get({"sysA", "up"}), Optional(3600.0));
  EXPECT_FALSE(lparUptime.Get({"sysA", "booting"}).has_value());
  EXPECT_EQ(lparUptime.Size(), 4u);

  EXPECT_THAT(lparProcUtilized.Get({"sysA", "up"}), Optional(0.5));
  EXPECT_THAT(lparProcUtilized.Get({"sysA", "booting"}), Optional(0.5));
  EXPECT_FALSE(lparProcUtilized.Get({"sysA", "failed"}).has_value());
  EXPECT_FALSE(lparProcUtilized.Get({"sysA", "nodata"}).has_value());
  // The VIOS name comes from the LPAR's own system; B has no table.
  EXPECT_TRUE(lparNetRxPackets.Get({"sysA", "up", "C2", "10", "1", "vios1", "ent8"}).has_value());
  EXPECT_TRUE(lparNetRxPackets.Get({"sysB", "orphan", "C2", "10", "1", "", "ent8"}).has_value());
  EXPECT_EQ(lparProcUtilized.Size(), 3u);
}

TEST_F(PublishTest, RepublishingDropsWhatIsGoneAndAccumulatesVLANs) {
  SetBuildInfo("test");
  auto c = offlineCollector();
  hmc::ManagedSystem s = sys("sysA");
  std::vector<systemData> data(1);
  data[0].System = s;
  data[0].SystemMetrics = systemSample({10});
  data[0].LPARs = {lpar("stays", 1, 10), lpar("goes", 2, 10)};
  data[0].LPARMetrics["stays"] = lparSample(1);
  data[0].LPARMetrics["goes"] = lparSample(1);
  c->publish({s}, data);
  ASSERT_TRUE(lparProcUtilized.Get({"sysA", "goes"}).has_value());

  data[0].SystemMetrics = systemSample({20});
  data[0].LPARs.pop_back();
  data[0].LPARMetrics.erase("goes");
  c->publish({s}, data);

  EXPECT_EQ(lparInfo.Size(), 1u);
  EXPECT_FALSE(lparUptime.Get({"sysA", "goes"}).has_value());
  EXPECT_FALSE(lparProcUtilized.Get({"sysA", "goes"}).has_value());
  EXPECT_EQ(lparNetRxPackets.Size(), 1u);
  EXPECT_THAT(viosSeaRxPackets.Get({"sysA", "vios1", "ent8", "C9", "10 20"}), Optional(0.0));
  EXPECT_EQ(viosSeaRxPackets.Size(), 1u);  // no series left with "10" alone
  EXPECT_EQ(exporterBuildInfo.Size(), 1u);

  c->publish({}, {});
  EXPECT_EQ(managedSystemInfo.Size() + lparInfo.Size() + viosInfo.Size() + sysProcTotal.Size(), 0u);
  EXPECT_EQ(exporterBuildInfo.Size(), 1u);
}

TEST(CollectorNew, ConcurrencyAtLeastOne) {
  auto client = hmc::NewClient(hmc::Options{});
  const log::Logger quiet([](std::string_view) {});
  EXPECT_EQ(Collector::New(client, quiet, seconds(1), 0)->concurrency(), 1);
  EXPECT_EQ(Collector::New(client, quiet, seconds(1), -4)->concurrency(), 1);
  EXPECT_EQ(Collector::New(client, quiet, seconds(1), 6)->concurrency(), 6);
}

TEST(ParseSampleTime, Forms) {
  const system_clock::time_point noon = sys_days(2024y / May / 1) + 12h;
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00+0000", noon},
      {"2024-05-01T12:00:00.250+0000", noon + 250ms},
      {"2024-05-01T12:00:00.5-0000", noon + 500ms},
      {"2024-05-01T14:00:00+0200", noon},
      {"2024-05-01T10:30:00-0130", noon},
      {"2024-05-01T12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00+00:00", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00.+0000", std::nullopt},
      {"2024-05-01 12:00:00+0000", std::nullopt},
      {"2024-02-30T12:00:00+0000", std::nullopt},
      {"2024-05-01T24:00:00+0000", std::nullopt},
      {"2024-05-01T12:00:00+0000 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseSampleTime(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantrel::collector
