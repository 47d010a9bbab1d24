// The session client against the simulated HMC over real TLS on loopback.
#include "internal/hmc/client.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "internal/hmcsim/simulator.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;
using hmcsim::Fault;
using hmcsim::SimResponse;
using hmcsim::Simulator;
using hmcsim::SimulatorOptions;

constexpr char kUser[] = "hscroot";
// It holds no character that XML escapes, so tests can search for it verbatim in a logon body or
// an error message.
constexpr char kPassword[] = "s3cret-Pa55word";
constexpr char kSystems[] = "/rest/api/uom/ManagedSystem";

// Starts a simulator that accepts kUser with the caller's password, or with kPassword when none is
// given; any user set in the options is overwritten. A failed start is reported with EXPECT
// because ASSERT needs a function returning void, so the caller still gets the object.
std::unique_ptr<Simulator> startSimulator(SimulatorOptions o = {}) {
  o.user = kUser;
  if (o.password.empty()) o.password = kPassword;
  auto sim = std::make_unique<Simulator>(std::move(o));
  auto port = sim->Start();
  EXPECT_TRUE(port.ok()) << port.error().message();
  return sim;
}

// Builds client options that match a simulator from startSimulator. The port is read here, so the
// simulator must have been started. The password is always kPassword, so a test that changes the
// credentials must override it.
Options optionsFor(const Simulator& sim) {
  Options o;
  o.Host = "localhost";
  o.Port = sim.Port();
  o.User = kUser;
  o.Password = kPassword;
  o.CAFile = sim.CAFile();
  // Short enough to end a hung test, yet well above the latencies of the tests that expect an
  // answer, the longest of which is 1.5 s.
  o.Timeout = 20s;
  return o;
}

// Gives each test its own running simulator, so counters, faults and sessions never carry over
// from one test to the next. Clients are locals of the test body and their handles are released
// before the fixture's simulator.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = startSimulator();
    sim->SetRoute(kSystems, {200, "application/atom+xml", "<feed>systems</feed>"});
  }

  // Returns a client holding a session, with a fresh cycle begun. A failed logon is recorded but
  // does not stop the test, because this function returns a value.
  std::shared_ptr<Client> loggedOn(Options o) {
    auto c = NewClient(std::move(o));
    auto st = c->Logon(ctx);
    EXPECT_TRUE(st.ok()) << st.error().message();
    // The tests' requests come in a cycle after the logon's: a 401 to the
    // session renews it.
    c->BeginCycle();
    return c;
  }
  std::shared_ptr<Client> loggedOn() { return loggedOn(optionsFor(*sim)); }

  // The token the simulator saw on the last GET of `path`.
  std::string tokenSeen(const std::string& path) {
    // The counters are copied, so indexing an absent path or header inserts an empty string in the
    // copy alone. An empty result therefore means that no such GET, or no token on it, was seen.
    auto c = sim->GetCounters();
    return c.last_headers["GET " + path]["x-api-session"];
  }

  Context ctx = Context::Background();
  std::unique_ptr<Simulator> sim;
};

TEST_F(ClientTest, GetBeforeLogonSendsNothing) {
  auto c = NewClient(optionsFor(*sim));
  EXPECT_FALSE(c->HasSession());
  auto r = c->get(ctx, kSystems, "application/atom+xml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no active session: call Logon first");
  auto counters = sim->GetCounters();
  EXPECT_TRUE(counters.requests.empty());
  // Zero handshakes is stronger than zero requests: the client must refuse before it even opens a
  // connection.
  EXPECT_EQ(counters.tls_handshakes, 0);
}

TEST_F(ClientTest, LogonSendsWellFormedEscapedDocument) {
  // Covers the characters XML reserves, a blank followed by a tab, a literal "&amp;" that must not
  // come back as a bare "&", and a non-ASCII letter.
  const std::string password = "<&>\"' \t&amp;é";
  // The fixture has already started the simulator with kPassword, so the expected password is
  // switched on the running instance before the client logs on.
  sim->SetCredentials(kUser, password);
  Options o = optionsFor(*sim);
  o.Password = password;
  auto c = loggedOn(o);
  ASSERT_TRUE(c->HasSession());

  auto counters = sim->GetCounters();
  const std::string& body = counters.last_logon_body;
  EXPECT_TRUE(body.starts_with("<LogonRequest ")) << body;  // no declaration
  EXPECT_EQ(body.find('\n'), std::string::npos) << body;
  // Parsing the body with an independent XML parser checks the escaping by round trip: what the
  // parser reads back must equal the original password.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str())) << body;
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "LogonRequest");
  std::string ns = root.attribute("xmlns").value();
  EXPECT_TRUE(ns.starts_with("http")) << ns;
  EXPECT_TRUE(ns.ends_with("/xmlns/systems/power/firmware/web/mc/2012_10/")) << ns;
  // The order of attributes and of child elements is checked as well as their presence: xmlns
  // comes first, and UserID precedes Password.
  EXPECT_STREQ(root.first_attribute().name(), "xmlns");
  EXPECT_STREQ(root.attribute("schemaVersion").value(), "V1_0");
  EXPECT_STREQ(root.first_child().name(), "UserID");
  EXPECT_STREQ(root.first_child().text().get(), kUser);
  EXPECT_STREQ(root.first_child().next_sibling().name(), "Password");
  EXPECT_EQ(std::string(root.first_child().next_sibling().text().get()), password);

  auto& h = counters.last_headers["PUT /rest/api/web/Logon"];
  EXPECT_EQ(h["content-type"], "application/vnd.ibm.powervm.web+xml; type=LogonRequest");
  EXPECT_EQ(h["accept"], "application/vnd.ibm.powervm.web+xml; type=LogonResponse");
  // Absence is tested with count, since indexing would insert the key. These are headers that HTTP
  // libraries commonly add by themselves, and the client must suppress them.
  EXPECT_EQ(h.count("expect"), 0u);
  EXPECT_EQ(h.count("user-agent"), 0u);
  EXPECT_EQ(h.count("x-api-session"), 0u);

  // A second logon while a session is held still carries no token, and
  // replaces the token.
  ASSERT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
  // Taken before the second logon, since the recorded headers hold the last GET to this path and
  // the next one overwrites them.
  std::string first = tokenSeen(kSystems);
  ASSERT_TRUE(c->Logon(ctx).ok());
  EXPECT_EQ(sim->GetCounters().last_headers["PUT /rest/api/web/Logon"].count("x-api-session"), 0u);
  ASSERT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
  EXPECT_NE(tokenSeen(kSystems), first);
}

