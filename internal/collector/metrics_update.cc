// Label values and gauge writes for one system, VIOS or LPAR sample.
#include "internal/collector/metrics_update.h"

#include <functional>

#include "internal/collector/metrics.h"

namespace vantrel::collector {

namespace {

template <class Map, class Key>
std::string lookup(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

size_t seaKeyHash::operator()(const seaKey& k) const {
  std::hash<std::string> h;
  size_t v = h(k.system);
  v = v * 1000003 ^ h(k.vios);
  v = v * 1000003 ^ h(k.sea);
  return v;
}

VIOSNameTable viosName(const hmc::SystemMetrics& m) {
  VIOSNameTable t;
  for (const auto& v : m.VIOS) t[v.ID] = v.Name;
  return t;
}

WWPNTable wwpnToFC(const hmc::SystemMetrics& m) {
  WWPNTable t;
  for (const auto& v : m.VIOS) {
    for (const auto& fc : v.Storage.FCs) t[fc.WWPN] = fc.ID;
  }
  return t;
}

std::string joinVLANSet(const std::set<int64_t>* set) {
  std::string out;
  if (set == nullptr) return out;
  for (int64_t id : *set) {  // std::set iterates in ascending numeric order
    if (!out.empty()) out += ' ';
    out += std::to_string(id);
  }
  return out;
}

SEALabelMap seaVLANLabels(SEAVLANTable& seaVLANs, const std::string& system,
                          const hmc::VIOSMetrics& vios) {
  SEALabelMap labels;
  labels.reserve(vios.Shared.size());
  for (const auto& sea : vios.Shared) {
    auto& set = seaVLANs[seaKey{system, vios.Name, sea.ID}];
    set.insert(sea.VLANs.begin(), sea.VLANs.end());
    labels[sea.ID] = joinVLANSet(&set);
  }
  return labels;
}

void updateSystemMetrics(const std::string& system, const hmc::SystemMetrics& m) {
  const prom::Labels l = {system};
  sysProcTotal.Set(l, m.Processor.TotalUnits);
  sysProcUtilized.Set(l, m.Processor.UtilizedUnits);
  sysProcAvailable.Set(l, m.Processor.AvailableUnits);
  sysProcConfigurable.Set(l, m.Processor.ConfigurableUnits);
  sysMemTotal.Set(l, m.Memory.TotalMB);
  sysMemAvailable.Set(l, m.Memory.AvailableMB);
  sysMemConfigurable.Set(l, m.Memory.ConfigurableMB);
  sysMemAssigned.Set(l, m.Memory.AssignedToLparsMB);
}

void updateLPARMetrics(const std::string& system, const std::string& lpar, const hmc::LPARMetrics& m,
                       const VIOSNameTable& viosName, const WWPNTable& wwpnToFC) {
  {
    const prom::Labels l = {system, lpar};
    lparProcUtilized.Set(l, m.Processor.UtilizedUnits);
    lparProcEntitled.Set(l, m.Processor.EntitledUnits);
    lparProcMax.Set(l, m.Processor.MaxUnits);
    lparMemLogical.Set(l, m.Memory.LogicalMB);
    lparMemBacked.Set(l, m.Memory.BackedPhysicalMB);
    lparProcIdle.Set(l, m.Processor.IdleUnits);
    lparProcUtilizedCapped.Set(l, m.Processor.UtilizedCappedUnits);
    lparProcUtilizedUncapped.Set(l, m.Processor.UtilizedUncappedUnits);
    lparVirtualProcessors.Set(l, m.Processor.VirtualProcessors);
  }

  for (const auto& a : m.Network) {
    const std::string vlan = std::to_string(a.VLANID);
    const std::string viosID = std::to_string(a.VIOSID);
    const std::string vios = lookup(viosName, a.VIOSID);
    const prom::Labels l = {system, lpar, a.PhysicalLocation, vlan, viosID, vios,
                            a.SharedEthernetAdapterID};
    lparNetRxPackets.Set(l, a.ReceivedPackets);
    lparNetTxPackets.Set(l, a.SentPackets);
    lparNetRxBytes.Set(l, a.ReceivedBytes);
    lparNetTxBytes.Set(l, a.SentBytes);
    lparNetDrops.Set(l, a.DroppedPackets);
  }

  for (const auto& f : m.Storage.VFCs) {
    const std::string viosID = std::to_string(f.VIOSID);
    const std::string vios = lookup(viosName, f.VIOSID);
    const std::string fc = lookup(wwpnToFC, f.PhysicalPortWWPN);
    const prom::Labels l = {system, lpar, f.ID, f.WWPN, viosID, f.PhysicalPortWWPN, vios, fc};
    lparVfcReads.Set(l, f.NumOfReads);
    lparVfcWrites.Set(l, f.NumOfWrites);
    lparVfcReadBytes.Set(l, f.ReadBytes);
    lparVfcWriteBytes.Set(l, f.WriteBytes);
    lparVfcTransmittedBytes.Set(l, f.TransmittedBytes);
    lparVfcRunningSpeed.Set(l, f.RunningSpeed);
  }

  for (const auto& s : m.Storage.VSCSIs) {
    const std::string viosID = std::to_string(s.VIOSID);
    const prom::Labels l = {system, lpar, s.ID, viosID, s.PhysicalLocation};
    lparVscsiReads.Set(l, s.NumOfReads);
    lparVscsiWrites.Set(l, s.NumOfWrites);
    lparVscsiReadBytes.Set(l, s.ReadBytes);
    lparVscsiWriteBytes.Set(l, s.WriteBytes);
    lparVscsiTransmittedBytes.Set(l, s.TransmittedBytes);
  }
}

void updateVIOSMetrics(const std::string& system, const hmc::VIOSMetrics& v,
                       const SEALabelMap& seaLabels) {
  const std::string& vios = v.Name;
  {
    const prom::Labels l = {system, vios};
    viosProcUtilized.Set(l, v.Processor.UtilizedUnits);
    viosProcEntitled.Set(l, v.Processor.EntitledUnits);
    viosProcMax.Set(l, v.Processor.MaxUnits);
    viosVirtualProcessors.Set(l, v.Processor.VirtualProcessors);
    viosProcIdle.Set(l, v.Processor.IdleUnits);
    viosProcUtilizedCapped.Set(l, v.Processor.UtilizedCappedUnits);
    viosProcUtilizedUncapped.Set(l, v.Processor.UtilizedUncappedUnits);
    viosMemAssigned.Set(l, v.Memory.AssignedMB);
    viosMemUtilized.Set(l, v.Memory.UtilizedMB);
  }

  for (const auto& n : v.Network) {
    const prom::Labels l = {system, vios, n.PhysicalLocation, n.ID, n.Type};
    viosNetRxPackets.Set(l, n.ReceivedPackets);
    viosNetTxPackets.Set(l, n.SentPackets);
    viosNetRxBytes.Set(l, n.ReceivedBytes);
    viosNetTxBytes.Set(l, n.SentBytes);
    viosNetDrops.Set(l, n.DroppedPackets);
  }

  for (const auto& s : v.Shared) {
    const std::string vlans = lookup(seaLabels, s.ID);
    const prom::Labels l = {system, vios, s.ID, s.PhysicalLocation, vlans};
    viosSeaRxPackets.Set(l, s.ReceivedPackets);
    viosSeaTxPackets.Set(l, s.SentPackets);
    viosSeaRxBytes.Set(l, s.ReceivedBytes);
    viosSeaTxBytes.Set(l, s.SentBytes);
    viosSeaDrops.Set(l, s.DroppedPackets);
    viosSeaBridgedCount.Set({system, vios, s.ID}, static_cast<double>(s.BridgedAdapters.size()));
  }

  for (const auto& f : v.Storage.FCs) {
    const prom::Labels l = {system, vios, f.ID, f.WWPN, f.PhysicalLocation};
    viosFcReads.Set(l, f.NumOfReads);
    viosFcWrites.Set(l, f.NumOfWrites);
    viosFcReadBytes.Set(l, f.ReadBytes);
    viosFcWriteBytes.Set(l, f.WriteBytes);
    viosFcTransmittedBytes.Set(l, f.TransmittedBytes);
    viosFcRunningSpeed.Set(l, f.RunningSpeed);
    viosFcPorts.Set(l, static_cast<double>(f.NumOfPorts));
  }

  for (const auto& s : v.Storage.VSCSIs) {
    const prom::Labels l = {system, vios, s.ID, s.PhysicalLocation};
    viosVscsiReads.Set(l, s.NumOfReads);
    viosVscsiWrites.Set(l, s.NumOfWrites);
    viosVscsiReadBytes.Set(l, s.ReadBytes);
    viosVscsiWriteBytes.Set(l, s.WriteBytes);
    viosVscsiTransmittedBytes.Set(l, s.TransmittedBytes);
  }
}

}  // namespace vantrel::collector
