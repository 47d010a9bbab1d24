// The running exporter: its endpoints, signals and shutdown, on the built
// program. Slow clients are in hostile_clients_test.cc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/hmcsim/simulator.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kSecret = "pw-S3cr3t-in-file";

// Starts the exporter with a working configuration (password from a file)
// and extra `args`, and waits until it answers /healthz.
Exporter startExporter(const std::vector<std::string>& args, const std::string& passwordFile) {
  // A closed loopback port: the collector's logon fails at once and no
  // traffic leaves the machine.
  Exporter e = StartExporter({"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=hscroot",
                              "VTRL_HMC_PASSWORD_FILE=" + passwordFile},
                             args);
  if (e.proc) {
    EXPECT_TRUE(e.proc->WaitForLine("msg=\"HTTP server started\"", 10s).has_value()) << e.proc->Stdout();
  }
  return e;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    passwordFile_ = dir_.Write("password", std::string(kSecret) + "\n");
  }

  // Stops the exporter with SIGTERM and checks a clean end; a second signal
  // right after the first is absorbed.
  void stop(Exporter& e, bool twice = false) {
    StopExporter(e, twice);
    EXPECT_NE(e.proc->Stdout().find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << e.proc->Stdout();
    EXPECT_EQ(e.proc->Stdout().find(kSecret), std::string::npos);
    EXPECT_EQ(e.proc->Stderr().find(kSecret), std::string::npos);
  }

  TempDir dir_;
  std::string passwordFile_;
};

TEST_F(ServeTest, EndpointsAndCleanStop) {
  // Positional arguments after the flags are ignored, flags among them too.
  Exporter e = startExporter({"serve", "-nope", "--", "x"}, passwordFile_);
  ASSERT_TRUE(e.proc);
  // The collector starts first, so its logon warning may come before this line.
  std::optional<std::string> started;
  for (const auto& line : e.proc->StdoutLines()) {
    if (line.find("msg=\"HTTP server started\"") != std::string::npos) started = line;
  }
  ASSERT_TRUE(started.has_value()) << e.proc->Stdout();
  EXPECT_NE(started->find("level=INFO msg=\"HTTP server started\" addr=127.0.0.1:" + std::to_string(e.port) +
                          " hmc=127.0.0.1"),
            std::string::npos)
      << *started;

  for (const char* method : {"GET", "POST"}) {
    auto a = HttpDo(e.port, method, "/healthz", {}, method[0] == 'P' ? "payload" : "");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, 200) << method;
    EXPECT_EQ(a->body, "ok\n");
  }
  for (const char* path : {"/healthz/", "/"}) {
    auto a = HttpDo(e.port, "GET", path);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, 404) << path;
  }
  auto m = HttpDo(e.port, "GET", "/metrics");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m->body.find("\nvantrel_exporter_build_info{"), std::string::npos);
  EXPECT_EQ(m->body.find(kSecret), std::string::npos);
  auto gz = HttpDo(e.port, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz.ok()) << gz.error().message();
  EXPECT_EQ(gz->headers["content-encoding"], "gzip");
  EXPECT_EQ(gz->body.substr(0, 2), "\x1f\x8b");

  stop(e, /*twice=*/true);
}

