// Lowering whole planned schedules: the patch-embedding multiply on all 1472 tiles, and small
// hand-made phases with relays and several slots. The lowered programs are decoded word by word
// and compared with the schedule's transfers and allocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "exchange_decode.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/timing.hpp"
#include "schedule_checker.hpp"

namespace nuv_compiler {
namespace {

namespace ex = nuv_exchange;
using testing::decode_exchanges;
using testing::DecodedTransfer;

const ex::Topology& k350() {
  static const ex::Topology topology = ex::Topology::k350();
  return topology;
}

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
      const Allocation* output = first_where(locations, command->output, program.tile,
                                             [](const Allocation& a) { return a.kind.is_home(); });
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(command->output_address, output->address);
      ASSERT_EQ(command->input_addresses.size(), command->inputs.size());
      for (std::size_t i = 0; i < command->inputs.size(); ++i) {
        const auto reads = [&](const Allocation& a) {
          return a.kind.is_staging() && a.live_from < command->phase &&
                 command->phase <= a.live_until;
        };
        const Allocation* input = first_where(locations, command->inputs[i], program.tile, reads);
        if (input == nullptr) {
          input = first_where(locations, command->inputs[i], program.tile,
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
  const BlockedGemmConfig config{.rows = 729,
                                 .inner_dimension = 640,
                                 .columns = 1152,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 13,
                                 .tile_count = 1472,
                                 .data_base = 0x88000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::f16()};
  auto plan = plan_blocked_gemm(config);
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
      EXPECT_EQ(*exchange->row, phase.epochs.at(0).tile_rows.at(program.tile));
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
  // slot), and tile 1 relays tensor 7 on to tile 5 in a third. Phase 2 forwards tensor 7 from
  // tile 3's still-live staging copy.
  Schedule schedule;
  schedule.tile_count = 8;
  schedule.push_exchange(
      {{0, 1, 7, 256}, {0, 2, 7, 256}, {0, 3, 7, 256}, {4, 1, 8, 400}, {1, 5, 7, 256}});
  schedule.push_compute({});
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

  auto exchanges = lower_exchanges(schedule, k350());
  ASSERT_TRUE(exchanges) << exchanges.error().message();
  ASSERT_EQ(exchanges->size(), 2u);
  for (const auto& phase : *exchanges) expect_conflict_free_slots(phase);
  auto programs = lower_tile_programs(schedule, k350());
  ASSERT_TRUE(programs) << programs.error().message();
  expect_programs_carry_transfers(schedule, *programs);

  // An address written into the wrong word shows: move tile 5's landing offset by one word.
  auto& step = std::get<LoweredTileStep::Exchange>((*programs)[5].steps[0].value);
  std::vector<std::uint32_t> row = *step.row;
  const auto pic = std::ranges::find_if(row, ex::is_pic_word);
  ASSERT_NE(pic, row.end());
  *pic += 1;
  step.row = std::make_shared<const std::vector<std::uint32_t>>(std::move(row));
  const auto decoded = decode_exchanges(*programs, k350());
  EXPECT_NE(decoded.transfers, expected_transfers(schedule));
}

}  // namespace
}  // namespace nuv_compiler
