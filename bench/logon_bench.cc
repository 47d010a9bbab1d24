// Logon requests that one hour of refused credentials costs the HMC account
// at the default 60 s interval. The hour is simulated: the HMC pool runs its
// 60 cycles against the simulated HMC on a clock moved one interval per
// cycle, so the figure is the back-off's, not a wait's. The reference is a
// logon attempt every cycle, as the exporter made before it backed off.
//
//   ninja -C build logon_bench && build/bench/logon_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/collector/hmc_pool.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel {
namespace {

using namespace std::chrono;

constexpr Duration kInterval = seconds(60);
constexpr int kCyclesPerHour = 60;

struct refusingHMC {
  refusingHMC() {
    hmcsim::SimulatorOptions o;
    o.password = "the-right-one";
    sim = std::make_unique<hmcsim::Simulator>(o);
    hmcsim::InventorySize size;
    size.systems = 1;
    size.lpars_per_system = 1;
    sim->SetHandler(hmcsim::MakeInventoryHandler(hmcsim::GenerateInventory(7, size)));
    (void)sim->Start();
  }
  std::shared_ptr<hmc::Client> client() const {
    hmc::Options o;
    o.Host = "127.0.0.1";
    o.Port = sim->Port();
    o.User = "hscroot";
    o.Password = "a-wrong-one";
    o.CAFile = sim->CAFile();
    o.Timeout = seconds(10);
    return hmc::NewClient(o);
  }
  std::unique_ptr<hmcsim::Simulator> sim;
};

void BM_RefusedLogonsPerHour(benchmark::State& state) {
  refusingHMC hmc;
  const log::Logger quiet([](std::string_view) {});
  int64_t logons = 0;
  for (auto _ : state) {
    Clock::time_point now = Clock::now();
    collector::HMCPool pool({{"hmc", hmc.client()}}, quiet, kInterval, [&] { return now; });
    hmc.sim->ResetCounters();
    for (int cycle = 0; cycle < kCyclesPerHour; ++cycle) {
      auto listed = pool.ListManagedSystems(Context::Background(), [](auto&&...) {});
      benchmark::DoNotOptimize(listed);
      now += kInterval;
    }
    logons = hmc.sim->GetCounters().logon_attempts;
  }
  state.counters["logons_per_hour"] = static_cast<double>(logons);
}
BENCHMARK(BM_RefusedLogonsPerHour)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same hour with an attempt at every cycle.
void BM_RefusedLogonsPerHourWithoutBackoff(benchmark::State& state) {
  refusingHMC hmc;
  int64_t logons = 0;
  for (auto _ : state) {
    auto client = hmc.client();
    hmc.sim->ResetCounters();
    for (int cycle = 0; cycle < kCyclesPerHour; ++cycle) {
      benchmark::DoNotOptimize(client->EnsureSession(Context::Background()));
    }
    logons = hmc.sim->GetCounters().logon_attempts;
  }
  state.counters["logons_per_hour"] = static_cast<double>(logons);
}
BENCHMARK(BM_RefusedLogonsPerHourWithoutBackoff)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
