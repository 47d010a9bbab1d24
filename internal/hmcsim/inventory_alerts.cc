// Changes to a generated model that make the shipped alert rules fire, so
// that a user of the demo can see each alert (vantrel-hmcsim -show-alert).
// The generated model fires none: its capped and dedicated partitions stay
// well below their entitlement, VIOS memory below its size, the pools have
// room for their partitions, and every partition keeps its state.
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "internal/hmcsim/inventory.h"

namespace vantrel::hmcsim {

namespace {

// The LPARs of the first system the alerts use, by position (the last one
// when there are fewer). The alerts on performance data are shown on the
// first system, those on its state and monitoring on the last: a system
// with long-term monitoring off has no performance data.
enum LPARRole : size_t { kNearEntitlement = 0, kMemoryShort = 0, kPoolMember = 1, kStops = 2, kError = 3 };

void run(SimLPAR& l) {
  if (isRunning(l)) return;
  l.State = "running";
  l.UptimeSeconds = 86400;
}

void saturate(SimProcessor& p) {
  p.Saturated = true;
  setProcessorUse(p, processorCapacity(p), 0, 0);
}

SimLPAR& lpar(SimSystem& s, LPARRole role) { return s.LPARs[std::min(size_t(role), s.LPARs.size() - 1)]; }

// A dedicated or capped VIOS, the first one made so when there is none.
SimVIOS& cappedVIOS(SimSystem& s) {
  for (SimVIOS& v : s.VIOS) {
    if (v.Processor.Mode != "uncap") return v;
  }
  SimVIOS& v = s.VIOS.front();
  v.Processor.Mode = "cap";
  v.Processor.Weight = 0;
  return v;
}

void uncap(SimProcessor& p, std::string& sharingMode) {
  if (p.Mode == "uncap") return;
  sharingMode = "uncapped";
  p.Mode = "uncap";
  p.Weight = 128;
  p.CurrentVirtualProcessors = std::max(p.CurrentVirtualProcessors, std::ceil(p.Units.EntitledUnits));
  p.MaxVirtualProcessors = std::max(p.MaxVirtualProcessors, p.CurrentVirtualProcessors);
}

// Every shared partition of a pool is uncapped (so that no capped one comes
// near its entitlement) and uses all it can, and the pool is no larger than
// that.
void exhaustPool(SimSystem& s) {
  SimLPAR& member = lpar(s, kPoolMember);
  run(member);
  uncap(member.Processor, member.SharingMode);
  const size_t pool = poolOf(s, member.ID, false);
  for (SimVIOS& v : s.VIOS) {
    if (v.Processor.Mode == "uncap" && poolOf(s, v.ID, true) == pool) saturate(v.Processor);
  }
  for (SimLPAR& l : s.LPARs) {
    if (!isRunning(l) || isDedicated(l.Processor) || poolOf(s, l.ID, false) != pool) continue;
    uncap(l.Processor, l.SharingMode);
    saturate(l.Processor);
  }
}

// The first system's newest sample once the LPAR that stops has stopped, so
// that what is shown stays shown after the stop.
SystemSample afterTheStop(const HMCModel& m) {
  SimSystem s = m.Systems.front();
  for (SimLPAR& l : s.LPARs) {
    if (l.UUID == m.StopAfterListed) l.State = "not activated";
  }
  return systemSample(s, {}, 0);
}

// Applied after the system is fitted: the pool holds just what its
// partitions use.
void shrinkPool(HMCModel& m) {
  SimSystem& s = m.Systems.front();
  const size_t pool = poolOf(s, lpar(s, kPoolMember).ID, false);
  s.SharedPools[pool].Units.AssignedUnits = afterTheStop(m).SharedPools[pool].Units.UtilizedUnits;
}

// Applied after the system is fitted: the system has little more memory
// than its running partitions hold.
void shrinkMemory(HMCModel& m) {
  const hmc::MemoryMetrics now = afterTheStop(m).Memory;
  SimSystem& s = m.Systems.front();
  s.Memory.TotalMB = s.Memory.ConfigurableMB = now.ConfigurableMB - now.AvailableMB + 1024;
}

struct Showing {
  std::function<void(HMCModel&)> change;
  std::function<void(HMCModel&)> afterFit;
};

// In the order of the rules file.
const std::vector<std::pair<std::string_view, Showing>>& showings() {
  static const std::vector<std::pair<std::string_view, Showing>> kShowings = {
      {"VantrelPCMSampleStale", {[](HMCModel& m) { m.SampleLag = std::chrono::minutes(15); }, {}}},
      {"PowerPCMLongTermMonitoringOff",
       {[](HMCModel& m) { m.Systems.back().LongTermMonitorEnabled = false; }, {}}},
      {"PowerSystemNotOperating", {[](HMCModel& m) { m.Systems.back().State = "error"; }, {}}},
      {"PowerVIOSNotRunning",
       {[](HMCModel& m) { m.Systems.front().VIOS.back().State = "Open Firmware"; }, {}}},
      {"PowerLPARError",
       {[](HMCModel& m) {
          stopLPAR(lpar(m.Systems.front(), kError), "error");
        },
        {}}},
      {"PowerLPARStopped",
       {[](HMCModel& m) {
          SimLPAR& l = lpar(m.Systems.front(), kStops);
          run(l);
          m.StopAfterListed = l.UUID;
        },
        {}}},
      {"PowerLPARNearEntitlement",
       {[](HMCModel& m) {
          SimLPAR& l = lpar(m.Systems.front(), kNearEntitlement);
          run(l);
          if (l.SharingMode == "uncapped") {
            l.SharingMode = "capped";
            l.Processor.Mode = "cap";
            l.Processor.Weight = 0;
          }
          saturate(l.Processor);
        },
        {}}},
      {"PowerVIOSNearEntitlement",
       {[](HMCModel& m) { saturate(cappedVIOS(m.Systems.front()).Processor); }, {}}},
      {"PowerVIOSMemoryHigh",
       {[](HMCModel& m) {
          hmc::VIOSMemoryMetrics& mem = m.Systems.front().VIOS.front().Memory;
          mem.UtilizedMB = mem.AssignedMB;
        },
        {}}},
      {"PowerSystemMemoryLow",
       {[](HMCModel& m) {
          SimLPAR& l = lpar(m.Systems.front(), kMemoryShort);
          run(l);
          // Half of its memory paged out of a shared memory pool.
          l.Memory.BackedPhysicalMB = std::round(l.Memory.LogicalMB / 2048) * 1024;
        },
        shrinkMemory}},
      {"PowerSharedPoolNearExhaustion", {[](HMCModel& m) { exhaustPool(m.Systems.front()); }, shrinkPool}},
      {"PowerInletTemperatureHigh",
       {[](HMCModel& m) {
          for (SimSystem& s : m.Systems) {
            if (s.Energy && !s.Energy->Inlet.empty()) {
              s.Energy->Inlet.front().Celsius = 38;
              return;
            }
          }
        },
        {}}},
  };
  return kShowings;
}

}  // namespace

const std::vector<std::string_view>& ShowableAlerts() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, showing] : showings()) out.push_back(name);
    return out;
  }();
  return kNames;
}

Status ShowAlerts(HMCModel& m, const std::vector<std::string>& names) {
  std::vector<const Showing*> chosen;
  for (const std::string& name : names) {
    const auto it = std::find_if(showings().begin(), showings().end(),
                                 [&](const auto& s) { return s.first == name; });
    if (it == showings().end()) return Error("no alert named " + name + " can be shown");
    chosen.push_back(&it->second);
  }
  if (chosen.empty()) return Ok();
  if (m.Systems.empty() || m.Systems.front().LPARs.empty() || m.Systems.front().VIOS.empty()) {
    return Error("showing an alert needs a system with at least one VIOS and one LPAR");
  }
  for (const Showing* s : chosen) s->change(m);
  for (SimSystem& s : m.Systems) fitSystem(s);
  for (const Showing* s : chosen) {
    if (s->afterFit) {
      s->afterFit(m);
      holdNewestSample(m.Systems.front());
    }
  }
  return Ok();
}

}  // namespace vantrel::hmcsim
