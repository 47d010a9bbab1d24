// The inventory and processed-metrics readers through the real client (TLS,
// session) against the simulated HMC serving a generated inventory: every
// record is checked against the generator's own model, and the no-data and
// error statuses of each request are told apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/hmc/client.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/pcm.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/simulated_hmc_fixture.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;
using hmcsim::FaultKind;
using hmcsim::Resource;

// GoogleTest builds a new fixture object and runs SetUp before each test, so StartHMC is called
// again for each of them. The names client, ctx, inv and sim that the tests use are inherited from
// the base class.
class SimulatedHMC : public SimulatedHMCTest {
 protected:
  // The tests index into this inventory, so the sizes can't be cut freely:
  // ModelChangesShowInTheNextReads takes LPARs[1] and VIOS[0] of system 0, and
  // PoolsSRIOVAndAdaptersMatchTheModel fails unless some LPAR has SR-IOV ports and no virtual
  // Ethernet adapter.
  void SetUp() override {
    hmcsim::InventorySize size;
    size.systems = 2;
    size.vios_per_system = 2;
    size.lpars_per_system = 3;
    size.sriov_only_lpars = 1;
    StartHMC(42, size);
  }
};

// Every figure of a group, by its key, so that a counter added to a group is
// checked too.
template <class G>
void expectFigures(const G& want, const G& got) {
  // Each row of keysOf carries a pointer to member and a name, so one loop serves every group
  // type. Where the member is an optional, the comparison also tells an absent figure from a 0. A
  // mismatch prints the row's name and the loop goes on to the next figure.
  for (const auto& row : keysOf(want)) EXPECT_EQ(got.*row.member, want.*row.member) << row.name;
}

// Lists are compared by position, so the reader has to keep the order of the model. A failed
// ASSERT returns from this helper only; the calling test goes on with its next VIOS, and the trace
// names the one that failed.
void expectVIOS(const hmcsim::SimVIOS& w, const VIOSMetrics& g) {
  SCOPED_TRACE(w.Name);
  EXPECT_EQ(g.ID, w.ID);
  EXPECT_EQ(g.UUID, w.UUID);
  EXPECT_EQ(g.Name, w.Name);
  EXPECT_EQ(g.State, w.State);
  expectFigures(w.Processor.Units, g.Processor.Units);
  // The reader reports the maximum when the current count is 0, so the expected value follows the
  // same rule: current 0 with maximum 4 expects 4, current 2 with maximum 4 expects 2.
  EXPECT_EQ(g.Processor.VirtualProcessors, w.Processor.CurrentVirtualProcessors > 0
                                               ? w.Processor.CurrentVirtualProcessors
                                               : w.Processor.MaxVirtualProcessors);
  expectFigures(w.Memory, g.Memory);
  // The size check must stop the helper before the loop, because the loop indexes g with positions
  // taken from w and would run past the end of a shorter list. The other lists below follow the
  // same pattern.
  ASSERT_EQ(g.Network.size(), w.Network.size());
  for (size_t i = 0; i < w.Network.size(); ++i) {
    const auto& a = w.Network[i];
    const auto& b = g.Network[i];
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.Type, a.Type);
    EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
    expectFigures(a.Traffic, b.Traffic);
  }
  ASSERT_EQ(g.Shared.size(), w.Shared.size());
  for (size_t i = 0; i < w.Shared.size(); ++i) {
    const auto& a = w.Shared[i];
    const auto& b = g.Shared[i];
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
    EXPECT_EQ(b.BridgedAdapters, a.BridgedAdapters);
    // This is an ordered comparison. The reader gives VLAN ids ascending and without duplicates,
    // so the model has to hold them in that form too.
    EXPECT_EQ(b.VLANs, a.VLANs);
    expectFigures(a.Traffic, b.Traffic);
  }
  ASSERT_EQ(g.Storage.FCs.size(), w.FCs.size());
  for (size_t i = 0; i < w.FCs.size(); ++i) {
    const auto& a = w.FCs[i];
    const auto& b = g.Storage.FCs[i];
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.WWPN, a.WWPN);
    EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
    EXPECT_EQ(b.NumOfPorts, a.NumOfPorts);
    expectFigures(a.IO, b.IO);
    EXPECT_EQ(b.RunningSpeed, a.RunningSpeed);
  }
  ASSERT_EQ(g.Storage.VSCSIs.size(), w.VSCSIs.size());
  for (size_t i = 0; i < w.VSCSIs.size(); ++i) {
    const auto& a = w.VSCSIs[i];
    const auto& b = g.Storage.VSCSIs[i];
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.Type, a.Type);
    EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
    expectFigures(a.IO, b.IO);
  }
}