TEST_F(ClientTest, GetSendsTokenAndAcceptOnly) {
  auto c = loggedOn();
  auto r = c->get(ctx, kSystems, "application/atom+xml");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "<feed>systems</feed>");
  auto h = sim->GetCounters().last_headers[std::string("GET ") + kSystems];
  EXPECT_FALSE(h["x-api-session"].empty());
  EXPECT_EQ(h["accept"], "application/atom+xml");
  // The client offers gzip itself, while the caller gets the plain body checked above.
  EXPECT_EQ(h["accept-encoding"], "gzip");
  EXPECT_EQ(h.count("user-agent"), 0u);
  EXPECT_EQ(h.count("cookie"), 0u);
}

TEST_F(ClientTest, ProxiesOfTheEnvironmentAreNotUsed) {
  // A proxy that does not exist: using it would fail every request.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // The environment is set before the client is created, so the test holds whether proxies would
    // be looked up at creation or at the first request.
    setenv(v, "http://127.0.0.1:9", 1);
  }
  auto c = NewClient(optionsFor(*sim));
  auto st = c->Logon(ctx);
  auto r = c->get(ctx, kSystems, "application/atom+xml");
  // The variables belong to the whole process. They are removed before the first ASSERT, because a
  // failing ASSERT returns from the test and would leave them set for the tests that follow.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(ClientTest, ExpiredSessionIsRenewedOnceAndTheGetRepeated) {
  auto c = loggedOn();
  sim->ExpireSessions();
  // Drops the first logon from the counts. What remains is one PUT for the renewal and two GETs,
  // the one answered 401 and its repetition.
  sim->ResetCounters();
  auto r = c->get(ctx, kSystems, "application/atom+xml");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "<feed>systems</feed>");
  auto counters = sim->GetCounters();
  EXPECT_EQ(counters.Requests("PUT "), 1);
  EXPECT_EQ(counters.Requests("GET "), 2);
}

TEST_F(ClientTest, SecondUnauthorizedAnswerIsAnAPIError) {
  auto c = loggedOn();
  // Each fault serves one request, in the order added: the original GET gets "first", and the GET
  // repeated after the renewal gets "second". The error must carry the second body, with its line
  // break and indent folded to one blank.
  sim->AddFault({.path_prefix = kSystems, .times = 1, .status = 401, .body = "first"});
  sim->AddFault({.path_prefix = kSystems, .times = 1, .status = 401, .body = "second\n  answer"});
  sim->ResetCounters();
  auto r = c->get(ctx, kSystems, "application/atom+xml");
  ASSERT_FALSE(r.ok());
  const APIError* e = r.error().Find<APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 401);
  EXPECT_EQ(e->Path, kSystems);
  EXPECT_EQ(e->Body, "second answer");
  EXPECT_EQ(r.error().message(),
            "GET /rest/api/uom/ManagedSystem: the HMC returned status 401, the HMC user may lack the role for "
            "this request: second answer");
  EXPECT_EQ(sim->GetCounters().Requests("PUT "), 1);
}

TEST_F(ClientTest, ConcurrentUnauthorizedAnswersShareOneLogon) {
  auto c = loggedOn();
  // All six GETs are in flight with the old token before any is answered.
  sim->AddFault({.path_prefix = kSystems, .latency = 300ms});
  sim->ExpireSessions();
  sim->ResetCounters();
  // Worker threads only count successes; the assertions run on the main thread after the joins.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      auto r = c->get(ctx, kSystems, "application/atom+xml");
      if (r.ok() && *r == "<feed>systems</feed>") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  auto counters = sim->GetCounters();
  EXPECT_EQ(counters.logon_attempts, 1);
  // Twelve is six GETs refused with the old token plus six repetitions with the token of the
  // shared logon.
  EXPECT_EQ(counters.Requests("GET "), 12);
}

