// The exporter end to end: the built vantrel program against a simulated HMC
// over TLS on loopback. A fixed inventory gives a checked exposition of the
// whole catalogue; SIGTERM in the middle of a cycle ends it at once, logs off
// and exits 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace vantrel {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

constexpr const char* kPassword = "e2e-secret";

// A simulated HMC with a small generated inventory.
struct simulatedHMC {
  hmcsim::HMCModel model;
  std::shared_ptr<hmcsim::Inventory> inventory;
  std::unique_ptr<hmcsim::Simulator> sim;

  explicit simulatedHMC(const hmcsim::InventorySize& size) {
    model = hmcsim::GenerateModel(42, size);
    inventory = std::make_shared<hmcsim::Inventory>(model);
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    sim = std::make_unique<hmcsim::Simulator>(o);
    sim->SetHandler(hmcsim::MakeInventoryHandler(inventory));
  }
};

// 2 systems, each with 2 VIOSes (one network, SEA, FC and vSCSI adapter
// each) and 3 LPARs (one virtual Ethernet, vFC and vSCSI adapter each, but
// the last, which has SR-IOV logical ports as its only network). The first
// system reports energy data; the second can but has monitoring off. Their
// shared pools leave out some figures, and a VIOS serves an SR-IOV port
// whose client is no LPAR of the system.
hmcsim::InventorySize goldenSize() {
  hmcsim::InventorySize s;
  s.systems = 2;
  s.vios_per_system = 2;
  s.lpars_per_system = 3;
  s.generic_adapters_per_vios = 1;
  s.seas_per_vios = 1;
  s.vlans_per_sea = 2;
  s.fcs_per_vios = 1;
  s.vhosts_per_vios = 1;
  s.veth_per_lpar = 1;
  s.vfc_per_lpar = 1;
  s.vscsi_per_lpar = 1;
  s.samples = 2;
  s.sriov_only_lpars = 1;
  return s;
}

std::vector<std::string> exporterEnv(const hmcsim::Simulator& sim, uint16_t listen, int concurrency) {
  return {
      "VTRL_HMC_HOST=127.0.0.1",
      "VTRL_HMC_PORT=" + std::to_string(sim.Port()),
      "VTRL_HMC_USER=hscroot",
      std::string("VTRL_HMC_PASSWORD=") + kPassword,
      "VTRL_HMC_CA_FILE=" + sim.CAFile(),
      "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(listen),
      "VTRL_POLL_INTERVAL=1h",
      "VTRL_MAX_CONCURRENCY=" + std::to_string(concurrency),
  };
}

// The lines of the catalogue's families, with what changes from run to run
// (durations, request times, times, ages, the build's version) masked.
std::string catalogueLines(const std::string& exposition) {
  static const std::regex varying(
      "^(vantrel_poll_duration_seconds|vantrel_last_poll_timestamp_seconds|"
      "vantrel_last_successful_poll_timestamp_seconds|"
      "vantrel_system_last_successful_poll_timestamp_seconds\\{[^}]*\\}|"
      "vantrel_hmc_request_duration_seconds_(bucket|sum)\\{[^}]*\\}|"
      "vantrel_system_pcm_sample_age_seconds(\\{[^}]*\\})?) .*$");
  static const std::regex build("^vantrel_exporter_build_info\\{.*\\} 1$");
  std::istringstream in(exposition);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const bool ours = line.starts_with("vantrel_") || line.starts_with("# HELP vantrel_") ||
                      line.starts_with("# TYPE vantrel_");
    if (!ours) continue;
    if (std::regex_match(line, build)) {
      line = "vantrel_exporter_build_info{version=\"*\",toolchain_version=\"*\"} 1";
    } else if (std::smatch m; std::regex_match(line, m, varying)) {
      line = m[1].str() + " *";
    }
    out += line + "\n";
  }
  return out;
}

