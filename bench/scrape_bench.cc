// Scrapes and publication of a 10 x 200 LPAR cycle of the simulator's
// default shape (about 76,000 series): the time of a plain and a gzip
// scrape, their sizes, and the publication time per series. The cycle's
// records are gathered once from an in-process simulated HMC; the scrape's
// answer is written to /dev/null as the HTTP server writes it (one gather
// write of its chunks).
//   build-bench/bench/scrape_bench
// Built with -DVANTREL_BENCH_BEFORE against the code before the exposition
// was published pre-rendered, it measures that code the same way.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/collector/metrics.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/pcm.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "internal/prom/handler.h"
#ifndef VANTREL_BENCH_BEFORE
#include "internal/collector/render.h"
#endif

namespace {

using namespace vantrel;
using namespace std::chrono;

constexpr const char* kPassword = "bench";

struct gathered {
  std::unique_ptr<hmcsim::Simulator> sim;
  std::unique_ptr<collector::Collector> collector;
  std::vector<hmc::ManagedSystem> systems;
  std::vector<collector::systemData> data;
  size_t series = 0;
};

// One cycle's records of 10 systems x 200 LPARs, gathered once.
gathered& cycle() {
  static gathered* g = [] {
    auto* g = new gathered;
    hmcsim::InventorySize size;
    size.systems = 10;
    size.lpars_per_system = 200;
    auto inv = std::make_shared<hmcsim::Inventory>(hmcsim::GenerateModel(3, size));
    hmcsim::SimulatorOptions so;
    so.password = kPassword;
    g->sim = std::make_unique<hmcsim::Simulator>(so);
    g->sim->SetHandler(hmcsim::MakeInventoryHandler(inv));
    if (!g->sim->Start().ok()) std::abort();
    hmc::Options o;
    o.Host = "127.0.0.1";
    o.Port = g->sim->Port();
    o.User = "hscroot";
    o.Password = kPassword;
    o.CAFile = g->sim->CAFile();
    o.Timeout = seconds(30);
    auto client = hmc::NewClient(o);
    g->collector = collector::Collector::New(client, log::Logger([](std::string_view) {}), minutes(5), 2);
    const Context ctx = Context::Background();
    if (!client->EnsureSession(ctx)) std::abort();
    g->systems = *hmc::ListManagedSystems(*client, ctx);
    for (const auto& s : g->systems) {
      collector::systemData d = g->collector->gatherSystemInventory(ctx, s);
      for (const auto& lp : d.LPARs) {
        auto m = hmc::LPARProcessedMetrics(*client, ctx, s.UUID, lp.UUID);
        if (!m) std::abort();
#ifdef VANTREL_BENCH_BEFORE
        d.LPARMetrics[lp.Name] = std::move(*m);
#else
        d.LPARMetrics[lp.UUID] = std::move(*m);
#endif
      }
      g->data.push_back(std::move(d));
    }
    return g;
  }();
  return *g;
}

void publish() {
  gathered& g = cycle();
#ifdef VANTREL_BENCH_BEFORE
  g.collector->publish(g.systems, g.data);
#else
  static collector::SEAVLANTable vlans;
  prom::DefaultRegistry().Publish(
      std::make_shared<const prom::Exposition>(collector::renderCycle(g.data, vlans)));
#endif
}

// Writes an answer the way the HTTP server does.
size_t writeOut(int fd, const prom::HttpResponse& r) {
  std::vector<iovec> iov;
  if (!r.body.empty()) iov.push_back({const_cast<char*>(r.body.data()), r.body.size()});
#ifndef VANTREL_BENCH_BEFORE
  for (std::string_view c : r.chunks) iov.push_back({const_cast<char*>(c.data()), c.size()});
#endif
  size_t n = 0;
  for (size_t i = 0; i < iov.size(); i += IOV_MAX) {
    const ssize_t w = writev(fd, iov.data() + i, static_cast<int>(std::min<size_t>(IOV_MAX, iov.size() - i)));
    if (w > 0) n += static_cast<size_t>(w);
  }
  return n;
}

size_t seriesOf(const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    n += text[at] != '#';
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return n;
}

void scrape(benchmark::State& state, const char* acceptEncoding) {
  publish();
  const int fd = open("/dev/null", O_WRONLY);
  {
    const prom::HttpResponse r = prom::ServeMetrics("");
#ifdef VANTREL_BENCH_BEFORE
    state.counters["series"] = static_cast<double>(seriesOf(r.body));
    state.counters["text_bytes"] = static_cast<double>(r.body.size());
#else
    state.counters["series"] = static_cast<double>(seriesOf(r.Body()));
    state.counters["text_bytes"] = static_cast<double>(r.Body().size());
#endif
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const prom::HttpResponse r = prom::ServeMetrics(acceptEncoding);
    bytes = writeOut(fd, r);
  }
  close(fd);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ScrapePlain(benchmark::State& state) { scrape(state, ""); }
BENCHMARK(BM_ScrapePlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScrapeGzip(benchmark::State& state) { scrape(state, "gzip"); }
BENCHMARK(BM_ScrapeGzip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Publication of the whole cycle: before, emptying and refilling the
// vectors; now, rendering the records and the swap (the texts are
// compressed by the first gzip scrape, see BM_PublicationAndGzip).
void BM_Publication(benchmark::State& state) {
  publish();
  std::string text;
  (void)prom::DefaultRegistry().Gather(text);
  const double series = static_cast<double>(seriesOf(text));
  for (auto _ : state) publish();
  state.counters["per_series"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * series,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Publication)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifndef VANTREL_BENCH_BEFORE
// Publication and the compression the first gzip scrape of it makes: the
// whole cost of a cycle's exposition when it is scraped with gzip.
void BM_PublicationAndGzip(benchmark::State& state) {
  publish();
  std::string text;
  (void)prom::DefaultRegistry().Gather(text);
  const double series = static_cast<double>(seriesOf(text));
  for (auto _ : state) {
    publish();
    benchmark::DoNotOptimize(prom::DefaultRegistry().Published()->pieces().data());
  }
  state.counters["per_series"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * series,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublicationAndGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#ifndef VANTREL_BENCH_BEFORE
// The rendering alone, without compressing the texts.
void BM_Render(benchmark::State& state) {
  collector::SEAVLANTable vlans;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<prom::FamilyText> families = collector::renderCycle(cycle().data, vlans);
    bytes = 0;
    for (const auto& f : families) bytes += f.text.size();
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
