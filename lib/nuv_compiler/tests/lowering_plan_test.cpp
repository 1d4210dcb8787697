// Lowering whole planned schedules: the patch-embedding multiply on all 1472 tiles, and small
// hand-made phases with relays and several slots. The lowered programs are decoded word by word
// and compared with the schedule's transfers and allocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "appender_fixtures.hpp"
#include "exchange_decode.hpp"
#include "lowering_fixtures.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/timing.hpp"
#include "platform/random.hpp"

namespace nuv_compiler {
namespace {

namespace ex = nuv_exchange;
using testing::decode_exchanges;
using testing::DecodedTransfer;
using testing::k350;

// The allocations of each (tensor, tile), in schedule order: a plain reference for the checks.
using Locations = std::map<std::pair<TensorId, std::uint16_t>, std::vector<const Allocation*>>;

Locations locations_of(const Schedule& schedule) {
  Locations locations;
  for (const Allocation& allocation : schedule.allocations) {
    locations[{allocation.tensor, allocation.tile}].push_back(&allocation);
  }
  return locations;
}

const Allocation* first_where(const Locations& locations, TensorId tensor, std::uint16_t tile,
                              auto matches) {
  const auto found = locations.find({tensor, tile});
  if (found == locations.end()) return nullptr;
  for (const Allocation* allocation : found->second) {
    if (matches(*allocation)) return allocation;
  }
  return nullptr;
}

// What each exchange phase must carry: per transfer, the sender's copy of the tensor (a staged
// copy still live there, else one landed earlier in the same phase, else its home) and the
// destination's landing buffer of this phase.
std::vector<DecodedTransfer> expected_transfers(const Schedule& schedule) {
  const Locations locations = locations_of(schedule);
  std::vector<DecodedTransfer> expected;
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    const ExchangePhase* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& t : exchange->transfers) {
      const Allocation* source =
          first_where(locations, t.tensor, t.source_tile, [&](const Allocation& a) {
            return a.kind.is_staging() && a.kind.phase < p && a.live_at(p);
          });
      if (source == nullptr && !first_where(locations, t.tensor, t.source_tile,
                                            [](const Allocation& a) { return a.kind.is_home(); })) {
        source = first_where(locations, t.tensor, t.source_tile, [&](const Allocation& a) {
          return a.kind == AllocationKind::exchange_staging(p);
        });
      }
      if (source == nullptr) {
        source = first_where(locations, t.tensor, t.source_tile,
                             [](const Allocation& a) { return a.kind.is_home(); });
      }
      const Allocation* landing = first_where(
          locations, t.tensor, t.destination_tile,
          [&](const Allocation& a) { return a.kind == AllocationKind::exchange_staging(p); });
      EXPECT_NE(source, nullptr);
      EXPECT_NE(landing, nullptr);
      if (source == nullptr || landing == nullptr) continue;
      expected.push_back(DecodedTransfer{p, t.source_tile, source->address, t.bytes / 4,
                                         t.destination_tile, landing->address, 0});
    }
  }
  std::sort(expected.begin(), expected.end());
  return expected;
}

// Decodes the programs and compares them with the schedule, transfer by transfer.
void expect_programs_carry_transfers(const Schedule& schedule,
                                     const std::vector<LoweredTileProgram>& programs) {
  const auto decoded = decode_exchanges(programs, k350());
  for (const auto& problem : decoded.problems) ADD_FAILURE() << problem;
  const auto expected = expected_transfers(schedule);
  ASSERT_EQ(decoded.transfers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(decoded.transfers[i], expected[i])
        << "decoded " << decoded.transfers[i].debug() << ", expected " << expected[i].debug();
  }
}

