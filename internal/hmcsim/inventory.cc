// The generated inventory: the model from a seed, its changes, per-entity
// faults and the routes that serve the feeds and documents written from it.
#include "internal/hmcsim/inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/hmcsim/gzip.h"
#include "internal/hmcsim/rng.h"

namespace vantrel::hmcsim {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
// The HMC's PCM sampling interval.
constexpr std::chrono::seconds kSampleInterval{30};

// The most a capped or dedicated partition uses of its entitlement and a
// VIOS of its memory (at the model's figures; the samples move by up to 46 %).
constexpr double kMostOfEntitlement = 0.6;
constexpr double kMostOfMemory = 0.6;

// A partition's configuration and newest use. Every draw of the first
// generator is still taken, in its order, so that a seed gives every later
// value (UUIDs, WWPNs) as before.
SimProcessor partitionProcessor(Rng& r, bool drawCurrentVPs, std::string mode) {
  SimProcessor p;
  p.Mode = std::move(mode);
  p.Units.MaxUnits = double(r.range(1, 16));
  // The draws of this function stand in named constants, each in a statement of its own, because
  // their order is part of what a seed means. A draw added, dropped or moved here shifts the
  // values of everything generated later.
  const double entitled = r.milli(0, int64_t(p.Units.MaxUnits));
  // The share of the capacity used; a capped or dedicated partition keeps
  // well below its entitlement, so that the samples' swings stay under the
  // alert's 90 %.
  const double drawn = r.milli(0, int64_t(p.Units.MaxUnits)) / p.Units.MaxUnits;
  // dailyFactor goes up to 1.46, so a share of 0.6 becomes at most 0.876 of the capacity. An
  // uncapped partition keeps its draw as it is.
  const double load = p.Mode == "uncap" ? drawn : std::min(drawn, kMostOfEntitlement);
  const double idle = r.milli(0, 4) / 4;                              // share of the rest
  r.milli(0, 4);  // capped and uncapped use, now derived from the use
  r.milli(0, 4);
  const double maxVPs = double(r.range(1, 32));
  // Without drawCurrentVPs no number is taken from the generator, so the flag also decides where
  // the following draws start. The 0 then makes the clamp below start from maxVPs.
  const double currentVPs = drawCurrentVPs ? double(r.range(1, 32)) : 0;
  if (isDedicated(p)) {
    // An entitlement that rounds to 0 becomes one processor: 0.3 gives 1, 2.6 gives 3.
    p.Units.EntitledUnits = std::max(1.0, std::round(entitled));  // whole processors
    p.MaxVirtualProcessors = p.Units.MaxUnits;
    p.CurrentVirtualProcessors = 0;  // as the HMC reports a dedicated partition
  } else {
    p.Units.EntitledUnits = std::max(0.1, entitled);
    // Between 0.05 and 1 processing unit per virtual processor.
    const double least = std::ceil(p.Units.EntitledUnits);
    // An entitlement of 0.1 allows 1 to 2 virtual processors, one of 2.5 allows 3 to 50. The floor
    // of 0.1 set above also keeps `least` from exceeding `most`, which std::clamp requires: at
    // 0.04 they would be 1 and 0.
    const double most = std::floor(p.Units.EntitledUnits * 20);
    p.CurrentVirtualProcessors = std::clamp(currentVPs > 0 ? currentVPs : maxVPs, least, most);
    // The clamp can lift the current count above the drawn maximum, so the maximum follows it.
    // With 2.5 units and draws of 2 and 1 both end up at 3.
    p.MaxVirtualProcessors = std::max(maxVPs, p.CurrentVirtualProcessors);
  }
  // processorCapacity reads the mode, units and virtual processors, so the use can be set only
  // once these are final. Idle then takes its drawn share of what the use leaves of the capacity.
  const double used = round3(load * processorCapacity(p));
  setProcessorUse(p, used, idle * (processorCapacity(p) - used), 0);
  return p;
}

// Only the two shared modes have a short form in PCM. The mode of a dedicated partition, such as
// "keep_idle_procs", passes through unchanged.
std::string pcmMode(std::string_view sharingMode) {
  if (sharingMode == "capped") return "cap";
  if (sharingMode == "uncapped") return "uncap";
  return std::string(sharingMode);
}

// Draws in the order the first generator took them: received and sent
// packets up to `packets` over the interval, two size draws, the drops.
SimTraffic drawTraffic(Rng& r, int64_t packets, int64_t sizes, int64_t dropped) {
  // Declarators in one declaration are evaluated from left to right, so received is drawn before
  // sent. As arguments of newTraffic the draws would have no fixed order, and a seed could give
  // different figures with another compiler.
  const double received = r.milli(0, packets), sent = r.milli(0, packets);
  const double receivedSize = r.milli(0, sizes), sentSize = r.milli(0, sizes);
  return newTraffic(received, sent, receivedSize, sentSize, double(r.range(0, dropped)));
}

// The draws go reads, writes, read size, write size, and are named first for the same reason as in
// drawTraffic: the order of evaluation of call arguments is not fixed.
SimIO drawIO(Rng& r, int64_t operations, int64_t sizes) {
  const double reads = r.milli(0, operations), writes = r.milli(0, operations);
  const double readSize = r.milli(0, sizes), writeSize = r.milli(0, sizes);
  return newIO(reads, writes, readSize, writeSize);
}

// Three characters of the serial number, as sites often tag their
// partitions with the frame they run on.
std::string shortTag(const SimSystem& sys) { return sys.SerialNumber.substr(sys.SerialNumber.size() - 3); }

// 6 to 12 characters: a role, the frame's tag and a number; unique within
// the system. Drawn from nothing random, so that both profiles generate the
// same figures for the same seed.
std::string realLPARName(const SimSystem& sys, int64_t id) {
  // The role follows from the ID alone: on a frame whose serial number ends in ABC, partition 3 is
  // "APPABC003". The three digits are a minimum width, so IDs from 1000 on make the name one
  // character longer.
  static const std::vector<std::string> kRoles = {"AIX", "LNX", "DB", "APP", "WEB", "IBMI", "SAPPRD", "TSM"};
  return fmt::format("{}{}{:03}", kRoles[size_t(id) % kRoles.size()], shortTag(sys), id);
}

// Builds one VIOS, taking its draws in a fixed order: UUID, processor, memory, then the adapters
// kind by kind. `sys` must already have its name, type, model and serial number, since names and
// location codes are made from them.
SimVIOS makeVIOS(Rng& r, const SimSystem& sys, int64_t id, const InventorySize& size) {
  SimVIOS v;
  v.ID = id;
  v.UUID = r.uuid(true);
  v.Name = size.names == NameProfile::kReal ? fmt::format("{}VIO{}", shortTag(sys), id)
                                             : fmt::format("{}-vios{}", sys.Name, id);
  v.State = "Running";
  // Even VIOSes have dedicated processors and lend them out while idle.
  v.Processor = partitionProcessor(r, id % 2 != 0, id % 2 == 0 ? "share_idle_procs" : "uncap");
  v.Memory.AssignedMB = double(r.range(4, 16) * 1024);
  // With 4096 MB assigned the limit is 2458 MB, so a draw of 4000 is cut to that. From 7168 MB
  // assigned on, the limit lies above the largest draw.
  v.Memory.UtilizedMB = std::min(double(r.range(1024, 4096)),
                                 std::round(v.Memory.AssignedMB * kMostOfMemory));
  const std::string base = fmt::format("U78D2.001.{}", sys.SerialNumber);
  // Physical adapters get locations under `base`, the enclosure; virtual ones get theirs under
  // `vbase`, which carries the partition's ID after "-V" and so differs between the partitions of
  // a system.
  const std::string vbase = fmt::format("U{}.{}.{}-V{}", sys.MachineType, sys.Model,
                                        sys.SerialNumber, id);
  for (int i = 0; i < size.generic_adapters_per_vios; ++i) {
    hmc::NetworkAdapter a;
    a.ID = fmt::format("ent{}", i);
    a.Type = "physical";
    // Four ports share a slot: adapter 5 is at C8-T2, the second port of the second slot.
    a.PhysicalLocation = fmt::format("{}-P1-C{}-T{}", base, 7 + i / 4, 1 + i % 4);
    a.Traffic = drawTraffic(r, 10000, 1000000, 3);
    v.Network.push_back(a);
  }
  for (int i = 0; i < size.seas_per_vios; ++i) {
    hmc::SharedAdapter s;
    // SEA numbers start ten above the count of physical adapters: with two of these, ent0 and
    // ent1, the first SEA is ent12.
    s.ID = fmt::format("ent{}", size.generic_adapters_per_vios + 10 + i);
    s.PhysicalLocation = fmt::format("{}-C{}-T1", vbase, 2 + i);
    // The first bridged adapter is one of the physical ones above, taken in turn. The max keeps
    // the modulo from dividing by zero when the size asks for no physical adapters; ent0 is then
    // named all the same.
    s.BridgedAdapters = {fmt::format("ent{}", i % std::max(1, size.generic_adapters_per_vios)),
                         fmt::format("ent{}", 30 + i)};
    // On VIOS 1 the first SEA carries 101, 111, 121 and the second 201, 211, 221. Counting up by k
    // gives the ascending, distinct order that SimVIOS::Shared promises.
    for (int k = 0; k < size.vlans_per_sea; ++k) s.VLANs.push_back(100 * (i + 1) + 10 * k + id);
    s.Traffic = drawTraffic(r, 10000, 1000000, 3);
    v.Shared.push_back(s);
  }
  for (int i = 0; i < size.fcs_per_vios; ++i) {
    hmc::FiberChannelAdapter f;
    f.ID = fmt::format("fcs{}", i);
    // The mask leaves 24 bits, which fill the six hex digits after the ten fixed ones, for a WWPN
    // of 16 digits.
    f.WWPN = fmt::format("10000090fa{:06x}", r.next() & 0xffffff);
    f.PhysicalLocation = fmt::format("{}-P1-C{}-T{}", base, 2 + i / 2, 1 + i % 2);
    f.NumOfPorts = r.pick(std::vector<int64_t>{1, 2, 4});
    f.IO = drawIO(r, 5000, 10000000);
    f.RunningSpeed = double(r.pick(std::vector<int64_t>{8, 16, 32}));
    v.FCs.push_back(f);
  }
  for (int i = 0; i < size.vhosts_per_vios; ++i) {
    hmc::VSCSIAdapter h;
    h.ID = fmt::format("vhost{}", i);
    h.Type = "virtual";
    // The SEAs of this VIOS take virtual slots from 2 on and the vhosts from 20 on, so their
    // locations stay apart for up to 18 SEAs.
    h.PhysicalLocation = fmt::format("{}-C{}", vbase, 20 + i);
    h.VIOSID = id;
    h.IO = drawIO(r, 100, 100000);
    v.VSCSIs.push_back(h);
  }
  return v;
}

// Builds one LPAR whose adapters refer to the VIOSes of `sys`, so sys.VIOS must be complete before
// the call. With no VIOS the adapters are still made, but their references keep the default
// values.
SimLPAR makeLPAR(Rng& r, const SimSystem& sys, int64_t id, const InventorySize& size) {
  static const std::vector<std::string> kStates = {"running", "running", "running",
                                                   "not activated", "open firmware"};
  static const std::vector<std::string> kOS = {"AIX", "Linux", "IBM i"};
  SimLPAR l;
  l.UUID = r.uuid(true);
  l.ID = id;
  l.Name = size.names == NameProfile::kReal ? realLPARName(sys, id) : fmt::format("{}-lpar{:04}", sys.Name, id);
  // "running" stands in the list three times so that it is picked more often than the two stopped
  // states.
  l.State = r.pick(kStates);
  // An "L" model runs Linux only.
  l.OSType = sys.Model.ends_with("L") ? (r.next(), std::string("Linux")) : r.pick(kOS);
  l.Type = l.OSType == "IBM i" ? "OS400" : "AIX/Linux";
  l.OSVersion = l.OSType == "AIX" ? "AIX 7.3 7300-01-01-2246"
                : l.OSType == "Linux" ? "Linux/Red Hat 5.14.0 9.2"
                                      : "V7R5M0";
  // The ID is appended in hexadecimal: partition 26 adds "1A" to the first five characters of the
  // frame's serial number.
  l.LogicalSerial = fmt::format("{}{:X}", sys.SerialNumber.substr(0, 5), id);
  // A mode the system supports: its own generation's or an older one.
  l.ProcessorMode = r.pick(sys.Modes);
  l.SharingMode = r.pick(std::vector<std::string>{"uncapped", "capped", "keep_idle_procs"});
  l.MigrationState = "Not_Migrating";
  l.BootMode = "Normal";
  l.KeylockPosition = "normal";
  l.SystemName = sys.Name;
  l.ServicePartition = "false";
  l.Bootable = "true";
  l.RemoteRestartCapable = id % 3 == 0 ? "true" : "false";
  // Uptime is drawn only for a running partition, so the state picked above also decides which
  // draws the rest of the LPAR gets.
  l.UptimeSeconds = l.State == "running" ? r.range(60, 90000000) : 0;
  // SharingMode must be set by now, as it decides between dedicated and shared figures. Partitions
  // whose ID is a multiple of 5 draw no current virtual processors and start from their maximum.
  l.Processor = partitionProcessor(r, id % 5 != 0, pcmMode(l.SharingMode));
  l.Memory.LogicalMB = double(r.range(2, 256) * 1024);
  l.Memory.BackedPhysicalMB = l.Memory.LogicalMB;
  const std::string lbase = fmt::format("U{}.{}.{}-V{}", sys.MachineType, sys.Model,
                                        sys.SerialNumber, id);
  for (int i = 0; i < size.veth_per_lpar; ++i) {
    hmc::VirtualEthernetAdapter e;
    e.PhysicalLocation = fmt::format("{}-C{}", lbase, 2 + i);
    if (!sys.VIOS.empty()) {
      // Adding the ID spreads the adapters over the VIOSes: with two of them, partition 3 has its
      // first adapter on the second VIOS and its second on the first.
      const SimVIOS& v = sys.VIOS[size_t(i + id) % sys.VIOS.size()];
      e.VIOSID = v.ID;
      if (!v.Shared.empty()) {
        const hmc::SharedAdapter& s = v.Shared[size_t(i) % v.Shared.size()];
        e.SharedEthernetAdapterID = s.ID;
        // The VLAN comes from the SEA just named, so that the adapter's VLAN is one that SEA
        // carries. With three VLANs, partition 4 gets the second (4 % 3 = 1).
        if (!s.VLANs.empty()) e.VLANID = s.VLANs[size_t(id) % s.VLANs.size()];
      }
    }
    e.VSwitchID = 0;
    e.Traffic = drawTraffic(r, 1000, 100000, 2);
    l.Network.push_back(e);
  }
  for (int i = 0; i < size.vfc_per_lpar; ++i) {
    hmc::VirtualFiberChannelAdapter f;
    f.ID = fmt::format("vfc{}", i);
    uint64_t w = r.next() & 0xffffffffffULL;
    // The two WWPNs of an adapter are an even number and the odd one after it, so different values
    // of w give pairs that do not overlap: w = 5 ends them in a and b.
    f.WWPN = fmt::format("c050760{:09x}", w * 2);
    f.WWPN2 = fmt::format("c050760{:09x}", w * 2 + 1);
    f.PhysicalLocation = fmt::format("{}-C{}", lbase, 30 + i);
    if (!sys.VIOS.empty()) {
      const SimVIOS& v = sys.VIOS[size_t(i) % sys.VIOS.size()];
      f.VIOSID = v.ID;
      // Copies the WWPN of a port on the VIOS named in VIOSID, as SimLPAR::VFCs promises. With two
      // ports, partition 4's second adapter uses the second port ((4 + 1) % 2 = 1).
      if (!v.FCs.empty()) f.PhysicalPortWWPN = v.FCs[size_t(id + i) % v.FCs.size()].WWPN;
    }
    f.IO = drawIO(r, 500, 1000000);
    f.RunningSpeed = 16;
    l.VFCs.push_back(f);
  }
  for (int i = 0; i < size.vscsi_per_lpar; ++i) {
    hmc::VSCSIAdapter s;
    s.ID = fmt::format("vscsi{}", i);
    s.Type = "virtual";
    s.PhysicalLocation = fmt::format("{}-C{}", lbase, 50 + i);
    s.VIOSID = sys.VIOS.empty() ? 0 : sys.VIOS[size_t(i) % sys.VIOS.size()].ID;
    s.IO = drawIO(r, 100, 100000);
    l.VSCSIs.push_back(s);
  }
  return l;
}

SimSystem makeSystem(Rng& r, int index, const InventorySize& size) {
  static const std::vector<std::vector<std::string>> kModes = {
      {"default", "POWER7", "POWER8"},
      {"default", "POWER8", "POWER9_Base", "POWER9"},
      {"default", "POWER9", "POWER10", "POWER9_Base", "POWER8"},
  };
  static const std::vector<std::pair<std::string, std::string>> kTypes = {
      {"8247", "22L"}, {"9009", "42A"}, {"9080", "HEX"}};
  SimSystem s;
  // `gen` indexes kModes and kTypes alike, so both tables need an entry for each generation, and
  // the ProcessorMode chosen below must match it. System 4 has gen 1 and is a 9009.
  size_t gen = size_t(index) % kModes.size();
  s.UUID = r.uuid(false);
  s.MachineType = kTypes[gen].first;
  s.Model = kTypes[gen].second;
  // Twenty bits fill five hex digits, so the serial number has seven characters. shortTag and
  // LogicalSerial cut pieces of three and five out of it and rely on that length.
  s.SerialNumber = fmt::format("21{:05X}", uint32_t(r.next() & 0xfffff));
  s.Name = fmt::format("Server-{}-{}-SN{}", s.MachineType, s.Model, s.SerialNumber);
  // Systems 6, 13, 20 and so on are in standby.
  s.State = index % 7 == 6 ? "standby" : "operating";
  s.FirmwareLevel = fmt::format("VL{}0_0{} ({})", 8 + gen, 40 + index % 50, 100 + index);
  s.Modes = kModes[gen];
  s.ProcessorMode = gen == 0 ? "POWER8" : gen == 1 ? "POWER9" : "POWER10";
  hmc::ProcessorMetrics& cpu = s.Processor;
  cpu.TotalUnits = double(r.range(8, 64));
  cpu.ConfigurableUnits = cpu.TotalUnits;
  cpu.AvailableUnits = r.milli(0, int64_t(cpu.TotalUnits));
  cpu.UtilizedUnits = r.milli(0, int64_t(cpu.TotalUnits));
  hmc::MemoryMetrics& mem = s.Memory;
  mem.TotalMB = double(r.range(256, 4096) * 1024);
  mem.ConfigurableMB = mem.TotalMB;
  mem.AvailableMB = double(r.range(0, int64_t(mem.TotalMB)));
  // Assigned and available memory add up to the total.
  mem.AssignedToLparsMB = mem.TotalMB - mem.AvailableMB;
  // The VIOSes come first because makeLPAR links adapters to them. They take the IDs from 1 on and
  // the LPARs continue from there: with two VIOSes the first LPAR is 3.
  for (int v = 0; v < size.vios_per_system; ++v) s.VIOS.push_back(makeVIOS(r, s, v + 1, size));
  for (int l = 0; l < size.lpars_per_system; ++l) {
    s.LPARs.push_back(makeLPAR(r, s, size.vios_per_system + 1 + l, size));
  }
  return s;
}

}  // namespace

