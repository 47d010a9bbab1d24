// The simulated HMC's inventory: a model of managed systems, VIOSes, LPARs and
// their adapters built from a seed and a size, the feeds and PCM documents
// written from it in the shapes a real HMC sends, per-entity faults, and the
// route handler that serves them. Tests read the model back field by field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/hmc/pcm.h"
#include "internal/hmcsim/route.h"

namespace vantrel::hmcsim {

// The adapters, pools and counter groups are the exporter's own records, so
// that the writers spell each key through the reader's table and tests
// compare records 1:1. A figure of those the HMC may leave out is written
// only when set.

struct SimProcessor {  // a partition's processor figures
  hmc::PartitionUnits Units;
  double CurrentVirtualProcessors = 0, MaxVirtualProcessors = 0;
  int64_t Weight = 0;
  double DonatedUnits = 0;
  // As PCM writes it: "uncap" or "cap" for a shared partition, the sharing
  // mode of a dedicated one ("keep_idle_procs", "share_idle_procs").
  std::string Mode = "uncap";
  // The partition wants more than it may use: every sample uses all of
  // its capacity.
  bool Saturated = false;
};

struct SimSensor {
  std::string EntityID, EntityInstance;
  double Celsius = 0;
};

struct SimEnergy {
  double PowerWatts = 0;
  std::vector<SimSensor> Inlet, CPU, Baseboard;
};

// The HMC itself, as GET /rest/api/uom/ManagementConsole gives it.
struct SimConsole {
  std::string UUID, Name, MachineType, Model, SerialNumber, ServicePack;
  int64_t Version = 0, Release = 0, Maintenance = 0;
};

struct SimVIOS {
  int64_t ID = 0;
  std::string UUID, Name, State;
  SimProcessor Processor;
  hmc::VIOSMemoryMetrics Memory;
  std::vector<hmc::NetworkAdapter> Network;
  // Each SEA's location ends in "-T1"; its VLANs are ascending and distinct,
  // and the VIOS's trunk adapters in its slot are written from them (one
  // twice, to show that duplicates collapse).
  std::vector<hmc::SharedAdapter> Shared;
  std::vector<hmc::FiberChannelAdapter> FCs;
  std::vector<hmc::VSCSIAdapter> VSCSIs;
  // The trunk adapters outside the SEAs' slots, written after theirs.
  std::vector<hmc::VIOSVirtualEthernetAdapter> Trunks;
  // Ports name their client LPAR's UUID as PCM writes it, without dashes
  // (some in lower case, one naming no LPAR of the system).
  std::vector<hmc::SRIOVLogicalPort> SRIOV;
  std::vector<hmc::PhysicalStorageAdapter> StorageAdapters;
  // VLANs carried in the first SEA's slot by one sample only, by that
  // sample's time: a VLAN that came and went between two reads.
  std::map<std::chrono::system_clock::time_point, int64_t> OneSampleVLANs;
};

struct SimLPAR {
  std::string UUID, Name;
  int64_t ID = 0;
  std::string State, Type, OSType, OSVersion, LogicalSerial, ProcessorMode, SharingMode,
      MigrationState, BootMode, KeylockPosition, SystemName, ServicePartition, Bootable,
      RemoteRestartCapable;
  int64_t UptimeSeconds = 0;
  SimProcessor Processor;
  hmc::LPARMemoryMetrics Memory;
  std::vector<hmc::VirtualEthernetAdapter> Network;
  // Each one's PhysicalPortWWPN is the WWPN of one of the serving VIOS's FC ports.
  std::vector<hmc::VirtualFiberChannelAdapter> VFCs;
  std::vector<hmc::VSCSIAdapter> VSCSIs;
  std::vector<hmc::SRIOVLogicalPort> SRIOV;  // an SR-IOV-only LPAR has no Network
};

struct SimSystem {
  std::string UUID, Name, State, MachineType, Model, SerialNumber, FirmwareLevel;
  std::vector<std::string> Modes;  // as the feed lists them
  std::string ProcessorMode;       // the highest plain POWER generation among Modes
  hmc::ProcessorMetrics Processor;
  hmc::MemoryMetrics Memory;
  std::vector<SimVIOS> VIOS;
  std::vector<SimLPAR> LPARs;
  hmc::FirmwareMetrics Firmware;
  double VirtualPersistentMB = 0;
  // A pool figure left empty is not written, as older HMCs do with a shared
  // pool's configured and borrowed units.
  hmc::ProcessorPoolMetrics PhysicalPool;
  std::vector<hmc::SharedProcessorPool> SharedPools;
  std::vector<hmc::SRIOVAdapter> SRIOVAdapters;
  // The PCM preferences; the energy feed has a document only when Energy is
  // set, which it is for enabled systems only.
  bool EnergyMonitoringCapable = false, EnergyMonitorEnabled = false;
  std::optional<SimEnergy> Energy;
  // The PCM monitors the preferences show; an empty one is left out, as
  // an older HMC leaves out ComputeLTMEnabled.
  std::optional<bool> LongTermMonitorEnabled = true, ShortTermMonitorEnabled = false,
                      AggregationEnabled = true, ComputeLTMEnabled;
  // Samples follow the time of day (dailyFactor); otherwise the newest
  // sample holds the model's figures and older ones move by their age.
  bool DailyPattern = false;
};

struct HMCModel {
  std::vector<SimSystem> Systems;
  SimConsole Console;
  // How far the newest PCM sample lies behind the clock: an HMC whose
  // performance data collection has stopped.
  std::chrono::seconds SampleLag{0};
  // An LPAR that stops ("not activated") once its system's LPAR list has
  // been served with it running.
  std::string StopAfterListed;
};

// How the generated partitions are named. kLong spells out the system in
// every name ("Server-9009-42A-SN21F64EV-lpar0007"), so that a name alone
// tells where it came from; kReal has the lengths real HMCs show, 6 to 12
// characters ("APPF64007", "F64VIO1"), which is what the exposition's size
// per series, and so the exporter's memory per series, depends on.
enum class NameProfile { kLong, kReal };

struct InventorySize {
  int systems = 2;
  int vios_per_system = 2;
  int lpars_per_system = 4;
  int generic_adapters_per_vios = 2;
  int seas_per_vios = 1;
  int vlans_per_sea = 3;
  int fcs_per_vios = 2;
  int vhosts_per_vios = 2;
  int veth_per_lpar = 2;
  int vfc_per_lpar = 2;
  int vscsi_per_lpar = 1;
  // Per PCM document; the model holds the last one's values. kHMCHistory
  // answers the feeds' queries as an HMC does instead.
  int samples = 3;
  // The last LPARs of each system with SR-IOV logical ports as their only
  // network: no virtual Ethernet adapter.
  int sriov_only_lpars = 0;
  NameProfile names = NameProfile::kLong;
  // The samples' figures follow a daily pattern with noise (SimSystem's
  // DailyPattern), so that graphs of the demo move.
  bool daily = false;
};

// The `samples` that makes the PCM feeds answer as an HMC's: a sample every
// 30 s of the simulator's clock, the last 2 hours of them kept, and each
// feed's document holding the samples its StartTS, EndTS and NoOfSamples ask
// for (204 when none, 400 for an unreadable StartTS).
inline constexpr int kHMCHistory = 0;
inline constexpr int kHistorySamples = 240;  // 2 hours of 30 s samples

// `size` with systems as large as the biggest an HMC manages: four VIOSes
// with some 300 adapters between them, about 100 KB per sample as the HMC
// writes it, so that an hour of a system's samples is over the exporter's
// 8 MiB body cap while a quarter of an hour is well under it.
InventorySize LargeSystems(InventorySize size);

// Where a per-entity fault applies.
enum class Resource {
  kSystemList,   // the managed-system feed (UUID "")
  kLPARList,     // a system's LPAR feed
  kPCMFeed,      // a system's or an LPAR's processed-metrics feed
  kPCMDocument,  // the JSON document that feed links to
  kPreferences,        // a system's PCM preferences
  kEnergyFeed,         // a system's energy feed
  kEnergyDocument,     // the JSON document the energy feed links to
  kManagementConsole,  // the HMC itself (UUID "")
};

enum class FaultKind {
  kNoContent,    // 204, empty body
  kForbidden,    // 403
  kServerError,  // 500
  kMalformed,    // 200 with a body that is not XML or JSON
  kTruncated,    // 200 with the first half of the body
};

// The model built from a seed: the same seed and size give the same model.
HMCModel GenerateModel(uint64_t seed, const InventorySize& size);

class Inventory;

// The alerts of deploy/prometheus/vantrel-alerts.yml a model can be made to
// show, in the file's order.
const std::vector<std::string_view>& ShowableAlerts();
// Changes `m` so that the exporter's scrapes of it fire the alerts `names`
// (once their "for" has passed); an error names an alert not among
// ShowableAlerts or a model too small to show them.
Status ShowAlerts(HMCModel& m, const std::vector<std::string>& names);

// GenerateModel wrapped in an Inventory.
std::shared_ptr<Inventory> GenerateInventory(uint64_t seed, const InventorySize& size);

class Inventory {
 public:
  // `samples` per PCM document; `seed` makes the LPARs AddLPAR adds.
  explicit Inventory(HMCModel model, int samples = 3, uint64_t seed = 1);

