// The clients of the configured HMCs, as a normal run and a capture make
// them: the same address, credentials, TLS settings and request limit.
#pragma once

#include <vector>

#include "internal/collector/hmc_pool.h"
#include "internal/config/config.h"
#include "internal/hmc/client.h"
#include "internal/log/log.h"

namespace vantrel::cli {

// `recorder`, when set, receives every answer of every client.
std::vector<collector::PooledHMC> HMCClients(const config::Config& cfg, const log::Logger& logger,
                                             hmc::ExchangeRecorder recorder = {});

}  // namespace vantrel::cli
