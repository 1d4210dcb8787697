/*
 * Checks the step that gathers a matrix stored as 64-column blocks on many tiles into row shards,
 * with one tile per band of rows. The step works in passes: an exchange phase stages remote blocks
 * in a fixed window, then a compute phase rewrites them into the shard. The tests build a source
 * matrix, either from a planned GEMM or by hand, append the transition and inspect the phases,
 * transfers and allocations it added to the schedule. Accepted schedules also go through the
 * shared schedule checker, and refused requests are checked for leaving the schedule as it was.
 */
#include "nuv_compiler/rowwise/row_shards.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "appender_fixtures.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"

namespace nuv_compiler::rowwise {
namespace {

using testing::home;

// C16 blocks of `bands` block rows, each of `rows_of(band)` rows and `columns` columns, block
// (r, c) on tile `tile_of(r, c)`, each with a resident home so that the schedule is sound.
struct BlockedMatrix {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};

// The tile function must return values below `tile_count`, because they index the cursors. Columns
// beyond a multiple of 64 are dropped by the division. Blocks come out band by band, left to
// right, so with 18 blocks to a band, index 20 is block 2 of band 1; later tests edit blocks by
// that index.
template <class RowsOf, class TileOf>
BlockedMatrix blocked_matrix(std::uint16_t tile_count, std::uint16_t bands, std::uint16_t columns,
                             RowsOf rows_of, TileOf tile_of) {
  BlockedMatrix m;
  m.schedule.tile_count = tile_count;
  // One cursor per tile keeps several blocks on the same tile from overlapping.
  std::vector<std::uint32_t> cursor(tile_count, 0x88000);
  std::uint16_t row_start = 0;
  TensorId tensor = 1;
  for (std::uint16_t r = 0; r < bands; ++r) {
    const std::uint16_t rows = rows_of(r);
    for (std::uint16_t c = 0; c < columns / 64; ++c) {
      const std::uint16_t tile = tile_of(r, c);
      // A row of a block takes 64 columns of two bytes, 128 bytes.
      const std::uint32_t bytes = std::uint32_t{rows} * 128;
      m.blocks.push_back(BlockPlacement{.tensor = tensor,
                                        .tile = tile,
                                        .address = cursor[tile],
                                        .block_row = r,
                                        .block_column = c,
                                        .row_start = row_start,
                                        .rows = rows,
                                        .column_start = static_cast<std::uint16_t>(c * 64),
                                        .columns = 64});
      // The id moves on here, after the placement above has used it, so that a block and its home
      // share one tensor.
      m.schedule.allocations.push_back(home(tensor++, tile, cursor[tile], bytes));
      cursor[tile] += bytes;
    }
    row_start += rows;
  }
  return m;
}

// 1152 columns make 18 blocks per band.
const RowShardTransitionConfig kWide{.columns = 1152, .data_base = 0x88000, .data_limit = 0xE8000};

TEST(C16ToA16RowShards, GathersThePatchEmbeddingOutputInTwoPassesOfNineBlocks) {
  // 729 rows in blocks of 27 give 27 bands.
  BlockedGemmPlan plan = testing::planned(testing::gemm_config(729, 768, 1152, 27, 1472));
  Schedule& schedule = plan.schedule;
  const std::size_t phases_before = schedule.phases.size();
  // The next id and the counts have to be read before the append, which changes all three. They
  // separate the planner's entries from the new ones.
  const TensorId first_new = *schedule.next_tensor_id();
  const std::size_t allocations_before = schedule.allocations.size();
  auto shards = append_c16_to_a16_row_shards(schedule, plan.output, kWide);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  testing::expect_valid_schedule(
      schedule, {.first_new_allocation = allocations_before, .first_new_tensor = first_new});

  ASSERT_EQ(shards->size(), 27u);
  for (std::uint16_t i = 0; i < 27; ++i) {
    const RowShardPlacement& shard = (*shards)[i];
    EXPECT_EQ(shard.tile, i);
    EXPECT_EQ(shard.row_start, 27 * i);
    EXPECT_EQ(shard.rows, 27);
    EXPECT_EQ(shard.columns, 1152);
    // The shards take the first new tensor ids, in band order.
    EXPECT_EQ(shard.tensor, first_new + i);
    EXPECT_EQ(shard.address % 8, 0u);
  }
  // A block is 27 * 128 = 3456 bytes, so nine fit the 0x8000-byte window (31104) and ten do not
  // (34560). Eighteen columns of blocks therefore need two passes of two phases.
  ASSERT_EQ(schedule.phases.size(), phases_before + 4);
  const ExchangePhase& first_pass = testing::exchange_at(schedule, phases_before);
  ASSERT_EQ(first_pass.transfers.size(), 27u * 9);  // every block lies one tile after its output
  // Band 0, block 4 of the first pass: staged at its column's slot.
  const Transfer& transfer = first_pass.transfers[4];
  EXPECT_EQ(transfer, (Transfer{plan.output[4].tile, 0, plan.output[4].tensor, 27 * 128}));
  // The tensor also has its home allocation, so the search has to ask for the staging kind as
  // well.
  const auto staged = std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
    return a.tensor == plan.output[4].tensor && a.kind.is_staging();
  });
  ASSERT_NE(staged, schedule.allocations.end());
  EXPECT_EQ(staged->address, kStagingBase + 4 * 27 * 128);
  EXPECT_EQ(staged->live_from, phases_before);
  // The copy lives from the exchange that delivers it to the compute phase right after, which
  // frees the slot for the next pass.
  EXPECT_EQ(staged->live_until, phases_before + 1);

