// A published exposition: the text of each published family, rendered once
// from a cycle's records. Immutable once made; scrapes share it through a
// shared_ptr, so it is freed when the last scrape using it ends. Its gzip
// form is made by the first scrape that asks for gzip, not at publication:
// a publication nobody scrapes with gzip costs no compression.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::prom {

// One family's whole text: its HELP and TYPE lines and its series lines.
struct FamilyText {
  std::string name;
  std::string text;
};

class Exposition {
 public:
  using Family = FamilyText;
  // One family's text as a joinable deflate piece, and the text's CRC-32.
  struct Piece {
    std::string_view deflated;
    uint32_t crc;
  };

  // Families with an empty text are left out (an empty vector shows
  // nothing); the rest are kept in name order.
  explicit Exposition(std::vector<FamilyText> families);
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  const std::vector<Family>& families() const { return families_; }
  // The bytes of all texts together.
  size_t text_bytes() const { return text_bytes_; }
  // One piece per family, in the order of families(). The first call
  // compresses every family; calls at the same time wait for it rather
  // than compress again.
  const std::vector<Piece>& pieces() const;

 private:
  std::vector<Family> families_;
  size_t text_bytes_ = 0;
  mutable std::once_flag compressed_;
  mutable std::string deflated_;  // all pieces, one after the other
  mutable std::vector<Piece> pieces_;
};

}  // namespace vantrel::prom
