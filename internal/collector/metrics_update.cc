// The look-up tables of one system's sample and the SEA VLAN texts.
#include "internal/collector/metrics_update.h"

#include <functional>

namespace vantrel::collector {

// Turns one system sample into look-up maps and collects the VLAN ids of shared adapters in a
// table the caller owns, so that a label text can only gain ids from one call to the next. The key
// hash mixes system, VIOS and adapter in sequence, so the same strings in other positions normally
// hash differently.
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
    // Indexing creates the set on first sight, so an adapter without ids still gets an entry and
    // an empty text.
    auto& set = seaVLANs[seaKey{system, vios.Name, sea.ID}];
    set.insert(sea.VLANs.begin(), sea.VLANs.end());
    labels[sea.ID] = joinVLANSet(&set);
  }
  return labels;
}

}  // namespace vantrel::collector
