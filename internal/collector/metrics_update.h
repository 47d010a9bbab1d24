// The look-ups that label a cycle's series: per managed system, VIOS names
// by id and FC adapters by WWPN (for the LPARs' adapters), and the "vlans"
// labels of the Shared Ethernet Adapters, which accumulate across cycles.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/hmc/pcm.h"

namespace vantrel::collector {

// VIOS partition id to VIOS name, for the LPARs of one managed system.
using VIOSNameTable = std::unordered_map<int64_t, std::string>;
// WWPN of a physical FC port to the id of its FC adapter, for one system.
using WWPNTable = std::unordered_map<std::string, std::string>;

// Both tables of one system's sample, in sample order: a later VIOS or
// adapter with a key already present replaces the earlier value.
VIOSNameTable viosName(const hmc::SystemMetrics& m);
WWPNTable wwpnToFC(const hmc::SystemMetrics& m);

// The VLAN ids seen for one SEA (system name, VIOS name, SEA id) over the
// life of the process.
struct seaKey {
  std::string system;
  std::string vios;
  std::string sea;
  bool operator==(const seaKey&) const = default;
};
struct seaKeyHash {
  size_t operator()(const seaKey& k) const;
};
using SEAVLANTable = std::unordered_map<seaKey, std::set<int64_t>, seaKeyHash>;
// SEA id to the text of its "vlans" label, for one VIOS.
using SEALabelMap = std::unordered_map<std::string, std::string>;

// The ids in ascending numeric order, in decimal, joined by single blanks;
// "" for an absent or empty set.
std::string joinVLANSet(const std::set<int64_t>* set);

// Adds the VLAN ids of every SEA of `vios` to `seaVLANs` and returns each
// SEA's "vlans" text, built from everything accumulated for it so far.
SEALabelMap seaVLANLabels(SEAVLANTable& seaVLANs, const std::string& system,
                          const hmc::VIOSMetrics& vios);

}  // namespace vantrel::collector
