// What one poll cycle gathered, as a value: the cycle's outcome and, once
// the managed systems were listed, each system's records.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/hmc/energy.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/managementconsole.h"
#include "internal/hmc/pcm.h"
#include "internal/hmc/preferences.h"

namespace vantrel::collector {

// What one cycle gathered for one managed system.
struct systemData {
  hmc::ManagedSystem System;
  std::optional<hmc::SystemMetrics> SystemMetrics;  // absent: failed, or no sample
  // Seconds from the sample's time to when it was examined, negative for a
  // sample from the future; absent without a sample or a readable time.
  std::optional<double> SampleAge;
  std::vector<hmc::LogicalPartition> LPARs;  // in HMC order; empty when listing failed
  // How many LPARs the HMC listed, before the filters; absent when the
  // listing failed.
  std::optional<size_t> LPARsListed;
  // The (UUID, name) of the listed LPARs that the filter left out: an SR-IOV
  // port's client_lpar still names them.
  std::vector<std::pair<std::string, std::string>> FilteredOut;
  // By LPAR UUID (names need not be unique): a null entry when the HMC had
  // no sample, no entry when the request failed.
  std::unordered_map<std::string, std::optional<hmc::LPARMetrics>> LPARMetrics;
  // Absent when the request failed.
  std::optional<hmc::PCMPreferences> Preferences;
  // Absent when monitoring is off, the HMC had no energy data or the
  // request failed.
  std::optional<hmc::EnergyMetrics> Energy;
};

enum class cycleOutcome {
  kLogonFailed,    // no session: nothing to publish
  kListingFailed,  // the managed systems could not be listed: nothing to publish
  kListed,         // systems holds one element per listed system
};

struct cycleResult {
  cycleOutcome outcome = cycleOutcome::kListed;
  std::vector<systemData> systems;
  std::optional<hmc::ManagementConsole> console;  // absent when it could not be read
};

}  // namespace vantrel::collector
