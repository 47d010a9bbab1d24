// The HMCs that manage the same systems (usually a pair): the exporter works
// with one at a time, the first of the list at start, and fails over to the
// next when session setup or the system listing fails on the one in use.
// The HMCs share one user and password: after a refusal by any of them,
// none gets a logon attempt until the back-off (LogonBackoff) has passed,
// or the password has changed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/parse.h"
#include "internal/base/result.h"
#include "internal/hmc/client.h"
#include "internal/hmc/managedsystem.h"
#include "internal/log/log.h"

namespace vantrel::collector {

struct PooledHMC {
  std::string Host;  // as configured; the host label of vantrel_hmc_active
  std::shared_ptr<hmc::Client> Client;
};

class HMCPool {
 public:
  // Receives every failed request of the session setup ("logon"), of the
  // listing ("list_systems") and of the log-off from an HMC that is left
  // ("logoff"), with the HMC's host; the collector counts and logs them.
  using FailureReport =
      std::function<void(std::string_view operation, const Error& err, const std::string& host)>;

  // At least one HMC, polled every `interval`, which paces the logons after
  // a refusal; `now` is the clock the back-off is measured on. Sets
  // vantrel_hmc_active for every host.
  HMCPool(std::vector<PooledHMC> hmcs, log::Logger logger, Duration interval,
          std::function<Clock::time_point()> now = Clock::now);
  HMCPool(const HMCPool&) = delete;
  HMCPool& operator=(const HMCPool&) = delete;

  // Makes sure of a session on the active HMC and lists its managed systems.
  // When either fails, logs off there (when a session is held) and tries the
  // next HMCs of the list in turn, wrapping around; the first that answers
  // becomes the active one. Fails, with the last error, only when every HMC
  // failed (or ctx ended); the active HMC then stays as it was. Called by
  // the collector's thread only.
  Result<std::vector<hmc::ManagedSystem>> ListManagedSystems(const Context& ctx,
                                                             const FailureReport& failed);

  // Takes note of a refusal of the credentials by the active HMC during the
  // rest of the cycle (the renewal of a session the HMC expired): logs it
  // and starts or lengthens its back-off. Called after the cycle's requests.
  void NoteRefusals();

  // The client of the active HMC: the rest of a cycle and the final log-off
  // go to it.
  const std::shared_ptr<hmc::Client>& Active() const { return hmcs_[active_].Client; }
  const std::string& ActiveHost() const { return hmcs_[active_].Host; }
  size_t size() const { return hmcs_.size(); }

 private:
  // Where the HMCs stand after a refusal of the credentials.
  struct logonHold {
    bool standing = false;  // no logon accepted since the last refusal
    int64_t inRow = 0;  // refusals since the last logon accepted or password change
    Clock::time_point refusedAt;  // the start of the cycle of the last refusal
    Duration backoff{0};
  };

  void logoffLeft(size_t i, const Context& ctx, const FailureReport& failed);
  void showActive() const;
  // The reason to make no logon attempt on HMC i in this cycle, if any.
  std::optional<Error> heldBack(size_t i);
  // Takes note of HMC i's refusals, or of a logon it accepted.
  void noteRefusals(size_t i);

  std::vector<PooledHMC> hmcs_;
  log::Logger logger_;
  Duration interval_;
  std::function<Clock::time_point()> now_;
  logonHold hold_;             // one for all the HMCs
  std::vector<int64_t> seen_;  // per HMC, its client's refusals already taken note of
  Clock::time_point cycleStart_;
  size_t active_ = 0;
};

}  // namespace vantrel::collector
