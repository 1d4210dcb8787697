/*
 * Tests how a Topology assembles sender and receiver rows for point-to-point and multicast
 * transfers. Literal rows pin the layout at the counts where it changes, and a sweep over the
 * permitted counts then compares the cycles of the rows with closed formulas. Further tests fix
 * the order in which bad arguments are reported, the debug events a successful call logs, and the
 * limit on physical ids. Calls take logical tile numbers, while the timing functions and the ids
 * inside the rows are physical.
 */
#include "nuv_exchange/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "nuv_exchange/program.hpp"
#include "nuv_exchange/timing.hpp"
#include "platform/log.hpp"
#include "test_support.hpp"

namespace nuv_exchange {
namespace {

namespace log = nuv_platform::log;
using testing::fails_with;

using testing::E;
using testing::pic;
using testing::R;
using testing::send;
using testing::soff;
using testing::xpic;

// gtest builds a new fixture for each test, so they share no state. This topology accepts logical
// tiles 0 to 1471, and 1472 is the first one refused.
class RowsTest : public ::testing::Test {
 protected:
  const Topology topology = Topology::k350();
};

TEST_F(RowsTest, PointToPointRows) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    Row sender_row;
    // Still a record: patch index in front and sender id 0. finalize_point_receiver turns it into
    // a row that can run.
    Row receiver_record;
  };
  // The sender waits 111 minus the mux time, so -28 gives delay(139). A send covers at most 64
  // words and a continuation takes the rest: 4148 = 64 + 4084 becomes send(63), soff(4083). On the
  // receiver, up to 51 words xpic(count - 1) precedes a shrinking pic. From 52 on the pic comes
  // first, and from 53 the following xpic holds count - 53. At 4148 that is 4095, the most its 12
  // bits can carry, so no longer transfer fits.
  const Case cases[] = {
      // Logical 0 -> 1 is physical 0 -> 2: direction 1, mux time -28, sender delay 139, phase 0.
      {0,
       1,
       1,
       {E, delay(139), send(0, 1), R},
       {1, E, xpic(112, 0), xpic(0, 1600), pic(50), delay(5), R}},
      {0,
       1,
       51,
       {E, delay(139), send(50, 1), R},
       {1, E, xpic(112, 0), xpic(50, 1600), pic(0), delay(55), R}},
      {0,
       1,
       52,
       {E, delay(139), send(51, 1), R},
       {1, E, xpic(112, 0), pic(50), xpic(0, 1600), delay(56), R}},
      {0,
       1,
       53,
       {E, delay(139), send(52, 1), R},
       {1, E, xpic(112, 0), pic(51), xpic(0, 1600), delay(56), R}},
      {0,
       1,
       64,
       {E, delay(139), send(63, 1), R},
       {1, E, xpic(112, 0), pic(51), xpic(11, 1600), delay(56), R}},
      {0,
       1,
       65,
       {E, delay(139), send(63, 1), soff(0, 1), R},
       {1, E, xpic(112, 0), pic(51), xpic(12, 1600), delay(56), R}},
      {0,
       1,
       4148,
       {E, delay(139), send(63, 1), soff(4083, 1), R},
       {1, E, xpic(112, 0), pic(51), xpic(4095, 1600), delay(56), R}},
      // Logical 0 -> 2 is physical 0 -> 64 (row 1): phase 2, mux time -31, sender delay 142.
      {0,
       2,
       1,
       {E, delay(142), send(0, 1), R},
       {1, E, xpic(112, 0), xpic(0, 1600), pic(52), delay(5), R}},
      // Logical 780 -> 0: mux time 112, sender delay -1, so no leading delay.
      {780,
       0,
       1,
       {E, send(0, 2), delay(4), R},
       {1, E, xpic(112, 0), xpic(0, 1600), pic(50), delay(5), R}},
      {780, 0, 7, {E, send(6, 2), R}, {1, E, xpic(112, 0), xpic(6, 1600), pic(44), delay(11), R}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " -> " << c.receiver << " x" << c.count);
    const auto plan = topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error().debug();
    EXPECT_EQ(plan->sender, c.sender_row);
    EXPECT_EQ(plan->receiver, c.receiver_record);
  }
  // The sender with no leading delay still spans six cycles.
  EXPECT_EQ(plan_event_cycles(topology.point_to_point(780, 0, 1)->sender), 6u);
}

