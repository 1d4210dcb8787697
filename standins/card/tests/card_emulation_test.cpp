// The card's emulator on hand-made packages: exchange rows and host programs as the system's
// builders write them, run on the tile machine, must move exactly the words they describe, and
// what the machine cannot run must stop the run with the card's reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>

#include "emulation_fixture.hpp"
#include "nuv_exchange/host_packets.hpp"
#include "nuv_exchange/host_programs.hpp"
#include "nuv_exchange/program.hpp"
#include "nuv_exchange/timing.hpp"
#include "nuv_runtime/static_codegen/template_emission.hpp"

namespace nuv_card {
namespace {

using namespace testing;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace x = nuv_exchange;

template <class T>
T value(std::expected<T, x::ExchangeError> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return std::move(result).value();
}

// `count` words that tell where they came from.
std::vector<std::uint32_t> pattern(std::uint32_t tile, std::uint32_t count) {
  std::vector<std::uint32_t> words(count);
  for (std::uint32_t i = 0; i < count; ++i) words[i] = tile << 20 | (i * 7 + 1);
  return words;
}

std::vector<std::uint32_t> sram_words(SimulatedCard& card, std::uint32_t tile,
                                      std::uint32_t address, std::uint32_t count) {
  std::vector<std::uint32_t> words(count);
  for (std::uint32_t i = 0; i < count; ++i) words[i] = card.sram_word(tile, address + 4 * i);
  return words;
}

// A row's words up to its return word, as packaging stores it.
std::vector<std::uint32_t> stored(std::span<const std::uint32_t> row) {
  const auto end = std::ranges::find(row, x::kReturnWord);
  return {row.begin(), end == row.end() ? row.end() : end + 1};
}

// One exchange step: each tile's plan at kPlans (tiles without one run the inactive row), then
// the tile halts.
void exchange_step(HandMade& made,
                   const std::map<std::uint32_t, std::vector<std::uint32_t>>& plans) {
  for (std::uint16_t logical = 0; logical < 64; ++logical) {
    const std::uint32_t tile = physical(logical);
    const auto plan = plans.find(tile);
    made.put(tile, kPlans, plan != plans.end() ? plan->second : stored(x::kInactiveRow));
    made.program(tile, Code().start().exchange(kPlans, plan != plans.end()).halt());
  }
}

constexpr std::uint32_t kData = 0x60000;
constexpr std::uint32_t kLanding = 0x50100;

TEST(CardEmulationExchange, CarriesAPointToPointTransferBetweenTwoTiles) {
  const auto topology = x::Topology::k350();
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
  } cases[] = {{0, 1, 1}, {0, 1, 51}, {0, 1, 52}, {0, 1, 53}, {3, 44, 100}, {45, 2, 4148}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}, {} words", c.sender, c.receiver, c.count));
    auto plan = value(topology.point_to_point(c.sender, c.receiver, c.count));
    ASSERT_TRUE(x::patch_sender_address(plan.sender, kData));
    auto receiver = value(x::finalize_point_receiver(plan.receiver, physical(c.sender)));
    ASSERT_TRUE(x::patch_receiver_address(receiver, kLanding));
    HandMade made;
    const std::uint32_t from = physical(c.sender), to = physical(c.receiver);
    exchange_step(made, {{from, stored(plan.sender)}, {to, stored(receiver)}});
    made.put(from, kData, pattern(from, c.count));

    EmulatedRun run(made.application(), {});
    EXPECT_EQ(run.error, std::nullopt);
    EXPECT_THAT(run.card.violations(), IsEmpty());
    EXPECT_TRUE(run.complete());
    EXPECT_EQ(sram_words(run.card, to, kLanding, c.count), pattern(from, c.count));
    // Nothing lands past the transfer.
    EXPECT_EQ(run.card.sram_word(to, kLanding + 4 * c.count), 0u);
    EXPECT_THAT(run.card.poisoned_reads(), IsEmpty());
  }
}

