// Fail-over between two simulated HMCs that serve the same inventory over
// TLS: which HMC answers, which failures are reported, the "switched HMC"
// line, the active gauge, and that the exporter never holds two sessions.
#include "internal/collector/hmc_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/collector/metrics.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono;

constexpr const char* kPassword = "pool-secret";

// Two simulated HMCs with one inventory and one certificate, each of which
// can be stopped (connections refused) and started again on its port.
class HMCPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-pool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    hmcsim::InventorySize size;
    size.systems = 2;
    size.lpars_per_system = 1;
    inventory_ = hmcsim::GenerateInventory(7, size);
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(startHMC(i));
  }
  void TearDown() override {
    for (auto& s : sims_) s.reset();
    std::filesystem::remove_all(dir_);
  }

  bool startHMC(size_t i) {
    hmcsim::SimulatorOptions o;
    o.password = kPassword;
    o.port = ports_[i];
    o.ShareCertificate(dir_);
    sims_[i] = std::make_unique<hmcsim::Simulator>(o);
    sims_[i]->SetHandler(hmcsim::MakeInventoryHandler(inventory_));
    auto port = sims_[i]->Start();
    if (!port) return false;
    ports_[i] = *port;
    return true;
  }
  void stopHMC(size_t i) { sims_[i].reset(); }
  // The HMC answers, but refuses every new logon with 503 and has dropped
  // its sessions: the state of an HMC that is being upgraded.
  void refuseLogons(size_t i) {
    sims_[i]->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "PUT", .status = 503});
    sims_[i]->ExpireSessions();
  }

  std::string host(size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }

  std::unique_ptr<HMCPool> pool(std::function<Clock::time_point()> now = Clock::now) {
    std::vector<PooledHMC> hmcs;
    for (size_t i = 0; i < ports_.size(); ++i) {
      hmc::Options o;
      o.Host = "127.0.0.1";
      o.Port = ports_[i];
      o.User = "hscroot";
      o.Password = kPassword;
      o.CAFile = (dir_ / "cert.pem").string();
      o.Timeout = seconds(5);
      hmcs.push_back({host(i), hmc::NewClient(o)});
    }
    return std::make_unique<HMCPool>(std::move(hmcs),
                                     log::Logger([this](std::string_view l) { lines_.emplace_back(l); }),
                                     seconds(60), std::move(now));
  }

  // One listing; the failures it reported as (operation, host), and the
  // live sessions summed over the running HMCs, which is never above one.
  Result<std::vector<hmc::ManagedSystem>> list(HMCPool& p) {
    failures_.clear();
    auto got = p.ListManagedSystems(Context::WithTimeout(Context::Background(), seconds(20)),
                                    [&](std::string_view op, const Error&, const std::string& h) {
                                      failures_.emplace_back(std::string(op), h);
                                    });
    EXPECT_LE(liveSessions(), 1);
    return got;
  }
  int64_t liveSessions() const {
    int64_t n = 0;
    for (const auto& s : sims_) n += s ? s->GetCounters().live_sessions : 0;
    return n;
  }
  int64_t listings(size_t i) const {
    return sims_[i] ? sims_[i]->GetCounters().Requests("GET /rest/api/uom/ManagedSystem") : 0;
  }
  std::vector<std::string> switchLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("msg=\"switched HMC\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The If-None-Match of the last GET of path at HMC i; "" without one.
  std::string ifNoneMatch(size_t i, const std::string& path) const {
    const auto headers = sims_[i]->GetCounters().last_headers;
    auto it = headers.find("GET " + path);
    if (it == headers.end()) return "(no request)";
    auto h = it->second.find("if-none-match");
    return h == it->second.end() ? "" : h->second;
  }
  double active(size_t i) const { return hmcActive.Get({host(i), std::to_string(i + 1)}).value_or(-1); }

  std::filesystem::path dir_;
  std::shared_ptr<hmcsim::Inventory> inventory_;
  std::array<int, 2> ports_{0, 0};
  std::array<std::unique_ptr<hmcsim::Simulator>, 2> sims_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

std::vector<std::string> names(const std::vector<hmc::ManagedSystem>& systems) {
  std::vector<std::string> out;
  for (const auto& s : systems) out.push_back(s.Name);
  return out;
}

TEST_F(HMCPairTest, FailsOverAndBackStayingOnTheHMCThatAnswers) {
  auto p = pool();
  EXPECT_EQ(active(0), 1);
  EXPECT_EQ(active(1), 0);

  auto first = list(*p);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::vector<std::string> systems = names(*first);
  EXPECT_EQ(systems.size(), 2u);
  EXPECT_EQ(p->ActiveHost(), host(0));
  EXPECT_EQ(sims_[1]->GetCounters().logon_attempts, 0);
  // An LPAR list read from the first HMC, kept under its ETag.
  const Context ctx = Context::WithTimeout(Context::Background(), seconds(20));
  const std::string lparPath = "/rest/api/uom/ManagedSystem/" + (*first)[0].UUID + "/LogicalPartition";
  ASSERT_TRUE(hmc::ListLogicalPartitions(*p->Active(), ctx, (*first)[0].UUID).ok());

  // The first refuses logons: the same call lists the systems from the second.
  refuseLogons(0);
  auto second = list(*p);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(names(*second), systems);
  // The listing found the session gone and could not renew it: a failed
  // logon, not a failed listing.
  EXPECT_THAT(failures_, ElementsAre(Pair("logon", host(0))));
  EXPECT_EQ(p->ActiveHost(), host(1));
  EXPECT_EQ(active(0), 0);
  EXPECT_EQ(active(1), 1);
  ASSERT_EQ(switchLines().size(), 1u);
  EXPECT_THAT(switchLines()[0], HasSubstr("from=" + host(0) + " to=" + host(1) + " err="));
  EXPECT_THAT(switchLines()[0], HasSubstr("logon rejected by the HMC: 503"));
  EXPECT_EQ(sims_[0]->GetCounters().logoffs, 1);  // the stale session it left
  EXPECT_EQ(sims_[1]->GetCounters().live_sessions, 1);

  // It stays on the second while that one answers, without asking the first.
  const int64_t askedFirst = sims_[0]->GetCounters().Requests("");
  ASSERT_TRUE(list(*p).ok());
  EXPECT_THAT(failures_, IsEmpty());
  EXPECT_EQ(sims_[0]->GetCounters().Requests(""), askedFirst);
  EXPECT_EQ(listings(1), 2);
  EXPECT_NE(ifNoneMatch(1, "/rest/api/uom/ManagedSystem"), "");

  // The first is back and the second goes down (connections refused): back
  // to the first; the log-off of the second cannot reach it.
  sims_[0]->ClearFaults();
  stopHMC(1);
  auto third = list(*p);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(names(*third), systems);
  EXPECT_THAT(failures_, ElementsAre(Pair("list_systems", host(1)), Pair("logoff", host(1))));
  EXPECT_EQ(p->ActiveHost(), host(0));
  EXPECT_EQ(active(0), 1);
  EXPECT_EQ(active(1), 0);
  EXPECT_EQ(switchLines().size(), 2u);
  EXPECT_EQ(sims_[0]->GetCounters().live_sessions, 1);
  // What was kept from the first HMC before it was left is read afresh.
  ASSERT_TRUE(hmc::ListLogicalPartitions(*p->Active(), ctx, (*first)[0].UUID).ok());
  EXPECT_EQ(ifNoneMatch(0, lparPath), "");
}

TEST_F(HMCPairTest, BothDownFailsAndKeepsTheActiveHMC) {
  auto p = pool();
  ASSERT_TRUE(list(*p).ok());
  refuseLogons(0);
  refuseLogons(1);
  auto got = list(*p);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("logon rejected by the HMC: 503"));
  EXPECT_THAT(failures_, ElementsAre(Pair("logon", host(0)), Pair("logon", host(1))));
  EXPECT_EQ(p->ActiveHost(), host(0));
  EXPECT_EQ(active(0), 1);
  EXPECT_THAT(switchLines(), IsEmpty());
  EXPECT_EQ(liveSessions(), 0);

  // The next cycle starts on the first again and finds the second back.
  sims_[1]->ClearFaults();
  ASSERT_TRUE(list(*p).ok());
  EXPECT_THAT(failures_, ElementsAre(Pair("logon", host(0))));
  EXPECT_EQ(p->ActiveHost(), host(1));
  EXPECT_EQ(switchLines().size(), 1u);
}

