// The simulated HMC's demo samples, read through the real PCM reader, behave
// as a Power server's across many inventories and times of day: the system's
// figures add up from its partitions', a partition that is not running uses
// nothing, the partitions' configuration fits the machine, the figures move
// from one sample to the next and the same time reads the same whatever
// document holds it, and no shipped alert's condition holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "internal/hmc/pcm.h"
#include "internal/hmcsim/inventory.h"

namespace vantrel::hmc {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr double kEps = 1e-6;

double fig(const Figure& f) { return f.value_or(0); }

SystemMetrics systemAt(const hmcsim::SimSystem& s, TimePoint t) {
  auto got = parseProcessedMetrics(hmcsim::writeSystemPCMSamples(s, 1, t, 0));
  EXPECT_TRUE(got.ok() && got->has_value());
  return got.ok() && got->has_value() ? **got : SystemMetrics{};
}

LPARMetrics lparAt(const hmcsim::SimSystem& s, const hmcsim::SimLPAR& l, TimePoint t) {
  auto got = parseLPARProcessedMetrics(hmcsim::writeLPARPCMSamples(s, l, 1, t, 0), l.UUID);
  EXPECT_TRUE(got.ok() && got->has_value());
  return got.ok() && got->has_value() ? **got : LPARMetrics{};
}

bool dedicated(std::string_view pcmMode) { return pcmMode != "uncap" && pcmMode != "cap"; }

// A day of samples every 97 minutes (every hour of the day in turn), and
// each with the sample 30 s later.
std::vector<TimePoint> times() {
  std::vector<TimePoint> out;
  const TimePoint start{seconds(1'750'032'000)};  // on the 30 s grid
  for (int k = 0; k < 16; ++k) out.push_back(start + seconds(97 * 60 * k));
  return out;
}

// What the partitions' samples at one time add up to.
struct Sums {
  std::map<size_t, double> poolUse;
  double sharedUse = 0, dedicatedEntitled = 0, dedicatedUse = 0, lparMemoryMB = 0;
};

void checkLPARSample(const hmcsim::SimSystem& s, const hmcsim::SimLPAR& l, const LPARMetrics& m,
                     Sums& sums) {
  const PartitionUnits& u = m.Processor.Units;
  if (!hmcsim::isRunning(l)) {
    for (double v : {u.UtilizedUnits, u.UtilizedCappedUnits, u.UtilizedUncappedUnits, u.IdleUnits,
                     fig(m.ProcessorShare.DonatedUnits), m.Memory.LogicalMB, m.Memory.BackedPhysicalMB}) {
      EXPECT_EQ(v, 0) << "a partition that is not running uses something";
    }
    for (const VirtualEthernetAdapter& a : m.Network) {
      EXPECT_EQ(a.Traffic.ReceivedBytes + a.Traffic.SentBytes, 0) << "traffic while not running";
    }
    for (const VirtualFiberChannelAdapter& a : m.Storage.VFCs) {
      EXPECT_EQ(fig(a.IO.TransmittedBytes), 0) << "vFC I/O while not running";
    }
    for (const VSCSIAdapter& a : m.Storage.VSCSIs) EXPECT_EQ(fig(a.IO.TransmittedBytes), 0);
    return;
  }
  sums.lparMemoryMB += m.Memory.LogicalMB;
  if (dedicated(l.Processor.Mode)) {
    sums.dedicatedEntitled += u.EntitledUnits;
    sums.dedicatedUse += u.UtilizedUnits;
  } else {
    sums.sharedUse += u.UtilizedUnits;
    sums.poolUse[hmcsim::poolOf(s, l.ID, false)] += u.UtilizedUnits;
  }
  // No shipped alert holds: a capped or dedicated LPAR well within its
  // entitlement.
  if (l.Processor.Mode != "uncap") {
    EXPECT_LE(u.UtilizedUnits, 0.9 * u.EntitledUnits + kEps);
  }
}

// The number of shared pools in use, so that the test knows its sums bite.
int checkSystemSample(const hmcsim::SimSystem& s, const SystemMetrics& m, Sums sums) {
  for (size_t i = 0; i < m.VIOS.size(); ++i) {
    const VIOSMetrics& v = m.VIOS[i];
    const PartitionUnits& u = v.Processor.Units;
    if (dedicated(s.VIOS[i].Processor.Mode)) {
      sums.dedicatedEntitled += u.EntitledUnits;
      sums.dedicatedUse += u.UtilizedUnits;
    } else {
      sums.sharedUse += u.UtilizedUnits;
      sums.poolUse[hmcsim::poolOf(s, v.ID, true)] += u.UtilizedUnits;
    }
    if (fig(v.ProcessorShare.Weight) == 0) {
      EXPECT_LE(u.UtilizedUnits, 0.9 * u.EntitledUnits + kEps);
    }
    EXPECT_LE(v.Memory.UtilizedMB, 0.95 * v.Memory.AssignedMB);
  }
  EXPECT_EQ(m.Memory.AssignedToLparsMB, sums.lparMemoryMB) << "memory assigned to LPARs";
  EXPECT_NEAR(fig(m.PhysicalPool.AssignedUnits), m.Processor.TotalUnits - sums.dedicatedEntitled, kEps)
      << "the physical pool is the installed processors less the dedicated ones";
  EXPECT_NEAR(fig(m.PhysicalPool.UtilizedUnits), sums.sharedUse, kEps);
  EXPECT_NEAR(m.Processor.UtilizedUnits, sums.sharedUse + sums.dedicatedUse, kEps)
      << "the system uses what its partitions use";
  int used = 0;
  for (size_t i = 0; i < m.SharedPools.size(); ++i) {
    const ProcessorPoolMetrics& p = m.SharedPools[i].Units;
    SCOPED_TRACE(m.SharedPools[i].Name);
    EXPECT_NEAR(fig(p.UtilizedUnits), sums.poolUse[i], kEps) << "a pool's use is its partitions'";
    EXPECT_LE(fig(p.UtilizedUnits), 0.9 * fig(p.AssignedUnits)) << "a pool near exhaustion";
    used += fig(p.UtilizedUnits) > 0;
  }
  return used;
}

void checkConfiguration(const hmcsim::SimSystem& s) {
  const bool linuxOnly = s.Model.ends_with("L");
  for (const hmcsim::SimLPAR& l : s.LPARs) {
    SCOPED_TRACE(l.Name);
    EXPECT_NE(std::find(s.Modes.begin(), s.Modes.end(), l.ProcessorMode), s.Modes.end())
        << l.ProcessorMode << " on a system that supports no such mode";
    if (linuxOnly) {
      EXPECT_EQ(l.OSType, "Linux") << "an L model runs Linux only";
    }
    if (l.Processor.Mode != "uncap") {
      EXPECT_EQ(l.Processor.Weight, 0);
    }
  }
  for (const hmcsim::SimVIOS& v : s.VIOS) {
    if (v.Processor.Mode != "uncap") {
      EXPECT_EQ(v.Processor.Weight, 0);
    }
    for (const FiberChannelAdapter& f : v.FCs) {
      EXPECT_TRUE(f.NumOfPorts == 1 || f.NumOfPorts == 2 || f.NumOfPorts == 4) << f.NumOfPorts << " ports";
    }
  }
}

hmcsim::InventorySize dailySize(int systems, int lpars) {
  hmcsim::InventorySize size;
  size.systems = systems;
  size.vios_per_system = 3;
  size.lpars_per_system = lpars;
  size.daily = true;
  return size;
}

TEST(DemoSamples, AddUpAsOnAPowerServerAtEveryTimeOfDay) {
  int stopped = 0, poolsInUse = 0, dedicatedLPARs = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const hmcsim::HMCModel model = hmcsim::GenerateModel(seed, dailySize(4, 10));
    for (const hmcsim::SimSystem& s : model.Systems) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << s.Name);
      checkConfiguration(s);
      for (TimePoint t : times()) {
        SCOPED_TRACE(::testing::Message() << "at " << t.time_since_epoch().count());
        Sums sums;
        for (const hmcsim::SimLPAR& l : s.LPARs) {
          SCOPED_TRACE(l.Name + " " + l.State);
          checkLPARSample(s, l, lparAt(s, l, t), sums);
          stopped += !hmcsim::isRunning(l);
          dedicatedLPARs += hmcsim::isRunning(l) && dedicated(l.Processor.Mode);
        }
        poolsInUse += checkSystemSample(s, systemAt(s, t), sums);
      }
      if (HasFailure()) return;  // one system's findings are enough to read
    }
  }
  // Every relation above was tried where it bites.
  EXPECT_GT(stopped, 0);
  EXPECT_GT(poolsInUse, 0);
  EXPECT_GT(dedicatedLPARs, 0);
}

