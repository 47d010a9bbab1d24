// Ordering and compressing a published exposition.
#include "internal/prom/rendered.h"

#include <algorithm>

#include "internal/prom/deflate.h"

namespace vantrel::prom {

Exposition::Exposition(std::vector<FamilyText> families) {
  std::stable_sort(families.begin(), families.end(),
                   [](const FamilyText& a, const FamilyText& b) { return a.name < b.name; });
  families_.reserve(families.size());
  for (FamilyText& f : families) {
    if (f.text.empty()) continue;
    text_bytes_ += f.text.size();
    std::string deflated = DeflatePiece(f.text);
    const uint32_t crc = Crc32(f.text);
    families_.push_back(Family{std::move(f.name), std::move(f.text), std::move(deflated), crc});
  }
}

}  // namespace vantrel::prom
