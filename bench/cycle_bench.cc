// A whole poll cycle against a simulated HMC that answers 20 ms after every
// request arrives: 10 systems x 200 LPARs, 6 requests in flight. Reports the
// cycle time as a ratio to the ideal (every slot busy all the time), once
// with the nominal 20 ms and once with the time the simulator actually took
// per answer; the exporter's CPU per LPAR, in all and split into user space
// and kernel; the HTTP requests, the answers' body bytes (after gzip
// decoding: what the exporter reads and parses) and the TLS handshakes per
// cycle. It runs
// once with energy monitoring off on every system (the preferences are still
// read) and once with it on everywhere (the energy feed and document too). The simulator runs in a
// child process so that its CPU is counted apart (on a machine with few
// cores it competes with the exporter and inflates the ratio).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/collector/collector.h"
#include "internal/collector/hmc_requests.h"
#include "internal/collector/metrics.h"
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
  bool Start(bool energy) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      serve(toChild[0], fromChild[1], energy);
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

 private:
  static void serve(int in, int out, bool energy) {
    hmcsim::InventorySize size;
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
    auto inv = std::make_shared<hmcsim::Inventory>(std::move(model));
    // One sample time for the whole run: the simulator writes and compresses
    // each answer once instead of again every 30 s, so its CPU does not crowd
    // the exporter's on a small machine.
    inv->SetSampleTime(std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now()));
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    hmcsim::Simulator sim(o);
    sim.SetHandler(hmcsim::MakeInventoryHandler(inv));
    sim.SetLatency(kLatency);
    FILE* w = fdopen(out, "w");
    if (!sim.Start().ok()) return;
    fprintf(w, "%d %s\n", sim.Port(), sim.CAFile().c_str());
    fflush(w);
    FILE* r = fdopen(in, "r");
    char cmd[8];
    while (fscanf(r, "%7s", cmd) == 1) {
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
  static cpuTimes Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
  }
};

void BM_PollCycle(benchmark::State& state) {
  const bool energy = state.range(0) != 0;
  hmcProcess hmc;
  if (!hmc.Start(energy)) {
    state.SkipWithError("simulator did not start");
    return;
  }
  hmc::Options o;
  o.Host = "127.0.0.1";
  o.Port = hmc.port();
  o.User = "hscroot";
  o.Password = kPassword;
  o.CAFile = hmc.ca();
  o.Timeout = seconds(30);
  // As the program runs: every request timed into the histogram, the debug
  // lines checked for and not written at the default level.
  const log::Logger logger([](std::string_view) {});
  o.Logger = logger;
  // The body bytes of every answer, counted beside the timing.
  static std::atomic<int64_t> bodyBytes{0};
  o.Observer = [](const hmc::RequestFacts& f) {
    collector::ObserveHMCRequest(f);
    bodyBytes.fetch_add(static_cast<int64_t>(f.Bytes), std::memory_order_relaxed);
  };
  auto c = collector::Collector::New(hmc::NewClient(o), logger, minutes(5), kConcurrency);
  // The first cycle logs on and opens the connections; only its handshakes
  // are counted.
  c->poll(Context::Background());
  const int64_t firstHandshakes = hmc.Counters().handshakes;

  double real = 0, ideal = 0, idealAsAnswered = 0, user = 0, system = 0, hmcCPU = 0;
  int64_t handshakes = 0, maxInFlight = 0, cycles = 0, gets = 0;
  const int64_t bytesBefore = bodyBytes.load();
  size_t withSample = 0;
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    const cpuTimes c0 = cpuTimes::Now();
    const double h0 = hmc.CPUSeconds();
    c->poll(Context::Background());
    const cpuTimes c1 = cpuTimes::Now();
    user += c1.user - c0.user;
    system += c1.system - c0.system;
    hmcCPU += hmc.CPUSeconds() - h0;
    real += duration<double>(steady_clock::now() - t0).count();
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
  std::string text;
  (void)prom::DefaultRegistry().Gather(text);
  for (size_t at = 0; (at = text.find("\nvantrel_lpar_processor_units_utilized{", at)) != std::string::npos; ++at) {
    ++withSample;
  }
  if (collector::hmcUp.Value() != 1 || withSample != size_t(kSystems) * kLPARsPerSystem) {
    state.SkipWithError("the cycle did not gather every LPAR");
  }
  const bool powered = text.find("\nvantrel_system_power_watts{") != std::string::npos;
  if (powered != energy) state.SkipWithError("the energy series are not as the HMC was set up");
  state.counters["ratio_to_ideal"] = real / ideal;
  state.counters["ratio_to_ideal_as_answered"] = real / idealAsAnswered;
  state.counters["hmc_answer_ms"] = idealAsAnswered / ideal * duration<double, std::milli>(kLatency).count();
  const double perLPAR = 1e6 / double(cycles) / (kSystems * kLPARsPerSystem);
  state.counters["cpu_us_per_lpar"] = (user + system) * perLPAR;
  state.counters["cpu_user_us_per_lpar"] = user * perLPAR;
  state.counters["cpu_kernel_us_per_lpar"] = system * perLPAR;
  state.counters["hmc_cpu_us_per_lpar"] = hmcCPU * perLPAR;
  state.counters["tls_handshakes_first_cycle"] = double(firstHandshakes);
  state.counters["tls_handshakes_per_cycle"] = double(handshakes) / cycles;
  state.counters["requests_per_cycle"] = double(gets) / cycles;
  state.counters["body_bytes_per_cycle"] = double(bodyBytes.load() - bytesBefore) / double(cycles);
  state.counters["max_in_flight"] = double(maxInFlight);
}
BENCHMARK(BM_PollCycle)->ArgName("energy")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
