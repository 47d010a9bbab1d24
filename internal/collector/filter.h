// The filter step of a cycle: the managed systems and LPARs the settings
// leave out are dropped from what the HMC listed, so they get no request
// and no series.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "internal/base/name_filter.h"

namespace vantrel::collector {

// Which systems and LPARs a cycle polls, by name; by default all of them.
struct pollFilters {
  NameFilter Systems;
  NameFilter LPARs;
};

// Drops the records whose Name the filter does not allow, keeping the
// others in their order; returns how many it dropped.
template <class R>
size_t keepPolled(std::vector<R>& records, const NameFilter& filter) {
  if (filter.AllowsAll()) return 0;
  return std::erase_if(records, [&](const R& r) { return !filter.Allows(r.Name); });
}

// How many of the records' names the include pattern matches; all of them
// without one.
template <class R>
size_t includeMatches(const std::vector<R>& records, const NameFilter& filter) {
  if (!filter.Include) return records.size();
  return std::count_if(records.begin(), records.end(), [&](const R& r) { return filter.Include->Matches(r.Name); });
}

}  // namespace vantrel::collector
