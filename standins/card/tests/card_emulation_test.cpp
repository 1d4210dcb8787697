// The card's emulator on hand-made packages: exchange rows and host programs as the system's
// builders write them, run on the tile machine, must move exactly the words they describe, and
// what the machine cannot run must stop the run with the card's reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <numeric>

#include "emulation_fixture.hpp"
#include "kernel_effects/effects.hpp"
#include "nuv_exchange/host_packets.hpp"
#include "nuv_exchange/host_programs.hpp"
#include "nuv_exchange/program.hpp"
#include "nuv_exchange/timing.hpp"
#include "nuv_runtime/packaging/static_codegen/template_emission.hpp"

namespace nuv_card {
namespace {

using namespace testing;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace x = nuv_exchange;

// Unwraps a builder's result. The error's text is streamed only when the expectation fails, and
// value() on an error then throws std::bad_expected_access, so a failed result ends the test
// instead of handing on an unset plan.
template <class T>
T value(std::expected<T, x::ExchangeError> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return std::move(result).value();
}

// `count` words that tell where they came from.
std::vector<std::uint32_t> pattern(std::uint32_t tile, std::uint32_t count) {
  // The tile number sits from bit 20 up and the word's index below it, so word 3 of tile 2 is
  // 0x200000 | 22 = 0x200016. The low part starts at 1 and is never zero for the counts used here,
  // which tells a copied word from memory that still reads zero. The index part must stay under
  // 2^20.
  std::vector<std::uint32_t> words(count);
  for (std::uint32_t i = 0; i < count; ++i) words[i] = tile << 20 | (i * 7 + 1);
  return words;
}

// Reads one word at a time, with `address` in bytes, so word i lies at address + 4 * i.
std::vector<std::uint32_t> sram_words(SimulatedCard& card, std::uint32_t tile,
                                      std::uint32_t address, std::uint32_t count) {
  std::vector<std::uint32_t> words(count);
  for (std::uint32_t i = 0; i < count; ++i) words[i] = card.sram_word(tile, address + 4 * i);
  return words;
}

// A row's words up to its return word, as packaging stores it.
std::vector<std::uint32_t> stored(std::span<const std::uint32_t> row) {
  // Includes the return word itself. A row without one is kept whole, so nothing is cut from a row
  // that fills its storage.
  const auto end = std::ranges::find(row, x::kReturnWord);
  return {row.begin(), end == row.end() ? row.end() : end + 1};
}

// One exchange step: each tile's plan at kPlans (tiles without one run the inactive row), then
// the tile halts.
void exchange_step(HandMade& made,
                   const std::map<std::uint32_t, std::vector<std::uint32_t>>& plans) {
  // All 64 tiles get a plan and a program that reaches the exchange, because a tile that waits at
  // a step while the others have halted stops the run. The map's keys are physical tile numbers,
  // and a key that is not physical() of 0 to 63 would be passed over without notice.
  for (std::uint16_t logical = 0; logical < 64; ++logical) {
    const std::uint32_t tile = physical(logical);
    const auto plan = plans.find(tile);
    made.put(tile, kPlans, plan != plans.end() ? plan->second : stored(x::kInactiveRow));
    made.program(tile, Code().start().exchange(kPlans, plan != plans.end()).halt());
  }
}

// Source data and landing area lie clear of the plans at kPlans even for the longest transfer
// here: 4148 words are 0x40D0 bytes, so they land in 0x50100 to 0x541D0 and are read from 0x60000
// to 0x640D0.
constexpr std::uint32_t kData = 0x60000;
constexpr std::uint32_t kLanding = 0x50100;

// The topology takes logical tile numbers, while the receiver's row is finished with the sender's
// physical one; physical() is the step between them, with logical 1 being tile 2 and logical 44
// tile 1408. Both addresses must be patched in before stored() copies the rows, since the copies
// are what the tiles run.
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
  // The horizon is the longest of the four rows of the first slot, not the sender's alone, as a
  // receiver's row can run on after the last word has been sent.
  std::uint32_t horizon = value(x::plan_event_cycles(first.sender));
  for (auto& row : first.receivers) {
    ASSERT_TRUE(x::patch_receiver_address(row, kLanding));
    horizon = std::max(horizon, value(x::plan_event_cycles(row)));
  }
  const std::uint16_t onward[] = {7};
  auto second = value(topology.multicast(2, onward, 100, 0));
  // Both rows of the second slot move by the same amount, which keeps the sender and its receiver
  // in step with each other. Starting after the horizon means the words tile 2 forwards have
  // landed at kLanding before it sends them from there.
  ASSERT_TRUE(x::offset_plan(second.sender, horizon + 1));
  ASSERT_TRUE(x::offset_plan(second.receivers[0], horizon + 1));
  ASSERT_TRUE(x::patch_sender_address(second.sender, kLanding));
  ASSERT_TRUE(x::patch_receiver_address(second.receivers[0], 0x50400));
  // Taken after the offset, so that it covers both slots.
  const std::uint32_t end = std::max(value(x::plan_event_cycles(second.sender)),
                                     value(x::plan_event_cycles(second.receivers[0])));

