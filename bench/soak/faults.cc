// Random fault plans for the soak run and the failures they must cause.
#include "bench/soak/faults.h"

#include <fmt/format.h>

#include <sstream>
#include <utility>

namespace vantrel::soak {
namespace {

using hmcsim::Fault;

// The trailing slashes matter: kUOM has none because the system list is exactly that path, while
// kPCM and kDocs are only ever prefixes and end in one.
constexpr std::string_view kLogon = "/rest/api/web/Logon";
constexpr std::string_view kUOM = "/rest/api/uom/ManagedSystem";
constexpr std::string_view kPCM = "/rest/api/pcm/ManagedSystem/";
constexpr std::string_view kDocs = "/rest/api/pcm/ProcessedMetrics/";
// Sent with status 200, so the request itself succeeds and only parsing the body can fail.
constexpr const char* kMalformed = "<<< neither XML nor JSON >>>";

// Finer than the exporter's operations: a feed and a document both count as system_pcm or
// lpar_pcm, yet a 204 is harmless on the feed and a failure on the document.
enum class Route { kOther, kLogon, kLogoff, kSystemList, kLPARList, kSystemFeed, kLPARFeed,
                   kSystemDoc, kLPARDoc };

// Splits "METHOD /path" at the first space and matches the path exactly or by its ends. Text
// without a space, or with an unexpected method, becomes kOther and so belongs to no operation.
Route classify(std::string_view route) {
  size_t sp = route.find(' ');
  if (sp == std::string_view::npos) return Route::kOther;
  const std::string_view method = route.substr(0, sp), path = route.substr(sp + 1);
  if (path == kLogon) {
    if (method == "PUT") return Route::kLogon;
    if (method == "DELETE") return Route::kLogoff;
    return Route::kOther;
  }
  if (method != "GET") return Route::kOther;
  if (path == kUOM) return Route::kSystemList;
  if (path.starts_with(std::string(kUOM) + "/") && path.ends_with("/LogicalPartition")) {
    return Route::kLPARList;
  }
  if (path.starts_with(kPCM) && path.ends_with("/ProcessedMetrics")) {
    // Both kinds of feed start with kPCM and end in /ProcessedMetrics; only the inner
    // /LogicalPartition/ tells an LPAR's feed from its system's.
    return path.find("/LogicalPartition/") != std::string_view::npos ? Route::kLPARFeed
                                                                      : Route::kSystemFeed;
  }
  if (path.starts_with(std::string(kDocs) + "ManagedSystem_")) return Route::kSystemDoc;
  if (path.starts_with(std::string(kDocs) + "LogicalPartition_")) return Route::kLPARDoc;
  return Route::kOther;
}

// 204 and 403 fail these; elsewhere they mean "no data".
bool mustCarryData(Route r) {
  return r == Route::kLogon || r == Route::kSystemList || r == Route::kSystemDoc ||
         r == Route::kLPARDoc;
}

}  // namespace

std::string OperationOfRoute(const std::string& route) {
  switch (classify(route)) {
    case Route::kLogon: return "logon";
    case Route::kLogoff: return "logoff";
    case Route::kSystemList: return "list_systems";
    case Route::kLPARList: return "list_lpars";
    case Route::kSystemFeed:
    case Route::kSystemDoc: return "system_pcm";
    case Route::kLPARFeed:
    case Route::kLPARDoc: return "lpar_pcm";
    case Route::kOther: break;
  }
  return "";
}

// Matches the whole message, not a part of it. A reworded WARN line yields "" here, and the soak
// run then reports it as an unknown WARN line, so this table must follow the exporter's texts.
std::string OperationOfMessage(const std::string& msg) {
  static const std::map<std::string, std::string> ops = {
      {"vHMC session setup failed", "logon"},
      {"failed to retrieve managed systems", "list_systems"},
      {"failed to retrieve PCM metrics", "system_pcm"},
      {"failed to list logical partitions", "list_lpars"},
      {"failed to retrieve LPAR PCM metrics", "lpar_pcm"},
      {"vHMC logoff failed", "logoff"},
  };
  auto it = ops.find(msg);
  return it == ops.end() ? "" : it->second;
}

// Each key is taken apart into kind, optional status code and route. The kind decides how many of
// the n faults must surface as failures, and the route decides which operation they are booked
// under.
Expectation ExpectedFailures(const std::map<std::string, int64_t>& routeFaults) {
  Expectation e;
  for (const auto& [key, n] : routeFaults) {
    // "<kind> METHOD /path" or "status <code> METHOD /path".
    std::istringstream in(key);
    std::string kind, code;
    in >> kind;
    if (kind == "status") in >> code;
    std::string route;
    // Skipping the blanks first leaves "METHOD /path" with its inner space, the form classify()
    // expects.
    std::getline(in >> std::ws, route);
    const Route r = classify(route);
    const std::string op = OperationOfRoute(route);
    std::string label = kind;
    int64_t fails = 0;
    // Cleared for rows that would distort the injected total: the two parts of "drop", already
    // counted there, and kinds that disturb nothing.
    bool injected = true;
    if (kind == "status") {
      if (code == "200") {
        label = "malformed 200";
        fails = n;
      } else if (code == "204" || code == "403") {
        // Three 204s on an LPAR list give 0 failures, three on the system list give 3; the label
        // shows which case applied.
        fails = mustCarryData(r) ? n : 0;
        label = "status " + code + (fails ? " (data expected)" : " (no data, not a failure)");
      } else {
        label = "status " + code;
        fails = n;
      }
    } else if (kind == "truncate" || kind == "trickle") {
      label = kind == "truncate" ? "truncated (connection cut)" : kind;
      fails = n;
    } else if (kind == "drop") {
      // Adds to the injected count only; the failures come from the drop-final key. With drop 5,
      // drop-reused 3 and drop-final 2, injected grows by 5 and mustCount by 2.
      label = "dropped connection";
    } else if (kind == "drop-reused" || kind == "drop-final") {
      // Parts of "drop": the final ones fail their request; the client sends
      // a request dropped on a kept-alive connection again instead.
      label = kind == "drop-final" ? "  of them final (on a new connection)"
                                   : "  of them on a kept-alive connection";
      fails = kind == "drop-final" ? n : 0;
      injected = false;
    } else if (kind == "expiry") {
      // The soak run looks this label up by its exact text to bound the leftover 401s, so both
      // places must change together.
      label = "expiry (401, mended by a new logon)";
    } else {
      label = kind + " (fails nothing)";
      injected = false;
    }
    // Booked before the operation is checked, so faults on routes without an operation still show
    // in the report.
    e.byKind[label] += n;
    if (op.empty()) continue;
    if (injected) e.injected[op] += n;
    e.mustCount[op] += fails;
  }
  return e;
}

// Keeps its own copy of the model. The generator's sequence is fixed by the standard, so equal
// seeds and models give equal plans.
FaultPlanner::FaultPlanner(hmcsim::HMCModel model, uint64_t seed)
    : model_(std::move(model)), rng_(seed) {}

// Draws the whole plan first and installs it afterwards. Adding, removing or reordering a pick()
// shifts every later draw, so an old seed then gives different plans.
void FaultPlanner::Apply(hmcsim::Simulator& sim) {
  // Needs n > 0, as it takes a remainder; the model must therefore hold at least one system.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng_() % n); };
  std::vector<Fault> ordinary, systemList;
  std::vector<std::string> described;

  const int count = static_cast<int>(pick(5));  // 0 to 4 faults
  for (int i = 0; i < count; ++i) {
    const hmcsim::SimSystem& sys = model_.Systems[pick(model_.Systems.size())];
    const hmcsim::SimLPAR* lpar = sys.LPARs.empty() ? nullptr : &sys.LPARs[pick(sys.LPARs.size())];
    const bool wide = pick(4) == 0;  // the whole class instead of one entity
    Fault f;
    std::string where;
    bool onSystemList = false;
    bool json = false;
    // Ten equal slots: system list 5%, LPAR lists 15%, system feeds 10%, LPAR feeds 20%, system
    // documents 20%, LPAR documents 30%.
    switch (pick(100) / 10) {
      case 0:  // the system list ends the cycle: rarer
        if (pick(2) == 0) {
          f.path_prefix = std::string(kUOM);
          where = "system list";
          onSystemList = true;
          break;
        }
        [[fallthrough]];
      case 1:
        // The slash after kUOM keeps the system list itself out of the wide fault.
        f.path_prefix = wide ? std::string(kUOM) + "/"
                             : std::string(kUOM) + "/" + sys.UUID + "/LogicalPartition";
        where = wide ? "every LPAR list" : "LPAR list of " + sys.Name;
        break;
      case 2:
        // The path names one system either way; here "wide" affects only the number of uses.
        f.path_prefix = std::string(kPCM) + sys.UUID + "/ProcessedMetrics";
        where = "system PCM feed of " + sys.Name;
        break;
      case 3:
      case 4:
        if (lpar == nullptr || wide) {
          f.path_prefix = std::string(kPCM) + sys.UUID + "/LogicalPartition/";
          where = "LPAR PCM feeds of " + sys.Name;
        } else {
          f.path_prefix = std::string(kPCM) + sys.UUID + "/LogicalPartition/" + lpar->UUID +
                          "/ProcessedMetrics";
          where = "LPAR PCM feed of " + lpar->Name;
        }
        break;
      case 5:
      case 6:
        json = true;
        // A prefix ending at the UUID matches that system's documents whatever follows in their
        // names.
        f.path_prefix = std::string(kDocs) + "ManagedSystem_" + (wide ? "" : sys.UUID);
        where = wide ? "every system PCM document" : "system PCM document of " + sys.Name;
        break;
      default:
        json = true;
        if (lpar == nullptr || wide) {
          f.path_prefix = std::string(kDocs) + "LogicalPartition_";
          where = "every LPAR PCM document";
        } else {
          f.path_prefix = std::string(kDocs) + "LogicalPartition_" + lpar->UUID;
          where = "LPAR PCM document of " + lpar->Name;
        }
        break;
    }
    // Wide faults and system-list faults take a few uses; one entity's may
    // last the whole plan.
    f.times = onSystemList ? 1 : wide ? 1 + static_cast<int64_t>(pick(4))
                                      : (pick(4) == 0 ? -1 : 1 + static_cast<int64_t>(pick(3)));
    std::string what;
    // Six choices instead of seven leave latency out for the system list.
    switch (pick(onSystemList ? 6 : 7)) {
      case 0: f.status = 500; f.content_type = "text/html";
              f.body = "<html><body>Internal Server Error</body></html>"; what = "500"; break;
      case 1: f.status = 204; what = "204"; break;
      case 2: f.status = 403; f.content_type = "text/html";
              f.body = "<html><body>Forbidden</body></html>"; what = "403"; break;
      case 3: f.status = 200; f.content_type = json ? "application/json" : "application/atom+xml";
              f.body = kMalformed; what = "malformed"; break;
      case 4: f.truncate = true; what = "truncate"; break;
      case 5: f.drop = true; what = "drop"; break;
      // Gives 100 to 300 ms.
      default:
        // Well inside the request time limit, even with the jitter.
        f.latency = hmcsim::SimDuration(100 + pick(201));
        what = fmt::format("latency {}ms", f.latency.count());
        break;
    }
    // Must come before the move below, which gives f away.
    described.push_back(fmt::format("{} on {} x{}", what, where,
                                     f.times < 0 ? std::string("all") : std::to_string(f.times)));
    (onSystemList ? systemList : ordinary).push_back(std::move(f));
  }

  sim.ClearFaults();
  // These go in ahead of the do-nothing fault below, which would otherwise take the LPAR list
  // requests meant for them.
  for (Fault& f : ordinary) sim.AddFault(std::move(f));
  if (!systemList.empty()) {
    // The system list's path is a prefix of every LPAR list's: a fault that
    // does nothing takes those first.
    sim.AddFault(Fault{.path_prefix = std::string(kUOM) + "/"});
    for (Fault& f : systemList) sim.AddFault(std::move(f));
  }
  const auto jitter = hmcsim::SimDuration(pick(21));
  sim.SetLatency(jitter);
  hmcsim::SessionExpiry expiry;
  // Half of the plans expire sessions, after 40 to 160 requests.
  if (pick(2) == 0) expiry.after_requests = 40 + static_cast<int64_t>(pick(121));
  sim.SetSessionExpiry(expiry);

  std::string line = fmt::format("latency {}ms, expiry after {} requests", jitter.count(),
                                 expiry.after_requests);
  for (const auto& d : described) line += "; " + d;
  last_ = line;
}

}  // namespace vantrel::soak
