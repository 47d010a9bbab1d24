// The HMCs of VTRL_HMC_HOST: a comma-separated list of host names, IPv4
// addresses or [IPv6] addresses, each optionally with its own ":port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::config {

struct HMCAddress {
  std::string Entry;  // the list entry without the blanks around it
  std::string Host;   // as the HMC client inserts it into its URL: IPv6 in brackets
  int64_t Port = 0;
};

// Splits `list` at commas; blanks around entries are ignored. An entry
// without a port takes `defaultPort`. An empty, malformed or repeated entry
// is an error that names it.
Result<std::vector<HMCAddress>> ParseHMCHosts(std::string_view list, int64_t defaultPort);

}  // namespace vantrel::config
