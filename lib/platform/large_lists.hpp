#pragma once
// Growth of lists that reach tens of millions of entries (a many-layer schedule's allocations,
// the index over them). Memory touched for the first time costs a page fault per
// small page, and a regrowth touches the whole new buffer at once: such buffers grow several-fold
// at a time (room not yet written costs no resident memory) and ask the kernel for large pages
// before anything is written into them.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace nuv_platform {

// Asks for large pages over the whole large pages inside [data, data + bytes); only advice, and
// nothing for a buffer too small to hold a few of them.
void advise_large_pages(void* data, std::size_t bytes) noexcept;

// A list past this many entries is one of a many-layer schedule's; it then grows to room for
// `kLargeListRoom` entries at once (a few gigabytes of address space at most, none of it resident
// until written), so that it is not copied whole again at a later layer.
inline constexpr std::size_t kLargeList = std::size_t{1} << 20;
inline constexpr std::size_t kLargeListRoom = std::size_t{1} << 26;

// Makes room for `needed` entries: when the list must grow, its new buffer holds at least
// `factor` times the old capacity (and `kLargeListRoom` entries once it is large), and large
// pages are asked for before the entries move in.
template <class T>
void reserve_growing(std::vector<T>& list, std::size_t needed, std::size_t factor = 2) {
  if (needed <= list.capacity()) return;
  std::size_t room = std::max(needed, factor * list.capacity());
  if (needed > kLargeList) room = std::max(room, kLargeListRoom);
  std::vector<T> grown;
  grown.reserve(room);
  advise_large_pages(grown.data(), grown.capacity() * sizeof(T));
  grown.insert(grown.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  list.swap(grown);
}

// A list that is emptied into another as soon as it is filled (a child plan's entries going into
// its parent) would take fresh memory every time. Its buffer can be kept as a spare instead: the
// caller owns the spare (one per thread, as nothing here locks) and hands it to both calls.

// Makes room for `needed` entries in `list`, in the spare's buffer when that fits the need without
// holding much more than it; the spare is then left empty.
template <class T>
void reserve_from_spare(std::vector<T>& list, std::size_t needed, std::vector<T>& spare) {
  if (needed <= list.capacity()) return;
  if (needed <= spare.capacity() && spare.capacity() / 4 <= needed) {
    std::vector<T> kept = std::move(spare);
    spare = {};
    kept.clear();
    kept.insert(kept.end(), std::make_move_iterator(list.begin()),
                std::make_move_iterator(list.end()));
    list.swap(kept);
    return;
  }
  list.reserve(needed);
}

// Empties `list` and keeps its buffer as the spare when it is larger than the one kept.
template <class T>
void keep_as_spare(std::vector<T>& list, std::vector<T>& spare) {
  list.clear();
  if (list.capacity() > spare.capacity()) spare = std::move(list);
  list = {};
}

}  // namespace nuv_platform
