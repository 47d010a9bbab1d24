// The catalogue as a scrape shows it: a golden exposition of every family of
// the tables and the live ones, what a scrape shows without a publication,
// promtool's verdict, and the refusal of a second registration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/collector/catalogue.h"
#include "internal/collector/metrics.h"
#include "internal/collector/render.h"
#include "internal/prom/handler.h"

namespace vantrel::collector {
namespace {

// The published families in the order the golden file gives them values,
// with the first label value each shows: the name the catalogue once gave
// the family's handle.
const std::vector<std::pair<std::string_view, std::string_view>>& goldenOrder() {
  // The position decides the value: the first family gets 0.5, the second 1, the third 1.5.
  // Inserting or moving an entry therefore changes the golden value of every family after it,
  // while appending at the end leaves the others alone. Every family of the tables that is not
  // live needs exactly one entry.
  static const std::vector<std::pair<std::string_view, std::string_view>> order = {
      {"vantrel_managed_system_info", "managedSystemInfo"},
      {"vantrel_system_processor_units_total", "sysProcTotal"},
      {"vantrel_system_processor_units_utilized", "sysProcUtilized"},
      {"vantrel_system_processor_units_available", "sysProcAvailable"},
      {"vantrel_system_processor_units_configurable", "sysProcConfigurable"},
      {"vantrel_system_memory_total_megabytes", "sysMemTotal"},
      {"vantrel_system_memory_available_megabytes", "sysMemAvailable"},
      {"vantrel_system_memory_configurable_megabytes", "sysMemConfigurable"},
      {"vantrel_system_memory_assigned_to_lpars_megabytes", "sysMemAssigned"},
      {"vantrel_system_pcm_sample_age_seconds", "systemSampleAge"},
      {"vantrel_lpar_info", "lparInfo"},
      {"vantrel_lpar_uptime_seconds", "lparUptime"},
      {"vantrel_lpar_processor_units_utilized", "lparProcUtilized"},
      {"vantrel_lpar_processor_units_entitled", "lparProcEntitled"},
      {"vantrel_lpar_processor_units_max", "lparProcMax"},
      {"vantrel_lpar_memory_logical_megabytes", "lparMemLogical"},
      {"vantrel_lpar_memory_backed_physical_megabytes", "lparMemBacked"},
      {"vantrel_lpar_processor_units_idle", "lparProcIdle"},
      {"vantrel_lpar_processor_units_utilized_capped", "lparProcUtilizedCapped"},
      {"vantrel_lpar_processor_units_utilized_uncapped", "lparProcUtilizedUncapped"},
      {"vantrel_lpar_virtual_processors", "lparVirtualProcessors"},
      {"vantrel_vios_info", "viosInfo"},
      {"vantrel_vios_processor_units_utilized", "viosProcUtilized"},
      {"vantrel_vios_processor_units_entitled", "viosProcEntitled"},
      {"vantrel_vios_processor_units_max", "viosProcMax"},
      {"vantrel_vios_virtual_processors", "viosVirtualProcessors"},
      {"vantrel_vios_processor_units_idle", "viosProcIdle"},
      {"vantrel_vios_processor_units_utilized_capped", "viosProcUtilizedCapped"},
      {"vantrel_vios_processor_units_utilized_uncapped", "viosProcUtilizedUncapped"},
      {"vantrel_vios_memory_assigned_megabytes", "viosMemAssigned"},
      {"vantrel_vios_memory_utilized_megabytes", "viosMemUtilized"},
      {"vantrel_lpar_network_received_packets", "lparNetRxPackets"},
      {"vantrel_lpar_network_sent_packets", "lparNetTxPackets"},
      {"vantrel_lpar_network_received_bytes", "lparNetRxBytes"},
      {"vantrel_lpar_network_sent_bytes", "lparNetTxBytes"},
      {"vantrel_lpar_network_dropped_packets", "lparNetDrops"},
      {"vantrel_vios_network_received_packets", "viosNetRxPackets"},
      {"vantrel_vios_network_sent_packets", "viosNetTxPackets"},
      {"vantrel_vios_network_received_bytes", "viosNetRxBytes"},
      {"vantrel_vios_network_sent_bytes", "viosNetTxBytes"},
      {"vantrel_vios_network_dropped_packets", "viosNetDrops"},
      {"vantrel_vios_sea_received_packets", "viosSeaRxPackets"},
      {"vantrel_vios_sea_sent_packets", "viosSeaTxPackets"},
      {"vantrel_vios_sea_received_bytes", "viosSeaRxBytes"},
      {"vantrel_vios_sea_sent_bytes", "viosSeaTxBytes"},
      {"vantrel_vios_sea_dropped_packets", "viosSeaDrops"},
      {"vantrel_vios_sea_bridged_adapters_count", "viosSeaBridgedCount"},
      {"vantrel_vios_fc_reads", "viosFcReads"},
      {"vantrel_vios_fc_writes", "viosFcWrites"},
      {"vantrel_vios_fc_read_bytes", "viosFcReadBytes"},
      {"vantrel_vios_fc_write_bytes", "viosFcWriteBytes"},
      {"vantrel_vios_fc_transmitted_bytes", "viosFcTransmittedBytes"},
      {"vantrel_vios_fc_running_speed_gbps", "viosFcRunningSpeed"},
      {"vantrel_vios_fc_ports", "viosFcPorts"},
      {"vantrel_lpar_vfc_reads", "lparVfcReads"},
      {"vantrel_lpar_vfc_writes", "lparVfcWrites"},
      {"vantrel_lpar_vfc_read_bytes", "lparVfcReadBytes"},
      {"vantrel_lpar_vfc_write_bytes", "lparVfcWriteBytes"},
      {"vantrel_lpar_vfc_transmitted_bytes", "lparVfcTransmittedBytes"},
      {"vantrel_lpar_vfc_running_speed_gbps", "lparVfcRunningSpeed"},
      {"vantrel_vios_vscsi_reads", "viosVscsiReads"},
      {"vantrel_vios_vscsi_writes", "viosVscsiWrites"},
      {"vantrel_vios_vscsi_read_bytes", "viosVscsiReadBytes"},
      {"vantrel_vios_vscsi_write_bytes", "viosVscsiWriteBytes"},
      {"vantrel_vios_vscsi_transmitted_bytes", "viosVscsiTransmittedBytes"},
      {"vantrel_lpar_vscsi_reads", "lparVscsiReads"},
      {"vantrel_lpar_vscsi_writes", "lparVscsiWrites"},
      {"vantrel_lpar_vscsi_read_bytes", "lparVscsiReadBytes"},
      {"vantrel_lpar_vscsi_write_bytes", "lparVscsiWriteBytes"},
      {"vantrel_lpar_vscsi_transmitted_bytes", "lparVscsiTransmittedBytes"},
      {"vantrel_system_firmware_processor_units_utilized", "systemFirmwareProcessorUnitsUtilized"},
      {"vantrel_system_firmware_memory_assigned_megabytes", "systemFirmwareMemoryAssignedMegabytes"},
      {"vantrel_system_memory_virtual_persistent_megabytes", "systemMemoryVirtualPersistentMegabytes"},
      {"vantrel_system_physical_pool_processor_units_assigned", "systemPhysicalPoolProcessorUnitsAssigned"},
      {"vantrel_system_physical_pool_processor_units_utilized", "systemPhysicalPoolProcessorUnitsUtilized"},
      {"vantrel_system_physical_pool_processor_units_available", "systemPhysicalPoolProcessorUnitsAvailable"},
      {"vantrel_system_physical_pool_processor_units_configured", "systemPhysicalPoolProcessorUnitsConfigured"},
      {"vantrel_system_physical_pool_processor_units_borrowed", "systemPhysicalPoolProcessorUnitsBorrowed"},
      {"vantrel_shared_pool_processor_units_assigned", "sharedPoolProcessorUnitsAssigned"},
      {"vantrel_shared_pool_processor_units_utilized", "sharedPoolProcessorUnitsUtilized"},
      {"vantrel_shared_pool_processor_units_available", "sharedPoolProcessorUnitsAvailable"},
      {"vantrel_shared_pool_processor_units_configured", "sharedPoolProcessorUnitsConfigured"},
      {"vantrel_shared_pool_processor_units_borrowed", "sharedPoolProcessorUnitsBorrowed"},
      {"vantrel_system_sriov_port_received_packets", "systemSriovPortReceivedPackets"},
      {"vantrel_system_sriov_port_sent_packets", "systemSriovPortSentPackets"},
      {"vantrel_system_sriov_port_dropped_packets", "systemSriovPortDroppedPackets"},
      {"vantrel_system_sriov_port_received_bytes", "systemSriovPortReceivedBytes"},
      {"vantrel_system_sriov_port_sent_bytes", "systemSriovPortSentBytes"},
      {"vantrel_system_sriov_port_errors_in", "systemSriovPortErrorsIn"},
      {"vantrel_system_sriov_port_errors_out", "systemSriovPortErrorsOut"},
      {"vantrel_system_energy_monitoring_capable", "systemEnergyMonitoringCapable"},
      {"vantrel_system_energy_monitoring_enabled", "systemEnergyMonitoringEnabled"},
      {"vantrel_system_power_watts", "systemPowerWatts"},
      {"vantrel_system_temperature_celsius", "systemTemperatureCelsius"},
      {"vantrel_vios_processor_units_donated", "viosProcessorUnitsDonated"},
      {"vantrel_vios_processor_weight", "viosProcessorWeight"},
      {"vantrel_vios_sriov_received_packets", "viosSriovReceivedPackets"},
      {"vantrel_vios_sriov_sent_packets", "viosSriovSentPackets"},
      {"vantrel_vios_sriov_dropped_packets", "viosSriovDroppedPackets"},
      {"vantrel_vios_sriov_received_bytes", "viosSriovReceivedBytes"},
      {"vantrel_vios_sriov_sent_bytes", "viosSriovSentBytes"},
      {"vantrel_vios_sriov_errors_in", "viosSriovErrorsIn"},
      {"vantrel_vios_sriov_errors_out", "viosSriovErrorsOut"},
      {"vantrel_vios_veth_received_packets", "viosVethReceivedPackets"},
      {"vantrel_vios_veth_sent_packets", "viosVethSentPackets"},
      {"vantrel_vios_veth_dropped_packets", "viosVethDroppedPackets"},
      {"vantrel_vios_veth_received_bytes", "viosVethReceivedBytes"},
      {"vantrel_vios_veth_sent_bytes", "viosVethSentBytes"},
      {"vantrel_vios_storage_adapter_reads", "viosStorageAdapterReads"},
      {"vantrel_vios_storage_adapter_writes", "viosStorageAdapterWrites"},
      {"vantrel_vios_storage_adapter_read_bytes", "viosStorageAdapterReadBytes"},
      {"vantrel_vios_storage_adapter_write_bytes", "viosStorageAdapterWriteBytes"},
      {"vantrel_vios_storage_adapter_transmitted_bytes", "viosStorageAdapterTransmittedBytes"},
      {"vantrel_lpar_processor_units_donated", "lparProcessorUnitsDonated"},
      {"vantrel_lpar_processor_weight", "lparProcessorWeight"},
      {"vantrel_lpar_virtual_processors_max", "lparVirtualProcessorsMax"},
      {"vantrel_lpar_sriov_received_packets", "lparSriovReceivedPackets"},
      {"vantrel_lpar_sriov_sent_packets", "lparSriovSentPackets"},
      {"vantrel_lpar_sriov_dropped_packets", "lparSriovDroppedPackets"},
      {"vantrel_lpar_sriov_received_bytes", "lparSriovReceivedBytes"},
      {"vantrel_lpar_sriov_sent_bytes", "lparSriovSentBytes"},
      {"vantrel_lpar_sriov_errors_in", "lparSriovErrorsIn"},
      {"vantrel_lpar_sriov_errors_out", "lparSriovErrorsOut"},
      {"vantrel_hmc_info", "hmcInfo"},
      {"vantrel_system_pcm_monitoring_enabled", "systemPcmMonitoringEnabled"},
  };
  return order;
}

std::string scrape() {
  prom::HttpResponse r = prom::ServeMetrics("");
  // A failed status is reported but does not stop the caller, which still gets the body to
  // compare; ASSERT_EQ cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 200) << r.Body();
  return r.Body();
}

// The lines of the families named "vantrel_...".
std::string catalogueLines(const std::string& exposition) {
  std::istringstream in(exposition);
  std::string out, line;
  while (std::getline(in, line)) {
    // The process, run-time and handler metrics change from run to run, so they cannot be part of
    // a golden file.
    const bool vantrel = line.starts_with("vantrel_") || line.starts_with("# HELP vantrel_") ||
                         line.starts_with("# TYPE vantrel_");
    // getline drops the newline, so it is put back, also after a last line that had none.
    if (vantrel) out += line + "\n";
  }
  return out;
}

// One series in every family. Each family of the tables is rendered from its
// table's row and label names; its first label value is the golden name of
// the family, the other values are the label names, one family carries
// values that need escaping or repair.
void setEverything() {
  // The live families are set through their handles and keep these values for the rest of the
  // process. The fractions are exact in binary, so their printed text does not depend on rounding.
  hmcUp.Set(1);
  managedSystems.Set(2);
  pollDuration.Set(3.25);
  pollInterval.Set(60);
  lastPollTimestamp.Set(1714557600.125);
  // Counters add up: a second call in the same process brings "logon" to 4 and "lpar_pcm" to 2.
  // The golden test expects 2 and 1, so it has to be the first test to call this function.
  errorsTotal.Inc({"lpar_pcm"});
  errorsTotal.Inc({"logon"});
  errorsTotal.Inc({"logon"});
  SetBuildInfo("1.2.3");
  // Starts as the whole catalogue without the live families, which the registry renders itself.
  // The loop below takes out each family it has rendered, so what remains at the end has no golden
  // entry.
  std::map<std::string_view, familyDescription> published;
  for (const familyDescription& f : catalogue()) published.emplace(f.name, f);
  for (const familyDescription& f : liveFamilies()) published.erase(f.name);
  std::vector<prom::FamilyText> families;
  double value = 0;
  for (const auto& [name, first] : goldenOrder()) {
    const auto it = published.find(name);
    // Also catches a name listed twice, since its first entry has already been erased. The failure
    // leaves only this function: nothing is published, and the calling test goes on.
    ASSERT_NE(it, published.end()) << name << " is in no table";
    const familyDescription& f = it->second;
    std::vector<std::string> values(f.labelNames.begin(), f.labelNames.end());
    // Needs at least one label name in every published family.
    values[0] = first;
    if (name == "vantrel_lpar_info") {
      // The fixed positions require vantrel_lpar_info to keep at least eight labels; reordering
      // them moves these values to other labels and changes the golden file.
      values[2] = "7";
      // Holds a quote, a backslash and a newline, the three characters that the text format
      // escapes in a label value.
      values[6] = "AIX \"7.3\"\\TL1\nSP2";
      // The byte 0xff never occurs in valid UTF-8. The literal is split because 'b' is a
      // hexadecimal digit and would otherwise be read as part of the \x escape.
      values[7] = "bad\xff" "byte";
    }
    std::vector<std::vector<std::string>> one = {values};
    // With a single row there is nothing to sort; the call is made for its change to the values,
    // so it must come before labelText reads them.
    detail::seriesOrder(one);  // repairs
    std::string text = prom::FamilyHeader(f.name, f.help, prom::Kind::kGauge);
    text.append(f.name).append(detail::labelText(f.labelNames, one[0]));
    // The sum is raised first and then written, so each family has a value of its own and two
    // swapped families show up in the comparison.
    prom::AppendValue(text, value += 0.5);
    text += "\n";
    families.push_back({std::string(f.name), std::move(text)});
    // f refers to the entry being erased, so this has to stay after its last use.
    published.erase(it);
  }
  // Reports every forgotten family in one run instead of stopping at the first.
  for (const auto& [name, f] : published) ADD_FAILURE() << name << " has no golden line";
  // Replaces whatever was published before as a whole; the live families are not part of it.
  prom::DefaultRegistry().Publish(std::make_shared<const prom::Exposition>(std::move(families)));
}

// VANTREL_SOURCE_DIR, or the checkout this file was compiled from.
std::string sourceDir() {
  if (const char* dir = std::getenv("VANTREL_SOURCE_DIR")) return dir;
  const std::string file = __FILE__;
  // Cuts at the last occurrence, so /src/v/internal/collector/metrics_test.cc gives /src/v. A
  // build that passes a path with nothing before "internal" finds no match and needs the variable
  // set.
  return file.substr(0, file.rfind("/internal/collector/"));
}

// A file that cannot be opened gives an empty string, so a missing golden file appears as a failed
// comparison and not as an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Compares the full exposition with the golden file first, then withdraws the publication and
// checks what a scrape still shows. The second half relies on the values that setEverything gave
// the live families.
TEST(Catalogue, GoldenExpositionThenNoPublicationKeepsOnlyTheLiveFamilies) {
  setEverything();
  const std::string got = catalogueLines(scrape());
  const std::string path = sourceDir() + "/internal/collector/testdata/catalogue.golden";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // readFile opens it. An updating run thus compares the output with itself and passes once the
  // write has succeeded.
  if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, readFile(path));

