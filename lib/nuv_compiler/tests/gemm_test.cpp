/*
 * Pins down what the blocked multiply planner produces and what it refuses. Most tests start from
 * one worked configuration, change a few fields, and pass it to plan_ok or plan_error. The first
 * returns the plan after running the schedule checker over it, the second the text of the refusal.
 * The tests then compare tile numbers, addresses, lifetimes, transfers and kernel commands with
 * values worked out by hand. A last test sends random requests and asks only that each is refused
 * or planned within its window.
 */
#include "nuv_compiler/gemm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appender_fixtures.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "platform/random.hpp"

namespace nuv_compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Two row shards of 50, two inner blocks and two column blocks of 64 give four left, four right
// and four output blocks on four tiles. Left and output blocks take 50 * 64 * 2 = 6400 bytes,
// right blocks 64 * 64 * 2 = 8192. Many numbers in the tests below follow from these two sizes.
BlockedGemmConfig worked_config() {
  return testing::gemm_config(100, 128, 128, 50, 4);
}

// Returns an empty plan after a refusal, because a function with a result cannot use the ASSERT
// macros. The checker is skipped for one tile, where evacuation transfers go from a tile to itself
// and are reported as violations.
BlockedGemmPlan plan_ok(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  if (!plan) return {};
  if (config.tile_count >= 2) testing::expect_valid_schedule(plan->schedule);
  return std::move(*plan);
}

std::string plan_error(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  EXPECT_FALSE(plan.has_value());
  // An unexpected plan gives an empty string, so the caller's comparison with a message fails as
  // well.
  return plan ? std::string() : plan.error().message();
}

// Names each compute phase after its first command, so every compute phase needs at least one.
// Where a phase mixes kernels, as with shards of 51 and 50 rows, only the first one shows.
std::vector<std::string> operations(const Schedule& schedule) {
  std::vector<std::string> names;
  for (const Phase& phase : schedule.phases) {
    const ComputePhase* compute = phase.as_compute();
    names.push_back(compute == nullptr ? "exchange"
                                       : compute->commands.front().specialization.operation);
  }
  return names;
}

std::vector<std::uint16_t> tiles_of(const std::vector<BlockPlacement>& blocks) {
  std::vector<std::uint16_t> tiles;
  for (const BlockPlacement& block : blocks) tiles.push_back(block.tile);
  return tiles;
}

std::vector<TensorId> tensors_of(const std::vector<BlockPlacement>& blocks) {
  std::vector<TensorId> tensors;
  for (const BlockPlacement& block : blocks) tensors.push_back(block.tensor);
  return tensors;
}

// The kind is part of the search because a tile can hold the same tensor both as a staged copy and
// as a home. Returns the first match, or null, and the pointer is good only while the schedule's
// allocation list stays unchanged.
const Allocation* find_allocation(const Schedule& schedule, TensorId tensor, std::uint16_t tile,
                                  AllocationKind kind) {
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.kind == kind) return &a;
  }
  return nullptr;
}

TEST(GemmDataType, PropertiesFollowTheElementTypes) {
  EXPECT_EQ(GemmDataType::f16().kernel_name(), "gemm_f16");
  // FP8 weights are expanded to FP16 before the multiply, so the kernel is the FP16 one and only
  // the stored weight size differs.
  EXPECT_EQ(GemmDataType::f16_f8_weights(-3).kernel_name(), "gemm_f16");
  EXPECT_EQ(GemmDataType::f32().kernel_name(), "gemm_f32");
  EXPECT_EQ(GemmDataType::f16().weight_element_bytes(), 2u);
  EXPECT_EQ(GemmDataType::f16_f8_weights(1).weight_element_bytes(), 1u);
  EXPECT_EQ(GemmDataType::f32().weight_element_bytes(), 4u);
  EXPECT_EQ(GemmDataType::f16_f8_weights(1).element_bytes(), 2u);
  EXPECT_EQ(GemmDataType::f32().element_bytes(), 4u);
  EXPECT_TRUE(GemmDataType::f16_f8_weights(0).expands_weights());
  EXPECT_FALSE(GemmDataType::f16().expands_weights());
  EXPECT_EQ(GemmDataType::f16_f8_weights(-3).weight_scale(), -3);
  EXPECT_EQ(GemmDataType::f16().weight_scale(), 0);
  // The scale is part of the type's identity, so two FP8 types with different scales are not
  // equal.
  EXPECT_NE(GemmDataType::f16_f8_weights(1), GemmDataType::f16_f8_weights(2));
  EXPECT_EQ(GemmDataType::f16_f8_weights(-3).debug(), "F16F8Weights { scale: -3 }");
}

