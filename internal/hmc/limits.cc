/*
 * Bounds a blocking exchange by a time limit and a context, whichever ends it first. The
 * constructor fixes the deadline once, so successive waits share one budget, and wait rechecks
 * context and deadline before each short poll. Copies refer to the same context, which must
 * outlive them.
 */
#include "internal/hmc/limits.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vantrel::hmc {

Limits::Limits(const Context& ctx, std::optional<Clock::duration> limit) : ctx_(ctx) {
  if (limit) {
    deadline_ = Clock::now() + *limit;
    limitMs_ = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
  }
}

std::optional<Error> Limits::wait(int fd, short events) const {
  for (;;) {
    if (auto err = ctx_.Err()) return err;
    int ms = kWaitSliceMs;
    if (deadline_) {
      // Rounding up keeps a remainder of 0.4 ms at 1, so poll never spins with a zero timeout; 120
      // ms left gives slices of 50, 50 and 20.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) return expired();
      ms = static_cast<int>(std::min<int64_t>(ms, left));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return std::nullopt;  // an error or hang-up shows in the next I/O call
    if (n < 0 && errno != EINTR) {
      return Error("waiting for the HMC: " + std::error_code(errno, std::generic_category()).message());
    }
  }
}

Limits Limits::cappedAt(Clock::time_point t) const {
  Limits l = *this;
  if (!l.deadline_ || t < *l.deadline_) l.deadline_ = t;
  return l;
}

bool Limits::over() const { return ctx_.Done() || (deadline_ && Clock::now() >= *deadline_); }

Error Limits::expired() const {
  if (auto err = ctx_.Err()) return *err;  // cancelled, or the deadline was the limit that struck
  return Error(fmt::format("operation timed out after {} ms", limitMs_));
}

}  // namespace vantrel::hmc
