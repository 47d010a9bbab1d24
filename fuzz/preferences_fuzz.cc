// Fuzzes the PCM preferences reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hmc/preferences.h"

// Parses the bytes and drops the result, so an error is as good an outcome as a value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vantrel::hmc::parsePCMPreferences(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
