// A managed system's PCM preferences: what the HMC collects for it (the
// long-term samples the processed metrics come from, energy data, ...),
// read once per cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vantrel::hmc {

class Client;

// GET /rest/api/pcm/ManagedSystem/{uuid}/preferences. A flag the HMC leaves
// out, or writes as no boolean, is empty.
struct PCMPreferences {
  std::optional<bool> EnergyMonitoringCapable;  // "EnergyMonitoringCapable"
  std::optional<bool> EnergyMonitorEnabled;     // "EnergyMonitorEnabled"
  // The processed metrics are made from the long-term samples: with it
  // off the HMC has none for the system and its LPARs.
  std::optional<bool> LongTermMonitorEnabled;   // "LongTermMonitorEnabled"
  std::optional<bool> ShortTermMonitorEnabled;  // "ShortTermMonitorEnabled"
  std::optional<bool> AggregationEnabled;       // "AggregationEnabled"
  std::optional<bool> ComputeLTMEnabled;        // "ComputeLTMEnabled"
};

// Every error of the request is returned unchanged.
Result<PCMPreferences> SystemPCMPreferences(Client& client, const Context& ctx,
                                            const std::string& systemUUID);

// ---- Internal to hmc (exposed for its tests and fuzzers). ----

// The preferences of the feed's first entry that has them; every flag empty
// when none has. Fails with "parsing the PCM preferences Atom feed: ..." on a
// body that is not a feed.
Result<PCMPreferences> parsePCMPreferences(std::string_view feed);

}  // namespace vantrel::hmc
