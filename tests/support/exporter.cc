/*
 * Runs the built exporter as a child process for tests, and looks up the source tree, build
 * settings and promtool's verdict on a scrape. StartExporter picks a port, spawns the program and
 * polls it; the Exporter it returns carries port and process on to StopExporter. Both report
 * through gtest, and a failed start leaves `proc` empty, so callers check it before stopping.
 */
#include "tests/support/exporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/http.h"

namespace vantrel::e2e {

using namespace std::chrono_literals;

std::string SourceDir() {
  if (const char* dir = std::getenv("VANTREL_SOURCE_DIR")) return dir;
  const std::string file = __FILE__;
  // Cuts at the last "/tests/": /src/tests/support/exporter.cc gives /src.
  return file.substr(0, file.rfind("/tests/"));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BuildSetting(const std::string& name) {
  std::istringstream in(ReadFile(ProgramPath("CMakeCache.txt")));
  for (std::string line; std::getline(in, line);) {
    // NAME:TYPE=VALUE
    if (!line.starts_with(name + ":")) continue;
    // Splits at the first '=', so FLAGS:STRING=-DA=1 yields -DA=1.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) return line.substr(eq + 1);
  }
  return "";
}

std::pair<int, std::string> Promtool(const std::string& exposition) {
  // A writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/vantrel-e2e-scrape-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  const bool written = write(fd, exposition.data(), exposition.size()) == static_cast<ssize_t>(exposition.size());
  close(fd);
  if (!written) return {-1, "write failed"};
  FILE* p = popen((std::string("promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  // Reads to end of file before pclose, so output longer than one buffer is kept whole.
  for (size_t n; p != nullptr && (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int status = p == nullptr ? -1 : pclose(p);
  unlink(path);
  // A promtool killed by a signal has no exit code and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Exporter StartExporter(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  Exporter e;
  e.port = FreePort();
  std::vector<std::string> all = env;
  all.push_back("VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(e.port));
  auto p = Process::Start(ProgramPath("cmd/vantrel/vantrel"), args, all);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return e;
  e.proc = std::move(*p);
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    // Any HTTP answer ends the wait, whatever its status.
    if (HttpDo(e.port, "GET", "/healthz").ok()) break;
  }
  return e;
}

void StopExporter(Exporter& e, bool twice) {
  ASSERT_TRUE(e.proc->Signal(SIGTERM).ok());
  // The result is dropped because the first signal may already have ended the process.
  if (twice) (void)e.proc->Signal(SIGINT);
  auto st = e.proc->Wait(20s);
  ASSERT_TRUE(st.has_value()) << "did not stop";
  EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
  EXPECT_EQ(st->code, 0) << e.proc->Stderr();
}

}  // namespace vantrel::e2e
