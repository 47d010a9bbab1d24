// Which operation of vantrel_errors_total a request's time is filed under.
#include "internal/collector/hmc_requests.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace vantrel::collector {
namespace {

TEST(RequestOperation, ByMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // Several rows differ in one respect only: the Logon path under three methods, the system
  // listing under GET and POST, a system's feed with and without Type=Energy. Every error
  // operation needs at least one row here, or the set comparison at the end fails.
  const Case cases[] = {
      {"PUT", "/rest/api/web/Logon", "logon"},
      {"DELETE", "/rest/api/web/Logon", "logoff"},
      {"GET", "/rest/api/web/Logon", "other"},
      {"GET", "/rest/api/uom/ManagedSystem", "list_systems"},
      {"GET", "/rest/api/uom/ManagedSystem/u1/LogicalPartition", "list_lpars"},
      {"GET", "/rest/api/pcm/ManagedSystem/u1/ProcessedMetrics?StartTS=x", "system_pcm"},
      {"GET", "/rest/api/pcm/ProcessedMetrics/ManagedSystem_u1_20240501T100000+0000_20240501T120000+0000_30.json",
       "system_pcm"},
      {"GET", "/rest/api/pcm/ManagedSystem/u1/LogicalPartition/u2/ProcessedMetrics?StartTS=x", "lpar_pcm"},
      {"GET", "/rest/api/pcm/ProcessedMetrics/LogicalPartition_u2_x_y_30.json?a=b", "lpar_pcm"},
      {"GET", "/rest/api/pcm/preferences", "other"},
      {"GET", "/rest/api/pcm/ManagedSystem/u1/preferences", "system_energy"},
      {"GET", "/rest/api/pcm/ManagedSystem/u1/ProcessedMetrics?Type=Energy&NoOfSamples=1", "system_energy"},
      {"GET", "/rest/api/pcm/ProcessedMetrics/EnergyMetrics_ManagedSystem_u1_x_y_30.json", "system_energy"},
      {"GET", "/rest/api/uom/ManagementConsole", "hmc_info"},
      {"POST", "/rest/api/uom/ManagedSystem", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestOperation(c.method, c.path), c.want) << c.method << " " << c.path;

  // The error counter starts a series for exactly these operations.
  std::set<std::string_view> operations;
  for (const auto& c : cases) {
    // The views point at string literals, so they stay valid in the set.
    if (std::string_view(c.want) != "other") operations.insert(c.want);
  }
  // Equality works both ways: an entry of kErrorOperations without a case fails, and so does a
  // case whose operation the counter does not start. The loop above has already tied these names
  // to what requestOperation returns.
  EXPECT_EQ(operations, std::set<std::string_view>(kErrorOperations.begin(), kErrorOperations.end()));
}

}  // namespace
}  // namespace vantrel::collector
