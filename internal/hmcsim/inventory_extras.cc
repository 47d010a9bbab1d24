// The parts of the generated inventory added after the first ones: processor
// pools, the hypervisor's own use, SR-IOV adapters and logical ports, the
// VIOSes' trunk and physical storage adapters, partition weights, energy and
// the HMC itself. They come from a random stream of their own, so that every
// value the first generator drew stays as a seed gave it before.
#include <fmt/format.h>

#include <algorithm>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/rng.h"

namespace vantrel::hmcsim {

namespace {

constexpr uint64_t kExtraStream = 0x5e11a7e0c0ffee01ULL;

// A UUID as PCM writes a client partition's: without dashes.
std::string undashed(std::string_view uuid, bool lower) {
  std::string out;
  for (char c : uuid) {
    if (c == '-') continue;
    out += lower ? char(std::tolower(static_cast<unsigned char>(c))) : c;
  }
  return out;
}

template <class P>
void sriovCounters(Rng& r, P& p) {
  const double received = r.milli(0, 5000), sent = r.milli(0, 5000);
  const double dropped = double(r.range(0, 2));
  const double receivedSize = r.milli(0, 5000000), sentSize = r.milli(0, 5000000);
  const SimTraffic t = newTraffic(received, sent, receivedSize, sentSize, dropped);
  p.Traffic = figuresOf(t);
  // An error or none over the interval, never more than the packets.
  p.Errors.ErrorsIn = std::min(perInterval(r.range(0, 1)), t.ReceivedPackets);
  p.Errors.ErrorsOut = std::min(perInterval(r.range(0, 1)), t.SentPackets);
}

void systemExtras(Rng& r, SimSystem& s, int index) {
  s.Firmware.UtilizedUnits = r.milli(0, 1);
  s.Firmware.AssignedMB = double(r.range(4, 64) * 1024);
  s.VirtualPersistentMB = index % 2 == 0 ? double(r.range(1, 16) * 1024) : 0;
  // The installed memory is the hypervisor's, the persistent memory's, the
  // partitions' and the unassigned rest.
  const double reserved = *s.Firmware.AssignedMB + s.VirtualPersistentMB;
  hmc::MemoryMetrics& mem = s.Memory;
  mem.AvailableMB = std::min(mem.AvailableMB, mem.ConfigurableMB - reserved);
  mem.AssignedToLparsMB = mem.ConfigurableMB - reserved - mem.AvailableMB;
  // The pools' use is part of the system's, each shared pool's part of the
  // physical pool's.
  hmc::ProcessorPoolMetrics& phys = s.PhysicalPool;
  const hmc::ProcessorMetrics& cpu = s.Processor;
  phys.AssignedUnits = cpu.TotalUnits;
  phys.UtilizedUnits = std::min(r.milli(0, int64_t(cpu.TotalUnits)), cpu.UtilizedUnits);
  phys.AvailableUnits = round3(cpu.TotalUnits - *phys.UtilizedUnits);
  phys.ConfiguredUnits = 0;
  phys.BorrowedUnits = double(r.range(0, 4));
  // The default pool gives every figure; the others, as on older HMCs, may
  // leave out their configured and borrowed units.
  const int pools = 2 + index % 2;
  double poolsUse = 0;
  for (int i = 0; i < pools; ++i) {
    hmc::SharedProcessorPool pool;
    pool.ID = i;
    pool.Name = i == 0 ? "DefaultPool" : fmt::format("SharedPool{:02}", i);
    hmc::ProcessorPoolMetrics& p = pool.Units;
    p.AssignedUnits = double(r.range(1, 8));
    p.UtilizedUnits = std::min(r.milli(0, int64_t(*p.AssignedUnits)),
                               round3(*phys.UtilizedUnits - poolsUse));
    poolsUse += *p.UtilizedUnits;
    p.AvailableUnits = round3(*p.AssignedUnits - *p.UtilizedUnits);
    if (i == 0 || i == 2) p.ConfiguredUnits = r.milli(0, int64_t(*p.AssignedUnits));
    if (i == 0) p.BorrowedUnits = double(r.range(0, 4));
    s.SharedPools.push_back(pool);
  }
  const std::string base = fmt::format("U78D2.001.{}", s.SerialNumber);
  for (int a = 0; a < 2; ++a) {
    hmc::SRIOVAdapter ad;
    ad.DRCIndex = fmt::format("{}", 553713680 + 16 * index + a);
    for (int p = 0; p < 2; ++p) {
      hmc::SRIOVPhysicalPort port;
      port.ID = p;
      port.PhysicalLocation = fmt::format("{}-P1-C{}-T{}", base, 11 + a, p + 1);
      sriovCounters(r, port);
      ad.PhysicalPorts.push_back(port);
    }
    s.SRIOVAdapters.push_back(ad);
  }
  // Energy by the system's place: monitored with data, capable but off,
  // on without data (the feed answers 204), not capable.
  s.EnergyMonitoringCapable = index % 4 != 3;
  s.EnergyMonitorEnabled = index % 4 == 0 || index % 4 == 2;
  if (index % 4 == 0) {
    SimEnergy e;
    e.PowerWatts = double(r.range(300, 3000));
    e.Inlet.push_back({"Inlet air temperature(40h)", "1", double(r.range(18, 32))});
    for (int c = 0; c < 2; ++c) {
      e.CPU.push_back({"CPU temperature sensors(41h)", fmt::format("{}", c + 1),
                       double(r.range(35, 70))});
    }
    for (int b = 0; b < 3; ++b) {
      e.Baseboard.push_back({"Baseboard temperature sensors(42h)", fmt::format("{}", b + 1),
                             double(r.range(30, 50))});
    }
    s.Energy = e;
  }
}

// Only an uncapped partition has an uncapped weight; the HMC reports 0 for
// capped and dedicated ones. The generated ones keep off 0, with which an
// uncapped partition runs as a capped one.
int64_t weightOf(Rng& r, const SimProcessor& p) {
  const int64_t w = r.range(1, 255);
  return p.Mode == "uncap" ? w : 0;
}

void lparExtras(Rng& r, const SimSystem& s, SimLPAR& l, bool sriovOnly) {
  l.Processor.Weight = weightOf(r, l.Processor);
  setProcessorUse(l.Processor, l.Processor.Units.UtilizedUnits, l.Processor.Units.IdleUnits,
                  r.milli(0, 1));
  const int ports = sriovOnly ? 2 : (l.ID % 2 == 0 ? 1 : 0);
  for (int i = 0; i < ports && !s.SRIOVAdapters.empty(); ++i) {
    const hmc::SRIOVAdapter& ad = s.SRIOVAdapters[size_t(i) % s.SRIOVAdapters.size()];
    const hmc::SRIOVPhysicalPort& pp = ad.PhysicalPorts[size_t(l.ID) % ad.PhysicalPorts.size()];
    hmc::SRIOVLogicalPort p;
    p.DRCIndex = fmt::format("{}", 654327808 + 16 * l.ID + i);
    p.PhysicalPortID = pp.ID;
    p.PhysicalLocation = fmt::format("{}-S{}", pp.PhysicalLocation, l.ID);
    p.VNICDeviceMode = sriovOnly ? "VNIC" : "NonVNIC";
    sriovCounters(r, p);
    l.SRIOV.push_back(p);
  }
  if (sriovOnly) l.Network.clear();
}

void viosExtras(Rng& r, const SimSystem& s, SimVIOS& v, size_t viosIndex) {
  v.Processor.Weight = weightOf(r, v.Processor);
  setProcessorUse(v.Processor, v.Processor.Units.UtilizedUnits, v.Processor.Units.IdleUnits,
                  r.milli(0, 1));
  const std::string vbase = fmt::format("U{}.{}.{}-V{}", s.MachineType, s.Model, s.SerialNumber,
                                        v.ID);
  for (int i = 0; i < 2; ++i) {
    hmc::VIOSVirtualEthernetAdapter t;
    t.PhysicalLocation = fmt::format("{}-C{}", vbase, 60 + i);
    t.VLANID = 1000 + 10 * i + v.ID;
    t.VSwitchID = i;
    const double received = r.milli(0, 1000), sent = r.milli(0, 1000);
    const double dropped = double(r.range(0, 2));
    const double receivedSize = r.milli(0, 100000), sentSize = r.milli(0, 100000);
    t.Traffic = figuresOf(newTraffic(received, sent, receivedSize, sentSize, dropped));
    v.Trunks.push_back(t);
  }
  const std::string base = fmt::format("U78D2.001.{}", s.SerialNumber);
  for (const auto& [id, type, loc] : {std::tuple{"sissas0", "sas", base + "-P1-C14"},
                                      std::tuple{"usbhc0", "usb", base + "-P1"}}) {
    hmc::PhysicalStorageAdapter a;
    a.ID = id;
    a.Type = type;
    a.PhysicalLocation = loc;
    const double reads = r.milli(0, 500), writes = r.milli(0, 500);
    const double readSize = r.milli(0, 1000000), writeSize = r.milli(0, 1000000);
    a.IO = figuresOf(newIO(reads, writes, readSize, writeSize));
    v.StorageAdapters.push_back(a);
  }
  // A VIOS backs the SR-IOV ports of its share of the LPARs that have them;
  // the first one also a port whose client is no LPAR of the system.
  const size_t nVIOS = s.VIOS.size();
  auto backing = [&](const std::string& client, int64_t n) {
    const hmc::SRIOVAdapter& ad = s.SRIOVAdapters[size_t(n) % s.SRIOVAdapters.size()];
    const hmc::SRIOVPhysicalPort& pp = ad.PhysicalPorts[size_t(n) % ad.PhysicalPorts.size()];
    hmc::SRIOVLogicalPort p;
    p.DRCIndex = fmt::format("{}", 654360576 + 16 * v.ID + n);
    p.PhysicalPortID = pp.ID;
    p.PhysicalLocation = fmt::format("{}-S{}", pp.PhysicalLocation, 100 + n);
    p.VNICDeviceMode = "NonVNIC";
    p.ClientPartitionUUID = client;
    sriovCounters(r, p);
    v.SRIOV.push_back(p);
  };
  if (s.SRIOVAdapters.empty()) return;
  for (size_t k = 0; k < s.LPARs.size(); ++k) {
    if (s.LPARs[k].SRIOV.empty() || k % nVIOS != viosIndex) continue;
    backing(undashed(s.LPARs[k].UUID, k % 2 == 1), int64_t(v.SRIOV.size()));
  }
  if (viosIndex == 0) backing(undashed(r.uuid(true), false), int64_t(v.SRIOV.size()));
}

}  // namespace

void addExtras(HMCModel& m, uint64_t seed, const InventorySize& size) {
  Rng r{seed ^ kExtraStream};
  m.Console.UUID = r.uuid(false);
  m.Console.Name = "vhmc-sim01";
  m.Console.MachineType = "7063";
  m.Console.Model = "CR2";
  m.Console.SerialNumber = fmt::format("21{:05X}", uint32_t(r.next() & 0xfffff));
  m.Console.Version = 10;
  m.Console.Release = 3;
  m.Console.Maintenance = 1060;
  m.Console.ServicePack = "1061";
  for (size_t i = 0; i < m.Systems.size(); ++i) {
    SimSystem& s = m.Systems[i];
    systemExtras(r, s, int(i));
    const size_t n = s.LPARs.size();
    for (size_t k = 0; k < n; ++k) {
      lparExtras(r, s, s.LPARs[k], k + size_t(std::max(0, size.sriov_only_lpars)) >= n);
    }
    for (size_t v = 0; v < s.VIOS.size(); ++v) viosExtras(r, s, s.VIOS[v], v);
    fitSystem(s);
  }
}

void addLPARExtras(uint64_t seed, const SimSystem& s, SimLPAR& l) {
  Rng r{seed ^ kExtraStream ^ uint64_t(l.ID)};
  lparExtras(r, s, l, false);
}

}  // namespace vantrel::hmcsim