// Recovers the slots of each lowered phase from its rows: a group of a later slot has every row
// delayed by one word right after the entry word (a receiver row otherwise starts with its
// listening XPIC event). Checks that each slot starts one cycle after the previous slots'
// horizon, that no tile has two roles in one slot, and that the phase's estimate is the horizon.
void expect_conflict_free_slots(const LoweredExchangePhase& phase) {
  if (phase.epochs.empty()) return;
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  std::uint32_t offset = 0;
  std::uint64_t horizon = 0;
  std::set<std::uint16_t> busy;
  std::size_t slots = 1;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    ASSERT_FALSE(group.receivers.empty());
    const std::uint32_t lead = group.receivers[0][1];
    const std::uint32_t group_offset = ex::is_delay_word(lead) ? ex::instruction_advance(lead) : 0;
    if (group_offset != offset) {
      EXPECT_EQ(group_offset, horizon + 1) << "phase " << phase.phase;
      offset = group_offset;
      busy.clear();
      ++slots;
    }
    if (group_offset != 0) {
      // The whole group moved to its slot: every row starts with the same delay.
      EXPECT_EQ(group.sender[1], lead);
      for (const ex::Row& receiver : group.receivers) EXPECT_EQ(receiver[1], lead);
    }
    std::uint32_t cycles = *ex::plan_event_cycles(group.sender);
    for (const ex::Row& receiver : group.receivers) {
      cycles = std::max(cycles, *ex::plan_event_cycles(receiver));
    }
    horizon = std::max<std::uint64_t>(horizon, cycles);
    EXPECT_TRUE(busy.insert(group.source_tile).second)
        << "phase " << phase.phase << " slot " << slots << ": tile " << group.source_tile;
    for (const std::uint16_t tile : group.destination_tiles) {
      EXPECT_TRUE(busy.insert(tile).second)
          << "phase " << phase.phase << " slot " << slots << ": tile " << tile;
    }
  }
  EXPECT_EQ(epoch.cost.estimated_cycles, horizon) << "phase " << phase.phase;
}

// Every compute step's addresses are those of the allocations the command reads and writes.
void expect_compute_addresses(const Schedule& schedule,
                              const std::vector<LoweredTileProgram>& programs) {
  const Locations locations = locations_of(schedule);
  std::size_t commands = 0;
  for (const LoweredTileProgram& program : programs) {
    for (const LoweredTileStep& step : program.steps) {
      const LoweredComputeCommand* command = step.as_compute();
      if (command == nullptr) continue;
      ++commands;
      const Allocation* output = first_where(locations, command->output(), program.tile,
                                             [](const Allocation& a) { return a.kind.is_home(); });
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(command->output_address, output->address);
      ASSERT_EQ(command->input_addresses.size(), command->inputs().size());
      for (std::size_t i = 0; i < command->inputs().size(); ++i) {
        const auto reads = [&](const Allocation& a) {
          return a.staged_for_compute(command->phase);
        };
        const Allocation* input = first_where(locations, command->inputs()[i], program.tile, reads);
        if (input == nullptr) {
          input = first_where(locations, command->inputs()[i], program.tile,
                              [](const Allocation& a) { return a.kind.is_home(); });
        }
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(command->input_addresses[i], input->address)
            << "tile " << program.tile << " phase " << command->phase << " input " << i;
      }
    }
  }
  std::size_t scheduled = 0;
  for (const Phase& phase : schedule.phases) {
    if (const ComputePhase* compute = phase.as_compute()) scheduled += compute->commands.size();
  }
  EXPECT_EQ(commands, scheduled);
}

TEST(LoweringPlans, PatchEmbeddingMultiplyLowersOnEveryTile) {
  auto plan = plan_blocked_gemm(testing::patch_embedding_config());
  ASSERT_TRUE(plan) << plan.error().message();
  const Schedule& schedule = plan->schedule;
  testing::expect_valid_schedule(schedule);

  auto exchanges = lower_exchanges(schedule, k350());
  ASSERT_TRUE(exchanges) << exchanges.error().message();
  auto programs = lower_tile_programs(schedule, k350());
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472u);

  std::map<PhaseIndex, const LoweredExchangePhase*> by_phase;
  for (const LoweredExchangePhase& phase : *exchanges) {
    expect_conflict_free_slots(phase);
    by_phase[phase.phase] = &phase;
  }
  // Every active program spans exactly the phase's reported horizon, and is the phase's own
  // program for that tile.
  std::size_t active = 0;
  for (const LoweredTileProgram& program : *programs) {
    ASSERT_EQ(program.tile, &program - programs->data());
    for (const LoweredTileStep& step : program.steps) {
      const auto* exchange = step.as_exchange();
      if (exchange == nullptr || exchange->row->front() != ex::kEntryWord) continue;
      ++active;
      const LoweredExchangePhase& phase = *by_phase.at(exchange->phase);
      EXPECT_EQ(*ex::plan_event_cycles(*exchange->row), phase.cost.estimated_cycles);
      const auto* expected = tile_row(phase.epochs.at(0), program.tile);
      ASSERT_NE(expected, nullptr) << program.tile;
      EXPECT_EQ(*exchange->row, *expected);
    }
  }
  std::size_t expected_active = 0;
  for (const LoweredExchangePhase& phase : *exchanges) {
    for (const auto& epoch : phase.epochs) expected_active += epoch.tile_rows.size();
  }
  EXPECT_EQ(active, expected_active);
  EXPECT_GT(active, 0u);

  expect_compute_addresses(schedule, *programs);
  expect_programs_carry_transfers(schedule, *programs);
}