// Six GETs answered 401 at once wait on one renewal, which sends one logon
// whatever comes of it: its failure is every waiting task's answer. A
// refusal of the credentials (401, 403, whatever its body) is also the
// answer of later renewals, until an explicit Logon; any other failure is
// tried again in the next cycle.
TEST_F(ClientTest, FailedRenewalIsTheAnswerOfEveryWaitingTask) {
  // One way for the renewal's logon to fail. The path and method of the fault are filled in by the
  // loop, and refusedStatus decides whether later cycles may try again.
  struct Case {
    std::string name;
    Fault logon;
    std::string reason;  // of the renewal's failure
    int refusedStatus;   // 0: not a refusal
  };
  // A body the expected reasons never quote: the logon error is made of the status alone, so a cut
  // or empty body gives the same text as a whole one.
  const std::string html = "<html><body>Unauthorized</body></html>";
  const std::vector<Case> cases = {
      {"401", {.status = 401, .body = html}, "logon rejected by the HMC: 401 Unauthorized", 401},
      {"401 cut", {.status = 401, .body = html, .truncate = true}, "logon rejected by the HMC: 401 Unauthorized",
       401},
      {"401 empty", {.status = 401}, "logon rejected by the HMC: 401 Unauthorized", 401},
      {"403 cut", {.status = 403, .body = html, .truncate = true}, "logon rejected by the HMC: 403 Forbidden", 403},
      {"503", {.status = 503}, "logon rejected by the HMC: 503 Service Unavailable", 0},
      {"closed", {.drop = true}, "logon request to the HMC: the HMC closed the connection without answering", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim->ClearFaults();
    auto c = loggedOn();
    // The logon's connection is the one the GETs would reuse next.
    ASSERT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
    // The delay keeps all six GETs in flight with the expired token, so they meet in one renewal
    // instead of starting one after another.
    sim->AddFault({.path_prefix = kSystems, .latency = 300ms});
    Fault logon = tc.logon;
    logon.path_prefix = "/rest/api/web/Logon";
    logon.method = "PUT";
    sim->AddFault(logon);
    sim->ExpireSessions();
    sim->ResetCounters();
    std::vector<std::string> errors(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < errors.size(); i++) {
      // The index is captured by value because the loop changes it. Each thread writes its own
      // element and the vector is not resized, so no lock is needed.
      threads.emplace_back([&, i] {
        auto r = c->get(ctx, kSystems, "application/atom+xml");
        errors[i] = r.ok() ? "ok" : r.error().message();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sim->GetCounters().logon_attempts, 1);
    for (const auto& e : errors) {
      EXPECT_EQ(e, "GET /rest/api/uom/ManagedSystem: the HMC returned status 401: session re-authentication "
                   "failed: " + tc.reason);
    }
    // The failure is remembered for the rest of the cycle, which is what lets the next GET fail
    // without any traffic.
    ASSERT_TRUE(c->RenewalFailure().has_value());
    // Later requests of the cycle take the failure without asking the HMC.
    sim->ResetCounters();
    EXPECT_FALSE(c->get(ctx, kSystems, "application/atom+xml").ok());
    EXPECT_EQ(sim->GetCounters().Requests(""), 0);
    // Six waiting tasks count as one refusal, since one logon was sent. For the 403 case this
    // gives Standing true, Count 1 and LastStatus 403; for 503 it gives false, 0 and 0.
    const Client::RefusalState r = c->Refusals();
    EXPECT_EQ(r.Standing, tc.refusedStatus != 0);
    EXPECT_EQ(r.Count, tc.refusedStatus != 0 ? 1 : 0);
    EXPECT_EQ(r.LastStatus, tc.refusedStatus);

    // A renewal in a later cycle asks the HMC only when the last failure was
    // not a refusal; an explicit Logon always asks, and its success ends it.
    sim->ClearFaults();
    sim->ResetCounters();
    c->BeginCycle();
    // The new cycle clears the remembered failure even after a refusal. What then blocks the GET
    // is the separate refusal state, which outlives cycles.
    EXPECT_FALSE(c->RenewalFailure().has_value());
    EXPECT_EQ(c->get(ctx, kSystems, "application/atom+xml").ok(), tc.refusedStatus == 0);
    // After a 401 or 403 no logon is sent; after 503 or a closed connection exactly one is, and it
    // succeeds.
    EXPECT_EQ(sim->GetCounters().logon_attempts, tc.refusedStatus != 0 ? 0 : 1);
    // Needed in both kinds of case to show the way out: an explicit logon goes through despite a
    // standing refusal and clears it.
    ASSERT_TRUE(c->Logon(ctx).ok());
    EXPECT_FALSE(c->Refusals().Standing);
    c->BeginCycle();
    EXPECT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
  }
}

// Each renewal logs off the session it replaced, once; a 401 to the session
// renewed in the cycle is the request's own failure, not another renewal.
TEST_F(ClientTest, ARenewalLogsOffTheReplacedSessionAndHappensOnceACycle) {
  auto c = loggedOn();
  // The fault has no use count, so the path keeps answering 401 whatever the session. That
  // separates a missing role from an expired session.
  sim->AddFault({.path_prefix = "/denied", .status = 401, .body = "no role"});
  sim->ResetCounters();
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto r = c->get(ctx, "/denied", "*/*");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "GET /denied: the HMC returned status 401, the HMC user may lack the role for this request: no role");
    // The renewal worked and the repeated GET was still refused, so the error must not tell
    // callers that the session is lost.
    EXPECT_FALSE(r.error().Find<APIError>()->SessionLost);
    r = c->get(ctx, "/denied", "*/*");  // no second renewal in the cycle
    c->BeginCycle();
  }
  // Waits for the logoffs of replaced sessions, which may still be under way when get returns.
  // Without it the closed and live counts below could be read too early.
  c->WaitRetired();
  const auto k = sim->GetCounters();
  EXPECT_EQ(k.logon_attempts, 3);
  // Counting starts after the first logon, so the three closed sessions are that first one and the
  // two from the first two renewals. The third renewal's session stays live.
  EXPECT_EQ(k.sessions_closed, 3);
  EXPECT_EQ(k.live_sessions, 1);
  // Two at once is expected: the new session is opened before the replaced one is logged off.
  // Three would mean that replaced sessions pile up.
  EXPECT_EQ(k.max_live_sessions, 2);
  EXPECT_EQ(k.Requests("GET /denied"), 3 * 3);  // the first, after the renewal, the second
}

// With a password source, every logon reads it: a rotated password is taken
// at the next attempt, and a source that fails sends nothing.
TEST_F(ClientTest, PasswordSourceIsReadAtEveryLogon) {
  std::mutex mu;
  Result<std::string> current = std::string("old-password");
  Options o = optionsFor(*sim);
  // Set to a value the simulator would refuse, so the final successful logon proves that the
  // source takes precedence over this field.
  o.Password = "unused";
  // The source refers to locals of the test. The client is declared after them, so its handle is
  // released before they are.
  o.PasswordSource = [&]() -> Result<std::string> {
    std::lock_guard l(mu);
    return current;
  };
  auto set = [&](Result<std::string> p) {
    std::lock_guard l(mu);
    current = std::move(p);
  };
  auto c = NewClient(o);
  EXPECT_FALSE(c->PasswordChanged());  // nothing refused yet

  auto st = c->Logon(ctx);
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().Find<LogonRefused>(), nullptr);
  EXPECT_EQ(st.error().Find<LogonRefused>()->StatusCode, 401);
  // The source still returns the password that was refused, so there is nothing new to try.
  EXPECT_FALSE(c->PasswordChanged());

  set(Error("reading VTRL_HMC_PASSWORD_FILE: open /x: no such file or directory"));
  // A source that cannot be read does not count as a changed password.
  EXPECT_FALSE(c->PasswordChanged());
  sim->ResetCounters();
  st = c->Logon(ctx);
  ASSERT_FALSE(st.ok());
  // The source's own message comes through without a prefix, and no LogonRefused is attached, so
  // callers can tell a local read failure from a refusal by the HMC.
  EXPECT_EQ(st.error().message(), "reading VTRL_HMC_PASSWORD_FILE: open /x: no such file or directory");
  EXPECT_EQ(st.error().Find<LogonRefused>(), nullptr);
  EXPECT_EQ(sim->GetCounters().logon_attempts, 0);

  set(std::string(kPassword));
  // True now because the source's password differs from the one the HMC refused. Asking does not
  // log on; the explicit call below does.
  EXPECT_TRUE(c->PasswordChanged());
  ASSERT_TRUE(c->Logon(ctx).ok());
  EXPECT_NE(sim->GetCounters().last_logon_body.find(kPassword), std::string::npos);
}

