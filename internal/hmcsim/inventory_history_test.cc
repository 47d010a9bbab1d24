// The PCM feeds answered as an HMC answers them: which samples each query
// gets, in one document named after their range, and the statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "internal/hmcsim/inventory.h"

namespace vantrel::hmcsim {
namespace {

using namespace std::chrono;

// The sample times of a document, in order, and how many of its samples
// carry the newest one's figures once their times are left out.
struct Samples {
  std::vector<std::string> times;
  // Counts the newest sample too, so it is at least 1 once a document has samples.
  size_t likeTheNewest = 0;
};

// Cuts the document at each sample's opening text instead of parsing the JSON, so it relies on
// "sampleType" being the first key of a sample and on there being no space before it.
Samples samplesOf(const std::string& doc) {
  Samples s;
  std::vector<std::string> figures;
  const std::regex stamp("\"timeStamp\":\"([^\"]+)\"");
  size_t at = doc.find("{\"sampleType\"");
  while (at != std::string::npos) {
    // Searches from one past the current start, or it would find the same sample again and never
    // end.
    const size_t next = doc.find("{\"sampleType\"", at + 1);
    std::string sample = doc.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch m;
    // A sample without a time adds figures but no entry to `times`, so the count checked in the
    // test comes out short.
    if (std::regex_search(sample, m, stamp)) s.times.push_back(m[1]);
    figures.push_back(std::regex_replace(sample, stamp, ""));
    at = next;
  }
  // The guard is needed because back() on an empty vector is undefined; a document without samples
  // keeps the count at 0.
  if (!figures.empty()) s.likeTheNewest = size_t(std::count(figures.begin(), figures.end(), figures.back()));
  return s;
}

TEST(History, QueriesGetTheSamplesAfterStartTS) {
  InventorySize size;
  // Asks for the long history, which the cases below need: the widest takes all 240 samples.
  size.samples = kHMCHistory;
  auto inv = GenerateInventory(1, size);
  const HMCModel m = inv->Snapshot();
  // Set in UTC, while the documents write local time at +0200, so 12:00 here is the 14:00:00
  // expected below. The newest sample sits exactly on the grid.
  inv->SetSampleTime(sys_days{year{2024} / 5 / 1} + hours(12));  // 14:00:00+0200
  // The two path shapes: a system's own feed and that of its second partition.
  const std::string feeds[] = {
      "/rest/api/pcm/ManagedSystem/" + m.Systems[0].UUID + "/ProcessedMetrics",
      "/rest/api/pcm/ManagedSystem/" + m.Systems[0].UUID + "/LogicalPartition/" +
          m.Systems[0].LPARs[1].UUID + "/ProcessedMetrics"};

  struct Case {
    std::string name, query;
    int status;
    // The defaults let the cases that end in 204 or 400 leave out the samples and times, which
    // aren't looked at for them.
    size_t samples = 0;
    std::string first{}, last{};  // the sample times, as the HMC writes them
  };
  // Queries are in UTC and percent-encoded, expectations in local time. "One hour back" starts
  // after 13:00:00 local, so its first sample is 13:00:30, and 3570 s / 30 s + 1 makes 120. The
  // EndTS case stops at 13:30:00, the grid point before 13:30:10, which leaves 60.
  const std::vector<Case> cases = {
      {"one hour back", "StartTS=2024-05-01T11%3A00%3A00Z", 200, 120, "2024-05-01T13:00:30+0200",
       "2024-05-01T14:00:00+0200"},
      {"one second before a sample", "StartTS=2024-05-01T11%3A59%3A29Z", 200, 2,
       "2024-05-01T13:59:30+0200", "2024-05-01T14:00:00+0200"},
      {"one second before the newest, with an offset", "StartTS=2024-05-01T13%3A59%3A59%2B02%3A00",
       200, 1, "2024-05-01T14:00:00+0200", "2024-05-01T14:00:00+0200"},
      {"past the 2 hours kept", "StartTS=2024-05-01T08%3A00%3A00Z", 200, 240,
       "2024-05-01T12:00:30+0200", "2024-05-01T14:00:00+0200"},
      {"EndTS", "StartTS=2024-05-01T11%3A00%3A00Z&EndTS=2024-05-01T11%3A30%3A10Z", 200, 60,
       "2024-05-01T13:00:30+0200", "2024-05-01T13:30:00+0200"},
      {"NoOfSamples", "StartTS=2024-05-01T11%3A00%3A00Z&NoOfSamples=3", 200, 3,
       "2024-05-01T13:59:00+0200", "2024-05-01T14:00:00+0200"},
      {"at the newest", "StartTS=2024-05-01T12%3A00%3A00Z", 204},
      {"in the future", "StartTS=2024-05-02T12%3A00%3A00Z", 204},
      {"EndTS before StartTS", "StartTS=2024-05-01T11%3A00%3A00Z&EndTS=2024-05-01T10%3A00%3A00Z", 204},
      {"malformed StartTS", "StartTS=2024-05-01", 400},
      {"no StartTS", "NoOfSamples=1", 400},
      {"malformed NoOfSamples", "StartTS=2024-05-01T11%3A00%3A00Z&NoOfSamples=x", 400},
  };
  // Each case runs against both feeds, as a partition's range has to be worked out just like a
  // system's.
  for (const std::string& feed : feeds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(feed + " " + c.name);
      const std::optional<SimResponse> r = inv->Serve(SimRequest{"GET", feed, c.query, {}, ""});
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->status, c.status) << r->body;
      // There is no document to follow without a 200.
      if (c.status != 200) continue;
      // One JSON document, named after its range as the HMC names it.
      const std::regex link("href=\"https://[^/]+(/rest/api/pcm/ProcessedMetrics/[^\"]+_30\\.json)\"");
      std::smatch found;
      ASSERT_TRUE(std::regex_search(r->body, found, link)) << r->body;
      // Takes the path without scheme and host, which is what Serve() expects, and copies it out
      // of the match.
      const std::string doc = found[1];
      // Turns "2024-05-01T13:00:30+0200" into "20240501T130030+0200". Stripping each "-" is fine
      // here because the expected offsets are all positive.
      const std::string compact = [](std::string t) {
        return std::regex_replace(t, std::regex("[-:]"), "");
      }(c.first) + "_" + std::regex_replace(c.last, std::regex("[-:]"), "");
      EXPECT_NE(doc.find("_" + compact + "_30.json"), std::string::npos) << doc;
      // Fetches the document under the very name the feed gave, so the name has to carry the range
      // by itself.
      const std::optional<SimResponse> d = inv->Serve(SimRequest{"GET", doc, "", {}, ""});
      ASSERT_EQ(d->status, 200);
      const Samples got = samplesOf(d->body);
      ASSERT_EQ(got.times.size(), c.samples);
      EXPECT_EQ(got.times.front(), c.first);
      EXPECT_EQ(got.times.back(), c.last);
      // The newest sample's figures are its own: a reader taking another shows.
      EXPECT_EQ(got.likeTheNewest, 1u);
    }
  }
}

