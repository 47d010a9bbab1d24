/*
 * Keeps each context's state in a shared node. A child holds its parent strongly and the parent
 * lists its children weakly, so there is no ownership cycle. Cancelling marks a node, wakes its
 * waiters and descends, whereas a deadline sets no flag: Err compares it with the clock when
 * asked.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vantrel {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Settled before the context is handed out and not changed afterwards, so it is read without mu.
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive for the child's life
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Taking the list out lets the children be cancelled after mu is released, so no two nodes are
    // locked at once.
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c);
  }
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  bool parent_cancelled;
  {
    // The flag check and the registration share one lock, so a concurrent cancel either finds the
    // child listed or is seen here.
    std::lock_guard lock(parent.s_->mu);
    parent_cancelled = parent.s_->cancelled;
    if (!parent_cancelled) {
      auto& ch = parent.s_->children;
      // Drops entries of dead children, which would otherwise pile up under a long-lived parent.
      std::erase_if(ch, [](const std::weak_ptr<State>& w) { return w.expired(); });
      ch.push_back(s);
    }
  }
  if (parent_cancelled) s->cancelled = true;
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  if (deadline == kNever) return c;
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

void Context::Cancel() const { cancelState(s_); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(s_->mu);
    // Cancellation is checked first, so it is the reported reason even after the deadline has
    // passed.
    if (s_->cancelled) {
      return Error::WithDetail("context canceled", ContextError{false});
    }
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    return Error::WithDetail("context deadline exceeded", ContextError{true});
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *s_->deadline - Clock::now());
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (s_->deadline) until = std::min(until, *s_->deadline);
  std::unique_lock lock(s_->mu);
  if (until == kNever) {
    s_->cv.wait(lock, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  }
  // Done locks mu again through Err, and std::mutex is not recursive.
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  if (s_->deadline) {
    WaitUntil(*s_->deadline);
    return;
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
}

}  // namespace vantrel
