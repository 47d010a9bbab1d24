// A pair of HMCs end to end: the built vantrel program against two simulated
// HMCs that serve the same inventory behind one certificate. Fail-over and
// back, both down, the active-HMC gauge, the sessions the HMCs see, the
// request histogram against the requests the HMCs counted, and the debug
// log of every request without the password or a token.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

constexpr const char* kPassword = "pair-secret-Zq9";

class HMCPairE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-pair-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    hmcsim::InventorySize size;
    size.systems = 2;
    size.vios_per_system = 1;
    size.lpars_per_system = 3;
    model_ = hmcsim::GenerateModel(11, size);
    inventory_ = std::make_shared<hmcsim::Inventory>(model_);
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(startHMC(i));
  }
  void TearDown() override {
    proc_.reset();
    for (auto& s : sims_) s.reset();
    std::filesystem::remove_all(dir_);
  }

  // Started again on its port with the same certificate after a stop.
  bool startHMC(size_t i) {
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    o.port = ports_[i];
    o.ShareCertificate(dir_);
    auto sim = std::make_unique<hmcsim::Simulator>(o);
    sim->SetHandler(hmcsim::MakeInventoryHandler(inventory_));
    auto port = sim->Start();
    if (!port) return false;
    ports_[i] = *port;
    std::lock_guard l(simsMu_);
    sims_[i] = std::move(sim);
    return true;
  }
  void stopHMC(size_t i) {
    std::unique_ptr<hmcsim::Simulator> gone;
    {
      std::lock_guard l(simsMu_);
      gone = std::move(sims_[i]);
    }
    keepTokens(*gone);
  }
  void refuseLogons(size_t i) {
    sims_[i]->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "PUT", .status = 503});
    sims_[i]->ExpireSessions();
  }
  void keepTokens(const hmcsim::Simulator& s) {
    for (auto& t : s.IssuedTokens()) tokens_.insert(t);
  }
  int64_t liveSessions() {
    std::lock_guard l(simsMu_);
    int64_t n = 0;
    for (const auto& s : sims_) n += s ? s->GetCounters().live_sessions : 0;
    return n;
  }
  std::string host(size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }

  void startExporter(const std::string& interval) {
    port_ = e2e::FreePort();
    auto p = e2e::Process::Start(
        e2e::ProgramPath("cmd/vantrel/vantrel"), {},
        {"VTRL_HMC_HOST=" + host(0) + " , " + host(1), "VTRL_HMC_USER=hscroot",
         std::string("VTRL_HMC_PASSWORD=") + kPassword, "VTRL_HMC_CA_FILE=" + (dir_ / "cert.pem").string(),
         "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port_), "VTRL_POLL_INTERVAL=" + interval,
         "VTRL_MAX_CONCURRENCY=3", "VTRL_LOG_LEVEL=debug"});
    ASSERT_TRUE(p.ok()) << p.error().message();
    proc_ = std::move(*p);
  }

  std::string scrape() {
    auto got = e2e::HttpDo(port_, "GET", "/metrics");
    return got.ok() && got->status == 200 ? got->body : "";
  }
  // Scrapes until `pred` holds for a scrape, for at most 30 s.
  std::string scrapeUntil(const std::function<bool(const std::string&)>& pred) {
    const auto give_up = steady_clock::now() + seconds(30);
    while (steady_clock::now() < give_up) {
      std::string body = scrape();
      if (!body.empty() && pred(body)) return body;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return "";
  }
  std::string activeLine(size_t i, int v) const {
    return "vantrel_hmc_active{host=\"" + host(i) + "\",position=\"" + std::to_string(i + 1) + "\"} " +
           std::to_string(v) + "\n";
  }

  // The last cycle's per-entity series, by name and labels, without values.
  static std::set<std::string> entitySeries(const std::string& body) {
    std::set<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("vantrel_") || line.find('{') == std::string::npos) continue;
      if (line.starts_with("vantrel_hmc_") || line.starts_with("vantrel_errors_total") ||
          line.starts_with("vantrel_exporter_build_info")) {
        continue;
      }
      out.insert(line.substr(0, line.rfind(' ')));
    }
    return out;
  }
  static std::string pollTime(const std::string& body) {
    static const std::regex t("\nvantrel_last_poll_timestamp_seconds (\\S+)\n");
    std::smatch m;
    return std::regex_search(body, m, t) ? m[1].str() : "";
  }
  // The first publication that ends after this call: after a "switched
  // HMC" line, a whole cycle on the HMC switched to (the switching cycle
  // itself, or the one after it).
  std::string nextPublication() {
    const std::string before = pollTime(scrape());
    return scrapeUntil([&](const std::string& b) {
      return !pollTime(b).empty() && pollTime(b) != before;
    });
  }
  int switchLines() const {
    int n = 0;
    for (const auto& l : proc_->StdoutLines()) n += l.find("msg=\"switched HMC\"") != std::string::npos;
    return n;
  }
  // No line of the whole log holds the password or a session token.
  void expectNoSecrets() {
    for (const auto& s : sims_) {
      if (s) keepTokens(*s);
    }
    ASSERT_FALSE(tokens_.empty());
    for (const auto& line : proc_->StdoutLines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      for (const auto& t : tokens_) EXPECT_EQ(line.find(t), std::string::npos) << line;
    }
  }

  std::filesystem::path dir_;
  hmcsim::HMCModel model_;
  std::shared_ptr<hmcsim::Inventory> inventory_;
  std::array<int, 2> ports_{0, 0};
  std::mutex simsMu_;
  std::array<std::unique_ptr<hmcsim::Simulator>, 2> sims_;
  std::set<std::string> tokens_;
  uint16_t port_ = 0;
  std::unique_ptr<e2e::Process> proc_;
};

