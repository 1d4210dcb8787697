/*
 * Checks how the exchange phases of a schedule become instruction rows on the k350 topology,
 * mostly by lowering tiny schedules and comparing groups, rows, costs or error text. Transfers
 * with the same source, tensor and size form one group; a colouring puts groups that share a tile
 * into different slots, and the slots run in an order in which each source already holds its data.
 * Expected rows come mainly from the topology's own plans, delayed to the start of their slot and
 * patched with addresses. The conflict rule, the log events and the transfer validation are tested
 * on their own towards the end.
 */
#include "nuv_compiler/exchange_lowering.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "lowering_fixtures.hpp"
#include "nuv_exchange/program.hpp"
#include "nuv_exchange/rows.hpp"
#include "nuv_exchange/timing.hpp"
#include "platform/log.hpp"

namespace nuv_compiler {
namespace {

namespace ex = nuv_exchange;
using ex::Row;
using testing::home_of;
using testing::k350;
using testing::lowered_or_fail;
using testing::message_of;
using testing::staged;

// One exchange phase (index 0) followed by one empty compute phase that reads what landed.
Schedule one_exchange(std::vector<Transfer> transfers, std::vector<Allocation> allocations,
                      std::uint16_t tile_count = 16) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  // The push order fixes the phase indices: the exchange is 0 and the compute phase is 1. The
  // staging allocations in the tests carry these numbers, so another phase pushed in front would
  // detach them from the exchange.
  schedule.push_exchange(std::move(transfers));
  schedule.push_compute({});
  schedule.allocations = std::move(allocations);
  return schedule;
}

std::vector<LoweredExchangePhase> lowered_ok(const Schedule& schedule) {
  return lowered_or_fail(lower_exchanges(schedule, k350()));
}

std::string error_of(const Schedule& schedule) {
  return message_of(lower_exchanges(schedule, k350()));
}

// The sources of the lowered groups, slot after slot.
std::vector<std::uint16_t> group_sources(const LoweredExchangePhase& phase) {
  std::vector<std::uint16_t> sources;
  for (const auto& group : phase.epochs.at(0).groups) sources.push_back(group.source_tile);
  return sources;
}

// Dereferences the result without a check, so it is meant for rows already known to be well
// formed.
std::uint32_t cycles(const Row& row) {
  return *ex::plan_event_cycles(row);
}

// Takes the row by value, so the plan it came from stays unpatched. A failed patch is reported
// through EXPECT and the row is still returned, which means a comparison after it may fail as
// well.
Row patched_sender(Row row, std::uint32_t address) {
  EXPECT_TRUE(ex::patch_sender_address(row, address));
  return row;
}

Row patched_receiver(Row row, std::uint32_t address) {
  EXPECT_TRUE(ex::patch_receiver_address(row, address));
  return row;
}

// Apply this to the row of a plan to move it to a later slot; both helpers for addresses then work
// on the delayed row just as on the original one.
Row delayed(Row row, std::uint32_t cycles) {
  EXPECT_TRUE(ex::offset_plan(row, cycles));
  return row;
}

// The byte address the sender row's first send reads, or 0 without a send.
std::uint32_t send_address(const Row& sender) {
  // The send word keeps the address as a word index in the 18 bits from bit 3 up. For 0x79f10001
  // the shift and mask give 0x22000, and times 4 that is byte address 0x88000.
  const auto send = std::ranges::find_if(sender, ex::is_send_word);
  return send == sender.end() ? 0 : (*send >> 3 & 0x3FFFF) * 4;
}

TEST(ExchangeLowering, ScheduleWithoutExchangePhasesGivesNothing) {
  // The sink has to exist before the lowering runs, since the summary event is emitted during that
  // call. The event is expected even when there is nothing to lower.
  nuv_platform::log::CaptureSink capture("nuv_compiler=info");
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.push_compute({});
  EXPECT_TRUE(lowered_ok(schedule).empty());
  const auto events = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("phases"), "0");
  EXPECT_EQ(events[0].field("launches"), "0");
}