// A listening loopback socket that never accepts: whatever connects to it
// waits.
struct silentListener {
  silentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~silentListener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// An exporter that cannot listen, or is told a malformed address, exits
// with status 1 before it sends anything to the HMC: a service manager that
// restarts it costs no logon.
TEST_F(ServeTest, ListenFailureExitsWithStatus1BeforeAnyHMCRequest) {
  hmcsim::SimulatorOptions so;
  so.password = "pw-S3cr3t-in-variable";
  hmcsim::Simulator hmc(so);
  ASSERT_TRUE(hmc.Start().ok());
  silentListener taken;
  ASSERT_NE(taken.port, 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(taken.port);
  const struct {
    std::string listen, line;
  } cases[] = {
      {inUse, "level=ERROR msg=\"HTTP server stopped with error\" err=\"listen tcp " + inUse +
                  ": bind: address already in use\""},
      {"9876", "level=ERROR msg=\"invalid configuration\" err=\"VTRL_LISTEN_ADDR must be host:port"},
      {"localhost", "level=ERROR msg=\"invalid configuration\" err=\"VTRL_LISTEN_ADDR must be host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto p = Process::Start(ProgramPath("cmd/vantrel/vantrel"), {},
                            {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + std::to_string(hmc.Port()),
                             "VTRL_HMC_USER=hscroot", "VTRL_HMC_PASSWORD=pw-S3cr3t-in-variable",
                             "VTRL_INSECURE_SKIP_VERIFY=true", "VTRL_LISTEN_ADDR=" + c.listen});
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto st = (*p)->Wait(20s);
    ASSERT_TRUE(st.has_value()) << (*p)->Stdout();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1);
    EXPECT_NE((*p)->Stdout().find(c.line), std::string::npos) << (*p)->Stdout();
    EXPECT_EQ((*p)->Stdout().find("HTTP server started"), std::string::npos);
    EXPECT_EQ((*p)->Stdout().find("pw-S3cr3t-in-variable"), std::string::npos);
    EXPECT_EQ(hmc.GetCounters().tls_handshakes, 0);
  }
}

// Before any HMC answer, the error counter already has a series at 0 for
// every operation it counts, so that increase() sees the first failure.
TEST_F(ServeTest, FirstScrapeCountsEveryOperationFromZero) {
  // The logon waits on an HMC that never answers, so nothing fails yet.
  silentListener hmc;
  ASSERT_NE(hmc.port, 0);
  Exporter e = StartExporter({"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + std::to_string(hmc.port),
                              "VTRL_HMC_USER=hscroot", "VTRL_HMC_PASSWORD_FILE=" + passwordFile_});
  ASSERT_TRUE(e.proc);
  auto m = HttpDo(e.port, "GET", "/metrics");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_NE(m->body.find("# TYPE vantrel_errors_total counter\n"
                         "vantrel_errors_total{operation=\"hmc_info\"} 0\n"
                         "vantrel_errors_total{operation=\"list_lpars\"} 0\n"
                         "vantrel_errors_total{operation=\"list_systems\"} 0\n"
                         "vantrel_errors_total{operation=\"logoff\"} 0\n"
                         "vantrel_errors_total{operation=\"logon\"} 0\n"
                         "vantrel_errors_total{operation=\"lpar_pcm\"} 0\n"
                         "vantrel_errors_total{operation=\"system_energy\"} 0\n"
                         "vantrel_errors_total{operation=\"system_pcm\"} 0\n"
                         "# "),
            std::string::npos)
      << m->body;
  stop(e);
  // A stop while the first logon waits is no failure of the HMC's.
  EXPECT_EQ(e.proc->Stdout().find("session setup failed"), std::string::npos) << e.proc->Stdout();
}

// Port 0 asks the system for a free port: the start line names the port
// bound, which serves.
TEST_F(ServeTest, PortZeroLogsThePortBound) {
  auto p = Process::Start(ProgramPath("cmd/vantrel/vantrel"), {},
                          {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=hscroot",
                           "VTRL_HMC_PASSWORD_FILE=" + passwordFile_, "VTRL_LISTEN_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::optional<std::string> line = (*p)->WaitForLine("msg=\"HTTP server started\"", 10s);
  ASSERT_TRUE(line.has_value()) << (*p)->Stdout();
  const std::string prefix = "addr=127.0.0.1:";
  const size_t at = line->find(prefix);
  ASSERT_NE(at, std::string::npos) << *line;
  const int port = std::atoi(line->c_str() + at + prefix.size());
  ASSERT_GT(port, 0) << *line;
  auto health = HttpDo(static_cast<uint16_t>(port), "GET", "/healthz");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
  auto st = (*p)->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace vantrel::e2e