TEST_F(ClientTest, FailedRenewalIsA401APIError) {
  auto c = loggedOn();
  sim->ExpireSessions();
  sim->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "PUT", .status = 403});
  auto r = c->get(ctx, kSystems, "application/atom+xml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "GET /rest/api/uom/ManagedSystem: the HMC returned status 401: session "
            "re-authentication failed: logon rejected by the HMC: 403 Forbidden");
  const APIError* e = r.error().Find<APIError>();
  ASSERT_NE(e, nullptr);
  // The code is that of the GET, 401, not the 403 the logon got. The logon's status appears only
  // in the message.
  EXPECT_EQ(e->StatusCode, 401);
  // The failed logon is not chained as a cause, so walking the causes finds no second error behind
  // the APIError.
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_TRUE(c->HasSession());  // the stale token stays
}

// One client goes through all the cases. Every round makes an explicit logon fail in a different
// way and then checks with a real GET that the old session still works.
TEST_F(ClientTest, FailedLogonKeepsTheEarlierToken) {
  const std::string ns = "http://www.ibm.com/xmlns/systems/power/firmware/web/mc/2012_10/";
  struct Case {
    std::string name;
    Fault fault;
    std::string want;  // whole message, or its start when ending in "*"
  };
  std::vector<Case> cases = {
      {"no token element", {.status = 200, .body = "<LogonResponse xmlns=\"" + ns + "\"><Metadata/></LogonResponse>"},
       "logon accepted but no session token returned"},
      {"empty token", {.status = 200, .body = "<LogonResponse><X-API-Session></X-API-Session></LogonResponse>"},
       "logon accepted but no session token returned"},
      {"not XML", {.status = 200, .body = "session=abc"}, "parsing logon response: *"},
      {"empty body", {.status = 200, .body = ""}, "parsing logon response: *"},
      {"other root", {.status = 200, .body = "<LogoffResponse/>"},
       "parsing logon response: expected element LogonResponse but have LogoffResponse"},
      {"rejected", {.status = 401, .body = "no"}, "logon rejected by the HMC: 401 Unauthorized"},
      {"unavailable", {.status = 503}, "logon rejected by the HMC: 503 Service Unavailable"},
      {"truncated", {.status = 200, .body = "<LogonResponse/>", .truncate = true}, "reading logon response: *"},
      {"dropped", {.drop = true}, "logon request to the HMC: *"},
  };
  // Created before any fault exists, so there is an earlier token to keep.
  auto c = loggedOn();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.fault.path_prefix = "/rest/api/web/Logon";
    tc.fault.method = "PUT";
    sim->ClearFaults();
    sim->AddFault(tc.fault);
    auto st = c->Logon(ctx);
    ASSERT_FALSE(st.ok());
    if (tc.want.ends_with("*")) {
      // The star is cut off before comparing, as it only marks the entry as a prefix.
      EXPECT_TRUE(st.error().message().starts_with(tc.want.substr(0, tc.want.size() - 1)))
          << st.error().message();
      // The entry's length includes the star, so a message needs at least two characters after the
      // prefix. "logon request to the HMC: *" has 27 characters, so 28 or more are required and a
      // bare prefix fails.
      EXPECT_GT(st.error().message().size(), tc.want.size()) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), tc.want);
    }
    EXPECT_TRUE(c->HasSession());
    // The logon fault is removed so that the GET below tests the kept token under normal
    // conditions.
    sim->ClearFaults();
    // The earlier session is still the one in use.
    auto r = c->get(ctx, kSystems, "application/atom+xml");
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