// A gzip answer decoded by Python's zlib as one whole gzip member, or a
// text saying why it is not one.
std::string pythonGunzip(const std::string& gz) {
  char path[] = "/tmp/vantrel-e2e-gzip-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const bool written = write(fd, gz.data(), gz.size()) == static_cast<ssize_t>(gz.size());
  close(fd);
  if (!written) return "write failed";
  const std::string script =
      "import sys, zlib\n"
      "d = zlib.decompressobj(31)\n"
      "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
      "sys.stdout.buffer.write(out if d.eof and not d.unused_data else b'not one whole gzip member')\n";
  FILE* p = popen(("python3 -c \"" + script + "\" " + path).c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  for (size_t n; p != nullptr && (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  if (p != nullptr) pclose(p);
  unlink(path);
  return out;
}

// Scrapes until the first publication is complete: its series are one step
// for scrapes, and the time of the last successful poll, set right after
// that step (never claiming fresher data than is served), follows it.
std::string scrapeAfterFirstPublication(uint16_t port) {
  const auto give_up = steady_clock::now() + seconds(20);
  while (steady_clock::now() < give_up) {
    auto got = e2e::HttpDo(port, "GET", "/metrics");
    if (got.ok() && got->status == 200 &&
        got->body.find("vantrel_managed_system_info{") != std::string::npos &&
        got->body.find("\nvantrel_last_successful_poll_timestamp_seconds ") != std::string::npos) {
      return got->body;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return "";
}

// What `program` publishes after its first cycle against a simulated HMC of
// the golden inventory, as catalogueLines() shows it; empty when nothing came.
std::string firstCatalogue(const std::string& program) {
  simulatedHMC hmc(goldenSize());
  if (!hmc.sim->Start().ok()) return "";
  const uint16_t port = e2e::FreePort();
  auto proc = e2e::Process::Start(program, {}, exporterEnv(*hmc.sim, port, 1));
  if (!proc.ok()) return "";
  const std::string body = scrapeAfterFirstPublication(port);
  (void)(*proc)->Signal(SIGTERM);
  (void)(*proc)->Wait(seconds(20));
  return catalogueLines(body);
}

// The published series, without what changes from cycle to cycle by itself
// (times, durations, the request histogram).
std::string publishedSeries(const std::string& exposition) {
  std::istringstream in(catalogueLines(exposition));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("vantrel_hmc_request_duration_seconds")) out += line + "\n";
  }
  return out;
}

// The series but a running LPAR's uptime, which goes on across 304s: the
// HMC's entity tag need not change with it.
std::string withoutUptimes(const std::string& series) {
  std::istringstream in(series);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("vantrel_lpar_uptime_seconds{")) out += line + "\n";
  }
  return out;
}

// The time of the last cycle's end; 0 before one ended.
double lastPoll(const std::string& exposition) {
  constexpr std::string_view name = "\nvantrel_last_poll_timestamp_seconds ";
  const size_t at = exposition.find(name);
  return at == std::string::npos ? 0 : std::strtod(exposition.c_str() + at + name.size(), nullptr);
}

// A scrape after a cycle that ended after `after`; empty when none came.
std::string scrapeAfterCycleEndingAfter(uint16_t port, double after) {
  std::string body;
  e2e::WaitUntil(
      [&] {
        auto got = e2e::HttpDo(port, "GET", "/metrics");
        if (!got.ok() || got->status != 200 || lastPoll(got->body) <= after ||
            got->body.find("vantrel_managed_system_info{") == std::string::npos) {
          return false;
        }
        body = got->body;
        return true;
      },
      seconds(20));
  return body;
}

// A cross build's exporter publishes what the build of another architecture
// (VANTREL_PEER_BUILD_DIR: the amd64 one in CI) does against the same
// inventory, timing series aside: byte order, alignment and the signedness
// of char change no series.
TEST(CollectorE2E, PeerBuildPublishesTheSameSeries) {
  const char* peer = std::getenv("VANTREL_PEER_BUILD_DIR");
  if (peer == nullptr) GTEST_SKIP() << "set VANTREL_PEER_BUILD_DIR to a build of another architecture";
  const std::string ours = firstCatalogue(e2e::ProgramPath("cmd/vantrel/vantrel"));
  ASSERT_NE(ours.find("vantrel_managed_system_info{"), std::string::npos) << ours;
  EXPECT_EQ(ours, firstCatalogue(std::string(peer) + "/cmd/vantrel/vantrel"));
}

// After the first cycle the inventory is revalidated: every inventory read
// carries If-None-Match, and the series published are exactly those of the
// first cycle's fresh read, whether the HMC answers 304 or ignores the
// header and sends everything again. An LPAR stopped on the HMC shows in the
// next cycle.
TEST(CollectorE2E, ConditionalInventoryReadsPublishWhatAFreshReadDoes) {
  for (const bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "the HMC answers 304" : "the HMC ignores If-None-Match");
    simulatedHMC hmc(goldenSize());
    // The same PCM sample in every cycle, so that only the inventory's
    // reading differs between them.
    hmc.inventory->SetSampleTime(time_point_cast<seconds>(system_clock::now()));
    hmc.sim->HonourIfNoneMatch(honoured);
    ASSERT_TRUE(hmc.sim->Start().ok());
    const uint16_t port = e2e::FreePort();
    std::vector<std::string> env = exporterEnv(*hmc.sim, port, 2);
    for (std::string& v : env) {
      if (v.starts_with("VTRL_POLL_INTERVAL=")) v = "VTRL_POLL_INTERVAL=2s";
    }
    auto proc = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {}, env);
    ASSERT_TRUE(proc.ok()) << proc.error().message();

    const std::string first = scrapeAfterCycleEndingAfter(port, 0);
    ASSERT_FALSE(first.empty()) << (*proc)->Stdout();
    const std::string second = scrapeAfterCycleEndingAfter(port, lastPoll(first));
    ASSERT_FALSE(second.empty()) << (*proc)->Stdout();
    EXPECT_EQ(withoutUptimes(publishedSeries(second)), withoutUptimes(publishedSeries(first)));
    const auto uptimes = [](const std::string& s) {
      size_t n = 0;
      for (size_t at = s.find("\nvantrel_lpar_uptime_seconds{"); at != std::string::npos;
           at = s.find("\nvantrel_lpar_uptime_seconds{", at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_EQ(uptimes(second), uptimes(first));

    const hmcsim::Counters n = hmc.sim->GetCounters();
    auto header = [&](const std::string& path) {
      auto it = n.last_headers.find("GET " + path);
      if (it == n.last_headers.end()) return std::string("(no request)");
      auto h = it->second.find("if-none-match");
      return h == it->second.end() ? std::string() : h->second;
    };
    std::vector<std::string> inventory = {"/rest/api/uom/ManagedSystem", "/rest/api/uom/ManagementConsole"};
    for (const hmcsim::SimSystem& s : hmc.model.Systems) {
      inventory.push_back("/rest/api/uom/ManagedSystem/" + s.UUID + "/LogicalPartition");
      inventory.push_back("/rest/api/pcm/ManagedSystem/" + s.UUID + "/preferences");
      EXPECT_EQ(header("/rest/api/pcm/ManagedSystem/" + s.UUID + "/ProcessedMetrics"), "");
    }
    for (const std::string& path : inventory) {
      EXPECT_THAT(header(path), HasSubstr("\"")) << path;
      const auto it = n.not_modified.find("GET " + path);
      const int64_t notModified = it == n.not_modified.end() ? 0 : it->second;
      if (honoured) {
        EXPECT_GE(notModified, 1) << path;
      } else {
        EXPECT_EQ(notModified, 0) << path;
      }
    }

    const hmcsim::SimLPAR& lp = hmc.model.Systems[0].LPARs[0];
    const std::string state = lp.State == "running" ? "not activated" : "running";
    ASSERT_TRUE(hmc.inventory->SetLPARState(lp.UUID, state));
    const bool arrived = e2e::WaitUntil(
        [&] {
          auto got = e2e::HttpDo(port, "GET", "/metrics");
          if (!got.ok()) return false;
          std::istringstream in(got->body);
          for (std::string line; std::getline(in, line);) {
            if (line.starts_with("vantrel_lpar_info{") && line.find("lpar=\"" + lp.Name + "\"") != std::string::npos) {
              return line.find("state=\"" + state + "\"") != std::string::npos;
            }
          }
          return false;
        },
        seconds(20));
    EXPECT_TRUE(arrived) << (*proc)->Stdout();
    // No WARN but the start-up one about the 2 s interval, which is short on
    // purpose.
    std::istringstream out((*proc)->Stdout());
    for (std::string line; std::getline(out, line);) {
      if (line.find("msg=\"poll interval shorter than the HMC's sample interval\"") != std::string::npos) continue;
      EXPECT_EQ(line.find("level=WARN"), std::string::npos) << line;
    }

    ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
    auto st = (*proc)->Wait(seconds(20));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0) << (*proc)->Stderr();
  }
}

TEST(CollectorE2E, FixedInventoryGivesTheGoldenExposition) {
  simulatedHMC hmc(goldenSize());
  ASSERT_TRUE(hmc.sim->Start().ok());
  const uint16_t port = e2e::FreePort();
  auto proc = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {},
                                  exporterEnv(*hmc.sim, port, 1));
  ASSERT_TRUE(proc.ok()) << proc.error().message();

  const std::string body = scrapeAfterFirstPublication(port);
  ASSERT_FALSE(body.empty()) << (*proc)->Stdout() << (*proc)->Stderr();
  const std::string got = catalogueLines(body);

  const std::string golden = e2e::SourceDir() + "/tests/testdata/collector_golden.txt";
  if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden) << got;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in.good()) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  // The same publication gzip-compressed, as Prometheus asks for it: one gzip
  // member that a client decodes to the same catalogue.
  auto gz = e2e::HttpDo(port, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz.ok()) << gz.error().message();
  EXPECT_EQ(gz->headers["content-encoding"], "gzip");
  EXPECT_EQ(catalogueLines(pythonGunzip(gz->body)), want.str());

  // Concurrency 1: the HMC never saw two requests at once.
  EXPECT_EQ(hmc.sim->GetCounters().max_in_flight, 1);

  // promtool reads the whole real scrape; its only findings are lint about
  // names the catalogue fixes.
  const auto [status, out] = e2e::Promtool(body);
  ASSERT_TRUE(status == 0 || status == 3) << out;
  std::istringstream findings(out);
  for (std::string line; std::getline(findings, line);) {
    if (line.empty()) continue;
    const bool allowed =
        (line.starts_with("vantrel_system_processor_units_total ") &&
         line.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos) ||
        (line.starts_with("vantrel_vios_sea_bridged_adapters_count ") &&
         line.find("should not have \"_count\" suffix") != std::string::npos) ||
        (line.find("_megabytes ") != std::string::npos &&
         line.find("use base unit \"bytes\" instead of \"megabytes\"") != std::string::npos);
    EXPECT_TRUE(allowed) << line;
  }

  ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
  auto st = (*proc)->Wait(seconds(20));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0) << (*proc)->Stderr();
  EXPECT_EQ(hmc.sim->GetCounters().logoffs, 1);
  // The exporter's user may be read-only: nothing but the logon and the
  // log-off is sent that could change the HMC.
  EXPECT_EQ(hmc.sim->GetCounters().writes, 0);
}

