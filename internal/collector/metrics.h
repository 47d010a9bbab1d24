// The metric catalogue: the 76 handles the collector writes, created and
// registered in the default registry before main runs, and the operations
// on the whole catalogue (emptying, build information).
#pragma once

#include <string>

#include "internal/prom/registry.h"

namespace vantrel::collector {

// Exporter and poll cycle.
extern prom::Gauge& hmcUp;
extern prom::Gauge& managedSystems;
extern prom::Gauge& pollDuration;
extern prom::Gauge& lastPollTimestamp;
extern prom::CounterVec& errorsTotal;        // operation
extern prom::GaugeVec& exporterBuildInfo;    // version, toolchain_version
extern prom::GaugeVec& hmcActive;            // host, position
extern prom::Histogram& hmcRequestDuration;  // operation

// Managed system.
extern prom::GaugeVec& managedSystemInfo;    // name, machine_type, model, machine, serial, state, processor_mode, firmware_level
extern prom::GaugeVec& sysProcTotal;         // system
extern prom::GaugeVec& sysProcUtilized;
extern prom::GaugeVec& sysProcAvailable;
extern prom::GaugeVec& sysProcConfigurable;
extern prom::GaugeVec& sysMemTotal;
extern prom::GaugeVec& sysMemAvailable;
extern prom::GaugeVec& sysMemConfigurable;
extern prom::GaugeVec& sysMemAssigned;
extern prom::GaugeVec& systemSampleAge;

// LPAR inventory, uptime, processor and memory.
extern prom::GaugeVec& lparInfo;  // system, lpar, lpar_id, type, state, os_type, os_version,
                                  // logical_serial, processor_mode, sharing_mode,
                                  // migration_state, boot_mode, keylock_position,
                                  // system_name, service_partition, bootable,
                                  // remote_restart_capable
extern prom::GaugeVec& lparUptime;  // system, lpar (all below too)
extern prom::GaugeVec& lparProcUtilized;
extern prom::GaugeVec& lparProcEntitled;
extern prom::GaugeVec& lparProcMax;
extern prom::GaugeVec& lparMemLogical;
extern prom::GaugeVec& lparMemBacked;
extern prom::GaugeVec& lparProcIdle;
extern prom::GaugeVec& lparProcUtilizedCapped;
extern prom::GaugeVec& lparProcUtilizedUncapped;
extern prom::GaugeVec& lparVirtualProcessors;

// VIOS inventory, processor and memory.
extern prom::GaugeVec& viosInfo;  // system, vios, vios_id, state
extern prom::GaugeVec& viosProcUtilized;  // system, vios (all below too)
extern prom::GaugeVec& viosProcEntitled;
extern prom::GaugeVec& viosProcMax;
extern prom::GaugeVec& viosVirtualProcessors;
extern prom::GaugeVec& viosProcIdle;
extern prom::GaugeVec& viosProcUtilizedCapped;
extern prom::GaugeVec& viosProcUtilizedUncapped;
extern prom::GaugeVec& viosMemAssigned;
extern prom::GaugeVec& viosMemUtilized;

// LPAR network: system, lpar, adapter, vlan_id, vios_id, vios, sea.
extern prom::GaugeVec& lparNetRxPackets;
extern prom::GaugeVec& lparNetTxPackets;
extern prom::GaugeVec& lparNetRxBytes;
extern prom::GaugeVec& lparNetTxBytes;
extern prom::GaugeVec& lparNetDrops;

// VIOS network: system, vios, adapter, ent, type.
extern prom::GaugeVec& viosNetRxPackets;
extern prom::GaugeVec& viosNetTxPackets;
extern prom::GaugeVec& viosNetRxBytes;
extern prom::GaugeVec& viosNetTxBytes;
extern prom::GaugeVec& viosNetDrops;

// VIOS Shared Ethernet Adapters: system, vios, sea, adapter, vlans; the
// bridged-adapter count: system, vios, sea.
extern prom::GaugeVec& viosSeaRxPackets;
extern prom::GaugeVec& viosSeaTxPackets;
extern prom::GaugeVec& viosSeaRxBytes;
extern prom::GaugeVec& viosSeaTxBytes;
extern prom::GaugeVec& viosSeaDrops;
extern prom::GaugeVec& viosSeaBridgedCount;

// VIOS physical Fibre Channel: system, vios, fc, wwpn, location.
extern prom::GaugeVec& viosFcReads;
extern prom::GaugeVec& viosFcWrites;
extern prom::GaugeVec& viosFcReadBytes;
extern prom::GaugeVec& viosFcWriteBytes;
extern prom::GaugeVec& viosFcTransmittedBytes;
extern prom::GaugeVec& viosFcRunningSpeed;
extern prom::GaugeVec& viosFcPorts;

// LPAR virtual Fibre Channel: system, lpar, vfc, wwpn, vios_id,
// physical_port_wwpn, vios, fc.
extern prom::GaugeVec& lparVfcReads;
extern prom::GaugeVec& lparVfcWrites;
extern prom::GaugeVec& lparVfcReadBytes;
extern prom::GaugeVec& lparVfcWriteBytes;
extern prom::GaugeVec& lparVfcTransmittedBytes;
extern prom::GaugeVec& lparVfcRunningSpeed;

// VIOS virtual SCSI server adapters: system, vios, vhost, location.
extern prom::GaugeVec& viosVscsiReads;
extern prom::GaugeVec& viosVscsiWrites;
extern prom::GaugeVec& viosVscsiReadBytes;
extern prom::GaugeVec& viosVscsiWriteBytes;
extern prom::GaugeVec& viosVscsiTransmittedBytes;

// LPAR virtual SCSI client adapters: system, lpar, vhost, vios_id, location.
extern prom::GaugeVec& lparVscsiReads;
extern prom::GaugeVec& lparVscsiWrites;
extern prom::GaugeVec& lparVscsiReadBytes;
extern prom::GaugeVec& lparVscsiWriteBytes;
extern prom::GaugeVec& lparVscsiTransmittedBytes;

// Empties the 70 per-entity vectors; the plain gauges, the build
// information and the error counter keep their values. A publication calls
// it first, inside a prom::Publication that also spans the refill, so that
// scrapes never see the vectors half refilled.
void resetMetrics();

// Sets vantrel_exporter_build_info{version, toolchain_version} to 1;
// `version` "unknown" when empty.
void SetBuildInfo(const std::string& version);

// Creates the whole catalogue once more and registers it in `r`, ending the
// process at the first refusal exactly as the start-up registration does.
// The start-up registration uses the same path; tests use it to see a
// second registration refused.
void registerCatalogue(prom::Registry& r);

}  // namespace vantrel::collector
