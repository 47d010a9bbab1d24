// The structured log: one logfmt line per call on standard output,
//   time=2024-05-01T12:00:00.000+02:00 level=INFO msg="HTTP server started" addr=:9876
// local time with milliseconds and a numeric offset (Z for UTC), attributes
// in call order, values quoted only when they need it. Lines stay whole when
// several threads log at once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace vantrel::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn" or "error".
Result<Level> ParseLevel(std::string_view text);
// The level as ParseLevel reads it.
std::string_view LevelSetting(Level level);

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
};

// One whole line, with its line feed.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

class Logger {
 public:
  // Receives each whole line; called under the logger's lock.
  using Writer = std::function<void(std::string_view line)>;

  Logger();  // standard output
  explicit Logger(Writer writer);

  // Lines below `level` are dropped (INFO at first). Copies of a logger
  // share their level.
  void SetLevel(Level level) const;
  bool Enabled(Level level) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel::log
