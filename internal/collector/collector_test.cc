// The Collector: rendering of hand-made cycle results, the reading of PCM
// sample times, and whole cycles against a simulated HMC over TLS.
#include "internal/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/collector/catalogue.h"
#include "internal/collector/metrics.h"
#include "internal/collector/render.h"
#include "internal/collector/series_reader.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::collector {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::SizeIs;
using namespace std::chrono;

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
  m.Processor.Units.UtilizedUnits = 0.5;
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

TEST(RenderCycle, InventoryAndSampleSeries) {
  SEAVLANTable vlans;
  hmc::ManagedSystem withSample = sys("sysA");
  hmc::ManagedSystem without = sys("sysB");
  without.MachineType = "";
  without.Model = "";

  std::vector<systemData> data(2);
  data[0].System = withSample;
  data[0].SystemMetrics = systemSample({10});
  data[0].SampleAge = 12.5;
  data[0].LPARs = {lpar("up", 7, 3600), lpar("booting", 8, 0), lpar("failed", 9, 5),
                   lpar("nodata", 10, 5)};
  data[0].LPARMetrics["up-uuid"] = lparSample(1);
  data[0].LPARMetrics["booting-uuid"] = lparSample(1);
  data[0].LPARMetrics["nodata-uuid"] = std::nullopt;  // the HMC had no sample
  // "failed" has no entry: its request failed.
  data[1].System = without;
  data[1].LPARs = {lpar("orphan", 3, 1)};
  data[1].LPARMetrics["orphan-uuid"] = lparSample(1);

  const seriesReader got(renderCycle(data, vlans));

  EXPECT_THAT(got.get("vantrel_managed_system_info", {"sysA", "9080", "HEX", "9080-HEX", "78ABC", "operating",
                                     "POWER10", "FW1050"}),
              Optional(1.0));
  EXPECT_THAT(got.get("vantrel_managed_system_info", {"sysB", "", "", "-", "78ABC", "operating", "POWER10", "FW1050"}),
              Optional(1.0));
  EXPECT_THAT(got.get("vantrel_system_processor_units_total", {"sysA"}), Optional(16.0));
  EXPECT_THAT(got.get("vantrel_system_pcm_sample_age_seconds", {"sysA"}), Optional(12.5));
  EXPECT_THAT(got.get("vantrel_vios_info", {"sysA", "vios1", "1", "running"}), Optional(1.0));
  EXPECT_THAT(got.get("vantrel_vios_sea_received_packets", {"sysA", "vios1", "ent8", "C9", "10"}), Optional(0.0));
  // System B has no sample: only its info series and its LPARs.
  EXPECT_EQ(got.size("vantrel_system_processor_units_total"), 1u);
  EXPECT_EQ(got.size("vantrel_system_pcm_sample_age_seconds"), 1u);
  EXPECT_EQ(got.size("vantrel_vios_info"), 1u);

  EXPECT_THAT(got.get("vantrel_lpar_info", {"sysA", "up", "7", "AIX/Linux", "running", "Linux", "RHEL 9", "78ABC07",
                            "POWER10", "uncapped", "Not_Migrating", "norm", "normal", "other-name",
                            "false", "true", "false"}),
              Optional(1.0));
  EXPECT_EQ(got.size("vantrel_lpar_info"), 5u);
  EXPECT_THAT(got.get("vantrel_lpar_uptime_seconds", {"sysA", "up"}), Optional(3600.0));
  EXPECT_FALSE(got.get("vantrel_lpar_uptime_seconds", {"sysA", "booting"}).has_value());
  EXPECT_EQ(got.size("vantrel_lpar_uptime_seconds"), 4u);

  EXPECT_THAT(got.get("vantrel_lpar_processor_units_utilized", {"sysA", "up"}), Optional(0.5));
  EXPECT_THAT(got.get("vantrel_lpar_processor_units_utilized", {"sysA", "booting"}), Optional(0.5));
  EXPECT_FALSE(got.get("vantrel_lpar_processor_units_utilized", {"sysA", "failed"}).has_value());
  EXPECT_FALSE(got.get("vantrel_lpar_processor_units_utilized", {"sysA", "nodata"}).has_value());
  // The VIOS name comes from the LPAR's own system; B has no table.
  EXPECT_TRUE(got.get("vantrel_lpar_network_received_packets", {"sysA", "up", "C2", "10", "1", "vios1", "ent8"}).has_value());
  EXPECT_TRUE(got.get("vantrel_lpar_network_received_packets", {"sysB", "orphan", "C2", "10", "1", "", "ent8"}).has_value());
  EXPECT_EQ(got.size("vantrel_lpar_processor_units_utilized"), 3u);
}

// An LPAR the filter left out is still the client a VIOS's SR-IOV port
// names: a filter changes no other series.
TEST(RenderCycle, SRIOVClientNamesComeFromEveryListedLPAR) {
  SEAVLANTable vlans;
  std::vector<systemData> data(1);
  data[0].System = sys("sysA");
  data[0].SystemMetrics = systemSample({});
  for (const char* client : {"kept-uuid", "left-uuid", "unknown-uuid"}) {
    hmc::SRIOVLogicalPort p;
    p.DRCIndex = client;
    // PCM writes the UUIDs without their dashes.
    p.ClientPartitionUUID = std::string(client) == "kept-uuid" ? "keptuuid" : client;
    p.Traffic.SentPackets = 1;
    data[0].SystemMetrics->VIOS[0].SRIOV.push_back(p);
  }
  data[0].LPARs = {lpar("kept", 1, 5)};
  data[0].FilteredOut = {{"left-uuid", "left"}};
  const seriesReader got(renderCycle(data, vlans));
  for (const auto& [drc, client] : {std::pair{"kept-uuid", "kept"}, {"left-uuid", "left"}, {"unknown-uuid", ""}}) {
    EXPECT_THAT(got.get("vantrel_vios_sriov_sent_packets", {"sysA", "vios1", drc, "0", "", "", client}),
                Optional(1.0))
        << drc;
  }
}

TEST(RenderCycle, RepublishingDropsWhatIsGoneAndAccumulatesVLANs) {
  SetBuildInfo("test");
  SEAVLANTable vlans;
  std::vector<systemData> data(1);
  data[0].System = sys("sysA");
  data[0].SystemMetrics = systemSample({10});
  data[0].LPARs = {lpar("stays", 1, 10), lpar("goes", 2, 10)};
  data[0].LPARMetrics["stays-uuid"] = lparSample(1);
  data[0].LPARMetrics["goes-uuid"] = lparSample(1);
  ASSERT_TRUE(seriesReader(renderCycle(data, vlans)).get("vantrel_lpar_processor_units_utilized", {"sysA", "goes"}).has_value());

  data[0].SystemMetrics = systemSample({20});
  data[0].LPARs.pop_back();
  data[0].LPARMetrics.erase("goes-uuid");
  const seriesReader got(renderCycle(data, vlans));

  EXPECT_EQ(got.size("vantrel_lpar_info"), 1u);
  EXPECT_FALSE(got.get("vantrel_lpar_uptime_seconds", {"sysA", "goes"}).has_value());
  EXPECT_FALSE(got.get("vantrel_lpar_processor_units_utilized", {"sysA", "goes"}).has_value());
  EXPECT_EQ(got.size("vantrel_lpar_network_received_packets"), 1u);
  EXPECT_THAT(got.get("vantrel_vios_sea_received_packets", {"sysA", "vios1", "ent8", "C9", "10 20"}), Optional(0.0));
  EXPECT_EQ(got.size("vantrel_vios_sea_received_packets"), 1u);  // no series left with "10" alone
  EXPECT_EQ(exporterBuildInfo.Size(), 1u);

  EXPECT_TRUE(renderCycle({}, vlans).empty());
  EXPECT_EQ(exporterBuildInfo.Size(), 1u);
}

