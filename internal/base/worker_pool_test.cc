// The worker pool: threads started only as jobs need them, up to the limit;
// a thread the system refuses is reported once and the jobs still run; a
// detached pool's threads finish their jobs after the pool is gone; ended
// threads free what they kept.
#include "internal/base/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Jobs that record how many of them ran at once.
struct inFlight {
  std::atomic<int> now{0}, max{0}, ran{0};
  std::function<void()> job(std::chrono::milliseconds hold) {
    return [this, hold] {
      const int n = ++now;
      for (int m = max.load(); n > m && !max.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(hold);
      --now;
      ++ran;
    };
  }
};

TEST(WorkerPool, StartsThreadsOnlyAsJobsNeedThem) {
  WorkerPool pool(8);
  EXPECT_EQ(pool.Threads(), 0u);
  inFlight f;
  std::vector<std::function<void()>> three(3, f.job(50ms));
  pool.RunAll(three);
  EXPECT_EQ(f.ran, 3);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(f.max, 3);

  inFlight g;
  std::vector<std::function<void()>> many(40, g.job(10ms));
  pool.RunAll(many);
  EXPECT_EQ(g.ran, 40);
  EXPECT_EQ(pool.Threads(), 8u);
  EXPECT_LE(g.max, 8);
  EXPECT_GE(g.max, 2);

  // Posted jobs reuse the idle threads.
  std::promise<void> done;
  ASSERT_TRUE(pool.Post([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Threads(), 8u);
  pool.Stop();
  EXPECT_FALSE(pool.Post([] {}));
}

// What a job leaves in its thread's thread_local storage: counts its frees.
std::atomic<int> cachesFreed{0};
struct threadCache {
  bool used = false;
  ~threadCache() {
    if (used) ++cachesFreed;
  }
};

TEST(WorkerPool, EndThreadsFreesWhatTheThreadsKeptAndLaterJobsStartNewOnes) {
  WorkerPool pool(4);
  cachesFreed = 0;
  auto job = [] {
    thread_local threadCache cache;
    cache.used = true;
    std::this_thread::sleep_for(20ms);
  };
  std::vector<std::function<void()>> jobs(4, job);
  pool.RunAll(jobs);
  ASSERT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(cachesFreed, 0);

  pool.EndThreads();
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(cachesFreed, 4);

  inFlight f;
  std::vector<std::function<void()>> more(4, f.job(20ms));
  pool.RunAll(more);
  EXPECT_EQ(f.ran, 4);
  EXPECT_EQ(pool.Threads(), 4u);
  std::promise<void> done;
  ASSERT_TRUE(pool.Post([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, PostedJobsGetAThreadEachUpToTheLimit) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Post([&, gate] {
      gate.wait();
      ++ran;
    }));
  }
  EXPECT_EQ(pool.Threads(), 2u);
  release.set_value();
  pool.Stop();  // the queued jobs run first
  EXPECT_EQ(ran, 5);
}

TEST(WorkerPool, DetachedThreadsFinishTheirJobsAfterThePool) {
  std::promise<void> release;
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  {
    WorkerPool pool(1);
    std::shared_future<void> gate = release.get_future().share();
    ASSERT_TRUE(pool.Post([gate, finished] {
      gate.wait();
      finished->set_value();
    }));
    pool.Detach();
  }
  release.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// The address space the process has mapped, in bytes.
rlim_t mappedBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// Holds the address space to `headroom` above what is mapped now, which
// leaves room for a few 8 MiB thread stacks at most; restores it on exit.
class addressSpaceLimit {
 public:
  explicit addressSpaceLimit(rlim_t headroom) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = mappedBytes() + headroom;
    ok_ = setrlimit(RLIMIT_AS, &tight) == 0;
  }
  ~addressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(WorkerPool, RefusedThreadsAreReportedOnceAndTheJobsStillRun) {
  if (kSanitized) GTEST_SKIP() << "sanitizers map their own address space";
  std::vector<std::string> reports;
  size_t reportedThreads = 0;
  WorkerPool pool(40000, [&](const Error& err, size_t threads) {
    reports.push_back(err.message());
    reportedThreads = threads;
  });
  inFlight f;
  {
    addressSpaceLimit limit(40 << 20);
    ASSERT_TRUE(limit.ok());
    std::vector<std::function<void()>> jobs(200, f.job(1ms));
    pool.RunAll(jobs);
    pool.RunAll(jobs);  // refused again: not reported again
  }
  EXPECT_EQ(f.ran, 400);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("cannot start a worker thread: ")) << reports[0];
  EXPECT_GE(pool.Threads(), reportedThreads);
  EXPECT_LT(pool.Threads(), 200u);
  EXPECT_LE(f.max, static_cast<int>(pool.Threads()));
}

TEST(WorkerPool, WithNoThreadAtAllTheCallerRunsTheBatch) {
  if (kSanitized) GTEST_SKIP() << "sanitizers map their own address space";
  int reports = 0;
  WorkerPool pool(4, [&](const Error&, size_t threads) {
    ++reports;
    EXPECT_EQ(threads, 0u);
  });
  std::vector<std::thread::id> ranOn;
  std::promise<void> release;
  std::vector<std::thread> holders;
  {
    addressSpaceLimit limit(1 << 20);
    ASSERT_TRUE(limit.ok());
    // The C library reuses the stacks of ended threads without mapping new
    // ones: threads that hold every cached stack leave the pool none.
    std::shared_future<void> gate = release.get_future().share();
    for (;;) {
      try {
        holders.emplace_back([gate] { gate.wait(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    std::vector<std::function<void()>> jobs(3, [&] { ranOn.push_back(std::this_thread::get_id()); });
    pool.RunAll(jobs);
    EXPECT_FALSE(pool.Post([] {}));  // nothing could run it
  }
  release.set_value();
  for (auto& t : holders) t.join();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(pool.Threads(), 0u);
  ASSERT_EQ(ranOn.size(), 3u);
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace vantrel
