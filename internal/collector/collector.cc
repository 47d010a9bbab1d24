// The Collector: the poll loop, one cycle's two phases on a pool of workers,
// the failure accounting of every HMC request, publication and the log-off.
#include "internal/collector/collector.h"

#include <malloc.h>

#include <functional>
#include <limits>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/collector/metrics.h"
#include "internal/collector/render.h"
#include "internal/hmc/kept.h"
#include "internal/prom/rendered.h"

namespace vantrel::collector {

namespace {

constexpr auto kLogoffLimit = std::chrono::seconds(10);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Result<std::chrono::sys_time<std::chrono::microseconds>> parseSampleTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Error("cannot parse sample time \"" + std::string(text) + "\""); };
  std::string_view s = text;
  int y, mo, d, h, mi, sec;
  if (!ConsumeDigits(s, 4, y) || !ConsumeChar(s, '-') || !ConsumeDigits(s, 2, mo) ||
      !ConsumeChar(s, '-') || !ConsumeDigits(s, 2, d) || !ConsumeChar(s, 'T') ||
      !ConsumeDigits(s, 2, h) || !ConsumeChar(s, ':') || !ConsumeDigits(s, 2, mi) ||
      !ConsumeChar(s, ':') || !ConsumeDigits(s, 2, sec)) {
    return bad();
  }
  nanoseconds frac{0};
  if (ConsumeChar(s, '.')) {
    int64_t scale = 100000000;
    size_t n = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      frac += nanoseconds((s.front() - '0') * scale);
      scale /= 10;
      s.remove_prefix(1);
      ++n;
    }
    if (n == 0) return bad();
  }
  int sign;
  if (ConsumeChar(s, '+')) {
    sign = 1;
  } else if (ConsumeChar(s, '-')) {
    sign = -1;
  } else {
    return bad();
  }
  int oh, om;
  if (!ConsumeDigits(s, 2, oh) || !ConsumeDigits(s, 2, om) || !s.empty()) return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59 || oh > 23 || om > 59) return bad();
  const auto offset = hours(oh) + minutes(om);
  // In microseconds: nanoseconds since 1970 do not reach the years 1 to 9999.
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + duration_cast<microseconds>(frac);
  return local - sign * offset;
}

std::chrono::system_clock::time_point pcmStartFrom(
    std::optional<std::chrono::system_clock::time_point> newest,
    std::chrono::system_clock::time_point now) {
  if (newest && now - *newest <= hmc::pcmLookback) return *newest - std::chrono::seconds(1);
  return now - hmc::pcmLookback;
}

Collector::Collector(std::shared_ptr<HMCPool> hmcs, log::Logger logger, Duration interval,
                     int64_t concurrency)
    : hmcs_(std::move(hmcs)),
      client_(hmcs_->Active()),
      logger_(std::move(logger)),
      interval_(interval),
      concurrency_(concurrency < 1 ? 1 : concurrency),
      registry_(prom::DefaultRegistry()),
      // No more threads than requests may be in flight; they start as a
      // cycle's tasks need them and keep their HMC connections between cycles.
      pool_(std::make_unique<WorkerPool>(static_cast<size_t>(concurrency_),
                                         [this](const Error& err, size_t workers) {
                                           logger_.Warn("failed to start poll worker",
                                                        {{"workers", workers}, {"err", err}});
                                         })) {}

Collector::~Collector() = default;

std::unique_ptr<Collector> Collector::New(std::shared_ptr<hmc::Client> client, log::Logger logger,
                                          Duration interval, int64_t concurrency) {
  std::string host = client->baseURL().substr(client->baseURL().find("://") + 3);
  auto hmcs = std::make_shared<HMCPool>(std::vector<PooledHMC>{{std::move(host), std::move(client)}}, logger,
                                        interval);
  return New(std::move(hmcs), std::move(logger), interval, concurrency);
}

std::unique_ptr<Collector> Collector::New(std::shared_ptr<HMCPool> hmcs, log::Logger logger,
                                          Duration interval, int64_t concurrency) {
  return std::unique_ptr<Collector>(
      new Collector(std::move(hmcs), std::move(logger), interval, concurrency));
}

