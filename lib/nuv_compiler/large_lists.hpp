#pragma once
// Growth of the lists that reach tens of millions of entries in a many-layer schedule (its
// allocations, the index over them). Memory touched for the first time costs a page fault per
// small page, and a regrowth touches the whole new buffer at once: such buffers grow several-fold
// at a time (room not yet written costs no resident memory) and ask the kernel for large pages
// before anything is written into them.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace nuv_compiler {

// Asks for large pages over the whole large pages inside [data, data + bytes); only advice, and
// nothing for a buffer too small to hold a few of them.
void advise_large_pages(void* data, std::size_t bytes) noexcept;

// Makes room for `needed` entries: when the list must grow, its new buffer holds at least
// `factor` times the old capacity, and large pages are asked for before the entries move in.
template <class T>
void reserve_growing(std::vector<T>& list, std::size_t needed, std::size_t factor = 2) {
  if (needed <= list.capacity()) return;
  std::vector<T> grown;
  grown.reserve(std::max(needed, factor * list.capacity()));
  advise_large_pages(grown.data(), grown.capacity() * sizeof(T));
  grown.insert(grown.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  list.swap(grown);
}

}  // namespace nuv_compiler