// A cycle given away is rendered the same, in the same order, while its LPAR
// records are freed on the way.
TEST(RenderCycle, AGivenAwayCycleRendersTheSame) {
  std::vector<systemData> data(2);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i].System = sys("sys" + std::to_string(i));
    data[i].SystemMetrics = systemSample({10, 20});
    data[i].LPARs = {lpar("a", 1, 10), lpar("b", 2, 10)};
    data[i].LPARMetrics["a-uuid"] = lparSample(1);
    data[i].LPARMetrics["b-uuid"] = lparSample(2);
  }
  SEAVLANTable kept, given;
  const std::vector<prom::FamilyText> want = renderCycle(data, kept);
  std::vector<systemData> away = data;
  const std::vector<prom::FamilyText> got = renderCycle(std::move(away), given);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].text, want[i].text) << want[i].name;
  }
  EXPECT_TRUE(away[0].LPARs.empty() && away[0].LPARMetrics.empty());
  EXPECT_EQ(seriesReader(want).size("vantrel_lpar_info"), 4u);
  EXPECT_EQ(seriesReader(want).size("vantrel_vios_info"), 2u);
}

// The LPAR families are rendered system by system, yet read as one
// rendering over all: series in label order across systems listed in any
// order, one header, and of two systems whose names are equal (as listed,
// or once repaired to valid UTF-8) the later one's series where both write
// the same.
TEST(RenderCycle, LPARSeriesOfAllSystemsAreInOneOrder) {
  struct listed {
    std::string system;
    std::vector<std::pair<std::string, int64_t>> lpars;  // name, uptime
  };
  const std::vector<listed> cycle = {
      {"sysB", {{"y", 2}, {"x", 20}}},
      {"s\xff", {{"x", 40}}},
      {"sysA", {{"a", 1}}},
      {"sysB", {{"x", 3}}},
      {"s\xfe", {{"x", 5}}},
  };
  std::vector<systemData> data;
  int id = 0;
  for (const listed& l : cycle) {
    systemData& d = data.emplace_back();
    d.System = sys(l.system);
    for (const auto& [name, uptime] : l.lpars) {
      hmc::LogicalPartition p = lpar(name, ++id, uptime);
      p.UUID = "uuid-" + std::to_string(id);
      d.LPARs.push_back(p);
    }
  }
  for (bool givenAway : {false, true}) {
    SCOPED_TRACE(givenAway ? "given away" : "kept");
    SEAVLANTable vlans;
    std::vector<systemData> copy = data;
    const std::vector<prom::FamilyText> got =
        givenAway ? renderCycle(std::move(copy), vlans) : renderCycle(copy, vlans);
    const auto uptime = std::find_if(got.begin(), got.end(), [](const prom::FamilyText& f) {
      return f.name == "vantrel_lpar_uptime_seconds";
    });
    ASSERT_NE(uptime, got.end());
    const std::string_view text = uptime->text;
    const size_t body = text.find("\nvantrel_") + 1;
    EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 2) << text;
    EXPECT_EQ(text.substr(body),
              "vantrel_lpar_uptime_seconds{system=\"sysA\",lpar=\"a\"} 1\n"
              "vantrel_lpar_uptime_seconds{system=\"sysB\",lpar=\"x\"} 3\n"
              "vantrel_lpar_uptime_seconds{system=\"sysB\",lpar=\"y\"} 2\n"
              "vantrel_lpar_uptime_seconds{system=\"s\xef\xbf\xbd\",lpar=\"x\"} 5\n");
  }
}

// Two LPARs of one system may share a name: each keeps its own sample,
// where both write the same series the later one in the list wins, and
// their adapters all show.
TEST(RenderCycle, LPARsWithTheSameNameKeepTheirOwnSamples) {
  SEAVLANTable vlans;
  std::vector<systemData> data(1);
  data[0].System = sys("sysA");
  hmc::LogicalPartition first = lpar("twin", 1, 10), second = lpar("twin", 2, 20);
  second.UUID = "twin-2-uuid";
  data[0].LPARs = {first, second};
  hmc::LPARMetrics a = lparSample(1), b = lparSample(1);
  a.Processor.Units.UtilizedUnits = 0.25;
  b.Processor.Units.UtilizedUnits = 0.75;
  b.Network[0].PhysicalLocation = "C3";
  data[0].LPARMetrics[first.UUID] = a;
  data[0].LPARMetrics[second.UUID] = b;

  const seriesReader got(renderCycle(data, vlans));
  EXPECT_EQ(got.size("vantrel_lpar_info"), 2u);  // their ids differ
  EXPECT_THAT(got.get("vantrel_lpar_processor_units_utilized", {"sysA", "twin"}), Optional(0.75));
  EXPECT_THAT(got.get("vantrel_lpar_uptime_seconds", {"sysA", "twin"}), Optional(20.0));
  EXPECT_TRUE(got.get("vantrel_lpar_network_received_packets", {"sysA", "twin", "C2", "10", "1", "", "ent8"}).has_value());
  EXPECT_TRUE(got.get("vantrel_lpar_network_received_packets", {"sysA", "twin", "C3", "10", "1", "", "ent8"}).has_value());
}

TEST(CollectorNew, ConcurrencyAtLeastOne) {
  auto client = hmc::NewClient(hmc::Options{});
  const log::Logger quiet([](std::string_view) {});
  EXPECT_EQ(Collector::New(client, quiet, seconds(1), 0)->concurrency(), 1);
  EXPECT_EQ(Collector::New(client, quiet, seconds(1), -4)->concurrency(), 1);
  EXPECT_EQ(Collector::New(client, quiet, seconds(1), 6)->concurrency(), 6);
}

