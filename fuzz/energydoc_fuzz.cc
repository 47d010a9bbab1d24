// Fuzzes the energy document reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hmc/energy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vantrel::hmc::parseEnergyMetrics(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok() && r->has_value()) {
    // Every sensor comes from one of the three arrays.
    for (const auto& t : (*r)->Temperatures) {
      if (t.Kind != "inlet" && t.Kind != "cpu" && t.Kind != "baseboard") __builtin_trap();
    }
  }
  return 0;
}