// A document stays while its samples are kept; the energy feed is not a
// processed-metrics query.
TEST(History, DocumentsLastAsLongAsTheirSamples) {
  InventorySize size;
  size.samples = kHMCHistory;
  auto inv = GenerateInventory(1, size);
  const HMCModel m = inv->Snapshot();
  const auto t0 = sys_days{year{2024} / 5 / 1} + hours(12);
  inv->SetSampleTime(t0);
  // The last two samples before t0, with the plus signs of the offsets encoded as they would be in
  // a path.
  const std::string doc = "/rest/api/pcm/ProcessedMetrics/ManagedSystem_" + m.Systems[0].UUID +
                          "_20240501T135930%2B0200_20240501T140000%2B0200_30.json";
  auto get = [&](const std::string& path, const std::string& query = "") {
    return inv->Serve(SimRequest{"GET", path, query, {}, ""});
  };
  EXPECT_EQ(get(doc)->status, 200);
  // The newest is now 15:59:00 local and the limit 13:59:00, so the document's first sample at
  // 13:59:30 is still kept.
  inv->SetSampleTime(t0 + minutes(119));
  EXPECT_EQ(get(doc)->status, 200);
  // One minute on, the limit is 14:00:00 and the first sample has dropped out. One missing sample
  // is enough to lose the whole document.
  inv->SetSampleTime(t0 + minutes(120));
  EXPECT_EQ(get(doc)->status, 404);
  // Not on the 30 s grid, or not yet sampled.
  inv->SetSampleTime(t0);
  EXPECT_EQ(get("/rest/api/pcm/ProcessedMetrics/ManagedSystem_" + m.Systems[0].UUID +
                "_20240501T135931%2B0200_20240501T140001%2B0200_30.json")->status, 404);
  // Ends one step after the newest sample, so it is on the grid but doesn't exist yet.
  EXPECT_EQ(get("/rest/api/pcm/ProcessedMetrics/ManagedSystem_" + m.Systems[0].UUID +
                "_20240501T140000%2B0200_20240501T140030%2B0200_30.json")->status, 404);

  // Faults the feed only. The query that follows is well-formed, so the 500 can only come from the
  // fault.
  inv->SetFault(m.Systems[0].UUID, Resource::kPCMFeed, FaultKind::kServerError);
  EXPECT_EQ(get("/rest/api/pcm/ManagedSystem/" + m.Systems[0].UUID + "/ProcessedMetrics",
                "StartTS=2024-05-01T11%3A00%3A00Z")->status, 500);
  // Has no StartTS, which a processed-metrics query would answer with 400.
  const std::optional<SimResponse> energy =
      get("/rest/api/pcm/ManagedSystem/" + m.Systems[0].UUID + "/ProcessedMetrics",
          "Type=Energy&NoOfSamples=1");
  ASSERT_TRUE(energy.has_value());
  // Checks only that the StartTS rule wasn't applied; which status the energy feed gives is left
  // open.
  EXPECT_NE(energy->status, 400);
}

}  // namespace
}  // namespace vantrel::hmcsim
