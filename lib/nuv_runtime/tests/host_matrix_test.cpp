/*
 * Checks how append_host_a16_matrix cuts a row-major float matrix into row shards, gives each
 * shard a tile and an address, and packs its values as 16-bit floats. One call feeds three results
 * that the tests compare: the returned placements, the allocations appended to the Schedule, and
 * the bytes and bindings added to the HostTensorSet. The accepting cases go through the local
 * append helper, which supplies a ramp of exactly the right length. The refusal cases call the
 * function directly, since they need wrong lengths, tight windows or a huge span.
 */
#include "nuv_runtime/siglip/host_matrix.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "nuv_compiler/memory_search.hpp"
#include "platform/half.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::kOpenEnd;
using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;

using testing::kDataBase;
using testing::kDataLimit;

// Only the tile count is set, so placement starts with no memory taken; a test that needs occupied
// memory assigns allocations afterwards.
Schedule empty_schedule(std::uint16_t tiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  return schedule;
}

// Value i sits at index i, so a packed value tells which row and column it came from. Floats hold
// whole numbers exactly up to 2^24, well above the largest ramp used here, 729 * 1152 = 839808
// values.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i);
  return values;
}

std::expected<std::vector<RowShardPlacement>, RuntimeError> append(
    Schedule& schedule, HostTensorSet& host, std::uint16_t rows, std::uint16_t columns,
    std::uint16_t row_block, std::uint32_t base = kDataBase, std::uint32_t limit = kDataLimit) {
  // rows is widened before the product because two uint16_t operands would be multiplied as int,
  // which 65535 * 65535 overflows.
  return append_host_a16_matrix(schedule, "map.input", ramp(std::size_t{rows} * columns), rows,
                                columns, row_block, base, limit, host);
}

TEST(SiglipHostMatrix, SplitsRowsIntoBalancedShards) {
  Schedule schedule = empty_schedule(1472);
  HostTensorSet host;
  // 729 rows in blocks of at most 12 need 61 shards, as 60 would hold only 720. Balancing avoids a
  // last shard of 9 rows: 58 shards take 12 (696 rows) and 3 take 11 (33 rows).
  auto shards = append(schedule, host, 729, 1152, 12);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(shards->size(), 61u);
  for (std::size_t i = 0; i < shards->size(); ++i) {
    const RowShardPlacement& s = (*shards)[i];
    // Shard 58 is the first short one, at row 696; shard 60 starts at 718 and ends at 729.
    const std::size_t row_start = i < 58 ? 12 * i : 696 + 11 * (i - 58);
    EXPECT_EQ(s.row_start, row_start) << i;
    EXPECT_EQ(s.rows, i < 58 ? 12 : 11) << i;
    EXPECT_EQ(s.columns, 1152);
  }
  // One resident allocation per shard, and one host tensor over all of them.
  ASSERT_EQ(schedule.allocations.size(), 61u);
  ASSERT_EQ(host.bindings.size(), 1u);
  EXPECT_EQ(host.bindings[0].shape, (std::vector<std::uint32_t>{729, 1152}));
  EXPECT_EQ(host.bindings[0].slices.size(), 61u);
  EXPECT_EQ(host.bytes.size(), 729u * 1152 * 2);
}

TEST(SiglipHostMatrix, PlacesEachShardHighOnTheLeastPressedTileWithRoom) {
  Schedule schedule = empty_schedule(4);
  // Tile 0 holds nothing resident but has no room above 0x88000; tile 1 carries resident bytes
  // and a transient allocation at the top of the window, which counts only as occupied memory;
  // tile 2 carries more resident bytes outside the window.
  schedule.allocations = {Allocation{.tensor = 7,
                                     .tile = 0,
                                     .address = kDataBase,
                                     .size = kDataLimit - kDataBase,
                                     .live_from = 3,
                                     .live_until = 5},
                          Allocation{.tensor = 8, .tile = 1, .address = 0x60000, .size = 64},
                          Allocation{.tensor = 9,
                                     .tile = 1,
                                     .address = kDataLimit - 100,
                                     .size = 100,
                                     .live_from = 2,
                                     .live_until = 4},
                          Allocation{.tensor = 10, .tile = 2, .address = 0x60000, .size = 128}};
  HostTensorSet host;
  // Five shards of 3 rows by 32 columns: 192 bytes each.
  auto shards = append(schedule, host, 15, 32, 3);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  // Each placement adds 192 to its tile's pressure, and tile 0 is passed over every time for lack
  // of room. Tile 1 goes from 64 to 256 and tile 3 from 0 to 192 to 384, so the fifth shard
  // returns to tile 1. 0xE7ED8 is the limit 0xE8000 less 100 for the transient allocation and 192
  // for the shard, 0xE7EDC, rounded down to a multiple of 8.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> expected = {
      {3, kDataLimit - 192},  // pressure 0, the higher tile of the tie with the full tile 0
      {1, 0xE7ED8},           // pressure 64: below the transient allocation, 8-aligned
      {2, kDataLimit - 192},  // pressure 128 (tile 3 now holds 192, tile 1 256)
      {3, kDataLimit - 384},  // 192
      {1, 0xE7ED8 - 192}};
  ASSERT_EQ(shards->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*shards)[i].tile, expected[i].first) << i;
    EXPECT_EQ((*shards)[i].address, expected[i].second) << i;
    EXPECT_EQ((*shards)[i].tensor, 11 + i) << i;
    // The four seeded allocations stay in front, so shard i is at index 4 + i.
    const Allocation& a = schedule.allocations[4 + i];
    EXPECT_EQ(a.live_from, 0u);
    EXPECT_EQ(a.live_until, kOpenEnd);
    EXPECT_EQ(a.size, 192u);
  }
}

