// Arena, index and order of a vector's series.
#include "internal/prom/series_table.h"

#include <algorithm>
#include <cstring>

namespace vantrel::prom {
namespace {

constexpr size_t kBlockSize = 64 * 1024;

bool KeyLess(const Series* a, const Series* b) { return a->key() < b->key(); }

}  // namespace

Series* SeriesTable::Find(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Series* s = slots_[i];
    if (s == nullptr) return nullptr;
    if (s->hash == hash && s->key() == key) return s;
  }
}

char* SeriesTable::Allocate(size_t n) {
  n = (n + 7) & ~size_t{7};
  if (n > left_) {
    const size_t size = std::max(kBlockSize, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  char* p = next_;
  next_ += n;
  left_ -= n;
  return p;
}

Series* SeriesTable::Insert(std::string_view key, uint64_t hash, std::string_view text) {
  if ((order_.size() + 1) * 10 > slots_.size() * 7) Grow();
  char* p = Allocate(sizeof(Series) + key.size() + text.size());
  auto* s = new (p) Series{hash, 0, static_cast<uint32_t>(key.size()),
                           static_cast<uint32_t>(text.size())};
  std::memcpy(p + sizeof(Series), key.data(), key.size());
  std::memcpy(p + sizeof(Series) + key.size(), text.data(), text.size());

  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != nullptr) i = (i + 1) & mask;
  slots_[i] = s;
  // Writers that go in key order (the usual publication) keep the list
  // sorted for free.
  if (sorted_ && !order_.empty() && KeyLess(s, order_.back())) sorted_ = false;
  order_.push_back(s);
  return s;
}

void SeriesTable::Grow() {
  std::vector<Series*> slots(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
  const size_t mask = slots.size() - 1;
  for (Series* s : order_) {
    size_t i = s->hash & mask;
    while (slots[i] != nullptr) i = (i + 1) & mask;
    slots[i] = s;
  }
  slots_.swap(slots);
}

void SeriesTable::Clear() {
  // The index keeps its size: the next publication usually refills it to
  // about the same count.
  std::fill(slots_.begin(), slots_.end(), nullptr);
  order_.clear();
  sorted_ = true;
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
}

const std::vector<Series*>& SeriesTable::Sorted() {
  if (!sorted_) {
    std::sort(order_.begin(), order_.end(), KeyLess);
    sorted_ = true;
  }
  return order_;
}

}  // namespace vantrel::prom