  // A copy of the current model.
  HMCModel Snapshot() const;
  // Changes the model under the lock; later answers show the change.
  void Update(const std::function<void(HMCModel&)>& change);
  // Adds a generated LPAR to the system at `system_index`; its UUID.
  std::string AddLPAR(size_t system_index);
  bool RemoveLPAR(const std::string& lpar_uuid);
  // An LPAR started or stopped while the HMC runs: its system's LPAR feed,
  // and so that feed's ETag, change.
  bool SetLPARState(const std::string& lpar_uuid, std::string state);
  // Replaces the VLANs of a SEA (kept ascending and distinct).
  bool SetSEAVLANs(const std::string& system_uuid, int64_t vios_id, const std::string& sea_id,
                   std::vector<int64_t> vlans);

  // Faults by system or LPAR UUID and resource.
  void SetFault(const std::string& uuid, Resource where, FaultKind kind);
  void ClearFault(const std::string& uuid, Resource where);
  void ClearFaults();

  // The time of the newest sample; by default the current time, rounded
  // down to the sampling interval of 30 s.
  void SetSampleTime(std::optional<std::chrono::system_clock::time_point> t);

  // Answers a GET of the inventory and PCM paths; nullopt for other paths.
  std::optional<SimResponse> Serve(const SimRequest& req);

