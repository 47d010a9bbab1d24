// PCM processed metrics: the newest sample of a managed system (with its
// VIOSes) and of one LPAR, read from the HMC's processed-metrics Atom feeds and
// the JSON documents they link to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hmc/pcm_keys.h"

namespace vantrel::hmc {

class Client;

// Every number is the first element of the HMC's array under its key, 0 when
// the array is empty, null or absent. Texts are copied unchanged. The counter
// groups and their keys are in pcm_keys.h; a record's own keys and the groups
// it holds are the table its keys() gives, in the order the HMC writes them,
// which the reader walks for every entry it reads and the simulated HMC writes.

// One entry of "serverUtil" / "sharedProcessorPool".
struct SharedProcessorPool {
  int64_t ID = 0;
  std::string Name;
  ProcessorPoolMetrics Units;

  static constexpr auto keys() {
    using R = SharedProcessorPool;
    return std::tuple{Key{"id", &R::ID}, Key{"name", &R::Name}, Group{&R::Units}};
  }
};

// One physical port of an SR-IOV adapter.
struct SRIOVPhysicalPort {
  int64_t ID = 0;
  std::string PhysicalLocation;
  TrafficCounters<Figure> Traffic;
  ErrorCounters<Figure> Errors;

  static constexpr auto keys() {
    using R = SRIOVPhysicalPort;
    return std::tuple{Key{"id", &R::ID}, Key{"physicalLocation", &R::PhysicalLocation},
                      Group{&R::Traffic}, Group{&R::Errors}};
  }
};

// One entry of "serverUtil" / "network" / "sriovAdapters".
struct SRIOVAdapter {
  std::string DRCIndex;
  std::vector<SRIOVPhysicalPort> PhysicalPorts;

  static constexpr auto keys() {
    using R = SRIOVAdapter;
    return std::tuple{Key{"drcIndex", &R::DRCIndex}, Key{"physicalPorts", &R::PhysicalPorts}};
  }
};

// An SR-IOV logical port (a vNIC's backing port or a direct one), of an LPAR
// or of a VIOS; only a VIOS's ports name their client partition.
struct SRIOVLogicalPort {
  std::string DRCIndex;
  int64_t PhysicalPortID = 0;
  std::string PhysicalLocation;
  std::string VNICDeviceMode;
  std::string ClientPartitionUUID;  // as written (PCM drops the dashes)
  TrafficCounters<Figure> Traffic;
  ErrorCounters<Figure> Errors;

  static constexpr auto keys() {
    using R = SRIOVLogicalPort;
    return std::tuple{Key{"drcIndex", &R::DRCIndex}, Key{"physicalLocation", &R::PhysicalLocation},
                      Key{"physicalPortId", &R::PhysicalPortID},
                      Key{"clientPartitionUUID", &R::ClientPartitionUUID},
                      Key{"vnicDeviceMode", &R::VNICDeviceMode}, Group{&R::Traffic},
                      Group{&R::Errors}};
  }
};

struct VIOSProcessorMetrics {
  PartitionUnits Units;
  double VirtualProcessors = 0;  // current count, else the configured maximum
};

// A partition's share of the shared processors, from its entry's "processor".
struct ProcessorShareMetrics {
  Figure DonatedUnits;          // "donatedProcUnits"
  Figure Weight;                // "weight", an integer
  Figure MaxVirtualProcessors;  // "maxVirtualProcessors"; LPARs only
};

struct NetworkAdapter {
  std::string ID;
  std::string Type;
  std::string PhysicalLocation;
  TrafficCounters<double> Traffic;

  static constexpr auto keys() {
    using R = NetworkAdapter;
    return std::tuple{Key{"id", &R::ID}, Key{"type", &R::Type},
                      Key{"physicalLocation", &R::PhysicalLocation}, Group{&R::Traffic}};
  }
};

struct SharedAdapter {
  std::string ID;
  std::string PhysicalLocation;
  std::vector<std::string> BridgedAdapters;
  // Distinct VLAN ids of the VIOS's virtual Ethernet adapters in this SEA's
  // slot, over every sample of the document, ascending.
  std::vector<int64_t> VLANs;
  TrafficCounters<double> Traffic;

  static constexpr auto keys() {
    using R = SharedAdapter;
    return std::tuple{Key{"id", &R::ID}, Key{"physicalLocation", &R::PhysicalLocation},
                      Group{&R::Traffic}, Key{"bridgedAdapters", &R::BridgedAdapters}};
  }
};

struct FiberChannelAdapter {
  std::string ID;
  std::string WWPN;
  std::string PhysicalLocation;
  int64_t NumOfPorts = 0;
  IOCounters<double> IO;
  double RunningSpeed = 0;  // Gbps

