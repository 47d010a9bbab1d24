// A cycle's records walked in publication order into one record list per
// entity table, then each table rendered.
#include "internal/collector/render.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "internal/base/text.h"

namespace vantrel::collector {
namespace detail {

// Turns one cycle's systems into the text of each metric family. render walks the systems and
// fills one record list per entity table; renderTable then orders a list with seriesOrder, joins
// its label texts through appendLabelText and has familyText put together each row's text. Most
// records are pointers into the caller's systems or into look-ups local to render, so what they
// point at must stay in place until their table is rendered. Both renderCycle overloads take this
// path, and the rvalue one also frees LPAR data halfway, through a callback.
std::vector<size_t> seriesOrder(std::vector<std::vector<std::string>>& values) {
  for (auto& tuple : values) {
    for (std::string& v : tuple) {
      // Repair comes before the sort: two different broken strings can turn into the same text,
      // and only a comparison after the repair sees them as one series. The caller writes its
      // labels from these repaired values too.
      if (!IsValidUTF8(v)) v = ToValidUTF8(v);
    }
  }
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable: among equal tuples the later record stays last.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] < values[b]; });
  std::vector<size_t> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Of a run of equal tuples only the last is kept, the one whose successor differs or is
    // missing. Tuples b, a, b sort to the order 1, 0, 2, and 1 and 2 are kept.
    if (i + 1 == order.size() || values[order[i]] != values[order[i + 1]]) kept.push_back(order[i]);
  }
  return kept;
}

std::string labelText(std::span<const std::string_view> names, const std::vector<std::string>& values) {
  std::string out;
  appendLabelText(out, names, values);
  return out;
}

void appendLabelText(std::string& out, std::span<const std::string_view> names,
                     const std::vector<std::string>& values) {
  for (size_t i = 0; i < names.size(); ++i) {
    // Each separator also closes the quote of the value before it, so the loop leaves the last
    // value open, as in {a="x",b="y, and the end mark after the loop has to close it.
    out += i == 0 ? "{" : "\",";
    out += names[i];
    out += "=\"";
    // Indexed by the position of the name without a check: `values` must hold at least as many
    // entries as `names`.
    prom::AppendEscapedLabelValue(out, values[i]);
  }
  out += prom::kLabelsEnd;
}

std::string familyText(std::string_view name, std::string_view help, std::string_view labels,
                       const std::vector<size_t>& labelEnds, std::string_view values,
                       const std::vector<size_t>& valueEnds) {
  // The text is built in two passes, one adding up the size and one copying. They must agree on
  // which series count and what each writes, or the copies run past the buffer or leave zero bytes
  // at its end.
  const std::string header = prom::FamilyHeader(name, help, prom::Kind::kGauge);
  const size_t n = labelEnds.size();
  auto labelsOf = [&](size_t k) {
    // Only ends are stored, so a piece starts where the one before it ended: with ends 10 and 25,
    // series 1 is the 15 bytes from offset 10.
    const size_t from = k == 0 ? 0 : labelEnds[k - 1];
    return labels.substr(from, labelEnds[k] - from);
  };
  auto valueOf = [&](size_t k) {
    const size_t from = k == 0 ? 0 : valueEnds[k - 1];
    return values.substr(from, valueEnds[k] - from);
  };
  // All values can be counted at once, as an empty one adds nothing. The 1 added per series below
  // is its line feed.
  size_t size = header.size() + values.size();
  for (size_t k = 0; k < n; ++k) {
    if (!valueOf(k).empty()) size += name.size() + labelsOf(k).size() + 1;
  }
  std::string text;
  text.resize(size);
  char* p = text.data();
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(header);
  for (size_t k = 0; k < n; ++k) {
    const std::string_view value = valueOf(k);
    if (value.empty()) continue;
    put(name);
    put(labelsOf(k));
    put(value);
    *p++ = '\n';
  }
  return text;
}

}  // namespace detail

