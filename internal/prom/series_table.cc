// Value pool, series rows, their indexes and order.
#include "internal/prom/series_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "internal/prom/exposition.h"

namespace vantrel::prom {
namespace {

uint64_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Whether a table of `slots` slots holding `n` entries needs to grow before
// one more is added (kept at most 70% full).
bool Full(size_t n, size_t slots) { return (n + 1) * 10 > slots * 7; }

// A probe compares an entry itself only when the slot's hash half agrees.
uint64_t SlotOf(uint32_t id, uint64_t hash) { return (hash & 0xffffffff00000000u) | (uint64_t(id) + 1); }

void Place(std::vector<uint64_t>& slots, uint32_t id, uint64_t hash) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = SlotOf(id, hash);
}

// Empties `v`, leaving room for a little more than it held. Growth by
// doubling can leave up to twice that; it would stay for good, since every
// publication refills the table. The headroom keeps a refill that is a bit
// larger from doubling it again.
template <typename V>
void Empty(V& v) {
  const size_t used = v.size();
  v.clear();
  if (v.capacity() > used + used / 4 + 64) {
    V fresh;
    fresh.reserve(used + used / 16);
    v.swap(fresh);
  }
}

}  // namespace

uint32_t SeriesTable::FindValue(std::string_view raw, uint64_t hash) const {
  if (value_slots_.empty()) return kNone;
  const size_t mask = value_slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = value_slots_[i];
    if (slot == 0) return kNone;
    if (SameHash(slot, hash) && Raw(Id(slot)) == raw) return Id(slot);
  }
}

uint32_t SeriesTable::AddValue(std::string_view raw, uint64_t hash) {
  if (Full(pool_.size(), value_slots_.size())) GrowValues();
  Value v{static_cast<uint32_t>(chars_.size()), static_cast<uint32_t>(raw.size()), 0};
  chars_.append(raw);
  AppendEscapedLabelValue(chars_, raw);
  v.text_len = static_cast<uint32_t>(chars_.size() - v.offset - v.raw_len);
  // Nothing escaped: the raw bytes serve as the text, the copy goes.
  if (v.text_len == v.raw_len) chars_.resize(v.offset + v.raw_len);
  const auto id = static_cast<uint32_t>(pool_.size());
  pool_.push_back(v);
  Place(value_slots_, id, hash);
  return id;
}

void SeriesTable::GrowValues() {
  std::vector<uint64_t> slots(value_slots_.empty() ? 16 : value_slots_.size() * 2, 0);
  for (uint32_t id = 0; id < pool_.size(); ++id) Place(slots, id, HashText(Raw(id)));
  value_slots_.swap(slots);
}

uint32_t SeriesTable::LookUp(size_t label, std::string_view raw, uint64_t& hash) const {
  if (last_[label] != kNone && Raw(last_[label]) == raw) return last_[label];
  hash = HashText(raw);
  const uint32_t id = FindValue(raw, hash);
  if (id != kNone) last_[label] = id;
  return id;
}

bool SeriesTable::FindIds(std::span<const std::string_view> values, uint32_t* ids) const {
  for (size_t i = 0; i < labels_; ++i) {
    uint64_t hash;
    ids[i] = LookUp(i, values[i], hash);
    if (ids[i] == kNone) return false;
  }
  return true;
}

uint64_t SeriesTable::HashIds(const uint32_t* ids) const {
  uint64_t h = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i < labels_; ++i) {
    h = (h ^ ids[i]) * 0xff51afd7ed558ccdu;
    h ^= h >> 32;
  }
  return h;
}

uint32_t SeriesTable::FindSeries(const uint32_t* ids, uint64_t hash) const {
  if (series_slots_.empty()) return kNone;
  const size_t mask = series_slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = series_slots_[i];
    if (slot == 0) return kNone;
    if (!SameHash(slot, hash)) continue;
    const uint32_t s = Id(slot);
    // A vector without labels has one series and no ids at all.
    if (labels_ == 0 || std::memcmp(ids_.data() + s * labels_, ids, labels_ * sizeof(uint32_t)) == 0) {
      return s;
    }
  }
}

void SeriesTable::GrowSeries() {
  std::vector<uint64_t> slots(series_slots_.empty() ? 16 : series_slots_.size() * 2, 0);
  for (uint32_t s = 0; s < values_.size(); ++s) Place(slots, s, HashIds(ids_.data() + s * labels_));
  series_slots_.swap(slots);
}

const double* SeriesTable::Find(std::span<const std::string_view> values) const {
  thread_local std::vector<uint32_t> ids;
  ids.resize(labels_);
  if (!FindIds(values, ids.data())) return nullptr;
  const uint32_t s = FindSeries(ids.data(), HashIds(ids.data()));
  return s == kNone ? nullptr : &values_[s];
}

double* SeriesTable::FindOrInsert(std::span<const std::string_view> values) {
  thread_local std::vector<uint32_t> ids;
  ids.resize(labels_);
  // A value not stored yet is added at once (a later label of the same
  // series then finds it), and makes the series a new one.
  bool fresh = false;
  for (size_t i = 0; i < labels_; ++i) {
    uint64_t hash;
    ids[i] = LookUp(i, values[i], hash);
    if (ids[i] == kNone) {
      ids[i] = last_[i] = AddValue(values[i], hash);
      fresh = true;
    }
  }
  const uint64_t hash = HashIds(ids.data());
  if (!fresh) {
    const uint32_t s = FindSeries(ids.data(), hash);
    if (s != kNone) return &values_[s];
  }

  if (Full(values_.size(), series_slots_.size())) GrowSeries();
  const auto s = static_cast<uint32_t>(values_.size());
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  for (uint32_t id : ids) text_bytes_ += pool_[id].text_len;
  values_.push_back(0);
  Place(series_slots_, s, hash);
  // Writers that go in label-value order keep the list sorted for free.
  if (sorted_ && !order_.empty() && Less(s, order_.back())) sorted_ = false;
  order_.push_back(s);
  return &values_[s];
}

bool SeriesTable::Less(uint32_t a, uint32_t b) const {
  const uint32_t* x = ids_.data() + a * labels_;
  const uint32_t* y = ids_.data() + b * labels_;
  for (size_t i = 0; i < labels_; ++i) {
    // Equal ids are equal values; different ids are different values.
    if (x[i] != y[i]) return Raw(x[i]) < Raw(y[i]);
  }
  return false;
}

void SeriesTable::Clear() {
  Empty(chars_);
  Empty(pool_);
  std::fill(value_slots_.begin(), value_slots_.end(), 0);
  std::fill(last_.begin(), last_.end(), kNone);
  Empty(ids_);
  Empty(values_);
  std::fill(series_slots_.begin(), series_slots_.end(), 0);
  Empty(order_);
  sorted_ = true;
  text_bytes_ = 0;
}

const std::vector<uint32_t>& SeriesTable::Sorted() {
  if (!sorted_) {
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return Less(a, b); });
    sorted_ = true;
  }
  return order_;
}

}  // namespace vantrel::prom