TEST_F(ClientTest, Logoff) {
  // Without a session nothing is sent.
  auto fresh = NewClient(optionsFor(*sim));
  // Logging off without a session succeeds. This runs before any logon, while the request list is
  // still empty.
  EXPECT_TRUE(fresh->Logoff(ctx).ok());
  EXPECT_TRUE(sim->GetCounters().requests.empty());

  auto c = loggedOn();
  ASSERT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
  // Remembered so that the DELETE can be shown to name this very session.
  std::string token = tokenSeen(kSystems);
  ASSERT_TRUE(c->Logoff(ctx).ok());
  EXPECT_FALSE(c->HasSession());
  auto counters = sim->GetCounters();
  EXPECT_EQ(counters.logoffs, 1);
  EXPECT_EQ(counters.live_sessions, 0);
  auto h = counters.last_headers["DELETE /rest/api/web/Logon"];
  EXPECT_EQ(h["x-api-session"], token);
  EXPECT_EQ(h.count("accept"), 0u);

  // Any answer ends the session on our side.
  auto c2 = loggedOn();
  sim->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "DELETE", .status = 500, .body = "oops"});
  EXPECT_TRUE(c2->Logoff(ctx).ok());
  // The status is not examined: even a 500 counts as an answer, so Logoff succeeds and the token
  // is dropped.
  EXPECT_FALSE(c2->HasSession());

  // No answer at all keeps it.
  auto c3 = loggedOn();
  // Stopped last, as nothing after it can reach the simulator. The failed logoff must leave the
  // token in place, so the client still reports a session.
  sim->Stop();
  auto st = c3->Logoff(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("logoff request to the HMC: ")) << st.error().message();
  EXPECT_TRUE(c3->HasSession());
}

