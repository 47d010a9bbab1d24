/*
 * Runs one poll cycle against the configured HMCs and writes the recorded traffic to a directory.
 * The clients hand their exchanges to a shared recorder while the cycle runs; afterwards these are
 * taken out, masked in place and written. The masker has to learn from the whole set before it is
 * applied to the first exchange. Each failure ends in one helper that logs it and yields exit
 * status 1.
 */
#include "cmd/vantrel/capture_run.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>

#include "cmd/vantrel/hmc_clients.h"
#include "cmd/vantrel/version.h"
#include "internal/capture/capture.h"
#include "internal/capture/mask.h"
#include "internal/collector/collector.h"

namespace vantrel::cli {
namespace {

std::string utcNow() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

// The HMC user is replaced even in an unmasked capture: it is half of the
// credentials. A masked one also learns the configured HMC names and every
// value the answers show.
capture::Masker maskerFor(const config::Config& cfg, const std::vector<capture::Exchange>& exchanges,
                          bool unmasked) {
  capture::Masker m;
  m.Learn(capture::Kind::kUser, cfg.HMCUser);
  if (unmasked) return m;
  for (const config::HMCAddress& a : cfg.HMCs) {
    std::string_view host = a.Host;
    // A bracketed IPv6 host is learned bare: [::1] has 5 characters, so substr(1, 3) leaves ::1.
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    m.Learn(capture::Kind::kHost, host);
  }
  // A value first seen in a late answer is then also known when the earlier ones are masked.
  for (const capture::Exchange& e : exchanges) m.LearnFrom(e);
  return m;
}

int failed(const log::Logger& logger, const Error& err) {
  logger.Error("capture failed, nothing written", {{"err", err}});
  return 1;
}

}  // namespace

int RunCapture(const log::Logger& logger, const config::Config& cfg, const std::string& dir, bool unmasked) {
  // Checked before any client exists, so an unusable directory costs no logon.
  if (Status st = capture::CheckTarget(dir); !st) return failed(logger, st.error());
  capture::Capture c{.started = utcNow(), .version = resolveVersion(), .exchanges = {}};
  auto recorder = std::make_shared<capture::Recorder>();
  auto hmcs = HMCClients(cfg, logger, [recorder](const hmc::ExchangeRecord& r) {
    // Copied into owned strings, so a stored exchange does not depend on the record's lifetime.
    recorder->Add({.method = std::string(r.Method),
                   .path = std::string(r.Path),
                   .status = r.Status,
                   .content_type = std::string(r.ContentType),
                   .etag = std::string(r.ETag),
                   .body = std::string(r.Body)});
  });
  const auto poller = collector::Collector::New(
      std::make_shared<collector::HMCPool>(std::move(hmcs), logger, cfg.PollInterval), logger, cfg.PollInterval,
      cfg.MaxConcurrency);
  poller->SetFilters({cfg.SystemFilter, cfg.LPARFilter});
  // The cycle logs what failed in it the way a normal run does; without a
  // listing there is nothing worth sending, and no session is left open.
  if (poller->poll(Context::Background()) != collector::cycleOutcome::kListed) {
    return failed(logger, Error("the cycle could not list the managed systems: see the lines above"));
  }
  // Before Take, so that an exchange made by the log-off can still be among those taken.
  poller->closeSession();

  c.exchanges = recorder->Take();
  const capture::Masker masker = maskerFor(cfg, c.exchanges, unmasked);
  size_t bytes = 0;
  for (capture::Exchange& e : c.exchanges) {
    masker.Apply(e);
    // Counted after masking, so the summary gives the size of the masked bodies, not of those
    // received.
    bytes += e.body.size();
  }
  if (Status st = capture::Write(dir, c, unmasked ? nullptr : &masker.Map()); !st) return failed(logger, st.error());
  std::cout << fmt::format("capture written: {} requests, {} bytes of answers, in {}\n", c.exchanges.size(), bytes, dir);
  if (unmasked) {
    std::cout << "values not masked: the capture holds your site's names, serials and addresses (the HMC user "
                 "is replaced); keep it for your own use\n";
  } else {
    std::cout << fmt::format(
        "map of masked values: {} (readable by you only; keep it to read answers back, do not send it)\n",
        capture::MapPath(dir));
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vantrel::cli
