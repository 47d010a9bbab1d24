// Conditional inventory reads through the real client against the simulated
// HMC: which reads carry If-None-Match, what a 304 gives back, and what makes
// the next read a plain one again.
#include "internal/hmc/kept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/managementconsole.h"
#include "internal/hmc/pcm.h"
#include "internal/hmc/preferences.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/simulated_hmc_fixture.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kSystemsPath[] = "/rest/api/uom/ManagedSystem";

class ConditionalReads : public SimulatedHMCTest {
 protected:
  void SetUp() override {
    hmcsim::InventorySize size;
    size.systems = 2;
    size.vios_per_system = 1;
    size.lpars_per_system = 2;
    StartHMC(5, size);
  }

  // The If-None-Match of the last GET of path; "" when it had none.
  std::string ifNoneMatch(const std::string& path) const {
    const hmcsim::Counters c = sim->GetCounters();
    auto it = c.last_headers.find("GET " + path);
    if (it == c.last_headers.end()) return "(no request)";
    auto h = it->second.find("if-none-match");
    return h == it->second.end() ? "" : h->second;
  }
  int64_t notModified(const std::string& path) const {
    const hmcsim::Counters c = sim->GetCounters();
    auto it = c.not_modified.find("GET " + path);
    return it == c.not_modified.end() ? 0 : it->second;
  }
};

std::vector<std::string> lparStates(const std::vector<LogicalPartition>& lpars) {
  std::vector<std::string> out;
  for (const auto& l : lpars) out.push_back(l.UUID + " " + l.Name + " " + l.State);
  return out;
}

// The second read of every inventory path is answered 304 and gives the
// records of the first; a changed LPAR arrives with the next read of its
// system's feed alone; PCM feeds are never conditional.
TEST_F(ConditionalReads, EveryInventoryPathIsRevalidated) {
  const hmcsim::HMCModel model = inv->Snapshot();
  struct firstRead {
    std::vector<std::string> lpars;
    std::optional<bool> energyEnabled;
  };
  std::vector<firstRead> first;
  auto systems = ListManagedSystems(*client, ctx);
  ASSERT_TRUE(systems.ok()) << systems.error().message();
  auto console = GetManagementConsole(*client, ctx);
  ASSERT_TRUE(console.ok()) << console.error().message();
  for (const auto& s : model.Systems) {
    auto lpars = ListLogicalPartitions(*client, ctx, s.UUID);
    auto prefs = SystemPCMPreferences(*client, ctx, s.UUID);
    ASSERT_TRUE(lpars.ok() && prefs.ok());
    first.push_back({lparStates(*lpars), prefs->EnergyMonitorEnabled});
    ASSERT_TRUE(SystemProcessedMetrics(*client, ctx, s.UUID).ok());
  }
  EXPECT_EQ(ifNoneMatch(kSystemsPath), "");

  auto again = ListManagedSystems(*client, ctx);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->size(), systems->size());
  for (size_t i = 0; i < systems->size(); ++i) {
    EXPECT_EQ((*again)[i].UUID, (*systems)[i].UUID);
    EXPECT_EQ((*again)[i].Name, (*systems)[i].Name);
    EXPECT_EQ((*again)[i].ProcessorMode, (*systems)[i].ProcessorMode);
  }
  auto console2 = GetManagementConsole(*client, ctx);
  ASSERT_TRUE(console2.ok());
  EXPECT_EQ(console2->Name, console->Name);
  EXPECT_EQ(console2->Version, console->Version);
  for (size_t i = 0; i < model.Systems.size(); ++i) {
    const std::string& uuid = model.Systems[i].UUID;
    auto lpars = ListLogicalPartitions(*client, ctx, uuid);
    auto prefs = SystemPCMPreferences(*client, ctx, uuid);
    ASSERT_TRUE(lpars.ok() && prefs.ok());
    EXPECT_EQ(lparStates(*lpars), first[i].lpars);
    EXPECT_EQ(prefs->EnergyMonitorEnabled, first[i].energyEnabled);
    ASSERT_TRUE(SystemProcessedMetrics(*client, ctx, uuid).ok());
    EXPECT_EQ(ifNoneMatch("/rest/api/pcm/ManagedSystem/" + uuid + "/ProcessedMetrics"), "");
  }
  std::vector<std::string> inventoryPaths = {kSystemsPath, "/rest/api/uom/ManagementConsole"};
  for (const auto& s : model.Systems) {
    inventoryPaths.push_back(std::string(kSystemsPath) + "/" + s.UUID + "/LogicalPartition");
    inventoryPaths.push_back("/rest/api/pcm/ManagedSystem/" + s.UUID + "/preferences");
  }
  for (const std::string& path : inventoryPaths) {
    EXPECT_THAT(ifNoneMatch(path), HasSubstr("\"")) << path;
    EXPECT_EQ(notModified(path), 1) << path;
  }

  // An LPAR of the first system stops or starts: its feed is sent whole,
  // with the change.
  const hmcsim::SimLPAR& changed = model.Systems[0].LPARs[1];
  const std::string state = changed.State == "running" ? "not activated" : "running";
  ASSERT_TRUE(inv->SetLPARState(changed.UUID, state));
  auto lpars = ListLogicalPartitions(*client, ctx, model.Systems[0].UUID);
  ASSERT_TRUE(lpars.ok());
  EXPECT_EQ((*lpars)[1].State, state);
  EXPECT_EQ(notModified(inventoryPaths[2]), 1);
  // ... and kept under its new ETag.
  lpars = ListLogicalPartitions(*client, ctx, model.Systems[0].UUID);
  ASSERT_TRUE(lpars.ok());
  EXPECT_EQ((*lpars)[1].State, state);
  EXPECT_EQ(notModified(inventoryPaths[2]), 2);
}

