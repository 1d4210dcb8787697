/*
 * Turns small hand-built schedules into per-tile programs and checks which steps each tile gets,
 * which addresses its commands read and write, and how rows are shared. A test pushes phases in
 * order, since an index follows from the position, then lists the allocations, where tensor and
 * tile together give the address. Lowered commands point back into the schedule, so the schedule
 * has to outlive the programs. Exchange rows are checked against a separate run of
 * lower_exchanges, and the refusals are checked by their exact messages.
 */
#include "nuv_compiler/tile_lowering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_fixtures.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_exchange/rows.hpp"
#include "platform/log.hpp"

namespace nuv_compiler {
namespace {

using testing::home_of;
using testing::k350;
using testing::lowered_or_fail;
using testing::message_of;
using testing::staged;

// Makes a command with fixed call words and specialization, so that a test can name just the tile
// and the tensors and still expect known values, such as the arguments 3, 0, 3.
KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs = {}) {
  KernelCommand result;
  result.tile = tile;
  result.output = output;
  result.inputs = std::move(inputs);
  result.arguments = {3, 0, 3};
  // In order: operation, shape, worker count, role and alignment. The profile metadata test
  // empties the shape and role and expects the 6 and 32 to stay.
  result.specialization = SpecializationKey{"copy_u64", {8, 8}, 6, "inner-block-0", 32};
  result.metadata = {{"label", "copy"}, {"output_block_row", "0"}};
  return result;
}

// The steps keep pointers to the commands in the schedule, so a caller must keep it in place while
// it uses the result.
std::vector<LoweredTileProgram> lowered_programs(const Schedule& schedule) {
  return lowered_or_fail(lower_tile_programs(schedule, k350()));
}

std::string lowering_error(const Schedule& schedule) {
  return message_of(lower_tile_programs(schedule, k350()));
}

TEST(TileLowering, TilesOutsideAnExchangeShareOneInactiveRow) {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.push_exchange({{0, 1, 7, 64}});
  schedule.allocations = {home_of(7, 0, 0x88000), staged(7, 1, 0x50000, 0, 1)};
  const auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 4u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(programs[tile].tile, tile);
    ASSERT_EQ(programs[tile].steps.size(), 1u);
    const auto* step = programs[tile].steps[0].as_exchange();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->phase, 0u);
    EXPECT_EQ(step->epoch, 0u);
    EXPECT_EQ(programs[tile].steps[0].phase(), 0u);
  }
  const auto row = [&](std::uint16_t tile) { return programs[tile].steps[0].as_exchange()->row; };
  EXPECT_EQ(*row(2),
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(row(2).get(), row(3).get());  // one shared list, not two copies
  // Tiles 0 and 1 run their own programs of the phase.
  const auto exchanges = lowered_or_fail(lower_exchanges(schedule, k350()));
  ASSERT_EQ(exchanges.size(), 1u);
  const LoweredExchangeEpoch& epoch = exchanges[0].epochs.at(0);
  // The epoch lists rows just for the two tiles that take part; tiles 2 and 3 get the inactive row
  // from the tile lowering.
  ASSERT_EQ(epoch.tile_rows.size(), 2u);
  EXPECT_EQ(*row(0), *tile_row(epoch, 0));
  EXPECT_EQ(*row(1), *tile_row(epoch, 1));
  EXPECT_NE(*row(0), *row(1));
}

TEST(TileLowering, ExchangePhasesWithoutTransfersGiveNoStep) {
  Schedule schedule;
  schedule.tile_count = 2;
  // An exchange phase without transfers still uses up an index, so the compute phases are 1 and 3
  // and the steps keep those numbers though each program holds just two.
  schedule.push_exchange({});
  schedule.push_compute({command(0, 5)});
  schedule.push_exchange({});
  schedule.push_compute({command(1, 6)});
  schedule.allocations = {home_of(5, 0, 0x88000), home_of(6, 1, 0x88000)};
  const auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 2u);
  for (const auto& program : programs) {
    ASSERT_EQ(program.steps.size(), 2u);
    EXPECT_EQ(program.steps[0].phase(), 1u);
    EXPECT_EQ(program.steps[1].phase(), 3u);
  }
  EXPECT_NE(programs[0].steps[0].as_compute(), nullptr);
  EXPECT_NE(programs[0].steps[1].as_idle_compute(), nullptr);
  EXPECT_NE(programs[1].steps[0].as_idle_compute(), nullptr);
  EXPECT_NE(programs[1].steps[1].as_compute(), nullptr);
}