TEST(ParseSampleTime, Forms) {
  const sys_time<microseconds> noon = sys_days(2024y / May / 1) + 12h;
  struct Case {
    std::string text;
    std::optional<sys_time<microseconds>> want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00+0000", noon},
      // Far beyond the system clock's nanosecond range, both ways.
      {"9999-12-31T23:59:59+0000", sys_days(9999y / December / 31) + 23h + 59min + 59s},
      {"9999-12-31T23:59:59.999-2359", sys_days(10000y / January / 1) + 23h + 58min + 59s + 999ms},
      {"0001-01-01T00:00:00+0000", sys_days(1y / January / 1)},
      {"0001-01-01T00:00:00+0130", sys_days(0y / December / 31) + 22h + 30min},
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

// A sample stamped far in the future or the past has its true age, with its
// sign: the difference does not wrap through the clock's range.
TEST(ParseSampleTime, FarOffTimesGiveTheirTrueAge) {
  const system_clock::time_point now = system_clock::now();
  const double yearSeconds = 365.2425 * 86400;
  auto age = [&](const char* text) {
    auto t = parseSampleTime(text);
    EXPECT_TRUE(t.ok()) << text;
    return t.ok() ? SecondsBetween(*t, now) : 0.0;
  };
  const double sinceEpoch = duration<double>(now.time_since_epoch()).count();
  const double future = age("9999-12-31T23:59:59+0000");
  EXPECT_NEAR(future, -(8030 * yearSeconds - sinceEpoch), 2 * 86400.0);
  const double past = age("0001-01-01T00:00:00+0000");
  EXPECT_NEAR(past, 1969 * yearSeconds + sinceEpoch, 2 * 86400.0);
  EXPECT_NEAR(age("2024-05-01T12:00:00+0000"),
              duration<double>(now - (sys_days(2024y / May / 1) + 12h)).count(), 1e-3);
}

// ---- Whole cycles against the simulated HMC. ----

// Captures the collector's log lines.
class logCapture {
 public:
  log::Logger logger() {
    return log::Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The lines of one message.
  std::vector<std::string> with(std::string_view msg) {
    const std::string key = msg.find(' ') == std::string_view::npos
                                ? "msg=" + std::string(msg) + " "
                                : "msg=\"" + std::string(msg) + "\"";
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(key) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The series of the current exposition.
seriesReader scraped() {
  std::string text;
  EXPECT_TRUE(prom::DefaultRegistry().Gather(text).ok());
  return seriesReader(text);
}

// Every line of the exposition that belongs to a per-entity family: all but
// those of the catalogue's live families.
std::string perEntitySeries() {
  std::string text;
  EXPECT_TRUE(prom::DefaultRegistry().Gather(text).ok());
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("vantrel_")) continue;
    const bool live = std::any_of(liveFamilies().begin(), liveFamilies().end(), [&](const familyDescription& f) {
      if (!line.starts_with(f.name)) return false;
      const std::string_view rest = line.substr(f.name.size());
      if (f.type == "histogram") {
        return rest.starts_with("_bucket{") || rest.starts_with("_sum") || rest.starts_with("_count");
      }
      return rest.starts_with(" ") || rest.starts_with("{");
    });
    if (!live) out.append(line).append("\n");
  }
  return out;
}

constexpr const char* kPassword = "s3cret";

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prom::DefaultRegistry().Publish(nullptr);
    hmcUp.Set(0);
    managedSystems.Set(0);
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
    prom::DefaultRegistry().Publish(nullptr);
  }

  void startHMC(hmcsim::InventorySize size) {
    model_ = hmcsim::GenerateModel(7, size);
    inv_ = std::make_shared<hmcsim::Inventory>(model_);
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    sim_ = std::make_unique<hmcsim::Simulator>(o);
    sim_->SetHandler(hmcsim::MakeInventoryHandler(inv_));
    auto port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
  }

  std::unique_ptr<Collector> newCollector(int64_t concurrency, Duration interval = seconds(60),
                                          std::string password = kPassword) {
    hmc::Options o;
    o.Host = "127.0.0.1";
    o.Port = sim_->Port();
    o.User = "hscroot";
    o.Password = std::move(password);
    o.CAFile = sim_->CAFile();
    o.Timeout = seconds(10);
    return Collector::New(hmc::NewClient(o), logs_.logger(), interval, concurrency);
  }

  static double errors(const char* op) { return errorsTotal.Get({op}).value_or(0); }

  hmcsim::HMCModel model_;
  std::shared_ptr<hmcsim::Inventory> inv_;
  std::unique_ptr<hmcsim::Simulator> sim_;
  logCapture logs_;
};

hmcsim::InventorySize smallSize(int systems, int lpars) {
  hmcsim::InventorySize s;
  s.systems = systems;
  s.lpars_per_system = lpars;
  s.vios_per_system = 1;
  s.samples = 1;
  return s;
}

TEST_F(CycleTest, RefusedLogonOnFirstCycle) {
  startHMC(smallSize(1, 2));
  auto c = newCollector(2, seconds(60), "wrong");
  pollDuration.Set(-1);
  lastPollTimestamp.Set(0);
  const double before = errors("logon");

  c->poll(Context::Background());

  EXPECT_EQ(hmcUp.Value(), 0);
  EXPECT_EQ(errors("logon") - before, 1);
  EXPECT_GE(pollDuration.Value(), 0);
  EXPECT_GT(lastPollTimestamp.Value(), 1.6e9);
  EXPECT_THAT(perEntitySeries(), IsEmpty());
  EXPECT_EQ(sim_->GetCounters().Requests("GET "), 0);
  EXPECT_THAT(logs_.with("vHMC session setup failed"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("err=\"logon rejected by the HMC: 401"))));
}

// The first logon that works after failed ones says so, once, with how
// many it ends; a logon that never failed says nothing.
TEST_F(CycleTest, AWorkingLogonAfterFailuresSaysSo) {
  startHMC(smallSize(1, 1));
  hmcsim::Fault f;
  f.path_prefix = "/rest/api/web/Logon";
  f.method = "PUT";
  f.times = 2;
  f.status = 503;
  sim_->AddFault(f);
  auto c = newCollector(2);
  for (int cycle = 0; cycle < 4; ++cycle) c->poll(Context::Background());

  EXPECT_EQ(hmcUp.Value(), 1);
  EXPECT_THAT(logs_.with("vHMC session setup failed"), SizeIs(2));
  EXPECT_THAT(logs_.with("logged on to the HMC"),
              ElementsAre(AllOf(HasSubstr("level=INFO"), HasSubstr("user=hscroot"), HasSubstr("failures=2"))));
}

TEST_F(CycleTest, FailedListingKeepsTheLastPublication) {
  startHMC(smallSize(2, 2));
  auto c = newCollector(3);
  c->poll(Context::Background());
  ASSERT_EQ(hmcUp.Value(), 1);
  ASSERT_EQ(managedSystems.Value(), 2);
  const std::string published = perEntitySeries();
  ASSERT_THAT(published, HasSubstr("vantrel_lpar_info{"));
  ASSERT_THAT(logs_.with("system polled"), SizeIs(2));

  hmcsim::Fault f;
  f.path_prefix = "/rest/api/uom/ManagedSystem";
  f.times = 1;
  f.status = 500;
  sim_->AddFault(f);
  const double before = errors("list_systems");
  c->poll(Context::Background());
  EXPECT_EQ(hmcUp.Value(), 0);
  EXPECT_EQ(managedSystems.Value(), 2);
  EXPECT_EQ(errors("list_systems") - before, 1);
  EXPECT_EQ(perEntitySeries(), published);
  EXPECT_THAT(logs_.with("failed to retrieve managed systems"),
              ElementsAre(HasSubstr("err=\"GET /rest/api/uom/ManagedSystem: the HMC returned status 500")));
  EXPECT_THAT(logs_.with("system polled"), SizeIs(2));  // none for the failed cycle

  // An HMC that lists no system: up, zero systems, everything emptied but
  // the HMC's own information.
  inv_->Update([](hmcsim::HMCModel& m) { m.Systems.clear(); });
  c->poll(Context::Background());
  EXPECT_EQ(hmcUp.Value(), 1);
  EXPECT_EQ(managedSystems.Value(), 0);
  EXPECT_THAT(perEntitySeries(), MatchesRegex("vantrel_hmc_info\\{[^\n]*\\} 1\n"));
}

// The age of the data served: the last cycle that published, and per system
// the last cycle that read its sample. A failed sample read keeps that
// system's time, a failed listing keeps every time (nothing is published)
// while the last poll moves on, and a system gone from the HMC is dropped.
TEST_F(CycleTest, SuccessfulPollTimesTellTheAgeOfTheDataServed) {
  startHMC(smallSize(2, 1));
  const std::string a = model_.Systems[0].Name, b = model_.Systems[1].Name;
  lastSuccessfulPoll.Reset();
  systemLastSuccessfulPoll.Reset();
  auto lastPublished = [] { return lastSuccessfulPoll.Get({}); };
  auto systemRead = [](const std::string& s) { return systemLastSuccessfulPoll.Get({s}); };
  auto c = newCollector(2);

  // A cycle that cannot log on publishes nothing and sets no time.
  auto refused = newCollector(2, seconds(60), "wrong");
  refused->poll(Context::Background());
  EXPECT_EQ(lastPublished(), std::nullopt);
  EXPECT_THAT(scraped().size("vantrel_last_successful_poll_timestamp_seconds"), 0u);

  c->poll(Context::Background());
  const std::optional<double> first = lastPublished();
  ASSERT_THAT(first, Optional(::testing::Gt(1.6e9)));
  EXPECT_EQ(systemRead(a), first);
  EXPECT_EQ(systemRead(b), first);
  EXPECT_THAT(scraped().get("vantrel_last_successful_poll_timestamp_seconds", {}), first);

  inv_->SetFault(model_.Systems[1].UUID, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kServerError);
  std::this_thread::sleep_for(milliseconds(20));
  c->poll(Context::Background());
  const std::optional<double> second = lastPublished();
  ASSERT_THAT(second, Optional(::testing::Gt(*first)));
  EXPECT_EQ(systemRead(a), second);
  EXPECT_EQ(systemRead(b), first);

  hmcsim::Fault f;
  f.path_prefix = "/rest/api/uom/ManagedSystem";
  f.times = 1;
  f.status = 500;
  sim_->AddFault(f);
  c->poll(Context::Background());
  EXPECT_EQ(lastPublished(), second);
  EXPECT_EQ(systemRead(a), second);
  EXPECT_GT(lastPollTimestamp.Value(), *second);

  inv_->Update([](hmcsim::HMCModel& m) { m.Systems.pop_back(); });
  c->poll(Context::Background());
  EXPECT_THAT(lastPublished(), Optional(::testing::Gt(*second)));
  EXPECT_EQ(systemRead(a), lastPublished());
  EXPECT_EQ(systemRead(b), std::nullopt);
}

