// The HMC password and the session tokens never leave the exporter except in
// the logon document and the session header: across a whole run of the built
// program against a simulated HMC (good logon, sessions the HMC expires and
// renewed, a refused logon, failing requests, shutdown) none of them appears
// in a log line, on standard error or in a scrape.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Distinctive, with characters XML must escape, so an escaped or partial copy
// would be found as well as a verbatim one.
constexpr char kPassword[] = "Zq9<Secret>&Pw-7781";
constexpr char kWrongPassword[] = "Other-Zq9-Pw-1187";

TEST(Secrets, NoPasswordOrTokenInLogsErrorsOrScrapes) {
  hmcsim::InventorySize size;
  size.systems = 2;
  size.lpars_per_system = 2;
  size.samples = 1;
  const hmcsim::HMCModel model = hmcsim::GenerateModel(7, size);
  auto inventory = std::make_shared<hmcsim::Inventory>(model);
  // Failing requests whose errors are logged with the HMC's answer.
  inventory->SetFault(model.Systems[0].LPARs[0].UUID, hmcsim::Resource::kPCMFeed, hmcsim::FaultKind::kServerError);
  inventory->SetFault(model.Systems[1].UUID, hmcsim::Resource::kPCMDocument, hmcsim::FaultKind::kTruncated);
  inventory->SetFault(model.Systems[1].UUID, hmcsim::Resource::kLPARList, hmcsim::FaultKind::kMalformed);

  hmcsim::SimulatorOptions o;
  o.password = kPassword;
  hmcsim::Simulator sim(o);
  sim.SetHandler(hmcsim::MakeInventoryHandler(inventory));
  // Sessions end every 2.5 s: cycles find theirs gone and log on again
  // (once a cycle, so a session that lasts a cycle is what they need).
  sim.SetSessionExpiry({.after_requests = 0, .after = 2500ms});
  ASSERT_TRUE(sim.Start().ok());

  const uint16_t port = e2e::FreePort();
  auto started = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {},
                                     {
                                         "VTRL_HMC_HOST=localhost",
                                         "VTRL_HMC_PORT=" + std::to_string(sim.Port()),
                                         "VTRL_HMC_USER=hscroot",
                                         std::string("VTRL_HMC_PASSWORD=") + kPassword,
                                         "VTRL_HMC_CA_FILE=" + sim.CAFile(),
                                         "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port),
                                         "VTRL_POLL_INTERVAL=1s",
                                         "VTRL_REQUEST_TIMEOUT=5s",
                                     });
  ASSERT_TRUE(started.ok()) << started.error().message();
  e2e::Process& proc = **started;

  std::vector<std::string> scrapes;
  auto scrape = [&] {
    auto got = e2e::HttpDo(port, "GET", "/metrics");
    if (got.ok()) scrapes.push_back(got->body);
  };

  // Good logons and renewed sessions over a few cycles.
  ASSERT_TRUE(e2e::WaitUntil([&] { return sim.GetCounters().logons >= 3; }, 20s)) << proc.Stdout();
  ASSERT_TRUE(proc.WaitForLine("msg=\"failed to retrieve PCM metrics\"", 20s)) << proc.Stdout();
  scrape();

  // The HMC stops taking the password: the renewal is refused.
  sim.SetCredentials("hscroot", kWrongPassword);
  sim.ExpireSessions();
  const int64_t refusedBefore = sim.GetCounters().logon_attempts;
  ASSERT_TRUE(proc.WaitForLine("msg=\"vHMC session setup failed\"", 20s)) << proc.Stdout();
  ASSERT_GT(sim.GetCounters().logon_attempts, refusedBefore);
  scrape();

  // And takes it again.
  const int64_t logons = sim.GetCounters().logons;
  sim.SetCredentials("hscroot", kPassword);
  ASSERT_TRUE(e2e::WaitUntil([&] { return sim.GetCounters().logons > logons; }, 20s)) << proc.Stdout();
  ASSERT_TRUE(proc.WaitForLine("msg=\"system polled\"", 20s));
  scrape();

  ASSERT_TRUE(proc.Signal(SIGTERM).ok());
  auto st = proc.Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  // Every session closed: the replaced ones at their renewal, the last at the stop.
  EXPECT_EQ(sim.GetCounters().live_sessions, 0);

  const std::vector<std::string> tokens = sim.IssuedTokens();
  ASSERT_GE(tokens.size(), 4u);
  ASSERT_EQ(scrapes.size(), 3u);
  std::vector<std::pair<std::string, std::string>> texts = {{"stdout", proc.Stdout()}, {"stderr", proc.Stderr()}};
  for (const std::string& s : scrapes) texts.emplace_back("scrape", s);
  // Sanity: the captured texts hold what the run went through.
  EXPECT_THAT(texts[0].second, ::testing::HasSubstr("logon rejected by the HMC: 401"));
  EXPECT_THAT(texts[0].second, ::testing::HasSubstr("status 500"));

  const std::string escaped = "Zq9&lt;Secret&gt;&amp;Pw-7781";
  for (const auto& [what, text] : texts) {
    for (const std::string& secret : {std::string(kPassword), escaped, std::string(kWrongPassword),
                                      std::string("Secret>&Pw")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " holds the password " << secret;
    }
    for (const std::string& token : tokens) {
      // A cut copy counts as a leak as much as a whole one.
      EXPECT_EQ(text.find(token.substr(0, 16)), std::string::npos) << what << " holds a session token";
      EXPECT_EQ(text.find(token.substr(token.size() - 16)), std::string::npos) << what << " holds a session token";
    }
  }
}

}  // namespace
}  // namespace vantrel
