// The series of one vector, kept small: every distinct label value is stored
// once per vector (raw for lookups and order, escaped for the exposition),
// and a series is a row of value ids plus its number. Two open-addressing
// indexes find a value by its text and a series by its ids;
// an order list kept in label-value order serves the exposition. Emptying
// keeps room for as many entries as there were, since the next publication
// usually refills about as much, and no more. Not thread-safe: the owning
// family guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::prom {

class SeriesTable {
 public:
  explicit SeriesTable(size_t label_count) : labels_(label_count), last_(label_count, kNone) {}
  SeriesTable(const SeriesTable&) = delete;
  SeriesTable& operator=(const SeriesTable&) = delete;

  // The value of the series with these label values (valid UTF-8, one per
  // label), or nullptr. The pointer is good until the next insert or Clear.
  const double* Find(std::span<const std::string_view> values) const;
  // Like Find, but adds a missing series with value 0.
  double* FindOrInsert(std::span<const std::string_view> values);
  void Clear();
  size_t size() const { return values_.size(); }
  // The bytes of the escaped label values of all series together.
  size_t text_bytes() const { return text_bytes_; }

  // Every series index, in label-value order (tuples compared value by
  // value, bytewise).
  const std::vector<uint32_t>& Sorted();
  double value(uint32_t series) const { return values_[series]; }
  // The escaped text of the series' label `label`, ready for the exposition.
  std::string_view text(uint32_t series, size_t label) const {
    return Text(ids_[series * labels_ + label]);
  }

 private:
  struct Value {
    uint32_t offset;    // of the raw bytes in chars_; the escaped ones follow
                        // when they differ
    uint32_t raw_len;
    uint32_t text_len;  // equal to raw_len exactly when nothing is escaped
  };

  std::string_view Raw(uint32_t id) const {
    const Value& v = pool_[id];
    return {chars_.data() + v.offset, v.raw_len};
  }
  std::string_view Text(uint32_t id) const {
    const Value& v = pool_[id];
    const size_t at = v.offset + (v.text_len == v.raw_len ? 0 : v.raw_len);
    return {chars_.data() + at, v.text_len};
  }
  // An index slot: entry id + 1 in the low half (0 is empty), the high half
  // of the entry's hash in the high one.
  static uint32_t Id(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
  static bool SameHash(uint64_t slot, uint64_t hash) { return (slot >> 32) == (hash >> 32); }
  // The id of a value, or kNone; `hash` is the value's hash.
  uint32_t FindValue(std::string_view raw, uint64_t hash) const;
  uint32_t AddValue(std::string_view raw, uint64_t hash);
  // The id of label `label`'s value, from the last one looked up for that
  // label or from the index; kNone when not stored, `hash` then set to the
  // value's hash.
  uint32_t LookUp(size_t label, std::string_view raw, uint64_t& hash) const;
  // Looks up every value into `ids`; false when one is not stored.
  bool FindIds(std::span<const std::string_view> values, uint32_t* ids) const;
  uint32_t FindSeries(const uint32_t* ids, uint64_t hash) const;
  uint64_t HashIds(const uint32_t* ids) const;
  bool Less(uint32_t a, uint32_t b) const;
  void GrowValues();
  void GrowSeries();

  static constexpr uint32_t kNone = UINT32_MAX;

  const size_t labels_;
  // Values: their bytes, their entries (the id is the index) and their
  // index, its size a power of two or zero.
  std::string chars_;
  std::vector<Value> pool_;
  std::vector<uint64_t> value_slots_;
  // The last value looked up for each label: writers usually repeat the
  // leading values (the system, the partition) from one series to the next.
  // A hint only, so lookups that change it still count as reading.
  mutable std::vector<uint32_t> last_;
  // Series: the ids of series i are ids_[i * labels_ ...], its number
  // values_[i]; their index as for values.
  std::vector<uint32_t> ids_;
  std::vector<double> values_;
  std::vector<uint64_t> series_slots_;
  std::vector<uint32_t> order_;
  bool sorted_ = true;
  size_t text_bytes_ = 0;
};

}  // namespace vantrel::prom