TEST_F(CycleTest, PartialFailuresAreCountedOnceAndTheRestPublished) {
  startHMC(smallSize(2, 5));
  const hmcsim::SimSystem& a = model_.Systems[0];
  const hmcsim::SimSystem& b = model_.Systems[1];
  // Of A's five LPARs one fails and one has no sample; B's LPAR list fails.
  inv_->SetFault(a.LPARs[0].UUID, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kServerError);
  inv_->SetFault(a.LPARs[1].UUID, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kNoContent);
  inv_->SetFault(b.UUID, hmcsim::Resource::kLPARList, hmcsim::FaultKind::kServerError);
  const double lparErrors = errors("lpar_pcm");
  const double listErrors = errors("list_lpars");

  auto c = newCollector(4);
  c->poll(Context::Background());

  EXPECT_EQ(errors("lpar_pcm") - lparErrors, 1);
  EXPECT_EQ(errors("list_lpars") - listErrors, 1);
  EXPECT_THAT(logs_.with("failed to retrieve LPAR PCM metrics"),
              ElementsAre(AllOf(HasSubstr("level=WARN"),
                                HasSubstr(" system=" + a.Name + " lpar=" + a.LPARs[0].Name + " err="))));
  EXPECT_THAT(logs_.with("failed to list logical partitions"),
              ElementsAre(HasSubstr(" system=" + b.Name + " err=")));
  EXPECT_THAT(logs_.with("system polled"),
              ElementsAre(HasSubstr("system=" + a.Name + " lpars=5 lpars_polled=5 lpars_with_pcm=3"),
                          HasSubstr("system=" + b.Name + " lpars=unknown lpars_polled=0 lpars_with_pcm=0")));
  EXPECT_EQ(sim_->GetCounters().Requests("GET /rest/api/pcm/ManagedSystem/" + b.UUID + "/LogicalPartition"), 0);

  EXPECT_EQ(scraped().size("vantrel_lpar_info"), 5u);
  size_t running = 0;
  for (const auto& l : a.LPARs) running += l.UptimeSeconds > 0;
  EXPECT_EQ(scraped().size("vantrel_lpar_uptime_seconds"), running);
  EXPECT_EQ(scraped().size("vantrel_lpar_processor_units_utilized"), 3u);
  EXPECT_FALSE(scraped().get("vantrel_lpar_processor_units_utilized", {a.Name, a.LPARs[0].Name}).has_value());
  EXPECT_FALSE(scraped().get("vantrel_lpar_processor_units_utilized", {a.Name, a.LPARs[1].Name}).has_value());
  // B's own sample is still published.
  EXPECT_THAT(scraped().get("vantrel_system_processor_units_total", {b.Name}),
              Optional(b.Processor.TotalUnits));
}

// The lines of the per-entity families that are not named in `drop`, the
// sample ages (they move with the clock) left out.
std::string seriesWithout(const std::string& lines, const std::vector<std::string>& drop) {
  std::istringstream in(lines);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool keep = !line.starts_with("vantrel_system_pcm_sample_age_seconds{");
    for (const std::string& family : drop) keep = keep && !line.starts_with(family + "{");
    if (keep) out += line + "\n";
  }
  return out;
}

// A failing preferences, energy or ManagementConsole request costs its own
// series only: one WARN, one count under its operation, the rest of the
// cycle published as without the fault. An HMC without energy data is no
// failure. Nothing but GETs reaches the HMC between logon and log-off.
TEST_F(CycleTest, EnergyAndHMCInformationFailuresCostOnlyTheirSeries) {
  startHMC(smallSize(1, 2));  // the first system has energy monitoring on and data
  inv_->SetSampleTime(system_clock::now());
  const hmcsim::SimSystem& a = model_.Systems[0];
  ASSERT_TRUE(a.EnergyMonitorEnabled && a.Energy.has_value());
  auto c = newCollector(3);
  c->poll(Context::Background());
  const std::string whole = perEntitySeries();
  ASSERT_THAT(whole, HasSubstr("vantrel_system_power_watts{"));
  ASSERT_THAT(whole, HasSubstr("vantrel_hmc_info{"));

  const std::vector<std::string> energy = {"vantrel_system_power_watts", "vantrel_system_temperature_celsius"};
  const std::vector<std::string> monitoring = {"vantrel_system_energy_monitoring_capable",
                                               "vantrel_system_energy_monitoring_enabled",
                                               "vantrel_system_pcm_monitoring_enabled"};
  struct Case {
    std::string name;
    std::string uuid;
    hmcsim::Resource where;
    hmcsim::FaultKind kind;
    std::string operation;  // "": no failure
    std::string msg;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"preferences", a.UUID, hmcsim::Resource::kPreferences, hmcsim::FaultKind::kServerError,
       "system_energy", "failed to retrieve energy metrics",
       {energy[0], energy[1], monitoring[0], monitoring[1], monitoring[2]}},
      {"energy feed", a.UUID, hmcsim::Resource::kEnergyFeed, hmcsim::FaultKind::kServerError,
       "system_energy", "failed to retrieve energy metrics", energy},
      {"energy document", a.UUID, hmcsim::Resource::kEnergyDocument, hmcsim::FaultKind::kTruncated,
       "system_energy", "failed to retrieve energy metrics", energy},
      {"no energy data", a.UUID, hmcsim::Resource::kEnergyFeed, hmcsim::FaultKind::kNoContent,
       "", "failed to retrieve energy metrics", energy},
      {"ManagementConsole", "", hmcsim::Resource::kManagementConsole, hmcsim::FaultKind::kServerError,
       "hmc_info", "failed to retrieve HMC information", {"vantrel_hmc_info"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    inv_->ClearFaults();
    inv_->SetFault(k.uuid, k.where, k.kind);
    logs_.clear();
    sim_->ResetCounters();
    const double energyErrors = errors("system_energy");
    const double infoErrors = errors("hmc_info");
    c->poll(Context::Background());

    EXPECT_EQ(errors("system_energy") - energyErrors, k.operation == "system_energy" ? 1 : 0);
    EXPECT_EQ(errors("hmc_info") - infoErrors, k.operation == "hmc_info" ? 1 : 0);
    if (k.operation.empty()) {
      EXPECT_THAT(logs_.with(k.msg), IsEmpty());
    } else if (k.operation == "hmc_info") {
      EXPECT_THAT(logs_.with(k.msg), ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr(" err="))));
    } else {
      EXPECT_THAT(logs_.with(k.msg),
                  ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr(" system=" + a.Name + " err="))));
    }
    const std::string got = perEntitySeries();
    for (const std::string& family : k.missing) EXPECT_THAT(got, Not(HasSubstr(family + "{")));
    EXPECT_EQ(seriesWithout(got, k.missing), seriesWithout(whole, k.missing));
    EXPECT_EQ(hmcUp.Value(), 1);
    EXPECT_EQ(sim_->GetCounters().writes, 0);
  }
}

