#pragma once
// Numbers the distinct exchange rows of one tile, found by the row's address, so that a pass can
// keep what it learnt of each row in a list of its own.
//
// Lowering shares equal rows between the steps and tiles, so a tile's thousands of exchange steps
// name a few thousand rows; a pass that reads a row's words once and remembers the outcome spares
// a cache miss (or two: the row, then its words) at every later step. Open addressing over one
// flat array of 16-byte slots: a lookup costs a hash and, nearly always, one probe in the tile's
// own small table, where a node-based map would chase a bucket and then a node.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nuv_runtime {

class RowNumbers {
 public:
  struct Found {
    std::uint32_t number = 0;  // rows are numbered 0, 1, ... in the order first met
    bool added = false;        // the row was met for the first time
  };

  // Room for `expected` rows before the table grows.
  explicit RowNumbers(std::size_t expected) : slots_(room_for(expected)) {}

  // Forgets every row and keeps the room, made enough for `expected` rows: a table filled again
  // for every tile stays in the cache. Room far beyond that is given back, so that one large
  // tile does not make every later clearing slow.
  void clear(std::size_t expected) {
    const std::size_t wanted = room_for(expected);
    if (slots_.size() < wanted || slots_.size() > 8 * wanted) {
      slots_.assign(wanted, Slot{});
    } else {
      std::ranges::fill(slots_, Slot{});
    }
    count_ = 0;
  }

  // A step may have no row at all: those share one number.
  Found find_or_add(const void* row) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = start(row);
    for (; slots_[i].used; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].row == row) return {slots_[i].number, false};
    }
    slots_[i] = {row, count_, true};
    return {count_++, true};
  }

 private:
  struct Slot {
    const void* row = nullptr;
    std::uint32_t number = 0;
    bool used = false;
  };

  static std::size_t room_for(std::size_t expected) {
    return std::max<std::size_t>(16, std::bit_ceil(2 * expected + 2));
  }

  std::size_t start(const void* row) const {
    // Rows are 16-aligned heap blocks: the low bits carry nothing, the multiply spreads the rest.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(row));
    return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 32) &
           (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(2 * slots_.size()));
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = start(slot.row);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::uint32_t count_ = 0;
};

}  // namespace nuv_runtime
