// Ordering a published exposition and compressing it on demand.
#include "internal/prom/rendered.h"

#include <malloc.h>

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
  bool first = false;
  std::call_once(compressed_, [this, &first] {
    first = true;
    // The pieces go into one buffer, so that the exposition's compressed
    // form is one allocation freed with it; exposition text shrinks about
    // tenfold, and the buffer grows if it shrinks less.
    deflated_.clear();  // a failed earlier attempt may have left some
    pieces_.clear();
    deflated_.reserve(text_bytes_ / 8 + 64);
    std::vector<size_t> ends;
    ends.reserve(families_.size());
    pieces_.reserve(families_.size());
    // A stream of its own, freed on return: a thread that kept one after
    // compressing a whole exposition would keep its 256 KiB of tables
    // resident.
    DeflateStream stream;
    for (const Family& f : families_) {
      stream.Append(deflated_, f.text);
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
  // The stream's tables and the buffer the pieces grew in are freed by now,
  // often in the middle of this thread's heap, where they would stay
  // resident until the next cycle hands pages back.
  if (first) malloc_trim(0);
  return pieces_;
}

}  // namespace vantrel::prom