// The energy feed is only read for systems with energy monitoring on.
TEST_F(CycleTest, EnergyFeedReadOnlyWhenMonitoringIsOn) {
  startHMC(smallSize(4, 1));  // on with data, capable but off, on without data, not capable
  const double before = errors("system_energy");
  auto c = newCollector(4);
  c->poll(Context::Background());
  for (size_t i = 0; i < model_.Systems.size(); ++i) {
    const hmcsim::SimSystem& s = model_.Systems[i];
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(sim_->GetCounters().Requests("GET /rest/api/pcm/ManagedSystem/" + s.UUID + "/preferences"), 1);
    // The PCM feed, and the energy feed on the same path (the query differs).
    EXPECT_EQ(sim_->GetCounters().Requests("GET /rest/api/pcm/ManagedSystem/" + s.UUID + "/ProcessedMetrics"),
              s.EnergyMonitorEnabled ? 2 : 1);
    EXPECT_EQ(scraped().get("vantrel_system_power_watts", {s.Name}).has_value(), s.Energy.has_value());
    EXPECT_THAT(scraped().get("vantrel_system_energy_monitoring_enabled", {s.Name}),
                Optional(s.EnergyMonitorEnabled ? 1.0 : 0.0));
  }
  EXPECT_EQ(errors("system_energy") - before, 0);
}

TEST_F(CycleTest, SampleAgeFromTheSampleTime) {
  startHMC(smallSize(1, 1));
  inv_->SetSampleTime(system_clock::now() - seconds(10));
  auto c = newCollector(2);
  c->poll(Context::Background());
  const std::optional<double> age = scraped().get("vantrel_system_pcm_sample_age_seconds", {model_.Systems[0].Name});
  ASSERT_TRUE(age.has_value());
  EXPECT_GE(*age, 9.0);
  EXPECT_LT(*age, 60.0);
}

TEST_F(CycleTest, LogoffOnlyWithASessionAndFailuresCounted) {
  startHMC(smallSize(1, 1));
  auto c = newCollector(1);
  c->closeSession();  // no session yet: nothing is sent
  EXPECT_EQ(sim_->GetCounters().logoffs, 0);
  EXPECT_EQ(sim_->GetCounters().Requests("DELETE "), 0);

  c->poll(Context::Background());
  hmcsim::Fault drop;
  drop.path_prefix = "/rest/api/web/Logon";
  drop.method = "DELETE";
  drop.drop = true;
  sim_->AddFault(drop);
  const double before = errors("logoff");
  c->closeSession();
  EXPECT_EQ(errors("logoff") - before, 1);
  EXPECT_THAT(logs_.with("vHMC logoff failed"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("err=\"logoff request to the HMC: "))));
}

// The HMC's REST audit log names the exporter on every request: logon,
// inventory, PCM feeds and documents, a renewal and the log-off.
TEST_F(CycleTest, EveryRequestNamesTheExporterToTheHMCAuditLog) {
  startHMC(smallSize(2, 2));
  auto c = newCollector(2);
  c->poll(Context::Background());
  sim_->ExpireSessions();
  c->poll(Context::Background());
  c->closeSession();
  c.reset();  // waits for the log-off of the session the renewal replaced
  const hmcsim::Counters n = sim_->GetCounters();
  int64_t total = 0;
  for (const auto& [route, count] : n.requests) total += count;
  EXPECT_GT(n.logons, 1);
  EXPECT_EQ(n.logoffs, 2);  // the replaced session's and the last one's
  EXPECT_GT(n.Requests("GET /rest/api/pcm/"), 0);
  EXPECT_THAT(n.audit_mementos, ElementsAre(Pair("vantrel", total)));
}

TEST_F(CycleTest, RequestsInFlightStayWithinTheConcurrency) {
  startHMC(smallSize(2, 6));
  sim_->SetLatency(milliseconds(20));
  for (int64_t concurrency : {1, 6}) {
    sim_->ResetCounters();
    auto c = newCollector(concurrency);
    c->poll(Context::Background());
    const hmcsim::Counters n = sim_->GetCounters();
    EXPECT_EQ(hmcUp.Value(), 1);
    EXPECT_EQ(scraped().size("vantrel_lpar_processor_units_utilized"), 12u) << concurrency;
    EXPECT_LE(n.max_in_flight, concurrency);
    if (concurrency > 1) {
      EXPECT_GE(n.max_in_flight, 2) << "requests were never overlapped";
    }
  }
}

// Intervals near the duration parser's limit put the cycle's deadline (three
// intervals) or the next tick past the clock's range: the cycle runs with no
// deadline, and no further cycle starts until the loop is cancelled.
TEST_F(CycleTest, HugeIntervalsNeitherExpireTheCycleNorRunCyclesBackToBack) {
  startHMC(smallSize(1, 2));
  const std::string listing = "GET /rest/api/uom/ManagedSystem";
  // The monotonic clock counts from boot: intervals taken from its reading
  // cross its range whatever the uptime, the parser's limit when it is long.
  const Duration up = Clock::now().time_since_epoch();
  const Duration pastTheTick = Duration::max() - up / 2;
  const Duration pastTheDeadline = pastTheTick / 3;
  for (Duration interval : {Duration(2562047h + 30min), pastTheTick, pastTheDeadline}) {
    SCOPED_TRACE(interval.count());
    prom::DefaultRegistry().Publish(nullptr);
    logs_.clear();
    sim_->ResetCounters();
    const double logons = errors("logon");
    auto c = newCollector(2, interval);
    const Context ctx = Context::WithCancel(Context::Background());
    auto run = std::async(std::launch::async, [&] { c->Run(ctx); });
    for (auto give_up = steady_clock::now() + 20s;
         logs_.with("system polled").empty() && steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);  // room for cycles that should not come
    EXPECT_THAT(logs_.with("system polled"), SizeIs(1));
    EXPECT_EQ(sim_->GetCounters().requests[listing], 1);
    EXPECT_EQ(errors("logon"), logons);
    EXPECT_EQ(hmcUp.Value(), 1);
    EXPECT_EQ(scraped().size("vantrel_lpar_processor_units_utilized"), 2u);
    ctx.Cancel();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  }
}

TEST_F(CycleTest, RemovedLPARLosesItsSeries) {
  startHMC(smallSize(1, 3));
  auto c = newCollector(2);
  c->poll(Context::Background());
  const hmcsim::SimLPAR& gone = model_.Systems[0].LPARs[1];
  const std::string label = "lpar=\"" + gone.Name + "\"";
  ASSERT_THAT(perEntitySeries(), HasSubstr(label));

  ASSERT_TRUE(inv_->RemoveLPAR(gone.UUID));
  c->poll(Context::Background());
  EXPECT_THAT(perEntitySeries(), Not(HasSubstr(label)));
  EXPECT_EQ(scraped().size("vantrel_lpar_info"), 2u);
}

TEST_F(CycleTest, CyclePastItsDeadlineFailsOutstandingRequestsAndPublishes) {
  startHMC(smallSize(1, 3));
  const hmcsim::SimSystem& s = model_.Systems[0];
  hmcsim::Fault slow;
  slow.path_prefix = "/rest/api/pcm/ManagedSystem/" + s.UUID + "/LogicalPartition";
  slow.latency = seconds(20);
  sim_->AddFault(slow);
  const double before = errors("lpar_pcm");

  auto c = newCollector(6, milliseconds(300));  // deadline 900 ms
  c->poll(Context::Background());

  EXPECT_EQ(errors("lpar_pcm") - before, 3);
  EXPECT_THAT(logs_.with("failed to retrieve LPAR PCM metrics"),
              Each(HasSubstr("deadline")));
  EXPECT_THAT(logs_.with("failed to retrieve LPAR PCM metrics"), SizeIs(3));
  EXPECT_EQ(scraped().size("vantrel_lpar_info"), 3u);
  EXPECT_EQ(scraped().size("vantrel_lpar_processor_units_utilized"), 0u);
  EXPECT_EQ(hmcUp.Value(), 1);
}

