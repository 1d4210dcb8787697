/*
 * Exercises the step that adds one bias row per 64-column block column to a C16 output that is
 * already placed. Each test gets its blocks and their homes from one helper, which takes both
 * addresses from the same per-tile cursor so that they agree. An appender then edits the schedule
 * in place and returns the bias placements. On success the tests look at the two phases added
 * behind the existing two: an exchange at index 2 and a compute phase at index 3. A refusal must
 * leave the schedule equal to its earlier state.
 */
#include "nuv_compiler/bias.hpp"

#include <gtest/gtest.h>

#include "appender_fixtures.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler {
namespace {

using testing::home;

// C16 output blocks of `rows` rows, block (r, c) on `tile_of(r, c)`, with resident homes.
struct Output {
  // Allocation i is the home of block i, so the first bias home follows at index blocks.size().
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};

// Numbers the tensors from 10 in row-major order: a 2x2 output takes 10 to 13, and the next free
// id is 14. The result of tile_of indexes the cursor vector, so it must be below tile_count.
template <class TileOf>
Output output_blocks(std::uint16_t tile_count, std::uint16_t block_rows,
                     std::uint16_t block_columns, TileOf tile_of, std::uint16_t rows = 64) {
  Output out{testing::schedule_with_phases(tile_count, 2), {}};
  // One next free address per tile, so blocks that share a tile are stacked without overlap.
  std::vector<std::uint32_t> cursor(tile_count, 0x88000);
  TensorId tensor = 10;
  for (std::uint16_t r = 0; r < block_rows; ++r) {
    for (std::uint16_t c = 0; c < block_columns; ++c) {
      const std::uint16_t tile = tile_of(r, c);
      out.blocks.push_back({.tensor = tensor,
                            .tile = tile,
                            .address = cursor[tile],
                            .block_row = r,
                            .block_column = c,
                            .row_start = static_cast<std::uint16_t>(r * rows),
                            .rows = rows,
                            .column_start = static_cast<std::uint16_t>(c * 64),
                            .columns = 64});
      // 64 columns of two bytes make 128 bytes a row, so a 64-row block takes 0x2000 bytes. The id
      // may advance only here, because the placement above needs the same one.
      out.schedule.allocations.push_back(home(tensor++, tile, cursor[tile], rows * 128u));
      cursor[tile] += rows * 128u;
    }
  }
  return out;
}

TEST(AppendBiasF16C16, TwoByTwoBlocksShareTwoBiasRowsOwnedByTheFirstRow) {
  // Row 0 lies on tiles 1 and 2, row 1 on tiles 3 and 4, so each bias row has exactly one remote
  // user.
  Output out = output_blocks(8, 2, 2, [](auto r, auto c) { return std::uint16_t(1 + 2 * r + c); });
  auto biases = append_bias_f16_c16(out.schedule, out.blocks, 0x88000, 0xE8000);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(biases.has_value()) << biases.error().message();
  testing::expect_valid_schedule(out.schedule);
  auto lowered = lower_tile_programs(out.schedule, nuv_exchange::Topology::k350());
  EXPECT_TRUE(lowered.has_value()) << lowered.error().message();

  ASSERT_EQ(biases->size(), 2u);
  const BlockPlacement expected0{.tensor = 14,
                                 .tile = 1,
                                 .address = 0x88000 + 64 * 128,
                                 .block_row = 0,
                                 .block_column = 0,
                                 .row_start = 0,
                                 .rows = 1,
                                 .column_start = 0,
                                 .columns = 64};
  EXPECT_EQ((*biases)[0], expected0);
  EXPECT_EQ((*biases)[1].tensor, 15u);
  EXPECT_EQ((*biases)[1].tile, 2);
  EXPECT_EQ((*biases)[1].column_start, 64);
  const Allocation& bias_home = out.schedule.allocations[4];
  EXPECT_EQ(bias_home, home(14, 1, 0x88000 + 64 * 128, 128));

  ASSERT_EQ(out.schedule.phases.size(), 4u);
  // The tile of row 0 already holds its bias row; the tile of row 1 in the same column has to
  // receive it.
  EXPECT_EQ(testing::exchange_at(out.schedule, 2).transfers,
            (std::vector<Transfer>{{1, 3, 14, 128}, {2, 4, 15, 128}}));
  testing::expect_staged_at(out.schedule, 0x50000, 2);
  const auto& commands = testing::compute_at(out.schedule, 3).commands;
  ASSERT_EQ(commands.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const KernelCommand& command = commands[i];
    EXPECT_EQ(command.tile, out.blocks[i].tile);
    EXPECT_EQ(command.output, out.blocks[i].tensor);
    // The output is also the first input, so the add works in place. Blocks run row by row, which
    // makes i % 2 the block column: block 3 is (1, 1) and takes bias 14 + 1 = 15.
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{out.blocks[i].tensor, 14 + i % 2}));
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{64, 10, 4}));
    EXPECT_EQ(command.specialization.operation, "add_bias_f16_c16");
    EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{64, 64}));
    EXPECT_EQ(command.specialization.role, "blocked-bias");
    EXPECT_EQ(command.specialization.alignment, 8u);
  }
  EXPECT_EQ(commands[3].metadata,
            (Metadata{{"label", "blocked bias add"}, {"row_start", "64"}, {"column_start", "64"}}));
}

