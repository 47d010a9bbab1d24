// The metrics core: plain gauges and counters, gauge and counter vectors with
// fixed ordered label names (the live families, rendered at every scrape),
// and the registry that exposes them sorted, merged with the exposition
// published last.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/prom/exposition.h"
#include "internal/prom/histogram.h"
#include "internal/prom/rendered.h"
#include "internal/prom/series_table.h"

namespace vantrel::prom {

// One series to write: its label values, in the order of the vector's label
// names, and its value.
struct SeriesRow {
  std::vector<std::string> values;
  double value = 0;
};

namespace detail {

// One metric family: its fixed description and its series. A plain metric
// keeps its one value in `value`; a vector keeps its series in `table`,
// guarded by `mu`.
struct Family {
  Family(std::string name, std::string help, Kind kind,
         std::vector<std::string> label_names, bool plain);

  const std::string name;
  const std::string help;
  const Kind kind;
  const std::vector<std::string> label_names;
  const bool plain;
  const std::string header;  // "# HELP ...\n# TYPE ...\n"
  // What goes before each label's value in a series line ("{a=\"" and
  // "\",b=\"") and after the last one.
  const std::vector<std::string> label_prefixes;

  std::atomic<double> value{0};

  // Set for a family that renders its own lines (a Histogram): Write and
  // WriteBound hand over to them.
  std::function<void(std::string&)> render;
  std::function<size_t()> render_bound;

  mutable std::mutex mu;
  SeriesTable table;

  // Appends the family's lines to `out`; an empty vector appends nothing.
  void Write(std::string& out);
  // At least the bytes Write appends now.
  size_t WriteBound() const;
  // The value of the series for `values` (created on first use), or nullptr
  // when the number of values does not match the label names. Needs `mu`
  // held; the pointer is good until the next change of the table.
  double* Child(std::span<const std::string_view> values);
  void Reset();
};

void AtomicAdd(std::atomic<double>& a, double d);
double NowUnixSeconds();
void Apply(Family& f, std::atomic<bool>& warned, std::span<const std::string_view> values,
           double v, bool add);
void Replace(Family& f, std::atomic<bool>& warned, std::span<const SeriesRow> rows);
size_t Size(const Family& f);
std::optional<double> Get(const Family& f, std::span<const std::string_view> values);

}  // namespace detail

// Label values of one series, in the order of the vector's label names.
using Labels = std::initializer_list<std::string_view>;

class Gauge {
 public:
  Gauge(std::string name, std::string help);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { f_.value.store(v, std::memory_order_relaxed); }
  void Add(double d) { detail::AtomicAdd(f_.value, d); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void SetToCurrentTime() { Set(detail::NowUnixSeconds()); }
  double Value() const { return f_.value.load(std::memory_order_relaxed); }

  detail::Family& family() { return f_; }

 private:
  detail::Family f_;
};

// A counter without labels. `Set` serves totals kept elsewhere (the kernel's
// CPU time); everything else only increments.
class Counter {
 public:
  Counter(std::string name, std::string help);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { Add(1); }
  void Add(double d) { detail::AtomicAdd(f_.value, d); }
  void Set(double v) { f_.value.store(v, std::memory_order_relaxed); }
  double Value() const { return f_.value.load(std::memory_order_relaxed); }

  detail::Family& family() { return f_; }

 private:
  detail::Family f_;
};

// A gauge or counter vector. A write must pass exactly as many values as the
// vector has label names; a write with another number is a programming error
// and is dropped with one message on stderr.
template <Kind K>
class Vec {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> label_names)
      : f_(std::move(name), std::move(help), K, std::move(label_names), false) {}
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;

  // Gauges: set, add, set to the current Unix time.
  void Set(std::span<const std::string_view> values, double v) requires(K == Kind::kGauge) {
    detail::Apply(f_, warned_, values, v, false);
  }
  void Set(Labels values, double v) requires(K == Kind::kGauge) { Set(Span(values), v); }
  void SetToCurrentTime(Labels values) requires(K == Kind::kGauge) {
    Set(values, detail::NowUnixSeconds());
  }
  // Both kinds; a counter only ever grows, so give it no negative `d`.
  void Add(std::span<const std::string_view> values, double d) {
    detail::Apply(f_, warned_, values, d, true);
  }
  void Add(Labels values, double d) { Add(Span(values), d); }
  void Inc(std::span<const std::string_view> values) { Add(values, 1); }
  void Inc(Labels values) { Add(Span(values), 1); }

