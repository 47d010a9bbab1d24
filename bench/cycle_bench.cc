// A whole poll cycle against a simulated HMC that answers 20 ms after every
// request arrives: 10 systems x 200 LPARs, 6 requests in flight. Reports the
// cycle time as a ratio to the ideal (every slot busy all the time), once
// with the nominal 20 ms and once with the time the simulator actually took
// per answer; the exporter's CPU per LPAR, in all and split into user space
// and kernel; the HTTP requests, the answers' body bytes (after gzip
// decoding: what the exporter reads and parses) and the TLS handshakes per
// cycle. It runs with energy monitoring off on every system (the preferences
// are still read) and on everywhere (the energy feed and document too), each
// with the simulator's long partition names and with the lengths a real HMC
// shows (real_names). The simulator runs in a child process so that its CPU
// is counted apart (on a machine with few cores it competes with the
// exporter and inflates the ratio).
//
// Where a cycle's CPU goes (10 x 200, energy off, real-length names; the
// exporter's 424 us per LPAR, 286 us user and 138 us kernel), from
//   perf record -F 499 -g build-bench/bench/cycle_bench
//     --benchmark_filter='BM_PollCycle/energy:0/real_names:1'
// with the samples split by process (the simulator takes 53% of them) and
// the exporter's by the first frame that names a part: page faults 14%
// (first touches under malloc and memmove: the readers' buffers, the system
// documents' 7 MB readers, the pages handed back after each cycle), the
// kernel's network path 12%, inflate 9.5%, futex and scheduler 9% (each
// answer wakes a sleeping thread), malloc and free 8%, JSON 8%, TLS 6%,
// memmove and memset 6%, poll 3.5%, XML 2.6%, HTTP framing 1.8%,
// rendering 1.2%.
//
// The floor (transport_bench's BM_LPARFloor: one LPAR's two exchanges and
// bare parses in one thread) is 70 us per LPAR back to back, and 309 us
// when each answer comes 20 ms later as here: on this virtual machine a
// thread that sleeps for its answer pays for waking up again, and that is
// most of the gap between the floor and a cycle. Tried and measured, and
// left out because they saved nothing: keeping the poll workers between
// cycles (the kernel's share stayed at 154-156 us, while their buffers
// would stay resident), and a 4 or 32 MiB trim threshold for the heaps
// (1.02 and 1.03 times the CPU of the default, alternating in one run).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/allocator.h"
#include "internal/collector/collector.h"
#include "internal/collector/hmc_requests.h"
#include "internal/collector/metrics.h"
#include "internal/hmc/kept.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace {

using namespace vantrel;
using namespace std::chrono;

constexpr int kSystems = 10;
constexpr int kLPARsPerSystem = 200;
constexpr int kConcurrency = 6;
constexpr milliseconds kLatency{20};
constexpr const char* kPassword = "bench";

struct counts {
  int64_t gets = 0;
  int64_t handshakes = 0;
  int64_t max_in_flight = 0;
  double answer_seconds = 0;  // the simulator's mean time per answer
};