TEST_F(ClientTest, NonSuccessAnswers) {
  std::string longBody;
  while (longBody.size() < 2000) longBody += "Service   temporarily\n\tunavailable, retry later.\r\n";
  // Each repetition is 50 characters, so 40 of them give exactly 2000. Folded, one takes 46, which
  // leaves about 1840 characters, still far more than the snippet keeps.
  longBody.resize(2000);
  struct Case {
    std::string name;
    SimResponse resp;
    std::string wantMessage;
  };
  // A 204 is an error here too, although it is a 2xx status. A body that is blank after folding
  // leaves no colon and no text at the end of the message.
  std::vector<Case> cases = {
      {"204 without body", {204, "", ""}, "GET /p: the HMC returned status 204"},
      {"500 blank body", {500, "text/plain", " \n\t "}, "GET /p: the HMC returned status 500"},
      {"404 short body", {404, "text/html", "  <html>\n  not   found</html>\n"},
       "GET /p: the HMC returned status 404: <html> not found</html>"},
      {"redirect", {302, "text/plain", ""}, "GET /p: the HMC returned status 302"},
  };
  auto c = loggedOn();
  // Adds a Location header while the status and body still come from the route. It matters for the
  // 302 case, which must be reported and not followed.
  sim->AddFault({.path_prefix = "/p", .headers = {{"Location", "https://other.example/p"}}});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim->SetRoute("/p", tc.resp);
    auto r = c->get(ctx, "/p", "*/*");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.wantMessage);
    ASSERT_NE(r.error().Find<APIError>(), nullptr);
    EXPECT_EQ(r.error().Find<APIError>()->StatusCode, tc.resp.status);
  }
  // One request for each case: none of these statuses is retried, and the redirect leads to no
  // further request here.
  EXPECT_EQ(sim->GetCounters().Requests("GET /p"), static_cast<int64_t>(cases.size()));

  sim->SetRoute("/p?x=1", {503, "text/plain", longBody});
  auto r = c->get(ctx, "/p?x=1", "*/*");
  ASSERT_FALSE(r.ok());
  const APIError* e = r.error().Find<APIError>();
  ASSERT_NE(e, nullptr);
  // The query string is kept in the reported path.
  EXPECT_EQ(e->Path, "/p?x=1");
  // 600 characters of folded text plus the three dots.
  EXPECT_EQ(e->Body.size(), 603u);
  EXPECT_TRUE(e->Body.starts_with("Service temporarily unavailable, retry later. Service"));
  EXPECT_TRUE(e->Body.ends_with("...")) << e->Body;
  EXPECT_EQ(e->Body.find_first_of("\r\n\t"), std::string::npos);
  EXPECT_EQ(e->Body.find("  "), std::string::npos);

  sim->SetRoute("/empty", {200, "application/json", ""});
  auto empty = c->get(ctx, "/empty", "*/*");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  // An empty body with status 200 is a success, unlike the 204 above.
  EXPECT_EQ(*empty, "");
}

TEST(ErrorBodySnippet, FoldsAndCuts) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Exactly at the limit, which must pass unchanged; the dots appear only when something was cut.
  std::string exact(600, 'x');
  // Folding comes before measuring. In the last case the three line breaks become one blank, so
  // 300 + 1 + 299 fills the 600 characters and one "b" is lost. The no-break space, two bytes in
  // UTF-8, folds like any other blank.
  std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a \n\n b\u00a0c  ", "a b c"},
      {exact, exact},
      {exact + " y", exact + "..."},
      {std::string(300, 'a') + "\n\n\n" + std::string(300, 'b'),
       std::string(300, 'a') + " " + std::string(299, 'b') + "..."},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorBodySnippet(tc.body), tc.want) << tc.body;
}

TEST(ClientBodies, LongBodiesAreCutAtTheLimit) {
  std::string big(20 * 1024 * 1024, '\0');
  // The letters alone would repeat every 26 bytes and hide a loss of that length. The i / 4096
  // term shifts the pattern at each block: byte 4096 is "v" where it would otherwise be "u".
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    SimulatorOptions o;
    // The largest size_t as threshold keeps the simulator from compressing. With gzip on, the same
    // expected size shows that the limit applies to the decoded bytes.
    o.gzip_min_bytes = gzip ? 1024 : SIZE_MAX;
    auto sim = startSimulator(o);
    sim->SetRoute("/big", {200, "application/json", big});
    auto c = NewClient(optionsFor(*sim));
    Context ctx = Context::Background();
    ASSERT_TRUE(c->Logon(ctx).ok());
    auto r = c->get(ctx, "/big", "*/*");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), maxResponseBytes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(*r == std::string_view(big).substr(0, maxResponseBytes));
    // The connection cut short is replaced; the client goes on working.
    sim->SetRoute("/small", {200, "application/json", "{}"});
    auto small = c->get(ctx, "/small", "*/*");
    ASSERT_TRUE(small.ok()) << small.error().message();
    EXPECT_EQ(*small, "{}");
  }
}