TEST(TileLowering, ComputePhaseGivesCommandsInOrderAndIdlesTheRest) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Shifts the compute phase to index 1, so op and phase cannot pass the checks by being zero by
  // default.
  schedule.push_exchange({});
  KernelCommand wider = command(0, 5, {6, 6});
  wider.arguments = {1, 2, 3, 4};
  wider.specialization.operation = "add_f16";
  // Tile 0 gets commands 1 and 2 of the phase, tile 2 gets command 0, and tiles 1 and 3 get none.
  schedule.push_compute({command(2, 5), command(0, 6, {5}), wider});
  // Tensor 5 has a home on two tiles, so its address depends on the tile: 0x90000 for the command
  // on tile 2 and 0x89000 on tile 0.
  schedule.allocations = {home_of(5, 2, 0x90000), home_of(6, 0, 0x88000), home_of(5, 0, 0x89000)};
  const auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 4u);

  // Each call's operation and arguments lie beside its command, at its index.
  const auto words = programs[0].steps.own_call_words();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].operation, InternedText("copy_u64"));
  EXPECT_EQ(words[0].arguments, (std::vector<std::uint32_t>{3, 0, 3}));
  EXPECT_EQ(words[1].operation, InternedText("add_f16"));
  EXPECT_EQ(words[1].arguments, (std::vector<std::uint32_t>{1, 2, 3, 4}));

  ASSERT_EQ(programs[0].steps.size(), 2u);
  const LoweredComputeCommand* first = programs[0].steps[0].as_compute();
  const LoweredComputeCommand* second = programs[0].steps[1].as_compute();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Bound by reference because the next check compares addresses: the lowered command has to point
  // to the schedule's own entry, not to a copy.
  const KernelCommand& original = schedule.phases[1].as_compute()->commands[1];
  EXPECT_EQ(first->command, &original);
  EXPECT_EQ(*first, (LoweredComputeCommand{.op = 1,
                                           .phase = 1,
                                           .command = &original,
                                           .output_address = 0x88000,
                                           .input_addresses = {0x89000}}));
  EXPECT_EQ(second->output(), 5u);
  EXPECT_EQ(second->output_address, 0x89000u);
  EXPECT_EQ(second->input_addresses, (std::vector<std::uint32_t>{0x88000, 0x88000}));

  ASSERT_EQ(programs[2].steps.size(), 1u);
  EXPECT_EQ(programs[2].steps[0].as_compute()->output_address, 0x90000u);
  for (const std::uint16_t idle : {1, 3}) {
    ASSERT_EQ(programs[idle].steps.size(), 1u);
    const auto* step = programs[idle].steps[0].as_idle_compute();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->op, 1u);
    EXPECT_EQ(step->phase, 1u);
  }
}

TEST(TileLowering, EqualExchangeProgramsShareOneRow) {
  // Tensor 7 goes from tile 0 to the same landing buffer on tile 1 in phases 0 and 2: each
  // tile runs the same words twice, held once.
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.push_exchange({{0, 1, 7, 64}});
  // A compute phase without commands still gives each tile an idle step, so the exchange of phase
  // 2 is step 2.
  schedule.push_compute({});
  schedule.push_exchange({{0, 1, 7, 64}});
  // Both landing buffers lie at 0x50000, in the lifetimes [0, 1) and [2, 3); with different
  // addresses the rows of the two phases might not match.
  schedule.allocations = {home_of(7, 0, 0x88000), staged(7, 1, 0x50000, 0, 1),
                          staged(7, 1, 0x50000, 2, 3)};
  auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 3u);
  const auto row = [&](std::uint16_t tile, std::size_t step) {
    return programs[tile].steps[step].as_exchange()->row;
  };
  const auto exchanges = lowered_or_fail(lower_exchanges(schedule, k350()));
  ASSERT_EQ(exchanges.size(), 2u);
  for (const std::uint16_t tile : {0, 1}) {
    ASSERT_NE(tile_row(exchanges[0].epochs.at(0), tile), nullptr);
    ASSERT_NE(tile_row(exchanges[1].epochs.at(0), tile), nullptr);
    EXPECT_EQ(*row(tile, 0), *tile_row(exchanges[0].epochs.at(0), tile));
    EXPECT_EQ(*row(tile, 2), *tile_row(exchanges[1].epochs.at(0), tile));
    EXPECT_EQ(row(tile, 0).get(), row(tile, 2).get()) << tile;
  }
  EXPECT_NE(*row(0, 0), *row(1, 0));
  EXPECT_NE(row(0, 0).get(), row(1, 0).get());
  EXPECT_EQ(row(2, 0).get(), row(2, 2).get());  // the inactive row
  EXPECT_NE(*row(2, 0), *row(0, 0));

  // The rows are held together, yet a row taken from a step outlives the programs.
  const SharedRow sent = row(0, 0);
  const SharedRow received = row(1, 2);
  programs.clear();
  EXPECT_EQ(*sent, *tile_row(exchanges[0].epochs.at(0), 0));
  EXPECT_EQ(*received, *tile_row(exchanges[1].epochs.at(0), 1));
}

