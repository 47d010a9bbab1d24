// The running exporter against hostile HTTP clients: hundreds of connections
// that send nothing or dribble their header, and a request with a header line
// of a megabyte. Scrapes and probes are answered meanwhile, every hostile
// connection is cut by the header time limit, and the server is unharmed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.h"
#include "tests/support/process.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resident set of a process, in bytes; -1 when unreadable.
int64_t rssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

struct Exporter {
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
};

// The exporter with a closed HMC port (its cycles fail at once, nothing
// leaves the machine), started with the soft descriptor limit systemd gives
// a service by default, 1024: the test's 600 connections must fit in it.
Exporter startExporter() {
  Exporter e;
  e.port = FreePort();
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit service = saved;
  service.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &service);
  auto p = Process::Start(ProgramPath("cmd/vantrel/vantrel"), {},
                          {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=hscroot",
                           "VTRL_HMC_PASSWORD=hostile-clients-pw",
                           "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(e.port)});
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return e;
  e.proc = std::move(*p);
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (HttpDo(e.port, "GET", "/healthz").ok()) break;
  }
  return e;
}

void stop(Exporter& e) {
  ASSERT_TRUE(e.proc->Signal(SIGTERM).ok());
  auto st = e.proc->Wait(20s);
  ASSERT_TRUE(st.has_value()) << "did not stop";
  EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
  EXPECT_EQ(st->code, 0);
}

// Whether the server has closed the connection (end of stream or reset).
bool closedByServer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(HostileClients, IdleAndSlowConnectionsAreCutWhileScrapesGoOn) {
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < 2048) {
    fds.rlim_cur = std::min<rlim_t>(2048, fds.rlim_max);
    setrlimit(RLIMIT_NOFILE, &fds);
  }
  Exporter e = startExporter();
  ASSERT_TRUE(e.proc);
  const int64_t rssBefore = rssOf(e.proc->pid());

  constexpr int kIdle = 500, kSlow = 100, kAll = kIdle + kSlow;
  struct Conn {
    int fd;
    Clock::time_point opened;
    std::optional<Clock::duration> closedAfter;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < kAll; ++i) {
    const int fd = ConnectLoopback(e.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    conns.push_back({fd, Clock::now(), std::nullopt});
  }
  const auto start = Clock::now();
  const std::string header = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
  int open = kAll, scrapes = 0, probes = 0;
  for (size_t sent = 0; open > 0 && Clock::now() - start < 12s; ++sent) {
    for (int i = 0; i < kAll; ++i) {
      Conn& c = conns[i];
      if (c.closedAfter) continue;
      if (i >= kIdle) (void)::send(c.fd, header.data() + sent % header.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (closedByServer(c.fd)) {
        c.closedAfter = Clock::now() - c.opened;
        --open;
      }
    }
    // While all of them are still held, the endpoints answer.
    if (Clock::now() - start < 3s) {
      auto h = HttpDo(e.port, "GET", "/healthz", {}, "", 5s);
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_EQ(h->body, "ok\n");
      ++probes;
      auto m = HttpDo(e.port, "GET", "/metrics", {}, "", 5s);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->status, 200);
      EXPECT_NE(m->body.find("\nvantrel_up 0\n"), std::string::npos);
      ++scrapes;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (const Conn& c : conns) ::close(c.fd);
  EXPECT_GE(probes, 3);
  EXPECT_GE(scrapes, 3);
  EXPECT_EQ(open, 0) << "hostile connections still open 12 s after they were made";
  int early = 0, late = 0;
  for (const Conn& c : conns) {
    if (!c.closedAfter) continue;
    early += *c.closedAfter < 4s;  // cut before their time: not the header limit
    late += *c.closedAfter > 10s;
  }
  EXPECT_EQ(early, 0);
  EXPECT_EQ(late, 0);

  // The server is whole: it answers, and it kept no memory for the clients.
  auto h = HttpDo(e.port, "GET", "/healthz");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->status, 200);
  const int64_t rssAfter = rssOf(e.proc->pid());
  EXPECT_LT(rssAfter - rssBefore, 100 << 20);
  stop(e);
}

// A header line of a megabyte is refused (431, or the connection closed)
// without harm; the server answers the next request as always.
TEST(HostileClients, MegabyteHeaderLineIsRefused) {
  Exporter e = startExporter();
  ASSERT_TRUE(e.proc);
  for (const char* target : {"/metrics", "/healthz"}) {
    SCOPED_TRACE(target);
    const int fd = ConnectLoopback(e.port, 10s);
    ASSERT_GE(fd, 0);
    const std::string request =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n";
    size_t off = 0;
    while (off < request.size()) {
      const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server stopped reading and closed: allowed
      off += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 100);
    }

    auto h = HttpDo(e.port, "GET", "/healthz");
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->body, "ok\n");
    auto m = HttpDo(e.port, "GET", "/metrics");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->status, 200);
  }
  EXPECT_FALSE(e.proc->Wait(0ms).has_value()) << "the exporter ended";
  stop(e);
}

}  // namespace
}  // namespace vantrel::e2e