  // One builder for each tile that takes part joins that tile's rows into one plan. Tile 2 has
  // two, its receiving row and then its sending row, and they have to be appended in the order of
  // their cycles.
  std::map<std::uint32_t, x::PlanProgramBuilder> builders;
  ASSERT_TRUE(builders[physical(5)].append_scheduled_row(first.sender));
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(builders[physical(receivers[k])].append_scheduled_row(first.receivers[k]));
  }
  ASSERT_TRUE(builders[physical(2)].append_scheduled_row(second.sender));
  ASSERT_TRUE(builders[physical(7)].append_scheduled_row(second.receivers[0]));
  std::map<std::uint32_t, std::vector<std::uint32_t>> plans;
  // All five plans are closed at the same cycle, also those of tiles 1, 5 and 40, whose part ends
  // with the first slot.
  for (auto& [tile, builder] : builders) plans[tile] = value(std::move(builder).finish(end));

  HandMade made;
  exchange_step(made, plans);
  // The 5 is just a tag in the words here, the logical number instead of the physical one. The
  // checks below compare with the same tag, so the two must be changed together.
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
  // The extra word becomes word 1 of the stored row, which the violation reports as 0x58004, four
  // bytes past the plan's start at 0x58000. The undecodable word replaces word 2 and is reported
  // at 0x58008.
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
  // The first two cases leave out one side of the transfer: the tile without a plan runs the
  // inactive row, so the other side listens to silence or sends to nobody.
  for (const auto& c : cases) {
    HandMade made;
    exchange_step(made, c.plans);
    made.put(from, kData, pattern(from, 16));
    EmulatedRun run(made.application(), {});
    // ElementsAre with one string also demands that nothing else is reported after the first
    // reason. The reason itself is found in violations(), while run.error just has to name the
    // register and reads alike for all four cases.
    EXPECT_THAT(run.card.violations(), ElementsAre(c.violation));
    EXPECT_THAT(run.error.value_or(""), HasSubstr("HSP register 0x3030"));
    EXPECT_FALSE(run.complete());
  }
}

