// How long the exporter holds its logons back after the HMC refused the
// credentials. The account is usually shared, and an HMC whose password
// policy locks an account after a few failed logons would lock it for every
// other tool that uses it.
#pragma once

#include <cstdint>

#include "internal/base/parse.h"

namespace vantrel::collector {

// The wait after `refusals` refused logons in a row (at least 1) before the
// next attempt: one interval after the first, doubling with each further
// refusal, at most an hour rounded down to whole intervals, and never less
// than one interval.
Duration LogonBackoff(int64_t refusals, Duration interval);

}  // namespace vantrel::collector
