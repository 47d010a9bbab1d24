// The simulated HMC's samples, read through the real PCM reader, keep the
// relations of a real Power server in every sample of many generated
// inventories: what a partition uses against its entitlement and its mode,
// the pools' use within the pools, the system's figures within what is
// installed, and adapter figures that are what the HMC computes for a
// sample (a whole count over the 30 s interval, per second), so that the
// counters they come from only ever rise. Configured figures stay the same
// from one sample to the next.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/hmc/pcm.h"
#include "internal/hmcsim/inventory.h"

namespace vantrel::hmc {
namespace {

using std::chrono::seconds;

// Slack for binary rounding in sums and compares of decimal figures. Checks of figures that the
// HMC rounds to three decimals add a wider slack of their own.
constexpr double kEps = 1e-6;
constexpr double kMinFrame = 60;  // bytes of the smallest frame
constexpr double kBlock = 512;    // bytes of the smallest disk transfer
constexpr int kConsecutive = 12;  // samples read back from the newest one

::testing::AssertionResult isIntervalFigure(double perSecond) {
  // For example 0.033 gives 0.99, which is 0.01 from 1 and passes, while 0.05 gives 1.5 and fails.
  // The limit is a touch over 0.015 so that binary rounding cannot fail a figure that lies right
  // on it.
  const double count = perSecond * 30;
  // Three decimals of count / 30 put the count within 0.015 of a whole one.
  if (perSecond >= 0 && std::abs(count - std::round(count)) <= 0.0151) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << perSecond << " per second is no whole count over 30 s";
}

// An absent figure counts as 0 in every relation below. A plain double converts to a Figure by
// itself, so the templates can pass counters of either type through here.
double fig(const Figure& f) { return f.value_or(0); }

// The bytes get 0.05 of slack because a packet rate rounded up by 0.0005 is multiplied by 60,
// which makes 0.03. Two 60-byte frames in 30 s read as 0.067 packets and 4 bytes per second, and
// 60 * 0.067 is 4.02.
void expectTraffic(double rp, double sp, double rb, double sb, double dp) {
  for (double v : {rp, sp, rb, sb, dp}) EXPECT_TRUE(isIntervalFigure(v));
  EXPECT_LE(dp, rp + kEps) << "dropped more packets than received";
  EXPECT_GE(rb + 0.05, kMinFrame * rp) << "received packets smaller than a frame";
  EXPECT_GE(sb + 0.05, kMinFrame * sp) << "sent packets smaller than a frame";
}

// Takes any adapter type with a `Traffic` group, so LPAR, VIOS and SR-IOV adapters share the same
// checks.
template <class A>
void expectNetwork(const A& a) {
  const auto& t = a.Traffic;
  expectTraffic(fig(t.ReceivedPackets), fig(t.SentPackets), fig(t.ReceivedBytes), fig(t.SentBytes),
                fig(t.DroppedPackets));
}

template <class A>
void expectSRIOV(const A& a) {
  expectNetwork(a);
  // Errors are bounded by the packets of their own direction. They are not put through
  // isIntervalFigure.
  EXPECT_LE(fig(a.Errors.ErrorsIn), fig(a.Traffic.ReceivedPackets) + kEps);
  EXPECT_LE(fig(a.Errors.ErrorsOut), fig(a.Traffic.SentPackets) + kEps);
}

// The total must be the sum of the two rounded byte rates, so it is left out of the whole-count
// check: one byte each way gives 0.033 + 0.033 = 0.066, or 1.98 over 30 s, which is too far from 2
// to pass.
void expectIO(double reads, double writes, double rb, double wb, double transmitted) {
  for (double v : {reads, writes, rb, wb}) EXPECT_TRUE(isIntervalFigure(v));
  // The slack is 0.3 because a rounding of 0.0005 times 512 is 0.256. Two 512-byte reads show as
  // 0.067 reads and 34.133 bytes per second, while 512 * 0.067 is 34.304.
  EXPECT_GE(rb + 0.3, kBlock * reads) << "reads smaller than a block";
  EXPECT_GE(wb + 0.3, kBlock * writes) << "writes smaller than a block";
  EXPECT_NEAR(transmitted, rb + wb, kEps);
}

template <class A>
void expectStorage(const A& a) {
  expectIO(fig(a.IO.NumOfReads), fig(a.IO.NumOfWrites), fig(a.IO.ReadBytes), fig(a.IO.WriteBytes),
           fig(a.IO.TransmittedBytes));
}

enum class Sharing { kCapped, kUncapped, kDedicated };

Sharing sharingOf(std::string_view mode) {  // the feed's sharing mode or PCM's
  if (mode == "capped" || mode == "cap") return Sharing::kCapped;
  if (mode == "uncapped" || mode == "uncap") return Sharing::kUncapped;
  // Any other text, an empty one included, falls through to dedicated, so a new spelling of a
  // shared mode has to be added above or its partitions are held to the wrong rules.
  return Sharing::kDedicated;
}

// A partition's processor figures, LPAR or VIOS alike.
struct Units {
  // All are processing units except `vps`, which is a count of virtual processors.
  double utilized, entitled, max, idle, capped, uncapped, vps, donated;
};

template <class P>
Units unitsOf(const P& p, const ProcessorShareMetrics& share) {
  const PartitionUnits& u = p.Units;
  // Filled by position: the order must follow the fields of Units, and since all of them are
  // doubles the compiler would accept two swapped ones.
  return {u.UtilizedUnits,       u.EntitledUnits,         u.MaxUnits,
          u.IdleUnits,           u.UtilizedCappedUnits,   u.UtilizedUncappedUnits,
          p.VirtualProcessors,   fig(share.DonatedUnits)};
}

// Checks one sample of a running partition. The signs and the entitlement are checked for every
// mode, then a dedicated partition takes its own branch and returns, and the shared modes go on to
// the capped and uncapped rules.
void expectPartition(Sharing sharing, const Units& u, bool lpar) {
  EXPECT_GT(u.entitled, 0);
  EXPECT_LE(u.entitled, u.max);
  for (double v : {u.utilized, u.idle, u.capped, u.uncapped, u.donated}) EXPECT_GE(v, 0);
  if (sharing == Sharing::kDedicated) {
    // The whole entitlement is capped use, less what the partition lends out.
    EXPECT_EQ(u.uncapped, 0);
    EXPECT_NEAR(u.capped + u.donated, u.entitled, kEps);
    // With an entitlement of 4 and 1 unit lent out, the capped figure is 3, and used and idle
    // units share those 3, say 2.5 and 0.5.
    EXPECT_NEAR(u.utilized + u.idle, u.capped, kEps);
    if (lpar) {
      EXPECT_EQ(u.vps, 0) << "the HMC reports no virtual processors for dedicated ones";
    }
    // The shared rules must not run here: an LPAR's 0 virtual processors would fail the lower
    // bound taken from its entitlement, and donated units may be above 0.
    return;
  }
  EXPECT_NEAR(u.capped + u.uncapped, u.utilized, kEps);
  EXPECT_LE(u.capped, u.entitled + kEps);
  EXPECT_EQ(u.donated, 0);
  // Use beyond the entitlement starts only once the entitlement is full: 2.5 units used on an
  // entitlement of 2 must split into 2 capped and 0.5 uncapped.
  if (u.uncapped > 0) {
    EXPECT_NEAR(u.capped, u.entitled, kEps) << "uncapped use before the entitlement";
  }
  // Between 0.05 and 1 processing unit per virtual processor, one at most used.
  EXPECT_GE(u.vps, std::ceil(u.entitled - kEps));
  // An entitlement of 0.3 thus allows from 1 to 6 virtual processors, as 6 * 0.05 is 0.3.
  EXPECT_LE(u.vps * 0.05, u.entitled + kEps);
  EXPECT_LE(u.utilized, u.vps + kEps);
  if (sharing == Sharing::kCapped) {
    EXPECT_EQ(u.uncapped, 0);
    EXPECT_LE(u.utilized + u.idle, u.entitled + kEps) << "a capped partition above its entitlement";
  } else {
    // An uncapped partition's used and idle units together may pass its entitlement, but not its
    // maximum.
    EXPECT_LE(u.utilized + u.idle, std::max(u.entitled, u.max) + kEps);
  }
}

// What stays from one sample to the next: the configuration.
void expectSameConfiguration(const Units& a, const Units& b) {
  // Compared exactly, without kEps, since a configured figure has no reason to move at all. Used
  // and idle units are left out because they change with the load.
  EXPECT_EQ(a.entitled, b.entitled);
  EXPECT_EQ(a.max, b.max);
  EXPECT_EQ(a.vps, b.vps);
}

// The sharing mode comes from the model, since Units carries none. The caller pairs the model and
// the sample by index.
void expectVIOS(const hmcsim::SimVIOS& model, const VIOSMetrics& v) {
  SCOPED_TRACE(v.Name);
  expectPartition(sharingOf(model.Processor.Mode), unitsOf(v.Processor, v.ProcessorShare), false);
  EXPECT_GE(v.Memory.UtilizedMB, 0);
  EXPECT_LE(v.Memory.UtilizedMB, v.Memory.AssignedMB);
  for (const NetworkAdapter& a : v.Network) expectNetwork(a);
  for (const SharedAdapter& a : v.Shared) expectNetwork(a);
  for (const VIOSVirtualEthernetAdapter& a : v.VirtualEthernet) expectNetwork(a);
  for (const SRIOVLogicalPort& p : v.SRIOV) expectSRIOV(p);
  for (const FiberChannelAdapter& a : v.Storage.FCs) expectStorage(a);
  for (const VSCSIAdapter& a : v.Storage.VSCSIs) expectStorage(a);
  for (const PhysicalStorageAdapter& a : v.Storage.PhysicalAdapters) expectStorage(a);
}

void expectSystem(const SystemMetrics& m) {
  const ProcessorMetrics& p = m.Processor;
  EXPECT_GE(p.UtilizedUnits, 0);
  EXPECT_LE(p.UtilizedUnits, p.ConfigurableUnits);
  EXPECT_LE(p.ConfigurableUnits, p.TotalUnits);
  EXPECT_GE(p.AvailableUnits, 0);
  EXPECT_LE(p.AvailableUnits, p.ConfigurableUnits);
  const MemoryMetrics& mem = m.Memory;
  EXPECT_GE(mem.AvailableMB, 0);
  EXPECT_GE(mem.AssignedToLparsMB, 0);
  // The memory of the VIOSes is not in this sum, so it can only be an upper bound and not an
  // equality.
  EXPECT_LE(mem.AvailableMB + mem.AssignedToLparsMB + fig(m.Firmware.AssignedMB) +
                fig(m.VirtualPersistentMB),
            mem.ConfigurableMB + kEps)
      << "more memory in use than configurable";
  EXPECT_LE(mem.ConfigurableMB, mem.TotalMB);

  const ProcessorPoolMetrics& phys = m.PhysicalPool;
  EXPECT_LE(fig(phys.UtilizedUnits), fig(phys.AssignedUnits) + kEps);
  EXPECT_LE(fig(phys.AssignedUnits), p.TotalUnits);
  // What a pool has available is exactly what its assigned units leave unused. The shared pools
  // below are held to the same rule.
  EXPECT_NEAR(fig(phys.AvailableUnits) + fig(phys.UtilizedUnits), fig(phys.AssignedUnits), kEps);
  EXPECT_LE(fig(phys.UtilizedUnits), p.UtilizedUnits + kEps) << "the pool uses more than the system";
  // Adds up the shared pools' use for the check against the physical pool after the loop. That
  // check allows half a thousandth per pool, so 0.0015 for three pools.
  double poolsUse = 0;
  for (const SharedProcessorPool& sp : m.SharedPools) {
    SCOPED_TRACE(sp.Name);
    const ProcessorPoolMetrics& u = sp.Units;
    EXPECT_GE(fig(u.UtilizedUnits), 0);
    EXPECT_LE(fig(u.UtilizedUnits), fig(u.AssignedUnits) + kEps) << "a pool used beyond its units";
    EXPECT_LE(fig(u.AssignedUnits), fig(phys.AssignedUnits));
    EXPECT_NEAR(fig(u.AvailableUnits) + fig(u.UtilizedUnits), fig(u.AssignedUnits), kEps);
    poolsUse += fig(u.UtilizedUnits);
  }
  // Each shared pool's figure is rounded on its own.
  EXPECT_LE(poolsUse, fig(phys.UtilizedUnits) + 0.0005 * double(m.SharedPools.size()) + kEps);
  // Only physical ports are checked here. Logical ports belong to partitions and are checked in
  // expectVIOS and expectLPAR.
  for (const SRIOVAdapter& a : m.SRIOVAdapters) {
    for (const SRIOVPhysicalPort& port : a.PhysicalPorts) expectSRIOV(port);
  }
}

void expectSameSystemConfiguration(const SystemMetrics& a, const SystemMetrics& b) {
  EXPECT_EQ(a.Processor.TotalUnits, b.Processor.TotalUnits);
  EXPECT_EQ(a.Processor.ConfigurableUnits, b.Processor.ConfigurableUnits);
  EXPECT_EQ(a.Processor.AvailableUnits, b.Processor.AvailableUnits);
  EXPECT_EQ(a.Memory.TotalMB, b.Memory.TotalMB);
  EXPECT_EQ(a.Memory.AvailableMB, b.Memory.AvailableMB);
  EXPECT_EQ(a.Memory.AssignedToLparsMB, b.Memory.AssignedToLparsMB);
  // This compares the optionals themselves, so a figure absent in one sample and 0 in the other
  // counts as a change, unlike in checks that go through fig.
  EXPECT_EQ(a.PhysicalPool.AssignedUnits, b.PhysicalPool.AssignedUnits);
  // VIOSes are matched by position, so the sizes must agree before the loop indexes both lists.
  // The same holds for the adapters at the inner loop.
  ASSERT_EQ(a.VIOS.size(), b.VIOS.size());
  for (size_t i = 0; i < a.VIOS.size(); ++i) {
    const VIOSMetrics& va = a.VIOS[i];
    const VIOSMetrics& vb = b.VIOS[i];
    expectSameConfiguration(unitsOf(va.Processor, va.ProcessorShare),
                            unitsOf(vb.Processor, vb.ProcessorShare));
    EXPECT_EQ(va.Memory.AssignedMB, vb.Memory.AssignedMB);
    ASSERT_EQ(va.Storage.FCs.size(), vb.Storage.FCs.size());
    for (size_t k = 0; k < va.Storage.FCs.size(); ++k) {
      EXPECT_EQ(va.Storage.FCs[k].RunningSpeed, vb.Storage.FCs[k].RunningSpeed);
      EXPECT_EQ(va.Storage.FCs[k].NumOfPorts, vb.Storage.FCs[k].NumOfPorts);
    }
  }
}

void expectLPAR(const hmcsim::SimLPAR& model, const LPARMetrics& l) {
  // A partition that is not running uses nothing (DemoSamples checks that);
  // the relations below are a running one's.
  if (!hmcsim::isRunning(model)) {
    EXPECT_EQ(l.Processor.Units.UtilizedUnits + l.Processor.Units.IdleUnits, 0);
    return;
  }
  expectPartition(sharingOf(model.SharingMode), unitsOf(l.Processor, l.ProcessorShare), true);
  EXPECT_LE(l.Memory.BackedPhysicalMB, l.Memory.LogicalMB);
  for (const VirtualEthernetAdapter& a : l.Network) expectNetwork(a);
  for (const SRIOVLogicalPort& p : l.SRIOV) expectSRIOV(p);
  for (const VirtualFiberChannelAdapter& a : l.Storage.VFCs) expectStorage(a);
  for (const VSCSIAdapter& a : l.Storage.VSCSIs) expectStorage(a);
}

// The newest sample, `kConsecutive` samples before it one by one, and the
// samples of the older document a feed links to.
std::vector<int> ages() {
  // Ages go up, newest sample first, because the callers compare each sample with the one read
  // just before it.
  std::vector<int> out;
  for (int age = 0; age < kConsecutive; ++age) out.push_back(age);
  for (int age = 0; age < 3; ++age) out.push_back(hmcsim::kStaleSamples + age);
  return out;
}

void checkSystem(const hmcsim::SimSystem& s, std::chrono::system_clock::time_point now) {
  std::optional<SystemMetrics> newer;
  int newerAge = -1;
  for (int age : ages()) {
    SCOPED_TRACE(::testing::Message() << s.Name << " " << age << " samples back");
    // Time and age move together: age 3 asks for the sample 90 s before `now`.
    const std::string doc = hmcsim::writeSystemPCMSamples(s, 1, now - seconds(30 * age), age);
    Result<std::optional<SystemMetrics>> got = parseProcessedMetrics(doc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const SystemMetrics& m = **got;
    expectSystem(m);
    ASSERT_EQ(m.VIOS.size(), s.VIOS.size());
    for (size_t i = 0; i < s.VIOS.size(); ++i) expectVIOS(s.VIOS[i], m.VIOS[i]);
    // Only neighbours 30 s apart are compared. The step from the last consecutive age to the older
    // document's first one is skipped unless the two happen to adjoin.
    if (newer && age == newerAge + 1) expectSameSystemConfiguration(*newer, m);
    // `m` refers into `got`, which ends with this iteration, so the sample is copied for the next
    // one.
    newer = m;
    newerAge = age;
  }
}

// Walks one LPAR's samples as checkSystem does a system's. The reader also needs the UUID of the
// LPAR.
void checkLPAR(const hmcsim::SimSystem& s, const hmcsim::SimLPAR& l,
               std::chrono::system_clock::time_point now) {
  std::optional<LPARMetrics> newer;
  int newerAge = -1;
  for (int age : ages()) {
    SCOPED_TRACE(::testing::Message() << l.Name << " (" << l.SharingMode << ") " << age
                                      << " samples back");
    const std::string doc = hmcsim::writeLPARPCMSamples(s, l, 1, now - seconds(30 * age), age);
    Result<std::optional<LPARMetrics>> got = parseLPARProcessedMetrics(doc, l.UUID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const LPARMetrics& m = **got;
    expectLPAR(l, m);
    if (newer && age == newerAge + 1) {
      expectSameConfiguration(unitsOf(newer->Processor, newer->ProcessorShare),
                              unitsOf(m.Processor, m.ProcessorShare));
      EXPECT_EQ(newer->Memory.LogicalMB, m.Memory.LogicalMB);
    }
    newer = m;
    newerAge = age;
  }
}

struct Shape {
  const char* name;
  hmcsim::InventorySize size;
};

// Both tests take their inventories from here, so what the second one counts is what the first one
// checked. Fields not set keep the defaults of InventorySize.
std::vector<Shape> shapes() {
  hmcsim::InventorySize small;
  small.generic_adapters_per_vios = 1;
  small.vlans_per_sea = 2;
  small.fcs_per_vios = 1;
  small.vhosts_per_vios = 1;
  small.veth_per_lpar = 1;
  small.vfc_per_lpar = 1;
  small.sriov_only_lpars = 1;
  hmcsim::InventorySize wide;
  wide.systems = 4;
  wide.vios_per_system = 3;
  wide.lpars_per_system = 12;
  wide.generic_adapters_per_vios = 3;
  wide.seas_per_vios = 2;
  wide.fcs_per_vios = 4;
  wide.veth_per_lpar = 3;
  wide.sriov_only_lpars = 2;
  return {{"default", hmcsim::InventorySize{}}, {"small", small}, {"wide", wide}};
}

TEST(SimulatedSamples, KeepThePowerServerRelationsInEverySample) {
  // A multiple of 30, so each sample time lies on the 30 s grid.
  const auto now = std::chrono::system_clock::time_point(seconds(1'750'000'020));
  for (const Shape& shape : shapes()) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(::testing::Message() << shape.name << " inventory, seed " << seed);
      const hmcsim::HMCModel model = hmcsim::GenerateModel(seed, shape.size);
      for (const hmcsim::SimSystem& s : model.Systems) {
        checkSystem(s, now);
        for (const hmcsim::SimLPAR& l : s.LPARs) checkLPAR(s, l, now);
      }
      // A failed ASSERT leaves only the helper it stands in, so the test has to ask for failures
      // itself to stop.
      if (HasFailure()) return;  // one inventory's findings are enough to read
    }
  }
}

// The inventories above hold partitions of every kind and LPARs over their
// entitlement, so the relations were tried where they bite.
TEST(SimulatedSamples, CoverEveryKindOfPartition) {
  int capped = 0, uncapped = 0, dedicated = 0, aboveEntitlement = 0, lending = 0;
  for (const Shape& shape : shapes()) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      // `Systems` is a data member of the returned temporary, so the loop keeps the whole model
      // alive. A function returning a reference in its place would not.
      for (const hmcsim::SimSystem& s : hmcsim::GenerateModel(seed, shape.size).Systems) {
        for (const hmcsim::SimLPAR& l : s.LPARs) {
          const Sharing kind = sharingOf(l.SharingMode);
          capped += kind == Sharing::kCapped;
          uncapped += kind == Sharing::kUncapped;
          dedicated += kind == Sharing::kDedicated;
          // This reads the model's own figures and parses no sample. Each comparison adds 0 or 1.
          aboveEntitlement += l.Processor.Units.UtilizedUncappedUnits > 0;
        }
        for (const hmcsim::SimVIOS& v : s.VIOS) lending += v.Processor.DonatedUnits > 0;
      }
    }
  }
  // If the generator stops making one of these kinds, the checks above would pass without trying
  // its rules, and these counts are what fails instead.
  EXPECT_GT(capped, 0);
  EXPECT_GT(uncapped, 0);
  EXPECT_GT(dedicated, 0);
  EXPECT_GT(aboveEntitlement, 0);
  EXPECT_GT(lending, 0);
}

}  // namespace
}  // namespace vantrel::hmc
