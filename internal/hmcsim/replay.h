// A capture (vantrel -capture) served as an HMC: each captured GET answers
// its captured status, type, ETag and body; anything else is not found.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/hmcsim/route.h"

namespace vantrel::hmcsim {

// The handler of the capture in `dir`. PCM feeds are matched by path and
// query without their sample window (StartTS, EndTS), which the exporter
// moves with the clock.
Result<RouteHandler> MakeReplayHandler(const std::string& dir);

}  // namespace vantrel::hmcsim
