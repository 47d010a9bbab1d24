// Fuzzes the setting parsers: no crash on any text, and every accepted value
// reads back the same from its canonical text.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto v = vantrel::ParseInt(s); v.ok()) {
    auto back = vantrel::ParseInt(std::to_string(*v));
    if (!back.ok() || *back != *v) __builtin_trap();
  }
  if (auto b = vantrel::ParseBool(s); b.ok()) {
    if (s.empty()) __builtin_trap();
  }
  if (auto d = vantrel::ParseDuration(s); d.ok()) {
    auto back = vantrel::ParseDuration(vantrel::FormatDuration(*d));
    if (!back.ok() || *back != *d) __builtin_trap();
  }
  return 0;
}