// substr stops at the end of `s`, so a string shorter than the prefix compares unequal instead of
// being read past its end. An empty prefix matches.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string decodePlus(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Near the end substr gives fewer than three characters, which match neither spelling. The
    // step of 2 and the loop's own one skip the whole escape; other escapes are copied unchanged.
    if (s.substr(i, 3) == "%2B" || s.substr(i, 3) == "%2b") {
      out += '+';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `body` is the answer as it would have been sent and is used by kTruncated alone; `type` goes
// into the answers that still claim success and picks the malformed text. The return after the
// switch covers values outside the enumerators.
SimResponse faultAnswer(FaultKind k, const std::string& body, const std::string& type) {
  switch (k) {
    case FaultKind::kNoContent: return {204, "", ""};
    case FaultKind::kForbidden: return {403, "text/html", "<html><body>Forbidden</body></html>"};
    case FaultKind::kServerError:
      return {500, "text/html", "<html><body>Internal Server Error</body></html>"};
    case FaultKind::kMalformed:
      // Both texts break off with something still open, so a JSON or XML parser fails on them
      // although status and content type look normal.
      return {200, type, type.find("json") != std::string::npos ? "{\"systemUtil\": [" : "<feed><entry>"};
    case FaultKind::kTruncated: return {200, type, body.substr(0, body.size() / 2)};
  }
  return {500, "", ""};
}

SimResponse notFound() { return {404, "text/html", "<html><body>Not Found</body></html>"}; }

HMCModel GenerateModel(uint64_t seed, const InventorySize& size) {
  Rng r{seed};
  HMCModel m;
  for (int i = 0; i < size.systems; ++i) m.Systems.push_back(makeSystem(r, i, size));
  addExtras(m, seed, size);
  // The flag is set after addExtras, which therefore sees systems with DailyPattern still false.
  for (SimSystem& s : m.Systems) s.DailyPattern = size.daily;
  return m;
}

// Gives each system 4 × (12 + 4 + 16 + 40) = 288 VIOS adapters. The number of systems, the LPARs
// and their adapters, the samples and the names stay as the caller set them.
InventorySize LargeSystems(InventorySize size) {
  size.vios_per_system = 4;
  size.generic_adapters_per_vios = 12;
  size.seas_per_vios = 4;
  size.vlans_per_sea = 8;
  size.fcs_per_vios = 16;
  size.vhosts_per_vios = 40;
  return size;
}

std::shared_ptr<Inventory> GenerateInventory(uint64_t seed, const InventorySize& size) {
  return std::make_shared<Inventory>(GenerateModel(seed, size), size.samples, seed);
}

// kHMCHistory is 0 and must survive as the mark for history mode. Other values are raised to at
// least one sample: -2 becomes 1, 5 stays 5.
Inventory::Inventory(HMCModel model, int samples, uint64_t seed)
    : model_(std::move(model)), samples_(samples == kHMCHistory ? kHMCHistory : std::max(1, samples)), seed_(seed) {}

HMCModel Inventory::Snapshot() const {
  std::lock_guard lock(mu_);
  return model_;
}

// `change` runs with mu_ held, and the mutex is not recursive: a callback that calls a locking
// method of this inventory would block itself. The caches are dropped afterwards whether or not it
// changed something.
void Inventory::Update(const std::function<void(HMCModel&)>& change) {
  std::lock_guard lock(mu_);
  change(model_);
  modelChanged();
}

std::string Inventory::AddLPAR(size_t system_index) {
  std::lock_guard lock(mu_);
  if (system_index >= model_.Systems.size()) return {};
  SimSystem& s = model_.Systems[system_index];
  // added_ is raised here, inside the seed, so that repeated calls get different UUIDs while the
  // same seed and sequence of calls repeats them. addLPARExtras below uses the raised value, so
  // this line has to come first.
  Rng r{seed_ ^ (0xadd0000ULL + ++added_)};
  // The ID is one above the highest in use: with two VIOSes and LPARs 3 and 4 it is 5. Once the
  // highest LPAR is removed, its ID is given out again.
  int64_t id = int64_t(s.VIOS.size()) + 1;
  for (const SimLPAR& l : s.LPARs) id = std::max(id, l.ID + 1);
  // Fields not set here keep InventorySize's defaults, so the new partition's name has the kLong
  // form.
  InventorySize shape;
  shape.veth_per_lpar = 2;
  shape.vfc_per_lpar = 2;
  shape.vscsi_per_lpar = 1;
  s.LPARs.push_back(makeLPAR(r, s, id, shape));
  addLPARExtras(seed_ ^ added_, s, s.LPARs.back());
  // The system is sized again with the new partition in place, before the caches are dropped and
  // the next feed is written from it.
  fitSystem(s);
  modelChanged();
  return s.LPARs.back().UUID;
}

// Takes the LPAR out without sizing the system again. A fault set for its UUID stays in faults_
// until it is cleared.
bool Inventory::RemoveLPAR(const std::string& lpar_uuid) {
  std::lock_guard lock(mu_);
  for (SimSystem& s : model_.Systems) {
    auto it = std::find_if(s.LPARs.begin(), s.LPARs.end(),
                           [&](const SimLPAR& l) { return l.UUID == lpar_uuid; });
    if (it != s.LPARs.end()) {
      // The erase invalidates `it` and moves the LPARs behind it, so the function leaves right
      // away; modelChanged also drops the index that holds their old positions.
      s.LPARs.erase(it);
      modelChanged();
      return true;
    }
  }
  return false;
}

// Changes the State text alone: uptime and the configured use stay as they were, whereas stopLPAR
// also takes the uptime away. The text is not checked, and false means that no LPAR has the UUID.
bool Inventory::SetLPARState(const std::string& lpar_uuid, std::string state) {
  std::lock_guard lock(mu_);
  for (SimSystem& s : model_.Systems) {
    for (SimLPAR& l : s.LPARs) {
      if (l.UUID != lpar_uuid) continue;
      l.State = std::move(state);
      modelChanged();
      return true;
    }
  }
  return false;
}

bool Inventory::SetSEAVLANs(const std::string& system_uuid, int64_t vios_id,
                            const std::string& sea_id, std::vector<int64_t> vlans) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first: 30, 10, 30
  // becomes 10, 30.
  std::sort(vlans.begin(), vlans.end());
  vlans.erase(std::unique(vlans.begin(), vlans.end()), vlans.end());
  std::lock_guard lock(mu_);
  for (SimSystem& s : model_.Systems) {
    if (s.UUID != system_uuid) continue;
    for (SimVIOS& v : s.VIOS) {
      if (v.ID != vios_id) continue;
      for (hmc::SharedAdapter& sea : v.Shared) {
        if (sea.ID == sea_id) {
          sea.VLANs = std::move(vlans);
          modelChanged();
          return true;
        }
      }
    }
  }
  return false;
}

