/*
 * Polls one or two simulated HMCs with a collector in this process, breaks their sessions or
 * logons after a healthy first cycle, and tallies what is left. SessionFaultModes builds the
 * faults as closures, RunFaultMode applies one to fresh simulators and gathers their counters, and
 * FormatFaultTable prints the results. The collector's metrics outlive a run and the folder is
 * named by pid alone, so runs in one process must follow one another.
 */
#include "tests/support/session_faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "internal/collector/collector.h"
#include "internal/collector/hmc_requests.h"
#include "internal/collector/metrics.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "s3cret";
// Together with the method PUT, this path confines a fault to the logon requests.
constexpr std::string_view kLogonPath = "/rest/api/web/Logon";
// The client's limit of one request; a logon held longer is timed out.
constexpr auto kRequestTimeout = 1s;

// The HMC answers every logon with `status` and `body`, whole or cut.
HMCFault refusedRenewal(int status, std::string body, bool cut) {
  // Captured by value, because the closure is kept in the mode and runs long after this function
  // has returned. The 3 after it is expireAfter: the sessions end on the third request, and the
  // renewal that follows meets the fault.
  return {[=](hmcsim::Simulator& sim, const hmcsim::HMCModel&) {
            sim.AddFault({.path_prefix = std::string(kLogonPath), .method = "PUT", .status = status,
                          .content_type = "text/html", .body = body, .truncate = cut});
          },
          3};
}

// The caller fills in only the misbehaviour, such as a latency of 2 s against the client's limit
// of 1 s; path and method are set here.
HMCFault logonFault(hmcsim::Fault f) {
  f.path_prefix = std::string(kLogonPath);
  f.method = "PUT";
  return {[f](hmcsim::Simulator& sim, const hmcsim::HMCModel&) { sim.AddFault(f); }, 3};
}

// A simulated HMC of its own folder's certificate, serving `inv`; its GETs
// pass through `expiry`, which ends the sessions once when it runs out.
struct RunHMC {
  std::unique_ptr<hmcsim::Simulator> sim;
  // Shared with the request handler, so RunFaultMode can arm it later, even after this struct has
  // moved into a vector. Zero means that nothing expires.
  std::shared_ptr<std::atomic<int64_t>> expiry = std::make_shared<std::atomic<int64_t>>(0);
};

RunHMC startHMC(const std::shared_ptr<hmcsim::Inventory>& inv, const std::filesystem::path& dir) {
  RunHMC h;
  hmcsim::SimulatorOptions o;
  o.password = kPassword;
  o.ShareCertificate(dir.string());
  h.sim = std::make_unique<hmcsim::Simulator>(o);
  hmcsim::RouteHandler inner = hmcsim::MakeInventoryHandler(inv);
  // The simulator stays at its heap address when `h` is moved, so the handler may keep this
  // pointer, whereas a reference to `h` would dangle.
  hmcsim::Simulator* sim = h.sim.get();
  // With 3 stored, fetch_sub returns 3, 2 and 1 on successive requests, and the third one expires
  // the sessions. If two requests race for the last count, just the one that saw 1 acts, and later
  // ones stop at the load.
  h.sim->SetHandler([inner, sim, expiry = h.expiry](const hmcsim::SimRequest& req) {
    // The request that uses up the count is answered; the ones after it
    // find their session gone.
    if (expiry->load() > 0 && expiry->fetch_sub(1) == 1) sim->ExpireSessions();
    return inner(req);
  });
  auto port = h.sim->Start();
  if (!port) throw std::runtime_error("starting the simulated HMC: " + port.error().message());
  return h;
}

// An operation that has no counter yet reads as 0.
double errors(std::string_view op) { return collector::errorsTotal.Get({op}).value_or(0); }

}  // namespace

std::vector<FaultMode> SessionFaultModes() {
  std::vector<FaultMode> modes = {
      {"401 on every PCM request",
       false,
       {[](hmcsim::Simulator& sim, const hmcsim::HMCModel&) {
          sim.AddFault({.path_prefix = "/rest/api/pcm", .status = 401});
        }}},
      {"401 on one LPAR's requests",
       false,
       {[](hmcsim::Simulator& sim, const hmcsim::HMCModel& m) {
          // Needs a model with at least one system and one LPAR in it; RunFaultMode generates two
          // systems with three LPARs each.
          const hmcsim::SimSystem& s = m.Systems.front();
          sim.AddFault({.path_prefix = "/rest/api/pcm/ManagedSystem/" + s.UUID + "/LogicalPartition/" +
                                       s.LPARs.front().UUID,
                        .status = 401});
        }}},
      {"expired mid-cycle, renewal accepted", false, {[](hmcsim::Simulator&, const hmcsim::HMCModel&) {}, 3}},
      {"expired mid-cycle, renewal 401", false, refusedRenewal(401, "<html>Unauthorized</html>\n", false)},
      {"expired mid-cycle, renewal 401 cut", false, refusedRenewal(401, "<html>Unauthorized</html>\n", true)},
      {"expired mid-cycle, renewal 401 empty", false, refusedRenewal(401, "", false)},
      {"expired mid-cycle, renewal 403", false, refusedRenewal(403, "<html>Forbidden</html>\n", false)},
      {"expired mid-cycle, renewal 403 cut", false, refusedRenewal(403, "<html>Forbidden</html>\n", true)},
      {"expired mid-cycle, renewal 403 empty", false, refusedRenewal(403, "", false)},
      {"expired mid-cycle, renewal 503", false, logonFault({.status = 503})},
      {"expired mid-cycle, renewal timed out", false, logonFault({.latency = 2 * kRequestTimeout})},
      {"connection closed under the logon", false, logonFault({.drop = true})},
  };
  // The same on a pair whose two HMCs misbehave alike.
  for (const char* name : {"401 on every PCM request", "expired mid-cycle, renewal 401",
                           "expired mid-cycle, renewal 503", "connection closed under the logon"}) {
    // Loops over a copy, since push_back may reallocate `modes` and invalidate its iterators. The
    // names match exactly, so the 12 single modes gain 4 pairs, 16 in all.
    for (const FaultMode& m : std::vector<FaultMode>(modes)) {
      if (m.name == name) modes.push_back({m.name + ", pair", true, m.fault});
    }
  }
  return modes;
}

