// The catalogue as a scrape shows it: a golden exposition of every family,
// emptying, promtool's verdict, and the refusal of a second registration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/collector/metrics.h"
#include "internal/prom/handler.h"

namespace vantrel::collector {
namespace {

struct NamedVec {
  const char* handle;
  prom::GaugeVec* vec;
};

// Every gauge vector but the build information, which main sets.
std::vector<NamedVec> gaugeVecs() {
  return {
      {"managedSystemInfo", &managedSystemInfo},
      {"sysProcTotal", &sysProcTotal},
      {"sysProcUtilized", &sysProcUtilized},
      {"sysProcAvailable", &sysProcAvailable},
      {"sysProcConfigurable", &sysProcConfigurable},
      {"sysMemTotal", &sysMemTotal},
      {"sysMemAvailable", &sysMemAvailable},
      {"sysMemConfigurable", &sysMemConfigurable},
      {"sysMemAssigned", &sysMemAssigned},
      {"systemSampleAge", &systemSampleAge},
      {"lparInfo", &lparInfo},
      {"lparUptime", &lparUptime},
      {"lparProcUtilized", &lparProcUtilized},
      {"lparProcEntitled", &lparProcEntitled},
      {"lparProcMax", &lparProcMax},
      {"lparMemLogical", &lparMemLogical},
      {"lparMemBacked", &lparMemBacked},
      {"lparProcIdle", &lparProcIdle},
      {"lparProcUtilizedCapped", &lparProcUtilizedCapped},
      {"lparProcUtilizedUncapped", &lparProcUtilizedUncapped},
      {"lparVirtualProcessors", &lparVirtualProcessors},
      {"viosInfo", &viosInfo},
      {"viosProcUtilized", &viosProcUtilized},
      {"viosProcEntitled", &viosProcEntitled},
      {"viosProcMax", &viosProcMax},
      {"viosVirtualProcessors", &viosVirtualProcessors},
      {"viosProcIdle", &viosProcIdle},
      {"viosProcUtilizedCapped", &viosProcUtilizedCapped},
      {"viosProcUtilizedUncapped", &viosProcUtilizedUncapped},
      {"viosMemAssigned", &viosMemAssigned},
      {"viosMemUtilized", &viosMemUtilized},
      {"lparNetRxPackets", &lparNetRxPackets},
      {"lparNetTxPackets", &lparNetTxPackets},
      {"lparNetRxBytes", &lparNetRxBytes},
      {"lparNetTxBytes", &lparNetTxBytes},
      {"lparNetDrops", &lparNetDrops},
      {"viosNetRxPackets", &viosNetRxPackets},
      {"viosNetTxPackets", &viosNetTxPackets},
      {"viosNetRxBytes", &viosNetRxBytes},
      {"viosNetTxBytes", &viosNetTxBytes},
      {"viosNetDrops", &viosNetDrops},
      {"viosSeaRxPackets", &viosSeaRxPackets},
      {"viosSeaTxPackets", &viosSeaTxPackets},
      {"viosSeaRxBytes", &viosSeaRxBytes},
      {"viosSeaTxBytes", &viosSeaTxBytes},
      {"viosSeaDrops", &viosSeaDrops},
      {"viosSeaBridgedCount", &viosSeaBridgedCount},
      {"viosFcReads", &viosFcReads},
      {"viosFcWrites", &viosFcWrites},
      {"viosFcReadBytes", &viosFcReadBytes},
      {"viosFcWriteBytes", &viosFcWriteBytes},
      {"viosFcTransmittedBytes", &viosFcTransmittedBytes},
      {"viosFcRunningSpeed", &viosFcRunningSpeed},
      {"viosFcPorts", &viosFcPorts},
      {"lparVfcReads", &lparVfcReads},
      {"lparVfcWrites", &lparVfcWrites},
      {"lparVfcReadBytes", &lparVfcReadBytes},
      {"lparVfcWriteBytes", &lparVfcWriteBytes},
      {"lparVfcTransmittedBytes", &lparVfcTransmittedBytes},
      {"lparVfcRunningSpeed", &lparVfcRunningSpeed},
      {"viosVscsiReads", &viosVscsiReads},
      {"viosVscsiWrites", &viosVscsiWrites},
      {"viosVscsiReadBytes", &viosVscsiReadBytes},
      {"viosVscsiWriteBytes", &viosVscsiWriteBytes},
      {"viosVscsiTransmittedBytes", &viosVscsiTransmittedBytes},
      {"lparVscsiReads", &lparVscsiReads},
      {"lparVscsiWrites", &lparVscsiWrites},
      {"lparVscsiReadBytes", &lparVscsiReadBytes},
      {"lparVscsiWriteBytes", &lparVscsiWriteBytes},
      {"lparVscsiTransmittedBytes", &lparVscsiTransmittedBytes},
  };
}

std::string scrape() {
  prom::HttpResponse r = prom::ServeMetrics("");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

// The lines of the families named "vantrel_...".
std::string catalogueLines(const std::string& exposition) {
  std::istringstream in(exposition);
  std::string out, line;
  while (std::getline(in, line)) {
    const bool vantrel = line.starts_with("vantrel_") || line.starts_with("# HELP vantrel_") ||
                         line.starts_with("# TYPE vantrel_");
    if (vantrel) out += line + "\n";
  }
  return out;
}

// One series in every family. The first label value names the handle, so the
// golden file shows which handle writes which metric; the other values are
// the label names, one family carries values that need escaping or repair.
void setEverything() {
  hmcUp.Set(1);
  managedSystems.Set(2);
  pollDuration.Set(3.25);
  lastPollTimestamp.Set(1714557600.125);
  errorsTotal.Inc({"lpar_pcm"});
  errorsTotal.Inc({"logon"});
  errorsTotal.Inc({"logon"});
  SetBuildInfo("1.2.3");
  double value = 0;
  for (const NamedVec& v : gaugeVecs()) {
    std::vector<std::string> values(v.vec->label_names().begin(), v.vec->label_names().end());
    values[0] = v.handle;
    if (v.vec == &lparInfo) {
      values[2] = "7";
      values[6] = "AIX \"7.3\"\\TL1\nSP2";
      values[7] = "bad\xff" "byte";
    }
    std::vector<std::string_view> views(values.begin(), values.end());
    v.vec->Set(views, value += 0.5);
  }
}

// VANTREL_SOURCE_DIR, or the checkout this file was compiled from.
std::string sourceDir() {
  if (const char* dir = std::getenv("VANTREL_SOURCE_DIR")) return dir;
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/internal/collector/"));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Catalogue, GoldenExpositionThenResetKeepsOnlyTheSixUnresetFamilies) {
  setEverything();
  const std::string got = catalogueLines(scrape());
  const std::string path = sourceDir() + "/internal/collector/testdata/catalogue.golden";
  if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, readFile(path));

  resetMetrics();
  const std::string after = catalogueLines(scrape());
  std::vector<std::string> families;
  std::istringstream in(after);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) families.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  EXPECT_EQ(families, (std::vector<std::string>{
                          "vantrel_errors_total", "vantrel_exporter_build_info",
                          "vantrel_last_poll_timestamp_seconds", "vantrel_managed_systems",
                          "vantrel_poll_duration_seconds", "vantrel_up"}));
  EXPECT_NE(after.find("vantrel_errors_total{operation=\"logon\"} 2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("vantrel_up 1\n"), std::string::npos) << after;
}

// promtool exits 3 for lint findings; the only ones allowed are those the
// catalogue's own names carry.
TEST(Catalogue, PromtoolAcceptsARealScrape) {
  setEverything();
  char path[] = "/tmp/vantrel-scrape-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = scrape();
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int status = pclose(p);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << out;
  std::istringstream lines(out);
  int findings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++findings;
    const bool allowed =
        (line.starts_with("vantrel_system_processor_units_total ") &&
         line.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos) ||
        (line.starts_with("vantrel_vios_sea_bridged_adapters_count ") &&
         line.find("should not have \"_count\" suffix") != std::string::npos) ||
        (line.find("_megabytes ") != std::string::npos &&
         line.find("use base unit \"bytes\" instead of \"megabytes\"") != std::string::npos);
    EXPECT_TRUE(allowed) << line;
  }
  EXPECT_GT(findings, 0) << "the catalogue's own names should draw lint findings";
}

TEST(CatalogueDeathTest, SecondRegistrationIsRefusedAtTheFirstMetric) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(registerCatalogue(prom::DefaultRegistry()), testing::ExitedWithCode(2),
              "^duplicate metrics registration: \"vantrel_up\" is already registered\n$");
}

TEST(Catalogue, RegistersWholeInAFreshRegistry) {
  // Like the default one, it lives as long as the metrics registered in it.
  static prom::Registry* const fresh = new prom::Registry;
  registerCatalogue(*fresh);  // exits the test on a refusal
  std::string out;
  ASSERT_TRUE(fresh->Gather(out).ok());
  EXPECT_EQ(out.rfind("# TYPE vantrel_errors_total counter"), std::string::npos)
      << "an empty counter vector writes nothing";
  EXPECT_NE(out.find("# TYPE vantrel_up gauge\nvantrel_up 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::collector