// Serves the LPAR side, where VIOSID is part of the comparison. The figures in w must already be
// what PCM reports, so expectLPARMetrics scales its adapters before it calls this.
void expectVSCSIs(const std::vector<VSCSIAdapter>& w, const std::vector<VSCSIAdapter>& g) {
  ASSERT_EQ(g.size(), w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(g[i].ID, w[i].ID);
    EXPECT_EQ(g[i].Type, w[i].Type);
    EXPECT_EQ(g[i].PhysicalLocation, w[i].PhysicalLocation);
    EXPECT_EQ(g[i].VIOSID, w[i].VIOSID);
    expectFigures(w[i].IO, g[i].IO);
  }
}

// Compares one LPAR of the model with its record. The expected figures pass through the
// simulator's own sample functions with the factor f, while identities, locations and link speeds
// are compared as the model holds them.
void expectLPARMetrics(const hmcsim::SimLPAR& w, const LPARMetrics& g) {
  SCOPED_TRACE(w.Name);
  // The model keeps a stopped partition's use and memory; PCM reports none.
  const double f = hmcsim::isRunning(w) ? 1 : 0;
  expectFigures(hmcsim::processorSample(w.Processor, f).Units, g.Processor.Units);
  // Unlike a VIOS, an LPAR gets no fallback to the maximum: a current count of 0 is expected as 0.
  // The count is also not scaled by f, so a stopped partition keeps it.
  EXPECT_EQ(g.Processor.VirtualProcessors, w.Processor.CurrentVirtualProcessors);
  expectFigures(hmcsim::lparMemory(w), g.Memory);
  ASSERT_EQ(g.Network.size(), w.Network.size());
  for (size_t i = 0; i < w.Network.size(); ++i) {
    const auto& a = w.Network[i];
    const auto& b = g.Network[i];
    EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
    EXPECT_EQ(b.VLANID, a.VLANID);
    EXPECT_EQ(b.VSwitchID, a.VSwitchID);
    EXPECT_EQ(b.VIOSID, a.VIOSID);
    EXPECT_EQ(b.SharedEthernetAdapterID, a.SharedEthernetAdapterID);
    expectFigures(hmcsim::trafficSample(a.Traffic, f), b.Traffic);
  }
  ASSERT_EQ(g.Storage.VFCs.size(), w.VFCs.size());
  for (size_t i = 0; i < w.VFCs.size(); ++i) {
    const auto& a = w.VFCs[i];
    const auto& b = g.Storage.VFCs[i];
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.WWPN, a.WWPN);
    EXPECT_EQ(b.WWPN2, a.WWPN2);
    EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
    EXPECT_EQ(b.PhysicalPortWWPN, a.PhysicalPortWWPN);
    EXPECT_EQ(b.VIOSID, a.VIOSID);
    expectFigures(hmcsim::ioSample(a.IO, f), b.IO);
    EXPECT_EQ(b.RunningSpeed, a.RunningSpeed);
  }
  // w is const and holds unscaled counters, so a copy takes the scaled ones. Only IO changes; the
  // ids, types and locations that expectVSCSIs compares stay those of the model.
  std::vector<VSCSIAdapter> vscsis = w.VSCSIs;
  for (VSCSIAdapter& a : vscsis) a.IO = hmcsim::ioSample(a.IO, f);
  expectVSCSIs(vscsis, g.Storage.VSCSIs);
}