TEST(ExchangeLowering, EmptyExchangePhaseKeepsItsIndexWithoutEpochs) {
  nuv_platform::log::CaptureSink capture("nuv_compiler=info");
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.push_compute({});
  schedule.push_exchange({});
  const auto lowered = lowered_ok(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  // The index is 1 because the compute phase took 0: lowered phases keep their position in the
  // schedule and are not renumbered among the exchanges. Without epochs the cost stays at its
  // default and no launch is counted.
  EXPECT_EQ(lowered[0], (LoweredExchangePhase{1, {}, ExchangeCost{}}));
  const auto events = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("phases"), "1");
  EXPECT_EQ(events[0].field("launches"), "0");
}

TEST(ExchangeLowering, OneTransferIsOnePointToPointGroupInOneSlot) {
  // 64 bytes from logical 0 (physical 0) to logical 1 (physical 2): 16 words.
  const Schedule schedule =
      one_exchange({{0, 1, 7, 64}}, {home_of(7, 0, 0x88000), staged(7, 1, 0x50040, 0, 1)});
  const auto lowered = lowered_ok(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  ASSERT_EQ(lowered[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups[0];

  // The count field holds words minus one, so 16 words are written as 15. The address goes in as a
  // word index: 0x88000 / 4 = 0x22000, placed from bit 3 up.
  const std::uint32_t send = 0x78000000u | 15u << 21 | (0x88000u / 4) << 3 | 1u;
  const Row sender = {ex::kEntryWord, ex::delay(139), send, ex::kReturnWord, 0, 0, 0, 0, 0};
  // The landing address is split in the PIC event: 0x50040 / 4 = 0x14010, which is the window base
  // 0x14000 plus word offset 0x10. The zeros at the end fill the row to its fixed nine words.
  const Row receiver = {ex::kEntryWord,
                        ex::delay_xpic(112, 0, 0),  // listens to physical 0
                        ex::delay_xpic(15, 0, 1600),
                        ex::delay_pic(35, 0, 0x14000 | 0x10),
                        ex::delay(20),
                        ex::kReturnWord,
                        0,
                        0,
                        0};
  EXPECT_EQ(group, (LoweredExchangeGroup{
                       0, {1}, 7, 64, ExchangeAddressing::Absolute, sender, {receiver}}));
  // The same rows as the encoders build them.
  const auto plan = k350().point_to_point(0, 1, 16);
  ASSERT_TRUE(plan);
  // Plans come without real addresses, so each row is patched: the sender with the home address of
  // tensor 7, the finalized receiver with its staging address.
  EXPECT_EQ(sender, patched_sender(plan->sender, 0x88000));
  EXPECT_EQ(receiver, patched_receiver(*ex::finalize_point_receiver(plan->receiver, 0), 0x50040));

  // The horizon is the longer row: the receiver's 186 cycles against the sender's 156.
  ASSERT_EQ(cycles(sender), 156u);
  ASSERT_EQ(cycles(receiver), 186u);
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 186, 16}));
  EXPECT_EQ(lowered[0].cost, epoch.cost);
  // The composed programs drop the zero filling. The sender also gets a closing delay of 29, which
  // lasts 30 cycles and brings its 156 up to the horizon of 186, so both tiles leave the exchange
  // together.
  EXPECT_EQ(epoch.tile_rows,
            (std::vector<TileProgram>{
                {0, {ex::kEntryWord, ex::delay(139), send, ex::delay(29), ex::kReturnWord}},
                {1,
                 {ex::kEntryWord, receiver[1], receiver[2], receiver[3], receiver[4],
                  ex::kReturnWord}}}));
}

