/*
 * Polls a condition with a sleep between checks; a limit of zero skips the loop and leaves the one
 * check after it.
 */
#include "tests/support/wait.h"

#include <thread>

namespace vantrel::e2e {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(every)) {
    if (done()) return true;
  }
  return done();
}

}  // namespace vantrel::e2e
