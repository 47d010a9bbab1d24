// Tests of the generated inventory on its own: a seed names a model, and the
// routes answer unknown entities with 404 and leave foreign paths alone.
#include "internal/hmcsim/inventory.h"

#include <gtest/gtest.h>

namespace vantrel::hmcsim {
namespace {

// The whole feed text is compared, so a value that differs between two runs of seed 7 fails here.
// Seed 8 guards the other way: a generator that ignored its seed would pass the first check but
// not the second.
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
      for (const hmc::VirtualFiberChannelAdapter& f : l.VFCs) {
        bool found = false;
        for (const SimVIOS& v : s.VIOS) {
          for (const hmc::FiberChannelAdapter& fc : v.FCs) {
            // The port counts only when the VIOS named by the adapter owns it; the same WWPN on
            // another VIOS does not.
            found |= v.ID == f.VIOSID && fc.WWPN == f.PhysicalPortWWPN;
          }
        }
        EXPECT_TRUE(found) << f.PhysicalPortWWPN;
      }
    }
  }
}

TEST(Inventory, RoutesAndFaults) {
  // The snapshot supplies generated UUIDs, so the valid paths below need none written by hand.
  auto inv = GenerateInventory(1, InventorySize{});
  HMCModel m = inv->Snapshot();
  const std::string sys = m.Systems[0].UUID;
  auto get = [&](const std::string& path) {
    return inv->Serve(SimRequest{"GET", path, "StartTS=2024-05-01T11%3A00%3A00Z", {}, ""});
  };
  // No value means the path belongs to someone else; a path of a known shape with an unknown
  // entity is answered, with 404.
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
  // The status stays 200 and only the body is cut: 101 bytes would leave 50, as the division
  // rounds down.
  EXPECT_EQ(cut->body, lpars->body.substr(0, lpars->body.size() / 2));
  // The same body must return, so the fault spoils an answer and not the model behind it.
  inv->ClearFault(sys, Resource::kLPARList);
  EXPECT_EQ(get("/rest/api/uom/ManagedSystem/" + sys + "/LogicalPartition")->body, lpars->body);
}

// A feed read just before a new sample links to a document that must still
// be there; two samples later it is gone.
TEST(Inventory, DocumentsOfThePreviousSampleStayAvailable) {
  auto inv = GenerateInventory(1, InventorySize{});
  HMCModel m = inv->Snapshot();
  // This is 11:00 UTC, one hour after the StartTS in the query, so the window holds the sample.
  const auto t0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(11);
  inv->SetSampleTime(t0);
  auto get = [&](const std::string& path) {
    return inv->Serve(SimRequest{"GET", path, "StartTS=2024-05-01T10%3A00%3A00Z", {}, ""});
  };
  const std::string feed = get("/rest/api/pcm/ManagedSystem/" + m.Systems[0].UUID + "/LogicalPartition/" +
                               m.Systems[0].LPARs[0].UUID + "/ProcessedMetrics")
                               ->body;
  const size_t at = feed.find("/rest/api/pcm/ProcessedMetrics/LogicalPartition_");
  ASSERT_NE(at, std::string::npos) << feed;
  // The link runs from its path to the closing quote, which gives the document path without the
  // host before it.
  const std::string doc = feed.substr(at, feed.find('"', at) - at);
  const std::string first = get(doc)->body;
  EXPECT_EQ(get(doc)->status, 200);

  inv->SetSampleTime(t0 + std::chrono::seconds(30));
  std::optional<SimResponse> later = get(doc);
  EXPECT_EQ(later->status, 200);
  // An equal body shows that the old document was kept, not made again from the new sample.
  EXPECT_EQ(later->body, first);

  inv->SetSampleTime(t0 + std::chrono::seconds(60));
  EXPECT_EQ(get(doc)->status, 404);
}

}  // namespace
}  // namespace vantrel::hmcsim
