// Refused credentials over whole cycles against the simulated HMC, on a clock
// the test moves one interval per cycle: which cycles send a logon, the
// ERROR and DEBUG lines, and what ends the back-off.
#include "internal/collector/logon_backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/collector/metrics.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::collector {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

TEST(LogonBackoff, DoublesUpToAnHourOfWholeIntervals) {
  struct Case {
    int64_t refusals;
    Duration interval;
    Duration want;
  };
  // 1000 refusals take the cap directly instead of a shift by 999 bits. An interval of two hours
  // fits into an hour zero times, which is raised to one. Zero refusals are below the documented
  // minimum and still give one interval, because the shift count is held at 0.
  for (const Case& tc : {
           Case{1, seconds(60), seconds(60)},
           Case{2, seconds(60), minutes(2)},
           Case{5, seconds(60), minutes(16)},
           Case{7, seconds(60), hours(1)},  // 64 intervals, cut to 60
           Case{1000, seconds(60), hours(1)},
           Case{4, minutes(7), minutes(56)},  // an hour holds 8 whole intervals
           Case{3, hours(2), hours(2)},       // never less than one interval
           Case{0, seconds(60), seconds(60)},
       }) {
    EXPECT_EQ(LogonBackoff(tc.refusals, tc.interval), tc.want) << tc.refusals << " x " << tc.interval.count();
  }
}

constexpr const char* kUser = "hscroot";
constexpr const char* kPassword = "right-Pa55";
constexpr const char* kWrong = "wrong-Pa55";