FaultRun RunFaultMode(const FaultMode& mode, int cycles) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    fmt::format("vantrel-session-faults-{}", ::getpid());
  std::filesystem::create_directories(dir);
  hmcsim::InventorySize size;
  size.systems = 2;
  size.lpars_per_system = 3;
  size.vios_per_system = 1;
  size.samples = 1;
  // One inventory serves both HMCs of a pair, so they show the same systems.
  auto inv = std::make_shared<hmcsim::Inventory>(hmcsim::GenerateModel(7, size));
  std::vector<RunHMC> hmcs;
  hmcs.push_back(startHMC(inv, dir));
  if (mode.pair) hmcs.push_back(startHMC(inv, dir));

  FaultRun run;
  std::map<std::string, double> before;
  // The counters keep growing from run to run, so their values are noted here and subtracted at
  // the end: 5 before and 7 after counts as 2.
  for (std::string_view op : collector::kErrorOperations) before[std::string(op)] = errors(op);
  {
    // Pool, collector and clients live in this block, so that they are gone before the error
    // counters are compared and the simulators stopped.
    std::vector<collector::PooledHMC> pooled;
    for (const RunHMC& h : hmcs) {
      hmc::Options o;
      o.Host = "127.0.0.1";
      o.Port = h.sim->Port();
      o.User = "hscroot";
      o.Password = kPassword;
      o.CAFile = h.sim->CAFile();
      o.Timeout = kRequestTimeout;
      pooled.push_back({h.sim->Address(), hmc::NewClient(o)});
    }
    const log::Logger quiet([](std::string_view) {});
    auto pool = std::make_shared<collector::HMCPool>(std::move(pooled), quiet, 60s);
    auto c = collector::Collector::New(pool, quiet, 60s, 4);
    // The healthy cycle: it runs before any fault is set, so the faults meet an exporter that has
    // already logged on.
    c->poll(Context::Background());
    for (RunHMC& h : hmcs) {
      mode.fault.apply(*h.sim, inv->Snapshot());
      // Armed after the healthy cycle, whose requests must not use up the count, and after the
      // fault, which has to be in place when the sessions end.
      h.expiry->store(mode.fault.expireAfter);
    }
    for (int i = 0; i < cycles; ++i) c->poll(Context::Background());
    // Read before the session is closed, so it shows the state the last cycle left.
    run.up = collector::hmcUp.Value();
    c->closeSession();
  }  // the clients wait here for their log-offs still in flight

  for (std::string_view op : collector::kErrorOperations) {
    const double n = errors(op) - before[std::string(op)];
    // The logon errors are reported even when zero; other operations appear only if their count
    // changed.
    if (op == "logon") {
      run.logonErrors = n;
    } else if (n != 0) {
      run.operationErrors[std::string(op)] = n;
    }
  }
  for (RunHMC& h : hmcs) {
    h.sim->Stop();
    const hmcsim::Counters k = h.sim->GetCounters();
    run.logonAttempts += k.logon_attempts;
    run.logons += k.logons;
    run.sessionsClosed += k.sessions_closed;
    run.sessionsExpired += k.sessions_expired;
    run.openAtEnd += k.live_sessions;
    // The peak is a maximum, not a sum: two HMCs with one open session each give 1.
    run.mostOpen = std::max(run.mostOpen, k.max_live_sessions);
  }
  // The simulators were given this folder for their certificate, so they go before it is removed.
  hmcs.clear();
  std::filesystem::remove_all(dir);
  return run;
}

std::string FormatFaultTable(const std::vector<std::pair<std::string, FaultRun>>& runs) {
  // The widths here and in the row format below must change together, or the columns no longer
  // line up.
  std::string out = fmt::format("{:<46} {:>8} {:>6} {:>6} {:>7} {:>5} {:>5} {:>5} {:>3}  {}\n", "fault mode",
                                "attempts", "logons", "closed", "expired", "open", "most", "logon", "up",
                                "other errors");
  for (const auto& [name, r] : runs) {
    std::string others;
    // Joined in the map's order by operation name, with a space between entries, as in "a=1 b=2".
    for (const auto& [op, n] : r.operationErrors) others += fmt::format("{}{}={}", others.empty() ? "" : " ", op, n);
    out += fmt::format("{:<46} {:>8} {:>6} {:>6} {:>7} {:>5} {:>5} {:>5} {:>3}  {}\n", name, r.logonAttempts,
                       r.logons, r.sessionsClosed, r.sessionsExpired, r.openAtEnd, r.mostOpen, r.logonErrors, r.up,
                       others);
  }
  return out;
}

}  // namespace vantrel::e2e