TEST(CardEmulationExchange, HoldsEachReceiverToTheWordsItsRowsPlan) {
  // Tile 0 sends 16 words to tile 2 (row 0); tile 3 sends 100 to tile 1408 (row 22), whose
  // window outlasts the words by its row term. Then tiles 0 and 64 send 4 words each to tile 2,
  // one after the other. Each case edits one word of a row.
  const auto topology = x::Topology::k350();
  // Physical tile numbers and rows already cut to their return word, unlike SenderEdit below,
  // whose `from` and `to` are logical.
  struct Transfer {
    std::uint32_t from, to;
    std::vector<std::uint32_t> sender, receiver;
  };
  // Shadows nothing yet but does the same work as the point-to-point setup above for any pair. It
  // uses EXPECT because ASSERT needs a function returning void. Source data is at kData on
  // whichever tile sends.
  const auto transfer = [&](std::uint16_t from, std::uint16_t to, std::uint32_t count,
                            std::uint32_t landing) {
    auto plan = value(topology.point_to_point(from, to, count));
    EXPECT_TRUE(x::patch_sender_address(plan.sender, kData));
    auto receiver = value(x::finalize_point_receiver(plan.receiver, physical(from)));
    EXPECT_TRUE(x::patch_receiver_address(receiver, landing));
    return Transfer{physical(from), physical(to), stored(plan.sender), stored(receiver)};
  };
  // These predicates pick out an instruction by its top bits, so the fields below them, such as
  // count, advance and address, may hold any value.
  const auto is_send = [](std::uint32_t w) { return (w & 0xF8000000) == 0x78000000; };
  const auto is_pic = [](std::uint32_t w) { return (w & 0xFC000000) == 0x60000000; };
  // Adds `by` to a send's count or to a delay's or PIC's advance.
  const auto edit = [](std::vector<std::uint32_t>& row,
                       const std::function<bool(std::uint32_t)>& is, int shift, std::int32_t by) {
    // Changes the first matching word of the row and no other. `shift` is the lowest bit of the
    // field, so taking one word off a send subtracts 1 << 21 = 0x200000. The sum is done in 64
    // bits to allow a negative `by`, and nothing stops a carry into the next field, so `by` has to
    // fit the field's present value.
    const auto at = std::ranges::find_if(row, is);
    ASSERT_NE(at, row.end());
    *at = static_cast<std::uint32_t>(static_cast<std::int64_t>(*at) + (std::int64_t{by} << shift));
  };
  const auto is_delay = [](std::uint32_t w) { return (w & 0xFFF80000) == 0x40A00000; };

  struct Case {
    std::string name;
    std::vector<Transfer> transfers;
    std::string violation;
  };
  std::vector<Case> cases;
  // One word of the sender's row moved: its send count (bit 21 up) or its delay before the send.
  struct SenderEdit {
    std::string name;
    std::uint16_t from, to;
    std::uint32_t words;
    // True changes the advance of the row's first delay, false the count of its first send.
    bool delay;
    std::int32_t by;
    std::string violation;
  };
  // An unedited 16-word transfer is taken over cycles 112 to 127. One word fewer ends it at 126;
  // one cycle late shifts it to start at 113, and the window closes at 127 with 15 words taken.
  // One word more leaves word 16, counted from zero, outside the window, so there the sender is
  // blamed. In row 22 the planned count must still come out as 100, without the row term.
  for (const SenderEdit& e : std::vector<SenderEdit>{
           {"a send cut by one word", 0, 1, 16, false, -1,
            "exchange step 0: tile 2 listens to tile 0 from cycle 112 for 16 words, and takes 15 "
            "words over cycles 112 to 126"},
           {"a send cut by one word, to a receiver in row 22", 3, 44, 100, false, -1,
            "exchange step 0: tile 1408 listens to tile 66 from cycle 112 for 100 words, and "
            "takes 99 words over cycles 112 to 210"},
           {"a send one word longer", 0, 1, 16, false, 1,
            "exchange step 0: tile 0 sends 17 words from 0x60000 at cycle 140; no tile receives "
            "word 16 of them"},
           {"a send one cycle late", 0, 1, 16, true, 1,
            "exchange step 0: tile 2 listens to tile 0 from cycle 112 for 16 words, and takes 15 "
            "words over cycles 113 to 127"},
       }) {
    Transfer t = transfer(e.from, e.to, e.words, kLanding);
    if (e.delay) {
      edit(t.sender, is_delay, 0, e.by);
    } else {
      edit(t.sender, is_send, 21, e.by);
    }
    cases.push_back({e.name, {t}, e.violation});
  }
  {
    // The row's last delay becomes a second receive pointer, set after every word has landed.
    Transfer t = transfer(0, 1, 16, kLanding);
    // The new word keeps the opcode and address of the row's own receive pointer, hence 0x50100 in
    // the violation, and takes the delay's advance into bits 19 to 25. The row so keeps its
    // timing, and the pointer is set at cycle 185, after the last of the 16 words landed at cycle
    // 179.
    const auto pic = std::ranges::find_if(t.receiver, is_pic);
    const auto last = std::ranges::find_if(t.receiver, is_delay);
    ASSERT_TRUE(pic != t.receiver.end() && last != t.receiver.end());
    *last = (*pic & ~(0x7Fu << 19)) | (*last & 0x7F) << 19;
    cases.push_back({"a receive pointer no word lands behind",
                     {t},
                     "exchange step 0: tile 2 sets its receive pointer to 0x50100 at cycle 185, "
                     "and no word lands there"});
  }
  {
    // The receiver's mux events become delays of the same advance.
    Transfer t = transfer(0, 1, 16, kLanding);
    for (std::uint32_t& word : t.receiver) {
      // A mux event carries its advance in bits 14 to 25 and a delay in its lowest bits. Moving it
      // over keeps the later events where they were, so the receive pointer is still set at cycle
      // 164 and the missing mux is the sole difference.
      if ((word & 0xFC000000) == 0x64000000) word = 0x40A00000 | (word >> 14 & 0xFFF);
    }
    cases.push_back({"a receive pointer without a mux",
                     {t},
                     "exchange step 0: tile 2 sets its receive pointer to 0x50100 at cycle 164 "
                     "but listens to no tile"});
  }
  // Two transfers to tile 2, the second after the first's horizon.
  const auto two = [&](std::uint32_t second_landing) {
    // Both go to logical tile 1, which is tile 2, from logical tiles 0 and 2, which are tiles 0
    // and 64. Their rows are both planned from cycle 0 here; the loop over the cases moves the
    // second one behind the first.
    Transfer first = transfer(0, 1, 4, kLanding);
    Transfer second = transfer(2, 1, 4, second_landing);
    return std::pair(first, second);
  };
  {
    // The first transfer fills 0x50100 to 0x5010C and the second starts at 0x50108, so they share
    // two slots, and the run stops at the first of them.
    auto [first, second] = two(kLanding + 8);
    cases.push_back({"two words for one slot",
                     {first, second},
                     "exchange step 0: tile 2 takes two words for its slot 0x50108"});
  }
  {
    // The second landing starts at 0x50110, right behind the first transfer's four words. The
    // words would thus fall into place even without a pointer, and it is the pause that gives the
    // fault away: the first four land at cycles 164 to 167, the next at 339, which is 172 cycles
    // after 167.
    auto [first, second] = two(kLanding + 16);
    // The second row's receive pointer becomes a delay of the same advance.
    const auto pic = std::ranges::find_if(second.receiver, is_pic);
    ASSERT_NE(pic, second.receiver.end());
    *pic = 0x40A00000 | (*pic >> 19 & 0x7F);
    cases.push_back({"words after a pause without a receive pointer",
                     {first, second},
                     "exchange step 0: a word from tile 64 lands on tile 2 at cycle 339, 172 "
                     "cycles after the word before it, with no receive pointer set for it"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds one plan for each tile from the case's transfers, one after the other. The builders
    // live across the transfers, so that tile 2 gathers both of its rows when two transfers go to
    // it.
    std::map<std::uint32_t, x::PlanProgramBuilder> builders;
    std::uint32_t horizon = 0;
    for (const Transfer& t : c.transfers) {
      // The pair is taken by value, so resizing the row leaves the case's own copy alone.
      for (auto [tile, row] : {std::pair(t.from, t.sender), std::pair(t.to, t.receiver)}) {
        // stored() cut the row at its return word, while offset_plan works here on an array of
        // nine. The zeros fill the tail again. The copy below relies on rows of at most nine
        // words, which holds because the edits replace words and insert none.
        row.resize(9, 0);
        std::array<std::uint32_t, 9> words{};
        std::ranges::copy(row, words.begin());
        // The offset has to be applied before the row is appended. It is zero for the first
        // transfer and one cycle past the longest plan so far for the second.
        ASSERT_TRUE(x::offset_plan(words, horizon));
        ASSERT_TRUE(builders[tile].append_scheduled_row(words));
      }
      for (const auto& [tile, builder] : builders)
        horizon = std::max(horizon, builder.event_cycles);
      horizon += 1;
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> plans;
    for (auto& [tile, builder] : builders) plans[tile] = value(std::move(builder).finish(horizon));
    HandMade made;
    exchange_step(made, plans);
    // Writes 100 words whatever the transfer's count, so that a send made longer than planned
    // still reads words that were written.
    for (const Transfer& t : c.transfers) made.put(t.from, kData, pattern(t.from, 100));
    EmulatedRun run(made.application(), {});
    EXPECT_THAT(run.card.violations(), ElementsAre(c.violation));
    EXPECT_FALSE(run.complete());
  }
}

TEST(CardEmulationExchange, LetsNoReceiverGoOnBeforeItsLastWordLands) {
  // A receiver row's last delay is its padding: it outlasts the last landing by 7 cycles, so a
  // cut of up to 7 still lets the words land by the time the tile goes on, and one of 8 does not.
  // Tile 1408 lies in row 22, where words land 44 cycles later than in row 0.
  const auto topology = x::Topology::k350();
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    std::uint32_t cut;
    std::optional<std::string> violation;
  } cases[] = {
      {0, 1, 16, 7, std::nullopt},
      {0, 1, 16, 8,
       "exchange step 0: tile 2's receiving row returns at cycle 178 before its last word lands "
       "at cycle 179"},
      {0, 1, 16, 20,
       "exchange step 0: tile 2's receiving row returns at cycle 166 before its last word lands "
       "at cycle 179"},
      {3, 44, 100, 7, std::nullopt},
      {3, 44, 100, 8,
       "exchange step 0: tile 1408's receiving row returns at cycle 306 before its last word "
       "lands at cycle 307"},
  };
  // The first receiver's uncut row returns at cycle 186 and its last word lands at 179. Cut by 7
  // it returns at 179, in the very cycle of the landing, which is accepted; cut by 8 it returns at
  // 178 and is refused. In row 22 the same margin lies between 314 and 307.
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} -> {}, {} words, padding cut by {}", c.sender, c.receiver, c.count, c.cut));
    auto plan = value(topology.point_to_point(c.sender, c.receiver, c.count));
    ASSERT_TRUE(x::patch_sender_address(plan.sender, kData));
    auto receiver = value(x::finalize_point_receiver(plan.receiver, physical(c.sender)));
    ASSERT_TRUE(x::patch_receiver_address(receiver, kLanding));
    auto row = stored(receiver);
    ASSERT_GE(row.size(), 2u);
    // A stored row ends with its return word, so the word before that is the padding delay. The
    // subtraction is unsigned, so a case's cut must not be larger than the delay's advance.
    std::uint32_t& padding = row[row.size() - 2];
    ASSERT_TRUE(x::set_instruction_advance(padding, x::instruction_advance(padding) - c.cut));
    HandMade made;
    const std::uint32_t from = physical(c.sender), to = physical(c.receiver);
    exchange_step(made, {{from, stored(plan.sender)}, {to, row}});
    made.put(from, kData, pattern(from, c.count));

    EmulatedRun run(made.application(), {});
    if (c.violation) {
      EXPECT_THAT(run.card.violations(), ElementsAre(*c.violation));
      EXPECT_FALSE(run.complete());
    } else {
      EXPECT_THAT(run.card.violations(), IsEmpty());
      EXPECT_TRUE(run.complete());
      EXPECT_EQ(sram_words(run.card, to, kLanding, c.count), pattern(from, c.count));
    }
  }
}

