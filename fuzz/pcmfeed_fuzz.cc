// Fuzzes the processed-metrics feed reader and the link it chooses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hmc/pcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto link = vantrel::hmc::latestJSONLink(std::string_view(reinterpret_cast<const char*>(data), size));
  if (link.ok()) {
    auto uri = vantrel::hmc::requestURI(*link);
    if (uri.ok() && (uri->empty() || (*uri)[0] != '/')) __builtin_trap();
  }
  return 0;
}