// Runs a real client, pool and collector against a simulated HMC. The test steers them through
// three things the callbacks read or fill: password_, which the client asks for at a logon, now_,
// which is the pool's clock, and lines_, which collects the log output.
class RefusedLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hmcsim::InventorySize size;
    size.systems = 1;
    size.lpars_per_system = 1;
    size.vios_per_system = 1;
    size.samples = 1;
    hmcsim::SimulatorOptions o;
    o.user = kUser;
    o.password = kPassword;
    // One system with one LPAR and one VIOS is enough here, since the tests look at logons and not
    // at the entities.
    sim_ = std::make_unique<hmcsim::Simulator>(o);
    sim_->SetHandler(hmcsim::MakeInventoryHandler(hmcsim::GenerateInventory(7, size)));
    auto port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    // The registry and hmcUp belong to the whole process, so whatever an earlier test left in them
    // is cleared first.
    prom::DefaultRegistry().Publish(nullptr);
    hmcUp.Set(0);
  }
  void TearDown() override { prom::DefaultRegistry().Publish(nullptr); }

  std::unique_ptr<Collector> newCollector() {
    hmc::Options o;
    o.Host = "127.0.0.1";
    o.Port = sim_->Port();
    o.User = kUser;
    o.CAFile = sim_->CAFile();
    o.Timeout = seconds(10);
    // As the password file would be read at each logon.
    o.PasswordSource = [this]() -> Result<std::string> {
      std::lock_guard l(mu_);
      return password_;
    };
    // The logger and the password source capture this, so a collector must not be used after its
    // fixture is gone.
    log::Logger logger([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
    // The lines for held-back cycles are logged at DEBUG and would be missing from lines_ at a
    // higher level.
    logger.SetLevel(log::Level::kDebug);
    std::vector<PooledHMC> hmcs{{"127.0.0.1:" + std::to_string(sim_->Port()), hmc::NewClient(std::move(o))}};
    // The pool reads now_ at each call, so time stands still during a cycle and moves only when
    // the test adds to it.
    auto pool = std::make_shared<HMCPool>(std::move(hmcs), logger, kInterval, [this] { return now_; });
    return Collector::New(std::move(pool), logger, kInterval, 2);
  }

  void setPassword(std::string p) {
    std::lock_guard l(mu_);
    password_ = std::move(p);
  }
  // Returns the captured lines whose msg field is exactly this text; the quotes in the search
  // string keep a longer message from matching.
  std::vector<std::string> lines(std::string_view msg) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find("msg=\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static constexpr Duration kInterval = seconds(60);
  std::unique_ptr<hmcsim::Simulator> sim_;
  // Guards password_ and lines_, which the callbacks share with the test body.
  std::mutex mu_;
  // A fixture starts with the wrong password, so a test that sets none sees its first logon
  // refused.
  std::string password_ = kWrong;
  std::vector<std::string> lines_;
  Clock::time_point now_ = Clock::now();
};

// Each case runs whole cycles one interval apart and records which of them sent a logon. With the
// wrong password the waits are 1, 2, 4, 8 and 16 intervals, so attempts fall on cycles 0, 1, 3, 7
// and 15; the other 12 of the 17 cycles are held back.
TEST_F(RefusedLogonTest, LogonsFollowTheBackoff) {
  const hmcsim::Fault forbidden{.path_prefix = "/rest/api/web/Logon", .method = "PUT", .status = 403};
  // A dropped connection is no refusal of the credentials, so this case expects an attempt in
  // every cycle and no ERROR line.
  const hmcsim::Fault unreachable{.path_prefix = "/rest/api/web/Logon", .method = "PUT", .drop = true};
  struct Case {
    std::string name;
    std::string password;
    std::vector<hmcsim::Fault> faults;
    int cycles;
    // Changes the HMC or the password file before the given cycle.
    std::function<void(int cycle, hmcsim::Simulator&)> before;
    std::vector<int> attempts;  // the cycles that sent a logon
    std::vector<std::string> errorLines;  // status and retry_in of each ERROR line
    int heldBack;  // DEBUG lines of cycles that made no attempt
    double up;     // after the last cycle
  };
  const std::vector<Case> cases = {
      {"wrong password, 401", kWrong, {}, 17, nullptr, {0, 1, 3, 7, 15},
       {"status=401 retry_in=1m0s", "status=401 retry_in=2m0s", "status=401 retry_in=4m0s",
        "status=401 retry_in=8m0s", "status=401 retry_in=16m0s"}, 12, 0},
      {"account refused, 403", kPassword, {forbidden}, 8, nullptr, {0, 1, 3, 7},
       {"status=403 retry_in=1m0s", "status=403 retry_in=2m0s", "status=403 retry_in=4m0s",
        "status=403 retry_in=8m0s"}, 4, 0},
      {"the password file changes", kWrong, {}, 5,
       [this](int cycle, hmcsim::Simulator&) {
         // The second refusal, in cycle 1, sets a wait of two intervals. A new password ends it
         // early: cycle 2 logs on, and the later cycles need no further logon.
         if (cycle == 2) setPassword(kPassword);  // held back until cycle 3 otherwise
       },
       {0, 1, 2}, {"status=401 retry_in=1m0s", "status=401 retry_in=2m0s"}, 0, 1},
      {"the HMC cannot be reached", kPassword, {unreachable}, 4, nullptr, {0, 1, 2, 3}, {}, 0, 0},
      {"the password is changed on the HMC", kPassword, {}, 6,
       [](int cycle, hmcsim::Simulator& sim) {
         // Cycle 0 has logged on by then, so the first refusal falls in cycle 1 and the waits
         // count from there: attempts in 2 and 4, with 3 and 5 held back.
         if (cycle != 1) return;
         sim.SetCredentials(kUser, "rotated-on-the-HMC");
         sim.ExpireSessions();  // the listing's renewal is refused
       },
       {0, 1, 2, 4}, {"status=401 retry_in=1m0s", "status=401 retry_in=2m0s", "status=401 retry_in=4m0s"}, 2, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The simulator serves all cases in turn, so the faults and credentials of the previous one
    // are undone before this one starts.
    sim_->ClearFaults();
    sim_->SetCredentials(kUser, kPassword);
    for (const auto& f : tc.faults) sim_->AddFault(f);
    setPassword(tc.password);
    {
      std::lock_guard l(mu_);
      lines_.clear();
    }
    // A new client, pool and collector for each case; now_ simply runs on from the previous one.
    auto c = newCollector();
    std::vector<int> attempts;
    for (int cycle = 0; cycle < tc.cycles; ++cycle) {
      if (tc.before) tc.before(cycle, *sim_);
      // Read after the case's change and just before the poll, so the difference counts this
      // cycle's logons alone.
      const int64_t before = sim_->GetCounters().logon_attempts;
      c->poll(Context::Background());
      if (sim_->GetCounters().logon_attempts > before) attempts.push_back(cycle);
      now_ += kInterval;
    }
    EXPECT_THAT(attempts, ElementsAreArray(tc.attempts));
    // The gauge is not reset between cases. The unreachable HMC follows a case that ended at 1, so
    // its 0 has to come from its own cycles.
    EXPECT_EQ(hmcUp.Value(), tc.up);
    const std::vector<std::string> refused = lines("HMC refused the credentials");
    // Stops here on a mismatch, because the loop below indexes errorLines by the position in
    // refused.
    ASSERT_EQ(refused.size(), tc.errorLines.size());
    for (size_t i = 0; i < refused.size(); ++i) {
      // The user, status and retry_in fields must follow one another directly, and neither
      // password may appear in the line.
      EXPECT_THAT(refused[i], AllOf(HasSubstr("level=ERROR"), HasSubstr(" hmc=127.0.0.1:"),
                                    HasSubstr(" user=hscroot " + tc.errorLines[i]), Not(HasSubstr(kWrong)),
                                    Not(HasSubstr(kPassword))));
    }
    EXPECT_EQ(lines("no logon attempt: the HMC refused the credentials").size(), static_cast<size_t>(tc.heldBack));
    c->closeSession();
  }
}

// The refusal's ERROR line follows the WARN of the failed setup, which stays.
TEST_F(RefusedLogonTest, ErrorLineFollowsTheWarning) {
  auto c = newCollector();
  c->poll(Context::Background());
  std::vector<std::string> all;
  {
    std::lock_guard l(mu_);
    all = lines_;
  }
  // Even at DEBUG the first refused cycle logs exactly these two lines; one more would fail the
  // test.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0], AllOf(HasSubstr("level=WARN"), HasSubstr("msg=\"vHMC session setup failed\""),
                            HasSubstr("err=\"logon rejected by the HMC: 401 Unauthorized\"")));
  EXPECT_THAT(all[1], AllOf(HasSubstr("level=ERROR"), HasSubstr("msg=\"HMC refused the credentials\"")));
}

}  // namespace
}  // namespace vantrel::collector