void Collector::Run(const Context& ctx) {
  const Clock::time_point start = Clock::now();
  const Duration interval = interval_ > Duration::zero() ? interval_ : Duration(1);
  // The first tick strictly after t; ticks stay on whole multiples of the
  // interval from the start. A tick that fell due during a cycle is kept
  // (the next cycle starts at once), the ones after it are dropped.
  auto tickAfter = [&](Clock::time_point t) {
    // Past the clock's range the tick is never: no further cycle.
    return SaturatingAdd(start, SaturatingMul(interval, (t - start) / interval + 1));
  };
  // After a cycle its records, answers and the previous exposition are
  // freed, mostly in the middle of the heaps where malloc never gives pages
  // back by itself; handing them back keeps the resident size near what the
  // exposition holds between cycles.
  auto cycle = [&] {
    poll(ctx);
    malloc_trim(0);
  };
  Clock::time_point taken = start;
  cycle();
  while (!ctx.WaitUntil(tickAfter(taken))) {
    taken = Clock::now();
    cycle();
  }
  closeSession();
}

cycleOutcome Collector::poll(const Context& ctx) {
  const Clock::time_point start = Clock::now();
  // Three intervals; a deadline past the clock's range is none.
  const Context reqCtx = Context::WithTimeout(ctx, SaturatingMul(interval_, 3));
  struct finish {
    const Context& reqCtx;
    Clock::time_point start;
    ~finish() {
      reqCtx.Cancel();
      pollDuration.Set(secondsSince(start));
      lastPollTimestamp.SetToCurrentTime();
    }
  } finally{reqCtx, start};

  cycleResult result = gather(reqCtx);
  if (result.outcome == cycleOutcome::kListed) {
    // The workers' answers are freed by now, but their pages stay in the
    // workers' heaps until handed back; the exposition about to be
    // rendered should not come on top of them.
    malloc_trim(0);
    std::vector<std::pair<std::string, std::string>> listed;  // UUID, name
    std::unordered_set<std::string> read;
    for (const systemData& d : result.systems) {
      listed.emplace_back(d.System.UUID, d.System.Name);
      if (d.SystemMetrics) read.insert(d.System.UUID);
    }
    publish(std::move(result.systems), std::move(result.console));
    noteSuccessfulPoll(listed, read);
  }
  return result.outcome;
}

void Collector::noteSuccessfulPoll(const std::vector<std::pair<std::string, std::string>>& listed,
                                   const std::unordered_set<std::string>& read) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::unordered_map<std::string, double> readAt;
  std::vector<prom::SeriesRow> rows;
  for (const auto& [uuid, name] : listed) {
    double at;
    if (read.contains(uuid)) {
      at = now;
    } else if (auto kept = sampleReadAt_.find(uuid); kept != sampleReadAt_.end()) {
      at = kept->second;
    } else {
      continue;
    }
    readAt[uuid] = at;
    rows.push_back({{name}, at});
  }
  sampleReadAt_.swap(readAt);
  systemLastSuccessfulPoll.Replace(rows);
  lastSuccessfulPoll.Set({}, now);
}

void Collector::hmcFailed(std::string_view operation, const Error& err, std::string_view msg,
                          std::initializer_list<log::Attr> attrs) const {
  // The session lost in the cycle is counted once, under logon, at its end.
  if (const auto* api = err.Find<hmc::APIError>(); api && api->SessionLost) return;
  errorsTotal.Inc({operation});
  logger_.Warn(msg, attrs);
}

void Collector::hmcFailed(std::string_view operation, const Error& err, const std::string& host) {
  if (operation == "logon") ++logonFailures_;
  const char* msg = operation == "logon"          ? "vHMC session setup failed"
                    : operation == "list_systems" ? "failed to retrieve managed systems"
                                                  : "vHMC logoff failed";
  // With a single HMC the lines stay as they always were.
  if (hmcs_->size() > 1) {
    hmcFailed(operation, err, msg, {{"hmc", host}, {"err", err}});
  } else {
    hmcFailed(operation, err, msg, {{"err", err}});
  }
}

