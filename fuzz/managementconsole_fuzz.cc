// Fuzzes the ManagementConsole reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/hmc/managementconsole.h"

// Parses the bytes and, on success, traps if one of the three texts still begins or ends with a
// space; empty texts are skipped because they have no front or back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vantrel::hmc::parseManagementConsoleFeed(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) {
    // Texts come out trimmed.
    for (const std::string* s : {&r->Name, &r->Version, &r->ServicePackName}) {
      if (!s->empty() && (s->front() == ' ' || s->back() == ' ')) __builtin_trap();
    }
  }
  return 0;
}
