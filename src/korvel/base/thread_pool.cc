#include "korvel/base/thread_pool.h"

#include <algorithm>

namespace korvel::base {

ThreadPool::ThreadPool(std::size_t threads) : size_(std::max<std::size_t>(threads, 1)) {
  workers_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(Task task) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      lock.unlock();
      cv_.notify_one();
      return;
    }
  }
  task();
}

bool ThreadPool::run_one() {
  Task task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

void ThreadPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
  // Workers drain the queue before they leave, and posts after stopping run inline, so nothing
  // is left; this keeps that true even if a worker's last task raced with the flag.
  while (run_one()) {
  }
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state outside the lock, before taking it again
    lock.lock();
  }
}

}  // namespace korvel::base
