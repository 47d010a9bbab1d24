// The live families, created from the catalogue's descriptions and
// registered while the program initialises, before main; a refused
// registration ends the process.
#include "internal/collector/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/collector/catalogue.h"
#include "internal/collector/hmc_requests.h"
#include "internal/prom/process.h"

namespace vantrel::collector {
namespace {

template <class Metric>
Metric& mustRegister(prom::Registry& r, Metric* m) {
  if (Status st = r.Register(*m); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::exit(2);
  }
  return *m;
}

const familyDescription& live(std::string_view name) {
  for (const familyDescription& f : liveFamilies()) {
    if (f.name == name) return f;
  }
  std::fprintf(stderr, "no live family %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

std::vector<std::string> strings(const std::vector<std::string_view>& v) {
  return {v.begin(), v.end()};
}

// The handles are allocated once and never released: the registry refers
// to them for the life of the process.
prom::Gauge& plainGauge(prom::Registry& r, std::string_view name) {
  const familyDescription& f = live(name);
  return mustRegister(r, new prom::Gauge(std::string(f.name), std::string(f.help)));
}

template <class Vec>
Vec& vec(prom::Registry& r, std::string_view name) {
  const familyDescription& f = live(name);
  return mustRegister(r, new Vec(std::string(f.name), std::string(f.help), strings(f.labelNames)));
}

// Every HMC request's time: from a quick answer on the LAN to the request
// time limit's default.
const std::vector<double> kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

prom::Histogram& histogram(prom::Registry& r, std::string_view name) {
  const familyDescription& f = live(name);
  return mustRegister(r, new prom::Histogram(std::string(f.name), std::string(f.help), strings(f.labelNames),
                                             kRequestBuckets));
}

// Known label values get their series at once, so that a rate or an
// increase sees the first failure of an operation.
prom::CounterVec& fromZero(prom::CounterVec& v, std::span<const std::string_view> values) {
  for (std::string_view value : values) v.Add({value}, 0);
  return v;
}

}  // namespace

prom::Gauge& hmcUp = plainGauge(prom::DefaultRegistry(), "vantrel_up");
prom::Gauge& managedSystems = plainGauge(prom::DefaultRegistry(), "vantrel_managed_systems");
prom::Gauge& pollDuration = plainGauge(prom::DefaultRegistry(), "vantrel_poll_duration_seconds");
prom::Gauge& pollInterval = plainGauge(prom::DefaultRegistry(), "vantrel_poll_interval_seconds");
prom::Gauge& lastPollTimestamp = plainGauge(prom::DefaultRegistry(), "vantrel_last_poll_timestamp_seconds");
prom::GaugeVec& lastSuccessfulPoll =
    vec<prom::GaugeVec>(prom::DefaultRegistry(), "vantrel_last_successful_poll_timestamp_seconds");
prom::GaugeVec& systemLastSuccessfulPoll =
    vec<prom::GaugeVec>(prom::DefaultRegistry(), "vantrel_system_last_successful_poll_timestamp_seconds");
prom::GaugeVec& filtered = vec<prom::GaugeVec>(prom::DefaultRegistry(), "vantrel_filtered");
prom::CounterVec& errorsTotal =
    fromZero(vec<prom::CounterVec>(prom::DefaultRegistry(), "vantrel_errors_total"), kErrorOperations);
prom::GaugeVec& exporterBuildInfo = vec<prom::GaugeVec>(prom::DefaultRegistry(), "vantrel_exporter_build_info");
prom::GaugeVec& hmcActive = vec<prom::GaugeVec>(prom::DefaultRegistry(), "vantrel_hmc_active");
prom::Histogram& hmcRequestDuration = histogram(prom::DefaultRegistry(), "vantrel_hmc_request_duration_seconds");

void SetBuildInfo(const std::string& version) {
  exporterBuildInfo.Set({version.empty() ? "unknown" : version, prom::CompilerVersion()}, 1);
}

void registerCatalogue(prom::Registry& r) {
  for (const familyDescription& f : liveFamilies()) {
    if (f.type == "counter") {
      vec<prom::CounterVec>(r, f.name);
    } else if (f.type == "histogram") {
      histogram(r, f.name);
    } else if (f.labelNames.empty() && !f.absentUntilSet) {
      plainGauge(r, f.name);
    } else {
      vec<prom::GaugeVec>(r, f.name);
    }
  }
}

}  // namespace vantrel::collector
