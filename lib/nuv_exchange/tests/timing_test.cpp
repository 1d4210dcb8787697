/*
 * Pins the fabric timing model to fixed numbers: chosen tile pairs, the extremes over the whole
 * K350 card, and the cycle field of instruction words. The pair tests put physical ids through the
 * displacement and mux time functions; the word tests read an advance, rewrite it and sum it over
 * a row. The tests share no state, and a trace or streamed name tells which table case failed.
 */
#include "nuv_exchange/timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/topology.hpp"
#include "test_support.hpp"

namespace nuv_exchange {
namespace {

using testing::fails_with;

// The pair 100 to 900 crosses between the halves: source column 9 folds to 6 and parity 0 moves
// the mux position to 7, so the displacement is (1 - 7) * 6 + 1 = -35. Its mux time is then 10 +
// 24 + 15 - 4 - 26 + 35 - 34 = 20.
TEST(Timing, WorkedPairs) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  };
  const Case cases[] = {
      {0, 2, 2, 1, -28},
      {2, 0, 1, 1, -29},
      {0, 64, 1, 1, -31},
      {100, 900, -35, 2, 20},
      // Row 22, column 8, block parity 0, both lanes, to tile 0: the latest mux of the card.
      {22 * 64 + 32, 0, -47, 2, 112},
      {22 * 64 + 34, 0, -47, 2, 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux_time);
  }
}

// Every ordered pair of distinct K350 tiles: the displacement (a multiple of 6 plus a side term
// of 1, 2, 4 or 5) is never 0 and stays in -47..=47,
// the mux time stays in -78..=112, and 112 occurs only for the two row-22 column-8 parity-0 tiles
// sending to tile 0.
TEST(Timing, SweepOfAllK350Pairs) {
  const Topology topology = Topology::k350();
  // Starting the extremes at 0 hides nothing, because the expected minima are negative and the
  // expected maxima positive.
  std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
  std::size_t zero_displacements = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> latest;
  for (const std::uint16_t s : topology.logical_to_physical) {
    for (const std::uint16_t d : topology.logical_to_physical) {
      if (s == d) continue;
      const std::int32_t displacement = route_displacement(s, d);
      const std::int32_t mux = time_to_mux(s, d);
      zero_displacements += displacement == 0;
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      if (mux == 112) latest.emplace_back(s, d);
    }
  }
  EXPECT_EQ(zero_displacements, 0u);
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  // Tile 1 to tile 1412 reaches this minimum: parity 1 puts the mux position on the destination's
  // folded column 1, so the displacement is 1, and the sum is 2 + 0 + 1 - 4 - 44 + 1 - 34 = -78.
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  // Pairs are collected in logical order, so they are sorted by physical id to match the list
  // below.
  std::ranges::sort(latest);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{22 * 64 + 32, 0},
                                                                         {22 * 64 + 34, 0}};
  EXPECT_EQ(latest, expected);
}

// Cycle fields store one less than the advance, hence 1 for delay(0) and 128 for a PIC field of
// 127. The flag and payload bits set in the first PIC case must not leak into its count.
TEST(Timing, InstructionAdvance) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t advance;
  };
  const Case cases[] = {
      {"entry", kEntryWord, 0},
      {"return", kReturnWord, 0},
      {"host sync", kHostXreqSyncWord, 0},
      {"sans", sans(0), 0},
      {"setzi", setzi_m(8, 1), 0},
      {"delay(0)", delay(0), 1},
      {"largest delay", delay(0x7FFFF), 524288},
      {"pic", delay_pic(9, 1, 0x3FFFF), 10},
      {"largest pic", delay_pic(127, 0, 0), 128},
      {"xpic", delay_xpic(112, 0, 1600), 113},
      {"largest xpic", delay_xpic(4095, 0, 0), 4096},
      {"send of 64 words", 0x78000000u | 63u << 21 | 1, 64},
      {"send of 1 word", 0x78000001u, 1},
      {"send_off(4095)", send_off(4095, 3, 0), 4096},
      {"send_off(0)", send_off(0, 3, 0), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(instruction_advance(c.word), c.advance) << c.name;
}

// Each limit is tried on both sides: PIC takes 128 and refuses 129, delay takes 0x80000 and
// refuses 0x80001, XPIC takes 4096 and refuses 4097.
TEST(Timing, SetInstructionAdvance) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t result;          // when reason is null
    const char* reason = nullptr;  // the word must stay unchanged
  };
  const Case cases[] = {
      {"pic to 128", delay_pic(9, 0, 0), 128, delay_pic(127, 0, 0)},
      {"pic keeps flag and payload", delay_pic(9, 1, 0x14005), 3, delay_pic(2, 1, 0x14005)},
      {"pic 129", delay_pic(9, 0, 0), 129, 0, "PIC delay advance overflow"},
      {"delay to 1", delay(139), 1, delay(0)},
      {"delay to largest", delay(0), 0x80000, delay(0x7FFFF)},
      {"delay too long", delay(0), 0x80001, 0, "delay advance overflow"},
      {"xpic keeps mux", delay_xpic(112, 1, 1600), 4096, delay_xpic(4095, 1, 1600)},
      {"xpic too long", delay_xpic(0, 0, 0), 4097, 0, "XPIC delay advance overflow"},
      {"send", 0x78000001u, 5, 0, "first scheduled event is not a delay"},
      {"entry", kEntryWord, 5, 0, "first scheduled event is not a delay"},
      {"zero advance", delay(3), 0, 0, "zero event advance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call rewrites its argument in place, so it gets a copy and the case keeps the original
    // for the unchanged check.
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.reason == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(word, c.result);
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      EXPECT_TRUE(fails_with(result, ExchangeError::schedule(c.reason)));
      EXPECT_EQ(word, c.word);
    }
  }
}

TEST(Timing, PlanEventCycles) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  // The sender row of a one-word transfer from physical 0 to 2.
  const std::array<std::uint32_t, 9> sender = {kEntryWord, delay(139), 0x78000001u, kReturnWord};
  // The delay gives 140 cycles and the send 1; the entry and return words and the five zero-filled
  // array elements must add nothing.
  EXPECT_EQ(plan_event_cycles(sender), 141u);
  // 8192 words of 524288 cycles sum to exactly 2^32: one past the largest count.
  const std::vector<std::uint32_t> full(8191, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(full), 0xFFF80000u);
  std::vector<std::uint32_t> over = full;
  over.push_back(delay(0x7FFFF));
  EXPECT_TRUE(
      fails_with(plan_event_cycles(over), ExchangeError::schedule("plan event horizon overflow")));
  // 0xFFF80000 plus 0x7FFFF is the largest 32-bit count, so a sum that just fits must still
  // succeed.
  std::vector<std::uint32_t> exact = full;
  exact.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(exact), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace nuv_exchange
