// Parsers for settings: decimal integers, booleans and durations, with the
// grammar operators know from Go tools ("1m30s", "1.5h", "500ms", "+42").
// Messages quote the input and say "invalid syntax" or "value out of range".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vantrel {

using Duration = std::chrono::nanoseconds;

// Optional sign, then decimal digits only; must fit in int64.
Result<int64_t> ParseInt(std::string_view s);

// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// Optional sign, then one or more decimal numbers with optional fraction, each
// followed by a unit: ns, us (µs, μs), ms, s, m, h. A lone "0" is zero.
// Values beyond about 292 years are out of range.
Result<Duration> ParseDuration(std::string_view s);

// The shortest text of a duration, as "1m30s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

// Scanners for fixed-width texts such as times: each takes what it reads off
// the front of s, and leaves s as it was when it reads nothing.
// Exactly n decimal digits.
bool ConsumeDigits(std::string_view& s, size_t n, int& out);
// The character c.
bool ConsumeChar(std::string_view& s, char c);

}  // namespace vantrel