TEST(PlanBlockedGemm, WorkedExamplePlacesNumbersAndSchedulesEveryBlock) {
  const BlockedGemmConfig config = worked_config();
  const BlockedGemmPlan plan = plan_ok(config);
  const Schedule& schedule = plan.schedule;

  EXPECT_EQ(schedule.tile_count, 4);
  EXPECT_TRUE(schedule.layouts.empty());
  EXPECT_TRUE(schedule.peak_sram.empty());
  EXPECT_THAT(tensors_of(plan.left), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(tiles_of(plan.left), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(tensors_of(plan.right), ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(tiles_of(plan.right), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(tensors_of(plan.output), ElementsAre(8, 9, 10, 11));
  // Output block k is computed on tile k and stored on the next tile around the card, so block 3
  // wraps to tile 0.
  EXPECT_THAT(tiles_of(plan.output), ElementsAre(1, 2, 3, 0));

  // Left block 2 is the second row shard's first inner block; output 3 is (1, 1).
  EXPECT_EQ(plan.left[2], (BlockPlacement{.tensor = 2,
                                          .tile = 2,
                                          .address = 0x88000,
                                          .block_row = 1,
                                          .block_column = 0,
                                          .row_start = 50,
                                          .rows = 50,
                                          .column_start = 0,
                                          .columns = 64}));
  // Right block 3 is stored on tile 3 after left block 3, hence the offset of 6400.
  EXPECT_EQ(plan.right[3], (BlockPlacement{.tensor = 7,
                                           .tile = 3,
                                           .address = 0x88000 + 6400,
                                           .block_row = 1,
                                           .block_column = 1,
                                           .row_start = 64,
                                           .rows = 64,
                                           .column_start = 64,
                                           .columns = 64}));
  // Output 3 is the third block on tile 0, after a left block of 6400 bytes and a right block of
  // 8192.
  EXPECT_EQ(plan.output[3], (BlockPlacement{.tensor = 11,
                                            .tile = 0,
                                            .address = 0x88000 + 6400 + 8192,
                                            .block_row = 1,
                                            .block_column = 1,
                                            .row_start = 50,
                                            .rows = 50,
                                            .column_start = 64,
                                            .columns = 64}));

  // Each inner block takes an exchange and a multiply. The first multiply starts the accumulator
  // and the later ones add to it; the last exchange and copy then move the result to its home.
  EXPECT_THAT(operations(schedule),
              ElementsAre("exchange", "gemm_f16_init_small_rows", "exchange",
                          "gemm_f16_accumulate_small_rows", "exchange", "copy_u64"));
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    // The op of a compute phase is its own index among all phases, exchanges included: 1, 3 and 5
    // here.
    if (const ComputePhase* compute = schedule.phases[p].as_compute()) {
      EXPECT_EQ(compute->op, p);
    }
  }

  const auto& first = schedule.phases[0].as_exchange()->transfers;
  // Tile 0 computes block (0, 0) from left 0 and right 4, which it already stores, so it receives
  // nothing. Tile 1 lacks left 0, tile 2 lacks right 4, and tile 3 lacks both left 2 and right 5.
  EXPECT_THAT(first, ElementsAre(Transfer{0, 1, 0, 6400}, Transfer{0, 2, 4, 8192},
                                 Transfer{2, 3, 2, 6400}, Transfer{1, 3, 5, 8192}));
  // Left copies land at the staging base, right copies after the largest left block.
  const Allocation* left_staged =
      find_allocation(schedule, 0, 1, AllocationKind::exchange_staging(0));
  ASSERT_NE(left_staged, nullptr);
  EXPECT_EQ(left_staged->address, 0x50000u);
  // A staged copy ends at the phase that reads it, here the multiply in phase 1. Homes are counted
  // differently: the accumulator below ends at 5, one past the exchange in phase 4 that reads it
  // last.
  EXPECT_EQ(left_staged->live_until, 1u);
  const Allocation* right_staged =
      find_allocation(schedule, 5, 3, AllocationKind::exchange_staging(0));
  ASSERT_NE(right_staged, nullptr);
  EXPECT_EQ(right_staged->address, 0x50000u + 6400);
  EXPECT_EQ(right_staged->size, 8192u);

  // Tile 0 holds left 0, right 4 and output 11, packed from the data base.
  std::uint32_t tile0_end = 0;
  for (const Allocation& a : schedule.allocations) {
    // Asking for a start at phase 0 leaves out the evacuation chunk, which begins in phase 5. The
    // accumulator passes the filter, but it ends at 0x81900 and does not raise the maximum.
    if (a.tile == 0 && a.kind.is_home() && a.live_from == 0)
      tile0_end = std::max(tile0_end, a.address + a.size);
  }
  // 6400 + 8192 + 6400 = 20992, so the three blocks are packed without a gap.
  EXPECT_EQ(tile0_end, config.data_base + 20992);

  // Accumulators 12..15 at 0x80000 through the evacuation exchange.
  for (std::uint16_t t = 0; t < 4; ++t) {
    // The accumulator's tensor number follows the output block, 12 + 0 to 12 + 3; with four blocks
    // on four tiles that is also the tile number.
    const Allocation* accumulator = find_allocation(schedule, 12 + t, t, AllocationKind::home());
    ASSERT_NE(accumulator, nullptr);
    EXPECT_EQ(accumulator->address, 0x80000u);
    EXPECT_EQ(accumulator->size, 6400u);
    EXPECT_EQ(accumulator->live_from, 0u);
    EXPECT_EQ(accumulator->live_until, 5u);
  }

  const ComputePhase& gemm = *schedule.phases[3].as_compute();
  ASSERT_EQ(gemm.commands.size(), 4u);
  const KernelCommand& command = gemm.commands[3];
  EXPECT_EQ(command.tile, 3);
  // The multiply writes accumulator 15, not output tensor 11; the evacuation moves the result
  // there later.
  EXPECT_EQ(command.output, 15u);
  EXPECT_THAT(command.inputs, ElementsAre(3, 7));  // left (1, 1), right (1, 1)
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_EQ(command.specialization,
            (SpecializationKey{.operation = "gemm_f16_accumulate_small_rows",
                               .shape = {50, 64, 64},
                               .worker_count = 6,
                               .role = "inner-block-1",
                               .alignment = 32}));
  EXPECT_EQ(command.metadata, (Metadata{{"label", "GEMM block (1, 1) inner block 1"},
                                        {"wave", "0"},
                                        {"output_block_row", "1"},
                                        {"output_block_column", "1"},
                                        {"inner_block", "1"},
                                        {"row_start", "50"},
                                        {"rows", "50"},
                                        {"output_bytes", "6400"},
                                        {"block_dimension", "64"},
                                        {"inner_block_dimension", "64"}}));

  // Evacuation: one chunk per block (20, 22, 24, 26) from the computing tile to the home.
  const auto& evacuation = schedule.phases[4].as_exchange()->transfers;
  EXPECT_THAT(evacuation, ElementsAre(Transfer{0, 1, 20, 6400}, Transfer{1, 2, 22, 6400},
                                      Transfer{2, 3, 24, 6400}, Transfer{3, 0, 26, 6400}));
  const Allocation* address_only = find_allocation(schedule, 26, 3, AllocationKind::home());
  // The sending tile lists chunk 26 at the accumulator's address, which tells the exchange where
  // to read. Its lifetime runs from 4 to 4 and is empty, so it claims no memory beside the
  // accumulator that owns those bytes.
  ASSERT_NE(address_only, nullptr);
  EXPECT_EQ(address_only->address, 0x80000u);
  EXPECT_EQ(address_only->live_from, 4u);
  EXPECT_EQ(address_only->live_until, 4u);
  const Allocation* landed = find_allocation(schedule, 26, 0, AllocationKind::home());
  ASSERT_NE(landed, nullptr);
  // On the receiving tile the chunk's home is the output block itself. It goes live in phase 5,
  // when the copy moves the staged bytes into it, and then stays live.
  EXPECT_EQ(landed->address, plan.output[3].address);
  EXPECT_EQ(landed->live_from, 5u);
  EXPECT_EQ(landed->live_until, kOpenEnd);

  const KernelCommand& copy = schedule.phases[5].as_compute()->commands[3];
  EXPECT_EQ(copy.tile, 0);
  EXPECT_EQ(copy.output, 26u);
  EXPECT_THAT(copy.inputs, ElementsAre(26, 26));
  // The copy moves 6400 / 8 = 800 words. Six workers take 133 words each, and 800 - 6 * 133 = 2
  // are left over.
  EXPECT_THAT(copy.arguments, ElementsAre(800, 133, 2));
  EXPECT_EQ(copy.specialization, (SpecializationKey{.operation = "copy_u64",
                                                    .shape = {800},
                                                    .worker_count = 6,
                                                    .role = "output-wave-0-rows-0..50",
                                                    .alignment = 8}));
  EXPECT_EQ(copy.metadata, (Metadata{{"label", "store GEMM block (1, 1) rows 0..50"},
                                     {"wave", "0"},
                                     {"output_block_row", "1"},
                                     {"output_block_column", "1"},
                                     {"row_start", "50"},
                                     {"rows", "50"},
                                     {"bytes", "6400"}}));
}

TEST(PlanBlockedGemm, LargerRowShardsComeFirstAndUseLargeRowKernels) {
  BlockedGemmConfig config = worked_config();
  config.rows = 101;  // shards of 51 and 50 rows
  // 101 rows in blocks of at most 51 make two shards, and the odd row goes to the first: 51 and
  // 50.
  config.row_block_dimension = 51;
  const BlockedGemmPlan plan = plan_ok(config);
  EXPECT_EQ(plan.left[0].rows, 51);
  EXPECT_EQ(plan.left[2].row_start, 51);
  EXPECT_EQ(plan.left[2].rows, 50);
  const ComputePhase& init = *plan.schedule.phases[1].as_compute();
  // One phase can mix kernels: commands 0 and 2 belong to the shards of 51 and 50 rows, which fall
  // on different sides of the split between large and small rows.
  EXPECT_EQ(init.commands[0].specialization.operation, "gemm_f16_init_large_rows");
  EXPECT_EQ(init.commands[2].specialization.operation, "gemm_f16_init_small_rows");
  // Right staging sits after the largest left block.
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.kind.is_staging() && a.tensor >= 4 && a.tensor < 8) {
      // Right copies share one offset on every tile, set by the largest left block: 51 * 64 * 2 =
      // 6528 bytes, even where the tile's own left block has 50 rows.
      EXPECT_EQ(a.address, 0x50000u + 51 * 64 * 2);
    }
  }
}

TEST(PlanBlockedGemm, BalancedShardsNeedTwelveRows) {
  BlockedGemmConfig config = worked_config();
  config.inner_dimension = 64;
  config.columns = 64;
  // 23 rows in blocks of at most 12 are balanced into shards of 12 and 11, and 11 is one too few.
  // 36 rows give three shards of exactly 12, which pass.
  config.rows = 23;
  config.row_block_dimension = 12;
  EXPECT_EQ(plan_error(config),
            "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard");
  config.rows = 36;
  const BlockedGemmPlan plan = plan_ok(config);
  ASSERT_EQ(plan.left.size(), 3u);
  for (const BlockPlacement& block : plan.left) EXPECT_EQ(block.rows, 12);
}

TEST(PlanBlockedGemm, RefusesRequestsItCannotExpress) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*edit)(BlockedGemmConfig&);
    const char* message;
  };
  // Each case breaks the worked configuration in one way. The first message covers many causes and
  // ends in the divisor of the element type: 8 for FP32, 16 for the others. In the last case tile
  // 0 needs 0x88000 + 20992 = 0x8D200, and the limit is 32 bytes short of that.
  const Case cases[] = {
      {"f32 128-column blocks",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::f32();
         c.block_dimension = 128;
       },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 8"},
      {"96-column blocks",
       [](BlockedGemmConfig& c) {
         c.block_dimension = 96;
         // 192 is a multiple of 96, so the refusal is about the block size and not about columns
         // left over.
         c.columns = 192;
       },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"inner block not a multiple of 16",
       [](BlockedGemmConfig& c) { c.inner_block_dimension = 40; },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"inner block 0", [](BlockedGemmConfig& c) { c.inner_block_dimension = 0; },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"zero rows", [](BlockedGemmConfig& c) { c.rows = 0; },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"ragged columns", [](BlockedGemmConfig& c) { c.columns = 100; },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"ragged inner dimension", [](BlockedGemmConfig& c) { c.inner_dimension = 96; },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"empty window", [](BlockedGemmConfig& c) { c.data_limit = c.data_base; },
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
      {"row block 0", [](BlockedGemmConfig& c) { c.row_block_dimension = 0; },
       "invalid graph: blocked GEMM requires a non-zero row block"},
      {"no tiles", [](BlockedGemmConfig& c) { c.tile_count = 0; },
       "invalid graph: blocked GEMM requires at least one tile"},
      {"128x128 FP16 blocks",
       [](BlockedGemmConfig& c) {
         // The right block is then 128 * 128 * 2 = 32768 bytes.
         c.block_dimension = 128;
         c.inner_block_dimension = 128;
       },
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"misaligned data base", [](BlockedGemmConfig& c) { c.data_base = 0x88010; },
       "SRAM allocation failed: GEMM operands do not fit their required NUV21 memory elements"},
      {"window meeting the accumulator",
       [](BlockedGemmConfig& c) {
         // 0x7E000 is aligned, but a left block of 6400 bytes and a right block of 8192 placed
         // from there run past 0x80000, where the accumulator starts.
         c.data_base = 0x7E000;
         c.data_limit = 0x90000;
       },
       "SRAM allocation failed: GEMM operands do not fit their required NUV21 memory elements"},
      {"left block beyond one transfer",
       [](BlockedGemmConfig& c) {
         // One shard of 256 rows makes a left block of 256 * 64 * 2 = 32768 bytes.
         c.rows = 256;
         c.row_block_dimension = 256;
       },
       "invalid graph: 32768-byte GEMM left blocks exceed one exchange transfer; choose a "
       "smaller row block"},
      {"resident blocks past the limit",
       [](BlockedGemmConfig& c) { c.data_limit = 0x88000 + 20992 - 32; },
       "SRAM allocation failed: GEMM resident data exhausts tile 0: 0x8d200 exceeds 0x8d1e0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a fresh copy, so one edit does not reach the next case.
    BlockedGemmConfig config = worked_config();
    c.edit(config);
    EXPECT_EQ(plan_error(config), c.message);
  }
}

TEST(PlanBlockedGemm, EveryBumpPlacedBlockStaysOutOfTheInterleavedRegion) {
  // Each window passes the first-block test, yet a bump-placed block would meet the
  // accumulator or the expanded weights, which are placed without a search.
  struct Case {
    const char* name;
    std::uint16_t tile_count;
    std::uint32_t data_base;
    GemmDataType type;
    const char* message;
  };
  // In the first case the base is 0x80000 - 14592 = 0x7C700. Two left blocks end at 0x7F900, and
  // the right block of 8192 bytes then runs to 0x81900. In the second, the expanded weights take
  // 0x81900 to 0x83900, just where a left block starting at 0x82000 would lie.
  const Case cases[] = {
      // One left and one right block end at 0x80000, but tile 0 holds two left blocks before
      // its right block.
      {"block after the first range runs into the accumulator", 2, 0x80000 - 2 * 6400 - 1792,
       GemmDataType::f16(),
       "SRAM allocation failed: GEMM block of tensor 4 on tile 0 at 0x7f900..0x81900 overlaps "
       "the interleaved region 0x80000..0x88000"},
      // The window starts above the accumulator, where the expanded weights go.
      {"first block over the expanded weights", 4, 0x82000, GemmDataType::f16_f8_weights(0),
       "SRAM allocation failed: GEMM block of tensor 0 on tile 0 at 0x82000..0x83900 overlaps "
       "the interleaved region 0x80000..0x88000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedGemmConfig config = worked_config();
    config.tile_count = c.tile_count;
    config.data_base = c.data_base;
    config.data_type = c.type;
    EXPECT_EQ(plan_error(config), c.message);
  }
}

TEST(PlanBlockedGemm, FP8WeightsPassTheTransferTestAtHalfTheBytes) {
  BlockedGemmConfig config = worked_config();
  config.block_dimension = 128;
  config.inner_block_dimension = 128;
  // With 12 rows the left block has 12 * 128 * 2 = 3072 bytes, so the weight block alone decides
  // the outcome. Expanded, it takes 32768 bytes, the whole region from 0x80000 to 0x88000, and
  // leaves no room for the accumulator.
  config.rows = 12;
  config.row_block_dimension = 12;
  config.data_type = GemmDataType::f16_f8_weights(0);
  // 16384 stored bytes pass; the 32 KiB expanded block then does not fit beside the accumulator.
  EXPECT_EQ(
      plan_error(config),
      "SRAM allocation failed: GEMM operands do not fit their required NUV21 memory elements");
}

TEST(PlanBlockedGemm, LimitsAreInclusive) {
  // One left block on tile 0, one right and one output block on tile 1.
  BlockedGemmConfig config{.rows = 12,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 12,
                           .tile_count = 4,
                           .data_base = 0x88000,
                           .data_limit = 0x88000 + 1536 + 8192,
                           .data_type = GemmDataType::f16()};
  const BlockedGemmPlan exact = plan_ok(config);
  // The output block has 12 * 64 * 2 = 1536 bytes and follows the 8192-byte right block, so its
  // end falls exactly on the limit. A limit 32 bytes lower, one alignment step, must be refused.
  EXPECT_EQ(exact.output[0].address + 1536, config.data_limit);
  config.data_limit -= 32;
  EXPECT_EQ(
      plan_error(config),
      "SRAM allocation failed: GEMM operands do not fit their required NUV21 memory elements");

  // A 128-row, 128-column output block fills the interleaved region exactly.
  BlockedGemmConfig full{.rows = 128,
                         .inner_dimension = 16,
                         .columns = 128,
                         .block_dimension = 128,
                         .inner_block_dimension = 16,
                         .row_block_dimension = 128,
                         .tile_count = 2,
                         .data_base = 0x88000,
                         .data_limit = 0xE8000,
                         .data_type = GemmDataType::f16()};
  // The accumulator takes 128 * 128 * 2 = 32768 bytes, all of 0x80000 to 0x88000. One more row
  // adds 256 bytes and no longer fits.
  plan_ok(full);
  full.rows = 129;
  full.row_block_dimension = 129;
  EXPECT_EQ(
      plan_error(full),
      "SRAM allocation failed: GEMM operands do not fit their required NUV21 memory elements");

  // Staged left and right blocks may end exactly at the staging window's end.
  BlockedGemmConfig staged{.rows = 64,
                           .inner_dimension = 128,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 128,
                           .row_block_dimension = 64,
                           .tile_count = 3,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::f16()};
  const BlockedGemmPlan staged_plan = plan_ok(staged);
  std::uint32_t staging_end = 0;
  for (const Allocation& a : staged_plan.schedule.allocations) {
    if (a.kind.is_staging()) staging_end = std::max(staging_end, a.address + a.size);
  }
  // Left and right blocks have 64 * 128 * 2 = 16384 bytes each, so the right copy ends at 0x50000
  // + 32768 = 0x58000.
  EXPECT_EQ(staging_end, 0x58000u);
}

TEST(PlanBlockedGemm, EvacuationSplitsBlocksIntoTransferSizedChunks) {
  const BlockedGemmConfig config{.rows = 256,
                                 .inner_dimension = 16,
                                 .columns = 64,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 16,
                                 .row_block_dimension = 256,
                                 .tile_count = 2,
                                 .data_base = 0x88000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::f16()};
  const BlockedGemmPlan plan = plan_ok(config);
  // left 0, right 1, output 2, accumulator 3, expanded range 4, chunks 5 and 6.
  const auto& phases = plan.schedule.phases;
  // With one inner block the plan has one exchange and one multiply, then the evacuation exchange
  // and the copy.
  ASSERT_EQ(phases.size(), 4u);
  // An output row is 64 * 2 = 128 bytes. The block's 32768 bytes are cut between rows, into chunks
  // of 129 rows (16512 bytes) and 127 rows (16256 bytes).
  EXPECT_THAT(phases[2].as_exchange()->transfers,
              ElementsAre(Transfer{0, 1, 5, 129 * 128}, Transfer{0, 1, 6, 127 * 128}));
  const ComputePhase& copy = *phases[3].as_compute();
  ASSERT_EQ(copy.commands.size(), 2u);
  EXPECT_EQ(copy.commands[0].specialization.role, "output-wave-0-rows-0..129");
  EXPECT_EQ(copy.commands[1].specialization.role, "output-wave-0-rows-129..256");
  EXPECT_EQ(copy.commands[1].metadata.at("row_start"), "129");
  // 127 * 128 / 8 = 2032 words, and 2032 = 6 * 338 + 4.
  EXPECT_THAT(copy.commands[1].arguments, ElementsAre(2032, 338, 4));
  const Allocation* second = find_allocation(plan.schedule, 6, 0, AllocationKind::home());
  ASSERT_NE(second, nullptr);
  // The second chunk keeps the offset of 129 rows in all three places: in the accumulator it is
  // sent from, in staging where it lands, and in the output block where it ends up.
  EXPECT_EQ(second->address, 0x80000u + 129 * 128);
  const Allocation* landing =
      find_allocation(plan.schedule, 6, 1, AllocationKind::exchange_staging(2));
  ASSERT_NE(landing, nullptr);
  EXPECT_EQ(landing->address, 0x50000u + 129 * 128);
  const Allocation* home = find_allocation(plan.schedule, 6, 1, AllocationKind::home());
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->address, plan.output[0].address + 129 * 128);
}

TEST(PlanBlockedGemm, FP8WeightsAreExpandedBeforeEachMultiply) {
  BlockedGemmConfig config = worked_config();
  config.data_type = GemmDataType::f16_f8_weights(-3);
  const BlockedGemmPlan plan = plan_ok(config);
  const Schedule& schedule = plan.schedule;
  EXPECT_THAT(operations(schedule),
              ElementsAre("exchange", "expand_f8_f143_to_f16", "gemm_f16_init_small_rows",
                          "exchange", "expand_f8_f143_to_f16", "gemm_f16_accumulate_small_rows",
                          "exchange", "copy_u64"));
  // Right blocks are stored at one byte per weight.
  EXPECT_THAT(schedule.phases[0].as_exchange()->transfers,
              ElementsAre(Transfer{0, 1, 0, 6400}, Transfer{0, 2, 4, 4096}, Transfer{2, 3, 2, 6400},
                          Transfer{1, 3, 5, 4096}));
  const KernelCommand& expand = schedule.phases[1].as_compute()->commands[2];
  // The expanded block has its own tensor number, 16 plus the output block's index, next to the
  // accumulators at 12 to 15.
  EXPECT_EQ(expand.output, 16u + 2);
  EXPECT_THAT(expand.inputs, ElementsAre(4, 4));
  // 4096 is the number of codes, one byte each, and 253 is the scale -3 as an unsigned byte, 256 -
  // 3.
  EXPECT_THAT(expand.arguments, ElementsAre(4096, 253));
  EXPECT_EQ(expand.specialization, (SpecializationKey{.operation = "expand_f8_f143_to_f16",
                                                      .shape = {64, 64},
                                                      .worker_count = 6,
                                                      .role = "inner-block-0",
                                                      .alignment = 4}));
  EXPECT_EQ(expand.metadata, (Metadata{{"label", "expand FP8 weights to FP16"},
                                       {"wave", "0"},
                                       {"inner_block", "0"},
                                       {"bytes", "8192"}}));
  const KernelCommand& gemm = schedule.phases[2].as_compute()->commands[2];
  // The multiply takes its weights from the expanded block 18, not from right block 4, which holds
  // the codes.
  EXPECT_THAT(gemm.inputs, ElementsAre(2, 18));

  // The left copy lives through the GEMM phase, the right copy only to the expansion; the
  // expanded block lives through the GEMM that reads it, right above the accumulator.
  const Allocation* left = find_allocation(schedule, 0, 1, AllocationKind::exchange_staging(0));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->live_until, 2u);
  const Allocation* right = find_allocation(schedule, 4, 2, AllocationKind::exchange_staging(0));
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->live_until, 1u);
  const Allocation* expanded = find_allocation(schedule, 18, 2, AllocationKind::home());
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(expanded->address, 0x80000u + 6400);
  EXPECT_EQ(expanded->live_from, 1u);
  EXPECT_EQ(expanded->live_until, 3u);
  // So a search for scratch in the multiply's phase keeps clear of it.
  EXPECT_EQ(find_free_region(schedule.allocations, 2, 0x1000, 2, 3,
                             {0x80000, 0x88000, 32, MemoryPlacement::Low}),
            0x80000u + 6400 + 8192);
  // Evacuation chunks follow the expanded range: 20, 22, 24, 26 as without expansion.
  EXPECT_EQ(schedule.phases[6].as_exchange()->transfers[0].tensor, 20u);
}