TEST(ExchangeLowering, OneSourceToSeveralTilesIsOneMulticast) {
  // Destinations are listed as 5, 3, 4 on purpose: the group must sort them, and the receiver rows
  // must follow the sorted order. Each row still needs the address of its own tile, so tile 3 gets
  // 0x50100 and tile 5 gets 0x50000.
  const Schedule schedule =
      one_exchange({{0, 5, 7, 64}, {0, 3, 7, 64}, {0, 4, 7, 64}},
                   {home_of(7, 0, 0x90000), staged(7, 5, 0x50000, 0, 1),
                    staged(7, 3, 0x50100, 0, 1), staged(7, 4, 0x50200, 0, 1)});
  const auto lowered = lowered_ok(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  const auto& groups = lowered[0].epochs.at(0).groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].destination_tiles, (std::vector<std::uint16_t>{3, 4, 5}));

  const std::vector<std::uint16_t> receivers = {3, 4, 5};
  const auto plan = k350().multicast(0, receivers, 16, 0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(groups[0].sender, patched_sender(plan->sender, 0x90000));
  EXPECT_EQ(groups[0].receivers, (std::vector<Row>{patched_receiver(plan->receivers[0], 0x50100),
                                                   patched_receiver(plan->receivers[1], 0x50200),
                                                   patched_receiver(plan->receivers[2], 0x50000)}));
  EXPECT_EQ(lowered[0].cost.payload_words, 16u);  // once per group, not per destination
  // One program for the source and one for each of the three destinations.
  EXPECT_EQ(lowered[0].epochs[0].tile_rows.size(), 4u);
}

TEST(ExchangeLowering, ConflictingTransfersTakeTwoSlots) {
  // 0 -> 1 and 2 -> 1 share their destination.
  const Schedule schedule = one_exchange(
      {{0, 1, 7, 64}, {2, 1, 8, 64}},
      {home_of(7, 0), home_of(8, 2), staged(7, 1, 0x50000, 0, 1), staged(8, 1, 0x50040, 0, 1)});
  const auto lowered = lowered_ok(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  const auto& epoch = lowered[0].epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);

  // The first slot is the point-to-point group, 186 cycles long.
  const auto first = k350().point_to_point(0, 1, 16);
  EXPECT_EQ(epoch.groups[0].sender, patched_sender(first->sender, 0x88000));
  // The second slot starts one cycle after that horizon, with multicast rows for its single
  // destination.
  const std::vector<std::uint16_t> one = {1};
  const auto second = k350().multicast(2, one, 16, 0);
  ASSERT_TRUE(second);
  // The delay is 187 because the first slot covers cycles 0 to 186, counting the one cycle between
  // the slots. Both rows of the group move by the same amount, which keeps sender and receiver in
  // step.
  const Row sender = patched_sender(delayed(second->sender, 187), 0x88000);
  const Row receiver = patched_receiver(delayed(second->receivers[0], 187), 0x50040);
  EXPECT_EQ(epoch.groups[1].sender, sender);
  EXPECT_EQ(epoch.groups[1].receivers, std::vector<Row>{receiver});
  // A wait of 187 cycles is encoded as 186, one less than its length.
  EXPECT_EQ(sender[1], ex::delay(186));

  const std::uint32_t horizon = std::max(cycles(sender), cycles(receiver));
  // Both slots belong to one epoch, so there is one launch, while the payload adds up over the
  // groups: 16 + 16 = 32 words.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, horizon, 32}));
  // Tile 1 runs both receiver rows back to back; every program spans the horizon.
  for (const auto& [tile, words] : epoch.tile_rows) {
    // Equal length matters for tiles 0 and 2 too, which take part in only one of the slots and
    // have to wait out the rest.
    EXPECT_EQ(*ex::plan_event_cycles(words), horizon) << "tile " << tile;
    EXPECT_EQ(words.front(), ex::kEntryWord);
    EXPECT_EQ(words.back(), ex::kReturnWord);
  }
}

