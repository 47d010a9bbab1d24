// The poll loop: one cycle at start and one per interval tick, each making
// sure of the HMC session, gathering every system's and LPAR's latest PCM
// sample with a bounded number of requests in flight, rendering what it
// gathered and publishing it as one exposition.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/parse.h"
#include "internal/base/result.h"
#include "internal/base/worker_pool.h"
#include "internal/collector/cycle.h"
#include "internal/collector/filter.h"
#include "internal/collector/hmc_pool.h"
#include "internal/collector/metrics_update.h"
#include "internal/hmc/client.h"
#include "internal/hmc/energy.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/managementconsole.h"
#include "internal/hmc/pcm.h"
#include "internal/hmc/preferences.h"
#include "internal/log/log.h"
#include "internal/prom/registry.h"

namespace vantrel::collector {

// One LPAR fetch of a cycle.
struct lparJob {
  size_t sysIdx;
  hmc::LogicalPartition lp;
};

// A PCM sample time: 2024-05-01T12:00:00+0000, optionally with a fraction of
// a second after the seconds. "Z" and offsets with a colon do not parse.
// Any year from 1 to 9999 is read.
Result<std::chrono::sys_time<std::chrono::microseconds>> parseSampleTime(std::string_view text);

// Where a PCM feed is asked from: one second before the newest sample read
// of its system or LPAR (the HMC's own time, so that a clock difference
// loses nothing; the answer holds that sample and any newer), while that
// sample is within an hour of `now`; else one hour back.
std::chrono::system_clock::time_point pcmStartFrom(
    std::optional<std::chrono::system_clock::time_point> newest,
    std::chrono::system_clock::time_point now);

// What one cycle gathered on a system's energy use: its preferences and,
// when monitoring is on, its energy sample.
struct systemEnergy {
  std::optional<hmc::PCMPreferences> Preferences;
  std::optional<hmc::EnergyMetrics> Energy;
};

class Collector {
 public:
  // A concurrency below 1 is raised to 1. Sends nothing.
  static std::unique_ptr<Collector> New(std::shared_ptr<hmc::Client> client, log::Logger logger,
                                        Duration interval, int64_t concurrency);
  // Several HMCs that manage the same systems, with fail-over between them.
  static std::unique_ptr<Collector> New(std::shared_ptr<HMCPool> hmcs, log::Logger logger,
                                        Duration interval, int64_t concurrency);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Which systems and LPARs the cycles poll; set before Run.
  void SetFilters(pollFilters filters) { filters_ = std::move(filters); }

  // One cycle at once, then one per tick of the interval (ticks on whole
  // multiples of it from the start; ticks missed during a long cycle are
  // dropped), until ctx is cancelled; then logs off. Cycles never overlap.
  void Run(const Context& ctx);

  // One cycle: gathers, publishes what a cycle that listed the systems
  // gathered, sets the duration and last-poll gauges, and returns how far
  // it got.
  cycleOutcome poll(const Context& ctx);
  // The first phase of a cycle for one system: its sample, then its LPARs.
  systemData gatherSystemInventory(const Context& ctx, const hmc::ManagedSystem& system);
  // The system's newest PCM sample and its age into d; none asked for when
  // the preferences read in this cycle say long-term monitoring is off.
  void gatherSystemSample(const Context& ctx, const hmc::ManagedSystem& system,
                          const std::optional<hmc::PCMPreferences>& prefs, systemData& d);
  // The same phase's energy work for one system: its PCM preferences, then,
  // only when energy monitoring is on, its energy sample.
  systemEnergy gatherSystemEnergy(const Context& ctx, const hmc::ManagedSystem& system);
  // The HMC itself, read once per cycle; none when the request failed.
  std::optional<hmc::ManagementConsole> gatherConsole(const Context& ctx);
  // Logs off when a session is held, within its own 10 s.
  void closeSession();

  int64_t concurrency() const { return concurrency_; }
  // Forgets the newest sample times read, so that the next cycle asks every
  // feed from one hour back (benchmarks compare the two kinds of cycle).
  void forgetNewestSamples() { pcmNewest_.clear(); }

