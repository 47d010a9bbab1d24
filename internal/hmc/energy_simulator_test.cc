// The preferences, energy and ManagementConsole readers through the real
// client (TLS, session) against the simulated HMC: records against the
// generator's model, no data told apart from errors, and no request that
// could change the HMC.
#include <gtest/gtest.h>

#include "internal/hmc/client.h"
#include "internal/hmc/energy.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/managementconsole.h"
#include "internal/hmc/pcm.h"
#include "internal/hmc/preferences.h"
#include "internal/hmc/transport.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/simulated_hmc_fixture.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;
using hmcsim::FaultKind;
using hmcsim::Resource;

// Every test starts its own simulated HMC through the base's StartHMC. The tests then work from
// two ends: `inv` and `sim` give the model, set faults and count requests, while `client` with
// `ctx` does the reading.
class EnergySimulatedHMC : public SimulatedHMCTest {
 protected:
  void SetUp() override {
    hmcsim::InventorySize size;
    // The tests below rest on this number and order. One of the four states has data, so the model
    // test expects 1 system with energy and 3 without, and other tests take Systems[0] as the one
    // with data.
    size.systems = 4;  // energy on with data, off, on without data, not capable
    size.vios_per_system = 1;
    size.lpars_per_system = 1;
    StartHMC(9, size);
  }
};

TEST_F(EnergySimulatedHMC, PreferencesEnergyAndConsoleMatchTheModel) {
  const hmcsim::HMCModel model = inv->Snapshot();
  int withEnergy = 0, without = 0;
  for (const hmcsim::SimSystem& s : model.Systems) {
    SCOPED_TRACE(s.Name);
    Result<PCMPreferences> p = SystemPCMPreferences(*client, ctx, s.UUID);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->EnergyMonitoringCapable, s.EnergyMonitoringCapable);
    EXPECT_EQ(p->EnergyMonitorEnabled, s.EnergyMonitorEnabled);

    Result<std::optional<EnergyMetrics>> e = SystemEnergyMetrics(*client, ctx, s.UUID);
    ASSERT_TRUE(e.ok()) << e.error().message();
    // Off, on without data and not capable all read as ok() with an empty optional, so the energy
    // reader alone can't tell them apart; the two preference flags compared above can. The
    // assertion ends the test before `*e` would be dereferenced empty.
    ASSERT_EQ(e->has_value(), s.Energy.has_value());
    if (!s.Energy) {
      ++without;
      continue;
    }
    ++withEnergy;
    EXPECT_EQ((*e)->PowerWatts, s.Energy->PowerWatts);
    // Whole tuples in a vector let one comparison check the number of sensors, their order and all
    // four fields.
    std::vector<std::tuple<std::string, std::string, std::string, double>> want, got;
    // The kinds are listed in the order in which energySample joins its arrays: inlet, cpu,
    // baseboard. Within a kind the order of the document counts, so changing either order fails
    // the comparison.
    for (const auto& [kind, list] : {std::pair{"inlet", &s.Energy->Inlet},
                                     std::pair{"cpu", &s.Energy->CPU},
                                     std::pair{"baseboard", &s.Energy->Baseboard}}) {
      for (const hmcsim::SimSensor& t : *list) {
        want.emplace_back(kind, t.EntityID, t.EntityInstance, t.Celsius);
      }
    }
    for (const TemperatureReading& t : (*e)->Temperatures) {
      // A sensor without a "temperatureReading" key would have no value here, and the dereference
      // below needs one.
      ASSERT_TRUE(t.Celsius.has_value());
      got.emplace_back(t.Kind, t.Sensor, t.Instance, *t.Celsius);
    }
    EXPECT_EQ(got, want);
  }
  // Without these counts a model that had lost its energy data would still pass, since the loop
  // would compare nothing but empty records.
  EXPECT_EQ(withEnergy, 1);
  EXPECT_EQ(without, 3);

  Result<ManagementConsole> mc = GetManagementConsole(*client, ctx);
  ASSERT_TRUE(mc.ok()) << mc.error().message();
  EXPECT_EQ(mc->Name, model.Console.Name);  // written with a line break after it
  EXPECT_EQ(mc->MachineType, model.Console.MachineType);
  EXPECT_EQ(mc->Model, model.Console.Model);
  EXPECT_EQ(mc->SerialNumber, model.Console.SerialNumber);
  EXPECT_EQ(mc->Version, std::to_string(model.Console.Version) + "." +
                             std::to_string(model.Console.Release) + "." +
                             std::to_string(model.Console.Maintenance));
  EXPECT_EQ(mc->ServicePackName, model.Console.ServicePack);
}

