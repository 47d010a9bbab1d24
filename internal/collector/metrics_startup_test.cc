// The first scrape of a fresh process, after main has set the build
// information: the error counter at 0 for every operation, the plain
// gauges at 0, build information at 1, no other catalogue family, and the
// process, run-time and handler metrics.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "internal/collector/metrics.h"
#include "internal/prom/handler.h"
#include "internal/prom/process.h"

namespace vantrel::collector {
namespace {

// Sanitizers bring their own allocator, which glibc's mallinfo2 does not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kAllocatorMin = 0;
#else
// The least that both cxx_allocator series must show: 1000 bytes in a plain build, while a
// sanitizer build may report 0.
constexpr double kAllocatorMin = 1e3;
#endif

// The zeros hold only while nothing in this process has polled or set a metric, so a test that
// touches the live families must not run before this one in the same process.
TEST(Catalogue, FirstScrapeAfterStart) {
  // An empty version must show up as "unknown" in the label.
  SetBuildInfo("");
  const prom::HttpResponse r = prom::ServeMetrics("");
  ASSERT_EQ(r.status, 200) << r.Body();

  std::vector<std::string> catalogue;
  std::istringstream in(r.Body());
  for (std::string line; std::getline(in, line);) {
    // Keeps samples only; HELP and TYPE lines start with '#'.
    if (line.starts_with("vantrel_")) catalogue.push_back(line);
  }
  const std::string toolchain = prom::CompilerVersion();
  // The whole list is compared, in order, so an additional series fails as well. Live families
  // with labels, such as vantrel_filtered and vantrel_hmc_active, are missing because they have no
  // series until a label value is set; the error counter shows only because its operations are
  // added at 0 during start-up.
  EXPECT_EQ(catalogue, (std::vector<std::string>{
                           "vantrel_errors_total{operation=\"hmc_info\"} 0",
                           "vantrel_errors_total{operation=\"list_lpars\"} 0",
                           "vantrel_errors_total{operation=\"list_systems\"} 0",
                           "vantrel_errors_total{operation=\"logoff\"} 0",
                           "vantrel_errors_total{operation=\"logon\"} 0",
                           "vantrel_errors_total{operation=\"lpar_pcm\"} 0",
                           "vantrel_errors_total{operation=\"system_energy\"} 0",
                           "vantrel_errors_total{operation=\"system_pcm\"} 0",
                           "vantrel_exporter_build_info{version=\"unknown\",toolchain_version=\"" +
                               toolchain + "\"} 1",
                           "vantrel_last_poll_timestamp_seconds 0",
                           "vantrel_managed_systems 0",
                           "vantrel_poll_duration_seconds 0",
                           "vantrel_poll_interval_seconds 0",
                           "vantrel_up 0",
                       }));
  EXPECT_TRUE(toolchain.starts_with("g++ ") || toolchain.starts_with("clang ")) << toolchain;

  // Each of these must be present with a plausible value.
  const double now = static_cast<double>(std::time(nullptr));
  // Wide bounds that catch a wrong unit or an unread value rather than an exact figure. The limit
  // on virtual memory allows for any 64-bit number, as 2^64 is about 1.84e19. The handler's own
  // pair shows this very scrape: it is in flight, so 1, but not yet counted under code 200, so 0.
  const struct {
    const char* series;
    double min, max;
  } want[] = {
      {"process_cpu_seconds_total", 0, 3600},
      {"process_open_fds", 3, 1e6},
      {"process_max_fds", 3, 1e10},
      {"process_virtual_memory_bytes", 1e6, 1e15},
      {"process_virtual_memory_max_bytes", 1e6, 1.9e19},
      {"process_resident_memory_bytes", 1e5, 1e12},
      {"process_start_time_seconds", now - 3600, now + 1},
      {"process_network_receive_bytes_total", 0, 1e18},
      {"process_network_transmit_bytes_total", 0, 1e18},
      {"process_threads", 1, 1e5},
      {"cxx_allocator_bytes_in_use", kAllocatorMin, 1e12},
      {"cxx_allocator_bytes_mapped", kAllocatorMin, 1e12},
      {"promhttp_metric_handler_requests_in_flight", 1, 1},
      {"promhttp_metric_handler_requests_total{code=\"200\"}", 0, 0},
  };
  for (const auto& w : want) {
    // The newline ties the match to the start of a line, and the space after the name keeps a
    // longer name from matching.
    const std::string prefix = std::string("\n") + w.series + " ";
    const size_t at = r.Body().find(prefix);
    ASSERT_NE(at, std::string::npos) << w.series << "\n" << r.Body();
    // stod stops at the first character that cannot belong to the number, so the 40 characters may
    // run into the next line.
    const double v = std::stod(r.Body().substr(at + prefix.size(), 40));
    EXPECT_GE(v, w.min) << w.series;
    EXPECT_LE(v, w.max) << w.series;
  }
  // Matched from newline to newline, so the label order and the value 1 are checked too.
  EXPECT_NE(r.Body().find("\ncxx_runtime_info{compiler=\"" + toolchain + "\",stdlib=\"" +
                        prom::StdlibVersion() + "\"} 1\n"),
            std::string::npos)
      << r.Body();
  EXPECT_TRUE(prom::StdlibVersion().starts_with("lib")) << prom::StdlibVersion();
  EXPECT_NE(r.Body().find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::collector