// Without profiling texts the plan is the same but for the commands' roles and metadata, which
// stay empty; the scopes nest, each giving back the setting it found.
TEST(PlanBlockedGemm, WithoutProfileTextsLeavesOnlyRolesAndMetadataEmpty) {
  BlockedGemmConfig config = worked_config();
  config.data_type = GemmDataType::f16_f8_weights(-3);
  const BlockedGemmPlan kept = plan_ok(config);
  // Makes sure the ordinary plan has metadata at all; if it had none, the comparison at the end
  // would prove nothing.
  ASSERT_FALSE(testing::compute_at(kept.schedule, 2).commands[0].metadata.empty());
  BlockedGemmPlan bare;
  {
    const WithoutProfileTexts outer;
    {
      const WithoutProfileTexts inner;
      bare = plan_ok(config);
    }
    // Leaving the inner scope must not switch the texts on again, as the outer one still holds
    // them off.
    EXPECT_FALSE(profile_texts_kept());
  }
  EXPECT_TRUE(profile_texts_kept());
  BlockedGemmPlan expected = kept;
  expected.schedule = testing::without_profile_texts(kept.schedule);
  EXPECT_EQ(bare, expected);
}

TEST(PlanBlockedGemm, MoreOutputBlocksThanTilesRunInWaves) {
  BlockedGemmConfig config = worked_config();
  config.tile_count = 3;
  const BlockedGemmPlan plan = plan_ok(config);
  const auto& phases = plan.schedule.phases;
  // Three tiles compute three blocks in the first wave and the fourth in the second. Each wave
  // takes six phases, so the second runs from phase 6 to phase 11.
  ASSERT_EQ(phases.size(), 12u);
  EXPECT_EQ(phases[1].as_compute()->commands.size(), 3u);
  // The second wave computes only output block 3, on wave tile 0.
  const ComputePhase& second = *phases[7].as_compute();
  ASSERT_EQ(second.commands.size(), 1u);
  EXPECT_EQ(second.commands[0].tile, 0);
  // Accumulators are numbered by output block, not by tile: block 3 uses 12 + 3 = 15 although it
  // runs on tile 0.
  EXPECT_EQ(second.commands[0].output, 15u);
  EXPECT_EQ(second.commands[0].metadata.at("wave"), "1");
  EXPECT_EQ(phases[11].as_compute()->commands[0].specialization.role, "output-wave-1-rows-0..50");
  // The accumulator of the second wave starts there.
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.tensor == 15) {
      EXPECT_EQ(a.live_from, 6u);
      // The evacuation exchange of the second wave is phase 10, so the accumulator ends at 11.
      // Starting at 6 keeps it apart from block 0's accumulator, which uses the same address on
      // tile 0 in the first wave.
      EXPECT_EQ(a.live_until, 11u);
    }
  }
}

