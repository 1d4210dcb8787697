/*
 * Pins a vector that keeps up to N values inside itself and moves them to the heap once more
 * arrive. Growing, copying, moving, clearing and converting must leave the right values behind,
 * and a read past the end must stop the process.
 */
#include "platform/inline_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nuv_platform {
namespace {

TEST(InlineVector, KeepsShortListsInsideAndLongOnesOnTheHeapWithTheSameValues) {
  using Words = InlineVector<std::uint32_t, 3>;
  static_assert(sizeof(Words) == 16);
  Words words = {1, 2, 3};
  const std::uint32_t* inside = words.data();
  EXPECT_GE(reinterpret_cast<const std::byte*>(inside), reinterpret_cast<const std::byte*>(&words));
  EXPECT_LT(reinterpret_cast<const std::byte*>(inside),
            reinterpret_cast<const std::byte*>(&words) + sizeof(words));

  words.push_back(4);  // past N: the values move to the heap, in order
  EXPECT_EQ(words, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  Words copy = words;
  EXPECT_NE(copy.data(), words.data());
  EXPECT_EQ(copy, words);
  Words moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved, words);

  moved.clear();
  EXPECT_TRUE(moved.empty());
  // Values convert one by one, so a vector of another integer type is accepted.
  EXPECT_EQ(Words(std::vector<int>{7, 8}), (std::vector<std::uint32_t>{7, 8}));
}

TEST(InlineVector, ReadingPastTheEndIsAnInternalFault) {
  const InlineVector<std::uint32_t, 2> words = {5};
  EXPECT_EQ(words.at(0), 5u);
  // One value is held, so index 1 is out although N is 2.
  EXPECT_DEATH((void)words.at(1), "internal fault: InlineVector::at past the end");
}

}  // namespace
}  // namespace nuv_platform