TEST(AppendBiasF16C16, LocalColumnsNeedNoTransferAndBiasesTakeTheFirstArenaWithRoom) {
  Output out = output_blocks(4, 2, 1, [](auto, auto) { return std::uint16_t(2); });
  // The first window is 0x80 bytes long. With 64 of them taken, the 128-byte bias row does not
  // fit, and the search moves on to the second arena despite its lower address.
  const std::vector<MemoryArena> arenas{{0xE7F80, 0xE8000}, {0x68000, 0x80000}};
  out.schedule.allocations.push_back(home(99, 2, 0xE7F80, 64));  // the first arena is half full
  auto biases = append_bias_f16_c16_in_arenas(out.schedule, out.blocks, arenas);
  ASSERT_TRUE(biases.has_value()) << biases.error().message();
  EXPECT_EQ((*biases)[0].address, 0x68000u);
  // The exchange phase is added even when it carries nothing, so the compute phase keeps index 3.
  EXPECT_TRUE(testing::exchange_at(out.schedule, 2).transfers.empty());
  EXPECT_EQ(testing::compute_at(out.schedule, 3).commands.size(), 2u);
  testing::expect_valid_schedule(out.schedule);
}

TEST(AppendBiasF16C16, RefusesMalformedOutputsWithoutChangingTheSchedule) {
  const std::string request =
      "invalid graph: C16 bias add requires 64-column output blocks and aligned SRAM";
  Output out = output_blocks(8, 1, 3, [](auto, auto c) { return std::uint16_t(c); });
  std::vector<BlockPlacement> wide = out.blocks;
  wide[1].columns = 128;
  std::vector<BlockPlacement> gap = out.blocks;
  // Columns 0 and 2 remain.
  gap.erase(gap.begin() + 1);
  std::vector<BlockPlacement> off_card = out.blocks;
  off_card[2].tile = 8;
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::uint32_t base;
    std::uint32_t limit;
    std::string message;
  };
  // In the last case the window is 0x2000 bytes long, exactly the size of the output block already
  // at home there, which leaves nothing for the bias.
  const std::vector<Case> cases{
      {"empty", {}, 0x88000, 0xE8000, request},
      {"wide", wide, 0x88000, 0xE8000, request},
      {"misaligned", out.blocks, 0x88004, 0xE8000, request},
      {"empty window", out.blocks, 0x88000, 0x88000, request},
      {"gap", gap, 0x88000, 0xE8000, "invalid graph: C16 output has a missing column block"},
      {"off the card", off_card, 0x88000, 0xE8000,
       "invalid graph: C16 output block on tile 8 is beyond the schedule's 8 tiles"},
      {"full", out.blocks, 0x88000, 0x88000 + 64 * 128,
       "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"},
  };
  for (const Case& c : cases) {
    Schedule schedule = out.schedule;
    auto refused = append_bias_f16_c16(schedule, c.blocks, c.base, c.limit);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    EXPECT_EQ(schedule, out.schedule) << c.name;
  }
}

// Blocks of 12 rows take 1536 bytes, so 256 of them fill tile 5 from 0x88000 to exactly 0xE8000.
// No bias home is needed there, since row 0 owns the biases; what runs out is the staging for 256
// rows of 128 bytes, 0x8000 bytes in one phase.
TEST(AppendBiasF16C16, OneTileTakesAt256RemoteBiasRows) {
  for (const std::uint16_t columns : {256, 257}) {
    // Row 0 owns every column on tiles 6 and up; every block of row 1 lies on tile 5.
    Output out = output_blocks(
        300, 2, columns, [](auto r, auto c) { return std::uint16_t(r == 0 ? 6 + c : 5); }, 12);
    const Schedule before = out.schedule;
    auto biases = append_bias_f16_c16(out.schedule, out.blocks, 0x88000, 0xE8000);
    if (columns == 256) {
      ASSERT_TRUE(biases.has_value()) << biases.error().message();
      testing::expect_valid_schedule(out.schedule);
      continue;
    }
    ASSERT_FALSE(biases.has_value());
    EXPECT_EQ(biases.error().message(),
              "SRAM allocation failed: C16 bias staging exhausts tile 5 exchange window");
    EXPECT_EQ(out.schedule, before);
  }
}

}  // namespace
}  // namespace nuv_compiler
