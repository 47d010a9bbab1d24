// The metric catalogue as data. Each entity a publication reports on (a
// managed system, a VIOS, an LPAR, each kind of adapter) has one table: the
// record a series is read from, its label names and the function that gives
// their values (declared together, so a reader sees which label holds
// what), and one row per metric family: name, help text and how the value
// is read from the record. Adding a family of an existing entity is one
// row. The live families of the exporter itself (up, errors, timings, build
// information) are described in liveFamilies and kept in metrics.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/metrics_update.h"
#include "internal/hmc/energy.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managementconsole.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/pcm.h"
#include "internal/hmc/preferences.h"

namespace vantrel::collector {

// A row reads its value with `value`, or, for a figure the HMC may leave
// out, with `figure` (value null): a record whose figure is empty gives no
// series.
template <class R>
struct metricRow {
  std::string_view name;
  std::string_view help;
  double (*value)(const R&);
  hmc::Figure (*figure)(const R&) = nullptr;
};

template <class R>
struct entityTable {
  std::vector<std::string_view> labelNames;
  // The label values of one record, in the order of labelNames.
  std::vector<std::string> (*labelValues)(const R&);
  std::vector<metricRow<R>> rows;
  // Whether a record yields series at all; null: every record does.
  bool (*present)(const R&) = nullptr;
};

// ---- Records: what one series line is read from. They point into one
// cycle's results and live while it is rendered.

struct systemRecord {
  const hmc::ManagedSystem* system;
  const hmc::SystemMetrics* sample;  // null when the cycle got none
  std::optional<double> sampleAge;
  const hmc::PCMPreferences* preferences = nullptr;  // null when the cycle got none
  const hmc::EnergyMetrics* energy = nullptr;        // null when the cycle got none
};
// One PCM monitor of a system's preferences: monitor is the label value,
// enabled empty when the HMC left the element out.
struct pcmMonitorRecord {
  const std::string* system;
  std::string_view monitor;
  std::optional<bool> enabled;
};
struct sharedPoolRecord {
  const std::string* system;
  const hmc::SharedProcessorPool* pool;
};
struct sriovPortRecord {
  const std::string* system;
  const hmc::SRIOVAdapter* adapter;
  const hmc::SRIOVPhysicalPort* port;
};
struct temperatureRecord {
  const std::string* system;
  const hmc::TemperatureReading* sensor;
};
struct viosRecord {
  const std::string* system;
  const hmc::VIOSMetrics* vios;
};
template <class A>
struct viosAdapterRecord {
  const std::string* system;
  const hmc::VIOSMetrics* vios;
  const A* adapter;
};
struct viosSRIOVRecord {
  const std::string* system;
  const hmc::VIOSMetrics* vios;
  const hmc::SRIOVLogicalPort* port;
  std::string clientLPAR;  // "" when no LPAR of the system has the client's UUID
};
struct seaRecord {
  const std::string* system;
  const hmc::VIOSMetrics* vios;
  const hmc::SharedAdapter* sea;
  std::string vlans;  // every VLAN id seen for this SEA so far
};
struct lparRecord {
  const std::string* system;
  const hmc::LogicalPartition* lpar;
  const hmc::LPARMetrics* sample;  // null when the cycle got none
  // The system's look-ups, for the adapter tables.
  const VIOSNameTable* viosName;
  const WWPNTable* wwpnToFC;
};
template <class A>
struct lparAdapterRecord {
  const lparRecord* lpar;
  const A* adapter;
};

using viosNetworkRecord = viosAdapterRecord<hmc::NetworkAdapter>;
using viosFCRecord = viosAdapterRecord<hmc::FiberChannelAdapter>;
using viosVSCSIRecord = viosAdapterRecord<hmc::VSCSIAdapter>;
using lparNetworkRecord = lparAdapterRecord<hmc::VirtualEthernetAdapter>;
using lparVFCRecord = lparAdapterRecord<hmc::VirtualFiberChannelAdapter>;
using lparVSCSIRecord = lparAdapterRecord<hmc::VSCSIAdapter>;
using viosVethRecord = viosAdapterRecord<hmc::VIOSVirtualEthernetAdapter>;
using viosStorageAdapterRecord = viosAdapterRecord<hmc::PhysicalStorageAdapter>;
using lparSRIOVRecord = lparAdapterRecord<hmc::SRIOVLogicalPort>;

// ---- The tables, in the order of a publication.

extern const entityTable<systemRecord> managedSystemInfoTable;
extern const entityTable<systemRecord> systemTable;
extern const entityTable<systemRecord> systemSampleAgeTable;
extern const entityTable<sharedPoolRecord> sharedPoolTable;
extern const entityTable<sriovPortRecord> systemSRIOVPortTable;
extern const entityTable<systemRecord> systemEnergyPreferencesTable;
extern const entityTable<pcmMonitorRecord> systemPCMMonitoringTable;
extern const entityTable<systemRecord> systemPowerTable;
extern const entityTable<temperatureRecord> systemTemperatureTable;
extern const entityTable<viosRecord> viosInfoTable;
extern const entityTable<viosRecord> viosTable;
extern const entityTable<viosNetworkRecord> viosNetworkTable;
extern const entityTable<seaRecord> viosSEATable;
extern const entityTable<seaRecord> viosSEABridgedTable;
extern const entityTable<viosFCRecord> viosFCTable;
extern const entityTable<viosVSCSIRecord> viosVSCSITable;
extern const entityTable<viosSRIOVRecord> viosSRIOVTable;
extern const entityTable<viosVethRecord> viosVethTable;
extern const entityTable<viosStorageAdapterRecord> viosStorageAdapterTable;
extern const entityTable<lparRecord> lparInfoTable;
extern const entityTable<lparRecord> lparUptimeTable;
extern const entityTable<lparRecord> lparTable;
extern const entityTable<lparNetworkRecord> lparNetworkTable;
extern const entityTable<lparVFCRecord> lparVFCTable;
extern const entityTable<lparVSCSIRecord> lparVSCSITable;
extern const entityTable<lparSRIOVRecord> lparSRIOVTable;
extern const entityTable<hmc::ManagementConsole> hmcInfoTable;

// ---- The whole catalogue, for documentation and its checks.

struct familyDescription {
  std::string_view name;
  std::string_view help;
  std::string_view type;  // "gauge", "counter" or "histogram"
  std::vector<std::string_view> labelNames;
  // A family without labels that has no series until it is first set (a
  // vector without labels), where a plain gauge would read 0 from the start.
  bool absentUntilSet = false;
};

// The live families: set as things happen and rendered at every scrape
// (metrics.h holds them).
const std::vector<familyDescription>& liveFamilies();

// The live families first, then every row of every table, in the order
// above.
std::vector<familyDescription> catalogue();

}  // namespace vantrel::collector
