/*
 * Checks the orders in which a block's elements are stored and the packers that write matrices in
 * those orders. The orders are tested first, against worked elements, a permutation count and the
 * simulator's inverse maps; the packer tests then rely on `block_coordinates` to predict which
 * element comes next. Most packer tests pass a value function that records its calls, so they see
 * both the bytes and the sequence of requests. The rest cover the FP16 conversion and the refusal
 * of shapes that an order cannot hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "platform/half.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::blocked_data {
namespace {

using testing::block;

// The permutation test walks this list, so a new layout is covered only once it is added here.
constexpr std::array kLayouts = {BlockLayout::AmpA8,    BlockLayout::AmpA16,
                                 BlockLayout::AmpB8x16, BlockLayout::AmpB16x16,
                                 BlockLayout::AmpC16,   BlockLayout::AmpC16F16};

// The B orders are built from whole micro blocks of 8 or 16 rows, so they cannot take the odd
// heights that the A and C orders accept.
bool is_b_order(BlockLayout layout) {
  return layout == BlockLayout::AmpB8x16 || layout == BlockLayout::AmpB16x16;
}

// The cases pin the steps of each order. In AmpB16x16 a column of a micro block takes 16 elements,
// so 16 is column 1, but 32 is column 8 because column pairs interleave. A micro block takes 256,
// so 256 is row 16, and four of them fill the 64 rows, so 1024 starts column 16. In AmpA16 a row
// of a panel takes 16, so 17 is (1, 1).
TEST(SiglipBlockOrders, WorkedElementsOfA64By64Block) {
  struct Case {
    BlockLayout layout;
    std::uint16_t linear;
    BlockCoordinates at;
  };
  for (const Case& c :
       {Case{BlockLayout::AmpA16, 17, {1, 1}}, Case{BlockLayout::AmpA16, 1024, {0, 16}},
        Case{BlockLayout::AmpB16x16, 16, {0, 1}}, Case{BlockLayout::AmpB16x16, 32, {0, 8}},
        Case{BlockLayout::AmpB16x16, 256, {16, 0}}, Case{BlockLayout::AmpB16x16, 1024, {0, 16}},
        Case{BlockLayout::AmpC16F16, 2, {0, 8}}, Case{BlockLayout::AmpC16F16, 16, {1, 0}},
        Case{BlockLayout::AmpA8, 8, {1, 0}}, Case{BlockLayout::AmpB8x16, 128, {8, 0}}}) {
    const auto at = block_coordinates(c.layout, 64, 64, c.linear);
    ASSERT_TRUE(at.has_value()) << layout_name(c.layout) << " " << c.linear;
    EXPECT_EQ(*at, c.at) << layout_name(c.layout) << " " << c.linear;
  }
}

// Slots go in pairs that alternate between the lower and upper eight. Slot 6 opens pair 3, an odd
// one, so it lies in the upper half, at 8 + 2 = 10.
TEST(SiglipBlockOrders, PairInterleaveRuleGivesItsTable) {
  constexpr std::array<std::uint16_t, 16> table = {0, 1, 8,  9,  2, 3, 10, 11,
                                                   4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint16_t slot = 0; slot < 16; ++slot) {
    EXPECT_EQ(pair_interleave(slot), table[slot]) << slot;
  }
}

// Every order visits each element once, and agrees with the kernel simulator's own maps, which
// go the other way (element to position) and are written from the orders' rules separately.
TEST(SiglipBlockOrders, OrdersArePermutationsThatMatchTheSimulator) {
  using nuv_compiler::testing::BlockOrder;
  for (const BlockLayout layout : kLayouts) {
    // A height of 13 shows that the A and C orders need no whole number of row groups; 16 is the
    // smallest height that suits both B orders.
    const auto heights = is_b_order(layout) ? std::vector<std::uint16_t>{64, 16}
                                            : std::vector<std::uint16_t>{64, 13};
    for (const std::uint16_t rows : heights) {
      const auto order = block_order(layout, rows, 64);
      ASSERT_TRUE(order.has_value()) << layout_name(layout) << " " << rows;
      std::vector<int> seen(std::size_t{rows} * 64, 0);
      for (const BlockCoordinates at : *order) {
        // The bounds are asserted before the count, since a coordinate outside the block would
        // index past the end of `seen`.
        ASSERT_LT(at.row, rows);
        ASSERT_LT(at.column, 64);
        ++seen[std::size_t{at.row} * 64 + at.column];
      }
      // No element missed and none repeated: each count must be exactly 1.
      EXPECT_TRUE(std::ranges::all_of(seen, [](int n) { return n == 1; }))
          << layout_name(layout) << " " << rows;

      // AmpA8 and AmpB8x16 are given no simulator order here and get the permutation check alone.
      // Both C16 layouts are compared with the same order.
      std::optional<BlockOrder> simulated;
      if (layout == BlockLayout::AmpA16) simulated = BlockOrder::A16;
      if (layout == BlockLayout::AmpB16x16) simulated = BlockOrder::B16x16;
      if (layout == BlockLayout::AmpC16 || layout == BlockLayout::AmpC16F16) {
        simulated = BlockOrder::C16;
      }
      if (!simulated) continue;
      for (std::size_t linear = 0; linear < order->size(); ++linear) {
        const BlockCoordinates at = (*order)[linear];
        // The simulator maps the coordinates back to a position, which must be the position they
        // came from.
        ASSERT_EQ(
            nuv_compiler::testing::block_element_index(*simulated, rows, 64, at.row, at.column),
            linear)
            << layout_name(layout) << " " << rows << " (" << at.row << ", " << at.column << ")";
      }
    }
  }
}

TEST(SiglipBlockOrders, ShapesWithoutAnOrderAreRefused) {
  struct Case {
    BlockLayout layout;
    std::uint16_t rows, columns;
    const char* message;
  };
  // Element 0 is requested each time, so the refusal comes from the shape and not from the index.
  // The 256 x 256 block does divide into panels, but its 65536 elements are one more than 16 bits
  // can count.
  for (const Case& c : {
           Case{BlockLayout::AmpB16x16, 13, 64,
                "AmpB16x16 block of 13 x 64 does not split into whole 16 x 16 micro blocks"},
           Case{BlockLayout::AmpB8x16, 4, 16,
                "AmpB8x16 block of 4 x 16 does not split into whole 8 x 16 micro blocks"},
           Case{BlockLayout::AmpB16x16, 20, 64,
                "AmpB16x16 block of 20 x 64 does not split into whole 16 x 16 micro blocks"},
           Case{BlockLayout::AmpC16, 2, 24,
                "AmpC16 block of 2 x 24 does not split into whole 16-column panels"},
           Case{BlockLayout::AmpA8, 2, 12,
                "AmpA8 block of 2 x 12 does not split into whole 8-column panels"},
           Case{BlockLayout::AmpA16, 256, 256, "out of range integral type conversion attempted"},
       }) {
    const auto at = block_coordinates(c.layout, c.rows, c.columns, 0);
    ASSERT_FALSE(at.has_value()) << c.message;
    EXPECT_EQ(at.error().message(), c.message);
  }
  // A 2 x 16 block has elements 0 to 31, so 32 is the first one outside.
  const auto past_end = block_coordinates(BlockLayout::AmpA16, 2, 16, 32);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().message(), "element 32 is outside a 2 x 16 block");
}

TEST(SiglipBlockOrders, ValueFunctionIsCalledOncePerElementInOutputOrder) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> calls;
  const auto record = [&](std::uint16_t row, std::uint16_t column) {
    calls.emplace_back(row, column);
    return 1.0f;
  };
  // No blocks is a valid request: it gives no bytes and asks for no values.
  const auto none = blocked_matrix_f16({}, BlockLayout::AmpA16, record);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(calls.empty());

  // Two blocks: a 16 x 16 AmpB16x16 block at (32, 16) and a 16 x 32 one at (48, 0).
  const std::vector<nuv_compiler::BlockPlacement> blocks = {block(0, 0, 16, 16, 32, 16),
                                                            block(0, 0, 16, 32, 48, 0)};
  const auto bytes = blocked_matrix_f16(blocks, BlockLayout::AmpB16x16, record);
  ASSERT_TRUE(bytes.has_value());
  // The blocks hold 256 and 512 elements at 2 bytes each, and each element is asked for once,
  // which makes 768 calls.
  EXPECT_EQ(bytes->size(), 2u * (256 + 512));
  ASSERT_EQ(calls.size(), 768u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& placement = blocks[i < 256 ? 0 : 1];
    // Calls 0 to 255 belong to the first block and the rest to the second, so call 256 is element
    // 0 there. The value function is given matrix coordinates, which are the block's own plus its
    // row and column start.
    const auto at = block_coordinates(BlockLayout::AmpB16x16, placement.rows, placement.columns,
                                      static_cast<std::uint16_t>(i < 256 ? i : i - 256));
    ASSERT_TRUE(at.has_value());
    ASSERT_EQ(calls[i],
              std::make_pair(static_cast<std::uint16_t>(placement.row_start + at->row),
                             static_cast<std::uint16_t>(placement.column_start + at->column)))
        << i;
  }
}

// A weight's blocks run across each row of blocks first; the column-band visit asks for them down
// each column instead, and must store the very bytes of the output-order visit.
TEST(SiglipBlockOrders, ColumnBandVisitStoresTheOutputOrderBytes) {
  // Three rows of two 16 x 32 blocks, listed across each row: (0, 0), (0, 32), (16, 0) and so on.
  std::vector<nuv_compiler::BlockPlacement> blocks;
  for (std::uint16_t row = 0; row < 48; row += 16) {
    for (std::uint16_t column = 0; column < 64; column += 32) {
      blocks.push_back(block(0, 0, 16, 32, row, column));
    }
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> calls;
  const auto value = [&](std::uint16_t row, std::uint16_t column) {
    calls.emplace_back(row, column);
    // Values run from -300 to about 836 and depend on the position, so an element stored in the
    // wrong place tends to change the bytes.
    return static_cast<float>(row * 64 + column) * 0.37f - 300.0f;
  };
  for (const bool f8 : {false, true}) {
    const auto size = packed_size(blocks, BlockLayout::AmpB16x16, f8 ? 1 : 2);
    ASSERT_TRUE(size.has_value());
    std::vector<std::uint8_t> bytes[2];
    std::vector<std::pair<std::uint16_t, std::uint16_t>> visits[2];
    for (const BlockVisit visit : {BlockVisit::OutputOrder, BlockVisit::ColumnBands}) {
      // The enumerator's value picks the array slot, and the checks below take slot 1 to be the
      // column-band visit.
      const auto v = static_cast<std::size_t>(visit);
      // The fill makes a byte that only one of the visits leaves unwritten likely to show up in
      // the comparison.
      bytes[v].assign(*size, 0xAA);
      // The value function appends to this one list, so it is emptied before each pack and copied
      // afterwards.
      calls.clear();
      const auto packed =
          f8 ? blocked_matrix_f8_f143_into(bytes[v], blocks, BlockLayout::AmpB16x16, 2, value,
                                           visit)
             : blocked_matrix_f16_into(bytes[v], blocks, BlockLayout::AmpB16x16, value, visit);
      ASSERT_TRUE(packed.has_value());
      visits[v] = calls;
    }
    EXPECT_EQ(bytes[0], bytes[1]) << (f8 ? "f8" : "f16");
    // Every element once either way; down the columns, the first band's three blocks come first.
    ASSERT_EQ(visits[1].size(), 6u * 512);
    auto sorted = visits[0];
    std::ranges::sort(sorted);
    auto banded = visits[1];
    std::ranges::sort(banded);
    EXPECT_EQ(sorted, banded);
    // The left band holds three blocks of 512 elements, so the first 1536 calls stay below column
    // 32.
    EXPECT_TRUE(std::ranges::all_of(visits[1].begin(), visits[1].begin() + 3 * 512,
                                    [](const auto& at) { return at.second < 32; }));
    // Call 512 opens the second block of the band, at row 16; in output order it would open the
    // block at (0, 32), in row 0.
    EXPECT_EQ(visits[1][512].first, 16);
  }
}

// The first 20 columns cover one whole panel and the start of the next, showing that the
// interleave restarts at column 16: 16, 17, then 24, 25.
TEST(SiglipBlockOrders, C16RowInterleavesColumnPairsInEveryPanel) {
  std::vector<std::uint16_t> columns;
  const std::vector<nuv_compiler::BlockPlacement> row = {block(0, 0, 1, 64, 7, 0)};
  const auto bytes =
      blocked_matrix_f16(row, BlockLayout::AmpC16F16, [&](std::uint16_t r, std::uint16_t c) {
        EXPECT_EQ(r, 7);
        columns.push_back(c);
        return 0.0f;
      });
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(columns.size(), 64u);
  EXPECT_EQ(std::vector(columns.begin(), columns.begin() + 20),
            (std::vector<std::uint16_t>{0,  1,  8, 9, 2,  3,  10, 11, 4,  5,
                                        12, 13, 6, 7, 14, 15, 16, 17, 24, 25}));
}

// Sixteen halves fill 32 bytes, so the second block starts at byte 32 with no padding between. The
// low byte comes first: 1.0 is 0x3C00 and is stored as 00 3C.
TEST(SiglipBlockOrders, BlocksPackBackToBackAsLittleEndianHalves) {
  const std::vector<nuv_compiler::BlockPlacement> blocks = {block(0, 0, 1, 16, 0, 0),
                                                            block(5, 0, 1, 16, 1, 0)};
  const auto bytes =
      blocked_matrix_f16(blocks, BlockLayout::AmpA16, [](std::uint16_t row, std::uint16_t column) {
        return row == 0 ? (column == 0 ? 1.0f : 0.0f) : (column == 0 ? 65520.0f : -2.0f);
      });
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 64u);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[1], 0x3C);  // 1.0
  EXPECT_EQ((*bytes)[32], 0x00);
  EXPECT_EQ((*bytes)[33], 0x7C);  // 65520 rounds to infinity
  EXPECT_EQ((*bytes)[35], 0xC0);  // -2.0
}

TEST(SiglipBlockOrders, HalvesMatchThePlatformConversion) {
  // The values sit on the edges of rounding. 65519 still rounds down to 65504, while 65520 goes to
  // infinity. 0x1p-25 is half the smallest subnormal and ties to even, giving zero; three times
  // that ties upwards. 0x1.ffcp-15 lies midway between the largest subnormal and the smallest
  // normal.
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               65504.0f,
                               65519.0f,
                               65520.0f,
                               -1e9f,
                               0x1p-24f,
                               0x1p-25f,
                               3 * 0x1p-25f,
                               0x1p-14f,
                               0x1.ffcp-15f,
                               1.00048828125f,
                               1.00146484375f,
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               std::bit_cast<float>(0xFFC12345u)};
  // A step of 65537 gives patterns whose upper and lower halves are equal, so each upper half,
  // with its sign and exponent, occurs once and the last pattern is 0xFFFFFFFF. The counter has 64
  // bits because a 32-bit one would wrap and never end the loop.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65537) {
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  for (const float v : values) {
    // The results are compared as bits, so NaNs can be checked too and their payloads must agree.
    ASSERT_EQ(f16_from_f32(v), nuv_platform::f32_to_f16_bits(v))
        << v << " (0x" << std::hex << std::bit_cast<std::uint32_t>(v) << ")";
  }
}

// The bad block stands behind a good one of 64 x 64, so zero calls prove that all blocks are
// checked before the first is packed. A start of 65530 plus 16 rows, or 65500 plus 64 columns,
// runs past what 16-bit coordinates can hold.
TEST(SiglipBlockOrders, PackersRefuseBadBlocksBeforeAskingForAnyValue) {
  int calls = 0;
  const auto count = [&](std::uint16_t, std::uint16_t) {
    ++calls;
    return 0.0f;
  };
  struct Case {
    nuv_compiler::BlockPlacement second;
    BlockLayout layout;
    const char* message;
  };
  for (const Case& c : {
           Case{block(0, 0, 13, 64), BlockLayout::AmpB16x16,
                "AmpB16x16 block of 13 x 64 does not split into whole 16 x 16 micro blocks"},
           Case{block(0, 0, 16, 64, 65530), BlockLayout::AmpA16,
                "out of range integral type conversion attempted"},
           Case{block(0, 0, 16, 64, 0, 65500), BlockLayout::AmpC16F16,
                "out of range integral type conversion attempted"},
       }) {
    const std::vector<nuv_compiler::BlockPlacement> blocks = {block(0, 0, 64, 64), c.second};
    for (const bool f8 : {false, true}) {
      const auto bytes = f8 ? blocked_matrix_f8_f143(blocks, c.layout, 0, count)
                            : blocked_matrix_f16(blocks, c.layout, count);
      ASSERT_FALSE(bytes.has_value()) << c.message;
      EXPECT_EQ(bytes.error().message(), c.message);
      EXPECT_EQ(calls, 0);
    }
  }
}

}  // namespace
}  // namespace nuv_runtime::blocked_data
