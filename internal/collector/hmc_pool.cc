#include "internal/collector/hmc_pool.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/collector/metrics.h"
#include "internal/hmc/kept.h"

namespace vantrel::collector {

HMCPool::HMCPool(std::vector<PooledHMC> hmcs, log::Logger logger)
    : hmcs_(std::move(hmcs)), logger_(std::move(logger)) {
  showActive();
}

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
  for (size_t k = 0; k < hmcs_.size(); ++k) {
    const size_t i = (active_ + k) % hmcs_.size();
    // A cycle that ended (deadline, shutdown) makes no attempt on the others:
    // each would fail the same way without asking its HMC.
    if (k > 0 && ctx.Done()) break;
    hmc::Client& c = *hmcs_[i].Client;
    // What was kept from this HMC before another took over may be stale:
    // its inventory is read afresh.
    if (k > 0) c.kept().Clear();
    const char* operation = "logon";
    Result<std::vector<hmc::ManagedSystem>> listed = Error("");
    if (Status st = c.EnsureSession(ctx); !st) {
      listed = st.error();
    } else {
      operation = "list_systems";
      listed = hmc::ListManagedSystems(c, ctx);
    }
    if (listed) {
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
    if (!cause) cause = listed.error();
    last = listed.error();
    // Before a session is opened on the next HMC, so that the exporter never
    // holds two; a single HMC keeps its session for the next cycle.
    if (hmcs_.size() > 1 && !ctx.Done()) logoffLeft(i, ctx, failed);
  }
  return last;
}

}  // namespace vantrel::collector