TEST(ExchangeLowering, RelayForwardsFromThisPhasesStagingInALaterSlot) {
  // Tile 1 holds tensor 7 neither at home nor from an earlier phase.
  const Schedule schedule =
      one_exchange({{1, 2, 7, 64}, {0, 1, 7, 64}},
                   {home_of(7, 0), staged(7, 1, 0x50080, 0, 1), staged(7, 2, 0x50000, 0, 1)});
  const auto lowered = lowered_ok(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  // The relay is listed first among the transfers but must run second, since tile 1 has nothing to
  // send before the group from tile 0 has landed.
  EXPECT_EQ(group_sources(lowered[0]), (std::vector<std::uint16_t>{0, 1}));
  // The forwarding send reads the staging buffer on tile 1, the same address at which the first
  // slot put the data.
  EXPECT_EQ(send_address(lowered[0].epochs[0].groups[1].sender), 0x50080u);
}

TEST(ExchangeLowering, SlotsFollowAvailabilityNotColours) {
  // Tile 1 forwards tensor 7, which tile 5 delivers to it in the same phase. The forwarding group
  // (source 1) is coloured first, yet runs second.
  const std::vector<Transfer> transfers = {{5, 1, 7, 64}, {1, 2, 7, 64}};
  std::vector<Allocation> allocations = {home_of(7, 5), staged(7, 1, 0x50000, 0, 1),
                                         staged(7, 2, 0x50000, 0, 1)};
  // Tile 1 gets the tensor only from tile 5, so the slot of source 5 must come first whatever the
  // colouring says.
  EXPECT_EQ(group_sources(lowered_ok(one_exchange(transfers, allocations)).at(0)),
            (std::vector<std::uint16_t>{5, 1}));
  // With tile 1 holding the tensor at home both slots are ready, and colour order shows.
  allocations.push_back(home_of(7, 1));
  EXPECT_EQ(group_sources(lowered_ok(one_exchange(transfers, allocations)).at(0)),
            (std::vector<std::uint16_t>{1, 5}));
}

TEST(ExchangeLowering, StagedCopiesStayAvailableUntilTheirLifetimeEnds) {
  // Exchange 0 stages tensor 7 on tile 1 (one or two buffers); exchange 2 forwards it from there
  // to tile 2. The sender reads the first buffer live in phase 2, or the phase is refused.
  struct Case {
    const char* name;
    std::vector<Allocation> on_tile_1;
    std::string outcome;  // the source address read, or the error
  };
  // The refusal names the tensor and the tile that should have sent it, here the relay, and not
  // the destination that is left waiting.
  const std::string gone =
      "invalid graph: exchange phase 2 staging dependencies contain a cycle or missing source: "
      "tensor 7 on tile 1";
  // The last argument of a staged copy is the first phase in which it can no longer be read: with
  // 2 the forwarding in phase 2 is refused, with 3 it works. In the last case the buffer at
  // 0x50100 is gone by then, so the send must read 0x50140.
  const std::vector<Case> cases = {
      {"live through the forwarding phase", {staged(7, 1, 0x50100, 0, 3)}, "0x50100"},
      {"ended before it", {staged(7, 1, 0x50100, 0, 2)}, gone},
      {"live only from a later phase",
       {Allocation{7, 1, 0x50100, 64, 3, 4, AllocationKind::exchange_staging(0)}},
       gone},
      // Two copies of one location: the end of the first leaves the second available.
      {"one of two copies ended",
       {staged(7, 1, 0x50100, 0, 2), staged(7, 1, 0x50140, 0, 3)},
       "0x50140"},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.push_exchange({{0, 1, 7, 64}});
    schedule.push_compute({});
    schedule.push_exchange({{1, 2, 7, 64}});
    schedule.push_compute({});
    schedule.allocations = {home_of(7, 0), staged(7, 2, 0x50000, 2, 3)};
    schedule.allocations.insert(schedule.allocations.end(), c.on_tile_1.begin(), c.on_tile_1.end());
    const auto lowered = lower_exchanges(schedule, k350());
    std::string outcome = message_of(lowered);
    if (lowered) {
      // Only exchange phases appear in the lowered list, so entry 1 is phase 2 of the schedule. On
      // success this address replaces whatever the error helper returned.
      outcome = fmt::format("{:#x}", send_address(lowered->at(1).epochs.at(0).groups.at(0).sender));
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(ExchangeLowering, MutualWaitNamesBothSources) {
  // Neither tile has a home copy, only staging that the other one is supposed to fill, so no slot
  // can ever start. The message must list both waiting sources, not just the first one found.
  const Schedule schedule = one_exchange(
      {{1, 2, 7, 64}, {2, 1, 7, 64}}, {staged(7, 1, 0x50000, 0, 1), staged(7, 2, 0x50000, 0, 1)});
  EXPECT_EQ(error_of(schedule),
            "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing "
            "source: tensor 7 on tile 1, tensor 7 on tile 2");
}

TEST(ExchangeLowering, RelaysTheColouringCannotOrderAreRefusedNotMisordered) {
  // Tile 0 sends tensor 7 to tile 1, which relays it to tile 2; tile 5 sends tensor 8 to tile 3,
  // which relays it to tile 4. The slots {0->1, 5->3} then {1->2, 3->4} would work, but the
  // colouring pairs 0->1 with 3->4 and 1->2 with 5->3, so each class waits on the other: the
  // phase is refused rather than lowered into a wrong program.
  const Schedule schedule = one_exchange(
      {{0, 1, 7, 64}, {1, 2, 7, 64}, {5, 3, 8, 64}, {3, 4, 8, 64}},
      {home_of(7, 0), home_of(8, 5), staged(7, 1, 0x50000, 0, 1), staged(7, 2, 0x50000, 0, 1),
       staged(8, 3, 0x50000, 0, 1), staged(8, 4, 0x50000, 0, 1)});
  // The message lists one missing source for each waiting class: the class with 3->4 lacks tensor
  // 8 on tile 3, and the class with 1->2 lacks tensor 7 on tile 1.
  EXPECT_EQ(error_of(schedule),
            "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing "
            "source: tensor 8 on tile 3, tensor 7 on tile 1");
}

TEST(ExchangeLowering, SizesMustBeWholeWordsWithinTheTransferLimit) {
  const std::vector<Allocation> allocations = {home_of(7, 0), staged(7, 1, 0x50000, 0, 1)};
  EXPECT_EQ(error_of(one_exchange({{0, 1, 7, 6}}, allocations)),
            "invalid graph: tensor 7 exchange size is not whole words");
  // The limit counts words, not bytes: 16596 / 4 = 4149 is one too many, while 16592 / 4 = 4148
  // just fits and is accepted below.
  auto too_long = lower_exchanges(one_exchange({{0, 1, 7, 16596}}, allocations), k350());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), CompileError(ex::ExchangeError::count(4149)));
  EXPECT_EQ(too_long.error().message(),
            "exchange lowering failed: exchange count 4149 is outside 1..=4148");
  EXPECT_TRUE(lower_exchanges(one_exchange({{0, 1, 7, 16592}}, allocations), k350()));
}

TEST(ExchangeLowering, BrokenTransferRulesAreRefused) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    std::string message;
  };
  // Tensor 7 has a home on both tile 0 and tile 2, so in the case with two senders each has its
  // data and the repeated destination is the only fault left to report.
  const std::vector<Allocation> ordinary = {home_of(7, 0), home_of(7, 2),
                                            staged(7, 1, 0x50000, 0, 1)};
  // Two addresses sit right at a limit. 0x88002 is not a multiple of 4, so it has no word index.
  // The landing offset has 13 bits, which reach from 0x50000 to 0x57ffc, so 0x58000 is the first
  // address beyond the window.
  const std::vector<Case> cases = {
      {"same tile both ends",
       {{3, 3, 7, 64}},
       ordinary,
       "invalid graph: invalid exchange transfer"},
      {"zero bytes", {{0, 1, 7, 0}}, ordinary, "invalid graph: invalid exchange transfer"},
      {"received twice",
       {{0, 1, 7, 64}, {2, 1, 7, 64}},
       ordinary,
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"no staging",
       {{0, 1, 7, 64}},
       {home_of(7, 0)},
       "SRAM allocation failed: missing staging allocation for tensor 7 on tile 1"},
      {"staging of another phase",
       {{0, 1, 7, 64}},
       {home_of(7, 0), staged(7, 1, 0x50000, 4, 5)},
       "SRAM allocation failed: missing staging allocation for tensor 7 on tile 1"},
      {"no source",
       {{0, 1, 7, 64}},
       {staged(7, 1, 0x50000, 0, 1)},
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: "
       "tensor 7 on tile 0"},
      {"source address not a whole word",
       {{0, 1, 7, 64}},
       {home_of(7, 0, 0x88002), staged(7, 1, 0x50000, 0, 1)},
       "exchange lowering failed: tile address 0x88002 is not encodable"},
      {"landing outside the staging window",
       {{0, 1, 7, 64}},
       {home_of(7, 0), staged(7, 1, 0x58000, 0, 1)},
       "exchange lowering failed: tile address 0x58000 is not encodable"},
      {"tile beyond the topology",
       {{0, 1500, 7, 64}},
       {home_of(7, 0), staged(7, 1500, 0x50000, 0, 1)},
       "exchange lowering failed: logical tile 1500 is out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(one_exchange(c.transfers, c.allocations)), c.message) << c.name;
  }
}

TEST(ExchangeLowering, TooFewTopologyTilesFailAtOnce) {
  // The transfer is broken as well, with the same tile at both ends and zero bytes, and it has no
  // allocations. Getting the topology error shows that the tile count is checked before any
  // transfer.
  Schedule schedule = one_exchange({{3, 3, 7, 0}}, {});
  // One more than the 1472 tiles of the topology.
  schedule.tile_count = 1473;
  EXPECT_EQ(error_of(schedule), "invalid graph: exchange topology has too few tiles");
}

TEST(ExchangeLowering, ColouringTieBreaks) {
  // Each case: transfers whose groups pairwise conflict in a way that leaves the first-coloured
  // group alone in the first slot; the expected (source, tensor, bytes) order of the lowered
  // groups.
  using Order = std::vector<std::tuple<std::uint16_t, TensorId, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    Order order;
  };
  // In the first case the group 8->1 conflicts with both others, by destination 1 and by source 8,
  // so it has two neighbours and gets the first slot alone. The other two do not conflict and
  // share the second slot, where source 3 comes before source 8. The later cases have two groups
  // with one neighbour each, so the next tie-break decides.
  const std::vector<Case> cases = {
      {"more neighbours first",
       {{3, 1, 8, 64}, {8, 2, 9, 64}, {8, 1, 7, 64}},
       {{8, 7, 64}, {3, 8, 64}, {8, 9, 64}}},
      {"smaller source first", {{3, 1, 7, 64}, {2, 1, 8, 64}}, {{2, 8, 64}, {3, 7, 64}}},
      {"smaller tensor first", {{0, 1, 9, 64}, {0, 2, 4, 64}}, {{0, 4, 64}, {0, 9, 64}}},
      // Same source and tensor, two sizes: the 16-byte group was opened later and runs first.
      {"later group first", {{0, 1, 4, 8}, {0, 2, 4, 16}}, {{0, 4, 16}, {0, 4, 8}}},
  };
  for (const Case& c : cases) {
    Schedule schedule = one_exchange(c.transfers, {});
    for (const Transfer& transfer : c.transfers) {
      schedule.allocations.push_back(home_of(transfer.tensor, transfer.source_tile));
      // Each landing uses the same address, even where two tensors arrive on one tile. That is
      // enough here because only the order of the groups is compared.
      schedule.allocations.push_back(
          staged(transfer.tensor, transfer.destination_tile, 0x50000, 0, 1));
    }
    const auto lowered = lowered_ok(schedule);
    ASSERT_EQ(lowered.size(), 1u) << c.name;
    Order order;
    for (const auto& group : lowered[0].epochs.at(0).groups) {
      order.emplace_back(group.source_tile, group.tensor, group.bytes);
    }
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(ExchangeLowering, GroupsConflictWhenTheyShareAnyTile) {
  struct Case {
    std::uint16_t left_source;
    std::vector<std::uint16_t> left;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right;
    bool conflict;
  };
  // In the last case the destinations 3 and 4 lie between 1 and 5 but no tile is shared, so
  // overlapping number ranges alone must not count as a conflict.
  const std::vector<Case> cases = {
      {0, {1}, 0, {2}, true},     // same source
      {0, {1, 2}, 2, {3}, true},  // right source among left destinations
      {3, {4}, 0, {1, 3}, true},  // left source among right destinations
      {0, {1, 5}, 2, {5}, true},  // shared destination
      {0, {1, 5}, 2, {3, 4}, false},
  };
  for (const Case& c : cases) {
    // Checked in both directions, because the rule must not depend on which group is passed first.
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

TEST(ExchangeLowering, LogsEachGroupAndPhaseAtDebug) {
  const Schedule schedule =
      one_exchange({{0, 1, 7, 64}}, {home_of(7, 0, 0x88000), staged(7, 1, 0x50040, 0, 1)});
  {
    // Each capture lives in its own block, so the first sink is gone before the second one is set
    // up with a different filter.
    nuv_platform::log::CaptureSink capture("nuv_compiler=debug");
    ASSERT_EQ(lowered_ok(schedule).size(), 1u);
    const auto rows = capture.with_message("lowered multicast rows");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, nuv_platform::log::Level::Debug);
    EXPECT_EQ(rows[0].field("source"), "0");
    EXPECT_EQ(rows[0].field("destinations"), "[1]");
    EXPECT_EQ(rows[0].field("destination_addresses"), "[0x50040]");
    // The rows are logged after patching and with their zero filling: the third word already
    // carries 0x88000. The composed programs below are logged without the zeros and with the
    // padding delay 0x40a0001d.
    EXPECT_EQ(rows[0].field("sender"),
              "[0x41800003, 0x40a0008b, 0x79f10001, 0x43a00000, 0x00000000, 0x00000000, "
              "0x00000000, 0x00000000, 0x00000000]");
    EXPECT_EQ(rows[0].field("receivers"),
              "[[0x41800003, 0x641c0000, 0x6403c640, 0x61194010, 0x40a00014, 0x43a00000, "
              "0x00000000, 0x00000000, 0x00000000]]");
    const auto programs = capture.with_message("composed exchange programs");
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].field("horizon"), "186");
    EXPECT_EQ(programs[0].field("tile_rows"),
              "{0: [0x41800003, 0x40a0008b, 0x79f10001, 0x40a0001d, 0x43a00000], 1: [0x41800003, "
              "0x641c0000, 0x6403c640, 0x61194010, 0x40a00014, 0x43a00000]}");
    const auto summary = capture.with_message("lowered exchange schedule");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].level, nuv_platform::log::Level::Info);
    EXPECT_EQ(summary[0].field("phases"), "1");
    EXPECT_EQ(summary[0].field("launches"), "1");
  }
  {
    // DEBUG for every other target does not turn on the lowering's own debug events.
    nuv_platform::log::CaptureSink capture("debug,nuv_compiler=info");
    // The filter entry for this target wins over the general debug level, so the two debug events
    // stay away while the info summary still arrives.
    ASSERT_EQ(lowered_ok(schedule).size(), 1u);
    EXPECT_TRUE(capture.with_message("lowered multicast rows").empty());
    EXPECT_TRUE(capture.with_message("composed exchange programs").empty());
    EXPECT_EQ(capture.with_message("lowered exchange schedule").size(), 1u);
  }
}

