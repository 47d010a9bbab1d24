/*
 * Runs a program as a child process and collects its output while the test goes on. Start spawns
 * it with two pipes, and a thread for each pipe appends what arrives to a string under `mu_` and
 * wakes WaitForLine through `cv_`. Wait reaps the child, records `status_` and joins the threads,
 * after which Signal refuses to act. `status_` is not guarded by the mutex, so Signal, Wait and
 * destruction belong on one thread.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vantrel::e2e {

namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// The pointers lead into the strings of `v`, which must outlive the result unchanged. The closing
// null ends the list for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::string& path, const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of other programs spawned meanwhile, whose copy of a
  // write end would hold off the end of the output. The duplicates made below as 1 and 2 do not
  // inherit the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return sysError("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return sysError("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so a test that ignores SIGPIPE would otherwise
  // pass that on to the program.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A program of a cross build runs under its emulator.
  std::vector<std::string> argv = path.starts_with(ProgramPath("")) ? Emulator() : std::vector<std::string>{};
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  // Taken only when argv is complete, since growing the vector could move the strings.
  auto cArgs = cStrings(argv);
  auto cEnv = cStrings(env);
  std::unique_ptr<Process> p(new Process());
  const int rc = posix_spawn(&p->pid_, argv[0].c_str(), &actions, &attr, cArgs.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error number instead of setting errno. The parent's write ends are
  // closed by now, so the readers see the end of the output once the child's side closes.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // Keeps the destructor from signalling a process that was never started.
    p->pid_ = -1;
    return Error("spawn " + path + ": " + std::strerror(rc));
  }
  // The threads keep a plain pointer: the object stays at its heap address when the unique_ptr
  // moves, and the destructor joins them before the members go.
  Process* raw = p.get();
  p->outReader_ = std::thread([raw, fd = outPipe[0]] { raw->readLoop(fd, &raw->out_, &raw->outClosed_); });
  p->errReader_ = std::thread([raw, fd = errPipe[0]] { raw->readLoop(fd, &raw->err_, &raw->errClosed_); });
  return p;
}

void Process::readLoop(int fd, std::string* out, bool* closed) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read() returns, so a silent program does not block those who want the
    // output so far.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      *closed = true;
      cv_.notify_all();
      break;
    }
    out->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

Process::~Process() {
  // The kill comes before the joins, because the readers run until the pipes close. A child
  // already reaped is left alone, as its pid may have been reused.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

Status Process::Signal(int sig) {
  if (status_) return Error("process has exited");
  if (::kill(pid_, sig) != 0) return sysError("kill");
  return Ok();
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Polled without blocking every 5 ms, so a timeout of zero still checks once. An error such as
    // a missing child gives nullopt too.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus es;
      es.exited = WIFEXITED(st);
      // A program killed by SIGKILL yields exited false, code 0 and signal 9, so a code of 0 alone
      // does not prove a good exit.
      es.code = es.exited ? WEXITSTATUS(st) : 0;
      es.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      status_ = es;
      // The pipes close with the program, so the readers end now.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> Process::StdoutLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // A last line without its line feed is left out: "a\nb\nc" gives "a" and "b".
  for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out_.substr(start, nl - start));
  }
  return lines;
}

std::optional<std::string> Process::WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // Lines that do not match are used up as well. With "a\nbc\nd" and the needle "b", nextLine_
    // goes from 0 to 2 to 5 and "bc" is returned; the next call starts at "d".
    for (size_t nl; (nl = out_.find('\n', nextLine_)) != std::string::npos;) {
      std::string line = out_.substr(nextLine_, nl - nextLine_);
      nextLine_ = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    // Tested after the scan, so lines that came just before the end are still found.
    if (outClosed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A complete line that arrived right at the deadline gets one more scan.
      if (out_.find('\n', nextLine_) == std::string::npos) return std::nullopt;
    }
  }
}

std::string ProgramPath(std::string_view relative) {
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
  // ProgramPath("") is the build directory with its slash, the prefix by which Start recognizes
  // programs that need the emulator.
  return std::string(dir != nullptr ? dir : ".") + "/" + std::string(relative);
}

std::vector<std::string> Emulator() {
  std::vector<std::string> words;
  std::istringstream in(VANTREL_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0, which lets the kernel choose one; getsockname then reads it back. The socket
  // is closed before returning, so another process may take the port first. A result of 0 means
  // failure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace vantrel::e2e