// Replaces an earlier fault of the same pair. The cache needs no clearing, because Serve looks
// faults up after fetching the body and caches intact bodies only.
void Inventory::SetFault(const std::string& uuid, Resource where, FaultKind kind) {
  std::lock_guard lock(mu_);
  faults_[{uuid, where}] = kind;
}

void Inventory::ClearFault(const std::string& uuid, Resource where) {
  std::lock_guard lock(mu_);
  faults_.erase({uuid, where});
}

void Inventory::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Bodies already written carry the old sample's time, so they are dropped even where both times
// fall into the same second and cached would see no difference. Without a value the clock is used
// again.
void Inventory::SetSampleTime(std::optional<std::chrono::system_clock::time_point> t) {
  std::lock_guard lock(mu_);
  fixedTime_ = t;
  cache_.clear();
}

// Reads fixedTime_ and model_, so mu_ must be held. At 12:00:47 the newest sample is that of
// 12:00:30, and with a SampleLag of five minutes that of 11:55:30. A fixed time is returned as it
// is, neither rounded nor delayed.
std::chrono::system_clock::time_point Inventory::sampleTime() const {
  if (fixedTime_) return *fixedTime_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return TimePoint(secs - secs % kSampleInterval) - model_.SampleLag;
}

// Called with mu_ held. StopAfterListed is cleared once it has taken effect, so the LPAR stops a
// single time and can be started again. If it belongs to another system, nothing changes and the
// wish stays pending.
void Inventory::stopListedLPAR(const std::string& system_uuid) {
  for (SimSystem& s : model_.Systems) {
    if (s.UUID != system_uuid) continue;
    for (SimLPAR& l : s.LPARs) {
      if (l.UUID != model_.StopAfterListed) continue;
      stopLPAR(l, "not activated");
      model_.StopAfterListed.clear();
      modelChanged();
      return;
    }
  }
}