  // Withdraws the per-entity families; the live ones are registered metrics and stay.
  prom::DefaultRegistry().Publish(nullptr);
  const std::string after = catalogueLines(scrape());
  std::vector<std::string> families;
  std::istringstream in(after);
  for (std::string line; std::getline(in, line);) {
    // The prefix is 7 characters long and the name runs to the next space. In "# TYPE vantrel_up
    // gauge" that space is at 17, which leaves the 10 characters of the name.
    if (line.starts_with("# TYPE ")) families.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  // Live families without a series, such as vantrel_hmc_active or the request histogram, do not
  // even write a TYPE line. A request observed earlier in this process would add the histogram
  // here.
  EXPECT_EQ(families, (std::vector<std::string>{
                          "vantrel_errors_total", "vantrel_exporter_build_info",
                          "vantrel_last_poll_timestamp_seconds", "vantrel_managed_systems",
                          "vantrel_poll_duration_seconds", "vantrel_poll_interval_seconds", "vantrel_up"}));
  // The live values survive the withdrawal: two logon failures were counted and hmcUp was set to
  // 1.
  EXPECT_NE(after.find("vantrel_errors_total{operation=\"logon\"} 2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("vantrel_up 1\n"), std::string::npos) << after;
}

// promtool exits 3 for lint findings; the only ones allowed are those the
// catalogue's own names carry.
TEST(Catalogue, PromtoolAcceptsARealScrape) {
  // Runs the real promtool over a full scrape, so it must be on the PATH; a shell that cannot find
  // it exits with 127, which the check of the exit status turns into a failure.
  setEverything();
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/vantrel-scrape-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = scrape();
  // A short write would hand promtool a truncated exposition, so anything but the full length ends
  // the test.
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  // The shell feeds the file to standard input and merges standard error into the pipe, so
  // findings are seen on either stream.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  // Reads to the end of the output before pclose, so promtool can write all its findings without
  // the pipe being closed on it.
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int status = pclose(p);
  // Removed once promtool has finished and before its verdict is checked, so a bad verdict leaves
  // no file behind.
  unlink(path);
  // The exit code is meaningful only for a process that exited by itself, so this is checked
  // before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << out;
  std::istringstream lines(out);
  int findings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++findings;
    // Each exception needs both the family and the wording of the finding. The first two are tied
    // to one family each; the last covers every name ending in _megabytes. A different complaint
    // about the same family still fails.
    const bool allowed =
        (line.starts_with("vantrel_system_processor_units_total ") &&
         line.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos) ||
        (line.starts_with("vantrel_vios_sea_bridged_adapters_count ") &&
         line.find("should not have \"_count\" suffix") != std::string::npos) ||
        (line.find("_megabytes ") != std::string::npos &&
         line.find("use base unit \"bytes\" instead of \"megabytes\"") != std::string::npos);
    EXPECT_TRUE(allowed) << line;
  }
  // Keeps the loop from passing on empty output, for instance when promtool accepted an exposition
  // without the catalogue's families.
  EXPECT_GT(findings, 0) << "the catalogue's own names should draw lint findings";
}

TEST(CatalogueDeathTest, SecondRegistrationIsRefusedAtTheFirstMetric) {
  // This style starts the test program afresh for the child, so its start-up registration runs
  // first and the call below is the second one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern covers the whole of standard error, so a single message is expected: the process
  // ends at vantrel_up, the first live family, and does not go on to report the others. Moving
  // another family to the front of liveFamilies changes the name here.
  EXPECT_EXIT(registerCatalogue(prom::DefaultRegistry()), testing::ExitedWithCode(2),
              "^duplicate metrics registration: \"vantrel_up\" is already registered\n$");
}

TEST(Catalogue, RegistersWholeInAFreshRegistry) {
  // Like the default one, it lives as long as the metrics registered in it.
  static prom::Registry* const fresh = new prom::Registry;
  // Covers every branch of registerCatalogue without touching the handles of the default registry.
  registerCatalogue(*fresh);  // exits the test on a refusal
  std::string out;
  ASSERT_TRUE(fresh->Gather(out).ok());
  // Unlike at start-up, registerCatalogue does not add the known operations at 0, so the error
  // counter has no series here.
  EXPECT_EQ(out.rfind("# TYPE vantrel_errors_total counter"), std::string::npos)
      << "an empty counter vector writes nothing";
  // A plain gauge has its one series from creation, so it shows 0 without being set.
  EXPECT_NE(out.find("# TYPE vantrel_up gauge\nvantrel_up 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::collector