// The transfers are checked in list order: whichever fault comes first is the one refused.
TEST(ValidateTransfers, RefusesTheFirstFaultInListOrder) {
  const std::string invalid = "invalid graph: invalid exchange transfer";
  const std::string repeat = "invalid graph: multiple sends target one tensor region in an epoch";
  // A repeat means the same destination tile and tensor, whatever the source. In the fifth case
  // 0->2 with tensor 7 is fine after tensor 8, and the fault is 5->2 with tensor 8. The second and
  // third cases hold the same transfers in a different order and therefore give different
  // messages.
  const struct {
    std::vector<Transfer> transfers;
    std::string message;  // empty when valid
  } cases[] = {
      {{{0, 1, 7, 64}, {0, 2, 7, 64}, {1, 2, 8, 64}}, ""},
      {{{0, 1, 7, 64}, {2, 1, 7, 64}, {3, 3, 9, 64}}, repeat},
      {{{0, 1, 7, 64}, {3, 3, 9, 64}, {2, 1, 7, 64}}, invalid},
      {{{0, 1, 7, 0}, {0, 1, 7, 64}}, invalid},
      {{{0, 1, 7, 64}, {0, 2, 8, 64}, {0, 2, 7, 64}, {5, 2, 8, 64}, {4, 1, 7, 64}}, repeat},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto valid = validate_transfers(c.transfers);
    EXPECT_EQ(valid ? "" : valid.error().message(), c.message) << c.transfers.size();
  }
}

}  // namespace
}  // namespace nuv_compiler