TEST_F(HMCPairE2E, FailsOverAndBackAndKeepsTheSeriesWhenBothAreDown) {
  // Watches the sessions the HMCs hold all along.
  std::atomic<bool> watching{true};
  std::atomic<int64_t> mostSessions{0};
  std::thread watcher([&] {
    while (watching) {
      mostSessions = std::max<int64_t>(mostSessions, liveSessions());
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  struct stopWatching {
    std::atomic<bool>& w;
    std::thread& t;
    ~stopWatching() {
      w = false;
      t.join();
    }
  } stop{watching, watcher};

  startExporter("1s");
  const std::string first = scrapeUntil([&](const std::string& b) {
    return b.find("vantrel_managed_system_info{") != std::string::npos;
  });
  ASSERT_FALSE(first.empty()) << proc_->Stdout();
  EXPECT_THAT(first, HasSubstr(activeLine(0, 1)));
  EXPECT_THAT(first, HasSubstr(activeLine(1, 0)));
  const std::set<std::string> series = entitySeries(first);
  ASSERT_GT(series.size(), 20u);
  EXPECT_EQ(sims_[1]->GetCounters().logon_attempts, 0);

  // The first refuses logons: the next cycle publishes the same series from
  // the second.
  refuseLogons(0);
  auto line = proc_->WaitForLine("msg=\"switched HMC\"", seconds(20));
  ASSERT_TRUE(line.has_value()) << proc_->Stdout();
  EXPECT_THAT(*line, HasSubstr("level=INFO"));
  EXPECT_THAT(*line, HasSubstr("from=" + host(0) + " to=" + host(1) + " err="));
  const std::string onSecond = nextPublication();
  ASSERT_FALSE(onSecond.empty());
  EXPECT_THAT(onSecond, HasSubstr(activeLine(1, 1)));
  EXPECT_THAT(onSecond, HasSubstr(activeLine(0, 0)));
  EXPECT_THAT(onSecond, HasSubstr("vantrel_up 1\n"));
  EXPECT_EQ(entitySeries(onSecond), series);
  EXPECT_EQ(switchLines(), 1);

  // The first comes back and the second goes down: back to the first.
  sims_[0]->ClearFaults();
  stopHMC(1);
  line = proc_->WaitForLine("msg=\"switched HMC\"", seconds(20));
  ASSERT_TRUE(line.has_value()) << proc_->Stdout();
  EXPECT_THAT(*line, HasSubstr("from=" + host(1) + " to=" + host(0) + " err="));
  const std::string back = nextPublication();
  EXPECT_THAT(back, HasSubstr(activeLine(0, 1)));
  EXPECT_THAT(back, HasSubstr(activeLine(1, 0)));
  EXPECT_EQ(entitySeries(back), series);
  EXPECT_EQ(switchLines(), 2);

  // Both down: vantrel_up drops, the last series stay, cycle after cycle.
  // (A cycle that was under way when the HMC went may have published part
  // of the LPAR figures: it had listed the systems.)
  stopHMC(0);
  const std::string down = scrapeUntil([](const std::string& b) {
    return b.find("vantrel_up 0\n") != std::string::npos;
  });
  ASSERT_FALSE(down.empty());
  const std::string lastPoll = pollTime(down);
  const std::string later = scrapeUntil([&](const std::string& b) {
    return !pollTime(b).empty() && pollTime(b) != lastPoll;
  });
  EXPECT_THAT(later, HasSubstr("vantrel_up 0\n"));
  EXPECT_EQ(entitySeries(later), entitySeries(down));
  EXPECT_GT(entitySeries(down).size(), 20u);
  EXPECT_EQ(switchLines(), 2);

  // The first comes back; the exporter finds it without a switch.
  ASSERT_TRUE(startHMC(0));
  ASSERT_FALSE(scrapeUntil([](const std::string& b) {
                 return b.find("vantrel_up 1\n") != std::string::npos;
               }).empty());
  EXPECT_EQ(switchLines(), 2);

  ASSERT_TRUE(proc_->Signal(SIGTERM).ok());
  auto st = proc_->Wait(seconds(20));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(liveSessions(), 0);
  EXPECT_GE(sims_[0]->GetCounters().logoffs, 1);
  EXPECT_LE(mostSessions.load(), 1);
  expectNoSecrets();
}

// One cycle that fails over at once: the histogram's counts are the requests
// the two HMCs counted, per operation, and the debug log holds one line per
// request.
TEST_F(HMCPairE2E, HistogramAndDebugLogCountEveryRequest) {
  refuseLogons(0);
  startExporter("1h");
  const std::string body = scrapeUntil([](const std::string& b) {
    return b.find("vantrel_managed_system_info{") != std::string::npos;
  });
  ASSERT_FALSE(body.empty()) << proc_->Stdout();

  std::map<std::string, int64_t> counts;
  static const std::regex countLine(
      R"re(^vantrel_hmc_request_duration_seconds_count\{operation="([a-z_]+)"\} (\d+)$)re");
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    if (std::smatch m; std::regex_match(l, m, countLine)) counts[m[1]] = std::stoll(m[2]);
  }
  const hmcsim::Counters a = sims_[0]->GetCounters(), b = sims_[1]->GetCounters();
  const int64_t systems = static_cast<int64_t>(model_.Systems.size());
  const int64_t lpars = systems * 3;
  // Logon: refused by the first, accepted by the second. The PCM of a
  // system or LPAR is its feed and the document the feed links to.
  // Energy: every system's preferences, and the energy feed and document of
  // the first system, the one of the two with energy monitoring on.
  ASSERT_EQ(systems, 2);
  const std::map<std::string, int64_t> want = {
      {"logon", 2},
      {"list_systems", 1},
      {"list_lpars", systems},
      {"system_pcm", 2 * systems},
      {"lpar_pcm", 2 * lpars},
      {"system_energy", systems + 2},
      {"hmc_info", 1},
  };
  EXPECT_EQ(counts, want);
  EXPECT_EQ(b.Requests("GET /rest/api/uom/ManagementConsole"), counts["hmc_info"]);
  EXPECT_EQ(a.Requests("PUT /rest/api/web/Logon") + b.Requests("PUT /rest/api/web/Logon"), counts["logon"]);
  EXPECT_EQ(b.Requests("GET /rest/api/uom/ManagedSystem"), counts["list_systems"] + counts["list_lpars"]);
  EXPECT_EQ(b.Requests("GET /rest/api/pcm/"), counts["system_pcm"] + counts["lpar_pcm"] + counts["system_energy"]);
  int64_t total = 0;
  for (const auto& [op, n] : counts) total += n;
  EXPECT_EQ(a.Requests("") + b.Requests(""), total);
  EXPECT_THAT(body, HasSubstr("vantrel_hmc_request_duration_seconds_bucket{operation=\"lpar_pcm\",le=\"30\"} " +
                              std::to_string(2 * lpars) + "\n"));

  ASSERT_TRUE(proc_->Signal(SIGTERM).ok());
  ASSERT_TRUE(proc_->Wait(seconds(20)).has_value());
  const int64_t requests = sims_[0]->GetCounters().Requests("") + sims_[1]->GetCounters().Requests("");
  EXPECT_EQ(requests, total + 1);  // and the log-off
  int64_t debugLines = 0;
  for (const auto& l : proc_->StdoutLines()) {
    if (l.find("msg=\"HMC request\"") == std::string::npos) continue;
    ++debugLines;
    EXPECT_THAT(l, HasSubstr("level=DEBUG"));
    EXPECT_TRUE(std::regex_search(
        l, std::regex(R"( method=(GET|PUT|DELETE) path="?/rest/api/\S+ status=\d+ bytes=\d+ duration=\S+ hmc=127\.0\.0\.1:\d+$)")))
        << l;
  }
  EXPECT_EQ(debugLines, requests);
  EXPECT_EQ(sims_[1]->GetCounters().live_sessions, 0);
  expectNoSecrets();
}

}  // namespace
}  // namespace vantrel