// Called with mu_ held after a change to the model. Pointers returned by cached and positions kept
// in lparIndex_ are invalid from here on.
void Inventory::modelChanged() {
  cache_.clear();
  lparIndex_.clear();
}

// Called with mu_ held. Bodies are cached until the model changes or, without
// a fixed time, until the next 30 s sample; nullptr when `make` has no body.
Inventory::CachedBody* Inventory::cached(
    const std::string& key, const std::function<std::optional<std::string>()>& make) {
  // A new sample time empties the whole cache, inventory feeds included, which also bounds the
  // memory that old documents take. A changed SampleLag shows up here too.
  int64_t bucket = std::chrono::duration_cast<std::chrono::seconds>(
                       sampleTime().time_since_epoch()).count();
  if (bucket != cacheBucket_) {
    cache_.clear();
    cacheBucket_ = bucket;
  }
  if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
  std::optional<std::string> body = make();
  // A missing body is not remembered, so `make` runs again on the next request. It runs with mu_
  // held and must not lock it. The pointer returned otherwise survives later insertions, but not a
  // clearing of the cache.
  if (!body) return nullptr;
  return &cache_.emplace(key, CachedBody{std::move(*body), nullptr}).first->second;
}

// Called with mu_ held. A linear search per document costs more than the
// whole answer at thousands of LPARs.
const SimLPAR* Inventory::lparByUUID(std::string_view uuid, const SimSystem** owner) {
  // An empty index means that the model has changed or was never indexed. Positions are stored
  // rather than pointers, and if two LPARs shared a UUID the first would win, as emplace keeps an
  // existing entry.
  if (lparIndex_.empty()) {
    for (size_t i = 0; i < model_.Systems.size(); ++i) {
      for (size_t j = 0; j < model_.Systems[i].LPARs.size(); ++j) {
        lparIndex_.emplace(model_.Systems[i].LPARs[j].UUID, std::make_pair(i, j));
      }
    }
  }
  auto it = lparIndex_.find(std::string(uuid));
  // `owner` is left untouched on a miss, so callers test the returned pointer first. Both pointers
  // lead into model_ and hold only while mu_ is held and the model stays unchanged.
  if (it == lparIndex_.end()) return nullptr;
  *owner = &model_.Systems[it->second.first];
  return &(*owner)->LPARs[it->second.second];
}