// Walks from the system list to each system's metrics, its LPAR list and each LPAR's metrics. The
// later requests use the UUIDs that were read, not those of the model, so the test follows the
// same path as a real caller.
TEST_F(SimulatedHMC, RecordsMatchTheGeneratedModel) {
  // The snapshot is the reference for the whole test. Nothing here changes the inventory
  // afterwards, so the records read later must still agree with it.
  const hmcsim::HMCModel model = inv->Snapshot();
  Result<std::vector<ManagedSystem>> systems = ListManagedSystems(*client, ctx);
  ASSERT_TRUE(systems.ok()) << systems.error().message();
  ASSERT_EQ(systems->size(), model.Systems.size());
  for (size_t si = 0; si < model.Systems.size(); ++si) {
    const hmcsim::SimSystem& ws = model.Systems[si];
    const ManagedSystem& gs = (*systems)[si];
    SCOPED_TRACE(ws.Name);
    EXPECT_EQ(gs.UUID, ws.UUID);
    EXPECT_EQ(gs.Name, ws.Name);
    EXPECT_EQ(gs.State, ws.State);
    EXPECT_EQ(gs.MachineType, ws.MachineType);
    EXPECT_EQ(gs.Model, ws.Model);
    EXPECT_EQ(gs.SerialNumber, ws.SerialNumber);
    EXPECT_EQ(gs.ProcessorMode, ws.ProcessorMode);
    EXPECT_EQ(gs.FirmwareLevel, ws.FirmwareLevel);

    // The result has three outcomes: an error, success without a record, and success with one.
    // Both checks below are needed before the double dereference, which first opens the Result and
    // then the optional.
    Result<std::optional<SystemMetrics>> pcm = SystemProcessedMetrics(*client, ctx, gs.UUID);
    ASSERT_TRUE(pcm.ok()) << pcm.error().message();
    ASSERT_TRUE(pcm->has_value());
    const SystemMetrics& m = **pcm;
    // Only its presence is checked here; the tests of parseProcessedMetrics pin the exact text
    // that is taken from the document.
    EXPECT_FALSE(m.Timestamp.empty());
    expectFigures(ws.Processor, m.Processor);
    expectFigures(ws.Memory, m.Memory);
    ASSERT_EQ(m.VIOS.size(), ws.VIOS.size());
    for (size_t vi = 0; vi < ws.VIOS.size(); ++vi) expectVIOS(ws.VIOS[vi], m.VIOS[vi]);

    Result<std::vector<LogicalPartition>> lpars = ListLogicalPartitions(*client, ctx, gs.UUID);
    ASSERT_TRUE(lpars.ok()) << lpars.error().message();
    ASSERT_EQ(lpars->size(), ws.LPARs.size());
    for (size_t li = 0; li < ws.LPARs.size(); ++li) {
      const hmcsim::SimLPAR& wl = ws.LPARs[li];
      const LogicalPartition& gl = (*lpars)[li];
      SCOPED_TRACE(wl.Name);
      EXPECT_EQ(gl.UUID, wl.UUID);
      EXPECT_EQ(gl.Name, wl.Name);
      EXPECT_EQ(gl.ID, wl.ID);
      EXPECT_EQ(gl.State, wl.State);
      EXPECT_EQ(gl.Type, wl.Type);
      EXPECT_EQ(gl.OSType, wl.OSType);
      EXPECT_EQ(gl.OSVersion, wl.OSVersion);
      EXPECT_EQ(gl.LogicalSerial, wl.LogicalSerial);
      EXPECT_EQ(gl.ProcessorMode, wl.ProcessorMode);
      EXPECT_EQ(gl.SharingMode, wl.SharingMode);
      EXPECT_EQ(gl.MigrationState, wl.MigrationState);
      EXPECT_EQ(gl.BootMode, wl.BootMode);
      EXPECT_EQ(gl.KeylockPosition, wl.KeylockPosition);
      EXPECT_EQ(gl.SystemName, wl.SystemName);
      EXPECT_EQ(gl.ServicePartition, wl.ServicePartition);
      EXPECT_EQ(gl.Bootable, wl.Bootable);
      EXPECT_EQ(gl.RemoteRestartCapable, wl.RemoteRestartCapable);
      EXPECT_EQ(gl.UptimeSeconds, wl.UptimeSeconds);

      // The LPAR request names both the system and the partition. A stopped partition is still
      // expected to have a record, since has_value is asserted for every LPAR of the model
      // whatever its state.
      Result<std::optional<LPARMetrics>> lm = LPARProcessedMetrics(*client, ctx, gs.UUID, gl.UUID);
      ASSERT_TRUE(lm.ok()) << lm.error().message();
      ASSERT_TRUE(lm->has_value());
      expectLPARMetrics(wl, **lm);
    }
  }
}

