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
    // form is one allocation freed with it.
    deflated_.clear();  // a failed earlier attempt may have left some
    pieces_.clear();
    std::vector<size_t> ends;
    ends.reserve(families_.size());
    pieces_.reserve(families_.size());
    // A stream of its own, freed on return: a thread that kept one after
    // compressing a whole exposition would keep its 256 KiB of tables
    // resident.
    DeflateStream stream;
    // Room for the pieces at their largest, so that the buffer never grows:
    // that large (as large as the text) it is mapped apart from the heap,
    // only the pages written become resident, and all of it goes back to
    // the system when the pieces are copied out at their size. A heap
    // buffer grown and freed here would stay resident until the next cycle.
    size_t room = 0;
    for (const Family& f : families_) room += stream.Bound(f.text.size());
    deflated_.reserve(room);
    for (const Family& f : families_) {
      stream.Append(deflated_, f.text);
      ends.push_back(deflated_.size());
      pieces_.push_back(Piece{{}, Crc32(f.text)});
    }
    deflated_.shrink_to_fit();
    size_t start = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      pieces_[i].deflated = std::string_view(deflated_).substr(start, ends[i] - start);
      start = ends[i];
    }
  });
  return pieces_;
}

}  // namespace vantrel::prom