// The simulated HMC in a child process, asked for its counters over a pipe.
class hmcProcess {
 public:
  bool Start(bool energy, hmcsim::NameProfile names, milliseconds latency = kLatency) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      serve(toChild[0], fromChild[1], energy, names, latency);
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    out_ = fdopen(toChild[1], "w");
    in_ = fdopen(fromChild[0], "r");
    char ca[4096] = {0};
    return fscanf(in_, "%d %4095s", &port_, ca) == 2 && (ca_ = ca, true);
  }
  ~hmcProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  counts Counters() {
    counts c;
    fprintf(out_, "c\n");
    fflush(out_);
    if (fscanf(in_, "%ld %ld %ld %lf", &c.gets, &c.handshakes, &c.max_in_flight, &c.answer_seconds) !=
        4) {
      c = {};
    }
    return c;
  }
  // The child's CPU time so far (user + system), in seconds.
  double CPUSeconds() const {
    FILE* f = fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char buf[2048] = {0};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields after the command name in parentheses; utime and stime are the
    // 14th and 15th fields of the line.
    const char* p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
      return 0;
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

  // Moves the simulated HMC's clock on by one sample interval.
  void NextSample() {
    fprintf(out_, "a\n");
    fflush(out_);
    int done = 0;
    if (fscanf(in_, "%d", &done) != 1) done = 0;
  }

 private:
  static void serve(int in, int out, bool energy, hmcsim::NameProfile names, milliseconds latency) {
    hmcsim::InventorySize size;
    size.names = names;
    size.systems = kSystems;
    size.lpars_per_system = kLPARsPerSystem;
    hmcsim::HMCModel model = hmcsim::GenerateModel(3, size);
    std::optional<hmcsim::SimEnergy> sample;
    for (const auto& s : model.Systems) {
      if (s.Energy) sample = s.Energy;
    }
    for (auto& s : model.Systems) {
      s.EnergyMonitoringCapable = true;
      s.EnergyMonitorEnabled = energy;
      s.Energy = energy ? sample : std::nullopt;
    }
    // Answering each query as an HMC does, the newest sample on the 30 s grid
    // of the clock; its time moves only when the benchmark says so.
    auto inv = std::make_shared<hmcsim::Inventory>(std::move(model), hmcsim::kHMCHistory);
    const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch());
    system_clock::time_point sampled{secs - secs % 30};
    inv->SetSampleTime(sampled);
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    hmcsim::Simulator sim(o);
    sim.SetHandler(hmcsim::MakeInventoryHandler(inv));
    sim.SetLatency(latency);
    FILE* w = fdopen(out, "w");
    if (!sim.Start().ok()) return;
    fprintf(w, "%d %s\n", sim.Port(), sim.CAFile().c_str());
    fflush(w);
    FILE* r = fdopen(in, "r");
    char cmd[8];
    while (fscanf(r, "%7s", cmd) == 1) {
      if (cmd[0] == 'a') {
        sampled += seconds(30);
        inv->SetSampleTime(sampled);
        fprintf(w, "1\n");
        fflush(w);
        continue;
      }
      const hmcsim::Counters c = sim.GetCounters();
      sim.ResetCounters();
      const double answer =
          c.answered > 0 ? std::chrono::duration<double>(c.answer_time).count() / double(c.answered) : 0;
      fprintf(w, "%ld %ld %ld %.9f\n", c.Requests("GET "), c.tls_handshakes, c.max_in_flight, answer);
      fflush(w);
    }
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  int port_ = 0;
  std::string ca_;
};

// The process's CPU time so far, in user space and in the kernel (on
// loopback the kernel's share includes delivering each request to the HMC).
struct cpuTimes {
  double user = 0, system = 0;
  int64_t faults = 0, switches = 0;
  static cpuTimes Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6, u.ru_minflt,
            u.ru_nvcsw + u.ru_nivcsw};
  }
};

// The body bytes of every answer, and of the PCM feeds' and documents'
// (system and LPAR), counted beside the timing.
std::atomic<int64_t> bodyBytes{0}, pcmBytes{0};

// A collector of the exporter's kind polling hmc, with the program's
// allocator settings, every request timed into the histogram and the debug
// lines checked for and not written at the default level.
std::unique_ptr<collector::Collector> newCollector(const hmcProcess& hmc,
                                                   std::shared_ptr<hmc::Client>* client = nullptr) {
  TuneAllocator();
  hmc::Options o;
  o.Host = "127.0.0.1";
  o.Port = hmc.port();
  o.User = "hscroot";
  o.Password = kPassword;
  o.CAFile = hmc.ca();
  o.Timeout = seconds(30);
  const log::Logger logger([](std::string_view) {});
  o.Logger = logger;
  o.Observer = [](const hmc::RequestFacts& f) {
    collector::ObserveHMCRequest(f);
    bodyBytes.fetch_add(static_cast<int64_t>(f.Bytes), std::memory_order_relaxed);
    const std::string_view op = collector::requestOperation(f.Method, f.Path);
    if (op == "system_pcm" || op == "lpar_pcm") {
      pcmBytes.fetch_add(static_cast<int64_t>(f.Bytes), std::memory_order_relaxed);
    }
  };
  std::shared_ptr<hmc::Client> made = hmc::NewClient(o);
  if (client != nullptr) *client = made;
  return collector::Collector::New(std::move(made), logger, minutes(5), kConcurrency);
}

