/*
 * Checks the appenders that put a blocked matrix multiply behind an existing schedule whose A16
 * input is already resident, either as row shards or as ready-cut blocks. The appended part begins
 * with an exchange that stages remote input, then a compute phase that copies it into left blocks,
 * and the phases of the multiply follow. With two parent phases these are phases 2 and 3. Helpers
 * build the parent schedules and look up single copy commands and allocations, so tests can follow
 * one slice from its home through staging to its left block. Accepted schedules go through the
 * checker, and several are also lowered to tile programs; most refusals are compared with the
 * parent to show that nothing was added.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "appender_fixtures.hpp"
#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler {
namespace {

using rowwise::RowShardPlacement;
using testing::home;

// A schedule of `tile_count` tiles holding FP16 A16 row shards, resident from program start.
struct ShardParent {
  // Keeps the shard list beside the schedule because the appenders need both, and the tensor ids
  // in the list must match the homes.
  Schedule schedule;
  std::vector<RowShardPlacement> shards;
};

// Numbers the shards from 1 in list order, overwriting any id the caller set, and gives each a
// home of rows * columns * 2 bytes. The loop takes each shard by reference so that the new ids are
// also in the list handed to the appender.
ShardParent shard_parent(std::uint16_t tile_count, std::vector<RowShardPlacement> shards) {
  ShardParent parent{testing::schedule_with_phases(tile_count, 2), std::move(shards)};
  TensorId tensor = 1;
  for (RowShardPlacement& shard : parent.shards) {
    shard.tensor = tensor++;
    parent.schedule.allocations.push_back(home(shard.tensor, shard.tile, shard.address,
                                               std::uint32_t{shard.rows} * shard.columns * 2));
  }
  return parent;
}

// Finds a copy by the left block it fills, since the tile and tensor ids are what the tests want
// to learn from it. Metadata is text, so the numbers are compared as strings. Returns null if no
// command matches; the pointer refers into the schedule and should not be kept across another
// append.
const KernelCommand* copy_of(const Schedule& schedule, PhaseIndex phase, std::uint16_t column_start,
                             std::uint16_t row_start = 0) {
  for (const KernelCommand& command : testing::compute_at(schedule, phase).commands) {
    if (command.metadata.at("column_start") == std::to_string(column_start) &&
        command.metadata.at("row_start") == std::to_string(row_start)) {
      return &command;
    }
  }
  return nullptr;
}

// One tensor id can have a home on its source tile and a staging copy on another, so the tile and
// the staging flag are both part of the lookup. Null means there is no such allocation, which one
// test uses to prove that a local slice is not staged.
const Allocation* allocation_of(const Schedule& schedule, TensorId tensor, std::uint16_t tile,
                                bool staging) {
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.kind.is_staging() == staging) return &a;
  }
  return nullptr;
}

// `count` A16 blocks of 64 rows and 64 columns, side by side from column 0, on `tile` from
// 0x88000, each with a resident home (tensors from 1).
std::vector<BlockPlacement> row_of_blocks(Schedule& schedule, std::uint16_t tile,
                                          std::uint16_t count) {
  // A block takes 64 * 64 * 2 = 8192 bytes, equal to the address step, so blocks touch without
  // overlapping: block 1 holds columns 64 to 127 at 0x8A000. Ids start at 1, so the schedule
  // passed in must not hold tensors yet.
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t c = 0; c < count; ++c) {
    const std::uint32_t address = 0x88000u + c * 8192u;
    blocks.push_back({.tensor = TensorId{c} + 1,
                      .tile = tile,
                      .address = address,
                      .block_column = c,
                      .rows = 64,
                      .column_start = static_cast<std::uint16_t>(64 * c),
                      .columns = 64});
    schedule.allocations.push_back(home(c + 1, tile, address, 8192));
  }
  return blocks;
}

// Goes a step beyond the checker: the schedule must also translate into one program per tile. A
// failed ASSERT here returns from this helper only, and the calling test carries on.
void expect_lowers(const Schedule& schedule) {
  auto programs = lower_tile_programs(schedule, nuv_exchange::Topology::k350());
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  EXPECT_EQ(programs->size(), schedule.tile_count);
}

TEST(AppendBlockedGemmWithA16Input, CutsLeftBlocksOutOfTheShardAndStagesRemoteOnes) {
  // One 64-row shard of 768 columns on tile 5; twelve left blocks, one per tile.
  ShardParent parent =
      shard_parent(12, {{.tile = 5, .rows = 64, .columns = 768, .address = 0x88000}});
  Schedule& schedule = parent.schedule;
  // Both values must be read before the append, because they mark where the parent ends and the
  // new tensors and allocations begin.
  const TensorId first_new = *schedule.next_tensor_id();
  const std::size_t allocations_before = schedule.allocations.size();
  const BlockedGemmConfig config = testing::gemm_config(64, 768, 64, 64, 12);
  auto appended = append_blocked_gemm_f16_with_a16_input(schedule, parent.shards, config);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  testing::expect_valid_schedule(
      schedule, {.first_new_allocation = allocations_before, .first_new_tensor = first_new});
  expect_lowers(schedule);

  // The left block of columns 128..191 lies on tile 2: its slice travels from tile 5.
  const KernelCommand* remote = copy_of(schedule, 3, 128);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->tile, 2);
  // The slice has 64 * 64 * 2 = 8192 bytes, which is 1024 words of 8 bytes, and 1024 = 6 * 170 + 4
  // gives the other two values.
  EXPECT_EQ(remote->arguments, (std::vector<std::uint32_t>{1024, 170, 4}));
  EXPECT_EQ(remote->specialization.operation, "copy_u64");
  EXPECT_EQ(remote->specialization.shape, (std::vector<std::size_t>{1024}));
  EXPECT_EQ(remote->specialization.role, "A16 GEMM input placement");
  EXPECT_EQ(remote->specialization.alignment, 8u);
  EXPECT_EQ(remote->metadata.at("label"), "place row-sharded GEMM input");
  const TensorId alias = remote->inputs.at(0);
  EXPECT_EQ(remote->inputs, (std::vector<TensorId>{alias, alias}));
  // The slice gets a tensor id of its own, with a home inside the shard's memory. Its offset is
  // 128 columns * 64 rows * 2 bytes = 16384, so 64 columns of the A16 shard form one contiguous
  // range that can be sent without repacking.
  const Allocation* alias_home = allocation_of(schedule, alias, 5, false);
  ASSERT_NE(alias_home, nullptr);
  EXPECT_EQ(alias_home->address, 0x88000u + 16384);
  EXPECT_EQ(alias_home->size, 8192u);
  // The staged copy carries the same id as the slice on tile 5. It exists just from the exchange
  // that delivers it to the copy that reads it, which frees the window for later exchanges.
  const Allocation* staged = allocation_of(schedule, alias, 2, true);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->address, 0x50000u);
  EXPECT_EQ(staged->live_from, 2u);
  EXPECT_EQ(staged->live_until, 3u);
  const auto& transfers = testing::exchange_at(schedule, 2).transfers;
  EXPECT_NE(std::ranges::find(transfers, Transfer{5, 2, alias, 8192}), transfers.end());
  // Twelve slices are needed, but the one for tile 5 is already there, which leaves eleven to
  // send.
  EXPECT_EQ(transfers.size(), 11u);

  // The block of columns 320..383 lies on the shard's own tile and is read in place.
  const KernelCommand* local = copy_of(schedule, 3, 320);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->tile, 5);
  EXPECT_EQ(allocation_of(schedule, local->inputs[0], 5, false)->address, 0x88000u + 320 * 64 * 2);
  // With no staging entry for this id on tile 5, the copy must read straight from the shard, 40960
  // bytes into it.
  EXPECT_EQ(allocation_of(schedule, local->inputs[0], 5, true), nullptr);

  // Lifetimes: the left block from the copy phase to the multiply's end, the output from the
  // multiply's first compute phase, the weights for the whole program.
  const Allocation* left = allocation_of(schedule, remote->output, 2, false);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->live_from, 3u);
  EXPECT_EQ(left->live_until, schedule.phases.size());
  ASSERT_EQ(appended->output.size(), 1u);
  const Allocation* output =
      allocation_of(schedule, appended->output[0].tensor, appended->output[0].tile, false);
  EXPECT_EQ(output->live_from, 5u);
  EXPECT_EQ(output->live_until, kOpenEnd);
  ASSERT_EQ(appended->right.size(), 12u);
  const Allocation* weight =
      allocation_of(schedule, appended->right[0].tensor, appended->right[0].tile, false);
  EXPECT_EQ(weight->live_from, 0u);
  EXPECT_EQ(weight->live_until, kOpenEnd);
  EXPECT_EQ(weight->address, appended->right[0].address);
}

TEST(AppendBlockedGemmWithA16Input, TheSliceOfColumns128To191TravelsFromTile5ToTile9) {
  // Sixteen tiles: the twelve weight blocks leave four tiles free, and the headroom of tiles 15,
  // 0, 1 and 2 makes rotation 7 the one that frees exactly those, so left block 2 (columns
  // 128..191), planned on tile 2, lands on tile 9. The shard lies outside the arenas.
  ShardParent parent =
      shard_parent(16, {{.tile = 5, .rows = 64, .columns = 768, .address = 0x68000}});
  // One entry per tile, indexed by tile number. The four tiles with 0x10000 are the only
  // difference between tiles, so they alone steer where the blocks go.
  std::vector<std::uint32_t> headroom(16, 0);
  for (const std::size_t tile : {15, 0, 1, 2}) headroom[tile] = 0x10000;
  const MemoryPolicy policy{.resident = {{0x88000, 0xE8000}},
                            .transient = {{0x88000, 0xE8000}},
                            .resident_headroom = headroom};
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      parent.schedule, parent.shards, testing::gemm_config(64, 768, 64, 64, 16), policy);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  testing::expect_valid_schedule(parent.schedule);

  // Rotation moves the left block from tile 2 to 2 + 7 = 9, but the shard is already resident and
  // stays on tile 5. So the source address is still the shard's base plus 16384, and only the
  // receiving end of the transfer changes.
  const KernelCommand* copy = copy_of(parent.schedule, 3, 128);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->tile, 9);
  EXPECT_EQ(copy->arguments, (std::vector<std::uint32_t>{1024, 170, 4}));
  const TensorId alias = copy->inputs.at(0);
  const Allocation* alias_home = allocation_of(parent.schedule, alias, 5, false);
  ASSERT_NE(alias_home, nullptr);
  EXPECT_EQ(alias_home->address, 0x68000u + 16384);
  EXPECT_EQ(alias_home->size, 8192u);
  const Allocation* staged = allocation_of(parent.schedule, alias, 9, true);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->address, 0x50000u);
  const auto& transfers = testing::exchange_at(parent.schedule, 2).transfers;
  EXPECT_NE(std::ranges::find(transfers, Transfer{5, 9, alias, 8192}), transfers.end());
}

TEST(AppendBlockedGemmWithA16Input, StagesSeveralBlocksPerTileUntilTheWindowIsFull) {
  // Four tiles: every tile but the shard's receives three 8192-byte left blocks.
  ShardParent parent =
      shard_parent(4, {{.tile = 0, .rows = 64, .columns = 768, .address = 0x88000}});
  auto appended = append_blocked_gemm_f16_with_a16_input(parent.schedule, parent.shards,
                                                         testing::gemm_config(64, 768, 64, 64, 4));
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  // Restricted to phase 2 so that staging done by the multiply's own exchanges is not counted.
  // Blocks of 8192 bytes are packed one after another, hence steps of 0x2000 from 0x50000.
  std::vector<std::uint32_t> staged_on_one;
  for (const Allocation& a : parent.schedule.allocations) {
    if (a.kind.is_staging() && a.kind.phase == 2 && a.tile == 1) staged_on_one.push_back(a.address);
  }
  EXPECT_EQ(staged_on_one, (std::vector<std::uint32_t>{0x50000, 0x52000, 0x54000}));
  testing::expect_valid_schedule(parent.schedule);
  expect_lowers(parent.schedule);

  // Two tiles: tile 1 would receive six blocks, 48 KiB; the fifth passes the window.
  ShardParent crowded =
      shard_parent(2, {{.tile = 0, .rows = 64, .columns = 768, .address = 0x88000}});
  const Schedule before = crowded.schedule;
  auto refused = append_blocked_gemm_f16_with_a16_input(crowded.schedule, crowded.shards,
                                                        testing::gemm_config(64, 768, 64, 64, 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "SRAM allocation failed: A16 GEMM input staging exhausts tile 1 exchange window");
  EXPECT_EQ(crowded.schedule, before);  // nothing half-added
}

TEST(AppendBlockedGemmWithA16Input, FindsShardsInAnyOrderAndRefusesBadInputFirst) {
  // The row ranges are deliberately out of order, and rows 0 to 49 appear twice, on tiles 1 and 2.
  // The first match in the list must win, so that the choice between duplicates is predictable.
  const std::vector<RowShardPlacement> shards{
      {.tile = 3, .row_start = 50, .rows = 50, .columns = 128, .address = 0x88000},
      {.tile = 1, .row_start = 0, .rows = 50, .columns = 128, .address = 0x90000},
      {.tile = 2, .row_start = 0, .rows = 50, .columns = 128, .address = 0x90000}};
  ShardParent parent = shard_parent(4, shards);
  // The append goes to a copy, which keeps the parent clean as the starting point and the
  // reference for the refusal cases below.
  Schedule schedule = parent.schedule;
  const BlockedGemmConfig config = testing::gemm_config(100, 128, 128, 50, 4);
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(schedule, parent.shards, config).has_value());
  testing::expect_valid_schedule(schedule);
  // Only the input exchange is inspected, since tile 2 may well send data in the multiply's own
  // exchanges.
  for (const Transfer& transfer : testing::exchange_at(schedule, 2).transfers) {
    EXPECT_NE(transfer.source_tile, 2) << "the first shard of rows 0..50 lies on tile 1";
  }

  struct Case {
    const char* name;
    std::vector<RowShardPlacement> shards;
    BlockedGemmConfig config;
    std::string message;
  };
  std::vector<RowShardPlacement> other_rows = parent.shards;
  other_rows[0].rows = 40;
  std::vector<RowShardPlacement> narrow = parent.shards;
  narrow[1].columns = 64;
  // The slice of columns 64..127 would start past the end of the address space.
  std::vector<RowShardPlacement> top = parent.shards;
  // The second slice starts 64 * 50 * 2 = 6400 bytes into the shard, but only 4096 bytes remain
  // below the 32-bit limit, so the sum must be refused and not wrap round to a low address.
  top[1].address = 0xFFFFF000;
  const std::vector<Case> cases{
      {"rows differ", other_rows, config,
       "invalid graph: GEMM row block 50..100 has no matching A16 input shard"},
      {"narrow shard", narrow, config, "invalid graph: A16 input has 64 columns, expected 128"},
      {"slice past 32 bits", top, config, "SRAM allocation failed: A16 staging address overflow"},
      {"FP32", parent.shards,
       testing::gemm_config(100, 128, 128, 50, 4, 0x88000, 0xE8000, GemmDataType::f32()),
       "invalid graph: A16 composition requires an FP16 GEMM"},
      {"more tiles", parent.shards, testing::gemm_config(100, 128, 128, 50, 1472),
       "invalid graph: composed schedules have different tile counts"},
      {"fewer tiles", parent.shards, testing::gemm_config(100, 128, 128, 50, 3),
       "invalid graph: composed schedules have different tile counts"},
      {"planning", parent.shards, testing::gemm_config(100, 120, 128, 50, 4),
       "invalid graph: blocked GEMM requires a supported column block and inner blocks "
       "divisible by 16"},
  };
  // The planning case has 120 inner columns against shards of 128, yet reports the planner's error
  // and not a width mismatch, so the multiply is planned before the shards are matched. A tile
  // count that differs is refused in both directions.
  for (const Case& c : cases) {
    Schedule copy = parent.schedule;
    auto refused = append_blocked_gemm_f16_with_a16_input(copy, c.shards, c.config);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    EXPECT_EQ(copy, parent.schedule) << c.name;
  }
  Schedule copy = parent.schedule;
  // An empty policy offers no arenas at all and is refused as invalid, not treated as a request
  // for defaults.
  auto bad_policy = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      copy, parent.shards, config, MemoryPolicy{});
  ASSERT_FALSE(bad_policy.has_value());
  EXPECT_EQ(bad_policy.error().message(), "SRAM allocation failed: invalid tile-memory policy");
}

TEST(AppendBlockedGemmWithA16Input, ExpandsEightBitWeightsAndNumbersAnEmptyParentFromOne) {
  ShardParent parent =
      shard_parent(4, {{.tile = 0, .rows = 64, .columns = 128, .address = 0x88000}});
  // The arena starts at 0xC0000, above the 0x88000 in the configuration, so weights at or above
  // 0xC0000 show that the arena argument decides where they reside.
  auto appended = append_blocked_gemm_f16_with_a16_input_in_arenas(
      parent.schedule, parent.shards,
      testing::gemm_config(64, 128, 128, 64, 4, 0x88000, 0xE8000, GemmDataType::f16_f8_weights(-3)),
      std::vector<MemoryArena>{{0xC0000, 0xE8000}});
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  testing::expect_valid_schedule(parent.schedule);
  expect_lowers(parent.schedule);
  for (const BlockPlacement& weight : appended->right) {
    EXPECT_GE(weight.address, 0xC0000u);  // resident in the given arena
  }
  // Counting matters because the argument check sits inside the filter: if no expansion command
  // were emitted, that check would pass without running.
  std::size_t expansions = 0;
  for (const Phase& phase : parent.schedule.phases) {
    if (const ComputePhase* compute = phase.as_compute()) {
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.operation == "expand_f8_f143_to_f16") {
          ++expansions;
          // The scale -3 is passed as its low eight bits: 256 - 3 = 253.
          EXPECT_EQ(command.arguments[1], 253u);
        }
      }
    }
  }
  EXPECT_EQ(expansions, 2u * 2);

  // No phases and no allocations, so the input exchange is phase 0 and the copies are phase 1. The
  // shard keeps tensor 0 and has no home here, and numbering must still begin at 1.
  Schedule empty = testing::schedule_with_phases(4, 0);
  const std::vector<RowShardPlacement> shard{
      {.tile = 0, .rows = 64, .columns = 128, .tensor = 0, .address = 0x88000}};
  auto numbered = append_blocked_gemm_f16_with_a16_input(empty, shard,
                                                         testing::gemm_config(64, 128, 128, 64, 4));
  ASSERT_TRUE(numbered.has_value()) << numbered.error().message();
  EXPECT_EQ(testing::compute_at(empty, 1).commands.front().output, 1u);  // left block 0
}

TEST(AppendBlockedGemmWithA16Blocks, SendsMatchingBlocksAndNamesAMissingOne) {
  // Input blocks cut like the left blocks: 64 rows, 64 columns, two inner blocks, on tile 3.
  Schedule schedule = testing::schedule_with_phases(4, 2);
  // Tile 3 holds both blocks, at 0x88000 and 0x8A000, so a left block placed on another tile needs
  // a transfer.
  const std::vector<BlockPlacement> blocks = row_of_blocks(schedule, 3, 2);
  Schedule appended_to = schedule;
  const BlockedGemmConfig config = testing::gemm_config(64, 128, 128, 64, 4);
  auto appended = append_blocked_gemm_f16_with_a16_blocks(appended_to, blocks, config);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  testing::expect_valid_schedule(appended_to);
  expect_lowers(appended_to);
  const KernelCommand* copy = copy_of(appended_to, 3, 64);
  ASSERT_NE(copy, nullptr);
  // Tensor 2 is the second input block itself. A block that already matches a left block is used
  // under its own id, whereas a slice of a row shard needs a new one.
  EXPECT_EQ(copy->inputs, (std::vector<TensorId>{2, 2}));
  EXPECT_EQ(copy->specialization.role, "distributed A16 GEMM input placement");
  EXPECT_EQ(copy->metadata.at("label"), "place distributed GEMM input");

  Schedule missing = schedule;
  // Passing just the first block leaves out columns 64 to 127. The message names the gap by block
  // row and block column, (0, 1).
  auto refused =
      append_blocked_gemm_f16_with_a16_blocks(missing, std::span(blocks).first(1), config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid graph: GEMM input block (0, 1) is missing");
  EXPECT_EQ(missing, schedule);
  // Six 8192-byte blocks for tile 1 of two: the fifth passes the exchange window.
  Schedule two_tiles = testing::schedule_with_phases(2, 2);
  const std::vector<BlockPlacement> wide = row_of_blocks(two_tiles, 0, 12);
  // Taken after the twelve blocks are added, so the comparison covers their homes as well as the
  // phases.
  const Schedule two_before = two_tiles;
  auto exhausted = append_blocked_gemm_f16_with_a16_blocks(
      two_tiles, wide, testing::gemm_config(64, 768, 64, 64, 2));
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message(),
            "SRAM allocation failed: distributed A16 GEMM input staging exhausts tile 1 exchange "
            "window");
  EXPECT_EQ(two_tiles, two_before);

  // Eight-bit weights are expanded on the device; the activations stay FP16.
  Schedule eight_bit = schedule;
  auto expanded = append_blocked_gemm_f16_with_a16_blocks(
      eight_bit, blocks,
      testing::gemm_config(64, 128, 128, 64, 4, 0x88000, 0xE8000, GemmDataType::f16_f8_weights(0)));
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  testing::expect_valid_schedule(eight_bit);

  // The schedule from the missing-block case can be used again because that refusal was just shown
  // to leave it unchanged.
  auto f32 = append_blocked_gemm_f16_with_a16_blocks(
      missing, blocks,
      testing::gemm_config(64, 128, 128, 64, 4, 0x88000, 0xE8000, GemmDataType::f32()));
  ASSERT_FALSE(f32.has_value());
  EXPECT_EQ(f32.error().message(), "invalid graph: A16 block composition requires an FP16 GEMM");
}

}  // namespace
}  // namespace nuv_compiler
