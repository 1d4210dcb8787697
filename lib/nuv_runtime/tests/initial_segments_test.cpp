/*
 * Feeds lists of word buffers through collection, then builds the segments of tile 5 and compares
 * their addresses and bytes. Collection checks tile numbers against the schedule's tile count;
 * conflicts and address overflow come out later, when the segments are appended.
 */
#include "nuv_runtime/packaging/initial_segments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Placed {
  // Reduces a segment to where it starts and what it holds, so whole lists can be compared in
  // order.
  std::uint32_t address = 0;
  Bytes bytes;
  friend bool operator==(const Placed&, const Placed&) = default;
};

TEST(InitialSegments, BuffersOfATileMergeIntoSegmentsOrConflict) {
  struct Case {
    const char* name;
    std::vector<InitialBuffer> buffers;
    std::vector<Placed> segments;
    std::string error;
  };
  // Words are laid out low byte first, so 0x04030201 becomes 1, 2, 3, 4. In the first case two
  // words from 0x60000 end at 0x60008, where the next buffer begins. In the third, the segments
  // come out by address although 0x60010 is given first. In the last, 0xFFFFFFFC plus 4 bytes is
  // 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"touching buffers merge",
       {{5, 0x60000, {0x04030201, 0x08070605}}, {5, 0x60008, {0x0C0B0A09}}},
       {{0x60000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
       ""},
      {"equal bytes twice, at one place and overlapping",
       {{5, 0x60000, {0x04030201, 0x08070605}},
        {5, 0x60000, {0x04030201, 0x08070605}},
        {5, 0x60004, {0x08070605}}},
       {{0x60000, {1, 2, 3, 4, 5, 6, 7, 8}}},
       ""},
      {"apart, other tiles and empty buffers left out",
       {{5, 0x60010, {0x11}},
        {4, 0x60004, {0x22}},
        {5, 0x60000, {0x33}},
        {5, 0x60008, {}},
        {6, 0x60000, {0x44}}},
       {{0x60000, {0x33, 0, 0, 0}}, {0x60010, {0x11, 0, 0, 0}}},
       ""},
      {"one byte differs",
       {{5, 0x60000, {0x04030201, 0x08070605}}, {5, 0x60004, {0x08070604}}},
       {},
       "conflicting initializers on tile 5"},
      {"two at one place differ",
       {{5, 0x60000, {1}}, {5, 0x60000, {2}}},
       {},
       "conflicting initializers on tile 5"},
      {"end beyond 32 bits", {{5, 0xFFFFFFFC, {1}}}, {}, "initializer range overflow"},
  };
  for (const Case& test : cases) {
    const auto initial = collect_initial_buffers(test.buffers, 1472);
    // Collection has to succeed in the refusal cases too, since their errors belong to the append
    // step.
    ASSERT_TRUE(initial) << test.name;
    nuv_package::Application app;
    std::vector<nuv_package::Segment> segments;
    const auto appended = append_initial_segments(app, segments, *initial, 5);
    if (!test.error.empty()) {
      ASSERT_FALSE(appended) << test.name;
      EXPECT_EQ(appended.error().message(), test.error) << test.name;
      continue;
    }
    ASSERT_TRUE(appended) << test.name << ": " << appended.error().message();
    std::vector<Placed> placed;
    for (const nuv_package::Segment& segment : segments) {
      EXPECT_EQ(segment.flags, 3u) << test.name;
      EXPECT_EQ(segment.file_size, segment.memory_size) << test.name;
      EXPECT_EQ(segment.blob_offset, 0u) << test.name;
      placed.push_back({segment.address, app.blobs.at(segment.blob).bytes});
      EXPECT_EQ(placed.back().bytes.size(), segment.memory_size) << test.name;
    }
    EXPECT_EQ(placed, test.segments) << test.name;
  }
}

TEST(InitialSegments, ABufferBeyondTheScheduleIsRefused) {
  // Tiles run from 0 to 1471, so 1472 is the first one refused.
  const std::vector<InitialBuffer> buffers = {{0, 0x60000, {1}}, {1472, 0x60000, {1}}};
  EXPECT_EQ(collect_initial_buffers(buffers, 1472).error().message(),
            "initial buffer tile exceeds schedule tile count");
}

}  // namespace
}  // namespace nuv_runtime
