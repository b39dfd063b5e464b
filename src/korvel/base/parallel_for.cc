#include "korvel/base/parallel_for.h"

#include <thread>

namespace korvel::base {

ThreadPool& compute_pool() {
  // Never destroyed: workers must not be joined while static destructors run at exit.
  static ThreadPool* const pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace korvel::base
