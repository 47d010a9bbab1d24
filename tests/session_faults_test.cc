// The exporter's sessions on HMCs that misbehave: for each fault mode of the
// table, a few cycles against simulated HMCs, with the logons, log-offs and
// open sessions the HMCs counted and the errors and vantrel_up the exporter
// showed. The test prints the table it checked.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/session_faults.h"

namespace vantrel::e2e {
namespace {

constexpr int kCycles = 3;  // after the healthy first one

// What each mode must end in: vantrel_up, the logon failures counted, and
// whether other operations may count failures (requests the HMC refused).
struct Expected {
  double up;
  double logonErrors;
  bool otherErrors;
};

const std::map<std::string, Expected>& expectations() {
  static const std::map<std::string, Expected> e = {
      {"401 on every PCM request", {1, 0, true}},
      {"401 on one LPAR's requests", {1, 0, true}},
      {"expired mid-cycle, renewal accepted", {1, 0, false}},
      // A refusal holds the logons back: it is counted once.
      {"expired mid-cycle, renewal 401", {0, 1, false}},
      {"expired mid-cycle, renewal 401 cut", {0, 1, false}},
      {"expired mid-cycle, renewal 401 empty", {0, 1, false}},
      {"expired mid-cycle, renewal 403", {0, 1, false}},
      {"expired mid-cycle, renewal 403 cut", {0, 1, false}},
      {"expired mid-cycle, renewal 403 empty", {0, 1, false}},
      // Failures that say nothing of the credentials: one attempt a cycle.
      {"expired mid-cycle, renewal 503", {0, kCycles, false}},
      {"expired mid-cycle, renewal timed out", {0, kCycles, false}},
      {"connection closed under the logon", {0, kCycles, false}},
      {"401 on every PCM request, pair", {1, 0, true}},
      {"expired mid-cycle, renewal 401, pair", {0, 1, false}},
      // The pair fails over after the first cycle's failure: both are tried.
      {"expired mid-cycle, renewal 503, pair", {0, 1 + 2 * (kCycles - 1), false}},
      {"connection closed under the logon, pair", {0, 1 + 2 * (kCycles - 1), false}},
  };
  return e;
}

TEST(SessionFaults, EverySessionClosedAndEveryRefusalCountedOnce) {
  std::vector<std::pair<std::string, FaultRun>> runs;
  for (const FaultMode& mode : SessionFaultModes()) {
    SCOPED_TRACE(mode.name);
    const auto want = expectations().find(mode.name);
    ASSERT_NE(want, expectations().end());
    const FaultRun r = RunFaultMode(mode, kCycles);
    runs.emplace_back(mode.name, r);

    EXPECT_EQ(r.up, want->second.up);
    EXPECT_EQ(r.logonErrors, want->second.logonErrors);
    EXPECT_EQ(!r.operationErrors.empty(), want->second.otherErrors);
    // At most one logon a cycle to each HMC tried in it.
    EXPECT_LE(r.logonAttempts, (mode.pair ? 2 : 1) * kCycles + 1);
    if (mode.name.find("timed out") != std::string::npos) {
      // The HMC opens the session of a logon whose answer comes after the
      // request timeout: the exporter never learns its token, and the HMC
      // has to expire it. One per timed-out logon, at most.
      EXPECT_LE(r.openAtEnd, kCycles);
      EXPECT_LE(r.mostOpen, 1 + kCycles);
    } else {
      // One session, and one more while a renewal replaces it; every one
      // closed by the exporter or ended by the HMC.
      EXPECT_LE(r.mostOpen, 2);
      EXPECT_EQ(r.openAtEnd, 0);
      EXPECT_EQ(r.sessionsClosed + r.sessionsExpired, r.logons);
    }
  }
  std::cout << FormatFaultTable(runs);
}

}  // namespace
}  // namespace vantrel::e2e