// The filters as the program reads them: a system and an LPAR left out get
// no request and no series, while every listed system is still counted.
TEST(CollectorE2E, FiltersFromTheEnvironmentLeaveOutASystemAndAnLPAR) {
  simulatedHMC hmc(goldenSize());
  ASSERT_TRUE(hmc.sim->Start().ok());
  const hmcsim::SimSystem& kept = hmc.model.Systems[0];
  const hmcsim::SimSystem& left = hmc.model.Systems[1];
  const hmcsim::SimLPAR& lpar = kept.LPARs[1];
  const uint16_t port = e2e::FreePort();
  std::vector<std::string> env = exporterEnv(*hmc.sim, port, 2);
  env.push_back("VTRL_SYSTEM_EXCLUDE=" + left.Name);
  env.push_back("VTRL_LPAR_EXCLUDE=" + lpar.Name);
  auto proc = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {}, env);
  ASSERT_TRUE(proc.ok()) << proc.error().message();

  const std::string body = scrapeAfterFirstPublication(port);
  ASSERT_FALSE(body.empty()) << (*proc)->Stdout() << (*proc)->Stderr();
  EXPECT_THAT(body, HasSubstr("\nvantrel_managed_systems 2\n"));
  EXPECT_THAT(body, HasSubstr("name=\"" + kept.Name + "\""));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("\"" + left.Name + "\"")));
  EXPECT_THAT(body, HasSubstr("lpar=\"" + kept.LPARs[0].Name + "\""));
  // Its own series; an SR-IOV port's client_lpar may still name it.
  EXPECT_THAT(body, ::testing::Not(HasSubstr(",lpar=\"" + lpar.Name + "\"")));
  for (const auto& [route, count] : hmc.sim->GetCounters().requests) {
    EXPECT_EQ(route.find(left.UUID), std::string::npos) << route;
    EXPECT_EQ(route.find(lpar.UUID), std::string::npos) << route;
  }
  ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
  auto st = (*proc)->Wait(seconds(20));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << (*proc)->Stderr();
}

