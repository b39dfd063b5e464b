#include "korvel/base/parallel_for.h"

#include <thread>

namespace korvel::base {
namespace {

ThreadPool* new_pool() { return new ThreadPool(std::max(1u, std::thread::hardware_concurrency())); }

thread_local ThreadPool* t_pool = nullptr;

}  // namespace

ThreadPool& compute_pool() {
  if (t_pool != nullptr) return *t_pool;
  // Never destroyed: workers must not be joined while static destructors run at exit.
  static ThreadPool* const pool = new_pool();
  return *pool;
}

ThreadPool& build_pool() {
  static ThreadPool* const pool = new_pool();
  return *pool;
}

ScopedComputePool::ScopedComputePool(ThreadPool& pool) : previous_(t_pool) { t_pool = &pool; }
ScopedComputePool::~ScopedComputePool() { t_pool = previous_; }

}  // namespace korvel::base
