#include "internal/collector/hmc_pool.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/collector/logon_backoff.h"
#include "internal/collector/metrics.h"
#include "internal/hmc/kept.h"

namespace vantrel::collector {

HMCPool::HMCPool(std::vector<PooledHMC> hmcs, log::Logger logger, Duration interval,
                 std::function<Clock::time_point()> now)
    : hmcs_(std::move(hmcs)),
      logger_(std::move(logger)),
      interval_(interval),
      now_(std::move(now)),
      seen_(hmcs_.size(), 0) {
  showActive();
}

std::optional<Error> HMCPool::heldBack(size_t i) {
  const hmc::Client& c = *hmcs_[i].Client;
  logonHold& h = hold_;
  if (!h.standing) return std::nullopt;
  const Clock::time_point due = SaturatingAdd(h.refusedAt, h.backoff);
  // Cycles start on the interval's ticks, a little late at times: half an
  // interval of slack keeps a late refusal from costing a whole interval.
  if (SaturatingAdd(cycleStart_, interval_ / 2) >= due) return std::nullopt;
  if (c.PasswordChanged()) {
    h.inRow = 0;  // a new password starts afresh
    return std::nullopt;
  }
  const std::string retryIn = FormatDuration(due - cycleStart_);
  logger_.Debug("no logon attempt: the HMC refused the credentials",
                {{"hmc", hmcs_[i].Host}, {"user", c.user()}, {"retry_in", retryIn}});
  return Error("no logon attempt: the HMC refused the credentials, next attempt in " + retryIn);
}

void HMCPool::noteRefusals(size_t i) {
  const hmc::Client& c = *hmcs_[i].Client;
  const hmc::Client::RefusalState r = c.Refusals();
  logonHold& h = hold_;
  const int64_t fresh = r.Count - seen_[i];
  seen_[i] = r.Count;
  if (!r.Standing) {
    // A logon accepted since: the credentials are good. An HMC that never
    // refused them and holds no session says nothing of them.
    if (c.HasSession()) h = logonHold{};
    return;
  }
  if (fresh == 0) return;
  h.standing = true;
  h.inRow += fresh;
  h.refusedAt = cycleStart_;
  h.backoff = LogonBackoff(h.inRow, interval_);
  logger_.Error("HMC refused the credentials", {{"hmc", hmcs_[i].Host},
                                                {"user", c.user()},
                                                {"status", r.LastStatus},
                                                {"retry_in", FormatDuration(h.backoff)}});
}

void HMCPool::NoteRefusals() { noteRefusals(active_); }

void HMCPool::showActive() const {
  for (size_t i = 0; i < hmcs_.size(); ++i) {
    hmcActive.Set({hmcs_[i].Host, std::to_string(i + 1)}, i == active_ ? 1 : 0);
  }
}

void HMCPool::logoffLeft(size_t i, const Context& ctx, const FailureReport& failed) {
  hmc::Client& c = *hmcs_[i].Client;
  if (!c.HasSession()) return;
  // A log-off that does not reach the HMC keeps the token; the HMC expires
  // the session by itself, and a later return to it renews the session.
  if (Status st = c.Logoff(ctx); !st) failed("logoff", st.error(), hmcs_[i].Host);
}

Result<std::vector<hmc::ManagedSystem>> HMCPool::ListManagedSystems(const Context& ctx,
                                                                    const FailureReport& failed) {
  std::optional<Error> cause;  // what made the active HMC fail
  Error last("no HMC configured");
  cycleStart_ = now_();
  for (const PooledHMC& h : hmcs_) h.Client->BeginCycle();
  for (size_t k = 0; k < hmcs_.size(); ++k) {
    const size_t i = (active_ + k) % hmcs_.size();
    // A cycle that ended (deadline, shutdown) makes no attempt on the others:
    // each would fail the same way without asking its HMC.
    if (k > 0 && ctx.Done()) break;
    if (std::optional<Error> held = heldBack(i)) {
      if (!cause) cause = *held;
      last = *held;
      continue;
    }
    hmc::Client& c = *hmcs_[i].Client;
    // What was kept from this HMC before another took over may be stale:
    // its inventory is read afresh.
    if (k > 0) c.kept().Clear();
    const char* operation = "logon";
    Result<std::vector<hmc::ManagedSystem>> listed = Error("");
    // After a refusal the session, if any, is one the HMC expired: only a
    // new logon can tell whether the credentials are accepted now.
    Status st = c.Refusals().Standing ? c.Logon(ctx) : c.EnsureSession(ctx);
    // A stop (not a deadline) during the session setup is no failure of
    // the HMC's: the session, if it opened, is logged off at the stop.
    if (std::optional<Error> done = ctx.Err()) {
      const ContextError* why = done->Find<ContextError>();
      if (why != nullptr && !why->deadline_exceeded) return *done;
    }
    if (!st) {
      listed = st.error();
    } else {
      operation = "list_systems";
      listed = hmc::ListManagedSystems(c, ctx);
      // The session expired and could not be renewed: a failed logon.
      if (std::optional<Error> lost = listed ? std::nullopt : c.RenewalFailure()) {
        operation = "logon";
        listed = *lost;
      }
    }
    if (listed) {
      noteRefusals(i);
      if (i != active_) {
        const size_t from = active_;
        active_ = i;
        showActive();
        logger_.Info("switched HMC", {{"from", hmcs_[from].Host},
                                      {"to", hmcs_[i].Host},
                                      {"err", *cause}});
      }
      return listed;
    }
    failed(operation, listed.error(), hmcs_[i].Host);
    noteRefusals(i);  // its ERROR line after the failure's WARN
    if (!cause) cause = listed.error();
    last = listed.error();
    // Before a session is opened on the next HMC, so that the exporter never
    // holds two; a single HMC keeps its session for the next cycle.
    if (hmcs_.size() > 1 && !ctx.Done()) logoffLeft(i, ctx, failed);
  }
  return last;
}

}  // namespace vantrel::collector
