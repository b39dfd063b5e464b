#include "korvel/base/thread_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace korvel::base {

ThreadPool::ThreadPool(std::size_t threads) : size_(std::max<std::size_t>(threads, 1)) {
  workers_.reserve(size_);
  workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(Task task) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      // Another worker starts only when the queued tasks outnumber the workers not running one: a
      // pool sized to the machine costs one thread until work arrives side by side. A worker that
      // cannot start leaves the task to those running.
      if (queue_.size() > workers_.size() - busy_ && workers_.size() < size_) {
        try {
          workers_.emplace_back([this] { worker_loop(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
      }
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
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state outside the lock, before taking it again
    lock.lock();
    --busy_;
  }
}

}  // namespace korvel::base