// P is a physical or a logical SR-IOV port. The template needs nothing from it but the members
// Traffic and Errors, so both kinds share the comparison.
template <class P>
void expectSRIOVCounters(const P& w, const P& g) {
  expectFigures(w.Traffic, g.Traffic);
  expectFigures(w.Errors, g.Errors);
}

// Used for the ports of a VIOS and of an LPAR alike. ClientPartitionUUID is compared exactly as
// written, without changing case or dashes.
void expectLogicalPorts(const std::vector<SRIOVLogicalPort>& w,
                        const std::vector<SRIOVLogicalPort>& g) {
  ASSERT_EQ(g.size(), w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(g[i].DRCIndex, w[i].DRCIndex);
    EXPECT_EQ(g[i].PhysicalPortID, w[i].PhysicalPortID);
    EXPECT_EQ(g[i].PhysicalLocation, w[i].PhysicalLocation);
    EXPECT_EQ(g[i].VNICDeviceMode, w[i].VNICDeviceMode);
    EXPECT_EQ(g[i].ClientPartitionUUID, w[i].ClientPartitionUUID);
    expectSRIOVCounters(w[i], g[i]);
  }
}

// The figures beyond the first catalogue: pools (some without configured or
// borrowed units), firmware, SR-IOV on every level, VIOS trunk and physical
// storage adapters, weights; an SR-IOV-only LPAR; a VIOS port whose client
// is no LPAR of the system.
TEST_F(SimulatedHMC, PoolsSRIOVAndAdaptersMatchTheModel) {
  const hmcsim::HMCModel model = inv->Snapshot();
  // These flags gather over all systems and are only ever raised, so one occurrence anywhere in
  // the inventory is enough. They are checked once, after the loops.
  bool poolWithoutConfigured = false, sriovOnly = false, unknownClient = false;
  for (const hmcsim::SimSystem& ws : model.Systems) {
    SCOPED_TRACE(ws.Name);
    Result<std::optional<SystemMetrics>> pcm = SystemProcessedMetrics(*client, ctx, ws.UUID);
    ASSERT_TRUE(pcm.ok()) << pcm.error().message();
    ASSERT_TRUE(pcm->has_value());
    const SystemMetrics& m = **pcm;
    expectFigures(ws.Firmware, m.Firmware);
    EXPECT_EQ(m.VirtualPersistentMB, ws.VirtualPersistentMB);
    expectFigures(ws.PhysicalPool, m.PhysicalPool);
    ASSERT_EQ(m.SharedPools.size(), ws.SharedPools.size());
    for (size_t i = 0; i < ws.SharedPools.size(); ++i) {
      EXPECT_EQ(m.SharedPools[i].ID, ws.SharedPools[i].ID);
      EXPECT_EQ(m.SharedPools[i].Name, ws.SharedPools[i].Name);
      expectFigures(ws.SharedPools[i].Units, m.SharedPools[i].Units);
      // has_value is false only when the figure is absent; a pool that reports 0 configured units
      // does not raise the flag.
      poolWithoutConfigured |= !m.SharedPools[i].Units.ConfiguredUnits.has_value();
    }
    ASSERT_EQ(m.SRIOVAdapters.size(), ws.SRIOVAdapters.size());
    for (size_t a = 0; a < ws.SRIOVAdapters.size(); ++a) {
      EXPECT_EQ(m.SRIOVAdapters[a].DRCIndex, ws.SRIOVAdapters[a].DRCIndex);
      const auto& wp = ws.SRIOVAdapters[a].PhysicalPorts;
      const auto& gp = m.SRIOVAdapters[a].PhysicalPorts;
      ASSERT_EQ(gp.size(), wp.size());
      for (size_t p = 0; p < wp.size(); ++p) {
        EXPECT_EQ(gp[p].ID, wp[p].ID);
        EXPECT_EQ(gp[p].PhysicalLocation, wp[p].PhysicalLocation);
        expectSRIOVCounters(wp[p], gp[p]);
      }
    }
    ASSERT_EQ(m.VIOS.size(), ws.VIOS.size());
    for (size_t vi = 0; vi < ws.VIOS.size(); ++vi) {
      const hmcsim::SimVIOS& wv = ws.VIOS[vi];
      const VIOSMetrics& gv = m.VIOS[vi];
      EXPECT_EQ(gv.ProcessorShare.Weight, double(wv.Processor.Weight));
      EXPECT_EQ(gv.ProcessorShare.DonatedUnits, wv.Processor.DonatedUnits);
      // The SEAs' trunk adapters come first; the model's others last.
      ASSERT_GE(gv.VirtualEthernet.size(), wv.Trunks.size());
      // The model's trunks are matched against the tail of the list. With 5 adapters read and 3
      // trunks in the model, off is 2 and positions 2 to 4 are compared. The ASSERT_GE above keeps
      // the unsigned subtraction from wrapping round.
      const size_t off = gv.VirtualEthernet.size() - wv.Trunks.size();
      for (size_t t = 0; t < wv.Trunks.size(); ++t) {
        const VIOSVirtualEthernetAdapter& g = gv.VirtualEthernet[off + t];
        EXPECT_EQ(g.PhysicalLocation, wv.Trunks[t].PhysicalLocation);
        EXPECT_EQ(g.VLANID, wv.Trunks[t].VLANID);
        EXPECT_EQ(g.VSwitchID, wv.Trunks[t].VSwitchID);
        expectFigures(wv.Trunks[t].Traffic, g.Traffic);
      }
      expectLogicalPorts(wv.SRIOV, gv.SRIOV);
      for (const SRIOVLogicalPort& p : gv.SRIOV) {
        // Decides whether the port's client is an LPAR of this system. The two UUIDs may differ in
        // form, so the LPAR's loses its dashes and both are raised to upper case:
        // "07f43423-1949-4029-8015-48c492523860" becomes "07F4342319494029801548C492523860". The
        // cast to unsigned char is needed because toupper is undefined for negative values.
        bool known = false;
        for (const hmcsim::SimLPAR& l : ws.LPARs) {
          std::string u;
          for (char c : l.UUID) {
            if (c != '-') u += char(std::toupper(static_cast<unsigned char>(c)));
          }
          std::string c;
          for (char ch : p.ClientPartitionUUID) c += char(std::toupper(static_cast<unsigned char>(ch)));
          known |= u == c;
        }
        unknownClient |= !known;
      }
      ASSERT_EQ(gv.Storage.PhysicalAdapters.size(), wv.StorageAdapters.size());
      for (size_t i = 0; i < wv.StorageAdapters.size(); ++i) {
        const auto& a = wv.StorageAdapters[i];
        const auto& b = gv.Storage.PhysicalAdapters[i];
        EXPECT_EQ(b.ID, a.ID);
        EXPECT_EQ(b.Type, a.Type);
        EXPECT_EQ(b.PhysicalLocation, a.PhysicalLocation);
        expectFigures(a.IO, b.IO);
      }
    }
    for (const hmcsim::SimLPAR& wl : ws.LPARs) {
      SCOPED_TRACE(wl.Name);
      Result<std::optional<LPARMetrics>> lm = LPARProcessedMetrics(*client, ctx, ws.UUID, wl.UUID);
      ASSERT_TRUE(lm.ok()) << lm.error().message();
      ASSERT_TRUE(lm->has_value());
      const LPARMetrics& g = **lm;
      EXPECT_EQ(g.ProcessorShare.Weight, double(wl.Processor.Weight));
      EXPECT_EQ(g.ProcessorShare.DonatedUnits, wl.Processor.DonatedUnits);
      EXPECT_EQ(g.ProcessorShare.MaxVirtualProcessors, wl.Processor.MaxVirtualProcessors);
      expectLogicalPorts(wl.SRIOV, g.SRIOV);
      // Network holds the virtual Ethernet adapters only, so an LPAR with SR-IOV ports and an
      // empty Network is one that reaches the network through SR-IOV alone.
      sriovOnly |= g.Network.empty() && !g.SRIOV.empty();
    }
  }
  // Without these checks the comparisons above could pass on an inventory that has none of the
  // unusual cases, and the test would no longer cover them.
  EXPECT_TRUE(poolWithoutConfigured);
  EXPECT_TRUE(sriovOnly);
  EXPECT_TRUE(unknownClient);
}

