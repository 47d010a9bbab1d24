// The client's cost of one GET over a kept-alive TLS connection to the
// simulated HMC, in CPU time of the calling thread: a small answer, and an
// LPAR PCM document sent plain and gzip-compressed.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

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

void runGets(benchmark::State& state, size_t gzipMin, const std::string& body) {
  hmcsim::SimulatorOptions o;
  o.password = "bench";
  o.gzip_min_bytes = gzipMin;
  hmcsim::Simulator sim(o);
  if (!sim.Start().ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  sim.SetRoute("/rest/api/x", {200, "application/json", body});
  hmc::TransportOptions t;
  t.host = "127.0.0.1";
  t.port = sim.Port();
  t.ca_file = sim.CAFile();
  t.max_body = 8 << 20;
  t.timeout = std::chrono::seconds(10);
  hmc::Transport tr(t);
  // The simulator answers canned routes only to a session; log on by hand.
  hmc::HTTPRequest logon{"PUT", "/rest/api/web/Logon",
                         {"Content-Type: application/vnd.ibm.powervm.web+xml; type=LogonRequest"},
                         "<LogonRequest xmlns=\"http://www.ibm.com/xmlns/systems/power/firmware/web/mc/2012_10/\" schemaVersion=\"V1_0\"><UserID>hscroot</UserID><Password>bench</Password></LogonRequest>"};
  auto lr = tr.Do(Context::Background(), logon);
  std::string token;
  if (lr.ok()) {
    auto& b = lr->body;
    auto s = b.find("<X-API-Session");
    s = b.find('>', s) + 1;
    token = b.substr(s, b.find('<', s) - s);
  }
  hmc::HTTPRequest get{"GET", "/rest/api/x",
                       {"X-API-Session: " + token, "Accept: application/json"}, ""};
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = threadCPUSeconds();
    auto r = tr.Do(Context::Background(), get);
    cpu += threadCPUSeconds() - c0;
    if (!r.ok() || r->status != 200 || r->body.size() != body.size()) {
      state.SkipWithError("the GET failed");
      return;
    }
  }
  state.counters["client_cpu_us_per_get"] = cpu / double(state.iterations()) * 1e6;
  state.counters["body_bytes"] = double(body.size());
}

const std::string& lparDocument() {
  static const std::string doc = [] {
    hmcsim::InventorySize size;
    size.systems = 1;
    size.lpars_per_system = 1;
    auto m = hmcsim::GenerateModel(3, size);
    return hmcsim::writeLPARPCMDocument(m.Systems[0], m.Systems[0].LPARs[0], 3,
                                        std::chrono::system_clock::now(), false);
  }();
  return doc;
}

void BM_SmallAnswer(benchmark::State& s) { runGets(s, 1 << 30, std::string(300, 'x')); }
void BM_LPARDocumentPlain(benchmark::State& s) { runGets(s, 1 << 30, lparDocument()); }
void BM_LPARDocumentGzip(benchmark::State& s) { runGets(s, 1024, lparDocument()); }
BENCHMARK(BM_SmallAnswer)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_LPARDocumentPlain)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_LPARDocumentGzip)->Iterations(3000)->UseRealTime();

}  // namespace