  static constexpr auto keys() {
    using R = FiberChannelAdapter;
    return std::tuple{Key{"id", &R::ID}, Key{"wwpn", &R::WWPN},
                      Key{"physicalLocation", &R::PhysicalLocation},
                      Key{"numOfPorts", &R::NumOfPorts}, Group{&R::IO},
                      Key{"runningSpeed", &R::RunningSpeed}};
  }
};

// A virtual SCSI adapter: a VIOS's vhost adapter or an LPAR's client adapter
// (only the client adapters name their VIOS).
struct VSCSIAdapter {
  std::string ID;
  std::string Type;
  std::string PhysicalLocation;
  int64_t VIOSID = 0;
  IOCounters<double> IO;

  static constexpr auto keys() {
    using R = VSCSIAdapter;
    return std::tuple{Key{"id", &R::ID}, Key{"type", &R::Type}, Key{"viosId", &R::VIOSID},
                      Key{"physicalLocation", &R::PhysicalLocation}, Group{&R::IO}};
  }
};

// A VIOS's virtual Ethernet (trunk) adapter. Its location is read apart, as
// the slot of its VLAN in every sample; the keys it shares with an LPAR's
// adapter beyond these are read for their types only.
struct VIOSVirtualEthernetAdapter {
  std::string PhysicalLocation;  // "physicalLocation"
  int64_t VLANID = 0;
  int64_t VSwitchID = 0;
  TrafficCounters<Figure> Traffic;

  static constexpr auto keys() {
    using R = VIOSVirtualEthernetAdapter;
    return std::tuple{Key{"vlanId", &R::VLANID}, Key{"vswitchId", &R::VSwitchID},
                      Group{&R::Traffic}};
  }
};

// A VIOS's generic physical storage adapter (SAS, USB, ...).
struct PhysicalStorageAdapter {
  std::string ID;
  std::string Type;
  std::string PhysicalLocation;
  IOCounters<Figure> IO;

  static constexpr auto keys() {
    using R = PhysicalStorageAdapter;
    return std::tuple{Key{"id", &R::ID}, Key{"type", &R::Type},
                      Key{"physicalLocation", &R::PhysicalLocation}, Group{&R::IO}};
  }
};

struct VIOSStorage {
  std::vector<FiberChannelAdapter> FCs;
  std::vector<VSCSIAdapter> VSCSIs;
  std::vector<PhysicalStorageAdapter> PhysicalAdapters;  // "genericPhysicalAdapters"
};

struct VIOSMetrics {
  int64_t ID = 0;
  std::string UUID;
  std::string Name;
  std::string State;
  VIOSProcessorMetrics Processor;
  VIOSMemoryMetrics Memory;
  std::vector<NetworkAdapter> Network;
  std::vector<SharedAdapter> Shared;
  VIOSStorage Storage;
  ProcessorShareMetrics ProcessorShare;
  std::vector<VIOSVirtualEthernetAdapter> VirtualEthernet;  // "network" / "virtualEthernetAdapters"
  std::vector<SRIOVLogicalPort> SRIOV;                      // "network" / "sriovLogicalPorts"
};

struct SystemMetrics {
  std::string Timestamp;  // as the document writes it
  ProcessorMetrics Processor;
  MemoryMetrics Memory;
  std::vector<VIOSMetrics> VIOS;
  Figure VirtualPersistentMB;                   // "serverUtil" / "memory" / "virtualPersistentMem"
  FirmwareMetrics Firmware;                     // the sample's "systemFirmwareUtil"
  ProcessorPoolMetrics PhysicalPool;            // "serverUtil" / "physicalProcessorPool"
  std::vector<SharedProcessorPool> SharedPools;  // "serverUtil" / "sharedProcessorPool"
  std::vector<SRIOVAdapter> SRIOVAdapters;      // "serverUtil" / "network" / "sriovAdapters"
};

struct LPARProcessorMetrics {
  PartitionUnits Units;
  double VirtualProcessors = 0;  // current count, 0 included
};

struct VirtualEthernetAdapter {
  std::string PhysicalLocation;
  int64_t VLANID = 0;
  int64_t VSwitchID = 0;
  int64_t VIOSID = 0;
  std::string SharedEthernetAdapterID;
  TrafficCounters<double> Traffic;

  static constexpr auto keys() {
    using R = VirtualEthernetAdapter;
    return std::tuple{Key{"physicalLocation", &R::PhysicalLocation}, Key{"vlanId", &R::VLANID},
                      Key{"vswitchId", &R::VSwitchID}, Key{"viosId", &R::VIOSID},
                      Key{"sharedEthernetAdapterId", &R::SharedEthernetAdapterID},
                      Group{&R::Traffic}};
  }
};

struct VirtualFiberChannelAdapter {
  std::string ID;
  std::string WWPN;
  std::string WWPN2;
  std::string PhysicalLocation;
  std::string PhysicalPortWWPN;
  int64_t VIOSID = 0;
  IOCounters<double> IO;
  double RunningSpeed = 0;  // Gbps