TEST(PlanBlockedGemm, OneTileSendsEvacuationChunksToItself) {
  BlockedGemmConfig config = worked_config();
  config.tile_count = 1;
  const BlockedGemmPlan plan = plan_ok(config);
  for (const Phase& phase : plan.schedule.phases) {
    if (const ExchangePhase* exchange = phase.as_exchange()) {
      for (const Transfer& t : exchange->transfers) EXPECT_EQ(t.source_tile, t.destination_tile);
    }
  }
  // The checker reports transfers from a tile to itself, so a plan for one tile is made without an
  // error but does not count as a valid schedule.
  EXPECT_FALSE(testing::schedule_violations(plan.schedule).empty());
}

TEST(PlanBlockedGemm, PatchEmbeddingPlanIsSound) {
  const BlockedGemmPlan plan = plan_ok(testing::patch_embedding_config());
  EXPECT_EQ(plan.left.size(), 57u * 10);
  EXPECT_EQ(plan.right.size(), 10u * 18);
  EXPECT_EQ(plan.output.size(), 57u * 18);
  // Ten inner blocks at an exchange and a multiply each, plus the evacuation exchange and the
  // copy, make 22 phases, so the 57 * 18 = 1026 output blocks are computed in a single wave.
  EXPECT_EQ(plan.schedule.phases.size(), 22u);
}

