// The built exporter with a password file the HMC refuses: one ERROR line
// per refusal that names the HMC, the user and the status but never the
// password; a new password written to the file is taken without a restart;
// and every request the HMC saw named the exporter for its audit log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

constexpr char kPassword[] = "Rotated-Pw-5521";
constexpr char kExpired[] = "Expired-Pw-1893";

// A simulated HMC whose user's password is kPassword, and the exporter
// started against it with the expired one in its password file.
class Logon : public ::testing::Test {
 protected:
  Logon() : sim(options()) {}
  void SetUp() override {
    hmcsim::InventorySize size;
    size.systems = 1;
    size.lpars_per_system = 1;
    size.samples = 1;
    sim.SetHandler(hmcsim::MakeInventoryHandler(hmcsim::GenerateInventory(7, size)));
    ASSERT_TRUE(sim.Start().ok());
    const std::string file = dir.Write("hmc-password", std::string(kExpired) + "\n");
    e = e2e::StartExporter({
        "VTRL_HMC_HOST=localhost",
        "VTRL_HMC_PORT=" + std::to_string(sim.Port()),
        "VTRL_HMC_USER=hscroot",
        "VTRL_HMC_PASSWORD_FILE=" + file,
        "VTRL_HMC_CA_FILE=" + sim.CAFile(),
        "VTRL_POLL_INTERVAL=1s",
    });
    ASSERT_NE(e.proc, nullptr);
  }
  static hmcsim::SimulatorOptions options() {
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    return o;
  }

  hmcsim::Simulator sim;
  e2e::TempDir dir;
  e2e::Exporter e;
};

TEST_F(Logon, RefusedThenRotatedPasswordFile) {

  auto refused = e.proc->WaitForLine("msg=\"HMC refused the credentials\"", 20s);
  ASSERT_TRUE(refused.has_value()) << e.proc->Stdout();
  EXPECT_THAT(*refused, AllOf(HasSubstr("level=ERROR"), HasSubstr(" user=hscroot status=401 retry_in=1s"),
                              Not(HasSubstr(kExpired))));

  // The administrator writes the new password; no restart.
  dir.Write("hmc-password", std::string(kPassword) + "\n");
  ASSERT_TRUE(e2e::WaitUntil([&] { return sim.GetCounters().logons >= 1; }, 20s)) << e.proc->Stdout();
  ASSERT_TRUE(e.proc->WaitForLine("msg=\"system polled\"", 20s)) << e.proc->Stdout();
  e2e::StopExporter(e);

  const hmcsim::Counters n = sim.GetCounters();
  int64_t total = 0;
  for (const auto& [route, count] : n.requests) total += count;
  EXPECT_EQ(n.logoffs, 1);
  EXPECT_THAT(n.audit_mementos, ElementsAre(Pair("vantrel", total)));
  for (const char* secret : {kPassword, kExpired}) {
    EXPECT_THAT(e.proc->Stdout(), Not(HasSubstr(secret)));
    EXPECT_THAT(e.proc->Stderr(), Not(HasSubstr(secret)));
  }
}

// SIGHUP reads the password file again at once and the process goes on: the
// next logon carries the new password.
TEST_F(Logon, HangupReloadsAndKeepsRunning) {
  ASSERT_TRUE(e.proc->WaitForLine("msg=\"HMC refused the credentials\"", 20s)) << e.proc->Stdout();

  dir.Write("hmc-password", std::string(kPassword) + "\n");
  ASSERT_TRUE(e.proc->Signal(SIGHUP).ok());
  ASSERT_TRUE(e.proc->WaitForLine("level=INFO msg=reloaded", 20s)) << e.proc->Stdout();
  ASSERT_TRUE(e2e::WaitUntil([&] { return sim.GetCounters().logons >= 1; }, 20s)) << e.proc->Stdout();
  EXPECT_THAT(sim.GetCounters().last_logon_body, HasSubstr(kPassword));
  e2e::StopExporter(e);  // still running: it exits 0 on SIGTERM
}

}  // namespace
}  // namespace vantrel
