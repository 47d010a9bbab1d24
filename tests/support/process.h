// End-to-end test helpers: start a built program with a given environment
// and arguments, read its standard output line by line as it comes, send it
// signals, wait for its exit with a deadline; and find the built programs,
// the emulator they run under in a cross build, and a free loopback port.
//
//   auto p = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"),
//                                {"-config", path}, {"VTRL_HMC_HOST=h"});
//   ASSERT_TRUE(p.ok()) << p.error().message();
//   auto line = (*p)->WaitForLine("HTTP server started", 10s);
//   (*p)->Signal(SIGTERM);
//   auto st = (*p)->Wait(15s);  // nullopt if still running
//   EXPECT_EQ(st->code, 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::e2e {

struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int code = 0;
  int signal = 0;
};

class Process {
 public:
  // Starts `path` with `args` (without the program name) and exactly the
  // variables of `env` ("NAME=value"; nothing is inherited). Standard input
  // is /dev/null; standard output and error are captured. The child starts
  // with default signal handling and no blocked signals.
  static Result<std::unique_ptr<Process>> Start(const std::string& path, const std::vector<std::string>& args,
                                                const std::vector<std::string>& env);

  // Kills the program (SIGKILL) if it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  Status Signal(int sig);

  // Waits up to `timeout` for the exit; nullopt while it still runs. After
  // an exit, the captured output is complete.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // The complete lines of standard output so far, without line feeds.
  std::vector<std::string> StdoutLines() const;

  // Waits up to `timeout` for a complete standard-output line containing
  // `needle`, counting from the line after the one the previous call
  // returned; nullopt on timeout or when the output ends first.
  std::optional<std::string> WaitForLine(std::string_view needle, std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void readLoop(int fd, std::string* out, bool* closed);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  size_t nextLine_ = 0;  // for WaitForLine
  std::thread outReader_, errReader_;
};

// The path of a program built in this build tree, from VANTREL_BUILD_DIR
// (for example "cmd/vantrel/vantrel").
std::string ProgramPath(std::string_view relative);

// The command that runs the programs of this build tree: none natively,
// qemu-user in a cross build ("/usr/bin/qemu-ppc64le -L /"). Start() puts it
// before every program under VANTREL_BUILD_DIR.
std::vector<std::string> Emulator();

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

}  // namespace vantrel::e2e
