// The client's cost of one GET over a kept-alive TLS connection to the
// simulated HMC, in CPU time of the calling thread: a small answer, and an
// LPAR PCM document sent plain and gzip-compressed.
//
// BM_LPARFloor is the floor a poll cycle's CPU per LPAR is measured against:
// what every LPAR must pass through whatever the exporter does around it.
// In one thread, in CPU time of that thread (user and kernel): the two TLS
// exchanges of an LPAR (its PCM feed and its document, gzip-compressed, over
// loopback, with the kernel's delivery of both), their inflating, and the
// two parsers run bare over the answers (simdjson's DOM parse of the
// document, pugixml's of the feed), without walking what they built. It
// includes the transport's HTTP framing, a few microseconds, so it lies a
// little above the true floor.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <simdjson.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/allocator.h"
#include "internal/hmc/client.h"
#include "internal/hmc/kept.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/transport.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace {

using namespace vantrel;

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The calling thread's CPU time in user space, in seconds.
double threadUserSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

// A transport logged on to a simulator that answers `routes`, each path
// with its body, gzip-compressed from gzipMin bytes on.
class loggedOn {
 public:
  loggedOn(size_t gzipMin, const std::vector<std::pair<std::string, std::string>>& routes,
           std::chrono::milliseconds latency = std::chrono::milliseconds(0)) {
    hmcsim::SimulatorOptions o;
    o.password = "bench";
    o.gzip_min_bytes = gzipMin;
    sim_ = std::make_unique<hmcsim::Simulator>(o);
    if (!sim_->Start().ok()) return;
    for (const auto& [path, body] : routes) sim_->SetRoute(path, {200, "application/json", body});
    sim_->SetLatency(latency);
    hmc::TransportOptions t;
    t.host = "127.0.0.1";
    t.port = sim_->Port();
    t.ca_file = sim_->CAFile();
    t.max_body = 8 << 20;
    t.timeout = std::chrono::seconds(10);
    tr_ = std::make_unique<hmc::Transport>(t);
    // The simulator answers canned routes only to a session; log on by hand.
    hmc::HTTPRequest logon{"PUT", "/rest/api/web/Logon",
                           {"Content-Type: application/vnd.ibm.powervm.web+xml; type=LogonRequest"},
                           "<LogonRequest xmlns=\"http://www.ibm.com/xmlns/systems/power/firmware/web/mc/2012_10/\" schemaVersion=\"V1_0\"><UserID>hscroot</UserID><Password>bench</Password></LogonRequest>"};
    auto lr = tr_->Do(Context::Background(), logon);
    if (!lr.ok()) return;
    const std::string& b = lr->body;
    size_t at = b.find("<X-API-Session");
    if (at == std::string::npos) return;
    at = b.find('>', at) + 1;
    token_ = b.substr(at, b.find('<', at) - at);
  }
  bool ok() const { return !token_.empty(); }

  // The body of path, empty when the GET failed.
  std::string get(const std::string& path) {
    hmc::HTTPRequest get{"GET", path, {"X-API-Session: " + token_, "Accept: application/json"}, ""};
    auto r = tr_->Do(Context::Background(), get);
    if (!r.ok() || r->status != 200) return {};
    return std::move(r->body);
  }

 private:
  std::unique_ptr<hmcsim::Simulator> sim_;
  std::unique_ptr<hmc::Transport> tr_;
  std::string token_;
};

void runGets(benchmark::State& state, size_t gzipMin, const std::string& body) {
  loggedOn hmc(gzipMin, {{"/rest/api/x", body}});
  if (!hmc.ok()) {
    state.SkipWithError("the simulator did not start or refused the logon");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = threadCPUSeconds();
    const std::string got = hmc.get("/rest/api/x");
    cpu += threadCPUSeconds() - c0;
    if (got.size() != body.size()) {
      state.SkipWithError("the GET failed");
      return;
    }
  }
  state.counters["client_cpu_us_per_get"] = cpu / double(state.iterations()) * 1e6;
  state.counters["body_bytes"] = double(body.size());
}

struct lparAnswers {
  std::string feed, document;
};

const lparAnswers& lparAnswersOf() {
  static const lparAnswers a = [] {
    hmcsim::InventorySize size;
    size.systems = 1;
    size.lpars_per_system = 1;
    auto m = hmcsim::GenerateModel(3, size);
    const auto now = std::chrono::system_clock::now();
    const hmcsim::SimSystem& sys = m.Systems[0];
    return lparAnswers{hmcsim::writeLPARPCMFeed(sys, sys.LPARs[0], now),
                       hmcsim::writeLPARPCMDocument(sys, sys.LPARs[0], 3, now, false)};
  }();
  return a;
}

