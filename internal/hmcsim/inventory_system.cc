// A managed system's own figures, derived from its partitions' so that they
// add up as on a real server: the shared pools use what their partitions
// use, the physical pool holds the processors no running dedicated
// partition holds, and the memory assigned to LPARs is the running LPARs'.
#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/hmcsim/inventory.h"

namespace vantrel::hmcsim {

namespace {

// The share of a shared pool its partitions may use at most: the pools never
// come near exhaustion unless asked to.
constexpr double kPoolHeadroom = 0.8;

double reservedMB(const SimSystem& s) {
  double mb = s.Firmware.AssignedMB.value_or(0) + s.VirtualPersistentMB;
  for (const SimVIOS& v : s.VIOS) mb += v.Memory.AssignedMB;
  return mb;
}

}  // namespace

SystemSample systemSample(const SimSystem& s, std::chrono::system_clock::time_point t, int age) {
  SystemSample out{s.Processor, s.Memory, s.Firmware, s.PhysicalPool, s.SharedPools};
  const double f = entityFactor(s, s.UUID, t, age);
  if (f != 1 && out.Firmware.UtilizedUnits) {
    out.Firmware.UtilizedUnits = round3(*out.Firmware.UtilizedUnits * f);
  }
  std::vector<double> poolUse(s.SharedPools.size(), 0);
  double dedicated = 0, dedicatedUse = 0, sharedEntitled = 0, sharedUse = 0;
  auto add = [&](const SimProcessor& model, double factor, size_t pool) {
    const SimProcessor p = processorSample(model, factor);
    if (isDedicated(p)) {
      dedicated += p.Units.EntitledUnits;
      dedicatedUse += p.Units.UtilizedUnits;
      return;
    }
    sharedEntitled += p.Units.EntitledUnits;
    sharedUse += p.Units.UtilizedUnits;
    if (pool < poolUse.size()) poolUse[pool] += p.Units.UtilizedUnits;
  };
  for (const SimVIOS& v : s.VIOS) {
    add(v.Processor, entityFactor(s, v.UUID, t, age), poolOf(s, v.ID, true));
  }
  double lparMB = 0;
  for (const SimLPAR& l : s.LPARs) {
    if (!isRunning(l)) continue;
    add(l.Processor, lparFactor(s, l, t, age), poolOf(s, l.ID, false));
    lparMB += l.Memory.LogicalMB;
  }
  for (size_t i = 0; i < poolUse.size(); ++i) {
    hmc::ProcessorPoolMetrics& u = out.SharedPools[i].Units;
    u.UtilizedUnits = round3(poolUse[i]);
    if (u.AssignedUnits) u.AvailableUnits = round3(*u.AssignedUnits - *u.UtilizedUnits);
  }
  hmc::ProcessorPoolMetrics& phys = out.PhysicalPool;
  phys.AssignedUnits = round3(s.Processor.TotalUnits - dedicated);
  phys.UtilizedUnits = round3(sharedUse);
  phys.AvailableUnits = round3(*phys.AssignedUnits - *phys.UtilizedUnits);
  out.Processor.UtilizedUnits = round3(sharedUse + dedicatedUse);
  out.Processor.AvailableUnits =
      std::max(0.0, round3(s.Processor.ConfigurableUnits - dedicated - sharedEntitled));
  out.Memory.AssignedToLparsMB = lparMB;
  out.Memory.AvailableMB = std::max(0.0, s.Memory.ConfigurableMB - reservedMB(s) - lparMB);
  return out;
}

void fitSystem(SimSystem& s) {
  // Every partition's processors, running or not, so that one started later
  // still fits; a shared pool with room for its partitions' whole capacity.
  std::vector<double> poolNeed(s.SharedPools.size(), 0);
  double dedicated = 0;
  auto need = [&](const SimProcessor& p, size_t pool) {
    if (isDedicated(p)) {
      dedicated += p.Units.EntitledUnits;
    } else if (pool < poolNeed.size()) {
      poolNeed[pool] += processorCapacity(p);
    }
  };
  for (const SimVIOS& v : s.VIOS) need(v.Processor, poolOf(s, v.ID, true));
  double lparMB = 0;
  for (const SimLPAR& l : s.LPARs) {
    need(l.Processor, poolOf(s, l.ID, false));
    lparMB += l.Memory.LogicalMB;
  }
  double pools = 0;
  for (size_t i = 0; i < poolNeed.size(); ++i) {
    hmc::ProcessorPoolMetrics& u = s.SharedPools[i].Units;
    u.AssignedUnits = std::max(u.AssignedUnits.value_or(0), std::ceil(poolNeed[i] / kPoolHeadroom));
    if (u.ConfiguredUnits) u.ConfiguredUnits = std::min(*u.ConfiguredUnits, *u.AssignedUnits);
    pools += *u.AssignedUnits;
  }
  s.Processor.TotalUnits = std::max(s.Processor.TotalUnits, std::ceil(dedicated + pools));
  s.Processor.ConfigurableUnits = s.Processor.TotalUnits;
  // Whole GiB, with room for every LPAR and a tenth spare.
  const double needMB = (reservedMB(s) + lparMB) * 1.1;
  s.Memory.TotalMB = std::max(s.Memory.TotalMB, std::ceil(needMB / 1024) * 1024);
  s.Memory.ConfigurableMB = s.Memory.TotalMB;
  holdNewestSample(s);
}

void holdNewestSample(SimSystem& s) {
  // The model holds the newest sample's figures, those of the partitions'
  // own (their factor 1).
  const bool daily = std::exchange(s.DailyPattern, false);
  const SystemSample now = systemSample(s, {}, 0);
  s.DailyPattern = daily;
  s.Processor = now.Processor;
  s.Memory = now.Memory;
  s.PhysicalPool = now.PhysicalPool;
  s.SharedPools = now.SharedPools;
}

}  // namespace vantrel::hmcsim