cycleResult Collector::gather(const Context& reqCtx) {
  // Session setup and listing, failing over to the next HMC; each failed
  // attempt is counted and logged by hmcFailed.
  auto listed = hmcs_->ListManagedSystems(
      reqCtx, [this](std::string_view op, const Error& err, const std::string& host) { hmcFailed(op, err, host); });
  if (!listed) {
    hmcUp.Set(0);
    return {hmcs_->Active()->HasSession() ? cycleOutcome::kListingFailed : cycleOutcome::kLogonFailed, {}, {}};
  }
  // The times kept are another HMC's: it may not have the same samples.
  if (client_ != hmcs_->Active()) pcmNewest_.clear();
  client_ = hmcs_->Active();
  hmcUp.Set(1);
  if (logonFailures_ > 0) {
    logger_.Info("logged on to the HMC",
                 {{"hmc", hmcs_->ActiveHost()}, {"user", client_->user()}, {"failures", logonFailures_}});
    logonFailures_ = 0;
  }
  // Every listed system counts; the ones filtered out get no request.
  managedSystems.Set(static_cast<double>(listed->size()));
  std::vector<hmc::ManagedSystem> systems = std::move(*listed);
  noteIncludeMisses(systemInclude_, filters_.Systems, systems.size(), includeMatches(systems, filters_.Systems));
  filtered.Set({"system"}, static_cast<double>(keepPolled(systems, filters_.Systems)));

  // System phase: each task writes only its own members of data, of energy
  // or the console. The system's sample waits for its preferences, which
  // say whether the HMC computes samples at all.
  std::vector<systemData> data(systems.size());
  std::vector<systemEnergy> energy(systems.size());
  std::optional<hmc::ManagementConsole> console;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(2 * systems.size() + 1);
  tasks.emplace_back([&] { console = gatherConsole(reqCtx); });
  for (size_t i = 0; i < systems.size(); ++i) {
    data[i].System = systems[i];
    tasks.emplace_back([&, i] { listLPARs(reqCtx, systems[i], data[i]); });
    tasks.emplace_back([&, i] {
      energy[i] = gatherSystemEnergy(reqCtx, systems[i]);
      gatherSystemSample(reqCtx, systems[i], energy[i].Preferences, data[i]);
    });
  }
  pool_->RunAll(tasks);
  for (size_t i = 0; i < systems.size(); ++i) {
    data[i].Preferences = std::move(energy[i].Preferences);
    data[i].Energy = std::move(energy[i].Energy);
  }
  noteLongTermMonitoring(systems, data);

  std::vector<lparJob> jobs;
  size_t lparsListed = 0, lparsMatched = 0, lparsLeftOut = 0;
  for (size_t i = 0; i < systems.size(); ++i) {
    if (!filters_.LPARs.AllowsAll()) {
      for (const auto& lp : data[i].LPARs) {
        if (!filters_.LPARs.Allows(lp.Name)) data[i].FilteredOut.emplace_back(lp.UUID, lp.Name);
      }
    }
    lparsListed += data[i].LPARs.size();
    lparsMatched += includeMatches(data[i].LPARs, filters_.LPARs);
    lparsLeftOut += keepPolled(data[i].LPARs, filters_.LPARs);
    for (const auto& lp : data[i].LPARs) jobs.push_back(lparJob{i, lp});
  }
  noteIncludeMisses(lparInclude_, filters_.LPARs, lparsListed, lparsMatched);
  filtered.Set({"lpar"}, static_cast<double>(lparsLeftOut));

  // LPAR phase: results go into the systems' tables under one lock.
  std::mutex mu;
  std::vector<int64_t> withPCM(systems.size(), 0);
  tasks.clear();
  tasks.reserve(jobs.size());
  for (const lparJob& job : jobs) {
    tasks.emplace_back([&, &job = job] {
      systemData& d = data[job.sysIdx];
      const bool off = d.Preferences && d.Preferences->LongTermMonitorEnabled == false;
      gatherLPARSample(reqCtx, systems[job.sysIdx], job, off, d, withPCM[job.sysIdx], mu);
    });
  }
  pool_->RunAll(tasks);
  // Each worker's JSON reader and answer buffers have grown to the largest
  // answer it read; ending the workers frees them before the rendering, and
  // leaves no worker, nor its buffers, between cycles.
  pool_->EndThreads();
  // A renewal of the session that failed leaves the cycle without a
  // session: the HMC counts as down, the last publication stays, and the
  // failure is counted once, under logon.
  if (std::optional<Error> lost = client_->RenewalFailure()) {
    hmcFailed("logon", *lost, hmcs_->ActiveHost());
    hmcs_->NoteRefusals();
    hmcUp.Set(0);
    return {cycleOutcome::kLogonFailed, {}, {}};
  }
  // A renewal of the session that the HMC refused, after the WARN lines of
  // the requests it failed.
  hmcs_->NoteRefusals();
  keepNewestSamples(data);

  // What this cycle did not read (a system gone from the HMC) is not kept.
  client_->kept().DropUnread();
  for (size_t i = 0; i < systems.size(); ++i) {
    // lpars: as the HMC listed them; lpars_polled: those the filters kept.
    // A failed listing gives no count rather than a false 0.
    const std::optional<size_t> listed = data[i].LPARsListed;
    logger_.Info("system polled", {{"system", systems[i].Name},
                                   {"lpars", listed ? std::to_string(*listed) : std::string("unknown")},
                                   {"lpars_polled", data[i].LPARs.size()},
                                   {"lpars_with_pcm", withPCM[i]}});
  }
  return {cycleOutcome::kListed, std::move(data), std::move(console)};
}