// The figures of the cycles polled so far.
struct cycleFigures {
  double real = 0, ideal = 0, idealAsAnswered = 0, user = 0, system = 0, hmcCPU = 0;
  int64_t faults = 0, switches = 0;
  int64_t handshakes = 0, maxInFlight = 0, cycles = 0, gets = 0, bytes = 0, pcm = 0;

  void poll(collector::Collector& c, hmcProcess& hmc) {
    const auto t0 = steady_clock::now();
    const cpuTimes c0 = cpuTimes::Now();
    const double h0 = hmc.CPUSeconds();
    const int64_t b0 = bodyBytes.load(), p0 = pcmBytes.load();
    c.poll(Context::Background());
    const cpuTimes c1 = cpuTimes::Now();
    user += c1.user - c0.user;
    system += c1.system - c0.system;
    faults += c1.faults - c0.faults;
    switches += c1.switches - c0.switches;
    hmcCPU += hmc.CPUSeconds() - h0;
    real += duration<double>(steady_clock::now() - t0).count();
    bytes += bodyBytes.load() - b0;
    pcm += pcmBytes.load() - p0;
    const counts n = hmc.Counters();
    // The listing runs alone; every other request could share the slots.
    const double slots = 1 + double(n.gets - 1) / kConcurrency;
    ideal += duration<double>(kLatency).count() * slots;
    // The same with the latency the simulator actually gave: its timers
    // wake late on an idle machine, which is not the exporter's time.
    idealAsAnswered += n.answer_seconds * slots;
    handshakes += n.handshakes;
    gets += n.gets;
    maxInFlight = std::max(maxInFlight, n.max_in_flight);
    ++cycles;
  }
  double cpuPerLPAR() const { return (user + system) * perLPAR(); }
  double perLPAR() const { return 1e6 / double(cycles) / (kSystems * kLPARsPerSystem); }
};

// Whether the last publication holds every LPAR, and the energy series
// exactly when the HMC has them.
bool publishedWhole(benchmark::State& state, bool energy) {
  std::string text;
  (void)prom::DefaultRegistry().Gather(text);
  size_t withSample = 0;
  for (size_t at = 0; (at = text.find("\nvantrel_lpar_processor_units_utilized{", at)) != std::string::npos; ++at) {
    ++withSample;
  }
  if (collector::hmcUp.Value() != 1 || withSample != size_t(kSystems) * kLPARsPerSystem) {
    state.SkipWithError("the cycle did not gather every LPAR");
    return false;
  }
  const bool powered = text.find("\nvantrel_system_power_watts{") != std::string::npos;
  if (powered != energy) {
    state.SkipWithError("the energy series are not as the HMC was set up");
    return false;
  }
  return true;
}

hmcsim::NameProfile namesOf(int64_t arg) {
  return arg != 0 ? hmcsim::NameProfile::kReal : hmcsim::NameProfile::kLong;
}

