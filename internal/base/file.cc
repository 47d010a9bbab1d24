/*
 * Reads a whole file through the POSIX calls into a string, and turns a failed open or read into
 * an Error that carries the operation, the path and the system's reason.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"

namespace vantrel {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(std::string(op) + " " + std::string(path) + ": " + SystemMessage(errnum));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the value left by read() is kept first.
      const int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vantrel