// A concurrency far beyond the threads a process may have: the exporter
// starts no more workers than a cycle's tasks, serves, completes its cycle
// and stops cleanly (it used to abort at start-up).
TEST(CollectorE2E, HugeConcurrencyStartsServesAndCompletesACycle) {
  simulatedHMC hmc(goldenSize());
  ASSERT_TRUE(hmc.sim->Start().ok());
  const uint16_t port = e2e::FreePort();
  auto proc = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {},
                                  exporterEnv(*hmc.sim, port, 40000));
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  ASSERT_TRUE((*proc)->WaitForLine("msg=\"HTTP server started\"", seconds(10)).has_value())
      << (*proc)->Stdout() << (*proc)->Stderr();

  const std::string body = scrapeAfterFirstPublication(port);
  EXPECT_THAT(body, HasSubstr("\nvantrel_up 1\n"));
  EXPECT_THAT(body, HasSubstr("\nvantrel_managed_systems 2\n"));
  auto health = e2e::HttpDo(port, "GET", "/healthz");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->body, "ok\n");
  const std::string out = (*proc)->Stdout();
  for (const hmcsim::SimSystem& s : hmc.model.Systems) {
    EXPECT_THAT(out, HasSubstr("msg=\"system polled\" system=" + s.Name + " lpars=3 lpars_polled=3 lpars_with_pcm=3"));
  }
  EXPECT_EQ(out.find("level=WARN"), std::string::npos) << out;

  ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
  auto st = (*proc)->Wait(seconds(20));
  ASSERT_TRUE(st.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
  EXPECT_EQ(st->code, 0) << (*proc)->Stderr();
  EXPECT_EQ((*proc)->Stderr().find("terminate"), std::string::npos) << (*proc)->Stderr();
}

