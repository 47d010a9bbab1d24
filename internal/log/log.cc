/*
 * Turns a message and its attributes into a single text line and hands it to a writer function.
 * Log tests the level first, then builds the whole line before it takes the mutex, so threads
 * format in parallel and wait only for the writer call. Level, mutex and writer live in one shared
 * block, so copies of a Logger filter and serialise together.
 */
#include "internal/log/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <mutex>

#include "internal/base/text.h"

namespace vantrel::log {

namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A byte that does not decode comes back as kRuneError with size 1. The size test matters
    // because a real U+FFFD in the text is three bytes long and is not an error. A backslash alone
    // does not force quotes.
    if ((d.rune == kRuneError && d.size == 1) || d.rune == '"' || d.rune == '=' ||
        IsSpaceRune(d.rune) || !IsPrintRune(d.rune)) {
      return true;
    }
    s.remove_prefix(d.size);
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    AppendQuoted(out, v);
  } else {
    out.append(v);
  }
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Before 1970 the remainder is negative: -1 ms gives secs 0 and millis -1, which this turns into
  // secs -1 and millis 999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  char frac[8];
  snprintf(frac, sizeof frac, ".%03ld", millis);
  out += frac;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off first so that it appears once, before the hours. An offset of -9000 s
    // gives a = 9000, hours 2 and minutes 150 % 60 = 30, written as -02:30.
    const long a = off < 0 ? -off : off;
    char zone[32];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += zone;
  }
}

// Each level as the setting spells it and as a line writes it, in the
// enum's order.
struct LevelNames {
  Level level;
  std::string_view setting;
  const char* written;
};
constexpr LevelNames kLevels[] = {{Level::kDebug, "debug", "DEBUG"},
                                  {Level::kInfo, "info", "INFO"},
                                  {Level::kWarn, "warn", "WARN"},
                                  {Level::kError, "error", "ERROR"}};

// namesOf indexes the table by the enum's value without searching, so an entry out of order would
// give a level another level's name. This stops the build instead.
static_assert([] {
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (static_cast<size_t>(kLevels[i].level) != i) return false;
  }
  return true;
}());

const LevelNames& namesOf(Level l) { return kLevels[static_cast<size_t>(l)]; }

}  // namespace

std::string_view LevelSetting(Level level) { return namesOf(level).setting; }

Result<Level> ParseLevel(std::string_view text) {
  // The match is exact: no case folding and no trimming.
  for (const LevelNames& n : kLevels) {
    if (text == n.setting) return n.level;
  }
  return Error("unknown log level " + Quote(text) + " (debug, info, warn or error)");
}

Attr::Attr(std::string_view k, double v) : key(k) {
  if (std::isnan(v)) {
    value = "NaN";
  } else if (std::isinf(v)) {
    value = v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale. It adds no terminating zero, so r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, r.ptr);
  }
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(128);
  line += "time=";
  appendTime(line, t);
  line += " level=";
  line += namesOf(level).written;
  line += " msg=";
  appendValue(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line += a.key;
    line.push_back('=');
    appendValue(line, a.value);
  }
  line.push_back('\n');
  return line;
}

struct Logger::Shared {
  std::atomic<Level> level{Level::kInfo};
  std::mutex mu;
  Writer writer;
};

Logger::Logger()
    : Logger([](std::string_view line) {
        // One write per line; a short write is finished before the lock is released.
        while (!line.empty()) {
          const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
          if (n <= 0) return;
          line.remove_prefix(static_cast<size_t>(n));
        }
      }) {}

Logger::Logger(Writer writer) : shared_(std::make_shared<Shared>()) {
  shared_->writer = std::move(writer);
}

// Relaxed order is enough because the level guards no other data.
void Logger::SetLevel(Level level) const { shared_->level.store(level, std::memory_order_relaxed); }

bool Logger::Enabled(Level level) const {
  return level >= shared_->level.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // The attributes are already strings by now, so a dropped line saves the clock read and the
  // layout but not their conversion.
  if (!Enabled(level)) return;
  const std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  // The mutex is not recursive, so a writer must not log through this logger or a copy of it.
  std::lock_guard lock(shared_->mu);
  shared_->writer(line);
}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::kDebug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::kInfo, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::kWarn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::kError, msg, attrs);
}

}  // namespace vantrel::log