TEST(ClientTLS, CertificateVerification) {
  auto sim = startSimulator();
  SimulatorOptions otherName;
  // The certificate is issued for a name other than the "localhost" that optionsFor connects to.
  otherName.cert_hosts = {"hmc.example.com"};
  auto wrongName = startSimulator(otherName);

  // The raw pointers borrow from the two owners above, which live until the end of the test.
  struct Case {
    std::string name;
    Simulator* sim;
    bool useCA;
    bool insecure;
    bool wantOK;
  };
  std::vector<Case> cases = {
      {"system roots do not know the HMC", sim.get(), false, false, false},
      {"its own certificate trusted", sim.get(), true, false, true},
      {"trusted but issued for another name", wrongName.get(), true, false, false},
      {"verification off", wrongName.get(), false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = optionsFor(*tc.sim);
    if (!tc.useCA) o.CAFile.clear();
    o.InsecureSkipVerify = tc.insecure;
    auto c = NewClient(o);
    auto st = c->Logon(Context::Background());
    EXPECT_EQ(st.ok(), tc.wantOK) << (st.ok() ? "" : st.error().message());
    if (!st.ok()) {
      EXPECT_TRUE(st.error().message().starts_with("logon request to the HMC: ")) << st.error().message();
      // The text must point at the TLS layer, so that a certificate problem can be told from an
      // unreachable host.
      EXPECT_NE(st.error().message().find("SSL"), std::string::npos) << st.error().message();
    }
  }
}

TEST(ClientTLS, IPv6HostCarriesItsBrackets) {
  SimulatorOptions o;
  o.listen_host = "::1";
  o.cert_hosts = {"::1"};
  // Built without startSimulator, which would record a failed start as a test failure. Here a
  // machine without IPv6 loopback is a reason to skip.
  auto sim = std::make_unique<Simulator>(o);
  sim->SetCredentials(kUser, kPassword);
  auto port = sim->Start();
  if (!port.ok()) GTEST_SKIP() << "no IPv6 loopback: " << port.error().message();
  Options co = optionsFor(*sim);
  // The simulator listens on the bare address and its certificate names that form, while the
  // client's host has the brackets a URL needs. The logon succeeds only if verification copes with
  // both.
  co.Host = "[::1]";
  auto c = NewClient(co);
  EXPECT_EQ(c->baseURL(), "https://[::1]:" + std::to_string(sim->Port()));
  auto st = c->Logon(Context::Background());
  EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST_F(ClientTest, WorkersReuseTheirConnections) {
  auto c = loggedOn();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      // Each worker takes every sixth index. Workers 0 to 3 make 17 requests and workers 4 and 5
      // make 16, so 4 * 17 + 2 * 16 = 100.
      for (int i = t; i < 100; i += 6) {
        if (c->get(ctx, kSystems, "application/atom+xml").ok()) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
  auto counters = sim->GetCounters();
  EXPECT_EQ(counters.Requests("GET "), 100);
  EXPECT_GE(counters.tls_handshakes, 1);
  // The counters are not reset, so the logon's connection is included. At most six handshakes
  // means that a worker takes that connection over and none reconnects between requests.
  EXPECT_LE(counters.tls_handshakes, 6);
}

TEST_F(ClientTest, TimeLimits) {
  sim->SetRoute("/slow", {200, "text/plain", "late"});
  sim->AddFault({.path_prefix = "/slow", .latency = 30s});
  sim->SetRoute("/delayed", {200, "text/plain", "worth the wait"});
  sim->AddFault({.path_prefix = "/delayed", .latency = 1500ms});

  {
    SCOPED_TRACE("cancelled while waiting for the answer");
    auto c = loggedOn();
    Context cctx = Context::WithCancel(ctx);
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cctx.Cancel();
    });
    auto start = Clock::now();
    auto r = c->get(cctx, "/slow", "*/*");
    // Joined before any ASSERT, because returning with a joinable thread would terminate the
    // process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET request /slow to the HMC: context canceled");
    // Callers can recognise a cancelled context by its type, without reading the message.
    EXPECT_NE(r.error().Find<ContextError>(), nullptr);
    // Also below the client's own 20 s limit, so neither that limit nor the late answer can have
    // ended the call.
    EXPECT_LT(Clock::now() - start, 15s);  // far below the simulator's 30 s
  }
  {
    SCOPED_TRACE("the exchange's own limit");
    Options o = optionsFor(*sim);
    o.Timeout = 1s;
    auto c = loggedOn(o);
    auto r = c->get(ctx, "/slow", "*/*");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("GET request /slow to the HMC: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
    // The client's own time limit is not a context error, which keeps it distinct from a
    // cancellation or deadline set by the caller.
    EXPECT_EQ(r.error().Find<ContextError>(), nullptr);
  }
  {
    SCOPED_TRACE("no limit of its own: only the context's deadline");
    Options o = optionsFor(*sim);
    // Zero switches the client's limit off instead of expiring at once, as the answer after 1.5 s
    // shows.
    o.Timeout = 0s;
    auto c = loggedOn(o);
    auto r = c->get(ctx, "/delayed", "*/*");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "worth the wait");
    auto deadline = Context::WithTimeout(ctx, 1s);
    r = c->get(deadline, "/slow", "*/*");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET request /slow to the HMC: context deadline exceeded");
  }
  {
    SCOPED_TRACE("deadline already passed: nothing is sent");
    auto c = loggedOn();
    // Removes the logon just made from the counts, so the empty list at the end covers both the
    // GET and the fresh client's logon.
    sim->ResetCounters();
    auto past = Context::WithDeadline(ctx, Clock::now() - 1s);
    auto r = c->get(past, kSystems, "application/atom+xml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET request /rest/api/uom/ManagedSystem to the HMC: context deadline exceeded");
    auto fresh = NewClient(optionsFor(*sim));
    auto st = fresh->Logon(past);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "logon request to the HMC: context deadline exceeded");
    EXPECT_TRUE(sim->GetCounters().requests.empty());
  }
}

TEST_F(ClientTest, ReadFailuresAndDroppedConnections) {
  auto c = loggedOn();
  // The route supplies a body for the fault to cut. The message then begins with "reading",
  // because the failure came after the answer had started; a dropped connection is reported as a
  // failed request.
  sim->SetRoute("/cut", {200, "application/json", std::string(5000, 'x')});
  sim->AddFault({.path_prefix = "/cut", .truncate = true});
  auto r = c->get(ctx, "/cut", "*/*");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("reading GET /cut response: ")) << r.error().message();

  sim->AddFault({.path_prefix = "/gone", .drop = true});
  r = c->get(ctx, "/gone", "*/*");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("GET request /gone to the HMC: ")) << r.error().message();
}

