/*
 * Runs jobs from one queue on threads started on demand. Post and RunAll first grow the pool, then
 * push jobs under State::mu; workLoop pops them and runs them with that lock released. Each thread
 * holds State through its own shared_ptr, while the thread handles belong to the pool under
 * threadsMu_. Stopping lets a worker leave only once the queue is empty, so jobs already queued
 * still run.
 */
#include "internal/base/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>

namespace vantrel {

// Shared with the threads, so a detached thread outlives the pool safely.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void workLoop(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->work.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->queue.empty()) return;  // stopping
    std::function<void()> job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    // Released unlocked: the job may hold the pool's owner, whose end stops
    // the pool.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, StartFailed onStartFailed)
    : max_(std::max<size_t>(1, maxThreads)),
      onStartFailed_(std::move(onStartFailed)),
      s_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::grow(size_t want) {
  std::optional<Error> refused;
  size_t have;
  {
    std::lock_guard lock(threadsMu_);
    want = std::min(want, max_);
    while (threads_.size() < want) {
      try {
        threads_.emplace_back([s = s_] { workLoop(s); });
      } catch (const std::system_error& e) {
        if (!reported_) refused = Error(std::string("cannot start a worker thread: ") + e.code().message());
        reported_ = true;
        break;
      }
    }
    have = threads_.size();
  }
  // Called after threadsMu_ is released, so that the callback may ask the pool for Threads().
  if (refused && onStartFailed_) onStartFailed_(*refused, have);
}

bool WorkerPool::Post(std::function<void()> job) {
  size_t want;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return false;
    // A thread counts as idle until it wakes, so jobs already queued are set against the idle
    // ones: with 2 idle and 1 queued no thread is added, with 2 queued one is.
    want = s_->queue.size() + 1 > s_->idle ? 1 : 0;
  }
  if (want > 0) grow(Threads() + want);
  {
    std::lock_guard lock(s_->mu);
    // Checked again because the lock was released while the pool grew. Threads() takes threadsMu_
    // with s_->mu held, so code holding threadsMu_ must not lock s_->mu.
    if (s_->stopping || Threads() == 0) return false;
    s_->queue.push_back(std::move(job));
  }
  s_->work.notify_one();
  return true;
}

void WorkerPool::RunAll(std::vector<std::function<void()>>& jobs) {
  if (jobs.empty()) return;
  grow(jobs.size());
  if (Threads() == 0) {
    for (auto& j : jobs) j();
    return;
  }
  std::mutex mu;
  std::condition_variable done;
  size_t left = jobs.size();
  {
    std::lock_guard lock(s_->mu);
    for (auto& j : jobs) {
      // Captures the locals and the caller's jobs by reference, which holds because RunAll waits
      // until left is 0.
      s_->queue.push_back([&] {
        j();
        // Notified under the lock: the waiter cannot leave, and take these
        // locals with it, before this is done.
        std::lock_guard l(mu);
        if (--left == 0) done.notify_all();
      });
    }
  }
  s_->work.notify_all();
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return left == 0; });
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(threadsMu_);
  return threads_.size();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->work.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMu_);
    // Taken out of the pool first, so that the joins below run without threadsMu_, which a running
    // job may need through Post or Threads().
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // Stopped from one of its own jobs: that thread ends by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkerPool::EndThreads() {
  Stop();
  std::lock_guard lock(s_->mu);
  // Reset only after Stop has joined the threads: a worker that found false again would go back to
  // waiting.
  s_->stopping = false;
}

void WorkerPool::Detach() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->work.notify_all();
  std::lock_guard lock(threadsMu_);
  for (auto& t : threads_) t.detach();
  // With the list empty, the Stop in the destructor has no thread to wait for.
  threads_.clear();
}

}  // namespace vantrel
