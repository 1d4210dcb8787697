#include "platform/large_lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nuv_platform {
namespace {

using ::testing::ElementsAre;

struct Entry {
  std::string text;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::vector<Entry> entries(std::initializer_list<const char*> texts) {
  std::vector<Entry> list;
  for (const char* text : texts) list.push_back({text});
  return list;
}

TEST(LargeLists, GrowthKeepsEveryEntryInOrderAndGrowsSeveralFold) {
  std::vector<Entry> list = entries({"a", "b", "c"});
  list.shrink_to_fit();
  reserve_growing(list, 4, 4);
  EXPECT_EQ(list, entries({"a", "b", "c"}));
  EXPECT_GE(list.capacity(), 12u);

  const std::size_t room = list.capacity();
  const Entry* data = list.data();
  reserve_growing(list, room, 4);
  EXPECT_EQ(list.data(), data) << "a list with room is left as it is";

  // A list past the large-list size grows at once to room for a many-layer schedule.
  std::vector<std::uint8_t> bytes(kLargeList, 7);
  reserve_growing(bytes, kLargeList + 1);
  EXPECT_GE(bytes.capacity(), kLargeListRoom);
  EXPECT_EQ(bytes.size(), kLargeList);
  EXPECT_EQ(bytes.back(), 7);
}

TEST(LargeLists, AKeptBufferGoesOnceToTheNextListItFitsWithThatListsEntries) {
  std::vector<Entry> spare;
  std::vector<Entry> child = entries({"x"});
  child.reserve(100);
  const Entry* kept = child.data();
  keep_as_spare(child, spare);
  EXPECT_TRUE(child.empty());

  // Too large for a list that needs a small part of it, too small for one that needs more.
  std::vector<Entry> small = entries({"s"});
  reserve_from_spare(small, 10, spare);
  EXPECT_NE(small.data(), kept);
  std::vector<Entry> large;
  reserve_from_spare(large, 101, spare);
  EXPECT_NE(large.data(), kept);

  std::vector<Entry> next = entries({"p", "q"});
  reserve_from_spare(next, 60, spare);
  EXPECT_EQ(next.data(), kept);
  EXPECT_THAT(next, ElementsAre(Entry{"p"}, Entry{"q"}));
  EXPECT_GE(next.capacity(), 100u);

  std::vector<Entry> other;
  reserve_from_spare(other, 60, spare);
  EXPECT_NE(other.data(), kept) << "a kept buffer is handed out once";
  EXPECT_GE(other.capacity(), 60u);

  // Only a larger buffer replaces the one kept.
  keep_as_spare(other, spare);
  std::vector<Entry> smaller;
  smaller.reserve(10);
  keep_as_spare(smaller, spare);
  EXPECT_GE(spare.capacity(), 60u);
}

}  // namespace
}  // namespace nuv_platform
