#include "platform/hashed_slots.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace nuv_platform {
namespace {

// Finds `key` under `hash`, adding it when it is new; counts the entries made.
std::uint64_t find_or_add(HashedSlots<std::uint64_t>& table, std::size_t hash, std::uint64_t key,
                          std::size_t& made) {
  return table.find_or_add(
      hash, [&](std::uint64_t entry) { return entry == key; },
      [&] {
        ++made;
        return key;
      });
}

// Enough entries that the table grows many times and ends on large pages; half of them share
// their hash with another key, so that equal hashes alone never decide a match.
TEST(HashedSlots, GrowthKeepsEveryEntryFindableOnceAndEqualHashesApart) {
  constexpr std::uint64_t kKeys = 300'000;
  const auto hash_of = [](std::uint64_t key) {
    return static_cast<std::size_t>((key / 2) * 0x9E3779B97F4A7C15ULL);
  };
  HashedSlots<std::uint64_t> table;
  std::size_t made = 0;
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    ASSERT_EQ(find_or_add(table, hash_of(key), key, made), key);
  }
  EXPECT_EQ(made, kKeys);
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    ASSERT_EQ(find_or_add(table, hash_of(key), key, made), key);
  }
  EXPECT_EQ(made, kKeys) << "a kept entry is found, never made again";
}

}  // namespace
}  // namespace nuv_platform