TEST(LoweringPlans, DecodedProgramsCarryRelaysAndLaterSlots) {
  // Phase 0: tile 0 multicasts tensor 7 to 1..3 while tile 4 sends tensor 8 to tile 1 (a second
  // slot), and tile 1 relays tensor 7 on to tile 5 in a third. Tile 1 then runs two commands, so
  // its program has a step more than the others. Phase 2 forwards tensor 7 from tile 3's
  // still-live staging copy.
  Schedule schedule;
  schedule.tile_count = 8;
  schedule.push_exchange(
      {{0, 1, 7, 256}, {0, 2, 7, 256}, {0, 3, 7, 256}, {4, 1, 8, 400}, {1, 5, 7, 256}});
  schedule.push_compute(
      {KernelCommand{1, 9, {7}, {}, {}, {}}, KernelCommand{1, 9, {8}, {}, {}, {}}});
  schedule.push_exchange({{3, 6, 7, 256}});
  schedule.push_compute({});
  const auto add = [&](TensorId tensor, std::uint16_t tile, std::uint32_t address,
                       AllocationKind kind, PhaseIndex from, PhaseIndex until) {
    schedule.allocations.push_back(Allocation{tensor, tile, address, 400, from, until, kind});
  };
  add(7, 0, 0x88000, AllocationKind::home(), 0, kOpenEnd);
  add(8, 4, 0x8A000, AllocationKind::home(), 0, kOpenEnd);
  add(7, 1, 0x50200, AllocationKind::exchange_staging(0), 0, 1);
  add(7, 2, 0x50400, AllocationKind::exchange_staging(0), 0, 1);
  add(7, 3, 0x50600, AllocationKind::exchange_staging(0), 0, 3);
  add(8, 1, 0x50800, AllocationKind::exchange_staging(0), 0, 1);
  add(7, 5, 0x50A00, AllocationKind::exchange_staging(0), 0, 1);
  add(7, 6, 0x50C00, AllocationKind::exchange_staging(2), 2, 3);
  add(9, 1, 0x8C000, AllocationKind::home(), 0, kOpenEnd);

  auto exchanges = lower_exchanges(schedule, k350());
  ASSERT_TRUE(exchanges) << exchanges.error().message();
  ASSERT_EQ(exchanges->size(), 2u);
  for (const auto& phase : *exchanges) expect_conflict_free_slots(phase);
  auto programs = lower_tile_programs(schedule, k350());
  ASSERT_TRUE(programs) << programs.error().message();
  expect_programs_carry_transfers(schedule, *programs);

  // An address written into the wrong word shows: move tile 5's landing offset by one word.
  auto& step = (*programs)[5].steps.own_exchanges()[0];
  ASSERT_EQ((*programs)[5].steps[0].as_exchange(), &step);
  std::vector<std::uint32_t> row = *step.row;
  const auto pic = std::ranges::find_if(row, ex::is_pic_word);
  ASSERT_NE(pic, row.end());
  *pic += 1;
  step.row = std::make_shared<const std::vector<std::uint32_t>>(std::move(row));
  const auto decoded = decode_exchanges(*programs, k350());
  EXPECT_NE(decoded.transfers, expected_transfers(schedule));
}

