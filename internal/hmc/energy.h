// Energy monitoring of a managed system: the newest sample of its energy
// feed, the power draw and the temperature sensors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hmc/pcm.h"

namespace vantrel::hmc {

class Client;

// One temperature sensor of "energyUtil" / "thermalUtil".
struct TemperatureReading {
  std::string Kind;      // "inlet", "cpu" or "baseboard": the array it is in
  std::string Sensor;    // "entityId"
  std::string Instance;  // "entityInstance"
  Figure Celsius;        // "temperatureReading"
};

// The last sample of an energy document.
struct EnergyMetrics {
  std::string Timestamp;  // "sampleInfo" / "timeStamp", as written
  Figure PowerWatts;      // "energyUtil" / "powerUtil" / "powerReading"
  std::vector<TemperatureReading> Temperatures;  // inlet, then cpu, then baseboard
};

// The feed ProcessedMetrics?Type=Energy&NoOfSamples=1 and its newest JSON
// document. An HMC without energy data answers 204 (or 403), or names no
// document: no record and no error, as with the other PCM feeds.
Result<std::optional<EnergyMetrics>> SystemEnergyMetrics(Client& client, const Context& ctx,
                                                         const std::string& systemUUID);
Result<std::optional<std::string>> RawSystemEnergyMetrics(Client& client, const Context& ctx,
                                                          const std::string& systemUUID);

// ---- Internal to hmc (exposed for its tests and fuzzers). ----

// Strict like the other PCM documents: a value of the wrong JSON type under a
// key that is read fails with "parsing the energy JSON document: ...". No
// sample: no record.
Result<std::optional<EnergyMetrics>> parseEnergyMetrics(std::string_view doc);

}  // namespace vantrel::hmc