// --- Host phases ---

constexpr std::uint32_t kRequestPacket = 0x50000;
// Eight bytes after the request packet, which leaves room for that packet's two words. A combined
// phase depends on this spacing.
constexpr std::uint32_t kTargetPacket = 0x50008;
constexpr std::uint32_t kCloseAddress = 0x50160;

// Where a tile keeps one host phase's block, packet words and descriptor.
struct HostPhase {
  // request() and target() fill these members by position, so their order matters. The copy
  // members stay zero for phases whose bytes need no move after landing.
  std::vector<std::uint32_t> block;
  std::vector<std::uint32_t> packet;
  bool target_packet = false;  // the packet words go to 0x50008
  std::uint32_t copy_to = 0, staging = 0, copy_words = 0;
};

// `tile` is the one that runs the block and `target` the one it asks for, which may be different
// tiles. Its packet goes to kRequestPacket, so target_packet stays false.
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
  // Everything is packed without gaps, each phase's block followed by its packet words, and the
  // table behind the last phase. The caller must leave enough room: in the round trip, what is
  // laid out from 0x61000 has to end before 0x61800, where the next group starts.
  std::vector<std::uint32_t> table;
  for (const HostPhase& phase : phases) {
    const std::uint32_t block = at;
    made.put(tile, block, phase.block);
    const std::uint32_t packet = block + 4 * static_cast<std::uint32_t>(phase.block.size());
    made.put(tile, packet, phase.packet);
    at = packet + 4 * static_cast<std::uint32_t>(phase.packet.size());
    // A descriptor is five words: block, copy target, staging address, a packed word and the
    // packet's address. The packed word holds the copy length below bit 23, the packet flag in bit
    // 23 and the packet's size from bit 24. A 64-word copy with a target packet of 4 words would
    // give 0x04800040. So the copy must stay below 0x800000 words and the packet below 256.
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
  // The violations and comments of this test name tiles 0 and 2 outright, so the mapping is
  // checked before anything is built on it.
  ASSERT_EQ(t0, 0);
  ASSERT_EQ(t2, 2);
  HandMade made;
  // A transfer gives the host offset second, the position in the call's bytes third and the length
  // last. The inputs take 0x40 to 0x140 and 0x140 to 0x1A4, so the output at 0x1C0 overlaps
  // neither.
  nuv_package::HostCall call{
      "graph", 0, 5, {{0, 0x40, 0, 256}, {0, 0x140, 256, 100}}, {{0, 0x1C0, 0, 256}}};
  made.protocol.calls = {call};

  // The program lands the bytes at the staging address, and the descriptor's copy then moves them
  // on: 256 bytes are 64 words. Staging and landing address must agree.
  HostPhase staged = target(
      t2, value(x::assemble_host_to_tile_target_program(t2, 0x50200, 0x40, 256, kTargetPacket)));
  staged.copy_to = 0x62000;
  staged.staging = 0x50200;
  staged.copy_words = 64;
  const auto own =
      value(x::assemble_host_to_tile_target_program(t0, 0x50400, 0x140, 100, kTargetPacket));
  // One block does both jobs for tile 0. Its packet goes to kRequestPacket as one piece, the two
  // request words {1, 0} first, so the target's words come to lie at 0x50000 + 8 = kTargetPacket,
  // the address its program was assembled for.
  HostPhase combined{value(x::wrap_combined_host_operation(t0, own.instructions, kRequestPacket)),
                     {1, 0}};
  combined.packet.insert(combined.packet.end(), own.packet_words.begin(), own.packet_words.end());
  const HostPhase out = target(t2, value(x::assemble_tile_to_host_target_program(
                                       t2, 0x62000, 0x1C0, 256, kTargetPacket, kCloseAddress)));

  // Tile 0 runs phases 0 and 1 from one table and phase 2 from another, as its request and
  // combined blocks make up the input and its last request the output.
  const HostPhase t0_in[] = {request(t0, t2), combined};
  const HostPhase t0_out[] = {request(t0, t2)};
  const std::uint32_t t0_in_table = lay_out(made, t0, 0x61000, t0_in);
  const std::uint32_t t0_out_table = lay_out(made, t0, 0x61800, t0_out);
  made.program(t0, Code().start().host_run(2, t0_in_table).host_run(1, t0_out_table).halt());
  const std::uint32_t follower = 0x61F00;
  // What a tile runs in a phase in which it moves no bytes: it joins the sync and returns. Tile 2
  // runs this once, in phase 1, between its two own phases.
  const std::uint32_t follower_words[] = {x::sans(1), x::kInactiveSyncWord, x::kReturnWord};
  const HostPhase t2_in[] = {staged};
  const HostPhase t2_out[] = {out};
  const std::uint32_t t2_in_table = lay_out(made, t2, 0x61000, t2_in);
  const std::uint32_t t2_out_table = lay_out(made, t2, 0x61800, t2_out);
  made.put(t2, follower, follower_words);
  made.program(
      t2,
      Code().start().host_run(1, t2_in_table).repeat(1, follower).host_run(1, t2_out_table).halt());
  // The remaining 62 tiles follow all three phases, split two and one like tile 0's two runs, so
  // that every tile passes the same number of phases.
  for (std::uint16_t logical = 2; logical < 64; ++logical) {
    const std::uint32_t tile = physical(logical);
    made.put(tile, follower, follower_words);
    made.program(tile, Code().start().repeat(2, follower).repeat(1, follower).halt());
  }

  // 356 bytes are the two inputs end to end, 256 and 100. The values count up from 7 and wrap
  // after 255.
  std::vector<std::uint8_t> input(356);
  std::iota(input.begin(), input.end(), std::uint8_t{7});
  EmulatedRun run(made.application(), input);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_THAT(run.card.violations(), IsEmpty());
  EXPECT_TRUE(run.complete());
  // These bytes went to tile 2's staging area, were copied to 0x62000 and sent back from there, so
  // a match covers the copy as well as both transfers.
  EXPECT_EQ(run.output, std::vector(input.begin(), input.begin() + 256));
  EXPECT_EQ(run.card.read_sram(t0, 0x50400, 100), std::vector(input.begin() + 256, input.end()));
  EXPECT_EQ(run.card.emulation()->host_phases, 3u);
  EXPECT_THAT(run.card.poisoned_reads(), IsEmpty());

  // The card knows the call's host phases only by the host's acknowledgements: a host that stops
  // early leaves the tiles waiting, one that goes on drives a phase no tile takes part in.
  const std::pair<std::uint32_t, std::string> other_calls[] = {
      {1,
       "the host stopped after acknowledgement 3, with tile 2 waiting for host phase 2 "
       "(acknowledgement 5)"},
      {7, "the host acknowledges host phase 3, but the tiles halted after 3 host phases"}};
  for (const auto& [phases, violation] : other_calls) {
    // Just the call's phase count changes. The tiles' programs still run three host phases, so the
    // mismatch comes from the host's side alone.
    made.protocol.calls.front().phases = phases;
    EmulatedRun other(made.application(), input);
    // Called before the violations are read, because a host that simply stops sends no further
    // acknowledgement at which the card could notice it.
    other.card.end_emulation();
    EXPECT_THAT(other.card.violations(), ElementsAre(violation)) << phases << " phases";
  }
}

