// Tests of the generated inventory on its own: a seed names a model, and the
// routes answer unknown entities with 404 and leave foreign paths alone.
#include "internal/hmcsim/inventory.h"

#include <gtest/gtest.h>

namespace vantrel::hmcsim {
namespace {

TEST(Inventory, SeedNamesTheModel) {
  InventorySize size;
  size.systems = 3;
  HMCModel a = GenerateModel(7, size), b = GenerateModel(7, size), c = GenerateModel(8, size);
  EXPECT_EQ(writeManagedSystemFeed(a), writeManagedSystemFeed(b));
  EXPECT_NE(writeManagedSystemFeed(a), writeManagedSystemFeed(c));
  ASSERT_EQ(a.Systems.size(), 3u);
  for (const SimSystem& s : a.Systems) {
    EXPECT_EQ(s.VIOS.size(), size_t(size.vios_per_system));
    ASSERT_EQ(s.LPARs.size(), size_t(size.lpars_per_system));
    // Every vFC is carried by a physical port of its VIOS.
    for (const SimLPAR& l : s.LPARs) {
      for (const SimVFC& f : l.VFCs) {
        bool found = false;
        for (const SimVIOS& v : s.VIOS) {
          for (const SimFC& fc : v.FCs) found |= v.ID == f.VIOSID && fc.WWPN == f.PhysicalPortWWPN;
        }
        EXPECT_TRUE(found) << f.PhysicalPortWWPN;
      }
    }
  }
}

TEST(Inventory, RoutesAndFaults) {
  auto inv = GenerateInventory(1, InventorySize{});
  HMCModel m = inv->Snapshot();
  const std::string sys = m.Systems[0].UUID;
  auto get = [&](const std::string& path) {
    return inv->Serve(SimRequest{"GET", path, "StartTS=2024-05-01T11%3A00%3A00Z", {}, ""});
  };
  EXPECT_FALSE(get("/rest/api/web/Other").has_value());
  EXPECT_EQ(get("/rest/api/uom/ManagedSystem/nope/LogicalPartition")->status, 404);
  EXPECT_EQ(get("/rest/api/pcm/ProcessedMetrics/ManagedSystem_nope_x_30.json")->status, 404);
  std::optional<SimResponse> lpars = get("/rest/api/uom/ManagedSystem/" + sys + "/LogicalPartition");
  ASSERT_TRUE(lpars.has_value());
  EXPECT_EQ(lpars->status, 200);
  EXPECT_NE(lpars->body.find(m.Systems[0].LPARs[0].UUID), std::string::npos);

  inv->SetFault(sys, Resource::kLPARList, FaultKind::kTruncated);
  std::optional<SimResponse> cut = get("/rest/api/uom/ManagedSystem/" + sys + "/LogicalPartition");
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, lpars->body.substr(0, lpars->body.size() / 2));
  inv->ClearFault(sys, Resource::kLPARList);
  EXPECT_EQ(get("/rest/api/uom/ManagedSystem/" + sys + "/LogicalPartition")->body, lpars->body);
}

}  // namespace
}  // namespace vantrel::hmcsim
