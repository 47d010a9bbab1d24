// The soak run's accounting: which injected faults the exporter must count,
// and under which operation.
#include "bench/soak/faults.h"

#include <gtest/gtest.h>

namespace vantrel::soak {
namespace {

constexpr const char* kSys = "/rest/api/uom/ManagedSystem";
constexpr const char* kLPARs = "/rest/api/uom/ManagedSystem/s1/LogicalPartition";
constexpr const char* kSysFeed = "/rest/api/pcm/ManagedSystem/s1/ProcessedMetrics";
constexpr const char* kLPARFeed = "/rest/api/pcm/ManagedSystem/s1/LogicalPartition/l1/ProcessedMetrics";
constexpr const char* kSysDoc = "/rest/api/pcm/ProcessedMetrics/ManagedSystem_s1_20240101T000000+0000_x_30.json";
constexpr const char* kLPARDoc = "/rest/api/pcm/ProcessedMetrics/LogicalPartition_l1_20240101T000000+0000_x_30.json";

std::string get(const char* path) { return std::string("GET ") + path; }

TEST(SoakFaults, RoutesMapToTheExportersOperations) {
  struct Case {
    std::string route, op;
  } cases[] = {
      {"PUT /rest/api/web/Logon", "logon"},   {"DELETE /rest/api/web/Logon", "logoff"},
      {get(kSys), "list_systems"},            {get(kLPARs), "list_lpars"},
      {get(kSysFeed), "system_pcm"},          {get(kSysDoc), "system_pcm"},
      {get(kLPARFeed), "lpar_pcm"},           {get(kLPARDoc), "lpar_pcm"},
      {"GET /rest/api/uom/Other", ""},        {"POST /rest/api/web/Logon", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OperationOfRoute(c.route), c.op) << c.route;
}

TEST(SoakFaults, OnlyFailuresTheExporterSeesMustBeCounted) {
  struct Case {
    std::string key;
    std::string op;
    int64_t must;
  } cases[] = {
      // 500s, malformed answers, cut answers fail every route.
      {"status 500 " + get(kLPARs), "list_lpars", 3},
      {"status 200 " + get(kLPARFeed), "lpar_pcm", 3},
      {"truncate " + get(kSysFeed), "system_pcm", 3},
      {"status 500 PUT /rest/api/web/Logon", "logon", 3},
      // 204 and 403 are "no data" on lists and feeds, failures where data must come.
      {"status 204 " + get(kLPARs), "list_lpars", 0},
      {"status 403 " + get(kLPARFeed), "lpar_pcm", 0},
      {"status 204 " + get(kSysFeed), "system_pcm", 0},
      {"status 204 " + get(kSys), "list_systems", 3},
      {"status 403 " + get(kSysDoc), "system_pcm", 3},
      {"status 204 " + get(kLPARDoc), "lpar_pcm", 3},
      // Expiries are mended by a new logon; latency fails nothing.
      {"expiry " + get(kLPARDoc), "lpar_pcm", 0},
      {"latency " + get(kLPARDoc), "lpar_pcm", 0},
  };
  for (const Case& c : cases) {
    Expectation e = ExpectedFailures({{c.key, 3}});
    EXPECT_EQ(e.mustCount[c.op], c.must) << c.key;
  }
}

TEST(SoakFaults, OnlyFinalDropsFailTheirRequest) {
  // 5 drops, 3 on kept-alive connections, 2 on new ones that ended their request:
  // the client sent the others again, on new connections.
  Expectation e = ExpectedFailures({{"drop " + get(kLPARDoc), 5},
                                    {"drop-reused " + get(kLPARDoc), 3},
                                    {"drop-final " + get(kLPARDoc), 2},
                                    {"status 500 " + get(kSysDoc), 1}});
  EXPECT_EQ(e.mustCount["lpar_pcm"], 2);
  EXPECT_EQ(e.injected["lpar_pcm"], 5);
  EXPECT_EQ(e.mustCount["system_pcm"], 1);
}

TEST(SoakFaults, WarnMessagesNameTheirOperation) {
  EXPECT_EQ(OperationOfMessage("failed to retrieve LPAR PCM metrics"), "lpar_pcm");
  EXPECT_EQ(OperationOfMessage("failed to retrieve PCM metrics"), "system_pcm");
  EXPECT_EQ(OperationOfMessage("failed to list logical partitions"), "list_lpars");
  EXPECT_EQ(OperationOfMessage("vHMC session setup failed"), "logon");
  EXPECT_EQ(OperationOfMessage("system polled"), "");
}

}  // namespace
}  // namespace vantrel::soak
