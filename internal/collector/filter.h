// The filter step of a cycle: the managed systems and LPARs the settings
// leave out are dropped from what the HMC listed, so they get no request
// and no series.
#pragma once

#include <vector>

#include "internal/base/name_filter.h"

namespace vantrel::collector {

// Which systems and LPARs a cycle polls, by name; by default all of them.
struct pollFilters {
  NameFilter Systems;
  NameFilter LPARs;
};

// Drops the records whose Name the filter does not allow, keeping the
// others in their order.
template <class R>
void keepPolled(std::vector<R>& records, const NameFilter& filter) {
  if (filter.AllowsAll()) return;
  std::erase_if(records, [&](const R& r) { return !filter.Allows(r.Name); });
}

}  // namespace vantrel::collector
