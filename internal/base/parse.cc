/*
 * Turns setting texts into integers, booleans and durations, prints durations back, and scans
 * fixed-width texts piece by piece. The number parsers collect digits in a uint64_t with 2^63 as
 * the ceiling and apply the sign at the end, so that the lowest int64 value, whose magnitude no
 * int64 holds, needs no separate path. The parsers' errors quote the whole input, sign included,
 * not just the part that failed.
 */
#include "internal/base/parse.h"

#include <optional>

#include "internal/base/text.h"

namespace vantrel {

namespace {

Error syntaxError(std::string_view what, std::string_view s) {
  return Error(std::string("parsing ") + std::string(what) + Quote(s) + ": invalid syntax");
}

Error rangeError(std::string_view what, std::string_view s) {
  return Error(std::string("parsing ") + std::string(what) + Quote(s) + ": value out of range");
}

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError("", s);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError("", s);
    // After an overflow the loop still looks at the remaining characters, so that a number both
    // too long and malformed is reported as invalid syntax.
    if (overflow) continue;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying: v * 10 + d stays at or below 2^63 exactly when v is at most (2^63
    // - d) / 10, rounded down.
    if (v > (kTwo63 - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow || (!neg && v == kTwo63)) return rangeError("", s);
  // Unsigned subtraction wraps to the two's complement form: v = 2^63 gives the lowest int64
  // without a signed overflow.
  if (neg) return static_cast<int64_t>(uint64_t{0} - v);
  return static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return syntaxError("", s);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return syntaxError("duration ", orig); };
  const auto outOfRange = [&] { return rangeError("duration ", orig); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass too; "00" still needs a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return outOfRange();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return outOfRange();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits past what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        // A fraction digit that no longer fits is dropped together with its factor of ten in
        // scale, so f / scale stays the fraction, only less precise.
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next digit or dot.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return Error("parsing duration " + Quote(orig) + ": invalid syntax: missing unit");
    // The unit runs to the next digit or dot, so a blank or sign between parts belongs to it: "1h
    // 30m" fails on the unknown unit "h ".
    const auto unit = unitNanos(s.substr(0, k));
    if (!unit) {
      return Error("parsing duration " + Quote(orig) + ": invalid syntax: unknown unit " +
                   Quote(s.substr(0, k)));
    }
    s.remove_prefix(k);
    if (v > kTwo63 / *unit) return outOfRange();
    v *= *unit;
    if (f > 0) {
      // "1.5h" arrives with v = 3600000000000, f = 5 and scale = 10, and gains 5 * (3600000000000
      // / 10) = 1800000000000 ns. The cast cuts off parts of a nanosecond: "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kTwo63) return outOfRange();
    }
    total += v;
    if (total > kTwo63) return outOfRange();
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kTwo63 - 1) return outOfRange();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Below one second: one unit with a fraction.
  const auto fixed = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t frac = v % unit;
    if (frac != 0) {
      std::string fs;
      // Walks the decimal places from the highest: 1050000 with unit 1000000 leaves frac = 50000,
      // whose digits 050000 are trimmed to 05, giving "1.05".
      for (uint64_t p = unit / 10; p > 0; p /= 10) fs.push_back(static_cast<char>('0' + (frac / p) % 10));
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + fixed(u, 1000000) + "ms";
  const uint64_t kSecond = 1000000000;
  std::string out = sign;
  const uint64_t hours = u / (3600 * kSecond);
  u -= hours * 3600 * kSecond;
  const uint64_t minutes = u / (60 * kSecond);
  u -= minutes * 60 * kSecond;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written after hours even when zero: 3605 seconds give "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fixed(u, kSecond) + "s";
  return out;
}

// Works on a local value and touches out and s only once all n digits are there, so a caller can
// try another form after a false. With n up to 9 the value fits an int.
bool ConsumeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool ConsumeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace vantrel
