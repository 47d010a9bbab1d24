// `vantrel -capture DIR`: one poll cycle whose exchanges with the HMC are
// written into DIR, masked unless asked otherwise.
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/log/log.h"

namespace vantrel::cli {

// The exit status: 0 with the capture written and its summary printed, 1
// with the failure logged and nothing written.
int RunCapture(const log::Logger& logger, const config::Config& cfg, const std::string& dir, bool unmasked);

}  // namespace vantrel::cli
