#pragma once
// A table of entries found by a hash that the caller computes, for lookups by the million (such as
// interned texts or shared programs): open addressing over slots that keep each
// entry's hash beside it, so that a probe reads one slot and compares the entry itself only for
// an equal hash. At most half full; it grows by doubling and places its entries again by their
// kept hashes. Entries are never removed.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/large_lists.hpp"

namespace nuv_platform {

template <class Value>
class HashedSlots {
 public:
  // The entry of hash `hash` for which `same(entry)` holds, or else `make()` kept as a new entry
  // (nothing is kept when it throws).
  template <class Same, class Make>
  const Value& find_or_add(std::size_t hash, Same&& same, Make&& make) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = hash & (slots_.size() - 1);
    for (; slots_[i].used; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].hash == hash && same(slots_[i].value)) return slots_[i].value;
    }
    slots_[i] = Slot{hash, make(), true};
    ++count_;
    return slots_[i].value;
  }

  // Forgets every entry and keeps the room, for a table filled again and again at about one size.
  void clear() {
    std::ranges::fill(slots_, Slot{});
    count_ = 0;
  }

  // The entry in the slot where a lookup of `hash` starts, if it has that hash; for asking the
  // memory ahead of a lookup for what the entry refers to.
  const Value* first_candidate(std::size_t hash) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[hash & (slots_.size() - 1)];
    return slot.used && slot.hash == hash ? &slot.value : nullptr;
  }
  // Asks the memory for the slot where a lookup of `hash` starts.
  void prefetch(std::size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    Value value{};
    bool used = false;
  };
  void grow() {
    // A table of millions of entries is probed at random: on large pages a probe rarely misses
    // the address cache, and filling it faults once per large page instead of once per page.
    const std::size_t size = std::max<std::size_t>(64, 2 * slots_.size());
    std::vector<Slot> grown;
    grown.reserve(size);
    advise_large_pages(grown.data(), size * sizeof(Slot));
    grown.resize(size);
    std::vector<Slot> old = std::exchange(slots_, std::move(grown));
    for (Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;  // a power of two of them
  std::size_t count_ = 0;
};

}  // namespace nuv_platform
