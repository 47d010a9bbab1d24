// The generator's random stream: splitmix64, small, fast and the same
// everywhere, so that a seed names a model.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::hmcsim {

struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int64_t range(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }
  // A value with three decimals, so that its shortest text reads back exactly.
  double milli(int64_t lo, int64_t hi) { return double(range(lo * 1000, hi * 1000)) / 1000.0; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[next() % v.size()]; }
  std::string uuid(bool upper) {
    uint64_t a = next(), b = next();
    std::string u = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uint32_t(a >> 32),
                                uint32_t((a >> 16) & 0xffff), uint32_t(a & 0xffff),
                                uint32_t(b >> 48), b & 0xffffffffffffULL);
    if (upper) std::transform(u.begin(), u.end(), u.begin(), ::toupper);
    return u;
  }
};

}  // namespace vantrel::hmcsim