  // One series of the vector. It keeps its label values and looks the series
  // up again at every write, so it stays safe after the vector was emptied.
  class Child {
   public:
    void Set(double v) requires(K == Kind::kGauge) { vec_->Set(views_, v); }
    void SetToCurrentTime() requires(K == Kind::kGauge) { Set(detail::NowUnixSeconds()); }
    void Add(double d) { vec_->Add(views_, d); }
    void Inc() { Add(1); }

   private:
    friend class Vec;
    Child(Vec* vec, Labels values) : vec_(vec), values_(values.begin(), values.end()) {
      views_.assign(values_.begin(), values_.end());
    }
    Vec* vec_;
    std::vector<std::string> values_;
    std::vector<std::string_view> views_;
  };
  Child WithLabelValues(Labels values) { return Child(this, values); }

  // Removes every series; the vector stays registered.
  void Reset() { f_.Reset(); }
  // Removes every series and writes `rows` in their place under one hold of
  // the lock, so that a scrape sees the old series or the new, never a part.
  void Replace(std::span<const SeriesRow> rows) requires(K == Kind::kGauge) {
    detail::Replace(f_, warned_, rows);
  }
  size_t Size() const { return detail::Size(f_); }
  // The value of one series, or nullopt when it does not exist.
  std::optional<double> Get(Labels values) const { return detail::Get(f_, Span(values)); }

  const std::vector<std::string>& label_names() const { return f_.label_names; }
  detail::Family& family() { return f_; }

 private:
  static std::span<const std::string_view> Span(Labels v) { return {v.begin(), v.size()}; }

  detail::Family f_;
  std::atomic<bool> warned_{false};
};

using GaugeVec = Vec<Kind::kGauge>;
using CounterVec = Vec<Kind::kCounter>;

// What one scrape writes: the chunks of its answer, in order, pointing into
// the published exposition it holds and into its own rendered (or, for
// gzip, compressed) live families.
struct Scrape {
  std::shared_ptr<const Exposition> published;
  std::deque<std::string> own;
  std::vector<std::string_view> chunks;

  size_t size() const;
  // The chunks joined.
  std::string Join() const;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses an invalid metric or label name, a repeated label name, and a
  // name already registered. The metric must outlive the registry.
  Status Register(Gauge& g) { return Register(g.family()); }
  Status Register(Counter& c) { return Register(c.family()); }
  Status Register(GaugeVec& v) { return Register(v.family()); }
  Status Register(CounterVec& v) { return Register(v.family()); }
  Status Register(Histogram& h);

  // Runs at the start of every gather, before anything is written; a failed
  // hook fails the gather. Used for values read at scrape time (/proc).
  void AddGatherHook(std::function<Status()> hook);

  // Replaces the published exposition as one step: a scrape sees the whole
  // previous one or the whole new one. Its families' names must differ from
  // the registered ones.
  void Publish(std::shared_ptr<const Exposition> e);
  std::shared_ptr<const Exposition> Published() const;

  // The exposition of every registered and published family, sorted by
  // name: the published texts as they are, the registered families
  // rendered now. With `gzip`, one gzip member instead, whose published
  // parts are compressed once per publication, by its first gzip scrape.
  Result<std::shared_ptr<const Scrape>> Collect(bool gzip);
  // The plain exposition appended to `out`.
  Status Gather(std::string& out);

 private:
  Status Register(detail::Family& f);

  std::mutex mu_;
  std::map<std::string, detail::Family*, std::less<>> families_;
  std::vector<std::unique_ptr<detail::Family>> rendered_;  // the histograms' families
  std::mutex hooks_mu_;
  std::vector<std::function<Status()>> hooks_;
  // A mutex, not std::atomic<std::shared_ptr>: it guards two pointer
  // copies, and libstdc++'s atomic form is opaque to ThreadSanitizer.
  mutable std::mutex published_mu_;
  std::shared_ptr<const Exposition> published_;
};

// The process-wide registry. On first use it registers the process and
// run-time metrics and the scrape handler's own two metrics.
Registry& DefaultRegistry();

// Whether a name is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label
// name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__").
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace vantrel::prom
