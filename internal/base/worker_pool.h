// A pool of threads that run jobs off the caller's thread, one job per thread
// at a time. A thread is started only when a job finds none idle, up to the
// pool's limit, so the pool never holds more threads than jobs were in flight
// at once; the threads then stay until the pool stops, or until its owner
// ends them between bursts of work.
//
// A thread the system refuses to start (out of threads or of memory for its
// stack) never ends the process: the jobs run on the threads that exist, and
// the first refusal is reported to the owner, once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace vantrel {

class WorkerPool {
 public:
  // Called on the thread that asked for the new thread, with the system's
  // refusal and the number of threads the pool has.
  using StartFailed = std::function<void(const Error& err, size_t threads)>;

  explicit WorkerPool(size_t maxThreads, StartFailed onStartFailed = {});
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues one job for a thread. False, and nothing queued, when the pool is
  // stopped, or has no thread and cannot start one.
  bool Post(std::function<void()> job);

  // Runs every job and returns when all have finished. Without any thread
  // the caller's own thread runs them, one after the other.
  void RunAll(std::vector<std::function<void()>>& jobs);

  size_t Threads() const;

  // Ends the threads once the queued jobs have run; later jobs start new
  // ones. What a thread kept for itself (thread_local readers and buffers,
  // grown to the largest job it ran) is freed with it. Jobs posted meanwhile
  // are refused: call it only where no other thread posts.
  void EndThreads();

  // Takes no more jobs, lets the queued ones run, and waits for the threads.
  void Stop();
  // Takes no more jobs and lets the threads run the queue and end on their
  // own, without waiting: for jobs that may hang past the owner's end (they
  // must hold what they use).
  void Detach();

  struct State;

 private:
  // Starts threads until there are `want` (at most the limit); stops at the
  // first refusal.
  void grow(size_t want);

  const size_t max_;
  StartFailed onStartFailed_;
  std::shared_ptr<State> s_;
  mutable std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  bool reported_ = false;  // under threadsMu_
};

}  // namespace vantrel