// Changes the inventory behind a client that is already connected and expects the very next reads
// to show it, so neither side may answer from older data.
TEST_F(SimulatedHMC, ModelChangesShowInTheNextReads) {
  hmcsim::HMCModel model = inv->Snapshot();
  // s refers to the local copy taken before the changes. It therefore still lists the removed LPAR
  // and keeps the old count, which the checks below rely on.
  const hmcsim::SimSystem& s = model.Systems[0];
  const std::string removed = s.LPARs[1].UUID;
  ASSERT_TRUE(inv->RemoveLPAR(removed));
  const std::string added = inv->AddLPAR(0);
  // The ids are given out of order and with a duplicate on purpose: {7, 3, 7} has to come back as
  // {3, 7}.
  ASSERT_TRUE(inv->SetSEAVLANs(s.UUID, s.VIOS[0].ID, s.VIOS[0].Shared[0].ID, {7, 3, 7}));

  Result<std::vector<LogicalPartition>> lpars = ListLogicalPartitions(*client, ctx, s.UUID);
  ASSERT_TRUE(lpars.ok()) << lpars.error().message();
  std::vector<std::string> uuids;
  for (const LogicalPartition& l : *lpars) uuids.push_back(l.UUID);
  EXPECT_EQ(std::count(uuids.begin(), uuids.end(), removed), 0);
  EXPECT_EQ(std::count(uuids.begin(), uuids.end(), added), 1);
  // One LPAR was removed and one added, so the count equals that of the earlier snapshot.
  EXPECT_EQ(uuids.size(), s.LPARs.size());

  Result<std::optional<SystemMetrics>> pcm = SystemProcessedMetrics(*client, ctx, s.UUID);
  ASSERT_TRUE(pcm.ok() && pcm->has_value());
  EXPECT_EQ((*pcm)->VIOS[0].Shared[0].VLANs, (std::vector<int64_t>{3, 7}));

  // A partition that no longer exists is an error carrying status 404, not the success without a
  // record that stands for no data.
  Result<std::optional<LPARMetrics>> gone = LPARProcessedMetrics(*client, ctx, s.UUID, removed);
  ASSERT_FALSE(gone.ok());
  ASSERT_NE(gone.error().Find<APIError>(), nullptr);
  EXPECT_EQ(gone.error().Find<APIError>()->StatusCode, 404);
}