  // The bodies, as Serve writes them (exposed for benchmarks and fuzz seeds).
  std::string ManagedSystemFeed();
  std::optional<std::string> LPARFeed(const std::string& system_uuid);
  std::optional<std::string> SystemPCMFeed(const std::string& system_uuid);
  std::optional<std::string> LPARPCMFeed(const std::string& system_uuid,
                                         const std::string& lpar_uuid);
  std::optional<std::string> SystemPCMDocument(const std::string& system_uuid);
  std::optional<std::string> LPARPCMDocument(const std::string& lpar_uuid);
  std::optional<std::string> Preferences(const std::string& system_uuid);
  // Empty when the system has no energy data (the route answers 204).
  std::optional<std::string> EnergyFeed(const std::string& system_uuid);
  std::optional<std::string> EnergyDocument(const std::string& system_uuid);
  std::string ManagementConsole();

 private:
  // A written body and, made on first demand, its gzip form.
  struct CachedBody {
    std::string body;
    std::shared_ptr<const std::string> gzipped;
    std::string etag{};  // made on first demand, from the body
  };
  CachedBody* cached(const std::string& key,
                     const std::function<std::optional<std::string>()>& make);
  static std::optional<std::string> bodyOf(const CachedBody* c);
  void modelChanged();
  const SimLPAR* lparByUUID(std::string_view uuid, const SimSystem** owner);
  std::chrono::system_clock::time_point sampleTime() const;
  // Stops the model's StopAfterListed LPAR when it is one of this system's.
  void stopListedLPAR(const std::string& system_uuid);
  // The PCM feeds and documents with kHMCHistory; nullopt for other paths.
  std::optional<SimResponse> serveHistory(const SimRequest& req);

