// The managed systems of the HMC: the inventory feed
// /rest/api/uom/ManagedSystem read into one plain record per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hmc/atom.h"

namespace vantrel::hmc {

class Client;

struct ManagedSystem {
  std::string UUID;
  std::string Name;
  std::string State;
  std::string MachineType;
  std::string Model;
  std::string SerialNumber;
  std::string ProcessorMode;  // highest plain POWER generation, "" when none
  std::string FirmwareLevel;
};

// Reads the managed-system feed. Every error of the request, a 403 included,
// is returned unchanged.
Result<std::vector<ManagedSystem>> ListManagedSystems(Client& client, const Context& ctx);

// One record per feed entry, in feed order. Fails with
// "parsing the ManagedSystem Atom feed: ..." on a body that is not a feed.
Result<std::vector<ManagedSystem>> parseManagedSystemFeed(std::string_view data);

// "POWER<n>" for the highest n among modes written exactly "POWER<n>"
// (suffixed modes such as POWER9_base do not count); "" when there is none.
std::string highestPowerMode(const std::vector<std::string>& modes);

}  // namespace vantrel::hmc