TEST(TileLowering, StagedInputIsReadUntilItsLifetimeEnds) {
  // Exchange 4 stages tensor 7 on tile 1 with lifetime [4, 6); compute phases 5, 6 and 7 read it.
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.push_exchange({});
  schedule.push_compute({});
  schedule.push_exchange({});
  schedule.push_compute({});
  schedule.push_exchange({{0, 1, 7, 64}});
  for (int p = 5; p <= 7; ++p) schedule.push_compute({command(1, 9, {7})});
  // Tile 1 has both a home at 0x8A000 and a staged copy at 0x50100, so the address read shows
  // which one was chosen.
  schedule.allocations = {home_of(7, 0, 0x88000), home_of(7, 1, 0x8A000), home_of(9, 1, 0x8C000),
                          staged(7, 1, 0x50100, 4, 6)};
  const auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 2u);
  std::vector<std::uint32_t> read;
  for (const auto& step : programs[1].steps) {
    if (const auto* lowered = step.as_compute()) read.push_back(lowered->input_addresses.at(0));
  }
  // The lifetime end 6 still reads the staged copy and phase 7 falls back to the home, although
  // the half-open range [4, 6) leaves out 6.
  EXPECT_EQ(read, (std::vector<std::uint32_t>{0x50100, 0x50100, 0x8A000}));
}

TEST(TileLowering, RefusesCommandsItCannotPlace) {
  Schedule beyond;
  beyond.tile_count = 4;
  beyond.push_compute({command(4, 5)});
  // The home exists, so the tile number is the sole reason to refuse: with four tiles the last one
  // is 3.
  beyond.allocations = {home_of(5, 4, 0x88000)};
  EXPECT_EQ(lowering_error(beyond), "invalid graph: compute command tile 4 exceeds tile count 4");

  Schedule homeless;
  homeless.tile_count = 4;
  homeless.push_compute({command(2, 5)});
  // Neither allocation serves as the output's home on tile 2: one is a home on another tile, the
  // other is a staging buffer.
  homeless.allocations = {home_of(5, 1, 0x88000), staged(5, 2, 0x50000, 0, 1)};
  EXPECT_EQ(lowering_error(homeless),
            "SRAM allocation failed: missing home allocation for tensor 5 on tile 2");

  Schedule no_input;
  no_input.tile_count = 4;
  no_input.push_compute({command(2, 5, {8})});
  no_input.allocations = {home_of(5, 2, 0x88000)};
  EXPECT_EQ(lowering_error(no_input),
            "SRAM allocation failed: missing home allocation for tensor 8 on tile 2");

  // A transfer to a tile the schedule does not have would lose its receiving half.
  Schedule outside;
  outside.tile_count = 4;
  outside.push_exchange({{0, 6, 5, 64}});
  outside.allocations = {home_of(5, 0, 0x88000), staged(5, 6, 0x50000, 0, 1)};
  EXPECT_EQ(lowering_error(outside),
            "invalid graph: exchange phase 0 transfer tile 6 exceeds tile count 4");

  // Exchange errors pass through unchanged.
  Schedule bad_exchange;
  bad_exchange.tile_count = 4;
  // Tile 1 sends to itself; no allocations are given, yet the transfer itself is what gets
  // reported.
  bad_exchange.push_exchange({{1, 1, 5, 64}});
  EXPECT_EQ(lowering_error(bad_exchange), "invalid graph: invalid exchange transfer");
}