// Returns a copy, which the caller can keep after the lock is released and the cache entry is
// gone.
std::optional<std::string> Inventory::bodyOf(const CachedBody* c) {
  if (!c) return std::nullopt;
  return c->body;
}

namespace {

const SimSystem* findSystem(const HMCModel& m, std::string_view uuid) {
  for (const SimSystem& s : m.Systems) {
    if (s.UUID == uuid) return &s;
  }
  return nullptr;
}

const SimLPAR* findLPAR(const SimSystem& s, std::string_view uuid) {
  for (const SimLPAR& l : s.LPARs) {
    if (l.UUID == uuid) return &l;
  }
  return nullptr;
}

}  // namespace

std::string Inventory::ManagedSystemFeed() {
  std::lock_guard lock(mu_);
  // The key is the one Serve uses for this feed, so both share one written body. The result can be
  // dereferenced unchecked because this `make` always returns a body.
  return cached("ms", [&] { return std::optional<std::string>(writeManagedSystemFeed(model_)); })->body;
}

// Like the other body methods, this one ignores faults, and it does not trigger StopAfterListed;
// only Serve does both.
std::optional<std::string> Inventory::LPARFeed(const std::string& system_uuid) {
  std::lock_guard lock(mu_);
  return bodyOf(cached("lpars/" + system_uuid, [&]() -> std::optional<std::string> {
    const SimSystem* s = findSystem(model_, system_uuid);
    if (!s) return std::nullopt;
    return writeLPARFeed(*s);
  }));
}