// The same status means different things by request. A 204 or 403 on the LPAR list or the feed is
// success with nothing in it; on the document, which is fetched after the feed has linked to it,
// it is an error with that status. Bodies that can't be parsed are errors without an APIError.
TEST_F(SimulatedHMC, NoDataAndErrorStatuses) {
  const hmcsim::HMCModel model = inv->Snapshot();
  const std::string sys = model.Systems[0].UUID;
  const std::string lpar = model.Systems[0].LPARs[0].UUID;
  struct Case {
    Resource where;
    FaultKind kind;
    bool wantError;
    int wantStatus;            // of the APIError, 0 when none
    const char* wantMessage;   // prefix of the error message, when not an APIError
  } cases[] = {
      {Resource::kLPARList, FaultKind::kNoContent, false, 0, nullptr},
      {Resource::kLPARList, FaultKind::kForbidden, false, 0, nullptr},
      {Resource::kLPARList, FaultKind::kServerError, true, 500, nullptr},
      {Resource::kLPARList, FaultKind::kTruncated, true, 0, "parsing the LogicalPartition Atom feed: "},
      {Resource::kPCMFeed, FaultKind::kNoContent, false, 0, nullptr},
      {Resource::kPCMFeed, FaultKind::kForbidden, false, 0, nullptr},
      {Resource::kPCMFeed, FaultKind::kServerError, true, 500, nullptr},
      {Resource::kPCMFeed, FaultKind::kMalformed, true, 0, "parsing the ProcessedMetrics Atom feed: "},
      {Resource::kPCMDocument, FaultKind::kNoContent, true, 204, nullptr},
      {Resource::kPCMDocument, FaultKind::kForbidden, true, 403, nullptr},
      {Resource::kPCMDocument, FaultKind::kTruncated, true, 0, "parsing the"},
      {Resource::kPCMDocument, FaultKind::kMalformed, true, 0, "parsing the"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.where) << "/" << int(c.kind));
    // Faults stay set until cleared. A feed fault left from an earlier row would end the read
    // before the document is requested, and the document rows would then test the wrong request.
    inv->ClearFaults();
    // A list row yields one outcome and a PCM row two, one for the system and one for the LPAR, so
    // both readers must treat a fault alike.
    std::vector<std::pair<bool, std::optional<Error>>> outcomes;  // (record or list, error)
    if (c.where == Resource::kLPARList) {
      inv->SetFault(sys, c.where, c.kind);
      auto r = ListLogicalPartitions(*client, ctx, sys);
      // An empty list counts as no record. r->empty() is evaluated only on success, and the error
      // is taken only on failure.
      outcomes.push_back({r.ok() && !r->empty(), r.ok() ? std::nullopt : std::optional(r.error())});
    } else {
      // Faults are keyed by UUID and the two reads below ask for different ones, so each needs its
      // own.
      inv->SetFault(sys, c.where, c.kind);
      inv->SetFault(lpar, c.where, c.kind);
      auto rs = SystemProcessedMetrics(*client, ctx, sys);
      outcomes.push_back({rs.ok() && rs->has_value(), rs.ok() ? std::nullopt : std::optional(rs.error())});
      auto rl = LPARProcessedMetrics(*client, ctx, sys, lpar);
      outcomes.push_back({rl.ok() && rl->has_value(), rl.ok() ? std::nullopt : std::optional(rl.error())});
    }
    for (const auto& [gotRecord, err] : outcomes) {
      EXPECT_FALSE(gotRecord);
      // An ASSERT here ends the whole test, so later rows are not tried. It also guards the code
      // below, which runs only for rows that expect an error.
      ASSERT_EQ(err.has_value(), c.wantError) << (err ? err->message() : "");
      if (!err) continue;
      const APIError* api = err->Find<APIError>();
      // A non-zero wantStatus requires an APIError in the error; 0 requires that there is none and
      // that the text starts with wantMessage. rfind with position 0 is a starts-with test. Rows
      // with a null wantMessage expect no error or a status, so they don't reach it.
      if (c.wantStatus != 0) {
        ASSERT_NE(api, nullptr) << err->message();
        EXPECT_EQ(api->StatusCode, c.wantStatus);
      } else {
        EXPECT_EQ(api, nullptr) << err->message();
        EXPECT_EQ(err->message().rfind(c.wantMessage, 0), 0u) << err->message();
      }
    }
  }
  // A managed-system list answered 403 is an error, not an empty list.
  inv->ClearFaults();
  inv->SetFault("", Resource::kSystemList, FaultKind::kForbidden);
  auto ms = ListManagedSystems(*client, ctx);
  ASSERT_FALSE(ms.ok());
  ASSERT_NE(ms.error().Find<APIError>(), nullptr);
  EXPECT_EQ(ms.error().Find<APIError>()->StatusCode, 403);
}

