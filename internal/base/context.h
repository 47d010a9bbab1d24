// Cancellation contexts: a tree of cancellation flags with optional deadlines.
// Cancelling a context cancels all contexts derived from it; a derived
// context's deadline is never later than its parent's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace vantrel {

// The detail of the errors Context::Err returns.
struct ContextError {
  bool deadline_exceeded;
};

class Context {
 public:
  // The root: never cancelled by itself, no deadline.
  static Context Background();
  static Context WithCancel(const Context& parent);
  // A deadline at kNever (a timeout that reaches past the clock's range)
  // sets none: the child keeps its parent's.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and everything derived from it. Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once Done, else nothing.
  std::optional<Error> Err() const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left to the deadline (zero when past); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until Done or until `until`, whichever comes first; returns Done().
  // Until kNever waits for Done alone.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(SaturatingAdd(Clock::now(), d)); }
  // Blocks until Done.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vantrel