// Handed the exchange lowering, the tile lowering refuses what the plain one refuses after the
// exchanges, and an exchange lowering that does not belong to the schedule.
TEST(TileLowering, FromHeldExchangesRefusesWhatThePlainLoweringRefuses) {
  Schedule outside;
  outside.tile_count = 4;
  outside.push_exchange({{0, 6, 5, 64}});
  outside.allocations = {home_of(5, 0, 0x88000), staged(5, 6, 0x50000, 0, 1)};
  Schedule beyond;
  beyond.tile_count = 4;
  beyond.push_exchange({{0, 1, 7, 64}});
  beyond.push_compute({command(4, 5)});
  beyond.allocations = {home_of(7, 0, 0x88000), staged(7, 1, 0x50000, 0, 1),
                        home_of(5, 4, 0x88000)};
  for (const Schedule* schedule : {&outside, &beyond}) {
    // The exchange lowering accepts both schedules; the refusal comes from the tile lowering,
    // whose two forms must agree on the message.
    auto exchanges = lowered_or_fail(lower_exchanges(*schedule, k350()));
    EXPECT_EQ(message_of(lower_tile_programs(*schedule, k350(), std::move(exchanges))),
              lowering_error(*schedule));
  }

  const auto exchanges = lowered_or_fail(lower_exchanges(beyond, k350()));
  ASSERT_EQ(exchanges.size(), 1u);
  // Three ways to disagree with the one exchange phase at index 0: no entry, one numbered 1, and
  // the entry twice. The schedule also has a command on tile 4, so these messages show that the
  // match is checked before the commands.
  auto renumbered = exchanges;
  renumbered[0].phase = 1;
  auto repeated = exchanges;
  repeated.push_back(exchanges[0]);
  const struct {
    std::vector<LoweredExchangePhase> exchanges;
    const char* error;
  } mismatches[] = {
      {{}, "invalid graph: exchange lowering does not follow the schedule at phase 0"},
      {renumbered, "invalid graph: exchange lowering does not follow the schedule at phase 0"},
      {repeated, "invalid graph: exchange lowering does not follow the schedule at phase 0"},
  };
  for (const auto& mismatch : mismatches) {
    auto handed = mismatch.exchanges;
    EXPECT_EQ(message_of(lower_tile_programs(beyond, k350(), std::move(handed))), mismatch.error);
  }

  // The first check of the exchange lowering stays the first.
  const nuv_exchange::Topology three_tiles{{0, 1, 2}};
  // Three tiles are fewer than the four of the schedule, and the empty list is a mismatch as well,
  // so the message shows which check runs first.
  EXPECT_EQ(message_of(lower_tile_programs(beyond, three_tiles, {})),
            "invalid graph: exchange topology has too few tiles");
}

TEST(TileLowering, ScheduleWithoutPhasesGivesEmptyPrograms) {
  nuv_platform::log::CaptureSink capture("nuv_compiler=info");
  Schedule schedule;
  schedule.tile_count = 3;
  const auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 3u);
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    EXPECT_EQ(programs[tile].tile, tile);
    EXPECT_TRUE(programs[tile].steps.empty());
  }
  const auto events = capture.with_message("lowered per-tile programs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, nuv_platform::log::Level::Info);
  EXPECT_EQ(events[0].field("tiles"), "3");
}

TEST(DiscardProfileMetadata, EmptiesOnlyTheRangesProfilingData) {
  Schedule schedule;
  schedule.tile_count = 2;
  for (int p = 0; p < 10; ++p) {
    // Exchanges land at 0, 3, 6 and 9, compute phases at 1, 2, 4, 5, 7 and 8.
    if (p % 3 == 0) {
      schedule.push_exchange({});
    } else {
      schedule.push_compute({command(0, 5, {6}), command(1, 7)});
    }
  }
  const Schedule original = schedule;

  // The range is half-open, so 5 to 5 is empty and leaves the schedule as it was.
  discard_profile_metadata(schedule, 5, 5);
  EXPECT_EQ(schedule, original);

  // Covers compute phases 5, 7 and 8; exchange 6 lies inside and has to stay unchanged.
  discard_profile_metadata(schedule, 5, 9);
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    const ComputePhase* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) {
      EXPECT_EQ(schedule.phases[p], original.phases[p]);
      continue;
    }
    const auto& before = original.phases[p].as_compute()->commands;
    for (std::size_t c = 0; c < compute->commands.size(); ++c) {
      const KernelCommand& now = compute->commands[c];
      if (p < 5 || p >= 9) {
        EXPECT_EQ(now, before[c]) << "phase " << p;
        continue;
      }
      // Starts from the old command and empties three fields, so a change to any other field fails
      // the comparison.
      KernelCommand expected = before[c];
      expected.specialization.shape.clear();
      expected.specialization.role.clear();
      expected.metadata.clear();
      EXPECT_EQ(now, expected) << "phase " << p;
      EXPECT_EQ(now.specialization.operation, "copy_u64");
      EXPECT_EQ(now.specialization.alignment, 32u);
      EXPECT_EQ(now.specialization.worker_count, 6u);
    }
  }

  // The lowered commands carry the emptied fields; a range past the end is cut there.
  schedule.allocations = {home_of(5, 0, 0x88000), home_of(6, 0, 0x89000), home_of(7, 1, 0x88000)};
  const auto programs = lowered_programs(schedule);
  ASSERT_EQ(programs.size(), 2u);
  // Empty exchanges give no step, so tile 0 has steps for phases 1, 2, 4, 5, 7 and 8, and index 3
  // is phase 5.
  const LoweredComputeCommand* at5 = programs[0].steps.at(3).as_compute();
  ASSERT_NE(at5, nullptr);
  ASSERT_EQ(at5->phase, 5u);
  EXPECT_TRUE(at5->metadata().empty());
  EXPECT_TRUE(at5->specialization().shape.empty());
  discard_profile_metadata(schedule, 8, 100);
  EXPECT_TRUE(schedule.phases[8].as_compute()->commands[0].metadata.empty());
}

}  // namespace
}  // namespace nuv_compiler