  // The new phases alternate exchange and compute, so the second compute phase is the fourth one
  // added.
  const ComputePhase& second_pass = testing::compute_at(schedule, phases_before + 3);
  ASSERT_EQ(second_pass.commands.size(), 27u * 9);
  const KernelCommand& command = second_pass.commands.front();  // band 0, block 9
  EXPECT_EQ(command.tile, 0);
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{plan.output[9].tensor, plan.output[9].tensor}));
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{27}));
  EXPECT_EQ(command.specialization.operation, "relayout_f16_c16_to_a16");
  EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{27, 64}));
  EXPECT_EQ(command.specialization.role, "blocked-to-row-sharded");
  EXPECT_EQ(command.specialization.alignment, 8u);
  EXPECT_EQ(command.specialization.worker_count, 6);
  EXPECT_EQ(command.metadata, (Metadata{{"label", "gather blocked activation"},
                                        {"row_start", "0"},
                                        {"column_start", "576"}}));
  const auto alias = std::ranges::find_if(
      schedule.allocations, [&](const Allocation& a) { return a.tensor == command.output; });
  ASSERT_NE(alias, schedule.allocations.end());
  // Block 9 starts at column 576, and the columns before it fill 576 * 27 * 2 = 31104 bytes of the
  // shard. The command writes straight into the shard through an output tensor that has its own
  // address.
  EXPECT_EQ(alias->address, (*shards)[0].address + 576 * 27 * 2);
  // Start and end are the same phase, so this entry gives an address without claiming memory that
  // the shard already holds.
  EXPECT_EQ(alias->live_from, phases_before + 3);
  EXPECT_EQ(alias->live_until, phases_before + 3);
}

