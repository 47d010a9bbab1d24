// A publication (empty, then refill) is one step for scrapes, and counter
// increments from other threads never wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/prom/registry.h"

namespace vantrel::prom {
namespace {

TEST(Publication, ScrapesSeeOnlyCompleteSets) {
  Registry r;
  GaugeVec a("a", "A.", {"system", "lpar"});
  GaugeVec b("b", "B.", {"system"});
  CounterVec errors("errors_total", "E.", {"operation"});
  ASSERT_TRUE(r.Register(a).ok());
  ASSERT_TRUE(r.Register(b).ok());
  ASSERT_TRUE(r.Register(errors).ok());

  // Generation g publishes 200 + g % 50 series in `a`, all of value g, and
  // one series of value g in `b`.
  auto publish = [&](int g) {
    Publication pub(r);
    a.Reset();
    b.Reset();
    for (int i = 0; i < 200 + g % 50; ++i) {
      a.Set({"sys" + std::to_string(i % 3), "lpar" + std::to_string(i)}, g);
    }
    b.Set({"sys"}, g);
  };
  publish(0);

  std::atomic<bool> stop{false};
  std::atomic<int> scrapes{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto scraper = [&] {
    while (!stop.load()) {
      std::string out;
      if (!r.Gather(out).ok()) continue;
      std::istringstream in(out);
      int count = 0, gen = -1;
      bool mixed = false;
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#") || line.starts_with("errors_total")) continue;
        const int v = std::stoi(line.substr(line.rfind(' ') + 1));
        if (gen == -1) gen = v;
        mixed |= v != gen;
        if (line.starts_with("a{")) ++count;
      }
      if (mixed || gen < 0 || count != 200 + gen % 50) {
        std::lock_guard l(failures_mu);
        failures.push_back(out);
      }
      scrapes.fetch_add(1);
    }
  };
  std::thread s1(scraper), s2(scraper);
  std::thread incrementer([&] {
    while (!stop.load()) errors.Inc({"lpar_pcm"});
  });
  for (int g = 1; g <= 400; ++g) publish(g);
  // Let the scrapers see the final set too.
  const int seen = scrapes.load();
  while (scrapes.load() < seen + 4) std::this_thread::yield();
  stop = true;
  s1.join();
  s2.join();
  incrementer.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " partial scrapes, first:\n" << failures[0];
  EXPECT_EQ(a.Size(), 200u + 400 % 50);
}

TEST(Publication, CounterIncrementsDoNotWait) {
  Registry r;
  CounterVec errors("errors_total", "E.", {"operation"});
  ASSERT_TRUE(r.Register(errors).ok());
  std::promise<void> release;
  std::promise<void> holding;
  std::thread publisher([&] {
    Publication pub(r);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto inc = std::async(std::launch::async, [&] { errors.Inc({"logon"}); });
  // Generous bound: it only fails if the increment is held by the
  // publication, which is released after this check.
  const bool done = inc.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto scrape = std::async(std::launch::async, [&] {
    std::string out;
    (void)r.Gather(out);
    return out;
  });
  release.set_value();
  publisher.join();
  EXPECT_TRUE(done);
  EXPECT_NE(scrape.get().find("errors_total{operation=\"logon\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::prom
