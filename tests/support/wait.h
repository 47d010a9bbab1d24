// Waiting in tests for what another process or thread does in its own time.
#pragma once

#include <chrono>
#include <functional>

namespace vantrel::e2e {

// Checks `done` every `every` until it holds or `limit` has passed; returns
// its last answer, so a condition met at the deadline still counts.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace vantrel::e2e
