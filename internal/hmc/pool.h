// The idle connections every thread of one transport shares. A connection
// comes back only after an answer that ended exactly at its framing with
// nothing more received, and goes out only when nothing arrived while it was
// idle: bytes there are a stray answer (which would go to the next request)
// or the HMC hanging up.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "internal/hmc/tlsconn.h"

namespace vantrel::hmc {

class ConnectionPool {
 public:
  explicit ConnectionPool(size_t maxIdle) : maxIdle_(maxIdle) {}

  // The most recently used idle connection that is fit for an exchange, or
  // null; unfit ones met on the way are closed.
  std::unique_ptr<Conn> take();

  // Keeps a connection whose last answer was read whole; one with bytes
  // left in OpenSSL is closed instead.
  void put(std::unique_ptr<Conn> c);

 private:
  size_t maxIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // oldest first
};

}  // namespace vantrel::hmc
