/*
 * Builds small schedules by hand and checks two appenders on them: a blocked GeLU that writes new
 * output blocks, and an add that updates row shards in place. The starting schedules hold two
 * phases plus a resident home for the input tensors, so index 2 is the first appended phase.
 * Success is judged by the returned placements, the commands and transfers, and the schedule
 * checker. Refusal is judged by the exact message and by the schedule still being equal to its
 * state before the call. The add tests get their schedule and both shard lists from one builder,
 * then alter the lists to make sources local, remote or mismatched.
 */
#include "nuv_compiler/rowwise/gelu_add.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "appender_fixtures.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"

namespace nuv_compiler::rowwise {
namespace {

using testing::home;

TEST(BlockedGelu, OneComputePhaseWritesEachBlockAsANewA16BlockOnItsTile) {
  Schedule schedule = testing::schedule_with_phases(32, 2);
  std::vector<BlockPlacement> source;
  // One block per tile, all at the same address, since addresses are local to a tile. Block t
  // covers rows 27t to 27t + 26, so tile 26 ends at row 728. A block takes 27 * 64 * 2 = 3456
  // bytes, which is the 27 * 128 given to its home.
  for (std::uint16_t t = 0; t < 27; ++t) {
    source.push_back({.tensor = TensorId{t} + 1,
                      .tile = t,
                      .address = 0x88000,
                      .block_row = t,
                      .row_start = static_cast<std::uint16_t>(27 * t),
                      .rows = 27,
                      .column_start = 0,
                      .columns = 64});
    schedule.allocations.push_back(home(t + 1, t, 0x88000, 27 * 128, 1));
  }
  auto gelu = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0x88000, 0xE8000);
  ASSERT_TRUE(gelu.has_value()) << gelu.error().message();
  // The 27 homes fill allocation indices 0 to 26 and tensor ids 1 to 27, so anything the appender
  // adds must start at index 27 and id 28.
  testing::expect_valid_schedule(schedule, {.first_new_allocation = 27, .first_new_tensor = 28});
  ASSERT_EQ(schedule.phases.size(), 3u);  // a compute phase only
  const auto& commands = testing::compute_at(schedule, 2).commands;
  ASSERT_EQ(commands.size(), 27u);
  for (std::uint16_t t = 0; t < 27; ++t) {
    // Starting from the source placement means that tile, block row, row range and columns must
    // come back unchanged; just the tensor and the address may differ.
    BlockPlacement expected = source[t];
    expected.tensor = 28 + t;
    // The source still occupies the first 3456 bytes of the window while it is read, so the output
    // lands directly behind it, at 0x88D80.
    expected.address = 0x88000 + 27 * 128;
    EXPECT_EQ((*gelu)[t], expected);
    const KernelCommand& command = commands[t];
    EXPECT_EQ(command.output, 28u + t);
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{t + 1u, t + 1u}));
    // The last two values are the quotient and remainder of the first by six: 27 = 6 * 4 + 3. A
    // different row count must change all three together.
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{27, 4, 3}));
    EXPECT_EQ(command.specialization.operation, "gelu_f16_c16_to_a16");
    EXPECT_EQ(command.specialization.role, "blocked-gelu");
    EXPECT_EQ(command.metadata.at("label"), "blocked GeLU");
    EXPECT_EQ(command.metadata.at("row_start"), std::to_string(27 * t));
  }
  // The last allocation is the output on tile 26. It begins in the appended phase and stays
  // open-ended, so later phases can still read it.
  const Allocation& out = schedule.allocations.back();
  EXPECT_EQ(out.live_from, 2u);
  EXPECT_EQ(out.live_until, kOpenEnd);
}

TEST(BlockedGelu, RefusesBadBlocksAndWindowsAndAFullTileWithoutAppending) {
  Schedule schedule = testing::schedule_with_phases(4, 2);
  schedule.allocations = {home(1, 1, 0x88000, 27 * 128)};
  const BlockPlacement block{.tensor = 1, .tile = 1, .address = 0x88000, .rows = 27, .columns = 64};
  BlockPlacement narrow = block;
  narrow.columns = 32;
  // Four of the five cases share this message, so the case name printed on failure is what tells
  // them apart.
  const std::string request =
      "invalid graph: blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM";
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::uint32_t base;
    std::uint32_t limit;
    std::string message;
  };
  // 0x88004 is a multiple of 4 but not of 8, so 4-byte alignment of the window is not enough. In
  // the full case the window holds 6912 bytes on tile 1: the home takes the first 3456, one output
  // would take the rest, and the second output finds no room.
  const std::vector<Case> cases{
      {"32 columns", {narrow}, 0x88000, 0xE8000, request},
      {"empty", {}, 0x88000, 0xE8000, request},
      {"misaligned", {block}, 0x88004, 0xE8000, request},
      {"empty window", {block}, 0x88000, 0x88000, request},
      {"full",
       {block, block},
       0x88000,
       0x88000 + 27 * 128 * 2,
       "SRAM allocation failed: no 3456-byte region in SRAM arena"},
  };
  // Every case works on its own copy, so the comparison with the untouched schedule also catches
  // an output left behind by a call that failed on a later block, as in the full case.
  for (const Case& c : cases) {
    Schedule copy = schedule;
    auto refused = append_c16_to_a16_blocks_gelu_f16(copy, c.blocks, c.base, c.limit);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    EXPECT_EQ(copy, schedule) << c.name;
  }
}

