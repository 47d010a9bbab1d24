// The catalogue's tables: for each entity its label names and values, and
// one row per family with its name, help text and value.
#include "internal/collector/catalogue.h"

namespace vantrel::collector {
namespace {

using labels = std::vector<std::string>;

// Writes an id as base-10 text, since label values are strings. There is no padding or grouping,
// so 12 gives "12", -1 gives "-1" and 0 gives "0". An id of 0 thus stays distinct from the empty
// string that lookup returns for an unknown key. The label functions below use it for their
// numeric ids, so the same id has the same text in every table that carries it and can be joined
// on.
std::string decimal(int64_t v) { return std::to_string(v); }

// Resolves an id to a name while label values are being built, without failing when the id is
// unknown: a missing key gives "". The caller's list of values therefore keeps its length and
// order. The result is a new string, so it does not depend on the map staying alive. A key that is
// present but mapped to "" cannot be told apart from one that is absent.
template <class Map, class Key>
std::string lookup(const Map& m, const Key& k) {
  // The map is const, so operator[] could not be used here; find also leaves it without a new
  // empty entry when the key is missing.
  auto it = m.find(k);
  // The end test has to come before the iterator is read, because dereferencing end() is
  // undefined. The found value is copied out rather than returned by reference, as the other arm
  // is a temporary string that would not outlive the call.
  return it == m.end() ? std::string() : it->second;
}

// Maps a three-state flag to a figure: true gives 1, false gives 0, and a flag with no value gives
// an empty figure. Keeping the empty case apart from 0 matters, because 0 would claim that the
// feature is reported as off. The energy preference and PCM monitoring tables build their values
// with it.
hmc::Figure flag(std::optional<bool> b) {
  // This tests whether a value is present, not whether it is true: an optional holding false
  // passes on to the next line and becomes 0. It must come first, since reading an empty optional
  // is undefined.
  if (!b) return std::nullopt;
  // The star reads the held bool. Testing b by itself here would be true for a held false as well,
  // and would turn each disabled flag into 1.
  return *b ? 1 : 0;
}

// Appends one description for each row of a table, in row order, and leaves what out already holds
// in place. It reads only names, help texts and label names: the label, value and filter functions
// are not called, so no record is needed and a family is described even if no record would pass
// the table's filter. Being a template over the record type, it serves tables of different records
// with the same code.
template <class R>
void describe(const entityTable<R>& t, std::vector<familyDescription>& out) {
  // The values fill familyDescription by position: name, help, type, label names. The type is
  // fixed to "gauge", so a family of another type cannot come from a table row and belongs in
  // liveFamilies. The label names come from the table, not the row, so all families of one table
  // have the same labels. The fifth member, which liveFamilies sets for one family, is left at its
  // default.
  for (const metricRow<R>& row : t.rows) out.push_back({row.name, row.help, "gauge", t.labelNames});
}

}  // namespace

// name: the system's name; machine: type and model joined by "-".
const entityTable<systemRecord> managedSystemInfoTable = {
  {"name", "machine_type", "model", "machine", "serial", "state", "processor_mode", "firmware_level"},
  [](const systemRecord& r) -> labels {
    // The system pointer is dereferenced without a test, so a record must always carry a system.
    // The reference avoids copying the whole system just to read a few strings.
    const hmc::ManagedSystem& s = *r.system;
    // Values are matched to label names by position, so this list and the eight names above must
    // change together and in the same order. The fourth value is built here: type "1234" and model
    // "56X" give "1234-56X", and if both are empty it is a bare "-". Since the state and firmware
    // level are labels, a change in either produces a different series whose value is again 1.
    return {s.Name, s.MachineType, s.Model, s.MachineType + "-" + s.Model, s.SerialNumber, s.State, s.ProcessorMode, s.FirmwareLevel};
  },
  {
    {"vantrel_managed_system_info",
     "Metadata of a managed system (constant value 1).",
     [](const systemRecord&) -> double { return 1; }},
  }};

// Only systems with a sample in the cycle.
const entityTable<systemRecord> systemTable = {
  {"system"},
  [](const systemRecord& r) -> labels { return {r.system->Name}; },
  {
    {"vantrel_system_processor_units_total",
     "Total system processing units (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Processor.TotalUnits; }},
    {"vantrel_system_processor_units_utilized",
     "Utilized system processing units (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Processor.UtilizedUnits; }},
    {"vantrel_system_processor_units_available",
     "Available system processing units (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Processor.AvailableUnits; }},
    {"vantrel_system_processor_units_configurable",
     "Configurable system processing units (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Processor.ConfigurableUnits; }},
    {"vantrel_system_memory_total_megabytes",
     "Total system memory in megabytes (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Memory.TotalMB; }},
    {"vantrel_system_memory_available_megabytes",
     "Available system memory in megabytes (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Memory.AvailableMB; }},
    {"vantrel_system_memory_configurable_megabytes",
     "Configurable system memory in megabytes (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Memory.ConfigurableMB; }},
    {"vantrel_system_memory_assigned_to_lpars_megabytes",
     "System memory assigned to logical partitions in megabytes (PCM).",
     [](const systemRecord& r) -> double { return r.sample->Memory.AssignedToLparsMB; }},
    {"vantrel_system_firmware_processor_units_utilized",
     "Processing units utilized by the system firmware (hypervisor) (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->Firmware.UtilizedUnits; }},
    {"vantrel_system_firmware_memory_assigned_megabytes",
     "Memory assigned to the system firmware (hypervisor) in megabytes (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->Firmware.AssignedMB; }},
    {"vantrel_system_memory_virtual_persistent_megabytes",
     "Virtual persistent memory of the system in megabytes (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->VirtualPersistentMB; }},
    {"vantrel_system_physical_pool_processor_units_assigned",
     "Assigned processing units of the physical processor pool (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->PhysicalPool.AssignedUnits; }},
    {"vantrel_system_physical_pool_processor_units_utilized",
     "Utilized processing units of the physical processor pool (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->PhysicalPool.UtilizedUnits; }},
    {"vantrel_system_physical_pool_processor_units_available",
     "Available processing units of the physical processor pool (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->PhysicalPool.AvailableUnits; }},
    {"vantrel_system_physical_pool_processor_units_configured",
     "Configured processing units of the physical processor pool (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->PhysicalPool.ConfiguredUnits; }},
    {"vantrel_system_physical_pool_processor_units_borrowed",
     "Borrowed processing units of the physical processor pool (PCM).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.sample->PhysicalPool.BorrowedUnits; }},
  },
  [](const systemRecord& r) { return r.sample != nullptr; }};

// Only samples whose time could be read.
const entityTable<systemRecord> systemSampleAgeTable = {
  {"system"},
  [](const systemRecord& r) -> labels { return {r.system->Name}; },
  {
    {"vantrel_system_pcm_sample_age_seconds",
     "Age, in seconds, of the most recent PCM sample of a managed system.",
     [](const systemRecord& r) -> double { return *r.sampleAge; }},
  },
  [](const systemRecord& r) { return r.sampleAge.has_value(); }};

// pool_id: the pool's id in decimal.
const entityTable<sharedPoolRecord> sharedPoolTable = {
  {"system", "pool", "pool_id"},
  [](const sharedPoolRecord& r) -> labels { return {*r.system, r.pool->Name, decimal(r.pool->ID)}; },
  {
    {"vantrel_shared_pool_processor_units_assigned",
     "Assigned processing units of a shared processor pool (PCM).",
     nullptr, [](const sharedPoolRecord& r) -> hmc::Figure { return r.pool->Units.AssignedUnits; }},
    {"vantrel_shared_pool_processor_units_utilized",
     "Utilized processing units of a shared processor pool (PCM).",
     nullptr, [](const sharedPoolRecord& r) -> hmc::Figure { return r.pool->Units.UtilizedUnits; }},
    {"vantrel_shared_pool_processor_units_available",
     "Available processing units of a shared processor pool (PCM).",
     nullptr, [](const sharedPoolRecord& r) -> hmc::Figure { return r.pool->Units.AvailableUnits; }},
    {"vantrel_shared_pool_processor_units_configured",
     "Configured processing units of a shared processor pool (PCM).",
     nullptr, [](const sharedPoolRecord& r) -> hmc::Figure { return r.pool->Units.ConfiguredUnits; }},
    {"vantrel_shared_pool_processor_units_borrowed",
     "Borrowed processing units of a shared processor pool (PCM).",
     nullptr, [](const sharedPoolRecord& r) -> hmc::Figure { return r.pool->Units.BorrowedUnits; }},
  }};

// adapter: the adapter's DRC index; port: the physical port's id in decimal;
// location: the port's physical location.
const entityTable<sriovPortRecord> systemSRIOVPortTable = {
  {"system", "adapter", "port", "location"},
  [](const sriovPortRecord& r) -> labels { return {*r.system, r.adapter->DRCIndex, decimal(r.port->ID), r.port->PhysicalLocation}; },
  {
    {"vantrel_system_sriov_port_received_packets",
     "SR-IOV physical port received packets per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Traffic.ReceivedPackets; }},
    {"vantrel_system_sriov_port_sent_packets",
     "SR-IOV physical port sent packets per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Traffic.SentPackets; }},
    {"vantrel_system_sriov_port_dropped_packets",
     "SR-IOV physical port dropped packets per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Traffic.DroppedPackets; }},
    {"vantrel_system_sriov_port_received_bytes",
     "SR-IOV physical port received bytes per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Traffic.ReceivedBytes; }},
    {"vantrel_system_sriov_port_sent_bytes",
     "SR-IOV physical port sent bytes per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Traffic.SentBytes; }},
    {"vantrel_system_sriov_port_errors_in",
     "SR-IOV physical port receive errors per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Errors.ErrorsIn; }},
    {"vantrel_system_sriov_port_errors_out",
     "SR-IOV physical port send errors per sample (PCM).",
     nullptr, [](const sriovPortRecord& r) -> hmc::Figure { return r.port->Errors.ErrorsOut; }},
  }};

// From the system's PCM preferences: 1 or 0; a flag the HMC leaves out
// gives no series.
const entityTable<systemRecord> systemEnergyPreferencesTable = {
  {"system"},
  [](const systemRecord& r) -> labels { return {r.system->Name}; },
  {
    {"vantrel_system_energy_monitoring_capable",
     "1 if the managed system can collect energy data, 0 otherwise (PCM preferences).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return flag(r.preferences->EnergyMonitoringCapable); }},
    {"vantrel_system_energy_monitoring_enabled",
     "1 if energy monitoring is enabled for the managed system, 0 otherwise (PCM preferences).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return flag(r.preferences->EnergyMonitorEnabled); }},
  },
  [](const systemRecord& r) { return r.preferences != nullptr; }};

// monitor: long_term, short_term, aggregation or compute_long_term (the
// preferences' LongTermMonitorEnabled, ShortTermMonitorEnabled,
// AggregationEnabled and ComputeLTMEnabled); one the HMC leaves out gives
// no series.
const entityTable<pcmMonitorRecord> systemPCMMonitoringTable = {
  {"system", "monitor"},
  [](const pcmMonitorRecord& r) -> labels { return {*r.system, std::string(r.monitor)}; },
  {
    {"vantrel_system_pcm_monitoring_enabled",
     "1 if the managed system's PCM monitor is enabled, 0 otherwise (PCM preferences). The processed metrics "
     "need long_term.",
     nullptr, [](const pcmMonitorRecord& r) -> hmc::Figure { return flag(r.enabled); }},
  }};

// Only systems with an energy sample in the cycle.
const entityTable<systemRecord> systemPowerTable = {
  {"system"},
  [](const systemRecord& r) -> labels { return {r.system->Name}; },
  {
    {"vantrel_system_power_watts",
     "Power drawn by the managed system in watts (PCM energy).",
     nullptr, [](const systemRecord& r) -> hmc::Figure { return r.energy->PowerWatts; }},
  },
  [](const systemRecord& r) { return r.energy != nullptr; }};

// kind: inlet, cpu or baseboard; sensor: the sensor's entity id;
// sensor_instance: its entity instance (not "instance", which Prometheus
// keeps for the scrape target).
const entityTable<temperatureRecord> systemTemperatureTable = {
  {"system", "kind", "sensor", "sensor_instance"},
  [](const temperatureRecord& r) -> labels { return {*r.system, r.sensor->Kind, r.sensor->Sensor, r.sensor->Instance}; },
  {
    {"vantrel_system_temperature_celsius",
     "Temperature of a managed system's sensor in degrees Celsius (PCM energy).",
     nullptr, [](const temperatureRecord& r) -> hmc::Figure { return r.sensor->Celsius; }},
  }};

// vios_id: the VIOS's partition id in decimal.
const entityTable<viosRecord> viosInfoTable = {
  {"system", "vios", "vios_id", "state"},
  [](const viosRecord& r) -> labels { return {*r.system, r.vios->Name, decimal(r.vios->ID), r.vios->State}; },
  {
    {"vantrel_vios_info",
     "Metadata of a Virtual I/O Server (constant value 1).",
     [](const viosRecord&) -> double { return 1; }},
  }};

// One record per VIOS, with no filter, so r.vios must be set in each record. The first nine rows
// return a plain double and so give a number for every record; the last two have nullptr in that
// place and return a Figure, which can be empty. Id and state are left to viosInfoTable, so a
// change of state does not start new series here; system and vios join the two. The virtual
// processor count is passed on as found: the fallback described in its help text is not made in
// this function.
const entityTable<viosRecord> viosTable = {
  {"system", "vios"},
  [](const viosRecord& r) -> labels { return {*r.system, r.vios->Name}; },
  {
    {"vantrel_vios_processor_units_utilized",
     "Utilized VIOS processing units (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Processor.Units.UtilizedUnits; }},
    {"vantrel_vios_processor_units_entitled",
     "Entitled VIOS processing units (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Processor.Units.EntitledUnits; }},
    {"vantrel_vios_processor_units_max",
     "Maximum VIOS processing units from the partition profile (PCM). This is the DLPAR ceiling for entitled capacity, not the runtime consumption cap; for an uncapped shared VIOS the real cap is the virtual processor count.",
     [](const viosRecord& r) -> double { return r.vios->Processor.Units.MaxUnits; }},
    {"vantrel_vios_virtual_processors",
     "Number of VIOS virtual processors (PCM). For an uncapped shared VIOS this bounds the processing-units consumption. The HMC reports currentVirtualProcessors as 0 for VIOS, so this falls back to maxVirtualProcessors.",
     [](const viosRecord& r) -> double { return r.vios->Processor.VirtualProcessors; }},
    {"vantrel_vios_processor_units_idle",
     "Idle VIOS processing units (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Processor.Units.IdleUnits; }},
    {"vantrel_vios_processor_units_utilized_capped",
     "Utilized capped VIOS processing units (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Processor.Units.UtilizedCappedUnits; }},
    {"vantrel_vios_processor_units_utilized_uncapped",
     "Utilized uncapped VIOS processing units (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Processor.Units.UtilizedUncappedUnits; }},
    {"vantrel_vios_memory_assigned_megabytes",
     "VIOS memory assigned in megabytes (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Memory.AssignedMB; }},
    {"vantrel_vios_memory_utilized_megabytes",
     "VIOS memory utilized in megabytes (PCM).",
     [](const viosRecord& r) -> double { return r.vios->Memory.UtilizedMB; }},
    {"vantrel_vios_processor_units_donated",
     "Processing units donated by a dedicated VIOS (PCM).",
     nullptr, [](const viosRecord& r) -> hmc::Figure { return r.vios->ProcessorShare.DonatedUnits; }},
    {"vantrel_vios_processor_weight",
     "Uncapped weight of the VIOS (PCM).",
     nullptr, [](const viosRecord& r) -> hmc::Figure { return r.vios->ProcessorShare.Weight; }},
  }};

// adapter: physical location; ent: the adapter's id.
const entityTable<viosNetworkRecord> viosNetworkTable = {
  {"system", "vios", "adapter", "ent", "type"},
  [](const viosNetworkRecord& r) -> labels { return {*r.system, r.vios->Name, r.adapter->PhysicalLocation, r.adapter->ID, r.adapter->Type}; },
  {
    {"vantrel_vios_network_received_packets",
     "VIOS received packets per PCM sample (average).",
     [](const viosNetworkRecord& r) -> double { return r.adapter->Traffic.ReceivedPackets; }},
    {"vantrel_vios_network_sent_packets",
     "VIOS sent packets per PCM sample (average).",
     [](const viosNetworkRecord& r) -> double { return r.adapter->Traffic.SentPackets; }},
    {"vantrel_vios_network_received_bytes",
     "VIOS received bytes per PCM sample (average).",
     [](const viosNetworkRecord& r) -> double { return r.adapter->Traffic.ReceivedBytes; }},
    {"vantrel_vios_network_sent_bytes",
     "VIOS sent bytes per PCM sample (average).",
     [](const viosNetworkRecord& r) -> double { return r.adapter->Traffic.SentBytes; }},
    {"vantrel_vios_network_dropped_packets",
     "VIOS dropped packets per PCM sample (average).",
     [](const viosNetworkRecord& r) -> double { return r.adapter->Traffic.DroppedPackets; }},
  }};

// vlans: every VLAN id reported for the SEA since the start.
const entityTable<seaRecord> viosSEATable = {
  {"system", "vios", "sea", "adapter", "vlans"},
  [](const seaRecord& r) -> labels { return {*r.system, r.vios->Name, r.sea->ID, r.sea->PhysicalLocation, r.vlans}; },
  {
    {"vantrel_vios_sea_received_packets",
     "VIOS Shared Ethernet Adapter received packets per PCM sample (average).",
     [](const seaRecord& r) -> double { return r.sea->Traffic.ReceivedPackets; }},
    {"vantrel_vios_sea_sent_packets",
     "VIOS Shared Ethernet Adapter sent packets per PCM sample (average).",
     [](const seaRecord& r) -> double { return r.sea->Traffic.SentPackets; }},
    {"vantrel_vios_sea_received_bytes",
     "VIOS Shared Ethernet Adapter received bytes per PCM sample (average).",
     [](const seaRecord& r) -> double { return r.sea->Traffic.ReceivedBytes; }},
    {"vantrel_vios_sea_sent_bytes",
     "VIOS Shared Ethernet Adapter sent bytes per PCM sample (average).",
     [](const seaRecord& r) -> double { return r.sea->Traffic.SentBytes; }},
    {"vantrel_vios_sea_dropped_packets",
     "VIOS Shared Ethernet Adapter dropped packets per PCM sample (average).",
     [](const seaRecord& r) -> double { return r.sea->Traffic.DroppedPackets; }},
  }};

// Uses the same seaRecord as viosSEATable but needs its own table, because label names belong to a
// table and this family leaves out adapter and vlans. A newly seen VLAN id therefore changes the
// traffic series' labels but not this one's; system, vios and sea join the two. The count is the
// size of the bridged adapter list, so three adapters give 3, and an empty list gives a series
// with value 0 rather than no series.
const entityTable<seaRecord> viosSEABridgedTable = {
  {"system", "vios", "sea"},
  [](const seaRecord& r) -> labels { return {*r.system, r.vios->Name, r.sea->ID}; },
  {
    {"vantrel_vios_sea_bridged_adapters_count",
     "Number of generic adapters bridged by a VIOS Shared Ethernet Adapter.",
     [](const seaRecord& r) -> double { return static_cast<double>(r.sea->BridgedAdapters.size()); }},
  }};

// location: physical location.
const entityTable<viosFCRecord> viosFCTable = {
  {"system", "vios", "fc", "wwpn", "location"},
  [](const viosFCRecord& r) -> labels { return {*r.system, r.vios->Name, r.adapter->ID, r.adapter->WWPN, r.adapter->PhysicalLocation}; },
  {
    {"vantrel_vios_fc_reads",
     "VIOS physical FC adapter read operations per PCM sample (average).",
     [](const viosFCRecord& r) -> double { return r.adapter->IO.NumOfReads; }},
    {"vantrel_vios_fc_writes",
     "VIOS physical FC adapter write operations per PCM sample (average).",
     [](const viosFCRecord& r) -> double { return r.adapter->IO.NumOfWrites; }},
    {"vantrel_vios_fc_read_bytes",
     "VIOS physical FC adapter read bytes per PCM sample (average).",
     [](const viosFCRecord& r) -> double { return r.adapter->IO.ReadBytes; }},
    {"vantrel_vios_fc_write_bytes",
     "VIOS physical FC adapter write bytes per PCM sample (average).",
     [](const viosFCRecord& r) -> double { return r.adapter->IO.WriteBytes; }},
    {"vantrel_vios_fc_transmitted_bytes",
     "VIOS physical FC adapter transmitted bytes per PCM sample (average).",
     [](const viosFCRecord& r) -> double { return r.adapter->IO.TransmittedBytes; }},
    {"vantrel_vios_fc_running_speed_gbps",
     "VIOS physical FC adapter current running speed in Gbps.",
     [](const viosFCRecord& r) -> double { return r.adapter->RunningSpeed; }},
    {"vantrel_vios_fc_ports",
     "VIOS physical FC adapter port count as reported by PCM.",
     [](const viosFCRecord& r) -> double { return static_cast<double>(r.adapter->NumOfPorts); }},
  }};

// vhost: the adapter's id; location: physical location.
const entityTable<viosVSCSIRecord> viosVSCSITable = {
  {"system", "vios", "vhost", "location"},
  [](const viosVSCSIRecord& r) -> labels { return {*r.system, r.vios->Name, r.adapter->ID, r.adapter->PhysicalLocation}; },
  {
    {"vantrel_vios_vscsi_reads",
     "VIOS VSCSI vhost adapter read operations per PCM sample (average).",
     [](const viosVSCSIRecord& r) -> double { return r.adapter->IO.NumOfReads; }},
    {"vantrel_vios_vscsi_writes",
     "VIOS VSCSI vhost adapter write operations per PCM sample (average).",
     [](const viosVSCSIRecord& r) -> double { return r.adapter->IO.NumOfWrites; }},
    {"vantrel_vios_vscsi_read_bytes",
     "VIOS VSCSI vhost adapter read bytes per PCM sample (average).",
     [](const viosVSCSIRecord& r) -> double { return r.adapter->IO.ReadBytes; }},
    {"vantrel_vios_vscsi_write_bytes",
     "VIOS VSCSI vhost adapter write bytes per PCM sample (average).",
     [](const viosVSCSIRecord& r) -> double { return r.adapter->IO.WriteBytes; }},
    {"vantrel_vios_vscsi_transmitted_bytes",
     "VIOS VSCSI vhost adapter transmitted bytes per PCM sample (average).",
     [](const viosVSCSIRecord& r) -> double { return r.adapter->IO.TransmittedBytes; }},
  }};

// port: the logical port's DRC index; physical_port: the id of its physical
// port in decimal; client_lpar: the name of the system's LPAR whose UUID is
// the port's client partition UUID, "" when unknown.
const entityTable<viosSRIOVRecord> viosSRIOVTable = {
  {"system", "vios", "port", "physical_port", "location", "vnic_mode", "client_lpar"},
  [](const viosSRIOVRecord& r) -> labels {
    // Bound by reference so that the port is not copied for each set of labels; the pointer must
    // not be null.
    const auto& p = *r.port;
    // Seven values for seven names, matched by position. The last one comes from the record and
    // not from the port: it is already resolved to a name when the record arrives, so no map is
    // consulted here, unlike the lookups in the LPAR network and virtual FC tables.
    return {*r.system, r.vios->Name, p.DRCIndex, decimal(p.PhysicalPortID), p.PhysicalLocation, p.VNICDeviceMode, r.clientLPAR};
  },
  {
    {"vantrel_vios_sriov_received_packets",
     "VIOS SR-IOV logical port received packets per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Traffic.ReceivedPackets; }},
    {"vantrel_vios_sriov_sent_packets",
     "VIOS SR-IOV logical port sent packets per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Traffic.SentPackets; }},
    {"vantrel_vios_sriov_dropped_packets",
     "VIOS SR-IOV logical port dropped packets per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Traffic.DroppedPackets; }},
    {"vantrel_vios_sriov_received_bytes",
     "VIOS SR-IOV logical port received bytes per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Traffic.ReceivedBytes; }},
    {"vantrel_vios_sriov_sent_bytes",
     "VIOS SR-IOV logical port sent bytes per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Traffic.SentBytes; }},
    {"vantrel_vios_sriov_errors_in",
     "VIOS SR-IOV logical port receive errors per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Errors.ErrorsIn; }},
    {"vantrel_vios_sriov_errors_out",
     "VIOS SR-IOV logical port send errors per sample (PCM).",
     nullptr, [](const viosSRIOVRecord& r) -> hmc::Figure { return r.port->Errors.ErrorsOut; }},
  }};

// adapter: physical location; vlan_id, vswitch_id in decimal.
const entityTable<viosVethRecord> viosVethTable = {
  {"system", "vios", "adapter", "vlan_id", "vswitch_id"},
  [](const viosVethRecord& r) -> labels {
    // The adapter must be set; the alias only shortens the line below and copies nothing.
    const auto& a = *r.adapter;
    // The last two values are both numbers turned into text, so swapping them would still compile
    // and would quietly mislabel the series. VLAN 100 on switch 0 must come out as vlan_id "100"
    // and vswitch_id "0". Having both as labels keeps apart adapters that use the same VLAN id on
    // different switches.
    return {*r.system, r.vios->Name, a.PhysicalLocation, decimal(a.VLANID), decimal(a.VSwitchID)};
  },
  {
    {"vantrel_vios_veth_received_packets",
     "VIOS virtual Ethernet adapter received packets per sample (PCM).",
     nullptr, [](const viosVethRecord& r) -> hmc::Figure { return r.adapter->Traffic.ReceivedPackets; }},
    {"vantrel_vios_veth_sent_packets",
     "VIOS virtual Ethernet adapter sent packets per sample (PCM).",
     nullptr, [](const viosVethRecord& r) -> hmc::Figure { return r.adapter->Traffic.SentPackets; }},
    {"vantrel_vios_veth_dropped_packets",
     "VIOS virtual Ethernet adapter dropped packets per sample (PCM).",
     nullptr, [](const viosVethRecord& r) -> hmc::Figure { return r.adapter->Traffic.DroppedPackets; }},
    {"vantrel_vios_veth_received_bytes",
     "VIOS virtual Ethernet adapter received bytes per sample (PCM).",
     nullptr, [](const viosVethRecord& r) -> hmc::Figure { return r.adapter->Traffic.ReceivedBytes; }},
    {"vantrel_vios_veth_sent_bytes",
     "VIOS virtual Ethernet adapter sent bytes per sample (PCM).",
     nullptr, [](const viosVethRecord& r) -> hmc::Figure { return r.adapter->Traffic.SentBytes; }},
  }};

// adapter: the adapter's id; location: physical location.
const entityTable<viosStorageAdapterRecord> viosStorageAdapterTable = {
  {"system", "vios", "adapter", "type", "location"},
  [](const viosStorageAdapterRecord& r) -> labels { return {*r.system, r.vios->Name, r.adapter->ID, r.adapter->Type, r.adapter->PhysicalLocation}; },
  {
    {"vantrel_vios_storage_adapter_reads",
     "VIOS physical storage adapter read operations per sample (PCM).",
     nullptr, [](const viosStorageAdapterRecord& r) -> hmc::Figure { return r.adapter->IO.NumOfReads; }},
    {"vantrel_vios_storage_adapter_writes",
     "VIOS physical storage adapter write operations per sample (PCM).",
     nullptr, [](const viosStorageAdapterRecord& r) -> hmc::Figure { return r.adapter->IO.NumOfWrites; }},
    {"vantrel_vios_storage_adapter_read_bytes",
     "VIOS physical storage adapter read bytes per sample (PCM).",
     nullptr, [](const viosStorageAdapterRecord& r) -> hmc::Figure { return r.adapter->IO.ReadBytes; }},
    {"vantrel_vios_storage_adapter_write_bytes",
     "VIOS physical storage adapter write bytes per sample (PCM).",
     nullptr, [](const viosStorageAdapterRecord& r) -> hmc::Figure { return r.adapter->IO.WriteBytes; }},
    {"vantrel_vios_storage_adapter_transmitted_bytes",
     "VIOS physical storage adapter transmitted bytes per sample (PCM).",
     nullptr, [](const viosStorageAdapterRecord& r) -> hmc::Figure { return r.adapter->IO.TransmittedBytes; }},
  }};

// system: the system's name as listed; system_name: the one the LPAR's
// own record carries.
const entityTable<lparRecord> lparInfoTable = {
  {"system", "lpar", "lpar_id", "type", "state", "os_type", "os_version", "logical_serial", "processor_mode", "sharing_mode", "migration_state", "boot_mode", "keylock_position", "system_name", "service_partition", "bootable", "remote_restart_capable"},
  [](const lparRecord& r) -> labels {
    // Only the partition is read here, not the PCM sample, so an LPAR without a sample in the
    // cycle still gets its info series.
    const hmc::LogicalPartition& l = *r.lpar;
    // Seventeen values for seventeen names, nearly all of them strings: the compiler will not
    // notice two that trade places, so add or move a label in both lists at once. The service
    // partition, bootable and remote restart fields go in as the text the partition holds and do
    // not pass through flag, so they are not turned into 1 or 0. A field that is empty still takes
    // its place as "", which keeps the later values under their own names.
    return {*r.system, l.Name, decimal(l.ID), l.Type, l.State, l.OSType, l.OSVersion, l.LogicalSerial, l.ProcessorMode, l.SharingMode, l.MigrationState, l.BootMode, l.KeylockPosition, l.SystemName, l.ServicePartition, l.Bootable, l.RemoteRestartCapable};
  },
  {
    {"vantrel_lpar_info",
     "Metadata of a logical partition (constant value 1).",
     [](const lparRecord&) -> double { return 1; }},
  }};

// Only LPARs that report an uptime above 0.
const entityTable<lparRecord> lparUptimeTable = {
  {"system", "lpar"},
  [](const lparRecord& r) -> labels { return {*r.system, r.lpar->Name}; },
  {
    {"vantrel_lpar_uptime_seconds",
     "Wall-clock seconds since the logical partition booted (as reported by the HMC).",
     [](const lparRecord& r) -> double { return static_cast<double>(r.lpar->UptimeSeconds); }},
  },
  [](const lparRecord& r) { return r.lpar->UptimeSeconds > 0; }};

// Only LPARs with a sample in the cycle.
const entityTable<lparRecord> lparTable = {
  {"system", "lpar"},
  [](const lparRecord& r) -> labels { return {*r.system, r.lpar->Name}; },
  {
    {"vantrel_lpar_processor_units_utilized",
     "Utilized LPAR processing units (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.Units.UtilizedUnits; }},
    {"vantrel_lpar_processor_units_entitled",
     "Entitled LPAR processing units (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.Units.EntitledUnits; }},
    {"vantrel_lpar_processor_units_max",
     "Maximum LPAR processing units (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.Units.MaxUnits; }},
    {"vantrel_lpar_memory_logical_megabytes",
     "LPAR logical memory in megabytes (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Memory.LogicalMB; }},
    {"vantrel_lpar_memory_backed_physical_megabytes",
     "LPAR memory backed by physical memory in megabytes (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Memory.BackedPhysicalMB; }},
    {"vantrel_lpar_processor_units_idle",
     "Idle LPAR processing units (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.Units.IdleUnits; }},
    {"vantrel_lpar_processor_units_utilized_capped",
     "Utilized capped LPAR processing units (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.Units.UtilizedCappedUnits; }},
    {"vantrel_lpar_processor_units_utilized_uncapped",
     "Utilized uncapped LPAR processing units (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.Units.UtilizedUncappedUnits; }},
    {"vantrel_lpar_virtual_processors",
     "Current number of LPAR virtual processors (PCM).",
     [](const lparRecord& r) -> double { return r.sample->Processor.VirtualProcessors; }},
    {"vantrel_lpar_processor_units_donated",
     "Processing units donated by a dedicated LPAR (PCM).",
     nullptr, [](const lparRecord& r) -> hmc::Figure { return r.sample->ProcessorShare.DonatedUnits; }},
    {"vantrel_lpar_processor_weight",
     "Uncapped weight of the LPAR (PCM).",
     nullptr, [](const lparRecord& r) -> hmc::Figure { return r.sample->ProcessorShare.Weight; }},
    {"vantrel_lpar_virtual_processors_max",
     "Maximum number of LPAR virtual processors (PCM).",
     nullptr, [](const lparRecord& r) -> hmc::Figure { return r.sample->ProcessorShare.MaxVirtualProcessors; }},
  },
  [](const lparRecord& r) { return r.sample != nullptr; }};

// adapter: physical location; vios: the name of the VIOS with id vios_id in
// the system's sample, "" when unknown; sea: the SEA the adapter is bridged by.
const entityTable<lparNetworkRecord> lparNetworkTable = {
  {"system", "lpar", "adapter", "vlan_id", "vios_id", "vios", "sea"},
  [](const lparNetworkRecord& r) -> labels {
    // In this record r.adapter is the virtual network adapter, while r.lpar leads to the
    // lparRecord that owns it; the partition itself is one step further, at r.lpar->lpar.
    const auto& a = *r.adapter;
    // The VIOS id is used twice: as text, and as the key for the name. With names {1: "vios1", 2:
    // "vios2"}, id 2 gives vios_id "2" and vios "vios2", while id 3 gives "3" and "", so the raw
    // id survives when the name cannot be found. The viosName pointer is dereferenced at once, so
    // it must point to a map even when there are no names to put in it. The SEA id is taken from
    // the adapter as it stands.
    return {*r.lpar->system, r.lpar->lpar->Name, a.PhysicalLocation, decimal(a.VLANID), decimal(a.VIOSID), lookup(*r.lpar->viosName, a.VIOSID), a.SharedEthernetAdapterID};
  },
  {
    {"vantrel_lpar_network_received_packets",
     "LPAR received packets per PCM sample (average).",
     [](const lparNetworkRecord& r) -> double { return r.adapter->Traffic.ReceivedPackets; }},
    {"vantrel_lpar_network_sent_packets",
     "LPAR sent packets per PCM sample (average).",
     [](const lparNetworkRecord& r) -> double { return r.adapter->Traffic.SentPackets; }},
    {"vantrel_lpar_network_received_bytes",
     "LPAR received bytes per PCM sample (average).",
     [](const lparNetworkRecord& r) -> double { return r.adapter->Traffic.ReceivedBytes; }},
    {"vantrel_lpar_network_sent_bytes",
     "LPAR sent bytes per PCM sample (average).",
     [](const lparNetworkRecord& r) -> double { return r.adapter->Traffic.SentBytes; }},
    {"vantrel_lpar_network_dropped_packets",
     "LPAR dropped packets per PCM sample (average).",
     [](const lparNetworkRecord& r) -> double { return r.adapter->Traffic.DroppedPackets; }},
  }};

// vios: as for the network; fc: the id of the VIOS FC adapter whose WWPN is
// physical_port_wwpn, "" when unknown.
const entityTable<lparVFCRecord> lparVFCTable = {
  {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"},
  [](const lparVFCRecord& r) -> labels {
    // The owning LPAR is reached through r.lpar, as in the network table, and it also carries the
    // two maps needed for the names below.
    const auto& f = *r.adapter;
    // The two lookups are independent: the VIOS is found by partition id and the FC adapter by the
    // WWPN of the physical port, so either can be "" while the other is filled. The WWPN is used
    // as the key exactly as it arrives, with no change of case or separators, and the map has to
    // be filled in the same form. The adapter's own WWPN, in the fourth place, is a different
    // value from the physical port's in the sixth and must not be used as the key.
    return {*r.lpar->system, r.lpar->lpar->Name, f.ID, f.WWPN, decimal(f.VIOSID), f.PhysicalPortWWPN, lookup(*r.lpar->viosName, f.VIOSID), lookup(*r.lpar->wwpnToFC, f.PhysicalPortWWPN)};
  },
  {
    {"vantrel_lpar_vfc_reads",
     "LPAR NPIV virtual FC adapter read operations per PCM sample (average).",
     [](const lparVFCRecord& r) -> double { return r.adapter->IO.NumOfReads; }},
    {"vantrel_lpar_vfc_writes",
     "LPAR NPIV virtual FC adapter write operations per PCM sample (average).",
     [](const lparVFCRecord& r) -> double { return r.adapter->IO.NumOfWrites; }},
    {"vantrel_lpar_vfc_read_bytes",
     "LPAR NPIV virtual FC adapter read bytes per PCM sample (average).",
     [](const lparVFCRecord& r) -> double { return r.adapter->IO.ReadBytes; }},
    {"vantrel_lpar_vfc_write_bytes",
     "LPAR NPIV virtual FC adapter write bytes per PCM sample (average).",
     [](const lparVFCRecord& r) -> double { return r.adapter->IO.WriteBytes; }},
    {"vantrel_lpar_vfc_transmitted_bytes",
     "LPAR NPIV virtual FC adapter transmitted bytes per PCM sample (average).",
     [](const lparVFCRecord& r) -> double { return r.adapter->IO.TransmittedBytes; }},
    {"vantrel_lpar_vfc_running_speed_gbps",
     "LPAR NPIV virtual FC adapter current running speed in Gbps.",
     [](const lparVFCRecord& r) -> double { return r.adapter->RunningSpeed; }},
  }};

// vhost: the adapter's id; location: physical location.
const entityTable<lparVSCSIRecord> lparVSCSITable = {
  {"system", "lpar", "vhost", "vios_id", "location"},
  [](const lparVSCSIRecord& r) -> labels {
    // Refers to the client adapter in place; both r.adapter and r.lpar must be set.
    const auto& s = *r.adapter;
    // Only the VIOS id is given, with no name looked up. The name can still be found by joining on
    // system and vios_id with viosInfoTable, because both tables write the id through decimal and
    // so produce the same text.
    return {*r.lpar->system, r.lpar->lpar->Name, s.ID, decimal(s.VIOSID), s.PhysicalLocation};
  },
  {
    {"vantrel_lpar_vscsi_reads",
     "LPAR VSCSI client adapter read operations per PCM sample (average).",
     [](const lparVSCSIRecord& r) -> double { return r.adapter->IO.NumOfReads; }},
    {"vantrel_lpar_vscsi_writes",
     "LPAR VSCSI client adapter write operations per PCM sample (average).",
     [](const lparVSCSIRecord& r) -> double { return r.adapter->IO.NumOfWrites; }},
    {"vantrel_lpar_vscsi_read_bytes",
     "LPAR VSCSI client adapter read bytes per PCM sample (average).",
     [](const lparVSCSIRecord& r) -> double { return r.adapter->IO.ReadBytes; }},
    {"vantrel_lpar_vscsi_write_bytes",
     "LPAR VSCSI client adapter write bytes per PCM sample (average).",
     [](const lparVSCSIRecord& r) -> double { return r.adapter->IO.WriteBytes; }},
    {"vantrel_lpar_vscsi_transmitted_bytes",
     "LPAR VSCSI client adapter transmitted bytes per PCM sample (average).",
     [](const lparVSCSIRecord& r) -> double { return r.adapter->IO.TransmittedBytes; }},
  }};


// port: the logical port's DRC index; physical_port: the id of its physical
// port in decimal; location: the logical port's physical location.
const entityTable<lparSRIOVRecord> lparSRIOVTable = {
  {"system", "lpar", "port", "physical_port", "location", "vnic_mode"},
  [](const lparSRIOVRecord& r) -> labels {
    // The record's adapter member holds a logical port in this table, which is why the alias is p
    // and the labels speak of ports.
    const auto& p = *r.adapter;
    // The first five port-related positions follow viosSRIOVTable, with the LPAR in place of the
    // VIOS. There is no client_lpar label, since the second value already names the partition that
    // owns the port. The physical port id is written in decimal, the same form as the port label
    // of systemSRIOVPortTable.
    return {*r.lpar->system, r.lpar->lpar->Name, p.DRCIndex, decimal(p.PhysicalPortID), p.PhysicalLocation, p.VNICDeviceMode};
  },
  {
    {"vantrel_lpar_sriov_received_packets",
     "LPAR SR-IOV logical port received packets per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Traffic.ReceivedPackets; }},
    {"vantrel_lpar_sriov_sent_packets",
     "LPAR SR-IOV logical port sent packets per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Traffic.SentPackets; }},
    {"vantrel_lpar_sriov_dropped_packets",
     "LPAR SR-IOV logical port dropped packets per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Traffic.DroppedPackets; }},
    {"vantrel_lpar_sriov_received_bytes",
     "LPAR SR-IOV logical port received bytes per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Traffic.ReceivedBytes; }},
    {"vantrel_lpar_sriov_sent_bytes",
     "LPAR SR-IOV logical port sent bytes per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Traffic.SentBytes; }},
    {"vantrel_lpar_sriov_errors_in",
     "LPAR SR-IOV logical port receive errors per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Errors.ErrorsIn; }},
    {"vantrel_lpar_sriov_errors_out",
     "LPAR SR-IOV logical port send errors per sample (PCM).",
     nullptr, [](const lparSRIOVRecord& r) -> hmc::Figure { return r.adapter->Errors.ErrorsOut; }},
  }};

// The HMC itself, once per cycle. version: Version.Release.Maintenance.
const entityTable<hmc::ManagementConsole> hmcInfoTable = {
  {"name", "machine_type", "model", "serial", "version", "service_pack"},
  [](const hmc::ManagementConsole& c) -> labels { return {c.Name, c.MachineType, c.Model, c.SerialNumber, c.Version, c.ServicePackName}; },
  {
    {"vantrel_hmc_info",
     "Metadata of the HMC (constant value 1).",
     [](const hmc::ManagementConsole&) -> double { return 1; }},
  }};

// Describes the families that have no entity table, and holds descriptions only: nothing here
// computes a value. They are written out by hand because they need what describe cannot give, such
// as the counter and histogram types and the extra member set for one family. For the histogram
// only the operation label is named; the bucket label le is part of how Prometheus presents
// histograms. All callers share one list, which is built on the first call.
const std::vector<familyDescription>& liveFamilies() {
  // A local static is initialised once, even if several threads make the first call together. The
  // vector is allocated with new and never deleted, so no destructor runs on it at exit and
  // references to it remain valid for code that runs during shutdown. Entries are filled by
  // position; the trailing true is given only for the last successful poll time, the family whose
  // help text says it is absent until a cycle has published.
  static const auto* const f = new std::vector<familyDescription>{
      {"vantrel_up",
       "1 if the most recent poll cycle reached the vHMC (session valid and managed systems listed), 0 otherwise.",
       "gauge", {}},
      {"vantrel_managed_systems", "Number of managed systems discovered on the vHMC.", "gauge", {}},
      {"vantrel_poll_duration_seconds", "Duration of the most recent vHMC poll cycle, in seconds.", "gauge", {}},
      {"vantrel_poll_interval_seconds", "Configured interval between vHMC poll cycles, in seconds.", "gauge", {}},
      {"vantrel_last_poll_timestamp_seconds", "Unix timestamp of the most recent vHMC poll completion.", "gauge",
       {}},
      {"vantrel_last_successful_poll_timestamp_seconds",
       "Unix timestamp of the end of the most recent poll cycle that published its series: the series served are "
       "from then. Absent until a cycle has published.",
       "gauge", {}, true},
      {"vantrel_system_last_successful_poll_timestamp_seconds",
       "Unix timestamp of the end of the most recent poll cycle that read the managed system's PCM sample.", "gauge",
       {"system"}},
      {"vantrel_filtered",
       "Number of managed systems (kind=\"system\") and LPARs (kind=\"lpar\") that the HMC listed and the "
       "VTRL_*_INCLUDE and VTRL_*_EXCLUDE filters left out, in the most recent cycle that listed them.",
       "gauge", {"kind"}},
      {"vantrel_errors_total", "Number of vHMC API errors observed, labelled by operation.", "counter",
       {"operation"}},
      {"vantrel_exporter_build_info", "Build information of the exporter (constant value 1).", "gauge",
       {"version", "toolchain_version"}},
      {"vantrel_hmc_active",
       "1 for the vHMC the exporter works with, 0 for the other vHMCs configured; position is the vHMC's place in "
       "the list.",
       "gauge", {"host", "position"}},
      {"vantrel_hmc_request_duration_seconds", "Duration of vHMC API requests, in seconds, labelled by operation.",
       "histogram", {"operation"}},
  };
  // Hands out a reference to the shared list, not a copy; the const keeps callers from adding to
  // it, so a caller that wants to extend it must copy it first, as catalogue does.
  return *f;
}

// Builds the complete list of descriptions: the live families first, then those of each table in
// the order of the calls below, with rows in table order. For example, the 12 live families are
// followed by the single managed system info family and then the 16 of systemTable. Nothing is
// sorted or checked for duplicates. A new table needs its own call here, or its families will be
// absent from the result. The tables are objects at namespace scope, so this should not run from
// another source file's static initialisation, when they may not be built yet.
std::vector<familyDescription> catalogue() {
  // This copies the shared list. The appends below then change only this call's vector, so calling
  // catalogue twice gives two equal lists instead of a shared one that grows.
  std::vector<familyDescription> out = liveFamilies();
  // The table has no filter, so each managed system has this series whether or not it has a
  // sample. That makes it the place to take a system's metadata from when joining by name.
  describe(managedSystemInfoTable, out);
  // The first eight rows return plain doubles and the last eight return Figures that may be empty,
  // so a system with a sample can still lack, say, its physical pool numbers. All of them
  // dereference r.sample without a test; the filter at the end of the table has to be asked before
  // any value function is called.
  describe(systemTable, out);
  // The age has a table of its own because its condition differs from systemTable's: if it were a
  // row there, a sample whose time is unknown would either lose its other figures or read an empty
  // optional. Its value function dereferences the optional directly and relies on the table's
  // filter for that.
  describe(systemSampleAgeTable, out);
  // There is no filter here; each value is a Figure, so a missing number affects only its own
  // family. The pool's id is a label beside its name, which keeps two pools of one system apart
  // even if they have the same name.
  describe(sharedPoolTable, out);
  // The record points to both the adapter and one of its ports, so an adapter with two ports needs
  // two records. The adapter's DRC index is part of the labels because the port id alone need not
  // be unique across the adapters of a system.
  describe(systemSRIOVPortTable, out);
  // Absence is handled at two levels: with no preferences at all, the filter drops the system
  // before its pointer is read, and with preferences that lack one flag, flag returns an empty
  // figure for that family alone. A flag held as false is still reported, as 0.
  describe(systemEnergyPreferencesTable, out);
  // One family covers the different monitors by means of a label, so each record stands for one
  // system and monitor pair. A system with long_term on, short_term off and aggregation missing
  // gives 1, 0 and nothing. The monitor name is converted explicitly because labels hold
  // std::string.
  describe(systemPCMMonitoringTable, out);
  // The filter tests the energy pointer, not the PCM sample, so a system can have power figures
  // without processor figures and the other way round. Even with an energy sample, the power
  // reading is a Figure and may be empty.
  describe(systemPowerTable, out);
  // One record per sensor. Sensor and instance are both labels, so that several sensors of the
  // same kind in one system remain separate series.
  describe(systemTemperatureTable, out);
  // This is the table that ties a VIOS's name to its id and state; tables that carry only vios_id
  // can be joined to it on system and vios_id.
  describe(viosInfoTable, out);
  // The names and help texts come from the table as written, so a renamed row changes the
  // description and the table at the same time.
  describe(viosTable, out);
  // Traffic values are plain doubles here, so an adapter that moved nothing gives 0 and not a gap.
  // They are averages per sample and can fall, which is why the gauge type set by describe suits
  // them.
  describe(viosNetworkTable, out);
  // The vlans value is prepared in the record and used as it is. As it gathers the ids seen since
  // the start, a VLAN that is missing from one sample does not change the labels, whereas a newly
  // seen one does and starts new series.
  describe(viosSEATable, out);
  // Described separately from the table before it, although both read the same records, because
  // the label names differ.
  describe(viosSEABridgedTable, out);
  // The fc label is the adapter's id, which is also what the LPAR virtual FC table resolves its
  // own fc label to, so the two can be joined on system, vios and fc. The port count is cast
  // because value functions return double.
  describe(viosFCTable, out);
  // The location is a label next to the vhost id, and the five values come from the adapter's IO
  // member as plain doubles, so an idle adapter shows 0.
  describe(viosVSCSITable, out);
  // These values are Figures, as in the next two tables: a counter that the sample leaves out is
  // an empty figure, unlike a reported 0.
  describe(viosSRIOVTable, out);
  describe(viosVethTable, out);
  describe(viosStorageAdapterTable, out);
  // Covers partitions with and without a sample, since its table has no filter; lparTable adds its
  // figures only for those that have one.
  describe(lparInfoTable, out);
  // An uptime of 0 or less gives no series, so a query sees a gap and not a partition that seems
  // to have booted just now; 1 is the smallest whole number that passes.
  describe(lparUptimeTable, out);
  // As in systemTable, the filter guards the direct use of r.sample in the rows. The first nine
  // values are plain doubles and the last three are Figures, so weight, donated units or the
  // virtual processor maximum can be missing on their own.
  describe(lparTable, out);
  // Describing the table does not touch the VIOS name map; the names are looked up only when the
  // labels of a record are built.
  describe(lparNetworkTable, out);
  describe(lparVFCTable, out);
  describe(lparVSCSITable, out);
  describe(lparSRIOVTable, out);
  // The record here is the console itself, not a wrapper of pointers as in the other tables. Its
  // labels include the version and service pack, so an update of the console yields a series with
  // new labels.
  describe(hmcInfoTable, out);
  return out;
}

}  // namespace vantrel::collector
