// Soak run: the real vantrel binary polls a simulated HMC once a second for
// hundreds of cycles while seeded random faults change every few cycles, and
// the run checks that every failure is counted once, that resources stay
// flat, that one HMC session at most is alive and that /healthz always
// answers. Exits non-zero when a check fails.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/faults.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace vantrel::soak {
namespace {

using namespace std::chrono;
using hmcsim::Fault;

// Given both to the simulator and, through the environment, to the exporter; the two must agree
// for any logon to succeed.
constexpr const char* kPassword = "soak-secret";

// Defaults of the run, overwritten by parseFlags().
struct Flags {
  int cycles = 300;
  uint64_t seed = 0;  // 0: from the clock
  int systems = 3;
  int lpars = 12;     // per system
  int warmup = 40;    // cycles before the resource baseline
  std::string exporter = VANTREL_SOAK_EXPORTER;
  // Must stay well above the longest injected delay, 300 ms of fault latency plus 20 ms of jitter,
  // because the run treats any timeout as an error.
  std::string timeout = "1s";  // VTRL_REQUEST_TIMEOUT
  bool verbose = false;
};

void usage() {
  std::fprintf(stderr,
               "Usage: soak [-cycles N] [-seed N] [-systems N] [-lpars N] [-warmup N]\n"
               "            [-exporter PATH] [-request-timeout D] [-v]\n");
}

// Accepts "-name value" pairs and -v. An unknown flag or a missing value returns false, and main()
// then prints the usage and exits with 2.
bool parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it takes, so it may run only once per flag; the name comparisons
    // stand before it in the condition for that reason.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-v") {
      f.verbose = true;
    } else if ((a == "-cycles" || a == "-seed" || a == "-systems" || a == "-lpars" ||
                a == "-warmup" || a == "-exporter" || a == "-request-timeout") &&
               (v = value()) != nullptr) {
      if (a == "-cycles") f.cycles = std::atoi(v);
      if (a == "-seed") f.seed = std::strtoull(v, nullptr, 10);
      if (a == "-systems") f.systems = std::atoi(v);
      if (a == "-lpars") f.lpars = std::atoi(v);
      if (a == "-warmup") f.warmup = std::atoi(v);
      if (a == "-exporter") f.exporter = v;
      if (a == "-request-timeout") f.timeout = v;
    } else {
      return false;
    }
  }
  // atoi() turns text that is no number into 0, which the range checks refuse. The warm-up must
  // end before the run does, or there would be no baseline to compare the end with.
  return f.cycles > 0 && f.systems > 0 && f.lpars > 0 && f.warmup > 0 && f.warmup < f.cycles;
}

// ---- The exporter's process figures. ----

struct Resources {
  int64_t rss_kib = 0;
  int64_t fds = 0;
  int64_t threads = 0;
};

// Reads /proc, so it works on Linux only. Figures that cannot be read, for instance because the
// process has gone, stay 0.
Resources readResources(pid_t pid) {
  Resources r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rss_kib = std::atoll(line.c_str() + 6);
    if (line.starts_with("Threads:")) r.threads = std::atoll(line.c_str() + 8);
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the other entries are one per open descriptor.
      if (e->d_name[0] != '.') r.fds++;
    }
    closedir(d);
  }
  return r;
}

// ---- The exporter's log. ----

// The value of `key` in a logfmt line, quotes removed (escapes kept).
std::string logField(const std::string& line, const std::string& key) {
  // The leading space keeps "err" from matching the tail of a longer key. A key at the very start
  // of the line is therefore not found.
  const std::string k = " " + key + "=";
  size_t at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  if (at < line.size() && line[at] == '"') {
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      // Copies the backslash and then the character after it, so an escaped quote does not end the
      // value: "a \"b\" c" comes back whole, backslashes included.
      if (line[i] == '\\' && i + 1 < line.size()) out += line[i++];
      out += line[i];
    }
    return out;
  }
  // Without a further space, find() gives npos and the length becomes huge; substr() then stops at
  // the end of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// What the exporter's log says: cycles, and its WARN lines by operation.