namespace {

// The records of one cycle, one list per entity table.
struct cycleRecords {
  std::vector<systemRecord> systems;
  std::vector<sharedPoolRecord> sharedPools;
  std::vector<sriovPortRecord> sriovPorts;
  std::vector<pcmMonitorRecord> pcmMonitors;
  std::vector<temperatureRecord> temperatures;
  std::vector<viosRecord> vioses;
  std::vector<viosNetworkRecord> viosNetworks;
  std::vector<seaRecord> seas;
  std::vector<viosFCRecord> viosFCs;
  std::vector<viosVSCSIRecord> viosVSCSIs;
  std::vector<viosSRIOVRecord> viosSRIOVs;
  std::vector<viosVethRecord> viosVeths;
  std::vector<viosStorageAdapterRecord> viosStorageAdapters;
  std::vector<lparRecord> lpars;
  std::vector<lparNetworkRecord> lparNetworks;
  std::vector<lparVFCRecord> lparVFCs;
  std::vector<lparVSCSIRecord> lparVSCSIs;
  std::vector<lparSRIOVRecord> lparSRIOVs;
};

// A partition UUID in the form PCM and the inventory can both be compared
// in: without dashes, in upper case.
std::string uuidKey(std::string_view uuid) {
  std::string out;
  out.reserve(uuid.size());
  for (char c : uuid) {
    if (c == '-') continue;
    // Only a to z are changed, by a plain range test that no locale affects: "ab-1f" becomes
    // "AB1F".
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Renders the LPAR families first, then calls `lparsRendered`, after which
// no LPAR record of `systems` is read, then the rest: the exposition sorts
// the families by name.
std::vector<prom::FamilyText> render(const std::vector<systemData>& systems, SEAVLANTable& seaVLANs,
                                     const std::optional<hmc::ManagementConsole>& console,
                                     const std::function<void()>& lparsRendered) {
  cycleRecords r;
  // The look-ups and LPAR records are pointed at: their room is made first.
  std::vector<VIOSNameTable> names(systems.size());
  // Both look-ups are indexed like `systems`. For a system without a sample they stay empty, yet
  // its LPAR records can still point at them.
  std::vector<WWPNTable> fcs(systems.size());
  size_t lpars = 0;
  for (const systemData& d : systems) lpars += d.LPARs.size();
  // The device records keep the address of their LPAR record, so a reallocation during the walk
  // would leave them dangling. Systems with 3 and 5 LPARs reserve 8.
  r.lpars.reserve(lpars);

  for (size_t i = 0; i < systems.size(); ++i) {
    const systemData& d = systems[i];
    const std::string* S = &d.System.Name;
    const hmc::SystemMetrics* sample = d.SystemMetrics ? &*d.SystemMetrics : nullptr;
    r.systems.push_back({&d.System, sample, d.SampleAge, d.Preferences ? &*d.Preferences : nullptr,
                         d.Energy ? &*d.Energy : nullptr});
    if (d.Preferences) {
      const hmc::PCMPreferences& p = *d.Preferences;
      r.pcmMonitors.push_back({S, "long_term", p.LongTermMonitorEnabled});
      r.pcmMonitors.push_back({S, "short_term", p.ShortTermMonitorEnabled});
      r.pcmMonitors.push_back({S, "aggregation", p.AggregationEnabled});
      r.pcmMonitors.push_back({S, "compute_long_term", p.ComputeLTMEnabled});
    }
    if (d.Energy) {
      for (const auto& t : d.Energy->Temperatures) r.temperatures.push_back({S, &t});
    }
    if (sample != nullptr) {
      names[i] = viosName(*sample);
      fcs[i] = wwpnToFC(*sample);
      for (const auto& p : sample->SharedPools) r.sharedPools.push_back({S, &p});
      for (const auto& a : sample->SRIOVAdapters) {
        for (const auto& p : a.PhysicalPorts) r.sriovPorts.push_back({S, &a, &p});
      }
      // The client partitions of the VIOSes' SR-IOV ports, by UUID.
      std::unordered_map<std::string, const std::string*> lparByUUID;
      // emplace keeps the first entry of a key, so a partition listed here wins over a
      // filtered-out one with the same UUID.
      for (const hmc::LogicalPartition& lp : d.LPARs) lparByUUID.emplace(uuidKey(lp.UUID), &lp.Name);
      for (const auto& [uuid, name] : d.FilteredOut) lparByUUID.emplace(uuidKey(uuid), &name);
      for (const hmc::VIOSMetrics& v : sample->VIOS) {
        r.vioses.push_back({S, &v});
        for (const auto& a : v.Network) r.viosNetworks.push_back({S, &v, &a});
        // The VLAN sets grow VIOS by VIOS, in sample order.
        SEALabelMap vlans = seaVLANLabels(seaVLANs, *S, v);
        for (const auto& a : v.Shared) r.seas.push_back({S, &v, &a, vlans[a.ID]});
        for (const auto& a : v.Storage.FCs) r.viosFCs.push_back({S, &v, &a});
        for (const auto& a : v.Storage.VSCSIs) r.viosVSCSIs.push_back({S, &v, &a});
        for (const auto& p : v.SRIOV) {
          // An empty client UUID is not looked up, as it would match a partition whose own UUID is
          // empty.
          const auto it = p.ClientPartitionUUID.empty() ? lparByUUID.end()
                                                        : lparByUUID.find(uuidKey(p.ClientPartitionUUID));
          // The name goes in as a new string, not as a pointer: this table is rendered after
          // `lparsRendered`, when the partition that held the name may be gone.
          r.viosSRIOVs.push_back({S, &v, &p, it == lparByUUID.end() ? std::string() : *it->second});
        }
        for (const auto& a : v.VirtualEthernet) r.viosVeths.push_back({S, &v, &a});
        for (const auto& a : v.Storage.PhysicalAdapters) r.viosStorageAdapters.push_back({S, &v, &a});
      }
    }
    for (const hmc::LogicalPartition& lp : d.LPARs) {
      const auto it = d.LPARMetrics.find(lp.UUID);
      // Null both when the map has no entry for the partition and when its entry holds no metrics.
      // The LPAR record is made either way; only the device records are skipped.
      const hmc::LPARMetrics* m = it != d.LPARMetrics.end() && it->second ? &*it->second : nullptr;
      const lparRecord& l = r.lpars.emplace_back(lparRecord{S, &lp, m, &names[i], &fcs[i]});
      if (m == nullptr) continue;
      for (const auto& a : m->Network) r.lparNetworks.push_back({&l, &a});
      for (const auto& a : m->Storage.VFCs) r.lparVFCs.push_back({&l, &a});
      for (const auto& a : m->Storage.VSCSIs) r.lparVSCSIs.push_back({&l, &a});
      for (const auto& a : m->SRIOV) r.lparSRIOVs.push_back({&l, &a});
    }
  }

  std::vector<prom::FamilyText> out;
  renderTable(lparInfoTable, r.lpars, out);
  renderTable(lparUptimeTable, r.lpars, out);
  renderTable(lparTable, r.lpars, out);
  renderTable(lparNetworkTable, r.lparNetworks, out);
  renderTable(lparVFCTable, r.lparVFCs, out);
  renderTable(lparVSCSITable, r.lparVSCSIs, out);
  renderTable(lparSRIOVTable, r.lparSRIOVs, out);
  // A table whose records lead to LPAR data must be rendered above this call. The lists keep their
  // pointers afterwards, but they may no longer be followed.
  if (lparsRendered) lparsRendered();

  renderTable(managedSystemInfoTable, r.systems, out);
  renderTable(systemTable, r.systems, out);
  renderTable(systemSampleAgeTable, r.systems, out);
  renderTable(sharedPoolTable, r.sharedPools, out);
  renderTable(systemSRIOVPortTable, r.sriovPorts, out);
  renderTable(systemEnergyPreferencesTable, r.systems, out);
  renderTable(systemPCMMonitoringTable, r.pcmMonitors, out);
  renderTable(systemPowerTable, r.systems, out);
  renderTable(systemTemperatureTable, r.temperatures, out);
  renderTable(viosInfoTable, r.vioses, out);
  renderTable(viosTable, r.vioses, out);
  renderTable(viosNetworkTable, r.viosNetworks, out);
  renderTable(viosSEATable, r.seas, out);
  renderTable(viosSEABridgedTable, r.seas, out);
  renderTable(viosFCTable, r.viosFCs, out);
  renderTable(viosVSCSITable, r.viosVSCSIs, out);
  renderTable(viosSRIOVTable, r.viosSRIOVs, out);
  renderTable(viosVethTable, r.viosVeths, out);
  renderTable(viosStorageAdapterTable, r.viosStorageAdapters, out);
  if (console) renderTable(hmcInfoTable, std::vector<hmc::ManagementConsole>{*console}, out);
  return out;
}

}  // namespace

std::vector<prom::FamilyText> renderCycle(const std::vector<systemData>& systems, SEAVLANTable& seaVLANs,
                                          const std::optional<hmc::ManagementConsole>& console) {
  // An empty function tests false in render, so nothing is freed and the caller's systems stay
  // whole.
  return render(systems, seaVLANs, console, {});
}

std::vector<prom::FamilyText> renderCycle(std::vector<systemData>&& systems, SEAVLANTable& seaVLANs,
                                          const std::optional<hmc::ManagementConsole>& console) {
  return render(systems, seaVLANs, console, [&systems] {
    for (systemData& d : systems) {
      // Swapping with an empty temporary releases the storage at once, where clear() would keep
      // the capacity. The other members stay, since system and VIOS records still point into them.
      std::vector<hmc::LogicalPartition>().swap(d.LPARs);
      decltype(d.LPARMetrics)().swap(d.LPARMetrics);
    }
    // Their pages are in the workers' heaps; handed back, they make room
    // for the families still to come.
    malloc_trim(0);
  });
}

}  // namespace vantrel::collector