TEST(CardEmulationExchange, MulticastsAndForwardsWithinOneStep) {
  // Slot one: tile 5 multicasts 100 words to tiles 1, 2 and 40. Slot two, one cycle after the
  // first slot's horizon: tile 2 forwards what it received to tile 7, as a multicast to one.
  const auto topology = x::Topology::k350();
  const std::uint16_t receivers[] = {1, 2, 40};
  auto first = value(topology.multicast(5, receivers, 100, 0));
  ASSERT_TRUE(x::patch_sender_address(first.sender, kData));
  std::uint32_t horizon = value(x::plan_event_cycles(first.sender));
  for (auto& row : first.receivers) {
    ASSERT_TRUE(x::patch_receiver_address(row, kLanding));
    horizon = std::max(horizon, value(x::plan_event_cycles(row)));
  }
  const std::uint16_t onward[] = {7};
  auto second = value(topology.multicast(2, onward, 100, 0));
  ASSERT_TRUE(x::offset_plan(second.sender, horizon + 1));
  ASSERT_TRUE(x::offset_plan(second.receivers[0], horizon + 1));
  ASSERT_TRUE(x::patch_sender_address(second.sender, kLanding));
  ASSERT_TRUE(x::patch_receiver_address(second.receivers[0], 0x50400));
  const std::uint32_t end = std::max(value(x::plan_event_cycles(second.sender)),
                                     value(x::plan_event_cycles(second.receivers[0])));

  std::map<std::uint32_t, x::PlanProgramBuilder> builders;
  ASSERT_TRUE(builders[physical(5)].append_scheduled_row(first.sender));
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(builders[physical(receivers[k])].append_scheduled_row(first.receivers[k]));
  }
  ASSERT_TRUE(builders[physical(2)].append_scheduled_row(second.sender));
  ASSERT_TRUE(builders[physical(7)].append_scheduled_row(second.receivers[0]));
  std::map<std::uint32_t, std::vector<std::uint32_t>> plans;
  for (auto& [tile, builder] : builders) plans[tile] = value(std::move(builder).finish(end));

  HandMade made;
  exchange_step(made, plans);
  made.put(physical(5), kData, pattern(5, 100));
  EmulatedRun run(made.application(), {});
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_THAT(run.card.violations(), IsEmpty());
  for (const std::uint16_t r : receivers) {
    EXPECT_EQ(sram_words(run.card, physical(r), kLanding, 100), pattern(5, 100)) << r;
  }
  EXPECT_EQ(sram_words(run.card, physical(7), 0x50400, 100), pattern(5, 100));
  EXPECT_THAT(run.card.poisoned_reads(), IsEmpty());
}

TEST(CardEmulationExchange, StopsTheRunAtRowsTheFabricCannotCarry) {
  const auto topology = x::Topology::k350();
  auto plan = value(topology.point_to_point(0, 1, 16));
  ASSERT_TRUE(x::patch_sender_address(plan.sender, kData));
  auto receiver = value(x::finalize_point_receiver(plan.receiver, physical(0)));
  ASSERT_TRUE(x::patch_receiver_address(receiver, kLanding));
  const std::uint32_t from = physical(0), to = physical(1);
  auto with_word = stored(receiver);
  with_word.insert(with_word.begin() + 1, 0x19100005);  // setzi m1, 5
  auto undecodable = stored(receiver);
  undecodable[2] = 0xFFFFFFFF;
  const struct {
    std::map<std::uint32_t, std::vector<std::uint32_t>> plans;
    std::string violation;
  } cases[] = {
      {{{to, stored(receiver)}},
       "exchange step 0: tile 2 listens to tile 0 from cycle 112 but no word of it arrives"},
      {{{from, stored(plan.sender)}},
       "exchange step 0: tile 0 sends 16 words from 0x60000 at cycle 140 that no tile receives"},
      {{{from, stored(plan.sender)}, {to, with_word}},
       "tile 2 at 0x58004: setzi m1, 0x5 in an exchange plan"},
      {{{from, stored(plan.sender)}, {to, undecodable}},
       "tile 2 at 0x58008: unknown word 0xffffffff in an exchange plan"},
  };
  for (const auto& c : cases) {
    HandMade made;
    exchange_step(made, c.plans);
    made.put(from, kData, pattern(from, 16));
    EmulatedRun run(made.application(), {});
    EXPECT_THAT(run.card.violations(), ElementsAre(c.violation));
    EXPECT_THAT(run.error.value_or(""), HasSubstr("HSP register 0x3030"));
    EXPECT_FALSE(run.complete());
  }
}

// --- Host phases ---

constexpr std::uint32_t kRequestPacket = 0x50000;
constexpr std::uint32_t kTargetPacket = 0x50008;
constexpr std::uint32_t kCloseAddress = 0x50160;

// Where a tile keeps one host phase's block, packet words and descriptor.
struct HostPhase {
  std::vector<std::uint32_t> block;
  std::vector<std::uint32_t> packet;
  bool target_packet = false;  // the packet words go to 0x50008
  std::uint32_t copy_to = 0, staging = 0, copy_words = 0;
};

HostPhase request(std::uint16_t tile, std::uint16_t target) {
  const auto program = value(x::assemble_host_xreq_program(target, kRequestPacket));
  return {value(x::wrap_host_xreq_operation(tile, program.instructions)), program.packet_words};
}

HostPhase target(std::uint16_t tile, const x::TileToHostProgram& program) {
  return {value(x::wrap_host_target_operation(tile, program.instructions)), program.packet_words,
          true};
}

