// The running exporter against hostile HTTP clients: a table of cases of
// connections that send nothing or dribble their header, and a request with a
// header line of a megabyte. Scrapes and probes are answered meanwhile, every
// hostile connection is cut by the header time limit, and the server is
// unharmed.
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

#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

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

constexpr char kSecret[] = "pw-S3cr3t-in-file";

// The exporter with a closed HMC port (its cycles fail at once, nothing
// leaves the machine) and its password in a file, started with the soft
// descriptor limit systemd gives a service by default, 1024: the 600
// connections of the largest case must fit in it.
class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    passwordFile_ = dir_.Write("password", std::string(kSecret) + "\n");
  }

  Exporter start() {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit service = saved;
    service.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    setrlimit(RLIMIT_NOFILE, &service);
    Exporter e = StartExporter({"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=hscroot",
                                "VTRL_HMC_PASSWORD_FILE=" + passwordFile_});
    setrlimit(RLIMIT_NOFILE, &saved);
    return e;
  }

  // A clean stop that logs its way out and leaks the password nowhere.
  void stop(Exporter& e) {
    StopExporter(e);
    EXPECT_NE(e.proc->Stdout().find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << e.proc->Stdout();
    EXPECT_EQ(e.proc->Stdout().find(kSecret), std::string::npos);
    EXPECT_EQ(e.proc->Stderr().find(kSecret), std::string::npos);
  }

  TempDir dir_;
  std::string passwordFile_;
};

// Whether the server has closed the connection (end of stream or reset).
bool closedByServer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Clients that hold connections open without completing a header: `idle`
// ones send nothing, `slow` ones dribble `header` one byte per round. While
// they are held, the endpoints answer; each of them is cut by the 5 s header
// limit, not before 4 s and not after `cutBy`; the server keeps no memory
// for them.
struct hostileCase {
  const char* name;
  int idle;
  int slow;
  std::string header;
  Clock::duration round;        // pause between rounds
  int probeEvery;               // probe the endpoints every n rounds...
  Clock::duration probeWhile;   // ...while the clients are surely held
  bool scrape;                  // /metrics as well as /healthz
  int minProbes;
  Clock::duration giveUp;       // every client cut by then
  Clock::duration cutBy;
};

TEST_F(HostileClients, IdleAndSlowHeadersAreCutByTheLimitWhileTheEndpointsAnswer) {
  const std::vector<hostileCase> cases = {
      {"slow headers", 0, 100, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 'a'), 50ms, 10,
       4s, false, 1, 10s, 8s},
      {"idle and slow", 500, 100, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a'), 200ms, 1,
       3s, true, 3, 12s, 10s},
  };
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < 2048) {
    fds.rlim_cur = std::min<rlim_t>(2048, fds.rlim_max);
    setrlimit(RLIMIT_NOFILE, &fds);
  }
  for (const hostileCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    Exporter e = start();
    ASSERT_TRUE(e.proc);
    const int64_t rssBefore = rssOf(e.proc->pid());

    const int all = hc.idle + hc.slow;
    struct Conn {
      int fd;
      Clock::time_point opened;
      std::optional<Clock::duration> closedAfter;
    };
    std::vector<Conn> conns;
    for (int i = 0; i < all; ++i) {
      const int fd = ConnectLoopback(e.port);
      ASSERT_GE(fd, 0) << "connection " << i;
      conns.push_back({fd, Clock::now(), std::nullopt});
    }
    const auto start = Clock::now();
    int open = all, probes = 0;
    for (size_t sent = 0; open > 0 && Clock::now() - start < hc.giveUp;) {
      for (int i = 0; i < all; ++i) {
        Conn& c = conns[i];
        if (c.closedAfter) continue;
        if (i >= hc.idle) (void)::send(c.fd, hc.header.data() + sent % hc.header.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (closedByServer(c.fd)) {
          c.closedAfter = Clock::now() - c.opened;
          --open;
        }
      }
      ++sent;
      if (sent % hc.probeEvery == 0 && Clock::now() - start < hc.probeWhile) {
        auto h = HttpDo(e.port, "GET", "/healthz", {}, "", 5s);
        ASSERT_TRUE(h.ok()) << h.error().message();
        EXPECT_EQ(h->body, "ok\n");
        if (hc.scrape) {
          auto m = HttpDo(e.port, "GET", "/metrics", {}, "", 5s);
          ASSERT_TRUE(m.ok()) << m.error().message();
          EXPECT_EQ(m->status, 200);
          EXPECT_NE(m->body.find("\nvantrel_up 0\n"), std::string::npos);
        }
        ++probes;
      }
      std::this_thread::sleep_for(hc.round);
    }
    for (const Conn& c : conns) ::close(c.fd);
    EXPECT_GE(probes, hc.minProbes);
    EXPECT_EQ(open, 0) << "hostile connections still open after " << (hc.giveUp / 1s) << " s";
    for (int i = 0; i < all; ++i) {
      if (!conns[i].closedAfter) continue;
      // Cut by the 5 s limit: not early, and not much later.
      EXPECT_GE(*conns[i].closedAfter, 4s) << "client " << i;
      EXPECT_LE(*conns[i].closedAfter, hc.cutBy) << "client " << i;
    }

    // The server is whole: it answers, and it kept no memory for the clients.
    auto h = HttpDo(e.port, "GET", "/healthz");
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->status, 200);
    const int64_t rssAfter = rssOf(e.proc->pid());
    EXPECT_LT(rssAfter - rssBefore, 100 << 20);
    stop(e);
  }
}

// A header line of a megabyte is refused (431, or the connection closed)
// without harm; the server answers the next request as always.
TEST_F(HostileClients, MegabyteHeaderLineIsRefused) {
  Exporter e = start();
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
