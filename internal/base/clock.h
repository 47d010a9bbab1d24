// Time arithmetic that cannot overflow. The clocks count nanoseconds in 64
// bits, about 292 years either side of their epoch, and the settings allow
// durations up to that: an interval of 2562047h added to the monotonic clock
// wraps to a time long past, and a sample stamped in the year 9999 lies
// beyond the system clock's range. The sums and products here saturate at
// the ends of the range, where a deadline at the far end means "never"; the
// difference of two calendar times is taken in floating-point seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel {

using Clock = std::chrono::steady_clock;

// The farthest time the clock can hold: a deadline there is never reached.
constexpr Clock::time_point kNever = Clock::time_point::max();

// d * n, or the largest (smallest) duration when the product does not fit.
Clock::duration SaturatingMul(Clock::duration d, int64_t n);

// t + d, or the clock's last (first) time when the sum does not fit.
Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d);

// Seconds from `from` to `to`, negative when `to` comes first: the true
// difference however far apart the two times are, where subtracting the
// time points themselves could overflow their integer count.
template <class D1, class D2>
double SecondsBetween(std::chrono::sys_time<D1> from, std::chrono::sys_time<D2> to) {
  using namespace std::chrono;
  // Whole seconds in integers (they fit for any two such times), the
  // fractions apart, so that nearby times keep their full precision.
  const seconds fromWhole = floor<seconds>(from.time_since_epoch());
  const seconds toWhole = floor<seconds>(to.time_since_epoch());
  const double fraction = duration<double>(to.time_since_epoch() - toWhole).count() -
                          duration<double>(from.time_since_epoch() - fromWhole).count();
  return static_cast<double>(toWhole.count() - fromWhole.count()) + fraction;
}

}  // namespace vantrel