// --- Routines shared or walked by the runtime ---

namespace codegen = nuv_runtime::static_codegen;

// A point-to-point transfer's sender row (its send patched with `source`) and finished receiver
// row (landing at `landing`).
std::pair<x::Row, x::Row> transfer(std::uint16_t sender, std::uint16_t receiver,
                                   std::uint32_t count, std::uint32_t source,
                                   std::uint32_t landing) {
  // Returns both rows at full length, not cut to the return word; callers pass them through
  // stored() when they put them on a tile.
  auto plan = value(x::Topology::k350().point_to_point(sender, receiver, count));
  EXPECT_TRUE(x::patch_sender_address(plan.sender, source));
  auto row = value(x::finalize_point_receiver(plan.receiver, physical(sender)));
  EXPECT_TRUE(x::patch_receiver_address(row, landing));
  return {plan.sender, row};
}

TEST(CardEmulationTemplates, RunOneBodyOnTwoTilesWithTheirOwnRecords) {
  // Two instances of one template on tiles 2 and 64: in the first, 2 sends 8 words to 64, in the
  // second 64 sends 8 to 2; after each, every tile copies a block with operands from its record
  // (the sender its own data, the receiver what landed). The body's code is the same on both
  // tiles; only the records and the stored rows differ.
  const std::uint16_t a = 1, b = 2;
  const std::uint32_t ta = physical(a), tb = physical(b);
  const auto [a_sends, b_receives] = transfer(a, b, 8, 0x60000, 0x50100);
  const auto [b_sends, a_receives] = transfer(b, a, 8, 0x60040, 0x50200);
  const std::uint32_t plans[] = {kPlans, kPlans + 0x40};
  const std::uint32_t records[] = {0x62000, 0x62040};

  HandMade made;
  // Gives every tile two inactive exchanges, so that the tiles outside the pair keep step with the
  // two instances. Tiles `ta` and `tb` get their own plans and program from lay_out_tile
  // afterwards.
  for (std::uint16_t logical = 0; logical < 64; ++logical) {
    const std::uint32_t tile = physical(logical);
    made.put(tile, kPlans, stored(x::kInactiveRow));
    made.program(tile, Code().start().exchange(kPlans, false).exchange(kPlans, false).halt());
  }
  const auto lay_out_tile = [&](std::uint32_t tile, const x::Row& first, const x::Row& second,
                                std::uint32_t first_source, std::uint32_t second_source) {
    // The stored rows keep their send without its address; the record gives it back.
    std::array<std::vector<std::uint32_t>, 2> rows = {stored(first), stored(second)};
    std::array<std::optional<std::pair<std::size_t, std::uint32_t>>, 2> sends;
    for (std::size_t k = 0; k < 2; ++k) {
      // Has to run before the row is stored, as it changes the row in place. It yields the send's
      // position and the word for the record, or nothing for a receiving row, whose record then
      // gets 0.
      sends[k] = x::normalize_sender_instruction(rows[k]);
      made.put(tile, plans[k], rows[k]);
    }
    // Each of the two tiles sends in exactly one instance, so one of the entries is set. Template
    // code is shared by both instances and can hold a single offset, which is why the offset goes
    // into the plan and not into the records.
    const auto offset = static_cast<std::uint16_t>(sends[0] ? sends[0]->first : sends[1]->first);
    codegen::StaticTemplatePlan plan;
    plan.name = "layer";
    plan.steps = {
        {codegen::StaticTemplateStep::Exchange{offset, false, true, false}},
        {codegen::StaticTemplateStep::Compute{
            "copy_u64", {0x61000, first_source, 0, 4}, {true, true, false, false}, false, false}}};
    const std::uint32_t sources[] = {first_source, second_source};
    for (std::size_t k = 0; k < 2; ++k) {
      // The order follows the body's steps: the send word and plan address for the exchange, then
      // the two operands marked true in the plan, destination and source. The other two, 0 and 4,
      // are the same for both instances and stay in the code. Instance k copies to 0x61000 + 0x100
      // * k, so the results do not overwrite each other.
      const std::uint32_t record[] = {sends[k] ? sends[k]->second : 0, plans[k],
                                      0x61000 + 0x100 * static_cast<std::uint32_t>(k), sources[k]};
      made.put(tile, records[k], record);
    }
    // The program, then the three shared exchange routines and the body behind it.
    Code program;
    // Register 2 hands the body its record. The body's address is not known until the routines in
    // front of it have been emitted, so both calls start out with target 0 and are filled in
    // below.
    program.start().setzi(2, records[0]).call(0, 9).setzi(2, records[1]).call(0, 9).halt();
    const std::uint32_t routines =
        kProgram + 4 * static_cast<std::uint32_t>(program.words().size());
    codegen::TileCode& code = program.code;
    codegen::TemplateExchanges exchanges;
    // False, true and no value stand for a tile that is inactive, one that is active and one whose
    // record decides. The address is noted before each emit, since emitting appends to the same
    // words and moves the end.
    for (const std::optional<bool> active :
         {std::optional(false), std::optional(true), std::optional<bool>()}) {
      const std::uint32_t at = kProgram + 4 * static_cast<std::uint32_t>(code.words.size());
      (active ? (*active ? exchanges.active : exchanges.inactive) : exchanges.from_record) = at;
      ASSERT_TRUE(codegen::emit_static_template_exchange(code, kBarrier, kProgram, active));
    }
    const std::uint32_t body = kProgram + 4 * static_cast<std::uint32_t>(code.words.size());
    ASSERT_TRUE(codegen::emit_static_template_body(
        code, plan, {{"nuv_stack_copy_u64", kCopyKernel}}, exchanges, kProgram));
    ASSERT_GT(body, routines);
    // Both calls of the body: words 3 and 5 of the program.
    const std::uint32_t call = 0x18000000 | 9 << 20 | body / 4;
    code.words[3] = call;
    code.words[5] = call;
    made.program(tile, program);
  };
  // Rows are passed in the order of the instances, not by role: tile 2 sends first and receives
  // second, tile 64 the other way round. The sources follow suit, own data for a send and the
  // landing address for a receive.
  lay_out_tile(ta, a_sends, a_receives, 0x60000, 0x50200);
  lay_out_tile(tb, b_receives, b_sends, 0x50100, 0x60040);
  made.put(ta, 0x60000, pattern(ta, 8));
  made.put(tb, 0x60040, pattern(tb, 8));

  EmulatedRun run(made.application(), {});
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_THAT(run.card.violations(), IsEmpty());
  EXPECT_TRUE(run.complete());
  EXPECT_EQ(sram_words(run.card, tb, 0x50100, 8), pattern(ta, 8));
  EXPECT_EQ(sram_words(run.card, ta, 0x50200, 8), pattern(tb, 8));
  EXPECT_EQ(sram_words(run.card, ta, 0x61000, 8), pattern(ta, 8));
  EXPECT_EQ(sram_words(run.card, ta, 0x61100, 8), pattern(tb, 8));
  EXPECT_EQ(sram_words(run.card, tb, 0x61000, 8), pattern(ta, 8));
  EXPECT_EQ(sram_words(run.card, tb, 0x61100, 8), pattern(tb, 8));
  // Two tiles, two instances each, one copy in each instance.
  EXPECT_EQ(run.card.emulation()->kernel_calls, 4u);
  EXPECT_THAT(run.card.poisoned_reads(), IsEmpty());
}