// Any request either plans a sound schedule or is refused with an error: nothing crashes or
// wraps, whatever the sizes.
TEST(PlanBlockedGemm, ArbitraryRequestsPlanSoundlyOrAreRefused) {
  // A fixed seed draws the same requests in each run, so a failure can be repeated.
  nuv_platform::Rng rng(0x6e75765f67656d6dull);
  // Draws one of the listed values at even odds, so a value listed more than once, such as
  // 0x88000, comes up more often and more requests get past the first checks.
  const auto pick = [&](std::initializer_list<std::uint32_t> values) {
    return *(values.begin() + rng.uniform_inclusive(values.size() - 1));
  };
  // The scales -128 and 127 are the ends of a signed byte.
  const GemmDataType types[] = {GemmDataType::f16(), GemmDataType::f16_f8_weights(-128),
                                GemmDataType::f16_f8_weights(127), GemmDataType::f32()};
  std::size_t planned = 0;
  for (int i = 0; i < 3000; ++i) {
    const BlockedGemmConfig config{
        .rows = static_cast<std::uint16_t>(pick({0, 11, 12, 13, 50, 100, 129, 200, 65535})),
        .inner_dimension = static_cast<std::uint16_t>(pick({0, 64, 128, 256, 96, 65535})),
        .columns = static_cast<std::uint16_t>(pick({0, 64, 128, 192, 100, 65472})),
        .block_dimension = static_cast<std::uint16_t>(pick({0, 64, 64, 128, 96})),
        .inner_block_dimension = static_cast<std::uint16_t>(pick({0, 8, 16, 32, 64})),
        .row_block_dimension = static_cast<std::uint16_t>(pick({0, 12, 25, 50, 64, 129, 65535})),
        .tile_count = static_cast<std::uint16_t>(pick({0, 1, 2, 5, 64})),
        .data_base = pick({0x88000, 0x88000, 0x88000, 0x68000, 0x7FFE0, 0xFFFFFFE0}),
        .data_limit = pick({0xE8000, 0xE8000, 0xE8000, 0x90000, 0x80000, 0xFFFFFFFF}),
        .data_type = types[rng.uniform_inclusive(3)]};
    // Keep the test quick: huge but valid multiplies are the benchmark's business.
    if (config.row_block_dimension != 0 && config.block_dimension != 0 &&
        std::size_t{config.rows} / config.row_block_dimension *
                (config.columns / config.block_dimension) >
            4096) {
      // Skips the request before it is planned. The zero tests in the condition guard its
      // divisions, and requests with a zero block size still go on to the planner.
      continue;
    }
    const auto plan = plan_blocked_gemm(config);
    if (!plan) continue;
    ++planned;
    EXPECT_NE(config.tile_count, 0);
    EXPECT_NE(config.row_block_dimension, 0);
    // One-tile plans send chunks to themselves, which the checker reports. Limits above 0xE8000
    // are left out too, since they let blocks go past the addresses used elsewhere in these tests.
    if (config.tile_count >= 2 && config.data_limit <= 0xE8000) {
      testing::expect_valid_schedule(plan->schedule);
    }
    // Resident blocks stay in the window and out of the interleaved region.
    for (const auto* blocks : {&plan->left, &plan->right, &plan->output}) {
      for (const BlockPlacement& block : *blocks) {
        // Worked out in 64 bits, so an end past 2^32, possible with a base of 0xFFFFFFE0, shows as
        // too large and does not wrap to a small number.
        const std::uint64_t end =
            block.address + std::uint64_t{block.rows} * block.columns *
                                (blocks == &plan->right ? config.data_type.weight_element_bytes()
                                                        : config.data_type.element_bytes());
        EXPECT_GE(block.address, config.data_base);
        EXPECT_LE(end, config.data_limit);
        // A block has to lie wholly below 0x80000 or start at 0x88000 or above. The data base of
        // 0x68000 opens a window that contains this region.
        EXPECT_TRUE(end <= 0x80000u || block.address >= 0x88000u);
      }
    }
  }
  // Without a lower bound the test would also pass if the planner refused every request.
  EXPECT_GT(planned, 20u);  // the mix must reach the planning paths too
}

}  // namespace
}  // namespace nuv_compiler
