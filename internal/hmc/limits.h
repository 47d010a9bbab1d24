// The time an HMC exchange may take: its own limit, the context's deadline
// and the context's cancellation, checked at every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vantrel::hmc {

// Every wait is a poll of at most this long, so a cancelled context ends an
// exchange within about this time.
inline constexpr int kWaitSliceMs = 50;

class Limits {
 public:
  Limits(const Context& ctx, std::optional<Clock::duration> limit);

  // Waits until fd is ready for `events`, or fails with the reason the
  // exchange must end (cancelled, deadline, time limit).
  std::optional<Error> wait(int fd, short events) const;

  // The same limits, ending at `t` at the latest.
  Limits cappedAt(Clock::time_point t) const;

  // True when the exchange must not go on: cancelled or out of time.
  bool over() const;

  Error expired() const;

 private:
  const Context& ctx_;
  std::optional<Clock::time_point> deadline_;
  int64_t limitMs_ = 0;
};

}  // namespace vantrel::hmc