TEST_F(RowsTest, PointToPointRefusals) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // The order of the checks is count, equal endpoints, then range: 1472 to itself is reported as a
  // duplicate, not as a bad tile.
  const Case cases[] = {
      {0, 1, 0, ExchangeError::count(0)},         {0, 1, 4149, ExchangeError::count(4149)},
      {5, 5, 0, ExchangeError::count(0)},  // the count is checked before the endpoints
      {5, 5, 1, ExchangeError::duplicate_tile()}, {1472, 5, 1, ExchangeError::tile(1472)},
      {5, 1472, 1, ExchangeError::tile(1472)},    {1472, 1472, 1, ExchangeError::duplicate_tile()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(topology.point_to_point(c.sender, c.receiver, c.count), c.error))
        << c.sender << " -> " << c.receiver << " x" << c.count;
  }
}

TEST_F(RowsTest, MulticastRows) {
  // Equals 0x50000 / 4, the value patch_receiver_address writes for the start of its window.
  constexpr std::uint32_t L = 0x14000;  // landing bits of every multicast PIC event
  struct Case {
    const char* name;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    Row sender;
    std::vector<Row> rows;
  };
  // The send starts when the slowest path allows it. From tile 0 the mux times are -28 to tile 1
  // and -31 to tile 2, so the start is cycle 31, delay(30). Tile 1 then listens after 31 - 28 = 3
  // cycles, xpic(3), and tile 2 after 0. An offset of 5 moves all three by 5. With several
  // receivers the first send uses direction 3, while a single receiver gets its own direction,
  // though a continuation still uses 3. The sender id is already in these rows, so they need no
  // finalize step.
  const Case cases[] = {
      {"two receivers, one word",
       {1, 2},
       1,
       0,
       {E, delay(30), send(0, 3), R},
       {{E, xpic(3, 0), pic(51) | L, delay(5), R}, {E, xpic(0, 0), pic(53) | L, delay(5), R}}},
      {"two receivers, 100 words, offset 5",
       {1, 2},
       100,
       5,
       {E, delay(35), send(63, 3), soff(35, 3), R},
       {{E, xpic(8, 0), pic(51) | L, xpic(47, 1600), delay(56), R},
        {E, xpic(5, 0), pic(53) | L, xpic(47, 1600), delay(56), R}}},
      {"single receiver sends its first part directed",
       {1},
       100,
       0,
       {E, delay(27), send(63, 1), soff(35, 3), R},
       {{E, xpic(0, 0), pic(51) | L, xpic(47, 1600), delay(56), R}}},
      {"two to fifty-one words",
       {2},
       2,
       0,
       {E, delay(30), send(1, 1), R},
       {{E, xpic(0, 0), xpic(1, 1600), pic(51) | L, delay(6), R}}},
      {"fifty-two words",
       {1},
       52,
       0,
       {E, delay(27), send(51, 1), R},
       {{E, xpic(0, 0), pic(50) | L, xpic(0, 1600), delay(56), R}}},
      {"sender id in the listening event, no leading delay",
       {0},
       1,
       0,
       {E, send(0, 2), delay(4), R},
       {{E, xpic(112, 1440), pic(51) | L, delay(5), R}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tile 0 cannot send to itself, so the case that receives on tile 0 takes 780 as its sender.
    const std::uint16_t sender = c.receivers == std::vector<std::uint16_t>{0} ? 780 : 0;
    const auto plan = topology.multicast(sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(plan.has_value()) << plan.error().debug();
    EXPECT_EQ(plan->sender, c.sender);
    EXPECT_EQ(plan->receivers, c.rows);
  }
}

TEST_F(RowsTest, MulticastRefusals) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    ExchangeError error;
  };
  // The first case is wrong in three ways and must report the count. A bad sender is named by its
  // id, but a bad receiver only gives the receiver set error. The start cycle may reach 4095: the
  // slowest path needs 31, so an offset of 4065 lands on 4096 and is refused. An offset of
  // 0xFFFFFFFF plus 31 would wrap to 30 in 32 bits and must not pass as a small start. For 780 to
  // 0 the start fits, but reception comes 112 cycles later, at 3984 + 112 = 4096.
  const Case cases[] = {
      {"count first", 1472, {}, 0, 0, ExchangeError::count(0)},
      {"count too big", 0, {1}, 4149, 0, ExchangeError::count(4149)},
      {"bad sender", 1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {"empty", 0, {}, 1, 0, ExchangeError::receiver_set()},
      {"sender among receivers", 0, {1, 0}, 1, 0, ExchangeError::receiver_set()},
      {"receiver twice", 0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {"receiver out of range", 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {"largest offset", 0, {1, 2}, 1, 4096 - 31, ExchangeError::schedule("multicast start cycle")},
      {"offset wraps", 0, {1, 2}, 1, 0xFFFFFFFF, ExchangeError::schedule("multicast start cycle")},
      {"late receiver", 780, {0}, 1, 3984, ExchangeError::schedule("multicast receive cycle")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(topology.multicast(c.sender, c.receivers, c.count, c.offset), c.error))
        << c.name;
  }
  // One cycle earlier both fit.
  EXPECT_TRUE(topology.multicast(0, std::vector<std::uint16_t>{1, 2}, 1, 4095 - 31).has_value());
  // Reception falls on 3983 + 112 = 4095, the largest count an xpic event holds.
  EXPECT_TRUE(topology.multicast(780, std::vector<std::uint16_t>{0}, 1, 3983).has_value());
}

// The rows are built from closed-form cycle counts; the timing model must agree with them for
// every count and a spread of tile pairs.
TEST_F(RowsTest, RowCyclesMatchTheirFormulas) {
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
      {0, 1}, {1, 0}, {0, 2}, {780, 0}, {0, 1471}, {1471, 0}, {45, 46}, {735, 736}, {1000, 17},
  };
  for (const auto& [s, r] : pairs) {
    // time_to_mux works on physical tiles, so the logical pair is translated first.
    const std::uint16_t sender = *topology.physical(s);
    const std::uint16_t receiver = *topology.physical(r);
    // Signed, because the delay can drop below zero: 780 to 0 gives 111 - 112 = -1.
    const std::int64_t sender_delay = 111 - std::int64_t{time_to_mux(sender, receiver)};
    // Integer division first, so the 64 tiles of a row share one phase: physical 2 gives 0 and
    // physical 64 gives 2.
    const std::uint32_t phase = receiver / 64 * 2;
    const std::vector<std::uint16_t> single{r};
    // A negative mux time pushes the start back by its size, a positive one does not. The 7 is the
    // schedule offset passed to multicast below.
    const std::int64_t start =
        std::max(-std::int64_t{time_to_mux(sender, receiver)}, std::int64_t{0}) + 7;
    // ASSERT is used inside the loop so that a broken formula stops at its first count instead of
    // printing thousands of failures.
    for (std::uint32_t count = 1; count <= kMaxExchangeWords; ++count) {
      const auto plan = topology.point_to_point(s, r, count);
      ASSERT_TRUE(plan.has_value());
      const auto row = finalize_point_receiver(plan->receiver, sender);
      ASSERT_TRUE(row.has_value());
      // Delay, then one cycle per word, with a floor of 6 because short senders are padded. For 0
      // to 1 with one word this is 139 + 1 + 1 = 141.
      ASSERT_EQ(*plan_event_cycles(plan->sender),
                std::max<std::int64_t>(sender_delay + 1 + count, 6))
          << s << " -> " << r << " x" << count;
      // For 0 to 1 with one word: xpic 113 + xpic 1 + pic 51 + delay 6 = 171, which is 170 + 0 +
      // 1.
      ASSERT_EQ(*plan_event_cycles(*row), 170 + phase + count) << s << " -> " << r << " x" << count;

      const auto multicast = topology.multicast(s, single, count, 7);
      ASSERT_TRUE(multicast.has_value());
      ASSERT_EQ(*plan_event_cycles(multicast->sender), std::max<std::int64_t>(start + count, 6));
      // The cycle at which the receiver begins to listen: for 0 to 1 the start is 28 + 7 = 35,
      // less 28, so 7.
      const std::int64_t receive = time_to_mux(sender, receiver) + start;
      ASSERT_EQ(*plan_event_cycles(multicast->receivers[0]), receive + 58 + phase + count)
          << s << " -> " << r << " x" << count;
    }
  }
}

TEST_F(RowsTest, DebugEvents) {
  // The sink has to exist before the calls, since it can only collect events logged while it is in
  // place.
  log::CaptureSink capture("nuv_exchange=debug");
  ASSERT_TRUE(topology.point_to_point(0, 1, 52).has_value());
  ASSERT_TRUE(topology.multicast(0, std::vector<std::uint16_t>{1, 2}, 100, 5).has_value());
  ASSERT_FALSE(topology.point_to_point(0, 0, 1).has_value());  // failures log nothing
  ASSERT_FALSE(topology.multicast(0, std::vector<std::uint16_t>{}, 1, 0).has_value());
  // Must hold before the events are indexed below. It also proves that the two refused calls added
  // nothing.
  ASSERT_EQ(capture.events().size(), 2u);

  const auto& p2p = capture.events()[0];
  EXPECT_EQ(p2p.level, log::Level::Debug);
  EXPECT_EQ(p2p.target, "nuv_exchange");
  EXPECT_EQ(p2p.message, "assembled point-to-point exchange");
  // Compared as an ordered list of strings, so renaming, reordering or reformatting a field fails
  // here.
  const std::vector<std::pair<std::string, std::string>> p2p_fields = {
      {"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "52"}};
  EXPECT_EQ(p2p.fields, p2p_fields);

  const auto& multicast = capture.events()[1];
  EXPECT_EQ(multicast.message, "assembled multicast exchange");
  const std::vector<std::pair<std::string, std::string>> multicast_fields = {
      {"sender_logical", "0"},
      {"receiver_logical", "[1, 2]"},
      {"count", "100"},
      {"schedule_offset", "5"}};
  EXPECT_EQ(multicast.fields, multicast_fields);
}

TEST_F(RowsTest, NoEventsAboveDebug) {
  // The same calls as above succeed, but the info filter drops their debug events.
  log::CaptureSink capture("nuv_exchange=info");
  ASSERT_TRUE(topology.point_to_point(0, 1, 1).has_value());
  ASSERT_TRUE(topology.multicast(0, std::vector<std::uint16_t>{1, 2}, 1, 0).has_value());
  EXPECT_TRUE(capture.events().empty());
}

// A row names tiles through 11-bit fields; a topology whose ids do not fit them is refused
// rather than encoded with a truncated id.
TEST(Rows, PhysicalIdsBeyondTheFabricFields) {
  // Logical tile 2 maps to physical 2048, the first id that needs a twelfth bit. Tiles 0 and 1
  // fit.
  const Topology wide{{0, 2, 2048}};
  EXPECT_TRUE(wide.point_to_point(0, 1, 1).has_value());
  // The error carries the logical number 2 that the caller passed, not the physical id 2048.
  EXPECT_TRUE(fails_with(wide.point_to_point(0, 2, 1), ExchangeError::tile(2)));
  EXPECT_TRUE(fails_with(wide.point_to_point(2, 0, 1), ExchangeError::tile(2)));
  EXPECT_TRUE(
      fails_with(wide.multicast(2, std::vector<std::uint16_t>{0}, 1, 0), ExchangeError::tile(2)));
  // A receiver with an oversized id is treated like any other bad receiver, without naming it.
  EXPECT_TRUE(fails_with(wide.multicast(0, std::vector<std::uint16_t>{1, 2}, 1, 0),
                         ExchangeError::receiver_set()));
}

TEST(Rows, InactiveRow) {
  // The first word is what sans(0) builds, not the word that opens a scheduled row, so offset_plan
  // with a nonzero offset and append_scheduled_row refuse this row at its entry.
  const Row expected = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(kInactiveRow, expected);
}

}  // namespace
}  // namespace nuv_exchange
