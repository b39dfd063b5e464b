// Whether the running query takes the general operators only (the KORVEL_GENERAL_ONLY switch):
// every specialised road, in the executors, the optimizer and the reads, stands aside, and the
// structures kept between queries (the derived cache, the cached adjacency) are not read, so the
// query is answered from storage by the operators every query can use. A contributor compares a
// query's answer with and without it to check a road. The flag lives in a thread-local slot that
// the query pipeline installs for the query's duration and that pool tasks of the query install
// again (with the query limits of the exec layer), like the deadline.
#pragma once

namespace korvel::read {

// Installs `on` for its lifetime and restores what was there before.
class ScopedGeneralOnly {
 public:
  explicit ScopedGeneralOnly(bool on);
  ~ScopedGeneralOnly();
  ScopedGeneralOnly(const ScopedGeneralOnly&) = delete;
  ScopedGeneralOnly& operator=(const ScopedGeneralOnly&) = delete;

 private:
  bool previous_;
};

// False outside any scope.
bool general_only();

}  // namespace korvel::read