TEST(C16ToA16RowShards, PassSizeFollowsTheLargestBlockUpTo256Rows) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t tile;
    std::size_t phases;  // 0: refused
  };
  // 256 rows make a 32768-byte block that fills the window alone, so two blocks take two passes,
  // or four phases. Two 128-row blocks share one pass. At 257 rows the block is too large, whether
  // it is local to the shard's tile 0 or has to travel from tile 3.
  for (const Case& c : {Case{256, 0, 4}, Case{128, 1, 2}, Case{257, 0, 0}, Case{257, 3, 0}}) {
    BlockedMatrix m = blocked_matrix(
        8, 1, 128, [&](auto) { return c.rows; }, [&](auto, auto) { return c.tile; });
    const Schedule before = m.schedule;
    auto shards = append_c16_to_a16_row_shards(
        m.schedule, m.blocks, {.columns = 128, .data_base = 0x88000, .data_limit = 0xE8000});
    if (c.phases == 0) {
      ASSERT_FALSE(shards.has_value());
      EXPECT_EQ(shards.error(),
                CompileError::graph("one row-shard block exceeds the exchange window"));
      EXPECT_EQ(m.schedule, before);
      continue;
    }
    ASSERT_TRUE(shards.has_value()) << c.rows;
    EXPECT_EQ(m.schedule.phases.size(), c.phases) << c.rows;
    testing::expect_valid_schedule(m.schedule);
  }

  // A 256-row block cannot travel in one transfer; 129 rows can.
  for (const std::uint16_t rows : {130, 129}) {
    BlockedMatrix m = blocked_matrix(
        8, 1, 128, [&](auto) { return rows; }, [](auto, auto) { return std::uint16_t(3); });
    auto shards = append_c16_to_a16_row_shards(
        m.schedule, m.blocks, {.columns = 128, .data_base = 0x88000, .data_limit = 0xE8000});
    // 130 rows are 130 * 128 = 16640 bytes, over the limit for one transfer. The 256-row case
    // above passed because its blocks already lay on the shard's tile and were not sent.
    if (rows == 130) {
      ASSERT_FALSE(shards.has_value());
      EXPECT_EQ(
          shards.error(),
          CompileError::graph("16640-byte C16 block on tile 3 exceeds one exchange transfer"));
      EXPECT_TRUE(m.schedule.phases.empty());
    } else {
      ASSERT_TRUE(shards.has_value());
      testing::expect_valid_schedule(m.schedule);
    }
  }

  // Shards of 28 and 27 rows share the pass size of the larger: 0x8000 / (28 x 128) = 9.
  BlockedMatrix m = blocked_matrix(
      8, 2, 1152, [](auto r) { return std::uint16_t(r == 0 ? 28 : 27); },
      [](auto r, auto) { return std::uint16_t(r + 2); });
  ASSERT_TRUE(append_c16_to_a16_row_shards(m.schedule, m.blocks, kWide).has_value());
  // Nine blocks for each of the two bands. The sources lie on tiles 2 and 3 and the shards on 0
  // and 1, so none is read in place.
  EXPECT_EQ(testing::exchange_at(m.schedule, 0).transfers.size(), 18u);
  testing::expect_valid_schedule(m.schedule);
}

TEST(C16ToA16RowShards, SortsBandsByColumnPlacesBandsByRowAndReadsLocalBlocksInPlace) {
  // Block rows 3 and 7; band 3's blocks lie on tile 0 (its shard's tile), band 7's on tile 5.
  BlockedMatrix m = blocked_matrix(
      8, 8, 256, [](auto) { return std::uint16_t(16); },
      [](auto r, auto) { return std::uint16_t(r == 3 ? 0 : 5); });
  std::vector<BlockPlacement> source;
  for (const BlockPlacement& block : m.blocks) {
    if (block.block_row == 3 || block.block_row == 7) source.push_back(block);
  }
  // Reversing the blocks means that neither the bands nor the columns arrive in order, so the code
  // under test has to sort both.
  std::ranges::reverse(source);
  auto shards = append_c16_to_a16_row_shards(
      m.schedule, source, {.columns = 256, .data_base = 0x88000, .data_limit = 0xE8000});
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(shards->size(), 2u);
  // Tiles follow the rank of the band among those given, not its block row: band 3 goes to tile 0
  // and band 7 to tile 1. The row starts stay those of the full matrix, 3 * 16 and 7 * 16.
  EXPECT_EQ((*shards)[0].tile, 0);
  EXPECT_EQ((*shards)[0].row_start, 48);
  EXPECT_EQ((*shards)[1].tile, 1);
  EXPECT_EQ((*shards)[1].row_start, 112);
  ASSERT_EQ(m.schedule.phases.size(), 2u);
  const auto& transfers = testing::exchange_at(m.schedule, 0).transfers;
  ASSERT_EQ(transfers.size(), 4u);  // only band 7 travels
  for (const Transfer& transfer : transfers) EXPECT_EQ(transfer.destination_tile, 1);
  // Local blocks skip the exchange but still need their layout changed, so all eight blocks have a
  // command.
  EXPECT_EQ(testing::compute_at(m.schedule, 1).commands.size(), 8u);
  testing::expect_valid_schedule(m.schedule);

  // Every block already local: the pass still has its (empty) exchange phase.
  BlockedMatrix local = blocked_matrix(
      8, 1, 128, [](auto) { return std::uint16_t(16); },
      [](auto, auto) { return std::uint16_t(0); });
  ASSERT_TRUE(
      append_c16_to_a16_row_shards(local.schedule, local.blocks,
                                   {.columns = 128, .data_base = 0x88000, .data_limit = 0xE8000})
          .has_value());
  // The phase count does not depend on whether anything travels, so the exchange and compute
  // phases stay paired.
  ASSERT_EQ(local.schedule.phases.size(), 2u);
  EXPECT_TRUE(testing::exchange_at(local.schedule, 0).transfers.empty());
  testing::expect_valid_schedule(local.schedule);
}

