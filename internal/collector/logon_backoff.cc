#include "internal/collector/logon_backoff.h"

#include <algorithm>
#include <chrono>

#include "internal/base/clock.h"

namespace vantrel::collector {

Duration LogonBackoff(int64_t refusals, Duration interval) {
  constexpr Duration kLongest = std::chrono::hours(1);
  const int64_t most = interval > Duration::zero() ? std::max<int64_t>(1, kLongest / interval) : 1;
  // 2^62 intervals are past any cap; the shift stays within 64 bits.
  const int64_t doubled = refusals > 62 ? most : int64_t{1} << std::max<int64_t>(0, refusals - 1);
  return SaturatingMul(interval, std::min(doubled, most));
}

}  // namespace vantrel::collector