void BM_PollCycle(benchmark::State& state) {
  const bool energy = state.range(0) != 0;
  hmcProcess hmc;
  if (!hmc.Start(energy, namesOf(state.range(1)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  auto c = newCollector(hmc);
  // The first cycle logs on and opens the connections; only its handshakes
  // are counted. Each later one finds the next sample, as a 30 s interval does.
  c->poll(Context::Background());
  const int64_t firstHandshakes = hmc.Counters().handshakes;
  cycleFigures f;
  for (auto _ : state) {
    hmc.NextSample();
    f.poll(*c, hmc);
  }
  if (!publishedWhole(state, energy)) return;
  state.counters["ratio_to_ideal"] = f.real / f.ideal;
  state.counters["ratio_to_ideal_as_answered"] = f.real / f.idealAsAnswered;
  state.counters["hmc_answer_ms"] = f.idealAsAnswered / f.ideal * duration<double, std::milli>(kLatency).count();
  state.counters["cpu_us_per_lpar"] = f.cpuPerLPAR();
  state.counters["cpu_user_us_per_lpar"] = f.user * f.perLPAR();
  state.counters["cpu_kernel_us_per_lpar"] = f.system * f.perLPAR();
  state.counters["hmc_cpu_us_per_lpar"] = f.hmcCPU * f.perLPAR();
  state.counters["tls_handshakes_first_cycle"] = double(firstHandshakes);
  state.counters["tls_handshakes_per_cycle"] = double(f.handshakes) / double(f.cycles);
  state.counters["requests_per_cycle"] = double(f.gets) / double(f.cycles);
  state.counters["body_bytes_per_cycle"] = double(f.bytes) / double(f.cycles);
  state.counters["pcm_body_bytes_per_cycle"] = double(f.pcm) / double(f.cycles);
  state.counters["max_in_flight"] = double(f.maxInFlight);
}
BENCHMARK(BM_PollCycle)->ArgNames({"energy", "real_names"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// What energy monitoring costs, as a ratio in one run: two simulated HMCs,
// energy off on one and on everywhere on the other, polled by two
// collectors in turn, so that the drift of a shared machine (the other
// core's load, the clock's speed) falls on both alike.
void BM_EnergyCost(benchmark::State& state) {
  hmcProcess off, on;
  if (!off.Start(false, namesOf(state.range(0))) || !on.Start(true, namesOf(state.range(0)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  auto cOff = newCollector(off);
  auto cOn = newCollector(on);
  cOff->poll(Context::Background());
  cOn->poll(Context::Background());
  cycleFigures fOff, fOn;
  for (auto _ : state) {
    fOff.poll(*cOff, off);
    fOn.poll(*cOn, on);
  }
  if (!publishedWhole(state, true)) return;
  state.counters["cpu_us_per_lpar_energy_off"] = fOff.cpuPerLPAR();
  state.counters["cpu_us_per_lpar_energy_on"] = fOn.cpuPerLPAR();
  state.counters["energy_on_over_off"] = fOn.cpuPerLPAR() / fOff.cpuPerLPAR();
}
BENCHMARK(BM_EnergyCost)->ArgName("real_names")->Arg(1)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();

// What asking only for the samples not yet read saves, in one run: one
// collector's cycles in turn asking each feed from one second before the
// newest sample read (steady state, a new sample since the last cycle: two
// samples per document) and from one hour back (some 120 samples per
// document), against the same HMC at the same sample.
void BM_PCMQuery(benchmark::State& state) {
  hmcProcess hmc;
  if (!hmc.Start(false, namesOf(state.range(0)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  auto c = newCollector(hmc);
  c->poll(Context::Background());
  hmc.Counters();  // the first cycle's requests are not counted
  cycleFigures incremental, hour;
  for (auto _ : state) {
    hmc.NextSample();
    incremental.poll(*c, hmc);
    c->forgetNewestSamples();
    hour.poll(*c, hmc);
  }
  if (!publishedWhole(state, false)) return;
  state.counters["pcm_bytes_per_cycle_incremental"] = double(incremental.pcm) / double(incremental.cycles);
  state.counters["pcm_bytes_per_cycle_hour"] = double(hour.pcm) / double(hour.cycles);
  state.counters["pcm_bytes_hour_over_incremental"] = double(hour.pcm) / double(incremental.pcm);
  state.counters["cpu_us_per_lpar_incremental"] = incremental.cpuPerLPAR();
  state.counters["cpu_us_per_lpar_hour"] = hour.cpuPerLPAR();
  state.counters["cpu_incremental_over_hour"] = incremental.cpuPerLPAR() / hour.cpuPerLPAR();
  state.counters["requests_per_cycle_incremental"] = double(incremental.gets) / double(incremental.cycles);
  state.counters["requests_per_cycle_hour"] = double(hour.gets) / double(hour.cycles);
}
BENCHMARK(BM_PCMQuery)->ArgName("real_names")->Arg(1)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();

// What the conditional inventory reads save, in one run: one collector's
// cycles in turn with the records of the last answers kept (the HMC answers
// 304 to every inventory read) and forgotten (every inventory read is
// answered and parsed in full). The figure is the mean of the differences
// between neighbouring cycles, with its standard error: a saving is shown
// when it stands several standard errors clear of zero. With the HMC's
// 20 ms, a cycle's CPU moves by 70 us per LPAR from one cycle to the next
// (each answer wakes a sleeping thread, and on a virtual machine what that
// costs depends on what the other core is doing), which buries a saving of
// a few percent; answered at once or after 2 ms, 100 to 200 pairs bring the
// standard error to 1-2.5 us.
//
// What they showed with two heaps (TuneAllocator): the work of a full
// inventory read is gone from the kept cycles, and the time it took is spent
// waiting instead. Split by cycle (perf record -k CLOCK_MONOTONIC on this
// benchmark, samples assigned by the cycles' start and end times), the kept
// cycles have 8 us per LPAR fewer samples in decryption, inflate and its
// CRC, the zero-filled body, pugixml and the feed's records, at 0 and at
// 2 ms alike, and about as many more in send and poll, page-table updates
// and heap growth: a worker with less to do waits more often for the
// simulator on the other core, and each wait costs a wake-up here. The
// process's CPU per LPAR, kept minus full, came out at +0.1 +- 0.8 and
// +0.8 +- 1.3 us (0 ms) and +5.4 +- 2.3 us (2 ms); with glibc's default
// heaps the kept cycles had saved 8.1 +- 0.9 us (0 ms), much of it the page
// faults of the full reads' fresh buffers, which two heaps avoid for both.
struct pairedSaving {
  std::vector<double> diffs;
  void add(double full, double kept) { diffs.push_back(full - kept); }
  double mean() const {
    double sum = 0;
    for (double d : diffs) sum += d;
    return diffs.empty() ? 0 : sum / double(diffs.size());
  }
  double standardError() const {
    if (diffs.size() < 2) return 0;
    const double m = mean();
    double squares = 0;
    for (double d : diffs) squares += (d - m) * (d - m);
    return std::sqrt(squares / double(diffs.size() - 1) / double(diffs.size()));
  }
};

void BM_ConditionalReads(benchmark::State& state) {
  hmcProcess hmc;
  if (!hmc.Start(false, namesOf(state.range(0)), milliseconds(state.range(1)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  std::shared_ptr<hmc::Client> client;
  auto c = newCollector(hmc, &client);
  c->poll(Context::Background());
  cycleFigures kept, full;
  pairedSaving total, user;
  // A cycle's figures in microseconds per LPAR.
  const double perLPAR = 1e6 / (kSystems * kLPARsPerSystem);
  for (auto _ : state) {
    const cycleFigures k0 = kept, f0 = full;
    kept.poll(*c, hmc);
    client->kept().Clear();
    full.poll(*c, hmc);
    const double keptUser = kept.user - k0.user, fullUser = full.user - f0.user;
    const double keptSystem = kept.system - k0.system, fullSystem = full.system - f0.system;
    total.add((fullUser + fullSystem) * perLPAR, (keptUser + keptSystem) * perLPAR);
    user.add(fullUser * perLPAR, keptUser * perLPAR);
  }
  if (!publishedWhole(state, false)) return;
  state.counters["kept_over_full"] = kept.cpuPerLPAR() / full.cpuPerLPAR();
  state.counters["saved_us_per_lpar"] = total.mean();
  state.counters["saved_us_per_lpar_stderr"] = total.standardError();
  state.counters["saved_user_us_per_lpar"] = user.mean();
  state.counters["saved_user_us_per_lpar_stderr"] = user.standardError();
  state.counters["cpu_us_per_lpar_kept"] = kept.cpuPerLPAR();
  state.counters["cpu_us_per_lpar_full"] = full.cpuPerLPAR();
  // Per cycle, each kind of cycle apart.
  for (auto [name, member] : {std::pair{"page_faults", &cycleFigures::faults},
                              std::pair{"context_switches", &cycleFigures::switches},
                              std::pair{"tls_handshakes", &cycleFigures::handshakes},
                              std::pair{"body_bytes", &cycleFigures::bytes}}) {
    state.counters[std::string(name) + "_per_cycle_kept"] = double(kept.*member) / double(kept.cycles);
    state.counters[std::string(name) + "_per_cycle_full"] = double(full.*member) / double(full.cycles);
  }
}
// The pairs per latency: cycles answered at once or after 2 ms take under a
// second or three, so they get the pairs that bring the standard error to
// 1-2.5 us per LPAR; one answered after 20 ms takes 13 s.
const bool conditionalReadsRegistered = [] {
  for (auto [latency, pairs] : {std::pair<int64_t, int64_t>{0, 200}, {2, 100}, {kLatency.count(), 24}}) {
    benchmark::RegisterBenchmark("BM_ConditionalReads", BM_ConditionalReads)
        ->ArgNames({"real_names", "latency_ms"})
        ->Args({1, latency})
        ->Unit(benchmark::kSecond)
        ->Iterations(pairs)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
