// A pool of up to a fixed number of worker threads for fan-out I/O (concurrent puts of a commit,
// flush uploads, ranged reads). Tasks run in submission order as workers free up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvel::base {

class ThreadPool {
 public:
  using Task = std::move_only_function<void()>;

  // Up to `threads` workers (at least one whatever it says): one starts at once, the others as
  // queued tasks outnumber the workers free to take them.
  explicit ThreadPool(std::size_t threads);
  // Same as shutdown().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task without a result. After shutdown the task runs at once on the calling thread,
  // so nothing submitted is ever lost.
  void post(Task task);

  // Queues a callable and returns the future of its result.
  template <class F>
  std::future<std::invoke_result_t<std::decay_t<F>>> submit(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> task(std::forward<F>(f));
    auto future = task.get_future();
    post([task = std::move(task)]() mutable { task(); });
    return future;
  }

  // Waits until `future` is ready, running queued tasks on this thread meanwhile. A task that
  // waits this way on tasks it submitted cannot deadlock the pool, even with one worker.
  template <class T>
  void wait(const std::future<T>& future) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!run_one()) future.wait_for(std::chrono::milliseconds(1));
    }
  }

  // Runs one queued task on the calling thread; false when the queue was empty.
  bool run_one();

  // Runs every task still queued, then joins the workers. Idempotent.
  void shutdown();

  std::size_t size() const { return size_; }

 private:
  void worker_loop();

  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::size_t busy_ = 0;  // workers running a task
  std::vector<std::thread> workers_;  // grows under mu_ until stopping_
};

}  // namespace korvel::base
