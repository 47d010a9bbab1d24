// The timing of every HMC request, under the operations that
// vantrel_errors_total counts failures by.
#pragma once

#include <array>
#include <string_view>

#include "internal/hmc/client.h"

namespace vantrel::collector {

// Every operation vantrel_errors_total counts failures under; each has a
// series from the start, at 0 until its first failure.
inline constexpr std::array<std::string_view, 8> kErrorOperations = {
    "logon", "logoff", "list_systems", "list_lpars", "system_pcm", "lpar_pcm", "system_energy", "hmc_info"};

// The operation a request belongs to, from its method and target (path and
// query): "logon", "logoff", "list_systems", "list_lpars", "system_pcm" (a
// system's PCM feed and its documents), "lpar_pcm" (an LPAR's),
// "system_energy" (a system's PCM preferences, energy feed and documents),
// "hmc_info", "other" for anything else.
std::string_view requestOperation(std::string_view method, std::string_view target);

// The HMC clients' observer: adds each request's time to
// vantrel_hmc_request_duration_seconds.
void ObserveHMCRequest(const hmc::RequestFacts& facts);

}  // namespace vantrel::collector