TEST_F(CycleTest, CancellationEndsTheCycleAndLogsOff) {
  startHMC(smallSize(1, 3));
  const hmcsim::SimSystem& s = model_.Systems[0];
  hmcsim::Fault slow;
  slow.path_prefix = "/rest/api/pcm/ManagedSystem/" + s.UUID + "/LogicalPartition";
  slow.latency = seconds(20);
  sim_->AddFault(slow);
  const double before = errors("lpar_pcm");

  auto c = newCollector(6);
  const Context ctx = Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { c->Run(ctx); });
  const auto give_up = steady_clock::now() + seconds(20);
  while (sim_->GetCounters().Requests("GET /rest/api/pcm/ManagedSystem/" + s.UUID + "/LogicalPartition") < 3 &&
         steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ctx.Cancel();
  ASSERT_EQ(run.wait_for(seconds(20)), std::future_status::ready);

  EXPECT_EQ(errors("lpar_pcm") - before, 3);
  EXPECT_THAT(logs_.with("failed to retrieve LPAR PCM metrics"), Each(HasSubstr("context canceled")));
  EXPECT_EQ(scraped().size("vantrel_lpar_info"), 3u);  // the cycle still published
  EXPECT_THAT(logs_.with("system polled"), SizeIs(1));
  const hmcsim::Counters n = sim_->GetCounters();
  EXPECT_EQ(n.logoffs, 1);
  EXPECT_EQ(n.live_sessions, 0);
}

// The request paths the HMC saw that hold a UUID.
int64_t requestsNaming(const hmcsim::Counters& n, const std::string& uuid) {
  int64_t total = 0;
  for (const auto& [route, count] : n.requests) {
    if (route.find(uuid) != std::string::npos) total += count;
  }
  return total;
}

// A system or LPAR left out by the filters gets no request after the
// listing and no series; every listed system is still counted, and VIOSes
// are never filtered, whatever the LPAR patterns say. vantrel_filtered
// counts what was left out, the "system polled" line tells the LPARs listed
// and polled apart, and an include pattern that matches no name is warned
// about once, not at every cycle.
TEST_F(CycleTest, FiltersLeaveOutSystemsAndLPARsByWholeName) {
  startHMC(smallSize(3, 3));
  const auto sysName = [&](size_t i) { return model_.Systems[i].Name; };
  const auto lparName = [&](size_t i, size_t j) { return model_.Systems[i].LPARs[j].Name; };
  struct Case {
    std::string name;
    std::string systemInclude, systemExclude, lparInclude, lparExclude;  // "": unset
    std::vector<bool> systems;                                          // polled, by index
    std::vector<std::vector<bool>> lpars;                               // polled, by system and index
    double systemsLeftOut = 0, lparsLeftOut = 0;
    std::string warning;  // "": none
  };
  const std::vector<bool> all3 = {true, true, true};
  const std::vector<Case> cases = {
      {"none", "", "", "", "", all3, {all3, all3, all3}, 0, 0, ""},
      {"system include", sysName(0) + "|" + sysName(2), "", "", "", {true, false, true}, {all3, all3, all3}, 1, 0, ""},
      {"system include matches whole names only", "Server", "", "", "", {false, false, false}, {}, 3, 0,
       "msg=\"VTRL_SYSTEM_INCLUDE matches no managed system\" pattern=Server listed=3"},
      {"system exclude", "", sysName(1), "", "", {true, false, true}, {all3, all3, all3}, 1, 0, ""},
      {"lpar exclude, VIOSes untouched", "", "", "", lparName(0, 0) + "|" + lparName(1, 2) + "|.*vios.*",
       all3, {{false, true, true}, {true, true, false}, all3}, 0, 2, ""},
      {"lpar include and exclude", "", "", ".*-lpar.*", lparName(2, 1), all3,
       {all3, all3, {true, false, true}}, 0, 1, ""},
      {"lpar include matches whole names only", "", "", "lpar", "", all3, {{}, {}, {}}, 0, 9,
       "msg=\"VTRL_LPAR_INCLUDE matches no LPAR\" pattern=lpar listed=9"},
      {"both kinds", "", sysName(0), lparName(1, 0) + "|" + lparName(2, 0) + "|" + lparName(0, 0), "",
       {false, true, true}, {{}, {true, false, false}, {true, false, false}}, 1, 4, ""},
  };
  const auto pattern = [](const std::string& p) -> std::optional<NamePattern> {
    if (p.empty()) return std::nullopt;
    Result<NamePattern> r = NamePattern::Compile(p);
    EXPECT_TRUE(r.ok()) << p;
    return *r;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->ResetCounters();
    logs_.clear();
    auto c = newCollector(3);
    c->SetFilters({{pattern(k.systemInclude), pattern(k.systemExclude)},
                   {pattern(k.lparInclude), pattern(k.lparExclude)}});
    c->poll(Context::Background());
    const hmcsim::Counters n = sim_->GetCounters();
    const std::string series = perEntitySeries();

    EXPECT_EQ(managedSystems.Value(), 3);
    size_t polledSystems = 0;
    for (size_t i = 0; i < 3; ++i) {
      const hmcsim::SimSystem& s = model_.Systems[i];
      SCOPED_TRACE(s.Name);
      EXPECT_EQ(requestsNaming(n, s.UUID) > 0, k.systems[i]);
      EXPECT_EQ(series.find("=\"" + s.Name + "\"") != std::string::npos, k.systems[i]);
      if (!k.systems[i]) {
        EXPECT_THAT(logs_.with("system polled"), Each(Not(HasSubstr("system=" + s.Name + " "))));
        continue;
      }
      ++polledSystems;
      size_t polledLPARs = 0;
      for (size_t j = 0; j < 3; ++j) {
        const hmcsim::SimLPAR& l = s.LPARs[j];
        const bool polled = !k.lpars[i].empty() && k.lpars[i][j];
        EXPECT_EQ(requestsNaming(n, l.UUID) > 0, polled) << l.Name;
        // Its own series; an SR-IOV port's client_lpar still names it.
        EXPECT_EQ(series.find(",lpar=\"" + l.Name + "\"") != std::string::npos, polled) << l.Name;
        polledLPARs += polled ? 1 : 0;
      }
      EXPECT_THAT(logs_.with("system polled"),
                  Contains(HasSubstr("system=" + s.Name + " lpars=3 lpars_polled=" + std::to_string(polledLPARs) + " ")));
    }
    EXPECT_EQ(scraped().size("vantrel_vios_info"), polledSystems);  // one VIOS each
    EXPECT_THAT(filtered.Get({"system"}), Optional(k.systemsLeftOut));
    EXPECT_THAT(filtered.Get({"lpar"}), Optional(k.lparsLeftOut));
    c->poll(Context::Background());
    std::vector<std::string> warned = logs_.with("VTRL_SYSTEM_INCLUDE matches no managed system");
    for (std::string& l : logs_.with("VTRL_LPAR_INCLUDE matches no LPAR")) warned.push_back(std::move(l));
    if (k.warning.empty()) {
      EXPECT_THAT(warned, IsEmpty());
    } else {
      EXPECT_THAT(warned, ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr(k.warning))));
    }
  }
}