TEST(C16ToA16RowShards, RefusesMalformedRequestsBeforeChangingAnything) {
  const std::string request =
      "C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM";
  const std::string incomplete = "C16 source blocks do not form complete aligned row shards";
  BlockedMatrix m = blocked_matrix(
      4, 2, 1152, [](auto) { return std::uint16_t(16); },
      [](auto r, auto) { return std::uint16_t(r + 2); });
  // Works on a copy, so each case has a single defect and the shared matrix stays intact.
  const auto edited = [&](auto edit) {
    std::vector<BlockPlacement> blocks = m.blocks;
    edit(blocks);
    return blocks;
  };
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    RowShardTransitionConfig config;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no blocks", {}, kWide, request},
      {"no columns", m.blocks, {0, 0x88000, 0xE8000}, request},
      {"40 columns", m.blocks, {40, 0x88000, 0xE8000}, request},
      {"misaligned base", m.blocks, {1152, 0x88004, 0xE8000}, request},
      {"empty window", m.blocks, {1152, 0x88000, 0x88000}, request},
      {"gap", edited([](auto& b) { b.erase(b.begin() + 3); }), kWide, incomplete},
      {"32 columns", edited([](auto& b) { b[2].columns = 32; }), kWide, incomplete},
      {"other rows", edited([](auto& b) { b[5].rows = 15; }), kWide, incomplete},
      {"other row start", edited([](auto& b) { b[5].row_start = 1; }), kWide, incomplete},
      {"no rows", edited([](auto& b) {
         // All rows are zeroed together, since changing one block would be caught as a mismatch
         // within its band instead.
         for (auto& x : b) x.rows = 0;
       }),
       kWide, incomplete},
      {"last block missing", edited([](auto& b) { b.erase(b.begin() + 17); }), kWide,
       "C16 row shard covers 1088 columns, expected 1152"},
      {"48 columns",
       m.blocks,
       {48, 0x88000, 0xE8000},
       "C16 row shard covers 1152 columns, expected 48"},
      {"block column off its place", edited([](auto& b) { b[20].block_column = 7; }), kWide,
       "C16 source block at column 128 of block row 1 has block column 7"},
      {"bands beyond the tiles", edited([](auto& b) {
         for (std::uint16_t r = 2; r < 5; ++r) {
           // The loop walks a temporary copy of band 0 because push_back may reallocate the vector
           // it comes from. Three extra bands make five, one more than the four tiles.
           for (BlockPlacement x : std::vector(b.begin(), b.begin() + 18)) {
             x.block_row = r;
             b.push_back(x);
           }
         }
       }),
       kWide, "5 row shards do not fit on the schedule's 4 tiles"},
      {"block beyond the tiles", edited([](auto& b) { b[0].tile = 4; }), kWide,
       "C16 source block on tile 4 is beyond the schedule's 4 tiles"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so the comparison below shows whether that one call changed
    // anything.
    Schedule schedule = m.schedule;
    auto shards = append_c16_to_a16_row_shards(schedule, c.blocks, c.config);
    ASSERT_FALSE(shards.has_value()) << c.name;
    EXPECT_EQ(shards.error(), CompileError::graph(c.text)) << c.name;
    EXPECT_EQ(schedule, m.schedule) << c.name;
  }
}

TEST(C16ToA16RowShards, AFullWindowReturnsTheSearchError) {
  BlockedMatrix m = blocked_matrix(
      4, 1, 1152, [](auto) { return std::uint16_t(16); },
      [](auto, auto) { return std::uint16_t(1); });
  // The request itself is well formed, but the shard needs 16 * 1152 * 2 = 36864 bytes and the
  // window has 32768. The failure therefore comes from the memory search and is a memory error,
  // not a graph error as in the cases above.
  auto shards = append_c16_to_a16_row_shards(
      m.schedule, m.blocks, {.columns = 1152, .data_base = 0xE0000, .data_limit = 0xE8000});
  ASSERT_FALSE(shards.has_value());
  EXPECT_TRUE(shards.error().is_memory());
  EXPECT_TRUE(m.schedule.phases.empty());
}

}  // namespace
}  // namespace nuv_compiler::rowwise