TEST(LoweringPlans, RandomPhasesLowerToTheirTransfersOrFailCleanly) {
  // Random transfers among a few tiles, with homes on some tiles only, so that phases mix
  // multicasts, conflicts over several slots, relays through this phase's staging, forwarding
  // of earlier staged copies and outright bad schedules. A schedule either lowers to programs
  // that decode to exactly its transfers, or fails with a compile error; nothing crashes.
  nuv_platform::Rng rng(20261212);
  const auto pick = [&](std::uint64_t bound) { return rng.uniform_inclusive(bound); };
  const std::vector<std::uint32_t> sizes = {4, 64, 260, 4096, 16592};
  constexpr std::uint16_t kTiles = 12;
  constexpr TensorId kTensors = 5;
  std::size_t lowered = 0;
  for (int round = 0; round < 60; ++round) {
    Schedule schedule;
    schedule.tile_count = kTiles;
    // held[tensor][tile]: the tile holds the tensor when the next exchange phase begins.
    std::vector<std::vector<bool>> held(kTensors + 1, std::vector<bool>(kTiles, false));
    for (TensorId tensor = 1; tensor <= kTensors; ++tensor) {
      for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
        if (pick(3) != 0) continue;
        held[tensor][tile] = true;
        schedule.allocations.push_back(
            Allocation{tensor, tile, 0x88000 + 0x5000 * static_cast<std::uint32_t>(tensor), 16592,
                       0, kOpenEnd, AllocationKind::home()});
      }
    }
    for (int op = 0; op < 3; ++op) {
      const PhaseIndex exchange = schedule.phases.size();
      std::vector<Transfer> transfers;
      std::vector<std::uint32_t> cursor(kTiles, 0x50000);
      auto holders = held;  // also what lands in this phase, for relays
      std::vector<std::vector<bool>> kept(kTensors + 1, std::vector<bool>(kTiles, false));
      const auto count = 1 + pick(8);
      for (std::uint64_t t = 0; t < count; ++t) {
        const TensorId tensor = 1 + pick(kTensors - 1);
        std::vector<std::uint16_t> sources;
        for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
          if (holders[tensor][tile]) sources.push_back(tile);
        }
        // Now and then a source that holds nothing, or a second copy to the same tile.
        const bool wild = pick(19) == 0;
        if (sources.empty() || wild) sources = {static_cast<std::uint16_t>(pick(kTiles - 1))};
        const std::uint16_t source = sources[pick(sources.size() - 1)];
        const auto destination = static_cast<std::uint16_t>(pick(kTiles - 1));
        if (!wild && (destination == source || holders[tensor][destination])) continue;
        const std::uint32_t bytes = sizes[pick(sizes.size() - 1)];
        transfers.push_back({source, destination, tensor, bytes});
        holders[tensor][destination] = true;
        // Most copies stay live through the next exchange, so that it can forward them.
        const bool keep = pick(1) == 0;
        if (cursor[destination] + bytes <= 0x58000) {
          schedule.allocations.push_back(Allocation{tensor, destination, cursor[destination], bytes,
                                                    exchange, exchange + (keep ? 3 : 1),
                                                    AllocationKind::exchange_staging(exchange)});
          cursor[destination] += (bytes + 31) / 32 * 32;
          kept[tensor][destination] = keep;
        }
      }
      schedule.push_exchange(std::move(transfers));
      schedule.push_compute({});
      // Homes stay; staged copies stay only when kept.
      for (TensorId tensor = 1; tensor <= kTensors; ++tensor) {
        for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
          const bool home = std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
            return a.tensor == tensor && a.tile == tile && a.kind.is_home();
          });
          held[tensor][tile] = home || kept[tensor][tile];
        }
      }
    }
    auto programs = lower_tile_programs(schedule, k350());
    if (!programs) {
      EXPECT_FALSE(programs.error().message().empty());
      continue;
    }
    ++lowered;
    expect_programs_carry_transfers(schedule, *programs);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      break;
    }
    auto exchanges = lower_exchanges(schedule, k350());
    ASSERT_TRUE(exchanges);
    for (const auto& phase : *exchanges) expect_conflict_free_slots(phase);
  }
  EXPECT_GT(lowered, 10u);
}

}  // namespace
}  // namespace nuv_compiler