// The PCM monitors of the preferences as a family: one series per monitor
// the HMC shows, none for one it leaves out; one WARN when long-term
// monitoring is seen off, again only after it was seen on in between.
TEST_F(CycleTest, PCMMonitoringStatusAndTheLongTermWarning) {
  startHMC(smallSize(2, 1));
  const hmcsim::SimSystem& a = model_.Systems[0];
  const hmcsim::SimSystem& b = model_.Systems[1];
  const auto setLongTerm = [&](std::optional<bool> on) {
    inv_->Update([&](hmcsim::HMCModel& m) { m.Systems[0].LongTermMonitorEnabled = on; });
  };
  inv_->Update([&](hmcsim::HMCModel& m) {
    m.Systems[0].LongTermMonitorEnabled = false;
    m.Systems[0].ShortTermMonitorEnabled = std::nullopt;
    m.Systems[1].ComputeLTMEnabled = true;
  });
  auto c = newCollector(2);
  c->poll(Context::Background());

  const std::string family = "vantrel_system_pcm_monitoring_enabled";
  const seriesReader got = scraped();
  EXPECT_EQ(got.size(family), 6u);
  EXPECT_THAT(got.get(family, {a.Name, "long_term"}), Optional(0.0));
  EXPECT_EQ(got.get(family, {a.Name, "short_term"}), std::nullopt);
  EXPECT_THAT(got.get(family, {a.Name, "aggregation"}), Optional(1.0));
  EXPECT_EQ(got.get(family, {a.Name, "compute_long_term"}), std::nullopt);
  EXPECT_THAT(got.get(family, {b.Name, "long_term"}), Optional(1.0));
  EXPECT_THAT(got.get(family, {b.Name, "short_term"}), Optional(0.0));
  EXPECT_THAT(got.get(family, {b.Name, "aggregation"}), Optional(1.0));
  EXPECT_THAT(got.get(family, {b.Name, "compute_long_term"}), Optional(1.0));
  const std::string warning = "PCM long-term monitoring is off";
  EXPECT_THAT(logs_.with(warning), ElementsAre(AllOf(HasSubstr("level=WARN"), EndsWith(" system=" + a.Name + "\n"))));

  // Each step, then the warnings logged so far.
  struct Step {
    std::string name;
    std::function<void()> change;
    size_t warnings;
  };
  const std::vector<Step> steps = {
      {"still off", [] {}, 1},
      {"preferences unread", [&] { inv_->SetFault(a.UUID, hmcsim::Resource::kPreferences, hmcsim::FaultKind::kServerError); }, 1},
      {"read again, still off", [&] { inv_->ClearFaults(); }, 1},
      {"left out", [&] { setLongTerm(std::nullopt); }, 1},
      {"on", [&] { setLongTerm(true); }, 1},
      {"off again", [&] { setLongTerm(false); }, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    c->poll(Context::Background());
    EXPECT_EQ(logs_.with(warning).size(), step.warnings);
  }
  EXPECT_THAT(logs_.with(warning), Each(EndsWith(" system=" + a.Name + "\n")));
}


// ---- PCM reads that ask only for the samples not yet read. ----

TEST(PCMStart, FromTheNewestSampleWhileItIsWithinAnHour) {
  const system_clock::time_point now = sys_days{year{2024} / 5 / 1} + hours(12);
  struct Case {
    std::string name;
    std::optional<system_clock::time_point> newest;
    system_clock::time_point want;
  };
  const std::vector<Case> cases = {
      {"none kept", std::nullopt, now - hours(1)},
      {"a recent sample", now - seconds(30), now - seconds(31)},
      {"an hour back", now - hours(1), now - hours(1) - seconds(1)},
      {"a gap longer than an hour", now - hours(1) - seconds(1), now - hours(1)},
      {"the HMC's clock ahead", now + minutes(5), now + minutes(5) - seconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcmStartFrom(c.newest, now), c.want) << c.name;
  }
}

// The StartTS of every PCM feed request, by the UUID the feed is of.
class feedQueries {
 public:
  hmcsim::RouteHandler wrap(std::shared_ptr<hmcsim::Inventory> inv) {
    return [this, inv](const hmcsim::SimRequest& r) {
      constexpr std::string_view kFeeds = "/rest/api/pcm/ManagedSystem/";
      if (r.path.starts_with(kFeeds) && r.path.ends_with("/ProcessedMetrics") &&
          r.query.find("Type=Energy") == std::string::npos) {
        std::string_view p = std::string_view(r.path).substr(0, r.path.size() - 17);
        std::lock_guard lock(mu_);
        asked_.emplace_back(p.substr(p.rfind('/') + 1), r.query);
      }
      return inv->Serve(r);
    };
  }
  // The instants each feed was asked from, in turn; cleared by each call.
  std::map<std::string, std::vector<system_clock::time_point>> take() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::vector<system_clock::time_point>> out;
    for (const auto& [uuid, query] : asked_) {
      EXPECT_THAT(query, MatchesRegex("StartTS=[-0-9T%AZ]+")) << "the query keeps its one field";
      std::string t = query.substr(query.find("StartTS=") + 8);
      for (size_t i; (i = t.find("%3A")) != std::string::npos;) t.replace(i, 3, ":");
      auto at = hmc::parseSampleInstant(t);
      EXPECT_TRUE(at.has_value()) << query;
      if (at) out[uuid].push_back(*at);
    }
    asked_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

// A simulated HMC serving `inv` with every PCM feed query noted.
struct notingHMC {
  notingHMC(std::shared_ptr<hmcsim::Inventory> inv, feedQueries& asked) {
    hmcsim::SimulatorOptions so;
    so.password = kPassword;
    sim = std::make_unique<hmcsim::Simulator>(so);
    sim->SetHandler(asked.wrap(std::move(inv)));
    EXPECT_TRUE(sim->Start().ok());
  }
  ~notingHMC() { sim->Stop(); }
  std::shared_ptr<hmc::Client> client() const {
    hmc::Options o;
    o.Host = "127.0.0.1";
    o.Port = sim->Port();
    o.User = "hscroot";
    o.Password = kPassword;
    o.CAFile = sim->CAFile();
    o.Timeout = seconds(10);
    return hmc::NewClient(o);
  }
  std::unique_ptr<hmcsim::Simulator> sim;
};

// The per-entity series without those that move with the clock: the
// sample's age, and the uptimes, which a collector reusing a kept LPAR list
// advances by the time since it read it while a new one reads them afresh.
std::string publishedSamples() {
  std::string out;
  std::istringstream in(perEntitySeries());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("vantrel_system_pcm_sample_age_seconds{") &&
        !line.starts_with("vantrel_lpar_uptime_seconds{")) {
      out += line + "\n";
    }
  }
  return out;
}

system_clock::time_point on30sGrid(system_clock::time_point t) {
  const auto s = duration_cast<seconds>(t.time_since_epoch());
  return system_clock::time_point(s - s % 30);
}

