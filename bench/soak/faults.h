// The soak run's faults: random plans of simulated-HMC faults drawn from a
// seed, and the failures the exporter must count for the faults the HMC
// reports having injected, by the exporter's operation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::soak {

inline constexpr std::array<const char*, 6> kOperations = {
    "logon", "list_systems", "system_pcm", "list_lpars", "lpar_pcm", "logoff"};

// The operation of an HMC request, "METHOD /path" (no query); "" for others.
std::string OperationOfRoute(const std::string& route);

// The operation a WARN line of the exporter reports, by its message; "" for
// other messages.
std::string OperationOfMessage(const std::string& msg);

struct Expectation {
  std::map<std::string, int64_t> injected;   // by operation, every fault that reached a route
  std::map<std::string, int64_t> mustCount;  // by operation, the failures the exporter must count
  std::map<std::string, int64_t> byKind;     // by readable kind
};

// From the simulator's counts by kind and route: 500s, malformed and cut
// answers and dropped connections fail their request; 204 and 403 fail only
// the requests whose answer must carry data (the system list, the PCM
// documents, the logon), for LPAR lists and PCM feeds they mean "nothing
// there". A drop on a kept-alive connection is repeated by the client on a
// new one and is not a failure; expiries are mended by a new logon; latency
// fails nothing.
Expectation ExpectedFailures(const std::map<std::string, int64_t>& routeFaults);

// Draws the plans: a few faults on routes of the inventory, latency jitter
// and a session expiry, kept inside the exporter's time limits. The logon
// and the log-off stay fault-free.
class FaultPlanner {
 public:
  FaultPlanner(hmcsim::HMCModel model, uint64_t seed);
  // Replaces the simulator's faults, latency and expiry with a new plan.
  void Apply(hmcsim::Simulator& sim);
  // The last plan, one line.
  std::string Describe() const { return last_; }

 private:
  hmcsim::HMCModel model_;
  std::mt19937_64 rng_;
  std::string last_;
};

}  // namespace vantrel::soak
