// HMCs that misbehave the way real ones do, and what the exporter's cycles
// leave on them: the table of fault modes the session tests assert on and
// the session-fault tool prints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::e2e {

// What a fault mode does to an HMC once the first, healthy, cycle is over.
// `expireAfter` > 0 ends every session of the HMC once, after that many
// further GETs: a session the HMC expires in the middle of a cycle.
struct HMCFault {
  std::function<void(hmcsim::Simulator&, const hmcsim::HMCModel&)> apply;
  int64_t expireAfter = 0;
};

struct FaultMode {
  std::string name;
  bool pair = false;  // two HMCs, both misbehaving alike
  HMCFault fault;
};

// Every mode of the table.
std::vector<FaultMode> SessionFaultModes();

// What the HMCs counted over a run (summed over a pair), and what the
// exporter published and counted.
struct FaultRun {
  int64_t logonAttempts = 0;
  int64_t logons = 0;            // accepted
  int64_t sessionsClosed = 0;    // by the exporter's log-offs
  int64_t sessionsExpired = 0;   // by the HMC itself
  int64_t openAtEnd = 0;         // after the exporter stopped
  int64_t mostOpen = 0;          // at once, on one HMC
  double logonErrors = 0;
  std::map<std::string, double> operationErrors;  // the others, by operation
  double up = 0;                                  // vantrel_up after the last cycle
};

// One healthy cycle, then the fault, then `cycles` cycles more, then the
// exporter's stop. Each run has HMCs of its own.
FaultRun RunFaultMode(const FaultMode& mode, int cycles);

// The table, one line per mode.
std::string FormatFaultTable(const std::vector<std::pair<std::string, FaultRun>>& runs);

}  // namespace vantrel::e2e