const std::string& lparDocument() { return lparAnswersOf().document; }

void BM_LPARFloor(benchmark::State& state) {
  const lparAnswers& a = lparAnswersOf();
  loggedOn hmc(1024, {{"/rest/api/feed", a.feed}, {"/rest/api/document", a.document}},
               std::chrono::milliseconds(state.range(0)));
  if (!hmc.ok()) {
    state.SkipWithError("the simulator did not start or refused the logon");
    return;
  }
  simdjson::dom::parser json;
  pugi::xml_document xml;
  double exchanges = 0, parses = 0;
  for (auto _ : state) {
    const double c0 = threadCPUSeconds();
    std::string feed = hmc.get("/rest/api/feed");
    const std::string document = hmc.get("/rest/api/document");
    const double c1 = threadCPUSeconds();
    simdjson::dom::element root;
    const bool parsed = !json.parse(document).get(root) &&
                        xml.load_buffer_inplace(feed.data(), feed.size(), pugi::parse_default);
    parses += threadCPUSeconds() - c1;
    exchanges += c1 - c0;
    if (!parsed || feed.empty()) {
      state.SkipWithError("an answer did not arrive whole or did not parse");
      return;
    }
  }
  const double n = double(state.iterations());
  state.counters["exchanges_us_per_lpar"] = exchanges / n * 1e6;
  state.counters["parses_us_per_lpar"] = parses / n * 1e6;
  state.counters["floor_us_per_lpar"] = (exchanges + parses) / n * 1e6;
}

void BM_SmallAnswer(benchmark::State& s) { runGets(s, 1 << 30, std::string(300, 'x')); }
void BM_LPARDocumentPlain(benchmark::State& s) { runGets(s, 1 << 30, lparDocument()); }
void BM_LPARDocumentGzip(benchmark::State& s) { runGets(s, 1024, lparDocument()); }
BENCHMARK(BM_SmallAnswer)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_LPARDocumentPlain)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_LPARDocumentGzip)->Iterations(3000)->UseRealTime();
// Back to back the processor never idles. With the cycle's 20 ms HMC the
// thread sleeps for every answer, and on a virtual machine the wake-up that
// follows is part of what each exchange costs.
BENCHMARK(BM_LPARFloor)->ArgName("latency_ms")->Arg(0)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_LPARFloor)->ArgName("latency_ms")->Arg(20)->Iterations(300)->UseRealTime();

// A system's LPAR list read through the client, answered 304 from the
// records kept of the last answer, or in full after they were forgotten:
// what the conditional read saves the exporter per LPAR, alone.
void BM_LPARListRead(benchmark::State& state) {
  TuneAllocator();  // as the program does at start
  const bool kept = state.range(0) != 0;
  hmcsim::InventorySize size;
  size.systems = 1;
  size.lpars_per_system = 200;
  size.names = hmcsim::NameProfile::kReal;
  auto inv = hmcsim::GenerateInventory(3, size);
  hmcsim::SimulatorOptions so;
  so.password = "bench";
  hmcsim::Simulator sim(so);
  if (!sim.Start().ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  sim.SetHandler(hmcsim::MakeInventoryHandler(inv));
  hmc::Options o;
  o.Host = "127.0.0.1";
  o.Port = sim.Port();
  o.User = "hscroot";
  o.Password = "bench";
  o.CAFile = sim.CAFile();
  auto client = hmc::NewClient(o);
  const Context ctx = Context::Background();
  const std::string uuid = inv->Snapshot().Systems[0].UUID;
  if (!client->Logon(ctx).ok() || !hmc::ListLogicalPartitions(*client, ctx, uuid).ok()) {
    state.SkipWithError("the first read failed");
    return;
  }
  double cpu = 0, user = 0;
  for (auto _ : state) {
    if (!kept) client->kept().Clear();
    const double c0 = threadCPUSeconds(), u0 = threadUserSeconds();
    auto lpars = hmc::ListLogicalPartitions(*client, ctx, uuid);
    cpu += threadCPUSeconds() - c0;
    user += threadUserSeconds() - u0;
    if (!lpars || lpars->size() != 200) {
      state.SkipWithError("the read failed");
      return;
    }
  }
  state.counters["cpu_us_per_lpar"] = cpu / double(state.iterations()) / 200 * 1e6;
  // Without the kernel's share, most of which is faulting in the fresh
  // buffers of each read: the poll cycle's heaps are warmer than this loop's.
  state.counters["user_us_per_lpar"] = user / double(state.iterations()) / 200 * 1e6;
}
BENCHMARK(BM_LPARListRead)->ArgName("kept")->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();

}  // namespace
