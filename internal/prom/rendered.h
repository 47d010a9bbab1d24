// A published exposition: the text of each published family, rendered once
// from a cycle's records, and each text compressed once into a joinable
// deflate piece. Immutable once made; scrapes share it through a
// shared_ptr, so it is freed when the last scrape using it ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::prom {

// One family's whole text: its HELP and TYPE lines and its series lines.
struct FamilyText {
  std::string name;
  std::string text;
};

class Exposition {
 public:
  struct Family {
    std::string name;
    std::string text;
    std::string deflated;  // DeflatePiece(text)
    uint32_t crc;          // Crc32(text)
  };

  // Families with an empty text are left out (an empty vector shows
  // nothing); the rest are kept in name order.
  explicit Exposition(std::vector<FamilyText> families);
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  const std::vector<Family>& families() const { return families_; }
  // The bytes of all texts together.
  size_t text_bytes() const { return text_bytes_; }

 private:
  std::vector<Family> families_;
  size_t text_bytes_ = 0;
};

}  // namespace vantrel::prom
