// getaddrinfo can be neither bounded nor cancelled: a name is looked up on a
// thread of its own while the exchange waits within its limits, so a
// resolver that hangs cannot hold a cycle or the shutdown.
#include "internal/hmc/resolver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/text.h"

namespace vantrel::hmc {
namespace {

// One name lookup on a thread of its own. Whoever lets go last (the waiting
// exchange or the lookup) frees the answer and the pipe.
struct lookup {
  std::atomic<bool> done{false};
  int rc = 0;
  addrinfo* found = nullptr;
  int pipe[2] = {-1, -1};  // written once the lookup is done
  ~lookup() {
    if (found != nullptr) freeaddrinfo(found);
    for (int fd : pipe) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

Result<AddressList> resolve(const Origin& o, const Limits& lim) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto failed = [&](std::string_view why) {
    return Error(fmt::format("could not resolve host {}: {}", o.host, why));
  };
  if (o.ip) {
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found); rc != 0) {
      return failed(LibraryMessage(gai_strerror(rc)));
    }
    return AddressList(found, freeaddrinfo);
  }
  auto l = std::make_shared<lookup>();
  if (pipe2(l->pipe, O_CLOEXEC) != 0) return failed(SystemMessage(errno));
  try {
    std::thread([l, hints, host = o.host, port = o.port] {
      l->rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &l->found);
      l->done.store(true, std::memory_order_release);
      const char one = 1;
      (void)!::write(l->pipe[1], &one, 1);
    }).detach();
  } catch (const std::system_error& e) {
    return failed(LibraryMessage(e.what()));
  }
  while (!l->done.load(std::memory_order_acquire)) {
    if (auto err = lim.wait(l->pipe[0], POLLIN)) return *err;
  }
  if (l->rc != 0) return failed(LibraryMessage(gai_strerror(l->rc)));
  return AddressList(std::exchange(l->found, nullptr), freeaddrinfo);
}

}  // namespace vantrel::hmc