// A tile memory for running a kernel effect beside the card.
struct PlainMemory {
  // Keyed by byte address. Reading through operator[] makes a missing byte appear as zero, so
  // memory that was never written reads as zeros and no access is refused.
  std::map<std::uint32_t, std::uint8_t> bytes;

  static bool read(void* context, std::uint32_t address, std::span<std::uint8_t> out) {
    auto& memory = static_cast<PlainMemory*>(context)->bytes;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = memory[address + static_cast<std::uint32_t>(i)];
    return true;
  }
  static bool write(void* context, std::uint32_t address, std::span<const std::uint8_t> in) {
    auto& memory = static_cast<PlainMemory*>(context)->bytes;
    for (std::size_t i = 0; i < in.size(); ++i)
      memory[address + static_cast<std::uint32_t>(i)] = in[i];
    return true;
  }
  // The view carries a pointer to this object, so the object must outlive it and must not be moved
  // while it is in use.
  nuv_kernel_effects::Memory view() { return {this, read, write}; }
};

// Lowest byte first, the order in which the words are compared with tile memory: 0x11223344
// becomes 44 33 22 11.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t word : words) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
  }
  return bytes;
}

TEST(CardEmulationRuns, PairEachExchangeOfACompactRunWithItsKernel) {
  // Tile 64 sends a 16 x 16 FP16 block to tile 2 twice; tile 2's compact run accumulates, after
  // each exchange, that block times its own into its accumulator.
  constexpr std::uint32_t kGemm = 0x4C600, kTable = 0x61000, kRight = 0x62000,
                          kAccumulator = 0x63000;
  const std::pair<std::string, std::int64_t> sizes[] = {
      {"GEMM_INNER_BLOCK_DIMENSION", 16}, {"GEMM_OUTPUT_COLUMNS", 16}, {"GEMM_SMALL_ROWS", 16}};
  const std::uint16_t a = 1, b = 2;
  const std::uint32_t ta = physical(a), tb = physical(b);
  // 16 x 16 FP16 values of two bytes are 512 bytes, hence the 128 words here and the 512 bytes
  // compared at the end.
  const auto [b_sends, a_receives] = transfer(b, a, 128, 0x60000, 0x50100);
  HandMade made;
  for (std::uint16_t logical = 0; logical < 64; ++logical) {
    const std::uint32_t tile = physical(logical);
    made.put(tile, kPlans, stored(x::kInactiveRow));
    made.program(tile, Code().start().exchange(kPlans, false).exchange(kPlans, false).halt());
  }
  // The sender is no part of the compact run: it passes the two exchange steps with an ordinary
  // program and sends the same block from 0x60000 both times.
  made.put(tb, kPlans, stored(b_sends));
  made.program(tb, Code().start().exchange(kPlans, true).exchange(kPlans, true).halt());
  made.put(ta, kPlans, stored(a_receives));
  // Puts a description of the kernel where its code would be. The emulator takes the kernel's name
  // and sizes from it when the run calls this address.
  made.put(ta, kGemm, description("gemm_f16_accumulate_small_rows", sizes));
  // One entry for each pair of exchange and kernel, and the 2 in register 2 has to match their
  // number. Plans are word-aligned, which leaves the entry's lowest bit free to be set.
  const std::uint32_t table[] = {kPlans | 1, kPlans | 1};
  made.put(ta, kTable, table);
  made.program(ta, Code()
                       .start()
                       .setzi(2, 2)
                       .setzi(3, kTable)
                       .setzi(4, kAccumulator)
                       .setzi(5, 0x50100)
                       .setzi(6, kRight)
                       .setzi(7, kGemm)
                       .call(kComputeRun, 9)
                       .halt());
  // FP16 values 1/8 .. 16: small integers and eighths stay exact.
  std::vector<std::uint32_t> left(128), right(128);
  for (std::uint32_t i = 0; i < 128; ++i) {
    // Each word packs two FP16 values, the first in its low half. 0x3000 is 0.125 and 0x40 a
    // sixteenth of the mantissa's range, so i = 1 gives 0x3040 = 0.1328125 below and 0x3440 =
    // 0.265625 above, stored as 0x34403040.
    left[i] = (0x3000 + (i % 32) * 0x40) | (0x3400 + (i % 17) * 0x40) << 16;
    right[i] = (0x3800 + (i % 13) * 0x40) | (0x2C00 + (i % 7) * 0x40) << 16;
  }
  made.put(tb, 0x60000, left);
  made.put(ta, kRight, right);
  made.put(ta, kAccumulator, std::vector<std::uint32_t>(128, 0));

  EmulatedRun run(made.application(), {});
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_THAT(run.card.violations(), IsEmpty());
  EXPECT_TRUE(run.complete());
  EXPECT_EQ(run.card.emulation()->kernel_calls, 2u);
  EXPECT_EQ(run.card.emulation()->exchange_steps, 2u);

  // The same kernel twice, beside the card.
  PlainMemory memory;
  PlainMemory::write(&memory, 0x50100, bytes_of(left));
  PlainMemory::write(&memory, kRight, bytes_of(right));
  PlainMemory::write(&memory, kAccumulator, std::vector<std::uint8_t>(512, 0));
  nuv_kernel_effects::KernelBuild build{"gemm_f16_accumulate_small_rows",
                                        {sizes[0], sizes[1], sizes[2]}};
  // Twice, because the second call adds to what the first one left in the accumulator, as the
  // tile's run does after its second exchange.
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(nuv_kernel_effects::run_kernel(build, {kAccumulator, {0x50100, kRight}, {}},
                                               memory.view()));
  }
  std::vector<std::uint8_t> expected(512);
  PlainMemory::read(&memory, kAccumulator, expected);
  EXPECT_EQ(run.card.read_sram(ta, kAccumulator, 512), expected);
  // Keeps the comparison above from passing on two accumulators that were both left at zero.
  EXPECT_NE(expected, std::vector<std::uint8_t>(512, 0));
}