void Collector::noteIncludeMisses(includeWatch& watch, const NameFilter& filter, size_t listed, size_t matched) {
  const bool missed = filter.Include && listed > 0 && matched == 0;
  if (missed && !watch.missed) {
    logger_.Warn(watch.message, {{"pattern", filter.Include->Text()}, {"listed", listed}});
  }
  watch.missed = missed;
}

void Collector::noteLongTermMonitoring(const std::vector<hmc::ManagedSystem>& systems,
                                       const std::vector<systemData>& data) {
  // Rebuilt from the systems polled now, so that one gone from the list is
  // forgotten; unread preferences leave a system as it was.
  std::unordered_set<std::string> off;
  for (size_t i = 0; i < systems.size(); ++i) {
    const std::string& uuid = systems[i].UUID;
    const std::optional<bool> on =
        data[i].Preferences ? data[i].Preferences->LongTermMonitorEnabled : std::nullopt;
    if (!on.has_value()) {
      if (longTermOff_.contains(uuid)) off.insert(uuid);
    } else if (!*on) {
      if (!longTermOff_.contains(uuid)) logger_.Warn("PCM long-term monitoring is off", {{"system", systems[i].Name}});
      off.insert(uuid);
    }
  }
  longTermOff_.swap(off);
}

systemEnergy Collector::gatherSystemEnergy(const Context& ctx, const hmc::ManagedSystem& system) {
  systemEnergy e;
  auto prefs = hmc::SystemPCMPreferences(*client_, ctx, system.UUID);
  if (!prefs) {
    hmcFailed("system_energy", prefs.error(), "failed to retrieve energy metrics",
              {{"system", system.Name}, {"err", prefs.error()}});
    return e;
  }
  e.Preferences = *prefs;
  // The feed is only asked for when the HMC collects energy data: turning
  // monitoring on would be a write, and the exporter's user may be read-only.
  if (prefs->EnergyMonitorEnabled != true) return e;
  auto got = hmc::SystemEnergyMetrics(*client_, ctx, system.UUID);
  if (!got) {
    hmcFailed("system_energy", got.error(), "failed to retrieve energy metrics",
              {{"system", system.Name}, {"err", got.error()}});
  } else if (got->has_value()) {
    e.Energy = std::move(**got);
  }
  return e;
}

std::optional<hmc::ManagementConsole> Collector::gatherConsole(const Context& ctx) {
  auto got = hmc::GetManagementConsole(*client_, ctx);
  if (!got) {
    hmcFailed("hmc_info", got.error(), "failed to retrieve HMC information", {{"err", got.error()}});
    return std::nullopt;
  }
  return std::move(*got);
}

systemData Collector::gatherSystemInventory(const Context& ctx, const hmc::ManagedSystem& system) {
  systemData d;
  d.System = system;
  gatherSystemSample(ctx, system, std::nullopt, d);
  listLPARs(ctx, system, d);
  return d;
}

std::chrono::system_clock::time_point Collector::pcmStart(const std::string& uuid) const {
  auto it = pcmNewest_.find(uuid);
  return pcmStartFrom(it == pcmNewest_.end() ? std::nullopt : std::optional(it->second),
                      std::chrono::system_clock::now());
}