struct LogTally {
  int64_t systemPolled = 0;
  int64_t cycleFailures = 0;  // cycles that ended at the logon or the system list
  std::map<std::string, int64_t> warns;          // by operation
  std::map<std::string, int64_t> unrepaired401;  // a 401 the re-logon did not mend
  std::map<std::string, int64_t> timeouts;       // time limits, never injected
  std::map<std::string, int64_t> cancelled;      // cancelled by the shutdown
  std::vector<std::string> unknownWarns;

  // Whole division leaves out a cycle still in progress: with 3 systems, 7 polled lines and 1
  // failed cycle make 2 + 1 = 3. It relies on one "system polled" line per system and cycle.
  int64_t Cycles(int systems) const { return systemPolled / systems + cycleFailures; }
};

// Tallies lines in [from, to), with the end cut to the log's length. run() calls it over the whole
// log to follow progress, and later over the two parts before and after the final scrape.
LogTally tally(const std::vector<std::string>& lines, size_t from, size_t to) {
  LogTally t;
  for (size_t i = from; i < to && i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string msg = logField(line, "msg");
    if (msg == "system polled") t.systemPolled++;
    if (logField(line, "level") != "WARN") continue;
    // The soak polls every second on purpose; the exporter warns about that
    // once at start.
    if (msg == "poll interval shorter than the HMC's sample interval") continue;
    const std::string op = OperationOfMessage(msg);
    // Kept apart from warns, so an unknown line fails its own check and does not disturb the
    // comparison by operation.
    if (op.empty()) {
      t.unknownWarns.push_back(line);
      continue;
    }
    // These two failures end a cycle before any system is polled, so no "system polled" line would
    // account for it.
    if (op == "logon" || op == "list_systems") t.cycleFailures++;
    t.warns[op]++;
    const std::string err = logField(line, "err");
    if (err.find("returned status 401") != std::string::npos) t.unrepaired401[op]++;
    // Either wording counts as a time limit, and a line containing both counts once.
    if (err.find("Timeout was reached") != std::string::npos ||
        err.find("deadline exceeded") != std::string::npos) {
      t.timeouts[op]++;
    }
    if (err.find("context canceled") != std::string::npos) t.cancelled[op]++;
  }
  return t;
}

// ---- The exporter's scrape. ----

// vantrel_errors_total by operation.
std::map<std::string, int64_t> errorsTotal(const std::string& exposition) {
  // Parses the text exposition by hand. An operation without a sample gets no entry, which the
  // report reads as 0.
  std::map<std::string, int64_t> out;
  std::istringstream in(exposition);
  // Expects operation to be the first label; the text up to the next quote is its value.
  const std::string head = "vantrel_errors_total{operation=\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(head)) continue;
    size_t q = line.find('"', head.size());
    if (q == std::string::npos) continue;
    // The value follows the last space: vantrel_errors_total{operation="logon"} 2 gives logon = 2.
    size_t sp = line.rfind(' ');
    out[line.substr(head.size(), q - head.size())] = std::atoll(line.c_str() + sp + 1);
  }
  return out;
}

// ---- The simulated HMC. ----

hmcsim::InventorySize inventorySize(const Flags& f) {
  hmcsim::InventorySize s;
  s.systems = f.systems;
  s.lpars_per_system = f.lpars;
  s.vios_per_system = 2;
  s.samples = hmcsim::kHMCHistory;  // each PCM query answered as an HMC does
  return s;
}

// The probes from outside: /healthz and /metrics on their own threads, and
// the simulator's live sessions, sampled often.
struct Watchers {
  // Each thread checks this once per round, so stopping takes effect after the current request and
  // pause.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> healthOK{0}, healthFailed{0}, scrapesOK{0}, scrapesFailed{0};
  std::atomic<int64_t> maxLive{0}, liveSamples{0};
  std::mutex mu;
  std::vector<std::string> failures;  // the first few, for the report
  std::vector<std::thread> threads;

  // Called from both HTTP threads, hence the lock. Only the first ten texts are kept, while the
  // counters go on counting.
  void note(const std::string& what) {
    std::lock_guard l(mu);
    if (failures.size() < 10) failures.push_back(what);
  }

