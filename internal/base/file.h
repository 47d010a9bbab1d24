// Whole-file reads with the system's error worded the way our messages are:
// "open /etc/x: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vantrel {

// "op path: reason", the reason being strerror(errnum) with a lower-case
// first letter.
Error SysError(std::string_view op, std::string_view path, int errnum);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

}  // namespace vantrel
