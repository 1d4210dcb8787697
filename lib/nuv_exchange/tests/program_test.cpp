/*
 * Tests the operations that turn a planned row into a tile program: delaying it, patching
 * addresses and the sender id into it, clearing an address again, and joining rows in a
 * PlanProgramBuilder up to a common horizon. Rows are edited in place, so the tests work on copies
 * of shared constants and check that a refused edit leaves the copy as it was. The timing rule
 * behind the numbers is that an event with count n lasts n + 1 cycles, so kSender takes 140 + 1 =
 * 141.
 */
#include "nuv_exchange/program.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "nuv_exchange/timing.hpp"
#include "test_support.hpp"

namespace nuv_exchange {
namespace {

using testing::fails_with;

using testing::E;
using testing::pic;
using testing::R;
using testing::send;
using testing::xpic;

// The rows of a one-word transfer from logical 0 to logical 1 (physical 0 to 2).
constexpr Row kSender = {E, delay(139), send(0, 1), R};
// A record is a receiver row with one extra word in front: the index of the word that takes the
// sender id. Index 1 counts from the row after that front word is dropped, so it means xpic(112,
// 0) here.
constexpr Row kRecord = {1, E, xpic(112, 0), xpic(0, 1600), pic(50), delay(5), R};
constexpr Row kReceiver = {E, xpic(112, 2), xpic(0, 1600), pic(50), delay(5), R};

// A nonzero offset is inserted as one delay word straight after the first word, and the rest of
// the row moves up by one place.
TEST(OffsetPlan, DelaysTheRow) {
  struct Case {
    const char* name;
    Row row;
    std::uint32_t cycles;
    Row result;                    // when reason is null
    const char* reason = nullptr;  // the row must stay unchanged
  };
  // delay(n) lasts n + 1 cycles, so an offset of 10 becomes delay(9), and 0x80000 is the most that
  // one 19-bit delay can hold. The row also needs a free place: a return in word 7 moves to word
  // 8, the last one, while a return already in word 8 has nowhere to go. An offset of zero
  // succeeds before the row is looked at, which is why even the inactive row passes.
  const Case cases[] = {
      {"zero cycles test nothing", kInactiveRow, 0, kInactiveRow},
      {"ten cycles", kSender, 10, {E, delay(9), delay(139), send(0, 1), R}},
      {"largest offset", kSender, 0x80000, {E, delay(0x7FFFF), delay(139), send(0, 1), R}},
      {"return in word 7 still fits",
       {E, 1, 2, 3, 4, 5, 6, R},
       1,
       {E, delay(0), 1, 2, 3, 4, 5, 6, R}},
      {"too many cycles", kSender, 0x80001, {}, "plan offset range"},
      {"inactive row", kInactiveRow, 1, {}, "plan offset entry"},
      {"no return word", {E, delay(1), 0, 0, 0, 0, 0, 0, 0}, 1, {}, "plan offset return"},
      {"return in word 8", {E, 1, 2, 3, 4, 5, 6, 7, R}, 1, {}, "plan offset range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    const auto result = offset_plan(row, c.cycles);
    if (c.reason == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(row, c.result);
    } else {
      EXPECT_TRUE(fails_with(result, ExchangeError::schedule(c.reason)));
      EXPECT_EQ(row, c.row);
    }
  }
  Row delayed = kSender;
  ASSERT_TRUE(offset_plan(delayed, 10).has_value());
  // 10 inserted cycles + 140 for delay(139) + 1 for the send.
  EXPECT_EQ(plan_event_cycles(delayed), 151u);
}

TEST(PatchAddresses, SenderAndReceiver) {
  Row sender = kSender;
  ASSERT_TRUE(patch_sender_address(sender, 0x58000).has_value());
  // The send holds a word address from bit 3 up: 0x58000 / 4 = 0x16000, shifted to 0xB0000. The 18
  // bits end at byte address 0xFFFFC, so 0x100000 is refused below.
  EXPECT_EQ(sender[2], send(0, 1) | (0x58000u / 4) << 3);
  // Patching again replaces the address rather than or-ing into it.
  ASSERT_TRUE(patch_sender_address(sender, 0xFFFFC).has_value());
  EXPECT_EQ(sender[2], send(0, 1) | (0xFFFFCu / 4) << 3);

  // Only the first send carries the address; the continuation send follows it.
  Row long_sender = {E, delay(139), send(63, 1), send_off(0, 1, 0), R};
  ASSERT_TRUE(patch_sender_address(long_sender, 0x60000).has_value());
  EXPECT_EQ(long_sender[3], send_off(0, 1, 0));

  Row receiver = kReceiver;
  ASSERT_TRUE(patch_receiver_address(receiver, 0x50000).has_value());
  // The address goes into the first PIC event, here word 3, and the two xpic events before it are
  // passed over. 0x50000 / 4 = 0x14000.
  EXPECT_EQ(receiver[3], pic(50) | 0x14000);
  ASSERT_TRUE(patch_receiver_address(receiver, 0x58000 - 4).has_value());
  // The last word of the window is 0x57FFC / 4 = 0x15FFF, which is 0x14000 with the low 13 bits
  // full. The window therefore spans 0x2000 words, and its end 0x58000 is exclusive.
  EXPECT_EQ(receiver[3], pic(50) | 0x14000 | 0x1FFF);
  // Bits 13, 15 and 17 of the payload stay.
  Row flagged = {E, delay_pic(3, 1, 0x2A000 | 0x1FFF), R};
  ASSERT_TRUE(patch_receiver_address(flagged, 0x50010).has_value());
  // 0x50010 / 4 = 0x14004. The old low bits 0x1FFF must be cleared first, or the 4 would vanish in
  // them, while 0x2A000 passes through untouched.
  EXPECT_EQ(flagged[1], delay_pic(3, 1, 0x2A000 | 0x14000 | 4));

  struct Refusal {
    const char* name;
    bool sender;
    Row row;
    std::uint32_t address;
  };
  const Refusal refusals[] = {
      {"sender unaligned", true, kSender, 0x58002},
      {"sender beyond 18-bit word address", true, kSender, 0x100000},
      {"sender row without send", true, kReceiver, 0x58000},
      {"receiver below window", false, kReceiver, 0x4FFFC},
      {"receiver at window end", false, kReceiver, 0x58000},
      {"receiver unaligned", false, kReceiver, 0x50002},
      {"receiver row without PIC", false, kSender, 0x50000},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    const auto result =
        c.sender ? patch_sender_address(row, c.address) : patch_receiver_address(row, c.address);
    // A row that lacks the wanted instruction is reported with the address too, just like an
    // address out of range, so the error alone does not tell the two apart.
    EXPECT_TRUE(fails_with(result, ExchangeError::address(c.address)));
    EXPECT_EQ(row, c.row);
  }
}

TEST(FinalizePointReceiver, WritesTheSender) {
  // The result loses the leading index word, so it starts where an ordinary row starts.
  EXPECT_EQ(finalize_point_receiver(kRecord, 2), kReceiver);
  // The id replaces the low 13 bits only.
  Row patched_before = kRecord;
  // Word 2 of the record is word 1 of the finished row, because of the index word in front.
  patched_before[2] = xpic(112, 0x1FFF);
  EXPECT_EQ(finalize_point_receiver(patched_before, 8191)->at(1), xpic(112, 8191));

  Row bad_index = kRecord;
  // Once the index word is dropped, a nine-word record has places 0 to 7 left, so 8 is the first
  // index outside it. An id of 8192, one past what 13 bits hold, gives the same reason.
  bad_index[0] = 8;
  EXPECT_TRUE(fails_with(finalize_point_receiver(bad_index, 2),
                         ExchangeError::schedule("point receiver patch index")));
  EXPECT_TRUE(fails_with(finalize_point_receiver(kRecord, 8192),
                         ExchangeError::schedule("point receiver patch index")));
}

TEST(NormalizeSender, ClearsTheFirstSendAddress) {
  Row sender = kSender;
  ASSERT_TRUE(patch_sender_address(sender, 0x58000).has_value());
  // Saved before the call, since normalizing overwrites this word in the row.
  const std::uint32_t patched = sender[2];
  const auto found = normalize_sender_instruction(sender);
  ASSERT_TRUE(found.has_value());
  // The result pairs the position of the send with its word as it was before clearing, which is
  // enough to put the address back.
  EXPECT_EQ(found->first, 2u);
  EXPECT_EQ(found->second, patched);
  EXPECT_EQ(sender, kSender);

  Row receiver = kReceiver;
  // A row without a send yields an empty result and is not changed.
  EXPECT_FALSE(normalize_sender_instruction(receiver).has_value());
  EXPECT_EQ(receiver, kReceiver);
}

TEST(PlanProgramBuilder, SchedulesRowsWithinThePhase) {
  PlanProgramBuilder builder;
  // A new builder already holds the opening word but has used no cycles.
  EXPECT_EQ(builder.words, std::vector<std::uint32_t>{E});
  EXPECT_EQ(builder.event_cycles, 0u);

  ASSERT_TRUE(builder.append_scheduled_row(kSender).has_value());
  // The return word is left out, so a later row can be joined on. Only finish adds it.
  EXPECT_EQ(builder.words, (std::vector<std::uint32_t>{E, delay(139), send(0, 1)}));
  EXPECT_EQ(builder.event_cycles, 141u);

  // The same row again would start its send at cycle 140, inside the first one.
  PlanProgramBuilder overlapping = builder;
  EXPECT_TRUE(fails_with(overlapping.append_scheduled_row(kSender),
                         ExchangeError::schedule("overlapping tile exchange roles")));

  // Row times count from the start of the phase, not from the end of the previous row. The offset
  // row opens with delay(199), 200 cycles, of which 141 have passed, so it shrinks to delay(58),
  // 59 cycles. The total is 200 + 141 = 341.
  Row later = kSender;
  ASSERT_TRUE(offset_plan(later, 200).has_value());
  ASSERT_TRUE(builder.append_scheduled_row(later).has_value());
  EXPECT_EQ(builder.words, (std::vector<std::uint32_t>{E, delay(139), send(0, 1), delay(58),
                                                       delay(139), send(0, 1)}));
  EXPECT_EQ(builder.event_cycles, 341u);
}

TEST(PlanProgramBuilder, AppendRefusals) {
  // Already 141 cycles in. A row joined to it must open with a delay long enough to cover that
  // time, and the last three refusals depend on this.
  PlanProgramBuilder busy;
  ASSERT_TRUE(busy.append_scheduled_row(kSender).has_value());
  struct Case {
    const char* name;
    PlanProgramBuilder builder;
    Row row;
    const char* reason;
  };
  const Case cases[] = {
      {"inactive row", PlanProgramBuilder{}, kInactiveRow, "exchange row entry"},
      {"no return",
       PlanProgramBuilder{},
       {E, delay(3), 0, 0, 0, 0, 0, 0, 0},
       "exchange row return"},
      {"no timed event", busy, {E, kHostTargetSyncWord, R}, "exchange row has no timed event"},
      {"continuation send first",
       busy,
       {E, send_off(4095, 1, 0), R},
       "first scheduled event is not a delay"},
      {"overlap", busy, kSender, "overlapping tile exchange roles"},
  };
  for (const Case& c : cases) {
    // Appending changes the builder, so the shared case is copied.
    PlanProgramBuilder builder = c.builder;
    EXPECT_TRUE(fails_with(builder.append_scheduled_row(c.row), ExchangeError::schedule(c.reason)))
        << c.name;
  }
  // An idle tile takes a row that starts with a send as it is.
  PlanProgramBuilder empty;
  EXPECT_TRUE(empty.append_scheduled_row(Row{E, send(0, 1), delay(4), R}).has_value());
  // Only the words before the first return word are taken.
  PlanProgramBuilder trailing;
  ASSERT_TRUE(trailing.append_scheduled_row(Row{E, delay(3), R, delay(7), R, 9}).has_value());
  EXPECT_EQ(trailing.words, (std::vector<std::uint32_t>{E, delay(3)}));
  EXPECT_EQ(trailing.event_cycles, 4u);
}

TEST(PlanProgramBuilder, Finish) {
  // Hands out a fresh builder for each finish call. It uses EXPECT because the ASSERT macros
  // cannot be used in a function that returns a value.
  const auto built = [] {
    PlanProgramBuilder builder;
    EXPECT_TRUE(builder.append_scheduled_row(kSender).has_value());
    return builder;
  };
  // The horizon equals the cycles used, so no padding is added. For 150 the 9 idle cycles become
  // delay(8), and a horizon of 140 lies before the end of the send.
  EXPECT_EQ(built().finish(141), (std::vector<std::uint32_t>{E, delay(139), send(0, 1), R}));
  EXPECT_EQ(built().finish(150),
            (std::vector<std::uint32_t>{E, delay(139), send(0, 1), delay(8), R}));
  EXPECT_TRUE(fails_with(built().finish(140),
                         ExchangeError::schedule("plan horizon precedes tile events")));
  EXPECT_EQ(PlanProgramBuilder{}.finish(0), (std::vector<std::uint32_t>{E, R}));

  // One delay word pads at most 0x80000 cycles; a farther horizon is refused, not wrapped.
  const auto longest = built().finish(141 + 0x80000);
  ASSERT_TRUE(longest.has_value());
  // Word 3 is the padding, after the opening word, the delay and the send.
  EXPECT_EQ(longest->at(3), delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(*longest), 141u + 0x80000u);
  EXPECT_TRUE(fails_with(built().finish(141 + 0x80001),
                         ExchangeError::schedule("plan horizon padding overflow")));
  EXPECT_TRUE(fails_with(built().finish(0xFFFFFFFF),
                         ExchangeError::schedule("plan horizon padding overflow")));
}

}  // namespace
}  // namespace nuv_exchange
