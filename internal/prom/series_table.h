// The series of one vector: an arena holds each series' key and rendered
// text in one piece, an open-addressing index finds a series by key, and a
// list kept in key order serves the exposition. Emptying drops the arena and
// clears the index, so it costs next to nothing per series. Not thread-safe:
// the owning family guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vantrel::prom {

struct Series {
  uint64_t hash;
  double value;
  uint32_t key_len;
  uint32_t text_len;

  // The key orders series by their label values; the text is the series'
  // `name{labels} ` prefix of its exposition line.
  std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), key_len}; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(this + 1) + key_len, text_len};
  }
};

class SeriesTable {
 public:
  SeriesTable() = default;
  SeriesTable(const SeriesTable&) = delete;
  SeriesTable& operator=(const SeriesTable&) = delete;

  Series* Find(std::string_view key, uint64_t hash) const;
  // Adds a series that Find did not find, with value 0.
  Series* Insert(std::string_view key, uint64_t hash, std::string_view text);
  void Clear();
  size_t size() const { return order_.size(); }
  // Every series, in key order.
  const std::vector<Series*>& Sorted();

 private:
  void Grow();
  char* Allocate(size_t n);

  std::vector<Series*> slots_;  // capacity a power of two, or empty
  std::vector<Series*> order_;
  bool sorted_ = true;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace vantrel::prom
