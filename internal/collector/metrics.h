// The exporter's live families: set as the cycle goes (reachability, the
// number of systems, timings, HMC errors) and once at start (the build
// information, the poll interval), and rendered at every scrape. They are created and
// registered in the default registry before main runs, from liveFamilies
// of the catalogue; the per-entity families are published by the collector
// as a rendered exposition instead.
#pragma once

#include <string>

#include "internal/prom/registry.h"

namespace vantrel::collector {

extern prom::Gauge& hmcUp;
extern prom::Gauge& managedSystems;
extern prom::Gauge& pollDuration;
extern prom::Gauge& pollInterval;  // set once at start from the configuration
extern prom::Gauge& lastPollTimestamp;
extern prom::GaugeVec& lastSuccessfulPoll;        // no labels; absent until a cycle published
extern prom::GaugeVec& systemLastSuccessfulPoll;  // system
extern prom::GaugeVec& filtered;           // kind: "system" or "lpar"
extern prom::CounterVec& errorsTotal;      // operation
extern prom::GaugeVec& exporterBuildInfo;  // version, toolchain_version
extern prom::GaugeVec& hmcActive;          // host, position
extern prom::Histogram& hmcRequestDuration;  // operation

// Sets vantrel_exporter_build_info{version, toolchain_version} to 1;
// `version` "unknown" when empty.
void SetBuildInfo(const std::string& version);

// Creates the live families once more and registers them in `r`, ending the
// process at the first refusal exactly as the start-up registration does.
// The start-up registration uses the same path; tests use it to see a
// second registration refused.
void registerCatalogue(prom::Registry& r);

}  // namespace vantrel::collector