TEST_F(SimulatedHMC, FeedQueryAndDocumentPath) {
  const hmcsim::HMCModel model = inv->Snapshot();
  const std::string sys = model.Systems[0].UUID;
  // Requests made before this point, such as those of the session, must not count towards the
  // totals below.
  sim->ResetCounters();
  auto r = SystemProcessedMetrics(*client, ctx, sys);
  ASSERT_TRUE(r.ok()) << r.error().message();
  hmcsim::Counters c = sim->GetCounters();
  // One feed, one document: the newest, fetched with its "+" from this HMC
  // although the link names another host.
  EXPECT_EQ(c.Requests("GET /rest/api/pcm/ManagedSystem/" + sys + "/ProcessedMetrics"), 1);
  std::string doc;
  // Picks the full key of the document request. If none was made, doc stays empty and the search
  // for the file name below fails.
  for (const auto& [key, n] : c.requests) {
    if (key.starts_with("GET /rest/api/pcm/ProcessedMetrics/")) doc = key;
  }
  EXPECT_NE(doc.find("+0200_30.json"), std::string::npos) << doc;
  // The argument is shorter than the key found above, so it counts by prefix. A second document,
  // whatever its name, would make this 2.
  EXPECT_EQ(c.Requests("GET /rest/api/pcm/ProcessedMetrics/"), 1);
}

}  // namespace
}  // namespace vantrel::hmc