// A partition started while the demo runs uses processors as one generated
// running does, and its system's figures still add up.
TEST(DemoSamples, APartitionStartedLaterUsesProcessorsAndAddsUp) {
  hmcsim::HMCModel model = hmcsim::GenerateModel(2, dailySize(2, 10));
  int started = 0;
  for (hmcsim::SimSystem& s : model.Systems) {
    SCOPED_TRACE(s.Name);
    std::vector<bool> wasStopped;
    for (hmcsim::SimLPAR& l : s.LPARs) {
      wasStopped.push_back(!hmcsim::isRunning(l));
      l.State = "running";
    }
    const TimePoint t = times()[5];
    Sums sums;
    for (size_t i = 0; i < s.LPARs.size(); ++i) {
      const LPARMetrics m = lparAt(s, s.LPARs[i], t);
      if (wasStopped[i]) {
        EXPECT_GT(m.Processor.Units.UtilizedUnits, 0) << s.LPARs[i].Name << " started but uses nothing";
        ++started;
      }
      checkLPARSample(s, s.LPARs[i], m, sums);
    }
    checkSystemSample(s, systemAt(s, t), sums);
  }
  EXPECT_GT(started, 0);
}

// Graphs of the demo move: a running partition's use differs from one sample
// to the next and over the day, and a sample reads the same in a document of
// one sample as in a longer one read later, so that history and live agree.
TEST(DemoSamples, MoveWithTheClockAndAgreeWhateverDocumentHoldsThem) {
  const hmcsim::HMCModel model = hmcsim::GenerateModel(3, dailySize(2, 8));
  int compared = 0;
  for (const hmcsim::SimSystem& s : model.Systems) {
    for (const hmcsim::SimLPAR& l : s.LPARs) {
      if (!hmcsim::isRunning(l) || l.Processor.Units.UtilizedUnits < 0.1) continue;
      SCOPED_TRACE(l.Name);
      for (TimePoint t : times()) {
        const LPARMetrics now = lparAt(s, l, t);
        const LPARMetrics next = lparAt(s, l, t + seconds(30));
        const LPARMetrics evening = lparAt(s, l, t + std::chrono::hours(9));
        EXPECT_NE(now.Processor.Units.UtilizedUnits, next.Processor.Units.UtilizedUnits);
        EXPECT_NE(now.Processor.Units.UtilizedUnits, evening.Processor.Units.UtilizedUnits);
        auto later = parseLPARProcessedMetrics(hmcsim::writeLPARPCMSamples(s, l, 4, t, 9), l.UUID);
        ASSERT_TRUE(later.ok() && later->has_value());
        EXPECT_EQ((*later)->Processor.Units.UtilizedUnits, now.Processor.Units.UtilizedUnits);
        EXPECT_EQ((*later)->Timestamp, now.Timestamp);
        ++compared;
      }
    }
    const SystemMetrics a = systemAt(s, times()[0]), b = systemAt(s, times()[0] + seconds(60));
    EXPECT_NE(a.Processor.UtilizedUnits, b.Processor.UtilizedUnits) << s.Name;
  }
  EXPECT_GT(compared, 16);
}

}  // namespace
}  // namespace vantrel::hmc