// What the answer to one read leaves kept decides whether the next read of
// the same path is conditional.
TEST_F(ConditionalReads, WhatIsKeptDecidesTheNextRequest) {
  const std::string feed = inv->ManagedSystemFeed();
  struct answer {
    int status;
    std::string body;
    std::string etag;
  };
  const struct {
    const char* name;
    std::vector<answer> answers;
    std::string want;  // If-None-Match of the read that follows
  } cases[] = {
      {"kept under its ETag", {{200, feed, "\"a\""}}, "\"a\""},
      {"a weak ETag is sent back as it came", {{200, feed, "W/\"a\""}}, "W/\"a\""},
      {"no ETag", {{200, feed, ""}}, ""},
      {"a body that does not parse", {{200, "<feed><entry>", "\"a\""}}, ""},
      {"an ETag too long to send back", {{200, feed, "\"" + std::string(2000, 'x') + "\""}}, ""},
      // "*" would match whatever the HMC holds: the read would be 304 for ever.
      {"a wildcard is never sent back", {{200, feed, "*"}}, ""},
      {"an ETag without its quotes", {{200, feed, "abc"}}, ""},
      {"an ETag with a blank inside", {{200, feed, "\"a b\""}}, ""},
      {"an error after a kept answer", {{200, feed, "\"a\""}, {500, "oops", ""}}, ""},
      {"a newer answer replaces the kept one", {{200, feed, "\"a\""}, {200, feed, "\"b\""}}, "\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->kept().Clear();
    for (const answer& a : c.answers) {
      sim->SetRoute(kSystemsPath, {a.status, "application/atom+xml", a.body, nullptr, a.etag});
      (void)ListManagedSystems(*client, ctx);
    }
    sim->SetRoute(kSystemsPath, {200, "application/atom+xml", feed, nullptr, "\"z\""});
    auto got = ListManagedSystems(*client, ctx);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size(), inv->Snapshot().Systems.size());
    EXPECT_EQ(ifNoneMatch(kSystemsPath), c.want);
  }
}

// A 304 to a read that named no ETag says nothing about any records: an
// error, never an empty list.
TEST_F(ConditionalReads, AnUnaskedNotModifiedIsAnError) {
  sim->AddFault({.path_prefix = kSystemsPath, .status = 304});
  auto got = ListManagedSystems(*client, ctx);
  ASSERT_FALSE(got.ok());
  const APIError* api = got.error().Find<APIError>();
  ASSERT_NE(api, nullptr) << got.error().message();
  EXPECT_EQ(api->StatusCode, 304);
}

