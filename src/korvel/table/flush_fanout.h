// Tasks run on a thread pool whose results come back in the order the tasks finish. The caller
// bounds how many run at once by taking a result before starting another; while it waits it
// runs queued pool tasks itself, so a task that fans out again cannot starve the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "korvel/base/thread_pool.h"

namespace korvel::table {

template <class R>
class CompletionQueue {
 public:
  explicit CompletionQueue(base::ThreadPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;
  // Tasks may refer to the caller's data, so none may outlive the queue.
  ~CompletionQueue() {
    while (in_flight_ > 0) next();
  }

  template <class F>
  void start(F&& task) {
    ++in_flight_;
    pool_.post([state = state_, task = std::forward<F>(task)]() mutable {
      R result = task();
      {
        std::lock_guard lock(state->mu);
        state->done.push_back(std::move(result));
      }
      state->cv.notify_all();
    });
  }

  std::size_t in_flight() const { return in_flight_; }

  // The result of the earliest finished task not yet taken. Only call with a task in flight.
  R next() {
    while (true) {
      {
        std::lock_guard lock(state_->mu);
        if (!state_->done.empty()) {
          R result = std::move(state_->done.front());
          state_->done.pop_front();
          --in_flight_;
          return result;
        }
      }
      if (pool_.run_one()) continue;
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return !state_->done.empty(); });
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<R> done;
  };
  base::ThreadPool& pool_;
  std::shared_ptr<State> state_;
  std::size_t in_flight_ = 0;
};

}  // namespace korvel::table
