// Fuzzes the LPAR processed-metrics document reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hmc/pcm.h"

// Any bytes, even none, go in with the fixed "L-1"; a value and an error both count as a pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vantrel::hmc::parseLPARProcessedMetrics(
      std::string_view(reinterpret_cast<const char*>(data), size), "L-1");
  (void)r;
  return 0;
}