  // The third thread holds a reference to sim, so the simulator must outlive the threads; run()
  // joins them through Stop() before it returns.
  void Start(uint16_t port, const hmcsim::Simulator& sim) {
    threads.emplace_back([this, port] {
      while (!stop) {
        auto got = e2e::HttpDo(port, "GET", "/healthz", {}, "", seconds(10));
        // The body must match exactly; a 200 with any other text counts as a failure.
        if (got.ok() && got->status == 200 && got->body == "ok\n") {
          healthOK++;
        } else {
          healthFailed++;
          note(got.ok() ? "healthz answered " + std::to_string(got->status) + " " + got->body
                        : "healthz: " + got.error().message());
        }
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
    threads.emplace_back([this, port] {
      while (!stop) {
        auto got = e2e::HttpDo(port, "GET", "/metrics", {}, "", seconds(10));
        // The blank after the name asks for a sample of vantrel_up without labels, so an empty 200
        // answer does not pass.
        if (got.ok() && got->status == 200 && got->body.find("vantrel_up ") != std::string::npos) {
          scrapesOK++;
        } else {
          scrapesFailed++;
          note(got.ok() ? "metrics answered " + std::to_string(got->status)
                        : "metrics: " + got.error().message());
        }
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
    threads.emplace_back([this, &sim] {
      while (!stop) {
        // Sampled about every 10 ms, so an overlap of two sessions shorter than that can go
        // unseen.
        int64_t live = sim.GetCounters().live_sessions;
        liveSamples++;
        int64_t seen = maxLive.load();
        // Raises the maximum only. A failed exchange reloads seen, and the loop ends once the
        // stored value is at least live.
        while (live > seen && !maxLive.compare_exchange_weak(seen, live)) {
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }

  // Once the threads are joined nothing writes to failures any more, which is why the report can
  // read it without the lock.
  void Stop() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

struct Check {
  std::string what;
  bool ok;
};

std::string fmtRes(const Resources& r) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "rss=%.1fMiB fds=%lld threads=%lld", r.rss_kib / 1024.0,
                static_cast<long long>(r.fds), static_cast<long long>(r.threads));
  return buf;
}

// Returns 0 when every check passes, 1 when one fails and 2 when the simulator or the exporter
// could not be started. The phases depend on their order: start, faulted cycles, a quiet end with
// the final scrape, shutdown, report.
int run(const Flags& flags) {
  const uint64_t seed = flags.seed != 0
                            ? flags.seed
                            : static_cast<uint64_t>(system_clock::now().time_since_epoch().count());
  std::printf("soak: seed=%llu cycles>=%d systems=%d lpars/system=%d exporter=%s\n",
              static_cast<unsigned long long>(seed), flags.cycles, flags.systems, flags.lpars,
              flags.exporter.c_str());
  std::fflush(stdout);
  // Feeds the number of logon faults, the planner's seed and the gaps between plans. The printed
  // seed repeats these draws, though not the timing of the cycles they fall on.
  std::mt19937_64 rng(seed);

  // Folds the seed into 1 to 1000 for the inventory.
  auto inventory = hmcsim::GenerateInventory(seed % 1000 + 1, inventorySize(flags));
  // One sample time for the whole run, so that every cycle after the first
  // reads the same one sample.
  {
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // Rounds down to a multiple of 30 seconds: 1000 becomes 990.
    inventory->SetSampleTime(system_clock::time_point(seconds(now - now % 30)));
  }
  // The planner aims its faults with the UUIDs and names of this copy, so it has to come from the
  // inventory that is being served.
  const hmcsim::HMCModel model = inventory->Snapshot();
  hmcsim::SimulatorOptions so;
  so.password = kPassword;
  hmcsim::Simulator sim(so);
  sim.SetHandler(hmcsim::MakeInventoryHandler(inventory));
  // The first logons fail: the only time the exporter counts "logon".
  const int logonFaults = 1 + static_cast<int>(rng() % 2);
  // Limited to PUT because the log-off uses the same path with DELETE. Added before the simulator
  // and the exporter start, so the very first logon meets it.
  sim.AddFault(Fault{.path_prefix = "/rest/api/web/Logon", .method = "PUT", .times = logonFaults,
                     .status = 500, .content_type = "text/html",
                     .body = "<html><body>Internal Server Error</body></html>"});
  if (auto port = sim.Start(); !port) {
    std::fprintf(stderr, "soak: starting the simulated HMC: %s\n", port.error().message().c_str());
    return 2;
  }

  const uint16_t listen = e2e::FreePort();
  auto proc = e2e::Process::Start(
      flags.exporter, {},
      {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + std::to_string(sim.Port()),
       "VTRL_HMC_USER=hscroot", std::string("VTRL_HMC_PASSWORD=") + kPassword,
       "VTRL_HMC_CA_FILE=" + sim.CAFile(), "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(listen),
       "VTRL_POLL_INTERVAL=1s", "VTRL_REQUEST_TIMEOUT=" + flags.timeout, "VTRL_MAX_CONCURRENCY=6"});
  if (!proc.ok()) {
    std::fprintf(stderr, "soak: starting %s: %s\n", flags.exporter.c_str(),
                 proc.error().message().c_str());
    return 2;
  }
  // Refers to the process owned by proc, which must stay in scope until the report is done.
  e2e::Process& exporter = **proc;
  if (!exporter.WaitForLine("HTTP server started", seconds(20))) {
    std::fprintf(stderr, "soak: the exporter did not start:\n%s%s\n", exporter.Stdout().c_str(),
                 exporter.Stderr().c_str());
    return 2;
  }
  // The exporter logs its start just before it listens: the probes begin
  // once /healthz answers.
  for (auto until = steady_clock::now() + seconds(10); steady_clock::now() < until;) {
    auto got = e2e::HttpDo(listen, "GET", "/healthz", {}, "", seconds(5));
    if (got.ok() && got->status == 200) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Taken before the probes start, so their connections are not in the start figures.
  const Resources atStart = readResources(exporter.pid());

  Watchers watch;
  // From here to watch.Stop() there must be no return: destroying a thread that was not joined
  // terminates the program.
  watch.Start(listen, sim);

  FaultPlanner planner(model, rng());
  Resources atWarmup, atEnd, peak;
  bool warmedUp = false;
  int64_t cycles = 0, plans = 0;
  int64_t nextPlanAt = 0;
  const auto started = steady_clock::now();
  // About 1.3 s per cycle at worst, plus the start.
  const auto giveUp = started + seconds(60) + milliseconds(1500) * flags.cycles;
  bool crashed = false;

  while (cycles < flags.cycles) {
    std::this_thread::sleep_for(milliseconds(200));
    // A zero wait only asks whether the process has ended. An early end skips the quiet phase and
    // the signal, and fails the checks.
    if (auto st = exporter.Wait(milliseconds(0))) {
      crashed = true;
      std::fprintf(stderr, "soak: the exporter ended early (exited=%d code=%d signal=%d)\n",
                   st->exited, st->code, st->signal);
      break;
    }
    if (steady_clock::now() > giveUp) {
      std::fprintf(stderr, "soak: gave up after %lld cycles\n", static_cast<long long>(cycles));
      break;
    }
    const auto lines = exporter.StdoutLines();
    // Recounted from the whole log each time, so a slow round that misses several cycles loses
    // none of them.
    cycles = tally(lines, 0, lines.size()).Cycles(flags.systems);
    Resources now = readResources(exporter.pid());
    peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
    peak.fds = std::max(peak.fds, now.fds);
    peak.threads = std::max(peak.threads, now.threads);
    // Takes the first sample at or after the warm-up cycle, which may lie a little past it.
    if (!warmedUp && cycles >= flags.warmup) {
      atWarmup = now;
      warmedUp = true;
    }
    // New faults every few cycles, once the exporter holds a session (the
    // first logon faults must all be used by then).
    if (cycles >= nextPlanAt && sim.GetCounters().logons > 0) {
      planner.Apply(sim);
      plans++;
      // The next plan comes 2 to 5 cycles later.
      nextPlanAt = cycles + 2 + static_cast<int64_t>(rng() % 4);
      if (flags.verbose) {
        std::printf("cycle %lld: %s\n", static_cast<long long>(cycles), planner.Describe().c_str());
        std::fflush(stdout);
      }
    }
  }

  // Quiet end: no faults, then two whole cycles so that every faulted
  // request has been answered and counted.
  sim.ClearFaults();
  // Clearing the faults leaves expiry and latency in place, so both are reset separately.
  sim.SetSessionExpiry({});
  sim.SetLatency(hmcsim::SimDuration(0));
  std::string finalScrape;
  size_t finalLine = 0;
  hmcsim::Counters atScrape;
  if (!crashed) {
    // Two further cycles: if the loop stopped at 300, the scrape waits for 302.
    const int64_t target = cycles + 2;
    const auto quietUntil = steady_clock::now() + seconds(15);
    // No real count is -1, so the first round can match as well.
    int64_t seenPolled = -1;
    while (steady_clock::now() < quietUntil) {
      std::this_thread::sleep_for(milliseconds(10));
      const auto lines = exporter.StdoutLines();
      LogTally t = tally(lines, 0, lines.size());
      // Right after the last system of a cycle: the exporter is idle for
      // most of a second, so the scrape and SIGTERM fall between cycles.
      if (t.Cycles(flags.systems) >= target && t.systemPolled % flags.systems == 0 &&
          t.systemPolled != seenPolled) {
        // The resources, the simulator's counters and the scrape are taken back to back within the
        // idle gap, so that injected and counted failures describe the same moment.
        atEnd = readResources(exporter.pid());
        atScrape = sim.GetCounters();
        auto got = e2e::HttpDo(listen, "GET", "/metrics", {}, "", seconds(10));
        if (got.ok() && got->status == 200) finalScrape = got->body;
        // Divides the log: lines before it must agree with the scrape, while lines after it belong
        // to the shutdown. If no scrape was made it stays 0 and the empty scrape fails its check.
        finalLine = exporter.StdoutLines().size();
        cycles = t.Cycles(flags.systems);
        break;
      }
      // Remembering the count makes the test above fire only when a multiple has just been
      // reached. With 3 systems, a step from 905 to 906 fires, while finding 906 again does not,
      // since the next cycle may be about to begin.
      seenPolled = t.systemPolled;
    }
  }
  // The probes end first: the exporter refuses connections once it stops.
  watch.Stop();
  if (!crashed) (void)exporter.Signal(SIGTERM);
  auto exit = exporter.Wait(seconds(30));
  // Read after the wait for the exit, so it includes the log-off; the session checks use it, not
  // atScrape.
  const hmcsim::Counters final = sim.GetCounters();
  const auto elapsed = duration<double>(steady_clock::now() - started).count();

  const auto lines = exporter.StdoutLines();
  const LogTally before = tally(lines, 0, finalLine);
  const LogTally after = tally(lines, finalLine, lines.size());
  const std::map<std::string, int64_t> counted = errorsTotal(finalScrape);
  // Uses the counters from the time of the scrape, since a later fault could not appear in it.
  const Expectation expect = ExpectedFailures(atScrape.route_faults);

  if (flags.verbose) {
    for (const auto& [key, n] : atScrape.route_faults) {
      std::printf("fault %s: %lld\n", key.c_str(), static_cast<long long>(n));
    }
    for (const auto& line : lines) {
      if (logField(line, "level") == "WARN") std::printf("%s\n", line.c_str());
    }
  }

  // ---- The report. ----
  std::vector<Check> checks;
  std::printf("\n== vantrel soak report ==\n");
  std::printf("seed %llu, %lld cycles in %.0f s, %lld fault plans, exporter %s\n",
              static_cast<unsigned long long>(seed), static_cast<long long>(cycles), elapsed,
              static_cast<long long>(plans), flags.exporter.c_str());
  std::printf("HMC: %lld requests, %lld logons (%lld attempts), %lld logoffs, %lld TLS handshakes, "
              "max %lld in flight\n",
              static_cast<long long>(final.Requests("")), static_cast<long long>(final.logons),
              static_cast<long long>(final.logon_attempts), static_cast<long long>(final.logoffs),
              static_cast<long long>(final.tls_handshakes),
              static_cast<long long>(final.max_in_flight));

  std::printf("\nfaults injected by kind:\n");
  for (const auto& [kind, n] : expect.byKind) {
    std::printf("  %-36s %6lld\n", kind.c_str(), static_cast<long long>(n));
  }

  std::printf("\nby operation   injected  must-count  unmended-401  expected  counted  WARN-lines\n");
  bool countsOK = true;
  std::set<std::string> ops(kOperations.begin(), kOperations.end());
  // Adds operations the exporter counted beyond the known six; nothing is expected of them, so a
  // count above 0 shows as a mismatch.
  for (const auto& [op, n] : counted) ops.insert(op);
  for (const std::string& op : ops) {
    // Looks up without inserting, as operator[] would not work on these const maps.
    auto get = [&](const std::map<std::string, int64_t>& m) {
      auto it = m.find(op);
      return it == m.end() ? int64_t{0} : it->second;
    };
    const int64_t injected = get(expect.injected), must = get(expect.mustCount);
    // Despite its name this holds the 401s the new logon did not mend. They are real failures that
    // ExpectedFailures() cannot foresee, so they are added to the expected number.
    const int64_t mended401 = get(before.unrepaired401);
    const int64_t want = must + mended401;
    const int64_t got = get(counted), warned = get(before.warns);
    // Scrape, log and injected faults must all agree: with 2 required and 1 unmended 401, the
    // counter must be 3 and there must be 3 WARN lines.
    const bool ok = got == want && warned == got;
    countsOK = countsOK && ok;
    std::printf("  %-12s %9lld %11lld %13lld %9lld %8lld %11lld  %s\n", op.c_str(),
                static_cast<long long>(injected), static_cast<long long>(must),
                static_cast<long long>(mended401), static_cast<long long>(want),
                static_cast<long long>(got), static_cast<long long>(warned), ok ? "ok" : "MISMATCH");
  }
  int64_t unmended = 0, timeouts = 0;
  for (const auto& [op, n] : before.unrepaired401) unmended += n;
  for (const auto& [op, n] : before.timeouts) timeouts += n;
  int64_t shutdownWarns = 0, shutdownOther = 0;
  for (const auto& [op, n] : after.warns) {
    shutdownWarns += n;
    auto c = after.cancelled.find(op);
    // What remains after subtracting the cancelled requests are failures that the shutdown does
    // not explain.
    shutdownOther += n - (c == after.cancelled.end() ? 0 : c->second);
  }
  std::printf("  after the last scrape: %lld WARN lines (%lld not cancellations by the shutdown)\n",
              static_cast<long long>(shutdownWarns), static_cast<long long>(shutdownOther));
  checks.push_back({"a scrape after the last cycle", !finalScrape.empty()});
  checks.push_back({"every injected failure counted once, each count logged once", countsOK});
  // The text must equal the label ExpectedFailures() builds; with a different one the number
  // silently becomes 0 and the limit below shrinks to 1.
  const int64_t expiries = expect.byKind.count("expiry (401, mended by a new logon)")
                               ? expect.byKind.at("expiry (401, mended by a new logon)")
                               : 0;
  // Whole division: 25 expiries allow 25 / 10 + 1 = 3 leftover 401s.
  checks.push_back({"a 401 left after the new logon only as a rare race (<= expiries/10 + 1)",
                    unmended <= expiries / 10 + 1});
  checks.push_back({"no request timed out (no injected latency reaches the limit)", timeouts == 0});
  checks.push_back({"no unknown WARN line", before.unknownWarns.empty() && after.unknownWarns.empty()});
  checks.push_back({"the shutdown logged no failure but cancellations", shutdownOther == 0});
  for (const auto& l : before.unknownWarns) std::printf("  unknown: %s\n", l.c_str());

  std::printf("\nexporter resources  start: %s\n", fmtRes(atStart).c_str());
  std::printf("                    warm-up (cycle %d): %s\n", flags.warmup, fmtRes(atWarmup).c_str());
  std::printf("                    end: %s\n", fmtRes(atEnd).c_str());
  std::printf("                    peak: %s\n", fmtRes(peak).c_str());
  // Counted in KiB: a baseline of 20480 allows 24576 + 4096 = 28672. Without a warm-up sample the
  // check fails instead of comparing with 0. The peak is printed but not judged.
  checks.push_back({"RSS flat after warm-up (end <= warm-up x 1.2 + 4 MiB)",
                    warmedUp && atEnd.rss_kib <= atWarmup.rss_kib * 12 / 10 + 4096});
  // The fixed part gives small numbers some room: 20 descriptors allow 24 + 4 = 28.
  checks.push_back({"open fds flat after warm-up (end <= warm-up x 1.2 + 4)",
                    warmedUp && atEnd.fds <= atWarmup.fds * 12 / 10 + 4});
  checks.push_back({"threads flat after warm-up (end <= warm-up x 1.2 + 2)",
                    warmedUp && atEnd.threads <= atWarmup.threads * 12 / 10 + 2});

  std::printf("\nHMC sessions: max %lld alive (%lld samples), %lld alive after exit; "
              "logons %lld = expiries %lld + logoffs %lld\n",
              static_cast<long long>(watch.maxLive.load()),
              static_cast<long long>(watch.liveSamples.load()),
              static_cast<long long>(final.live_sessions), static_cast<long long>(final.logons),
              static_cast<long long>(final.faults.count("expiry") ? final.faults.at("expiry") : 0),
              static_cast<long long>(final.logoffs));
  const int64_t finalExpiries = final.faults.count("expiry") ? final.faults.at("expiry") : 0;
  checks.push_back({"at most one HMC session alive at any time", watch.maxLive.load() <= 1});
  // One log-off is expected in the whole run, the one at shutdown; sessions that expired are not
  // logged off.
  checks.push_back({"no session left after exit, one log-off",
                    final.live_sessions == 0 && final.logoffs == 1});
  // Balances the sessions: 8 successful logons need, for example, 7 expiries and 1 log-off. A
  // session that was abandoned and replaced would break the sum.
  checks.push_back({"every session ended by expiry or the log-off",
                    final.logons == finalExpiries + final.logoffs});

  std::printf("healthz probes: %lld ok, %lld failed; scrapes: %lld ok, %lld failed\n",
              static_cast<long long>(watch.healthOK.load()),
              static_cast<long long>(watch.healthFailed.load()),
              static_cast<long long>(watch.scrapesOK.load()),
              static_cast<long long>(watch.scrapesFailed.load()));
  for (const auto& f : watch.failures) std::printf("  %s\n", f.c_str());
  // Also asks for at least one success, so probes that never ran cannot pass.
  checks.push_back({"/healthz always answered 200 \"ok\\n\"",
                    watch.healthFailed == 0 && watch.healthOK > 0});
  checks.push_back({"every scrape answered 200", watch.scrapesFailed == 0 && watch.scrapesOK > 0});
  // Fails when the loop gave up early and the quiet phase did not make up the missing cycles.
  checks.push_back({"at least the cycles asked for", cycles >= flags.cycles});
  // Death by a signal fails too, as does a process still running after the 30 s wait, for which
  // exit is empty.
  checks.push_back({"exit 0 after SIGTERM", !crashed && exit && exit->exited && exit->code == 0});
  if (exit) {
    std::printf("exit: exited=%d code=%d signal=%d\n", exit->exited, exit->code, exit->signal);
  } else {
    std::printf("exit: still running 30 s after SIGTERM\n");
  }

  std::printf("\nchecks:\n");
  bool all = true;
  for (const Check& c : checks) {
    std::printf("  [%s] %s\n", c.ok ? "ok" : "FAIL", c.what.c_str());
    all = all && c.ok;
  }
  // The exporter's stderr is printed only on failure, where it may explain the result.
  if (!all) {
    std::printf("\nexporter stderr:\n%s\n", exporter.Stderr().c_str());
  }
  std::printf("\nsoak %s (seed %llu)\n", all ? "PASSED" : "FAILED",
              static_cast<unsigned long long>(seed));
  return all ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::soak

int main(int argc, char** argv) {
  vantrel::soak::Flags flags;
  if (!vantrel::soak::parseFlags(argc, argv, flags)) {
    vantrel::soak::usage();
    return 2;
  }
  // Writing to a connection the other side has closed would otherwise kill this process; ignored,
  // the write returns an error instead.
  signal(SIGPIPE, SIG_IGN);
  return vantrel::soak::run(flags);
}