// Destination and source shards of `rows` x `columns`, destination shard i on tile i and source
// shard i on `source_tile(i)`.
struct AddInputs {
  // Holds a home for every shard in both lists as built. Tests that edit the lists afterwards
  // leave these homes as they were.
  Schedule schedule;
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
};

// The callable decides where each source lives: returning i makes it local to its destination, any
// other tile makes it remote. Destination tensors count from 1 and sources from 101, so ids stay
// distinct for up to 100 shards.
template <class SourceTile>
AddInputs add_inputs(std::uint16_t shards, std::uint16_t rows, std::uint16_t columns,
                     SourceTile source_tile) {
  AddInputs in{testing::schedule_with_phases(8, 2), {}, {}};
  const std::uint32_t bytes = std::uint32_t{rows} * columns * 2;
  for (std::uint16_t i = 0; i < shards; ++i) {
    const auto row_start = static_cast<std::uint16_t>(i * rows);
    in.destination.push_back({i, row_start, rows, columns, TensorId{i} + 1, 0x88000});
    in.schedule.allocations.push_back(home(i + 1, i, 0x88000, bytes));
    const std::uint16_t tile = source_tile(i);
    // Stepping the address by the shard size keeps sources apart when several share a tile. With
    // 192-byte shards on tile 7, shards 0 and 2 sit at 0xA0000 and 0xA0180. The base also lies
    // 98304 bytes above the destinations, more than the largest local shard used here, 62208
    // bytes.
    in.source.push_back({tile, row_start, rows, columns, TensorId{i} + 101, 0xA0000 + i * bytes});
    in.schedule.allocations.push_back(home(i + 101, tile, 0xA0000 + i * bytes, bytes));
  }
  return in;
}

TEST(RowShardedAdd, AddsPairedShardsInPlaceStagingRemoteSources) {
  AddInputs in = add_inputs(3, 6, 16, [](auto i) { return std::uint16_t(i == 1 ? 1 : 7); });
  std::ranges::reverse(in.source);  // paired by row range, not by position
  auto added = append_add_f16_row_shards_in_place(in.schedule, in.destination, in.source);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  // The add returns the destination placements themselves: no new output tensor is created, and
  // the order is that of the destination list even though the sources were reversed.
  EXPECT_EQ(*added, in.destination);
  testing::expect_valid_schedule(in.schedule);
  // Shards 0 and 2 have their source on tile 7 and need a transfer of 6 * 16 * 2 = 192 bytes.
  // Shard 1 has its source on its own tile, so it does not appear.
  EXPECT_EQ(testing::exchange_at(in.schedule, 2).transfers,
            (std::vector<Transfer>{{7, 0, 101, 192}, {7, 2, 103, 192}}));
  testing::expect_staged_at(in.schedule, 0x50000, 2);
  const auto& commands = testing::compute_at(in.schedule, 3).commands;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1].tile, 1);
  EXPECT_EQ(commands[1].output, 2u);
  // Tensor 2 is both first input and output, which is what makes the add in place. Tensor 102 is
  // read from its home because it already lies on tile 1.
  EXPECT_EQ(commands[1].inputs, (std::vector<TensorId>{2, 102}));
  // 192 bytes are 48 units of 4 bytes, matching the alignment checked below, and 48 = 6 * 8 + 0
  // gives the other two values.
  EXPECT_EQ(commands[1].arguments, (std::vector<std::uint32_t>{48, 8, 0}));
  EXPECT_EQ(commands[1].specialization.operation, "add_f16");
  EXPECT_EQ(commands[1].specialization.role, "row-sharded-residual");
  EXPECT_EQ(commands[1].specialization.alignment, 4u);
  EXPECT_EQ(commands[1].metadata, (Metadata{{"label", "row-sharded residual add"},
                                            {"row_start", "6"},
                                            {"rows", "6"},
                                            {"columns", "16"}}));

  // These shards take 27 * 1152 * 2 = 62208 bytes, a size the next test sees refused for a remote
  // source. Here each source is on its destination's tile, so the limit does not apply. The
  // exchange phase is still appended, with no transfers in it.
  AddInputs local = add_inputs(2, 27, 1152, [](auto i) { return std::uint16_t(i); });
  ASSERT_TRUE(append_add_f16_row_shards_in_place(local.schedule, local.destination, local.source)
                  .has_value());
  EXPECT_TRUE(testing::exchange_at(local.schedule, 2).transfers.empty());
  testing::expect_valid_schedule(local.schedule);
}

