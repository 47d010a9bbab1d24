// What the debug line shows of a request's path: the query's values are
// kept only for the sample window; anything else a link of the HMC may
// carry is hidden.
#include <gtest/gtest.h>

#include "internal/hmc/client.h"

namespace vantrel::hmc {
namespace {

TEST(LoggedPath, KeepsTheSampleWindowAndHidesOtherQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"/rest/api/uom/ManagedSystem", "/rest/api/uom/ManagedSystem"},
      {"/rest/api/pcm/ManagedSystem/u/ProcessedMetrics?StartTS=2024-05-01T10%3A00%3A00Z",
       "/rest/api/pcm/ManagedSystem/u/ProcessedMetrics?StartTS=2024-05-01T10%3A00%3A00Z"},
      {"/d.json?StartTS=a&EndTS=b&session=s3cr3t", "/d.json?StartTS=a&EndTS=b&session=REDACTED"},
      {"/d.json?X-API-Session=tok&token=t2", "/d.json?X-API-Session=REDACTED&token=REDACTED"},
      {"/d.json?opaquekey", "/d.json?REDACTED"},
      {"/d.json?", "/d.json?"},
      {"/d.json?a=1&&b", "/d.json?a=REDACTED&&REDACTED"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(LoggedPath(path), want) << path;
}

}  // namespace
}  // namespace vantrel::hmc
