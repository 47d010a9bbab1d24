/*
 * Sorts observations into buckets per series and renders them in the text format. Observe raises a
 * single bucket's count; Get and Write form the cumulative counts when they read, which keeps the
 * work of an observation small. The name, labels, bounds and bound texts are fixed at construction
 * and are read without a lock, while the series map is touched only under the mutex. The bucket
 * search needs the bounds in ascending order.
 */
#include "internal/prom/histogram.h"

#include <algorithm>
#include <limits>

#include "internal/base/text.h"
#include "internal/prom/exposition.h"

namespace vantrel::prom {
namespace {

// One text per slot of a series' counts, in the same order, so one index serves both: the bounds
// 0.01, 0.25 and 1 give four texts, "+Inf" last.
std::vector<std::string> boundTexts(const std::vector<double>& bounds) {
  std::vector<std::string> out;
  for (double b : bounds) out.push_back(FormatValue(b));
  out.push_back("+Inf");
  return out;
}

// The labels of one line: {a="x",b="y"} with `extra` (le="...") appended.
void appendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view le) {
  // A _sum or _count line of a histogram without labels gets no braces at all.
  if (names.empty() && le.empty()) return;
  out.push_back('{');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += names[i];
    out += "=\"";
    AppendEscapedLabelValue(out, values[i]);
    out.push_back('"');
  }
  if (!le.empty()) {
    // The comma is needed only when a label precedes "le"; without labels the result is {le="1"}.
    if (!names.empty()) out.push_back(',');
    out += "le=\"";
    out += le;
    out.push_back('"');
  }
  out.push_back('}');
}

}  // namespace

// The texts are made from the member `bounds_`, as the parameter has been moved from by then. This
// relies on `bounds_` being declared before `bound_texts_`.
Histogram::Histogram(std::string name, std::string help, std::vector<std::string> label_names,
                     std::vector<double> upper_bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      bounds_(std::move(upper_bounds)),
      bound_texts_(boundTexts(bounds_)) {}

void Histogram::Observe(std::span<const std::string_view> values, double v) {
  if (values.size() != label_names_.size()) return;
  std::vector<std::string> key;
  key.reserve(values.size());
  // Repairing the values here keeps the exposition valid UTF-8. The key is built before the lock
  // is taken, so other threads do not wait for the copying.
  for (std::string_view s : values) key.push_back(IsValidUTF8(s) ? std::string(s) : ToValidUTF8(s));
  // The first bucket whose bound is not below v; NaN lands in +Inf only.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  std::lock_guard l(mu_);
  Series& s = series_[std::move(key)];
  // A series just created by the lookup has no counts yet and gets one slot per bound plus one for
  // +Inf. With the bounds 0.01, 0.25 and 1, a value of 0.25 goes to slot 1, 0.5 to slot 2 and 7 to
  // slot 3.
  if (s.counts.empty()) s.counts.assign(bounds_.size() + 1, 0);
  ++s.counts[bucket];
  s.sum += v;
}

std::optional<Histogram::Snapshot> Histogram::Get(std::initializer_list<std::string_view> values) const {
  const std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard l(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) return std::nullopt;
  Snapshot snap;
  uint64_t running = 0;
  // Turns the counts per bucket into running totals: 0, 1, 1, 1 becomes 0, 1, 2, 3, and the last
  // total is the number of observations.
  for (uint64_t c : it->second.counts) snap.cumulative.push_back(running += c);
  snap.count = running;
  snap.sum = it->second.sum;
  return snap;
}

void Histogram::Write(std::string& out) const {
  std::lock_guard l(mu_);
  if (series_.empty()) return;
  out += "# HELP " + name_ + " ";
  AppendEscapedHelp(out, ToValidUTF8(help_));
  out += "\n# TYPE " + name_ + " histogram\n";
  for (const auto& [values, s] : series_) {
    // Starts again for each series and is used once more after the bucket loop, so _count equals
    // the +Inf bucket.
    uint64_t running = 0;
    for (size_t b = 0; b < s.counts.size(); ++b) {
      running += s.counts[b];
      out += name_;
      out += "_bucket";
      appendLabels(out, label_names_, values, bound_texts_[b]);
      out.push_back(' ');
      out += std::to_string(running);
      out.push_back('\n');
    }
    out += name_;
    out += "_sum";
    appendLabels(out, label_names_, values, {});
    out.push_back(' ');
    AppendValue(out, s.sum);
    out += '\n';
    out += name_;
    out += "_count";
    appendLabels(out, label_names_, values, {});
    out.push_back(' ');
    out += std::to_string(running);
    out.push_back('\n');
  }
}

size_t Histogram::WriteBound() const {
  // Per line: the name and suffix, the labels' names, quotes and commas, the
  // longest "le" text and number; label values are added per series.
  size_t fixed = name_.size() + 16 + 32;
  // The 4 covers the equals sign, the two quotes and a comma.
  for (const auto& n : label_names_) fixed += n.size() + 4;
  std::lock_guard l(mu_);
  if (series_.empty()) return 0;
  size_t total = name_.size() * 2 + help_.size() * 2 + 32;
  for (const auto& [values, s] : series_) {
    size_t labels = 0;
    for (const auto& v : values) labels += v.size() * 2;  // escaping at most doubles
    // One line per bucket, then _sum and _count: three bounds make four buckets and so six lines.
    total += (bound_texts_.size() + 2) * (fixed + labels);
  }
  return total;
}

}  // namespace vantrel::prom