// Lays the phases of one tile out from `at` (blocks, packet words, then one descriptor table)
// and returns the table's address.
std::uint32_t lay_out(HandMade& made, std::uint32_t tile, std::uint32_t at,
                      std::span<const HostPhase> phases) {
  std::vector<std::uint32_t> table;
  for (const HostPhase& phase : phases) {
    const std::uint32_t block = at;
    made.put(tile, block, phase.block);
    const std::uint32_t packet = block + 4 * static_cast<std::uint32_t>(phase.block.size());
    made.put(tile, packet, phase.packet);
    at = packet + 4 * static_cast<std::uint32_t>(phase.packet.size());
    table.insert(table.end(), {block, phase.copy_to, phase.staging,
                               phase.copy_words | (phase.target_packet ? 0x800000u : 0u) |
                                   static_cast<std::uint32_t>(phase.packet.size()) << 24,
                               packet});
  }
  made.put(tile, at, table);
  return at;
}

TEST(CardEmulationHost, RoundTripsBytesThroughTheHostPhases) {
  // Phase 0: 256 bytes from host offset 0x40 to tile 2, staged at 0x50200 and copied to 0x62000
  // (tile 0 asks for it). Phase 1: 100 bytes from 0x140 straight to tile 0's 0x50400 (tile 0 is
  // its own request tile). Phase 2: tile 2's 0x62000 back to the host at 0x1C0.
  const std::uint16_t t0 = physical(0), t2 = physical(1);
  ASSERT_EQ(t0, 0);
  ASSERT_EQ(t2, 2);
  HandMade made;
  nuv_package::HostCall call{
      "graph", 0, 5, {{0, 0x40, 0, 256}, {0, 0x140, 256, 100}}, {{0, 0x1C0, 0, 256}}};
  made.protocol.calls = {call};

  HostPhase staged = target(
      t2, value(x::assemble_host_to_tile_target_program(t2, 0x50200, 0x40, 256, kTargetPacket)));
  staged.copy_to = 0x62000;
  staged.staging = 0x50200;
  staged.copy_words = 64;
  const auto own =
      value(x::assemble_host_to_tile_target_program(t0, 0x50400, 0x140, 100, kTargetPacket));
  HostPhase combined{value(x::wrap_combined_host_operation(t0, own.instructions, kRequestPacket)),
                     {1, 0}};
  combined.packet.insert(combined.packet.end(), own.packet_words.begin(), own.packet_words.end());
  const HostPhase out = target(t2, value(x::assemble_tile_to_host_target_program(
                                       t2, 0x62000, 0x1C0, 256, kTargetPacket, kCloseAddress)));

  const HostPhase t0_in[] = {request(t0, t2), combined};
  const HostPhase t0_out[] = {request(t0, t2)};
  const std::uint32_t t0_in_table = lay_out(made, t0, 0x61000, t0_in);
  const std::uint32_t t0_out_table = lay_out(made, t0, 0x61800, t0_out);
  made.program(t0, Code().start().host_run(2, t0_in_table).host_run(1, t0_out_table).halt());
  const std::uint32_t follower = 0x61F00;
  const std::uint32_t follower_words[] = {x::sans(1), x::kInactiveSyncWord, x::kReturnWord};
  const HostPhase t2_in[] = {staged};
  const HostPhase t2_out[] = {out};
  const std::uint32_t t2_in_table = lay_out(made, t2, 0x61000, t2_in);
  const std::uint32_t t2_out_table = lay_out(made, t2, 0x61800, t2_out);
  made.put(t2, follower, follower_words);
  made.program(
      t2,
      Code().start().host_run(1, t2_in_table).repeat(1, follower).host_run(1, t2_out_table).halt());
  for (std::uint16_t logical = 2; logical < 64; ++logical) {
    const std::uint32_t tile = physical(logical);
    made.put(tile, follower, follower_words);
    made.program(tile, Code().start().repeat(2, follower).repeat(1, follower).halt());
  }

  std::vector<std::uint8_t> input(356);
  std::iota(input.begin(), input.end(), std::uint8_t{7});
  EmulatedRun run(made.application(), input);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_THAT(run.card.violations(), IsEmpty());
  EXPECT_TRUE(run.complete());
  EXPECT_EQ(run.output, std::vector(input.begin(), input.begin() + 256));
  EXPECT_EQ(run.card.read_sram(t0, 0x50400, 100), std::vector(input.begin() + 256, input.end()));
  EXPECT_EQ(run.card.emulation()->host_phases, 3u);
  EXPECT_THAT(run.card.poisoned_reads(), IsEmpty());
}

}  // namespace
}  // namespace nuv_card
