// Fuzzes the managed-system processed-metrics document reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hmc/pcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vantrel::hmc::parseProcessedMetrics(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok() && r->has_value()) {
    // VLAN lists come out ascending and distinct.
    for (const auto& v : (*r)->VIOS) {
      for (const auto& sea : v.Shared) {
        for (size_t i = 1; i < sea.VLANs.size(); ++i) {
          if (sea.VLANs[i - 1] >= sea.VLANs[i]) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
