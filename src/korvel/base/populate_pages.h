// Faulting in fresh memory side by side. A large list filled on one thread takes each of its
// pages' first-touch faults one after another; asking the kernel for the pages first, range by
// range on the compute pool, spreads that work over the cores. The contents are untouched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvel::base {

// Makes the pages of [begin, begin + bytes) resident and writable, as writing to each would,
// without changing a byte. Only a hint: where the system cannot, the first writes fault as usual.
void populate_pages(void* begin, std::size_t bytes);

// Room for `size` elements in `values`, growing it as a resize would (at least doubling), the
// part past its current elements made resident before they are written (see populate_pages).
template <class T>
void grow_populated(std::vector<T>& values, std::size_t size) {
  if (size <= values.size()) return;
  if (size > values.capacity()) values.reserve(std::max(size, 2 * values.capacity()));
  populate_pages(values.data() + values.size(), (size - values.size()) * sizeof(T));
}

}  // namespace korvel::base