TEST_F(EnergySimulatedHMC, NoDataAndErrorStatuses) {
  const std::string sys = inv->Snapshot().Systems[0].UUID;  // the one with energy
  // An error wanted with status 0 is a parsing failure: no APIError, and a message that begins
  // with "parsing the ". A 204 means different things by place: on the feed it is no data, but
  // once the feed has named a document, a 204 for that document is an error that keeps its status.
  // Likewise 403 is no data on the feed and an error on the preferences.
  struct Case {
    Resource where;
    FaultKind kind;
    bool wantError;
    int wantStatus;  // of the APIError, 0 when none
  } cases[] = {
      {Resource::kEnergyFeed, FaultKind::kNoContent, false, 0},
      {Resource::kEnergyFeed, FaultKind::kForbidden, false, 0},
      {Resource::kEnergyFeed, FaultKind::kServerError, true, 500},
      {Resource::kEnergyFeed, FaultKind::kMalformed, true, 0},
      {Resource::kEnergyDocument, FaultKind::kNoContent, true, 204},
      {Resource::kEnergyDocument, FaultKind::kServerError, true, 500},
      {Resource::kEnergyDocument, FaultKind::kTruncated, true, 0},
      {Resource::kPreferences, FaultKind::kServerError, true, 500},
      {Resource::kPreferences, FaultKind::kForbidden, true, 403},
      {Resource::kPreferences, FaultKind::kMalformed, true, 0},
      {Resource::kManagementConsole, FaultKind::kServerError, true, 500},
      {Resource::kManagementConsole, FaultKind::kTruncated, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.where) << "/" << int(c.kind));
    // One fault at a time: a feed still malformed from an earlier case would end the read before
    // the document is requested, and the document's cases would test the wrong failure.
    inv->ClearFaults();
    inv->SetFault(c.where == Resource::kManagementConsole ? "" : sys, c.where, c.kind);
    // The three readers return different Result types, so the error is copied out of each and the
    // checks below serve them all.
    std::optional<Error> err;
    if (c.where == Resource::kPreferences) {
      auto r = SystemPCMPreferences(*client, ctx, sys);
      if (!r.ok()) err = r.error();
    } else if (c.where == Resource::kManagementConsole) {
      auto r = GetManagementConsole(*client, ctx);
      if (!r.ok()) err = r.error();
    } else {
      auto r = SystemEnergyMetrics(*client, ctx, sys);
      if (r.ok()) {
        // The table's energy cases that want no error are the no-data ones, so success with a
        // record would mean that the fault never took effect.
        EXPECT_FALSE(r->has_value());
      } else {
        err = r.error();
      }
    }
    ASSERT_EQ(err.has_value(), c.wantError) << (err ? err->message() : "");
    if (!err) continue;
    const APIError* api = err->Find<APIError>();
    if (c.wantStatus != 0) {
      ASSERT_NE(api, nullptr) << err->message();
      EXPECT_EQ(api->StatusCode, c.wantStatus);
    } else {
      EXPECT_EQ(api, nullptr) << err->message();
      // rfind from position 0 can match only at the start, which makes this a test of the prefix.
      EXPECT_EQ(err->message().rfind("parsing the ", 0), 0u) << err->message();
    }
  }
}

TEST_F(EnergySimulatedHMC, EnergyFeedQueryAndDocument) {
  const std::string sys = inv->Snapshot().Systems[0].UUID;
  // Dropping what was counted so far makes the figures below those of a single read.
  sim->ResetCounters();
  ASSERT_TRUE(SystemEnergyMetrics(*client, ctx, sys).ok());
  hmcsim::Counters c = sim->GetCounters();
  // The key stops before the query; the request itself goes on with "?Type=Energy&NoOfSamples=1".
  const std::string feed = "GET /rest/api/pcm/ManagedSystem/" + sys + "/ProcessedMetrics";
  EXPECT_EQ(c.Requests(feed), 1);
  EXPECT_EQ(c.Requests("GET /rest/api/pcm/ProcessedMetrics/EnergyMetrics_ManagedSystem_" + sys), 1);
}

// Sends one request of `method`, as a client that writes would; the status,
// or 0 when the exchange failed.
long send(const hmcsim::Simulator& sim, const char* method, const std::string& path) {
  // This goes around the client, with a transport of its own that lasts for one request and no
  // session header. Any status will do, as the caller checks only that an answer came.
  TransportOptions opts;
  opts.host = "localhost";
  opts.port = sim.Port();
  opts.ca_file = sim.CAFile();
  opts.timeout = Duration(10s);
  opts.max_body = 1 << 20;
  Transport t(opts);
  auto r = t.Do(Context::Background(), HTTPRequest{method, path, {"Content-Type: application/xml"}, "<x/>"});
  return r ? r->status : 0;
}

// Reading everything sends no request that could change the HMC; the
// simulator does count one that would.
TEST_F(EnergySimulatedHMC, ReadingWritesNothing) {
  const hmcsim::HMCModel model = inv->Snapshot();
  for (const hmcsim::SimSystem& s : model.Systems) {
    ASSERT_TRUE(SystemPCMPreferences(*client, ctx, s.UUID).ok());
    ASSERT_TRUE(SystemEnergyMetrics(*client, ctx, s.UUID).ok());
    ASSERT_TRUE(SystemProcessedMetrics(*client, ctx, s.UUID).ok());
  }
  ASSERT_TRUE(GetManagementConsole(*client, ctx).ok());
  ASSERT_TRUE(ListManagedSystems(*client, ctx).ok());
  // Logging off comes before the counters are read, so that it is counted too. A single logon for
  // all the reads shows that they shared one session.
  ASSERT_TRUE(client->Logoff(ctx).ok());
  hmcsim::Counters c = sim->GetCounters();
  EXPECT_EQ(c.writes, 0);
  EXPECT_EQ(c.logons, 1);
  EXPECT_EQ(c.logoffs, 1);

  // A counter that never moved would also have shown 0 writes above. One request of each method
  // must bring it from 0 to exactly 3, and a non-zero status shows that each exchange was
  // completed.
  for (const char* m : {"POST", "PUT", "DELETE"}) {
    EXPECT_NE(send(*sim, m, "/rest/api/pcm/ManagedSystem/" + model.Systems[0].UUID + "/preferences"), 0);
  }
  EXPECT_EQ(sim->GetCounters().writes, 3);
}

}  // namespace
}  // namespace vantrel::hmc
