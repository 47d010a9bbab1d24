// The counter groups of the PCM documents and the JSON keys of each: one table
// per group, which the reader walks for every object it reads and the
// simulated HMC writes from, so that a key is spelled in one place for both.
// The records of pcm.h have tables of the same rows, and of rows that take a
// group's keys into the record's object. Header-only, so that the simulator
// uses it without the client.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

namespace vantrel::hmc {

// A figure the HMC may leave out (the processor pools, the firmware, SR-IOV,
// the VIOS's trunk and physical storage adapters): empty when its key is
// absent; a key holding null or an empty array reads as 0, like every other
// figure.
using Figure = std::optional<double>;

// One row of a group's table: the JSON key and the member it fills. Each
// table is found from its group by keysOf. A record's rows fill members of
// any type the reader reads: a text, an integer, a number, a figure, a list
// of texts or of records.
template <class G, class V>
struct Key {
  std::string_view name;
  V G::*member;
};
// Spelled out for compilers without deduction for aggregates (clang before 17,
// which builds the fuzzers).
template <class G, class V>
Key(std::string_view, V G::*) -> Key<G, V>;

// A record's row for a counter group it holds: the group's keys stand in the
// record's object beside the record's own.
template <class R, class G>
struct Group {
  G R::*member;
};
template <class R, class G>
Group(G R::*) -> Group<R, G>;

// A record's table (pcm.h), made once from its keys().
template <class R>
inline constexpr auto kRecordKeys = R::keys();
template <class R>
  requires requires { R::keys(); }
constexpr auto& keysOf(const R&) {
  return kRecordKeys<R>;
}

// A network adapter's packets and bytes.
template <class V>
struct TrafficCounters {
  V ReceivedPackets{}, SentPackets{}, ReceivedBytes{}, SentBytes{}, DroppedPackets{};
};

template <class V>
inline constexpr Key<TrafficCounters<V>, V> kTrafficKeys[] = {
    {"receivedPackets", &TrafficCounters<V>::ReceivedPackets},
    {"sentPackets", &TrafficCounters<V>::SentPackets},
    {"droppedPackets", &TrafficCounters<V>::DroppedPackets},
    {"sentBytes", &TrafficCounters<V>::SentBytes},
    {"receivedBytes", &TrafficCounters<V>::ReceivedBytes},
};
template <class V>
constexpr auto& keysOf(const TrafficCounters<V>&) { return kTrafficKeys<V>; }

// A storage adapter's operations and bytes.
template <class V>
struct IOCounters {
  V NumOfReads{}, NumOfWrites{}, ReadBytes{}, WriteBytes{}, TransmittedBytes{};
};

template <class V>
inline constexpr Key<IOCounters<V>, V> kIOKeys[] = {
    {"numOfReads", &IOCounters<V>::NumOfReads},
    {"numOfWrites", &IOCounters<V>::NumOfWrites},
    {"readBytes", &IOCounters<V>::ReadBytes},
    {"writeBytes", &IOCounters<V>::WriteBytes},
    {"transmittedBytes", &IOCounters<V>::TransmittedBytes},
};
template <class V>
constexpr auto& keysOf(const IOCounters<V>&) { return kIOKeys<V>; }

// An SR-IOV port's errors.
template <class V>
struct ErrorCounters {
  V ErrorsIn{}, ErrorsOut{};
};

template <class V>
inline constexpr Key<ErrorCounters<V>, V> kErrorKeys[] = {
    {"errorIn", &ErrorCounters<V>::ErrorsIn},
    {"errorOut", &ErrorCounters<V>::ErrorsOut},
};
template <class V>
constexpr auto& keysOf(const ErrorCounters<V>&) { return kErrorKeys<V>; }

// A processor pool's processing units: the physical pool or a shared one.
struct ProcessorPoolMetrics {
  Figure AssignedUnits, UtilizedUnits, AvailableUnits, ConfiguredUnits, BorrowedUnits;
};

inline constexpr Key<ProcessorPoolMetrics, Figure> kPoolKeys[] = {
    {"assignedProcUnits", &ProcessorPoolMetrics::AssignedUnits},
    {"utilizedProcUnits", &ProcessorPoolMetrics::UtilizedUnits},
    {"availableProcUnits", &ProcessorPoolMetrics::AvailableUnits},
    {"configuredProcUnits", &ProcessorPoolMetrics::ConfiguredUnits},
    {"borrowedProcUnits", &ProcessorPoolMetrics::BorrowedUnits},
};
constexpr auto& keysOf(const ProcessorPoolMetrics&) { return kPoolKeys; }

// The hypervisor's own use: "systemFirmwareUtil".
struct FirmwareMetrics {
  Figure UtilizedUnits, AssignedMB;
};

inline constexpr Key<FirmwareMetrics, Figure> kFirmwareKeys[] = {
    {"utilizedProcUnits", &FirmwareMetrics::UtilizedUnits},
    {"assignedMem", &FirmwareMetrics::AssignedMB},
};
constexpr auto& keysOf(const FirmwareMetrics&) { return kFirmwareKeys; }

// The server's processors: "serverUtil" / "processor".
struct ProcessorMetrics {
  double TotalUnits = 0, UtilizedUnits = 0, AvailableUnits = 0, ConfigurableUnits = 0;
};

inline constexpr Key<ProcessorMetrics, double> kServerProcessorKeys[] = {
    {"totalProcUnits", &ProcessorMetrics::TotalUnits},
    {"utilizedProcUnits", &ProcessorMetrics::UtilizedUnits},
    {"availableProcUnits", &ProcessorMetrics::AvailableUnits},
    {"configurableProcUnits", &ProcessorMetrics::ConfigurableUnits},
};
constexpr auto& keysOf(const ProcessorMetrics&) { return kServerProcessorKeys; }

// The server's memory: "serverUtil" / "memory" (the persistent memory beside
// it is a figure older HMCs leave out).
struct MemoryMetrics {
  double TotalMB = 0, AvailableMB = 0, ConfigurableMB = 0, AssignedToLparsMB = 0;
};

inline constexpr Key<MemoryMetrics, double> kServerMemoryKeys[] = {
    {"totalMem", &MemoryMetrics::TotalMB},
    {"availableMem", &MemoryMetrics::AvailableMB},
    {"configurableMem", &MemoryMetrics::ConfigurableMB},
    {"assignedMemToLpars", &MemoryMetrics::AssignedToLparsMB},
};
constexpr auto& keysOf(const MemoryMetrics&) { return kServerMemoryKeys; }

struct VIOSMemoryMetrics {
  double AssignedMB = 0, UtilizedMB = 0;
};

inline constexpr Key<VIOSMemoryMetrics, double> kVIOSMemoryKeys[] = {
    {"assignedMem", &VIOSMemoryMetrics::AssignedMB},
    {"utilizedMem", &VIOSMemoryMetrics::UtilizedMB},
};
constexpr auto& keysOf(const VIOSMemoryMetrics&) { return kVIOSMemoryKeys; }

struct LPARMemoryMetrics {
  double LogicalMB = 0, BackedPhysicalMB = 0;
};

inline constexpr Key<LPARMemoryMetrics, double> kLPARMemoryKeys[] = {
    {"logicalMem", &LPARMemoryMetrics::LogicalMB},
    {"backedPhysicalMem", &LPARMemoryMetrics::BackedPhysicalMB},
};
constexpr auto& keysOf(const LPARMemoryMetrics&) { return kLPARMemoryKeys; }

// The processing units of a partition entry's "processor", VIOS or LPAR.
struct PartitionUnits {
  double MaxUnits = 0, EntitledUnits = 0, UtilizedUnits = 0, UtilizedCappedUnits = 0,
         UtilizedUncappedUnits = 0, IdleUnits = 0;
};

inline constexpr Key<PartitionUnits, double> kPartitionUnitKeys[] = {
    {"maxProcUnits", &PartitionUnits::MaxUnits},
    {"entitledProcUnits", &PartitionUnits::EntitledUnits},
    {"utilizedProcUnits", &PartitionUnits::UtilizedUnits},
    {"utilizedCappedProcUnits", &PartitionUnits::UtilizedCappedUnits},
    {"utilizedUncappedProcUnits", &PartitionUnits::UtilizedUncappedUnits},
    {"idleProcUnits", &PartitionUnits::IdleUnits},
};
constexpr auto& keysOf(const PartitionUnits&) { return kPartitionUnitKeys; }

// The keys read beside the groups, each of a type or a rule of its own: a
// partition's virtual processors, donated units and weight (an integer), and
// the server's persistent memory, which older HMCs leave out.
inline constexpr char kCurrentVPsKey[] = "currentVirtualProcessors";
inline constexpr char kMaxVPsKey[] = "maxVirtualProcessors";
inline constexpr char kDonatedUnitsKey[] = "donatedProcUnits";
inline constexpr char kWeightKey[] = "weight";
inline constexpr char kPersistentMemoryKey[] = "virtualPersistentMem";

// The member of `g` that `key` names in its group's table, else null. The
// table is a constant, so that the walk unrolls into compares of known
// lengths, as a hand-written chain of them would.
template <class G>
[[gnu::always_inline]] inline auto* memberFor(std::string_view key, G& g) {
  using Member = decltype(&(g.*keysOf(g)[0].member));
  for (const auto& row : keysOf(g)) {
    if (key == row.name) return &(g.*row.member);
  }
  return Member(nullptr);
}

// Calls use(key, value) for every figure of a group, in its table's order.
template <class G, class F>
void eachFigure(const G& g, F&& use) {
  for (const auto& row : keysOf(g)) use(row.name, g.*row.member);
}

}  // namespace vantrel::hmc
