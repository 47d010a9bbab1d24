// A histogram vector: fixed bucket bounds, ordered label names, and its own
// text exposition (cumulative _bucket lines with "le", then _sum and _count,
// per series in label order). It depends on nothing of the registry, so any
// registry that renders live families at scrape time can serve it through
// Write and WriteBound.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::prom {

class Histogram {
 public:
  // `upper_bounds` strictly increasing and finite; the +Inf bucket is added.
  Histogram(std::string name, std::string help, std::vector<std::string> label_names,
            std::vector<double> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `v` in the series of `values` (created on first use). A call with
  // another number of values than label names is dropped.
  void Observe(std::span<const std::string_view> values, double v);
  void Observe(std::initializer_list<std::string_view> values, double v) {
    Observe(std::span<const std::string_view>(values.begin(), values.size()), v);
  }

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  // One series as it stands, nullopt when it does not exist.
  std::optional<Snapshot> Get(std::initializer_list<std::string_view> values) const;

  // Appends HELP, TYPE and every series' lines; nothing while it has no series.
  void Write(std::string& out) const;
  // At least the bytes Write appends now.
  size_t WriteBound() const;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

 private:
  struct Series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; +Inf last
    double sum = 0;
  };

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;
  const std::vector<std::string> bound_texts_;  // "0.005", ..., "+Inf"

  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Series> series_;
};

}  // namespace vantrel::prom