  static constexpr auto keys() {
    using R = VirtualFiberChannelAdapter;
    return std::tuple{Key{"id", &R::ID}, Key{"wwpn", &R::WWPN}, Key{"wwpn2", &R::WWPN2},
                      Key{"physicalLocation", &R::PhysicalLocation},
                      Key{"physicalPortWWPN", &R::PhysicalPortWWPN}, Key{"viosId", &R::VIOSID},
                      Group{&R::IO}, Key{"runningSpeed", &R::RunningSpeed}};
  }
};

struct LPARStorage {
  std::vector<VirtualFiberChannelAdapter> VFCs;
  std::vector<VSCSIAdapter> VSCSIs;
};

struct LPARMetrics {
  std::string Timestamp;  // as the document writes it
  LPARProcessorMetrics Processor;
  LPARMemoryMetrics Memory;
  std::vector<VirtualEthernetAdapter> Network;
  LPARStorage Storage;
  ProcessorShareMetrics ProcessorShare;
  std::vector<SRIOVLogicalPort> SRIOV;  // "network" / "sriovLogicalPorts"
};

// The fetches have three outcomes: an error; no record and no error (the HMC
// has no sample); a record.
Result<std::optional<SystemMetrics>> SystemProcessedMetrics(Client& client, const Context& ctx,
                                                            const std::string& systemUUID);
Result<std::optional<LPARMetrics>> LPARProcessedMetrics(Client& client, const Context& ctx,
                                                        const std::string& systemUUID,
                                                        const std::string& lparUUID);

// The same asking for the samples after `start` (the HMC's time, sent in
// UTC) rather than from one hour back. With no sample, `noDataStatus` (when
// given) receives the status that said so: 204, 403 (monitoring off, or a
// user without the role), or 200 for a feed that names no document.
Result<std::optional<SystemMetrics>> SystemProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID,
    std::chrono::system_clock::time_point start, int* noDataStatus = nullptr);
Result<std::optional<LPARMetrics>> LPARProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID, const std::string& lparUUID,
    std::chrono::system_clock::time_point start);

// The newest processed-metrics JSON document as bytes, or none.
Result<std::optional<std::string>> RawSystemProcessedMetrics(Client& client, const Context& ctx,
                                                             const std::string& systemUUID);
Result<std::optional<std::string>> RawLPARProcessedMetrics(Client& client, const Context& ctx,
                                                           const std::string& systemUUID,
                                                           const std::string& lparUUID);
Result<std::optional<std::string>> RawSystemProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID,
    std::chrono::system_clock::time_point start, int* noDataStatus = nullptr);
Result<std::optional<std::string>> RawLPARProcessedMetrics(
    Client& client, const Context& ctx, const std::string& systemUUID, const std::string& lparUUID,
    std::chrono::system_clock::time_point start);

// A sample's time as the HMC writes it ("2024-05-01T14:00:00+0200", or with
// "Z" or "+02:00"), to the second; none when unreadable.
std::optional<std::chrono::system_clock::time_point> parseSampleInstant(std::string_view text);

// ---- Internal to hmc (exposed for its tests, fuzzers and benchmarks). ----

// How far back the PCM feeds are asked for without a newer sample to go on.
inline constexpr std::chrono::hours pcmLookback{1};
// The shorter times back asked for, in turn, when a document is over the
// body cap (an hour of a large system's samples can be).
inline constexpr std::chrono::minutes pcmShorterWindows[] = {std::chrono::minutes(15),
                                                             std::chrono::minutes(2)};

// GETs the document a feed link names, by the link's path and query, always
// on the configured HMC.
Result<std::string> getJSONDocument(Client& client, const Context& ctx, const std::string& link);

// True when the error is, or wraps, an APIError of status 204 or 403.
bool isNoDataStatus(const Error& err);

// The link of the newest entry's JSON document; "" when the feed names none.
Result<std::string> latestJSONLink(std::string_view feed);

Result<std::optional<SystemMetrics>> parseProcessedMetrics(std::string_view doc);
Result<std::optional<LPARMetrics>> parseLPARProcessedMetrics(std::string_view doc,
                                                             const std::string& lparUUID);

// An RFC 3339 time ("Z" or a numeric offset, optional fraction) as an
// instant: seconds since the epoch and nanoseconds.
struct Instant {
  int64_t seconds = 0;
  int64_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parseRFC3339(std::string_view s);

// The path and query of a link, as sent to the configured HMC: scheme, host,
// port and fragment dropped; "/" when the path is empty.
Result<std::string> requestURI(std::string_view link);

// The PCM feeds' query: StartTS `start`, in UTC, form-encoded.
std::string pcmQueryFrom(std::chrono::system_clock::time_point start);

// The location code before its last "-T" (the adapter's slot), else all of it.
std::string_view adapterSlot(std::string_view loc);

// The current virtual processor count when above 0, else the maximum.
double viosVPCount(double current, double max);

// The VLAN ids of a set, ascending, each once.
std::vector<int64_t> sortedVLANs(std::vector<int64_t> set);

// The entry for an LPAR among a sample's entries (given by their uuids): the
// first with exactly this UUID, else the only entry, else none.
std::optional<size_t> selectLPAR(const std::vector<std::string_view>& uuids,
                                 std::string_view uuid);

}  // namespace vantrel::hmc