TEST(CollectorE2E, SigtermDuringACycleLogsOffAndExits) {
  simulatedHMC hmc(goldenSize());
  for (const hmcsim::SimSystem& s : hmc.model.Systems) {
    hmcsim::Fault slow;  // no LPAR sample ever comes
    slow.path_prefix = "/rest/api/pcm/ManagedSystem/" + s.UUID + "/LogicalPartition";
    slow.latency = seconds(60);
    hmc.sim->AddFault(slow);
  }
  ASSERT_TRUE(hmc.sim->Start().ok());
  const uint16_t port = e2e::FreePort();
  auto proc = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {},
                                  exporterEnv(*hmc.sim, port, 6));
  ASSERT_TRUE(proc.ok()) << proc.error().message();

  // All six LPAR requests are waiting at the HMC.
  auto lparRequests = [&] {
    int64_t n = 0;
    for (const hmcsim::SimSystem& s : hmc.model.Systems) {
      n += hmc.sim->GetCounters().Requests("GET /rest/api/pcm/ManagedSystem/" + s.UUID +
                                           "/LogicalPartition");
    }
    return n;
  };
  const auto give_up = steady_clock::now() + seconds(20);
  while (lparRequests() < 6 && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(lparRequests(), 6) << (*proc)->Stdout();

  ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
  auto st = (*proc)->Wait(seconds(20));
  ASSERT_TRUE(st.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0) << (*proc)->Stderr();

  const std::string out = (*proc)->Stdout();
  int canceled = 0;
  for (const std::string& line : (*proc)->StdoutLines()) {
    if (line.find("msg=\"failed to retrieve LPAR PCM metrics\"") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("level=WARN"));
      EXPECT_THAT(line, HasSubstr("context canceled"));
      ++canceled;
    }
  }
  EXPECT_EQ(canceled, 6) << out;
  for (const hmcsim::SimSystem& s : hmc.model.Systems) {
    EXPECT_THAT(out, HasSubstr("msg=\"system polled\" system=" + s.Name + " lpars=3 lpars_polled=3 lpars_with_pcm=0"));
  }
  EXPECT_THAT(out, HasSubstr("msg=\"shutting down\""));
  const hmcsim::Counters n = hmc.sim->GetCounters();
  EXPECT_EQ(n.logoffs, 1);
  EXPECT_EQ(n.live_sessions, 0);
}

}  // namespace
}  // namespace vantrel