// --- What the machine refuses ---

TEST(CardEmulationFaults, StopTheRunWithTheCardsReason) {
  const std::uint32_t t0 = physical(0);
  // A marker followed by a text length of 0, which lies outside the 1 to 1024 bytes a description
  // may have.
  const std::uint32_t malformed[] = {nuv_kernel_effects::kDescriptionMarker, 0, 0};
  const struct {
    std::string name;
    std::function<void(HandMade&)> edit;
    std::string violation;
  } cases[] = {
      {"call into unwritten memory",
       [&](HandMade& m) { m.program(t0, Code().start().call(0x70000, 10)); },
       "tile 0 at 0x70000: jump into memory that holds no code"},
      {"call of a word that is neither code nor a description",
       [&](HandMade& m) {
         m.put(t0, 0x4C700, std::vector<std::uint32_t>{0});
         m.program(t0, Code().start().call(0x4C700, 10));
       },
       "tile 0 at 0x4c700: unknown word 0x00000000"},
      {"malformed description",
       [&](HandMade& m) {
         m.put(t0, 0x4C700, malformed);
         m.program(t0, Code().start().call(0x4C700, 10));
       },
       "tile 0 at 0x4c700: kernel description at 0x4c700: a text of 0 bytes, not 1 to 1024"},
      {"kernel without its build parameters",
       [&](HandMade& m) {
         m.put(t0, 0x4C700, description("gemm_f16_init_small_rows"));
         m.program(t0, Code().start().call(0x4C700, 10));
       },
       "tile 0 at 0x4c700: kernel gemm_f16_init_small_rows: "},
      {"endless loop", [&](HandMade& m) { m.program(t0, Code().start().call(kProgram + 8, 10)); },
       "tile 0 at 0x4d008: ran past 1000 words"},
      {"one tile at an exchange while the others halt",
       [&](HandMade& m) {
         m.put(t0, kPlans, stored(x::kInactiveRow));
         m.program(t0, Code().start().exchange(kPlans, false).halt());
       },
       "63 tiles halted while 1 wait at exchange step 0"},
  };
  // The cases change tile 0 alone; the other 63 keep the program HandMade gives them, which halts,
  // as the last case's count shows. The limit of 1000 words is low enough to end the endless loop
  // soon and high enough for the other cases to reach their own reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade made;
    c.edit(made);
    EmulatedRun run(made.application(), {}, {.word_limit = 1000});
    // ASSERT, because the next line indexes the first violation. HasSubstr lets a case give just
    // the start of a longer reason, as the one without build parameters does.
    ASSERT_EQ(run.card.violations().size(), 1u);
    EXPECT_THAT(run.card.violations()[0], HasSubstr(c.violation));
    EXPECT_THAT(run.error.value_or(""), HasSubstr("HSP register 0x3030"));
    EXPECT_FALSE(run.complete());
  }
}

TEST(CardEmulationFaults, LeaveAPackageWithASegmentPastTheTileMemoryToTheDriver) {
  HandMade made;
  nuv_package::Application app = made.application();
  // Moves the last segment of the first tile to end at 0xE7FF0 + 0x20 = 0xE8010. The package is
  // turned down before any tile runs, so the reason comes as a package error from the driver and
  // the card reports no violation.
  auto& segment = app.tiles.front().segments.back();
  segment.address = 0xE7FF0;
  segment.memory_size = 0x20;
  EmulatedRun run(app, {});
  EXPECT_EQ(run.error, "package error: invalid package: invalid segment on tile 0");
  EXPECT_THAT(run.card.violations(), IsEmpty());
  EXPECT_FALSE(run.complete());
}

}  // namespace
}  // namespace nuv_card