TEST_F(ClientTest, ErrorsNeverCarryPasswordOrToken) {
  auto c = loggedOn();
  ASSERT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
  std::string token = tokenSeen(kSystems);
  ASSERT_FALSE(token.empty());

  std::vector<std::string> messages;
  // Generic because get returns a body while Logon and Logoff return a plain status. Successes are
  // skipped, and the count below catches them.
  auto note = [&](const auto& result) {
    if (!result.ok()) messages.push_back(result.error().message());
  };
  // Answers that echo what they were sent.
  sim->SetRoute("/echo", {500, "text/plain", "bad request"});
  note(c->get(ctx, "/echo", "*/*"));
  // Limited to one use so that this answer does not also serve later logons, which have faults of
  // their own.
  sim->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "PUT", .times = 1, .status = 401});
  note(c->Logon(ctx));
  sim->ExpireSessions();
  sim->AddFault({.path_prefix = "/rest/api/web/Logon", .method = "PUT", .times = 1, .status = 403});
  note(c->get(ctx, kSystems, "application/atom+xml"));
  Options noCA = optionsFor(*sim);
  noCA.CAFile.clear();
  note(NewClient(noCA)->Logon(ctx));
  sim->Stop();
  // Without a new cycle the GET would return the failure remembered from the renewal and would not
  // reach the stopped simulator.
  c->BeginCycle();
  note(c->get(ctx, kSystems, "application/atom+xml"));
  note(c->Logoff(ctx));

  // All six calls must have failed; otherwise the search below would pass over a missing message
  // unnoticed.
  ASSERT_EQ(messages.size(), 6u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
    // No logon of this client succeeded after the token was read, so it is still the one held
    // during every failing call.
    EXPECT_EQ(m.find(token), std::string::npos) << m;
  }
}

TEST_F(ClientTest, SessionsExpiringOnTheHMCAreRenewed) {
  // Set before the logon so that the first session is limited too. A session serves two requests,
  // and the next one is answered 401.
  sim->SetSessionExpiry({.after_requests = 2, .after = {}});
  auto c = loggedOn();
  // One cycle a GET: the session is renewed once a cycle.
  for (int i = 0; i < 5; i++) {
    c->BeginCycle();
    auto r = c->get(ctx, kSystems, "application/atom+xml");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
  auto counters = sim->GetCounters();
  EXPECT_EQ(counters.logons, 3);  // the first, then after the 3rd and the 5th GET
  EXPECT_EQ(counters.faults["expiry"], 2);
  // Five GETs plus two repetitions. The third GET is refused and repeated on session two, which
  // also serves the fourth; the fifth is refused and repeated on session three.
  EXPECT_EQ(counters.Requests("GET "), 7);
  EXPECT_EQ(counters.live_sessions, 1);
}

TEST_F(ClientTest, SimulatorRoutesAndHandler) {
  // Atomic because the handler runs while the simulator serves requests, not on the test's own
  // thread.
  std::atomic<int> calls{0};
  sim->SetHandler([&](const hmcsim::SimRequest& req) -> std::optional<SimResponse> {
    calls++;
    // An empty result declines the request, and the simulator then falls back to its 404 answer.
    if (!req.path.starts_with("/rest/api/pcm/")) return std::nullopt;
    return SimResponse{200, "application/atom+xml", req.method + " " + req.path + " ? " + req.query};
  });
  auto c = loggedOn();
  auto r = c->get(ctx, "/rest/api/pcm/ManagedSystem/u1/ProcessedMetrics?StartTS=2024-05-01T11%3A00%3A00Z", "*/*");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The handler gets path and query separately, with the percent escapes still in place.
  EXPECT_EQ(*r, "GET /rest/api/pcm/ManagedSystem/u1/ProcessedMetrics ? StartTS=2024-05-01T11%3A00%3A00Z");
  // A canned route answers before the handler is asked.
  ASSERT_TRUE(c->get(ctx, kSystems, "application/atom+xml").ok());
  // Checked before the next GET, which no canned route answers and which would raise the count.
  EXPECT_EQ(calls.load(), 1);
  auto missing = c->get(ctx, "/rest/api/uom/Nothing", "*/*");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().Find<APIError>(), nullptr);
  EXPECT_EQ(missing.error().Find<APIError>()->StatusCode, 404);

  // Requests in flight at once, as the simulator saw them.
  sim->SetLatency(std::chrono::milliseconds(1000));
  sim->ResetCounters();
  std::vector<std::thread> threads;
  // The results are dropped on purpose: this part looks at the simulator's counters, not at the
  // answers.
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { (void)c->get(ctx, kSystems, "*/*"); });
  for (auto& t : threads) t.join();
  // The simulator counts a request as done once its answer is written, which
  // the client may see before that: give the count a moment to settle.
  auto counters = sim->GetCounters();
  // Polls at most 200 times with pauses of 10 ms, about 2 s in all. If the count has not settled
  // by then, the check on in_flight fails instead of the test hanging.
  for (int i = 0; i < 200 && counters.in_flight != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    counters = sim->GetCounters();
  }
  EXPECT_EQ(counters.max_in_flight, 4);
  EXPECT_EQ(counters.in_flight, 0);
}

}  // namespace
}  // namespace vantrel::hmc
