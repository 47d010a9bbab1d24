// The metric catalogue: every handle is created and registered while the
// program initialises, before main; a refused registration ends the process.
#include "internal/collector/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/prom/process.h"

namespace vantrel::collector {
namespace {

enum ResetMark : bool { kKeep = false, kReset = true };

struct Definition {
  bool plain;
  prom::Kind kind;
  std::string name;
  std::string help;
  std::vector<std::string> labels;
  bool reset;
  prom::GaugeVec* vec;  // the handle of a reset gauge vector
};

// In the order of registration; never destroyed, like the handles.
std::vector<Definition>& definitions() {
  static auto* d = new std::vector<Definition>;
  return *d;
}

template <class Metric>
Metric& mustRegister(prom::Registry& r, Metric* m) {
  if (Status st = r.Register(*m); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::exit(2);
  }
  return *m;
}

// The handles are allocated once and never released: the default registry
// refers to them for the life of the process.
prom::Gauge& plainGauge(std::string name, std::string help) {
  definitions().push_back({true, prom::Kind::kGauge, name, help, {}, false, nullptr});
  return mustRegister(prom::DefaultRegistry(), new prom::Gauge(name, help));
}

prom::CounterVec& counterVec(std::string name, std::vector<std::string> labels, std::string help) {
  definitions().push_back({false, prom::Kind::kCounter, name, help, labels, false, nullptr});
  return mustRegister(prom::DefaultRegistry(), new prom::CounterVec(name, help, labels));
}

// Every HMC request's time: from a quick answer on the LAN to the request
// time limit's default.
const std::vector<double> kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

prom::Histogram& histogram(std::string name, std::vector<std::string> labels, std::string help) {
  definitions().push_back({false, prom::Kind::kHistogram, name, help, labels, false, nullptr});
  return mustRegister(prom::DefaultRegistry(), new prom::Histogram(name, help, labels, kRequestBuckets));
}

prom::GaugeVec& gaugeVec(std::string name, ResetMark reset, std::vector<std::string> labels,
                         std::string help) {
  auto& vec = mustRegister(prom::DefaultRegistry(), new prom::GaugeVec(name, help, labels));
  definitions().push_back({false, prom::Kind::kGauge, name, help, labels, reset, &vec});
  return vec;
}

}  // namespace

prom::Gauge& hmcUp = plainGauge("vantrel_up",
    "1 if the most recent poll cycle reached the vHMC (session valid and managed systems listed), 0 otherwise.");
prom::Gauge& managedSystems = plainGauge("vantrel_managed_systems",
    "Number of managed systems discovered on the vHMC.");
prom::Gauge& pollDuration = plainGauge("vantrel_poll_duration_seconds",
    "Duration of the most recent vHMC poll cycle, in seconds.");
prom::Gauge& lastPollTimestamp = plainGauge("vantrel_last_poll_timestamp_seconds",
    "Unix timestamp of the most recent vHMC poll completion.");
prom::CounterVec& errorsTotal = counterVec("vantrel_errors_total", {"operation"},
    "Number of vHMC API errors observed, labelled by operation.");
prom::GaugeVec& exporterBuildInfo = gaugeVec("vantrel_exporter_build_info", kKeep,
    {"version", "toolchain_version"},
    "Build information of the exporter (constant value 1).");
prom::GaugeVec& hmcActive = gaugeVec("vantrel_hmc_active", kKeep,
    {"host", "position"},
    "1 for the vHMC the exporter works with, 0 for the other vHMCs configured; position is the vHMC's place in the list.");
prom::Histogram& hmcRequestDuration = histogram("vantrel_hmc_request_duration_seconds",
    {"operation"},
    "Duration of vHMC API requests, in seconds, labelled by operation.");
prom::GaugeVec& managedSystemInfo = gaugeVec("vantrel_managed_system_info", kReset,
    {"name", "machine_type", "model", "machine", "serial", "state", "processor_mode", "firmware_level"},
    "Metadata of a managed system (constant value 1).");
prom::GaugeVec& sysProcTotal = gaugeVec("vantrel_system_processor_units_total", kReset,
    {"system"},
    "Total system processing units (PCM).");
prom::GaugeVec& sysProcUtilized = gaugeVec("vantrel_system_processor_units_utilized", kReset,
    {"system"},
    "Utilized system processing units (PCM).");
prom::GaugeVec& sysProcAvailable = gaugeVec("vantrel_system_processor_units_available", kReset,
    {"system"},
    "Available system processing units (PCM).");
prom::GaugeVec& sysProcConfigurable = gaugeVec("vantrel_system_processor_units_configurable", kReset,
    {"system"},
    "Configurable system processing units (PCM).");
prom::GaugeVec& sysMemTotal = gaugeVec("vantrel_system_memory_total_megabytes", kReset,
    {"system"},
    "Total system memory in megabytes (PCM).");
prom::GaugeVec& sysMemAvailable = gaugeVec("vantrel_system_memory_available_megabytes", kReset,
    {"system"},
    "Available system memory in megabytes (PCM).");
prom::GaugeVec& sysMemConfigurable = gaugeVec("vantrel_system_memory_configurable_megabytes", kReset,
    {"system"},
    "Configurable system memory in megabytes (PCM).");
prom::GaugeVec& sysMemAssigned = gaugeVec("vantrel_system_memory_assigned_to_lpars_megabytes", kReset,
    {"system"},
    "System memory assigned to logical partitions in megabytes (PCM).");
prom::GaugeVec& systemSampleAge = gaugeVec("vantrel_system_pcm_sample_age_seconds", kReset,
    {"system"},
    "Age, in seconds, of the most recent PCM sample of a managed system.");
prom::GaugeVec& lparInfo = gaugeVec("vantrel_lpar_info", kReset,
    {"system", "lpar", "lpar_id", "type", "state", "os_type", "os_version", "logical_serial", "processor_mode", "sharing_mode", "migration_state", "boot_mode", "keylock_position", "system_name", "service_partition", "bootable", "remote_restart_capable"},
    "Metadata of a logical partition (constant value 1).");
prom::GaugeVec& lparUptime = gaugeVec("vantrel_lpar_uptime_seconds", kReset,
    {"system", "lpar"},
    "Wall-clock seconds since the logical partition booted (as reported by the HMC).");
prom::GaugeVec& lparProcUtilized = gaugeVec("vantrel_lpar_processor_units_utilized", kReset,
    {"system", "lpar"},
    "Utilized LPAR processing units (PCM).");
prom::GaugeVec& lparProcEntitled = gaugeVec("vantrel_lpar_processor_units_entitled", kReset,
    {"system", "lpar"},
    "Entitled LPAR processing units (PCM).");
prom::GaugeVec& lparProcMax = gaugeVec("vantrel_lpar_processor_units_max", kReset,
    {"system", "lpar"},
    "Maximum LPAR processing units (PCM).");
prom::GaugeVec& lparMemLogical = gaugeVec("vantrel_lpar_memory_logical_megabytes", kReset,
    {"system", "lpar"},
    "LPAR logical memory in megabytes (PCM).");
prom::GaugeVec& lparMemBacked = gaugeVec("vantrel_lpar_memory_backed_physical_megabytes", kReset,
    {"system", "lpar"},
    "LPAR memory backed by physical memory in megabytes (PCM).");
prom::GaugeVec& lparProcIdle = gaugeVec("vantrel_lpar_processor_units_idle", kReset,
    {"system", "lpar"},
    "Idle LPAR processing units (PCM).");
prom::GaugeVec& lparProcUtilizedCapped = gaugeVec("vantrel_lpar_processor_units_utilized_capped", kReset,
    {"system", "lpar"},
    "Utilized capped LPAR processing units (PCM).");
prom::GaugeVec& lparProcUtilizedUncapped = gaugeVec("vantrel_lpar_processor_units_utilized_uncapped", kReset,
    {"system", "lpar"},
    "Utilized uncapped LPAR processing units (PCM).");
prom::GaugeVec& lparVirtualProcessors = gaugeVec("vantrel_lpar_virtual_processors", kReset,
    {"system", "lpar"},
    "Current number of LPAR virtual processors (PCM).");
prom::GaugeVec& viosInfo = gaugeVec("vantrel_vios_info", kReset,
    {"system", "vios", "vios_id", "state"},
    "Metadata of a Virtual I/O Server (constant value 1).");
prom::GaugeVec& viosProcUtilized = gaugeVec("vantrel_vios_processor_units_utilized", kReset,
    {"system", "vios"},
    "Utilized VIOS processing units (PCM).");
prom::GaugeVec& viosProcEntitled = gaugeVec("vantrel_vios_processor_units_entitled", kReset,
    {"system", "vios"},
    "Entitled VIOS processing units (PCM).");
prom::GaugeVec& viosProcMax = gaugeVec("vantrel_vios_processor_units_max", kReset,
    {"system", "vios"},
    "Maximum VIOS processing units from the partition profile (PCM). This is the DLPAR ceiling for entitled capacity, not the runtime consumption cap; for an uncapped shared VIOS the real cap is the virtual processor count.");
prom::GaugeVec& viosVirtualProcessors = gaugeVec("vantrel_vios_virtual_processors", kReset,
    {"system", "vios"},
    "Number of VIOS virtual processors (PCM). For an uncapped shared VIOS this bounds the processing-units consumption. The HMC reports currentVirtualProcessors as 0 for VIOS, so this falls back to maxVirtualProcessors.");
prom::GaugeVec& viosProcIdle = gaugeVec("vantrel_vios_processor_units_idle", kReset,
    {"system", "vios"},
    "Idle VIOS processing units (PCM).");
prom::GaugeVec& viosProcUtilizedCapped = gaugeVec("vantrel_vios_processor_units_utilized_capped", kReset,
    {"system", "vios"},
    "Utilized capped VIOS processing units (PCM).");
prom::GaugeVec& viosProcUtilizedUncapped = gaugeVec("vantrel_vios_processor_units_utilized_uncapped", kReset,
    {"system", "vios"},
    "Utilized uncapped VIOS processing units (PCM).");
prom::GaugeVec& viosMemAssigned = gaugeVec("vantrel_vios_memory_assigned_megabytes", kReset,
    {"system", "vios"},
    "VIOS memory assigned in megabytes (PCM).");
prom::GaugeVec& viosMemUtilized = gaugeVec("vantrel_vios_memory_utilized_megabytes", kReset,
    {"system", "vios"},
    "VIOS memory utilized in megabytes (PCM).");
prom::GaugeVec& lparNetRxPackets = gaugeVec("vantrel_lpar_network_received_packets", kReset,
    {"system", "lpar", "adapter", "vlan_id", "vios_id", "vios", "sea"},
    "LPAR received packets per PCM sample (average).");
prom::GaugeVec& lparNetTxPackets = gaugeVec("vantrel_lpar_network_sent_packets", kReset,
    {"system", "lpar", "adapter", "vlan_id", "vios_id", "vios", "sea"},
    "LPAR sent packets per PCM sample (average).");
prom::GaugeVec& lparNetRxBytes = gaugeVec("vantrel_lpar_network_received_bytes", kReset,
    {"system", "lpar", "adapter", "vlan_id", "vios_id", "vios", "sea"},
    "LPAR received bytes per PCM sample (average).");
prom::GaugeVec& lparNetTxBytes = gaugeVec("vantrel_lpar_network_sent_bytes", kReset,
    {"system", "lpar", "adapter", "vlan_id", "vios_id", "vios", "sea"},
    "LPAR sent bytes per PCM sample (average).");
prom::GaugeVec& lparNetDrops = gaugeVec("vantrel_lpar_network_dropped_packets", kReset,
    {"system", "lpar", "adapter", "vlan_id", "vios_id", "vios", "sea"},
    "LPAR dropped packets per PCM sample (average).");
prom::GaugeVec& viosNetRxPackets = gaugeVec("vantrel_vios_network_received_packets", kReset,
    {"system", "vios", "adapter", "ent", "type"},
    "VIOS received packets per PCM sample (average).");
prom::GaugeVec& viosNetTxPackets = gaugeVec("vantrel_vios_network_sent_packets", kReset,
    {"system", "vios", "adapter", "ent", "type"},
    "VIOS sent packets per PCM sample (average).");
prom::GaugeVec& viosNetRxBytes = gaugeVec("vantrel_vios_network_received_bytes", kReset,
    {"system", "vios", "adapter", "ent", "type"},
    "VIOS received bytes per PCM sample (average).");
prom::GaugeVec& viosNetTxBytes = gaugeVec("vantrel_vios_network_sent_bytes", kReset,
    {"system", "vios", "adapter", "ent", "type"},
    "VIOS sent bytes per PCM sample (average).");
prom::GaugeVec& viosNetDrops = gaugeVec("vantrel_vios_network_dropped_packets", kReset,
    {"system", "vios", "adapter", "ent", "type"},
    "VIOS dropped packets per PCM sample (average).");
prom::GaugeVec& viosSeaRxPackets = gaugeVec("vantrel_vios_sea_received_packets", kReset,
    {"system", "vios", "sea", "adapter", "vlans"},
    "VIOS Shared Ethernet Adapter received packets per PCM sample (average).");
prom::GaugeVec& viosSeaTxPackets = gaugeVec("vantrel_vios_sea_sent_packets", kReset,
    {"system", "vios", "sea", "adapter", "vlans"},
    "VIOS Shared Ethernet Adapter sent packets per PCM sample (average).");
prom::GaugeVec& viosSeaRxBytes = gaugeVec("vantrel_vios_sea_received_bytes", kReset,
    {"system", "vios", "sea", "adapter", "vlans"},
    "VIOS Shared Ethernet Adapter received bytes per PCM sample (average).");
prom::GaugeVec& viosSeaTxBytes = gaugeVec("vantrel_vios_sea_sent_bytes", kReset,
    {"system", "vios", "sea", "adapter", "vlans"},
    "VIOS Shared Ethernet Adapter sent bytes per PCM sample (average).");
prom::GaugeVec& viosSeaDrops = gaugeVec("vantrel_vios_sea_dropped_packets", kReset,
    {"system", "vios", "sea", "adapter", "vlans"},
    "VIOS Shared Ethernet Adapter dropped packets per PCM sample (average).");
prom::GaugeVec& viosSeaBridgedCount = gaugeVec("vantrel_vios_sea_bridged_adapters_count", kReset,
    {"system", "vios", "sea"},
    "Number of generic adapters bridged by a VIOS Shared Ethernet Adapter.");
prom::GaugeVec& viosFcReads = gaugeVec("vantrel_vios_fc_reads", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter read operations per PCM sample (average).");
prom::GaugeVec& viosFcWrites = gaugeVec("vantrel_vios_fc_writes", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter write operations per PCM sample (average).");
prom::GaugeVec& viosFcReadBytes = gaugeVec("vantrel_vios_fc_read_bytes", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter read bytes per PCM sample (average).");
prom::GaugeVec& viosFcWriteBytes = gaugeVec("vantrel_vios_fc_write_bytes", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter write bytes per PCM sample (average).");
prom::GaugeVec& viosFcTransmittedBytes = gaugeVec("vantrel_vios_fc_transmitted_bytes", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter transmitted bytes per PCM sample (average).");
prom::GaugeVec& viosFcRunningSpeed = gaugeVec("vantrel_vios_fc_running_speed_gbps", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter current running speed in Gbps.");
prom::GaugeVec& viosFcPorts = gaugeVec("vantrel_vios_fc_ports", kReset,
    {"system", "vios", "fc", "wwpn", "location"},
    "VIOS physical FC adapter port count as reported by PCM.");
prom::GaugeVec& lparVfcReads = gaugeVec("vantrel_lpar_vfc_reads", kReset,
    {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
    "LPAR NPIV virtual FC adapter read operations per PCM sample (average).");
prom::GaugeVec& lparVfcWrites = gaugeVec("vantrel_lpar_vfc_writes", kReset,
    {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
    "LPAR NPIV virtual FC adapter write operations per PCM sample (average).");
prom::GaugeVec& lparVfcReadBytes = gaugeVec("vantrel_lpar_vfc_read_bytes", kReset,
    {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
    "LPAR NPIV virtual FC adapter read bytes per PCM sample (average).");
prom::GaugeVec& lparVfcWriteBytes = gaugeVec("vantrel_lpar_vfc_write_bytes", kReset,
    {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
    "LPAR NPIV virtual FC adapter write bytes per PCM sample (average).");
prom::GaugeVec& lparVfcTransmittedBytes = gaugeVec("vantrel_lpar_vfc_transmitted_bytes", kReset,
    {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
    "LPAR NPIV virtual FC adapter transmitted bytes per PCM sample (average).");
prom::GaugeVec& lparVfcRunningSpeed = gaugeVec("vantrel_lpar_vfc_running_speed_gbps", kReset,
    {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
    "LPAR NPIV virtual FC adapter current running speed in Gbps.");
prom::GaugeVec& viosVscsiReads = gaugeVec("vantrel_vios_vscsi_reads", kReset,
    {"system", "vios", "vhost", "location"},
    "VIOS VSCSI vhost adapter read operations per PCM sample (average).");
prom::GaugeVec& viosVscsiWrites = gaugeVec("vantrel_vios_vscsi_writes", kReset,
    {"system", "vios", "vhost", "location"},
    "VIOS VSCSI vhost adapter write operations per PCM sample (average).");
prom::GaugeVec& viosVscsiReadBytes = gaugeVec("vantrel_vios_vscsi_read_bytes", kReset,
    {"system", "vios", "vhost", "location"},
    "VIOS VSCSI vhost adapter read bytes per PCM sample (average).");
prom::GaugeVec& viosVscsiWriteBytes = gaugeVec("vantrel_vios_vscsi_write_bytes", kReset,
    {"system", "vios", "vhost", "location"},
    "VIOS VSCSI vhost adapter write bytes per PCM sample (average).");
prom::GaugeVec& viosVscsiTransmittedBytes = gaugeVec("vantrel_vios_vscsi_transmitted_bytes", kReset,
    {"system", "vios", "vhost", "location"},
    "VIOS VSCSI vhost adapter transmitted bytes per PCM sample (average).");
prom::GaugeVec& lparVscsiReads = gaugeVec("vantrel_lpar_vscsi_reads", kReset,
    {"system", "lpar", "vhost", "vios_id", "location"},
    "LPAR VSCSI client adapter read operations per PCM sample (average).");
prom::GaugeVec& lparVscsiWrites = gaugeVec("vantrel_lpar_vscsi_writes", kReset,
    {"system", "lpar", "vhost", "vios_id", "location"},
    "LPAR VSCSI client adapter write operations per PCM sample (average).");
prom::GaugeVec& lparVscsiReadBytes = gaugeVec("vantrel_lpar_vscsi_read_bytes", kReset,
    {"system", "lpar", "vhost", "vios_id", "location"},
    "LPAR VSCSI client adapter read bytes per PCM sample (average).");
prom::GaugeVec& lparVscsiWriteBytes = gaugeVec("vantrel_lpar_vscsi_write_bytes", kReset,
    {"system", "lpar", "vhost", "vios_id", "location"},
    "LPAR VSCSI client adapter write bytes per PCM sample (average).");
prom::GaugeVec& lparVscsiTransmittedBytes = gaugeVec("vantrel_lpar_vscsi_transmitted_bytes", kReset,
    {"system", "lpar", "vhost", "vios_id", "location"},
    "LPAR VSCSI client adapter transmitted bytes per PCM sample (average).");

void resetMetrics() {
  for (const Definition& d : definitions()) {
    if (d.reset) d.vec->Reset();
  }
}

void SetBuildInfo(const std::string& version) {
  exporterBuildInfo.Set({version.empty() ? "unknown" : version, prom::CompilerVersion()}, 1);
}

void registerCatalogue(prom::Registry& r) {
  for (const Definition& d : definitions()) {
    if (d.plain) {
      mustRegister(r, new prom::Gauge(d.name, d.help));
    } else if (d.kind == prom::Kind::kCounter) {
      mustRegister(r, new prom::CounterVec(d.name, d.help, d.labels));
    } else if (d.kind == prom::Kind::kHistogram) {
      mustRegister(r, new prom::Histogram(d.name, d.help, d.labels, kRequestBuckets));
    } else {
      mustRegister(r, new prom::GaugeVec(d.name, d.help, d.labels));
    }
  }
}

}  // namespace vantrel::collector
