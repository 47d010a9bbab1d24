/*
 * Lets the compiler's checked arithmetic detect overflow and then picks the limit from the
 * operands' signs.
 */
#include "internal/base/clock.h"

#include <limits>

namespace vantrel {

namespace {
using rep = Clock::duration::rep;
constexpr rep kMax = std::numeric_limits<rep>::max();
constexpr rep kMin = std::numeric_limits<rep>::min();
}  // namespace

Clock::duration SaturatingMul(Clock::duration d, int64_t n) {
  rep out;
  // Equal signs overflow upwards, unequal ones downwards; a zero factor never overflows.
  if (__builtin_mul_overflow(d.count(), n, &out)) out = (d.count() < 0) == (n < 0) ? kMax : kMin;
  return Clock::duration(out);
}

Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  rep out;
  // A sum can only overflow in the direction of d.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) out = d.count() > 0 ? kMax : kMin;
  return Clock::time_point(Clock::duration(out));
}

}  // namespace vantrel