std::optional<std::string> Inventory::SystemPCMFeed(const std::string& system_uuid) {
  std::lock_guard lock(mu_);
  return bodyOf(cached("pcmfeed/" + system_uuid, [&]() -> std::optional<std::string> {
    const SimSystem* s = findSystem(model_, system_uuid);
    if (!s) return std::nullopt;
    return writeSystemPCMFeed(*s, sampleTime());
  }));
}

std::optional<std::string> Inventory::LPARPCMFeed(const std::string& system_uuid,
                                                  const std::string& lpar_uuid) {
  std::lock_guard lock(mu_);
  // The LPAR is looked up within the given system, so a valid UUID under the wrong system yields
  // nullopt.
  return bodyOf(cached("pcmfeed/" + system_uuid + "/" + lpar_uuid, [&]() -> std::optional<std::string> {
    const SimSystem* s = findSystem(model_, system_uuid);
    const SimLPAR* l = s ? findLPAR(*s, lpar_uuid) : nullptr;
    if (!l) return std::nullopt;
    return writeLPARPCMFeed(*s, *l, sampleTime());
  }));
}

// Written anew on each call, without the cache, unlike the documents Serve hands out.
std::optional<std::string> Inventory::SystemPCMDocument(const std::string& system_uuid) {
  std::lock_guard lock(mu_);
  const SimSystem* s = findSystem(model_, system_uuid);
  if (!s) return std::nullopt;
  return writeSystemPCMDocument(*s, samples_, sampleTime(), false);
}

std::optional<std::string> Inventory::LPARPCMDocument(const std::string& lpar_uuid) {
  std::lock_guard lock(mu_);
  const SimSystem* s = nullptr;
  const SimLPAR* l = lparByUUID(lpar_uuid, &s);
  if (!l) return std::nullopt;
  return writeLPARPCMDocument(*s, *l, samples_, sampleTime(), false);
}