  mutable std::mutex mu_;
  HMCModel model_;
  int samples_;
  uint64_t seed_;
  uint64_t added_ = 0;  // LPARs added, for fresh UUIDs
  std::map<std::pair<std::string, Resource>, FaultKind> faults_;
  std::optional<std::chrono::system_clock::time_point> fixedTime_;
  std::unordered_map<std::string, CachedBody> cache_;
  // LPAR UUID -> (system index, LPAR index); rebuilt after a model change.
  std::unordered_map<std::string, std::pair<size_t, size_t>> lparIndex_;
  int64_t cacheBucket_ = -1;  // the 30 s interval the cache was written in
};

// The handler the simulator serves the inventory with.
RouteHandler MakeInventoryHandler(std::shared_ptr<Inventory> inventory);

// ---- Generation and writers (internal to the inventory). ----

// Draws the later parts of the model (pools, firmware, SR-IOV, trunk and
// storage adapters, weights, energy, the console) from a stream of their own.
void addExtras(HMCModel& m, uint64_t seed, const InventorySize& size);
// The same for one LPAR added later.
void addLPARExtras(uint64_t seed, const SimSystem& s, SimLPAR& l);

std::string writeManagedSystemFeed(const HMCModel& m);
std::string writeLPARFeed(const SimSystem& s);
std::string writeSystemPCMFeed(const SimSystem& s, std::chrono::system_clock::time_point at);
std::string writeLPARPCMFeed(const SimSystem& s, const SimLPAR& l,
                             std::chrono::system_clock::time_point at);
// The name of a document holding the samples from `first` to `last`, as an
// HMC writes it: "ManagedSystem_{uuid}_20240501T120030+0200_20240501T140000+0200_30.json".
std::string rangeDocumentName(std::string_view kind, std::string_view uuid,
                              std::chrono::system_clock::time_point first,
                              std::chrono::system_clock::time_point last);
// A feed whose one JSON entry is `document`: a system's (l == nullptr, with
// its LPARs' feeds linked) or an LPAR's.
std::string writePCMRangeFeed(const SimSystem& s, const SimLPAR* l, std::string_view document,
                              std::chrono::system_clock::time_point at);
// `stale` writes the older document an older feed entry links to: the same
// shape with the figures of older samples.
std::string writeSystemPCMDocument(const SimSystem& s, int samples,
                                   std::chrono::system_clock::time_point at, bool stale);
std::string writeLPARPCMDocument(const SimSystem& s, const SimLPAR& l, int samples,
                                 std::chrono::system_clock::time_point at, bool stale);
// The same with the newest sample `age` sample intervals before the model's
// figures (0: the model's own).
std::string writeSystemPCMSamples(const SimSystem& s, int samples,
                                  std::chrono::system_clock::time_point at, int age);
std::string writeLPARPCMSamples(const SimSystem& s, const SimLPAR& l, int samples,
                                std::chrono::system_clock::time_point at, int age);
// The document names the feeds link to (they hold "+", as the HMC's do).
std::string systemDocumentName(const SimSystem& s, std::chrono::system_clock::time_point at,
                               bool stale);
std::string lparDocumentName(const SimLPAR& l, std::chrono::system_clock::time_point at,
                             bool stale);
std::string writePreferences(const SimSystem& s);
std::string writeEnergyFeed(const SimSystem& s, std::chrono::system_clock::time_point at);
std::string writeEnergyDocument(const SimSystem& s, const SimEnergy& e,
                                std::chrono::system_clock::time_point at);
std::string energyDocumentName(const SimSystem& s, std::chrono::system_clock::time_point at);
std::string writeManagementConsole(const HMCModel& m);

// Routing helpers shared by the inventory's routes.
bool hasPrefix(std::string_view s, std::string_view p);
std::string decodePlus(std::string_view s);  // "%2B" as "+"
SimResponse faultAnswer(FaultKind k, const std::string& body, const std::string& type);
SimResponse notFound();

// ---- Sample figures (inventory_samples.cc, inventory_system.cc). ----
//
// The model holds the newest sample's figures; an older sample keeps the
// configured ones and moves the use and the traffic by a factor of its own.
// With a system's DailyPattern every sample, the newest included, moves by a
// factor of its time instead. The system's own figures are derived from its
// partitions' in each sample.

// How many sample intervals the older document a feed links to lies back.
inline constexpr int kStaleSamples = 240;

// A network adapter's or a storage adapter's figures of one sample: per
// second over the interval, as the HMC computes them.
using SimTraffic = hmc::TrafficCounters<double>;
using SimIO = hmc::IOCounters<double>;

// The figures of a group the HMC may leave out, all set, and back.
template <template <class> class G>
G<hmc::Figure> figuresOf(const G<double>& g) {
  G<hmc::Figure> out;
  const auto& from = hmc::keysOf(g);
  const auto& to = hmc::keysOf(out);
  for (size_t i = 0; i < std::size(from); ++i) out.*to[i].member = g.*from[i].member;
  return out;
}
template <template <class> class G>
G<double> valuesOf(const G<hmc::Figure>& g) {
  G<double> out;
  const auto& from = hmc::keysOf(g);
  const auto& to = hmc::keysOf(out);
  for (size_t i = 0; i < std::size(from); ++i) out.*to[i].member = (g.*from[i].member).value_or(0);
  return out;
}

// Three decimals, so that the shortest text of a figure reads back exactly.
double round3(double v);
// A count over the 30 s interval as a per-second figure.
double perInterval(int64_t count);

// Newest figures from a generator's draws: packets (or operations) over the
// interval, and a draw that picks the adapter's frame (or transfer) size.
SimTraffic newTraffic(double received, double sent, double receivedSize, double sentSize,
                      double dropped);
SimIO newIO(double reads, double writes, double readSize, double writeSize);

bool isDedicated(const SimProcessor& p);
// What the partition can use: its entitlement, or for an uncapped one up to
// its virtual processors within its maximum.
double processorCapacity(const SimProcessor& p);
// Sets the use figures from the wanted use, idle and donated units, within
// the partition's capacity and its mode's relations.
void setProcessorUse(SimProcessor& p, double utilized, double idle, double donated);

// The factor of one entity's sample `age` intervals back: 1 for the newest.
double sampleFactor(uint64_t salt, int age);
// The factor of one entity's sample taken at `t` (on the 30 s grid): a
// daily curve, low at night and high in the afternoon, shifted by up to an
// hour per entity, times a noise that alternates in sign from one sample to
// the next, so that neighbouring samples always differ. Between 0.6 and 1.46.
double dailyFactor(uint64_t salt, std::chrono::system_clock::time_point t);
uint64_t sampleSalt(std::string_view id);
// The factor of an entity of `s` (by its UUID) in the sample taken at `t`,
// `age` intervals before the newest, by the system's pattern.
double entityFactor(const SimSystem& s, std::string_view uuid,
                    std::chrono::system_clock::time_point t, int age);

// Only a running partition uses processors, memory and adapters.
bool isRunning(const SimLPAR& l);
// An LPAR's factor: 0 for a partition that is not running.
double lparFactor(const SimSystem& s, const SimLPAR& l, std::chrono::system_clock::time_point t,
                  int age);
// An LPAR's memory as PCM reports it: none while it is not running.
hmc::LPARMemoryMetrics lparMemory(const SimLPAR& l);
// Puts a partition in a state other than running, with no uptime. Its
// configured use stays in the model, so that it uses it again once it runs;
// until then every sample shows no use (lparFactor, lparMemory).
void stopLPAR(SimLPAR& l, std::string state);
// A VIOS's memory use in a sample: memory moves less than processors do.
double memorySample(double utilized, double assigned, double f);
// The shared pool (index into SharedPools) a shared partition runs in:
// VIOSes in the default pool, LPARs spread over the pools by ID.
size_t poolOf(const SimSystem& s, int64_t partitionID, bool vios);

// The system-wide figures of one sample, derived from its partitions': a
// shared pool uses what its partitions use, the physical pool is the
// installed processors less the running dedicated partitions' and uses what
// the shared pools use, and memory assigned to LPARs is the running LPARs'.
struct SystemSample {
  hmc::ProcessorMetrics Processor;
  hmc::MemoryMetrics Memory;
  hmc::FirmwareMetrics Firmware;
  hmc::ProcessorPoolMetrics PhysicalPool;
  std::vector<hmc::SharedProcessorPool> SharedPools;
};
SystemSample systemSample(const SimSystem& s, std::chrono::system_clock::time_point t, int age);
// Sizes the system's processors, memory and pools for its partitions, then
// holds the newest sample.
void fitSystem(SimSystem& s);
// Stores the newest sample's system figures in the model.
void holdNewestSample(SimSystem& s);
// The figures of a sample with the factor `f`; f == 1 gives them unchanged.
SimProcessor processorSample(const SimProcessor& p, double f);
SimTraffic trafficSample(const SimTraffic& t, double f);
SimIO ioSample(const SimIO& io, double f);
double errorSample(double errors, double packets, double f);

}  // namespace vantrel::hmcsim