// An HMC that refused the credentials is passed over without a logon until
// its back-off has passed; its partner answers meanwhile.
// The two HMCs check one account: a refusal by either holds the logons to
// both until the back-off has passed, so that the pair sends no more refused
// logons than a single HMC would.
TEST_F(HMCPairTest, ARefusalByEitherHoldsBothBack) {
  Clock::time_point now = Clock::now();
  auto p = pool([&] { return now; });
  sims_[0]->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "PUT", .status = 403});
  ASSERT_FALSE(list(*p).ok());
  EXPECT_THAT(failures_, ElementsAre(Pair("logon", host(0))));
  EXPECT_EQ(sims_[1]->GetCounters().logon_attempts, 0);

  now += seconds(10);  // within the back-off: neither HMC is asked
  const Result<std::vector<hmc::ManagedSystem>> held = list(*p);
  ASSERT_FALSE(held.ok());
  EXPECT_THAT(held.error().message(), HasSubstr("no logon attempt: the HMC refused the credentials"));
  EXPECT_THAT(failures_, IsEmpty());
  EXPECT_EQ(sims_[0]->GetCounters().logon_attempts, 1);
  EXPECT_EQ(sims_[1]->GetCounters().logon_attempts, 0);

  // Past it, the HMC in use is asked first, and fails over as ever when it
  // cannot be reached.
  stopHMC(0);
  now += seconds(60);
  ASSERT_TRUE(list(*p).ok());
  EXPECT_EQ(p->ActiveHost(), host(1));
  EXPECT_EQ(sims_[1]->GetCounters().logons, 1);
}

TEST_F(HMCPairTest, ASingleHMCKeepsItsSessionAcrossAFailedListing) {
  std::vector<PooledHMC> one;
  hmc::Options o;
  o.Host = "127.0.0.1";
  o.Port = ports_[0];
  o.User = "hscroot";
  o.Password = kPassword;
  o.CAFile = (dir_ / "cert.pem").string();
  one.push_back({host(0), hmc::NewClient(o)});
  HMCPool p(std::move(one), log::Logger([this](std::string_view l) { lines_.emplace_back(l); }), seconds(60));
  ASSERT_TRUE(list(p).ok());
  sims_[0]->AddFault({.path_prefix = "/rest/api/uom/ManagedSystem", .times = 1, .status = 500});
  ASSERT_FALSE(list(p).ok());
  EXPECT_THAT(failures_, ElementsAre(Pair("list_systems", host(0))));
  ASSERT_TRUE(list(p).ok());
  EXPECT_EQ(sims_[0]->GetCounters().logons, 1);
  EXPECT_EQ(sims_[0]->GetCounters().logoffs, 0);
  EXPECT_THAT(switchLines(), IsEmpty());
}

}  // namespace
}  // namespace vantrel::collector