// The LPARs of a 304 are unpacked from what the 200 kept: every field comes
// back, empty texts, texts longer than one length byte and negative numbers
// included.
// A running LPAR's uptime goes on across 304s, and what a cycle did not read
// is not kept past its end.
TEST_F(ConditionalReads, KeptRecordsAgeAndGoWhenUnread) {
  const std::string uuid = inv->Snapshot().Systems[0].UUID;
  const std::string path = "/rest/api/uom/ManagedSystem/" + uuid + "/LogicalPartition";
  auto first = ListLogicalPartitions(*client, ctx, uuid);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sim->ResetCounters();
  auto again = ListLogicalPartitions(*client, ctx, uuid);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(sim->GetCounters().not_modified["GET " + path], 1);
  ASSERT_EQ(again->size(), first->size());
  int running = 0;
  for (size_t i = 0; i < first->size(); ++i) {
    const LogicalPartition& was = (*first)[i];
    if (was.State == "running" && was.UptimeSeconds > 0) {
      ++running;
      EXPECT_GE((*again)[i].UptimeSeconds, was.UptimeSeconds + 1) << was.Name;
    } else {
      EXPECT_EQ((*again)[i].UptimeSeconds, was.UptimeSeconds) << was.Name;
    }
  }
  EXPECT_GT(running, 0);

  // Kept longer than the longest keep: read in full, its tag not sent.
  std::optional<KeptAnswers::Entry> old = client->kept().Find(path);
  ASSERT_TRUE(old.has_value());
  old->ReadAt -= kKeptLongest;
  client->kept().Keep(path, *old);
  sim->ResetCounters();
  ASSERT_TRUE(ListLogicalPartitions(*client, ctx, uuid).ok());
  EXPECT_EQ(sim->GetCounters().last_headers["GET " + path].count("if-none-match"), 0u);
  EXPECT_EQ(sim->GetCounters().not_modified["GET " + path], 0);

  client->kept().DropUnread();  // the end of the cycle that read it
  ASSERT_TRUE(ListManagedSystems(*client, ctx).ok());
  client->kept().DropUnread();  // a cycle that did not
  EXPECT_EQ(client->kept().size(), 1u);
  ASSERT_TRUE(ListLogicalPartitions(*client, ctx, uuid).ok());
  EXPECT_EQ(sim->GetCounters().last_headers["GET " + path].count("if-none-match"), 0u);
}

TEST(KeptLPARs, UnpackGivesBackEveryFieldOfEveryRecord) {
  LogicalPartition a;
  a.UUID = "2F8E3B9A-1C4D-4E5F-8A6B-7C8D9E0F1A2B";
  a.Name = std::string(300, 'n');
  a.ID = -7;
  a.State = "running";
  a.Type = "AIX/Linux";
  a.OSType = "AIX";
  a.OSVersion = "AIX 7.3 7300-01-01-2246";
  a.LogicalSerial = "21F64E5";
  a.ProcessorMode = "POWER9";
  a.SharingMode = "uncapped";
  a.MigrationState = "Not_Migrating";
  a.BootMode = "Normal";
  a.KeylockPosition = "normal";
  a.SystemName = "Server-9009-42A-SN21F64EV";
  a.ServicePartition = "false";
  a.Bootable = "true";
  a.RemoteRestartCapable = "";
  a.UptimeSeconds = int64_t(1) << 40;
  LogicalPartition b;  // every field empty or zero
  b.Name = "\xc3\xa9t\xc3\xa9";

  using form = keptForm<std::vector<LogicalPartition>>;
  const std::vector<LogicalPartition> lpars = {a, b, a};
  const std::string packed = form::pack(lpars);
  EXPECT_EQ(form::unpack(packed), lpars);
  EXPECT_TRUE(form::unpack(form::pack({})).empty());
}

}  // namespace
}  // namespace vantrel::hmc