TEST(SiglipHostMatrix, ConsecutiveShardsLandOnTilesInOrder) {
  Schedule schedule = empty_schedule(8);
  HostTensorSet host;
  // Five shards of 128 bytes meet eight empty tiles. Ties go to the lowest tile, and a tile that
  // has taken a shard loses to the untouched ones, so shard i lands on tile i.
  auto shards = append(schedule, host, 20, 16, 4);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  for (std::uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*shards)[i].tile, i);
    EXPECT_EQ((*shards)[i].address, kDataLimit - 4 * 16 * 2);
  }
}

TEST(SiglipHostMatrix, RefusesBadInput) {
  struct Case {
    const char* name;
    std::uint16_t rows, columns, row_block;
    std::size_t values;
    std::uint32_t base, limit;
    std::string error;
  };
  const std::string dimensions = "host A16 matrix has incompatible dimensions or data";
  // A matrix of 2 rows by 16 columns needs 32 values and takes 64 bytes, so 31 values or a window
  // of 56 bytes must be refused.
  const std::vector<Case> cases = {
      {"columns not whole panels", 2, 24, 2, 48, kDataBase, kDataLimit, dimensions},
      {"no rows", 0, 16, 2, 0, kDataBase, kDataLimit, dimensions},
      {"no columns", 2, 0, 2, 0, kDataBase, kDataLimit, dimensions},
      {"no row block", 2, 16, 0, 32, kDataBase, kDataLimit, dimensions},
      {"a value short", 2, 16, 2, 31, kDataBase, kDataLimit, dimensions},
      {"empty window", 2, 16, 2, 32, kDataBase, kDataBase,
       "no tile can hold 64 bytes for host matrix m"},
      {"window too small", 2, 16, 2, 32, kDataBase, kDataBase + 56,
       "no tile can hold 64 bytes for host matrix m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = empty_schedule(2);
    HostTensorSet host;
    auto shards = append_host_a16_matrix(schedule, "m", ramp(c.values), c.rows, c.columns,
                                         c.row_block, c.base, c.limit, host);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error().message(), c.error);
    EXPECT_TRUE(schedule.allocations.empty());
    EXPECT_TRUE(host.bindings.empty());
  }
}

// A shard of 32777 rows by 65520 columns holds more than 2^32 bytes; the values are a mapping
// that is never read.
TEST(SiglipHostMatrix, RefusesAShardPastThirtyTwoBitBytes) {
  // 65520 is the largest multiple of 16 in a uint16_t, and 32777 the fewest rows that then pass
  // 2^32 bytes: 32776 rows take 4294967040, 256 short of it. Passing kRows as the row block keeps
  // them all in one shard.
  constexpr std::uint16_t kRows = 32777, kColumns = 65520;
  const std::size_t count = std::size_t{kRows} * kColumns;
  // The floats span over 8 GB, so the mapping reserves address space without committing memory.
  void* mapping = ::mmap(nullptr, count * sizeof(float), PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  Schedule schedule = empty_schedule(2);
  HostTensorSet host;
  auto shards =
      append_host_a16_matrix(schedule, "m", std::span(static_cast<const float*>(mapping), count),
                             kRows, kColumns, kRows, kDataBase, kDataLimit, host);
  ::munmap(mapping, count * sizeof(float));
  // The mapping is released before this point because a failing ASSERT leaves the test at once and
  // would skip cleanup placed below it.
  ASSERT_FALSE(shards.has_value());
  EXPECT_EQ(shards.error().message(), "out of range integral type conversion attempted");
  EXPECT_TRUE(schedule.allocations.empty());
}

TEST(SiglipHostMatrix, PacksEachShardAsSixteenColumnPanels) {
  Schedule schedule = empty_schedule(2);
  HostTensorSet host;
  // Row r, column c holds 32 r + c.
  auto shards = append(schedule, host, 2, 32, 2);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  std::vector<float> packed(host.bytes.size() / 2);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    std::uint16_t bits;
    // Copying the two bytes avoids reading a byte buffer through a uint16_t pointer. Half floats
    // hold whole numbers up to 2048 exactly, so values up to 63 can be compared for equality.
    std::memcpy(&bits, &host.bytes[2 * i], 2);
    packed[i] = nuv_platform::f16_bits_to_f32(bits);
  }
  std::vector<float> expected;
  // The panel loop is the outer one: both rows of columns 0 to 15 come first (0..15, 32..47), then
  // both rows of columns 16 to 31 (16..31, 48..63).
  for (const int panel : {0, 16}) {
    for (const int row : {0, 1}) {
      for (int c = 0; c < 16; ++c) expected.push_back(static_cast<float>(32 * row + panel + c));
    }
  }
  EXPECT_EQ(packed, expected);
}

}  // namespace
}  // namespace nuv_runtime::siglip