 private:
  Collector(std::shared_ptr<HMCPool> hmcs, log::Logger logger, Duration interval,
            int64_t concurrency);

  // The HMC work of one cycle, bounded by ctx.
  cycleResult gather(const Context& ctx);
  // Renders a listed cycle's systems and swaps the result in for scrapes.
  // The records are dropped once rendered, before the texts are
  // compressed, so that they and two expositions are never held at once.
  void publish(std::vector<systemData> systems, std::optional<hmc::ManagementConsole> console);
  // Sets the time of a cycle that published, and each listed system's time
  // of its last read sample: now for those in `read`, the time kept from an
  // earlier cycle for the others. Systems no longer listed are forgotten.
  void noteSuccessfulPoll(const std::vector<std::pair<std::string, std::string>>& listed,
                          const std::unordered_set<std::string>& read);
  // An include pattern that matches none of the names the HMC lists: warned
  // about once, and again only after it matched something in between.
  struct includeWatch {
    std::string_view message;
    bool missed = false;
  };
  void noteIncludeMisses(includeWatch& watch, const NameFilter& filter, size_t listed, size_t matched);
  // Logs once when a system's long-term monitoring is seen off, and again
  // only after it was seen on in between.
  void noteLongTermMonitoring(const std::vector<hmc::ManagedSystem>& systems,
                              const std::vector<systemData>& data);
  // The LPARs of a system and how many the HMC listed into `d`; none and no
  // count when the listing failed (counted, logged).
  void listLPARs(const Context& ctx, const hmc::ManagedSystem& system, systemData& d);
  // One LPAR's newest PCM sample into the system's table.
  void gatherLPARSample(const Context& ctx, const hmc::ManagedSystem& system, const lparJob& job,
                        bool longTermOff, systemData& d, int64_t& withPCM, std::mutex& mu);
  // The newest sample times read in this cycle replace the kept ones, so
  // that a system or LPAR no longer polled is forgotten.
  void keepNewestSamples(const std::vector<systemData>& data);
  std::chrono::system_clock::time_point pcmStart(const std::string& uuid) const;
  // Counts an HMC failure under its operation and logs it at WARN, unless
  // it came of the session lost in the cycle (counted once, under logon).
  void hmcFailed(std::string_view operation, const Error& err, std::string_view msg,
                 std::initializer_list<log::Attr> attrs) const;
  // The same for a failure of session setup, listing or log-off of one HMC
  // of the list; the HMC is named when there are several. The collector's
  // thread only.
  void hmcFailed(std::string_view operation, const Error& err, const std::string& host);

  std::shared_ptr<HMCPool> hmcs_;
  std::shared_ptr<hmc::Client> client_;  // the active HMC's, set at each listing
  log::Logger logger_;
  Duration interval_;
  int64_t concurrency_;
  SEAVLANTable seaVLANs_;  // touched by the collector's thread only
  pollFilters filters_;
  // UUIDs of the polled systems whose long-term monitoring was last seen
  // off; the collector's thread only.
  std::unordered_set<std::string> longTermOff_;
  // By UUID: the Unix time of the end of the last cycle that read the
  // system's sample; the collector's thread only.
  std::unordered_map<std::string, double> sampleReadAt_;
  // Logons failed since the last session set up; the collector's thread
  // only. The first logon that works after them says so.
  int64_t logonFailures_ = 0;
  includeWatch systemInclude_{"VTRL_SYSTEM_INCLUDE matches no managed system"};
  includeWatch lparInclude_{"VTRL_LPAR_INCLUDE matches no LPAR"};
  // By system or LPAR UUID, the HMC's time of the newest PCM sample read in
  // the last cycle (UTC); written by the collector's thread between phases,
  // read by the workers during them. Cleared when another HMC becomes active.
  std::unordered_map<std::string, std::chrono::system_clock::time_point> pcmNewest_;
  prom::Registry& registry_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace vantrel::collector