std::optional<std::string> Inventory::Preferences(const std::string& system_uuid) {
  std::lock_guard lock(mu_);
  const SimSystem* s = findSystem(model_, system_uuid);
  if (!s) return std::nullopt;
  return writePreferences(*s);
}

std::optional<std::string> Inventory::EnergyFeed(const std::string& system_uuid) {
  std::lock_guard lock(mu_);
  const SimSystem* s = findSystem(model_, system_uuid);
  // An unknown system and one without energy data look the same to the caller; Serve tells them
  // apart as 404 and 204.
  if (!s || !s->Energy) return std::nullopt;
  return writeEnergyFeed(*s, sampleTime());
}

std::optional<std::string> Inventory::EnergyDocument(const std::string& system_uuid) {
  std::lock_guard lock(mu_);
  const SimSystem* s = findSystem(model_, system_uuid);
  if (!s || !s->Energy) return std::nullopt;
  return writeEnergyDocument(*s, *s->Energy, sampleTime());
}

std::string Inventory::ManagementConsole() {
  std::lock_guard lock(mu_);
  return writeManagementConsole(model_);
}

// Matches the path from the exact names to the longer patterns and hands each hit to `answer`. The
// lock is held for the whole request, so body, fault and ETag belong to one state of the model.
// nullopt means that the path is not one of these, 404 that the entity is unknown.
std::optional<SimResponse> Inventory::Serve(const SimRequest& req) {
  constexpr std::string_view kUOM = "/rest/api/uom/ManagedSystem";
  constexpr std::string_view kPCM = "/rest/api/pcm/ManagedSystem/";
  constexpr std::string_view kDocs = "/rest/api/pcm/ProcessedMetrics/";
  const std::string atom = "application/atom+xml";
  if (req.method != "GET") return std::nullopt;
  const std::string& path = req.path;
  std::lock_guard lock(mu_);

  auto answer = [&](const std::string& uuid, Resource where, const std::string& type,
                    const std::function<std::optional<std::string>()>& make,
                    const std::string& key) -> SimResponse {
    // The body is made before the fault is looked up: an unknown entity answers 404 even with a
    // fault set for it, and kTruncated needs the real text. Faulty answers leave with neither a
    // gzip form nor an ETag.
    CachedBody* c = cached(key, make);
    if (!c) return {404, "text/html", "<html><body>Not Found</body></html>"};
    if (auto f = faults_.find({uuid, where}); f != faults_.end()) {
      return faultAnswer(f->second, c->body, type);
    }
    // Compressed once per body, not per request: at thousands of LPARs the
    // compression would cost the simulator more than the exporter spends.
    if (!c->gzipped) c->gzipped = std::make_shared<const std::string>(GzipCompress(c->body));
    SimResponse r{200, type, c->body};
    // GzipCompress returns an empty string on failure; the answer then offers the plain body only.
    // The shared pointer keeps the compressed form alive for the response when the cache is
    // cleared meanwhile.
    if (!c->gzipped->empty()) r.gzipped = c->gzipped;
    // The inventory documents carry an ETag, as an HMC's do; each PCM
    // sample is new, and its feeds and documents are read whole.
    if (where == Resource::kSystemList || where == Resource::kLPARList ||
        where == Resource::kPreferences || where == Resource::kManagementConsole) {
      if (c->etag.empty()) {
        // The tag depends on the text alone, so a body written again unchanged after the cache was
        // emptied keeps its tag within one run of the program.
        c->etag = fmt::format("\"{:016x}-{:x}\"", std::hash<std::string>{}(c->body), c->body.size());
      }
      r.etag = c->etag;
    }
    return r;
  };

  if (path == "/rest/api/uom/ManagementConsole") {
    return answer("", Resource::kManagementConsole, atom,
                  [&] { return std::optional<std::string>(writeManagementConsole(model_)); }, "mc");
  }
  if (path == kUOM) {
    return answer("", Resource::kSystemList, atom,
                  [&] { return std::optional<std::string>(writeManagedSystemFeed(model_)); }, "ms");
  }
  // The added slash keeps out paths that merely start with the same letters, such as
  // "/rest/api/uom/ManagedSystemX".
  if (hasPrefix(path, std::string(kUOM) + "/")) {
    // /rest/api/uom/ManagedSystem/{sys}/LogicalPartition
    std::string_view rest = std::string_view(path).substr(kUOM.size() + 1);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash) != "/LogicalPartition") {
      return std::nullopt;
    }
    std::string sys(rest.substr(0, slash));
    SimResponse listed = answer(sys, Resource::kLPARList, atom, [&]() -> std::optional<std::string> {
      const SimSystem* s = findSystem(model_, sys);
      if (!s) return std::nullopt;
      return writeLPARFeed(*s);
    }, "lpars/" + sys);
    // `listed` already holds its own copy of the feed, so this client still sees the LPAR running
    // and the next one sees it stopped. Stopping it earlier would change the body being served.
    if (listed.status == 200 && !model_.StopAfterListed.empty()) stopListedLPAR(sys);
    return listed;
  }
  if (samples_ == kHMCHistory) {
    // Runs with mu_ held, so serveHistory must not lock it. Requests it does not take go on to the
    // routes below.
    if (auto r = serveHistory(req)) return r;
  }
  if (hasPrefix(path, kPCM)) {
    // {sys}/ProcessedMetrics or {sys}/LogicalPartition/{lpar}/ProcessedMetrics
    std::string_view rest = std::string_view(path).substr(kPCM.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string sys(rest.substr(0, slash));
    rest.remove_prefix(slash);
    if (rest == "/preferences") {
      return answer(sys, Resource::kPreferences, atom, [&]() -> std::optional<std::string> {
        const SimSystem* s = findSystem(model_, sys);
        if (!s) return std::nullopt;
        return writePreferences(*s);
      }, "prefs/" + sys);
    }
    // The energy feed shares its path with the processed metrics and differs only in the query, so
    // it has to be tested before the plain route.
    if (rest == "/ProcessedMetrics" && req.query.find("Type=Energy") != std::string::npos) {
      // A system without energy data has an empty feed: 204, as an HMC answers.
      const SimSystem* s = findSystem(model_, sys);
      // With a fault set the request goes on to `answer`, so that a system without energy data can
      // show the fault too. An unknown system also goes on and gets its 404 there.
      if (s && !s->Energy && !faults_.count({sys, Resource::kEnergyFeed})) {
        return SimResponse{204, "", ""};
      }
      return answer(sys, Resource::kEnergyFeed, atom, [&]() -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return writeEnergyFeed(*s, sampleTime());
      }, "energyfeed/" + sys);
    }
    if (rest == "/ProcessedMetrics") {
      return answer(sys, Resource::kPCMFeed, atom, [&]() -> std::optional<std::string> {
        const SimSystem* s = findSystem(model_, sys);
        if (!s) return std::nullopt;
        return writeSystemPCMFeed(*s, sampleTime());
      }, "pcmfeed/" + sys);
    }
    constexpr std::string_view kLP = "/LogicalPartition/";
    constexpr std::string_view kTail = "/ProcessedMetrics";
    // A length of exactly prefix plus tail would leave an empty LPAR UUID, and a shorter one would
    // make the two overlap; both are turned away before the substr below subtracts the lengths.
    if (!hasPrefix(rest, kLP) || rest.size() <= kLP.size() + kTail.size() ||
        rest.substr(rest.size() - kTail.size()) != kTail) {
      return std::nullopt;
    }
    std::string lpar(rest.substr(kLP.size(), rest.size() - kLP.size() - kTail.size()));
    // The fault is looked up by the LPAR's UUID, so a fault on the system's own feed leaves its
    // LPARs' feeds intact.
    return answer(lpar, Resource::kPCMFeed, atom, [&]() -> std::optional<std::string> {
      const SimSystem* s = findSystem(model_, sys);
      const SimLPAR* l = s ? findLPAR(*s, lpar) : nullptr;
      if (!l) return std::nullopt;
      return writeLPARPCMFeed(*s, *l, sampleTime());
    }, "pcmfeed/" + sys + "/" + lpar);
  }
  if (hasPrefix(path, kDocs)) {
    // ManagedSystem_{uuid}_{from}_{to}_30.json or LogicalPartition_{uuid}_...
    std::string name = decodePlus(std::string_view(path).substr(kDocs.size()));
    const std::string json = "application/json";
    constexpr std::string_view kEnergy = "EnergyMetrics_ManagedSystem_";
    if (hasPrefix(name, kEnergy)) {
      const std::string_view rest = std::string_view(name).substr(kEnergy.size());
      const std::string uuid(rest.substr(0, rest.find('_')));
      const SimSystem* s = findSystem(model_, uuid);
      const TimePoint now = sampleTime();
      // The full name is compared, so only documents of the two newest samples are found: at
      // 12:00:47 those of 12:00:30 and 12:00:00.
      for (TimePoint at : {now, now - kSampleInterval}) {
        if (s && s->Energy && name == energyDocumentName(*s, at)) {
          return answer(uuid, Resource::kEnergyDocument, json, [&] {
            return std::optional<std::string>(writeEnergyDocument(*s, *s->Energy, at));
          }, "energydoc/" + name);
        }
      }
      return SimResponse{404, "text/html", "<html><body>Not Found</body></html>"};
    }
    // The UUID sits between the first two underscores.
    size_t a = name.find('_');
    size_t b = a == std::string::npos ? a : name.find('_', a + 1);
    // For "ManagedSystem_abc_..." a is 13 and b is 17, which gives the three characters from 14
    // on. With fewer than two underscores the UUID is empty, and the request normally ends in the
    // 404 below.
    std::string uuid = b == std::string::npos ? "" : name.substr(a + 1, b - a - 1);
    const SimSystem* s = findSystem(model_, uuid);
    const SimSystem* owner = nullptr;
    const SimLPAR* l = lparByUUID(uuid, &owner);
    // Like an HMC, the documents of the previous sample stay available: a
    // feed read just before a new sample still links to something.
    const TimePoint now = sampleTime();
    for (TimePoint at : {now, now - kSampleInterval}) {
      // Together with the two times this gives up to four names per entity: for each sample the
      // current document and the older one that a feed also links to.
      for (bool stale : {false, true}) {
        if (s && name == systemDocumentName(*s, at, stale)) {
          return answer(uuid, Resource::kPCMDocument, json, [&] {
            return std::optional<std::string>(writeSystemPCMDocument(*s, samples_, at, stale));
          }, "doc/" + name);
        }
        if (l && name == lparDocumentName(*l, at, stale)) {
          // `make` captures `at` and `stale` by reference, which works because `answer` runs it at
          // once and does not keep it.
          return answer(uuid, Resource::kPCMDocument, json, [&] {
            return std::optional<std::string>(writeLPARPCMDocument(*owner, *l, samples_, at, stale));
          }, "doc/" + name);
        }
      }
    }
    // The prefix belongs to this handler, so an outdated or misspelt name is answered with 404
    // instead of nullopt.
    return SimResponse{404, "text/html", "<html><body>Not Found</body></html>"};
  }
  return std::nullopt;
}

RouteHandler MakeInventoryHandler(std::shared_ptr<Inventory> inventory) {
  // The handler shares ownership, so the inventory lives as long as the handler does, and whoever
  // else holds it can change the model or its faults between requests.
  return [inventory](const SimRequest& req) { return inventory->Serve(req); };
}

}  // namespace vantrel::hmcsim
