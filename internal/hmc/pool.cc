#include "internal/hmc/pool.h"

namespace vantrel::hmc {

std::unique_ptr<Conn> ConnectionPool::take() {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard l(mu_);
      if (idle_.empty()) return nullptr;
      // The most recently used first: the likeliest to be still open.
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!c->hasUnread()) return c;
    // Closed outside the lock: a close_notify is a write.
  }
}

void ConnectionPool::put(std::unique_ptr<Conn> c) {
  // Bytes in OpenSSL's buffer went past the answer. Those still in the
  // socket are found when the connection is taken.
  if (c->hasPending()) return;
  std::unique_ptr<Conn> oldest;
  std::lock_guard l(mu_);
  if (idle_.size() >= maxIdle_) {
    oldest = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(c));
}

}  // namespace vantrel::hmc