// A table of cycles against an HMC answering the query as a real one: each
// feed asks from one second before the newest sample read of its system or
// LPAR, or from one hour back without one; the series published are those a
// collector asking from one hour back publishes, the SEAs' VLAN labels
// included when a VLAN appears in one sample only.
TEST_F(CycleTest, IncrementalReadsPublishWhatTheHourPublishes) {
  hmcsim::InventorySize size = smallSize(2, 3);
  size.samples = hmcsim::kHMCHistory;
  model_ = hmcsim::GenerateModel(7, size);
  inv_ = std::make_shared<hmcsim::Inventory>(model_, hmcsim::kHMCHistory);
  feedQueries asked;
  notingHMC hmcs[2] = {{inv_, asked}, {inv_, asked}};
  std::vector<PooledHMC> pooled;
  for (const notingHMC& h : hmcs) {
    pooled.push_back({"127.0.0.1:" + std::to_string(h.sim->Port()), h.client()});
  }
  auto c = Collector::New(std::make_shared<HMCPool>(pooled, logs_.logger(), seconds(60)),
                          logs_.logger(), seconds(60), 3);
  const std::string& lpar0 = model_.Systems[0].LPARs[0].UUID;
  const system_clock::time_point t0 = on30sGrid(system_clock::now()) - minutes(5);
  inv_->Update([&](hmcsim::HMCModel& m) { m.Systems[0].VIOS[0].OneSampleVLANs[t0 + seconds(30)] = 3999; });

  // What each feed is asked from: kHour, or the HMC time of the newest
  // sample read before (one second is taken off it).
  const system_clock::time_point kHour{};
  struct Step {
    std::string name;
    std::function<void()> change;
    system_clock::time_point sampleTime;
    system_clock::time_point from;                                     // for every feed but those below
    std::map<std::string, system_clock::time_point> fromFor{};  // by UUID
  };
  std::string added;
  const std::vector<Step> steps = {
      {"first", [] {}, t0, kHour},
      {"steady, two samples on, one with a VLAN of its own", [] {}, t0 + seconds(60), t0},
      {"a new LPAR", [&] { added = inv_->AddLPAR(0); }, t0 + seconds(90), t0 + seconds(60)},
      {"a PCM feed answering 500",
       [&] { inv_->SetFault(lpar0, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kServerError); },
       t0 + seconds(120), t0 + seconds(90)},
      {"after the failed answer", [&] { inv_->ClearFaults(); }, t0 + seconds(150), t0 + seconds(120),
       {{lpar0, kHour}}},
      {"steady again", [] {}, t0 + seconds(180), t0 + seconds(150)},
      {"the other HMC", [&] { hmcs[0].sim->Stop(); }, t0 + seconds(210), kHour},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    SCOPED_TRACE(step.name);
    step.change();
    inv_->SetSampleTime(step.sampleTime);
    c->poll(Context::Background());
    const system_clock::time_point now = system_clock::now();
    const auto got = asked.take();
    const std::string published = publishedSamples();
    EXPECT_THAT(published, HasSubstr("vantrel_lpar_info{"));
    // Every polled system and LPAR's feed was asked for once, from where it should be.
    EXPECT_EQ(got.size(), 2u + 6u + (added.empty() ? 0u : 1u));
    for (const auto& [uuid, froms] : got) {
      ASSERT_THAT(froms, SizeIs(1)) << uuid;
      const system_clock::time_point from = froms[0];
      auto special = step.fromFor.find(uuid);
      system_clock::time_point want = special != step.fromFor.end() ? special->second : step.from;
      if (uuid == added && k == 2) want = kHour;
      if (want == kHour) {
        EXPECT_GT(from, now - hours(1) - seconds(30)) << uuid;
        EXPECT_LE(from, now - hours(1)) << uuid;
      } else {
        EXPECT_EQ(from, want - seconds(1)) << uuid;
      }
    }
    // A collector started now asks from one hour back, and publishes the same.
    auto fresh = Collector::New(hmcs[1].client(), logs_.logger(), seconds(60), 3);
    fresh->poll(Context::Background());
    for (const auto& [uuid, froms] : asked.take()) {
      EXPECT_THAT(froms, ElementsAre(Gt(now - hours(1) - seconds(30)))) << uuid;
    }
    EXPECT_EQ(published, publishedSamples());
    if (k > 0) {
      EXPECT_THAT(published, HasSubstr("3999"));
    }
  }
}

// The series without the PCM monitors' family.
std::string withoutMonitors(const std::string& series) {
  std::string out;
  std::istringstream in(series);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("vantrel_system_pcm_monitoring_enabled{")) out += line + "\n";
  }
  return out;
}

// With long-term monitoring off the HMC computes no samples: no feed is
// asked for, and what is published is what feeds answering 204 give.
TEST_F(CycleTest, NoFeedRequestsWhileLongTermMonitoringIsOff) {
  hmcsim::InventorySize size = smallSize(2, 2);
  model_ = hmcsim::GenerateModel(7, size);
  inv_ = std::make_shared<hmcsim::Inventory>(model_, hmcsim::kHMCHistory);
  const hmcsim::SimSystem& off = model_.Systems[0];
  feedQueries asked;
  notingHMC hmc{inv_, asked};

  inv_->Update([](hmcsim::HMCModel& m) { m.Systems[0].LongTermMonitorEnabled = false; });
  auto c = Collector::New(hmc.client(), logs_.logger(), seconds(60), 3);
  c->poll(Context::Background());
  const auto got = asked.take();
  EXPECT_EQ(got.size(), 3u);  // the other system and its two LPARs
  for (const std::string& uuid : {off.UUID, off.LPARs[0].UUID, off.LPARs[1].UUID}) {
    EXPECT_FALSE(got.contains(uuid)) << uuid;
  }
  const std::string published = withoutMonitors(publishedSamples());
  EXPECT_THAT(logs_.with("no PCM sample available"),
              ElementsAre(AllOf(HasSubstr("system=" + off.Name), HasSubstr("long_term_monitor=off"))));

  inv_->Update([](hmcsim::HMCModel& m) { m.Systems[0].LongTermMonitorEnabled = true; });
  for (const std::string& uuid : {off.UUID, off.LPARs[0].UUID, off.LPARs[1].UUID}) {
    inv_->SetFault(uuid, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kNoContent);
  }
  Collector::New(hmc.client(), logs_.logger(), seconds(60), 3)->poll(Context::Background());
  EXPECT_EQ(asked.take().size(), 6u);
  EXPECT_EQ(withoutMonitors(publishedSamples()), published);
  // The line says which answer meant no data: a 403 has a second cause (a
  // user without the role) that the status tells apart.
  inv_->SetFault(off.UUID, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kForbidden);
  Collector::New(hmc.client(), logs_.logger(), seconds(60), 3)->poll(Context::Background());
  EXPECT_THAT(logs_.with("no PCM sample available"),
              ElementsAre(HasSubstr("long_term_monitor=off"), HasSubstr("status=204"), HasSubstr("status=403")));
}

// An hour of a large system's samples is over the body cap: the first read
// asks again from a shorter time back in the same cycle, publishes the
// newest sample, counts no error, and the next reads go on from it.
TEST_F(CycleTest, ALargeSystemsFirstReadFitsUnderTheCap) {
  hmcsim::InventorySize size = hmcsim::LargeSystems(smallSize(1, 1));
  model_ = hmcsim::GenerateModel(7, size);
  inv_ = std::make_shared<hmcsim::Inventory>(model_, hmcsim::kHMCHistory);
  const system_clock::time_point t0 = on30sGrid(system_clock::now());
  inv_->SetSampleTime(t0);
  const std::string& uuid = model_.Systems[0].UUID;
  feedQueries asked;
  notingHMC hmc{inv_, asked};
  // The newest sample alone, as a document of one sample gives it.
  auto newest = std::make_shared<hmcsim::Inventory>(model_, 1);
  newest->SetSampleTime(t0);
  notingHMC oneSample{newest, asked};
  Collector::New(oneSample.client(), logs_.logger(), seconds(60), 3)->poll(Context::Background());
  const std::string want = publishedSamples();
  asked.take();

  const double before = errors("system_pcm");
  auto c = Collector::New(hmc.client(), logs_.logger(), seconds(60), 3);
  c->poll(Context::Background());
  const system_clock::time_point now = system_clock::now();
  auto got = asked.take();
  ASSERT_THAT(got[uuid], SizeIs(2));
  EXPECT_GT(got[uuid][0], now - hours(1) - seconds(30));
  EXPECT_LE(got[uuid][0], now - hours(1));
  EXPECT_GT(got[uuid][1], now - minutes(15) - seconds(30));
  EXPECT_LE(got[uuid][1], now - minutes(15));
  EXPECT_EQ(errors("system_pcm"), before);
  EXPECT_EQ(publishedSamples(), want);

  inv_->SetSampleTime(t0 + seconds(30));
  c->poll(Context::Background());
  got = asked.take();
  EXPECT_THAT(got[uuid], ElementsAre(t0 - seconds(1)));
  EXPECT_EQ(errors("system_pcm"), before);
}

}  // namespace
}  // namespace vantrel::collector
