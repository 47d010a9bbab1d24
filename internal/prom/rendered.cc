// Ordering a published exposition and compressing it on demand.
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
    families_.push_back(std::move(f));
  }
}

const std::vector<Exposition::Piece>& Exposition::pieces() const {
  std::call_once(compressed_, [this] {
    // The pieces go into one buffer, so that the exposition's compressed
    // form is one allocation freed with it; exposition text shrinks about
    // tenfold, and the buffer grows if it shrinks less.
    deflated_.clear();  // a failed earlier attempt may have left some
    pieces_.clear();
    deflated_.reserve(text_bytes_ / 8 + 64);
    std::vector<size_t> ends;
    ends.reserve(families_.size());
    pieces_.reserve(families_.size());
    for (const Family& f : families_) {
      AppendDeflatePiece(deflated_, f.text);
      ends.push_back(deflated_.size());
      pieces_.push_back(Piece{{}, Crc32(f.text)});
    }
    if (deflated_.capacity() > deflated_.size() + deflated_.size() / 8) deflated_.shrink_to_fit();
    size_t start = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      pieces_[i].deflated = std::string_view(deflated_).substr(start, ends[i] - start);
      start = ends[i];
    }
  });
  return pieces_;
}

}  // namespace vantrel::prom