void Collector::gatherSystemSample(const Context& ctx, const hmc::ManagedSystem& system,
                                   const std::optional<hmc::PCMPreferences>& prefs, systemData& d) {
  // Samples are computed from long-term monitoring data: with it off the
  // HMC has none, and the outcome is that of a feed answering 204.
  const bool off = prefs && prefs->LongTermMonitorEnabled == false;
  int status = 0;  // what the HMC answered when it had no sample
  auto sample = off ? Result<std::optional<hmc::SystemMetrics>>(std::nullopt)
                    : hmc::SystemProcessedMetrics(*client_, ctx, system.UUID, pcmStart(system.UUID), &status);
  if (!sample) {
    hmcFailed("system_pcm", sample.error(), "failed to retrieve PCM metrics",
              {{"system", system.Name}, {"err", sample.error()}});
  } else if (sample->has_value()) {
    d.SystemMetrics = std::move(**sample);
    if (auto t = parseSampleTime(d.SystemMetrics->Timestamp)) {
      d.SampleAge = SecondsBetween(*t, std::chrono::system_clock::now());
    }
  } else if (off) {
    logger_.Info("no PCM sample available", {{"system", system.Name}, {"long_term_monitor", "off"}});
  } else {
    // A 403 is monitoring off as well, or a user that lacks the role.
    logger_.Info("no PCM sample available", {{"system", system.Name}, {"status", status}});
  }
}

void Collector::listLPARs(const Context& ctx, const hmc::ManagedSystem& system, systemData& d) {
  auto lpars = hmc::ListLogicalPartitions(*client_, ctx, system.UUID);
  if (!lpars) {
    hmcFailed("list_lpars", lpars.error(), "failed to list logical partitions",
              {{"system", system.Name}, {"err", lpars.error()}});
    return;
  }
  d.LPARsListed = lpars->size();
  d.LPARs = std::move(*lpars);
}

void Collector::gatherLPARSample(const Context& ctx, const hmc::ManagedSystem& system,
                                 const lparJob& job, bool longTermOff, systemData& d,
                                 int64_t& withPCM, std::mutex& mu) {
  auto got = longTermOff ? Result<std::optional<hmc::LPARMetrics>>(std::nullopt)
                         : hmc::LPARProcessedMetrics(*client_, ctx, system.UUID, job.lp.UUID,
                                                     pcmStart(job.lp.UUID));
  if (!got) {
    hmcFailed("lpar_pcm", got.error(), "failed to retrieve LPAR PCM metrics",
              {{"system", system.Name}, {"lpar", job.lp.Name}, {"err", got.error()}});
    return;
  }
  std::lock_guard lock(mu);
  if (got->has_value()) ++withPCM;
  d.LPARMetrics[job.lp.UUID] = std::move(*got);
}

void Collector::keepNewestSamples(const std::vector<systemData>& data) {
  std::unordered_map<std::string, std::chrono::system_clock::time_point> kept;
  auto keep = [&](const std::string& uuid, const std::string& timestamp) {
    if (auto t = hmc::parseSampleInstant(timestamp)) kept.emplace(uuid, *t);
  };
  for (const systemData& d : data) {
    if (d.SystemMetrics) keep(d.System.UUID, d.SystemMetrics->Timestamp);
    for (const auto& [uuid, m] : d.LPARMetrics) {
      if (m) keep(uuid, m->Timestamp);
    }
  }
  pcmNewest_.swap(kept);
}

void Collector::publish(std::vector<systemData> systems,
                        std::optional<hmc::ManagementConsole> console) {
  std::vector<prom::FamilyText> families = renderCycle(std::move(systems), seaVLANs_, console);
  std::vector<systemData>().swap(systems);
  // Scrapes go on with the previous exposition until the swap, and keep it
  // until they have written it.
  registry_.Publish(std::make_shared<const prom::Exposition>(std::move(families)));
}

void Collector::closeSession() {
  if (!client_->HasSession()) return;
  // The loop's context is already cancelled: the log-off gets its own limit.
  const Context limit = Context::WithTimeout(Context::Background(), kLogoffLimit);
  Status st = client_->Logoff(limit);
  limit.Cancel();
  if (!st) hmcFailed("logoff", st.error(), "vHMC logoff failed", {{"err", st.error()}});
}

}  // namespace vantrel::collector
