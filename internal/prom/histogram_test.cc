/*
 * Checks the histogram in two ways: as text gathered through a registry, and as a snapshot after
 * several threads have observed at once. The text test compares the whole output, so it also pins
 * the order of families and series, the escaping and the cumulative counts. The thread test uses
 * no registry and reads the result only after all threads have ended.
 */
#include "internal/prom/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "internal/prom/registry.h"

namespace vantrel::prom {
namespace {

TEST(HistogramTest, ExpositionInARegistry) {
  Registry r;
  // Registered first although its name sorts between the two gauges, so its place in the output
  // shows the sorting.
  Histogram h("t_request_seconds", "Time of a request,\nin seconds.", {"operation"}, {0.01, 0.25, 1});
  Gauge before("t_a", "first");
  Gauge after("t_z", "last");
  ASSERT_TRUE(r.Register(h).ok());
  ASSERT_TRUE(r.Register(before).ok());
  ASSERT_TRUE(r.Register(after).ok());
  EXPECT_FALSE(r.Register(h).ok());  // the name is taken

  std::string empty;
  ASSERT_TRUE(r.Gather(empty).ok());
  // A histogram without observations is left out, header lines included, whereas an unset gauge
  // shows as 0.
  EXPECT_EQ(empty.find("t_request_seconds"), std::string::npos) << empty;

  // The three "logon" values fall into the second, third and last buckets, which gives 0, 1, 2, 3
  // as cumulative counts and 7.75 as the sum.
  h.Observe({"logon"}, 0.25);  // a bound belongs to its own bucket
  h.Observe({"logon"}, 0.5);
  h.Observe({"logon"}, 7);
  h.Observe({"a\"b"}, 0.001);
  h.Observe({}, 1);  // wrong number of values: dropped
  std::string out;
  ASSERT_TRUE(r.Gather(out).ok());
  EXPECT_EQ(out,
            "# HELP t_a first\n# TYPE t_a gauge\nt_a 0\n"
            "# HELP t_request_seconds Time of a request,\\nin seconds.\n"
            "# TYPE t_request_seconds histogram\n"
            "t_request_seconds_bucket{operation=\"a\\\"b\",le=\"0.01\"} 1\n"
            "t_request_seconds_bucket{operation=\"a\\\"b\",le=\"0.25\"} 1\n"
            "t_request_seconds_bucket{operation=\"a\\\"b\",le=\"1\"} 1\n"
            "t_request_seconds_bucket{operation=\"a\\\"b\",le=\"+Inf\"} 1\n"
            "t_request_seconds_sum{operation=\"a\\\"b\"} 0.001\n"
            "t_request_seconds_count{operation=\"a\\\"b\"} 1\n"
            "t_request_seconds_bucket{operation=\"logon\",le=\"0.01\"} 0\n"
            "t_request_seconds_bucket{operation=\"logon\",le=\"0.25\"} 1\n"
            "t_request_seconds_bucket{operation=\"logon\",le=\"1\"} 2\n"
            "t_request_seconds_bucket{operation=\"logon\",le=\"+Inf\"} 3\n"
            "t_request_seconds_sum{operation=\"logon\"} 7.75\n"
            "t_request_seconds_count{operation=\"logon\"} 3\n"
            "# HELP t_z last\n# TYPE t_z gauge\nt_z 0\n");
  // The output also holds the two gauges, so this asks for slightly more than the histogram's own
  // text.
  EXPECT_GE(h.WriteBound(), out.size());
}

TEST(HistogramTest, ConcurrentObservationsAllCount) {
  Histogram h("t_seconds", "t", {"op"}, {0.0055, 30});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Each thread observes 0 to 0.999 in steps of 0.001. The bound 0.0055 lies between two
      // steps, so rounding cannot move a value across it: the six values up to 0.005 fall below
      // it, 36 over all threads.
      for (int i = 0; i < 1000; ++i) h.Observe({"op"}, 0.001 * i);
    });
  }
  for (auto& t : threads) t.join();
  auto s = h.Get({"op"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 6000u);
  EXPECT_EQ(s->cumulative, (std::vector<uint64_t>{6 * 6, 6000, 6000}));
  // One thread's values add up to 499.5. The order of the additions changes from run to run and
  // with it the rounding, hence the tolerance.
  EXPECT_NEAR(s->sum, 6 * 499.5, 1e-6);
  EXPECT_FALSE(h.Get({"other"}).has_value());
}

}  // namespace
}  // namespace vantrel::prom