TEST(RowShardedAdd, RemoteSourcesMustFitTheWindowAndOneTransfer) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t columns;
    const char* message;  // null: accepted
  };
  // The sizes are 16128, 62208, 32768 and 16640 bytes. The second is over both limits and reports
  // the window, so that check comes first. The third fits the window but not one transfer, and the
  // last is just above the accepted size, which puts the transfer limit between 16128 and 16640
  // bytes.
  for (const Case& c :
       {Case{7, 1152, nullptr},  // 16128 bytes
        Case{27, 1152, "invalid graph: row-sharded add source exceeds the exchange window"},
        Case{16, 1024,
             "invalid graph: row-sharded add source of 32768 bytes exceeds one "
             "exchange transfer"},
        Case{8, 1040,
             "invalid graph: row-sharded add source of 16640 bytes exceeds one "
             "exchange transfer"}}) {
    AddInputs in = add_inputs(1, c.rows, c.columns, [](auto) { return std::uint16_t(5); });
    // The appender works directly on the schedule in the inputs, so the state to compare with must
    // be saved before the call.
    const Schedule before = in.schedule;
    auto added = append_add_f16_row_shards_in_place(in.schedule, in.destination, in.source);
    if (c.message == nullptr) {
      ASSERT_TRUE(added.has_value()) << added.error().message();
      testing::expect_valid_schedule(in.schedule);
      continue;
    }
    ASSERT_FALSE(added.has_value()) << c.rows;
    EXPECT_EQ(added.error().message(), c.message);
    EXPECT_EQ(in.schedule, before);
  }
}

TEST(RowShardedAdd, RefusesUnpairedOrIncompatibleShardsUnchanged) {
  AddInputs in = add_inputs(2, 6, 16, [](auto) { return std::uint16_t(6); });
  std::vector<RowShardPlacement> shifted = in.source;
  // Destination 1 covers rows 6 to 11. Moving its source to start at row 7 leaves no source with
  // that row range, although the lists still have equal length.
  shifted[1].row_start = 7;
  std::vector<RowShardPlacement> narrow = in.source;
  narrow[0].columns = 32;
  std::vector<RowShardPlacement> odd_destination = in.destination;
  std::vector<RowShardPlacement> odd_source = in.source;
  // Both lists get 15 columns, so the widths agree and the refusal comes from the odd width alone.
  for (auto* list : {&odd_destination, &odd_source}) {
    for (auto& shard : *list) shard.columns = 15;
  }
  // Both destinations now lie on tile 0 while both sources lie on tile 6, so two sources would
  // have to be staged on one tile.
  std::vector<RowShardPlacement> same_tile = in.destination;
  same_tile[1].tile = 0;
  // Its byte count leaves 32 bits.
  const std::vector<RowShardPlacement> huge{{.rows = 65535, .columns = 65534, .tensor = 1}};
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    std::string message;
  };
  // The huge shard has 65535 * 65534 = 4294770690 values, which still fits in 32 bits; only
  // doubling it to bytes overflows. Its column count is even and equal in both lists, so the width
  // checks pass and the size check is the one reached.
  const std::vector<Case> cases{
      {"empty", {}, {}, "invalid graph: row-sharded add requires matching non-empty inputs"},
      {"lengths",
       in.destination,
       {in.source[0]},
       "invalid graph: row-sharded add requires matching non-empty inputs"},
      {"missing", in.destination, shifted, "invalid graph: row-sharded add source is missing"},
      {"widths", in.destination, narrow,
       "invalid graph: row-sharded add inputs have incompatible columns"},
      {"odd", odd_destination, odd_source,
       "invalid graph: row-sharded add inputs have incompatible columns"},
      {"two on one tile", same_tile, in.source,
       "invalid graph: row-sharded add stages two sources on tile 0"},
      {"huge", huge, huge, "SRAM allocation failed: row-sharded add size overflow"},
  };
  for (const Case& c : cases) {
    Schedule copy = in.schedule;
    auto refused = append_add_f16_row_shards_in_place(copy, c.destination, c.source);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    EXPECT_EQ(copy, in.schedule) << c.name;
  }
}

}  // namespace
}  // namespace nuv_compiler::rowwise
