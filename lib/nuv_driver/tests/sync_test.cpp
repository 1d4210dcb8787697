/*
 * Checks the two 16-bit synchronization marks, the polling waits and the replay of a configuration
 * image against the card's log and clock. A mark is written and read back at once, and a wait then
 * polls until the expected value shows or the deadline passes. A replay validates the image,
 * writes its entries in order while leaving out the two mark registers, and finally clears both
 * marks. The log proves the order of accesses and also that a refused request makes none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "card_fixture.hpp"
#include "nuv_driver/device.hpp"
#include "platform/log.hpp"

namespace nuv_driver {
namespace {

using namespace std::chrono_literals;
using testing::CardTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::outcome;

using SyncMarks = CardTest;
using ConfigurationReplay = CardTest;

// These two registers hold the marks. set_mark writes the first, and the neighbouring 0x3034 is
// refused as a mark register.
constexpr std::uint32_t kGs1 = 0x302C;
constexpr std::uint32_t kGs2 = 0x3030;

TEST_F(SyncMarks, WriteChecksTheMarkFirstThenTheRegister) {
  Device device = open_device();
  // The third case is wrong in both mark and register, and it gets the mark's message, which fixes
  // the order of the two checks.
  const struct {
    std::uint32_t offset;
    std::uint32_t mark;
    std::string outcome;
  } refused[] = {
      {kGs1, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
      {0x3034, 0x10000, "invalid device data: HSP mark out of range"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(outcome(device.write_sync_mark(c.offset, c.mark)), c.outcome);
  EXPECT_THAT(card.log_text(), IsEmpty());

  // 0xFFFF is the largest mark accepted. Each write is followed by a read of the same register.
  EXPECT_EQ(outcome(device.write_sync_mark(kGs2, 0xFFFF)), "ok");
  EXPECT_EQ(outcome(device.set_mark(3)), "ok");
  EXPECT_THAT(card.register_log(), ElementsAre("write 0x3030 0xffff", "read 0x3030 0xffff",
                                               "write 0x302c 0x3", "read 0x302c 0x3"));
}

TEST_F(SyncMarks, OnlyTheLowHalfCountsAndAZeroTimeoutStillReadsOnce) {
  Device device = open_device();
  // Bit 16 is set but the low half is 0, so the register counts as showing mark 0.
  card.set_register(kGs2, 0x00010000);
  EXPECT_EQ(outcome(device.wait_mark(kGs2, 0, 0s)), "ok");
  EXPECT_THAT(card.register_log(), ElementsAre("read 0x3030 0x10000"));

  card.clear_log();
  EXPECT_EQ(outcome(device.wait_mark(kGs2, 1, 0s)),
            "device timeout: HSP register 0x3030: expected 1, observed 0");
  // One clock read sets the deadline, the register is read, and the second clock read finds the
  // time used up. Testing the clock before the register would miss a mark that is already there.
  EXPECT_THAT(card.log_text(), ElementsAre("now", "read 0x3030 0x10000", "now"));

  // A mark above 16 bits can never show.
  card.clear_log();
  EXPECT_EQ(outcome(device.wait_mark(kGs2, 0x10000, 1ms)),
            "device timeout: HSP register 0x3030: expected 65536, observed 0");
  EXPECT_EQ(card.log().back().text(), "now");
}

TEST_F(SyncMarks, WaitsUntilTheCardConsumesTheMark) {
  Device device = open_device();
  // The count of 3 includes the read-back done by set_mark, so the wait itself sees the mark twice
  // before it reads zero.
  card.script_mark(kGs1, nuv_card::MarkScript::clears_after(3));
  nuv_platform::log::CaptureSink sink("nuv_driver=trace");
  ASSERT_EQ(outcome(device.set_mark(9)), "ok");
  ASSERT_EQ(outcome(device.wait_mark(kGs1, 0, 10s)), "ok");
  // The read-back sees the mark, then two polls, then the cleared register.
  EXPECT_THAT(card.register_log(),
              ElementsAre("write 0x302c 0x9", "read 0x302c 0x9", "read 0x302c 0x9",
                          "read 0x302c 0x9", "read 0x302c 0x0"));
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[0].message, "waiting for HSP mark");
  EXPECT_EQ(sink.events()[0].field("register"), "0x302c");
  EXPECT_EQ(sink.events()[0].field("expected"), "0");
  EXPECT_EQ(sink.events()[0].field("timeout_ms"), "10000");
  EXPECT_EQ(sink.events()[1].message, "observed HSP mark");
  EXPECT_EQ(sink.events()[1].field("register"), "0x302c");
  EXPECT_EQ(sink.events()[1].field("observed"), "0");
}

TEST_F(SyncMarks, AStuckMarkTimesOutAfterTheDeadlinePollingEvery100Microseconds) {
  Device device = open_device();
  card.script_mark(kGs1, nuv_card::MarkScript::never_clears());
  card.set_register(kGs1, 7);
  nuv_platform::log::CaptureSink sink("nuv_driver=trace");
  const std::uint64_t start = card.time_us();
  EXPECT_EQ(outcome(device.wait_mark(kGs1, 0, 10s)),
            "device timeout: HSP register 0x302c: expected 0, observed 7");
  const std::uint64_t elapsed = card.time_us() - start;
  // The wait may not give up early, and it may overrun by at most 200 microseconds, two polling
  // steps. The time comes from the card's own clock.
  EXPECT_GE(elapsed, 10'000'000u);
  EXPECT_LE(elapsed, 10'000'200u);

  // now (deadline), then read, now, sleep 100 ... until the last read's deadline test fails.
  const auto& log = card.log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].text(), "now");
  EXPECT_EQ(log[1].text(), "read 0x302c 0x7");
  EXPECT_EQ(log[log.size() - 2].text(), "read 0x302c 0x7");
  EXPECT_EQ(log.back().text(), "now");
  std::size_t reads = 0;
  // After the first "now" the log repeats in threes: read, now, sleep. The last round has no sleep
  // because its deadline test ends the wait.
  for (std::size_t i = 1; i + 1 < log.size(); i += 3) {
    EXPECT_EQ(log[i].text(), "read 0x302c 0x7");
    EXPECT_EQ(log[i + 1].text(), "now");
    if (i + 2 < log.size()) {
      EXPECT_EQ(log[i + 2].text(), "sleep 100");
    }
    ++reads;
  }
  // One opening "now" plus three entries for each read, less the missing last sleep, makes 3 *
  // reads. Two reads give now, read, now, sleep, read, now: six entries.
  EXPECT_EQ(log.size(), 3 * reads);
  // The "observed HSP mark" event belongs to success, so a timeout leaves the opening event alone.
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message, "waiting for HSP mark");
}

TEST_F(SyncMarks, AutoloaderWaitEndsWhenTheBusyBitClears) {
  Device device = open_device();
  // The busy bit 0x100 stays up for three reads, and the fourth returns 0x10003f, which ends the
  // wait.
  card.script_autoloader(3);
  ASSERT_EQ(outcome(device.write_config(0x2068, 0x10013F)), "ok");
  EXPECT_EQ(outcome(device.wait_autoloader(2s)), "ok");
  EXPECT_THAT(card.register_log(),
              ElementsAre("write 0x2068 0x10013f", "read 0x2068 0x10013f", "read 0x2068 0x10013f",
                          "read 0x2068 0x10013f", "read 0x2068 0x10003f"));

  // With no count the bit never drops. The bounds then match those of a stuck mark: not before two
  // seconds, and at most 200 microseconds after.
  card.script_autoloader(std::nullopt);
  ASSERT_EQ(outcome(device.write_config(0x2068, 0xB7F3F)), "ok");
  const std::uint64_t start = card.time_us();
  EXPECT_EQ(outcome(device.wait_autoloader(2s)), "device timeout: hardware autoloader");
  EXPECT_GE(card.time_us() - start, 2'000'000u);
  EXPECT_LE(card.time_us() - start, 2'000'200u);
}

// A configuration image: the magic, the count and the entries.
std::vector<std::uint8_t> image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries,
                                std::optional<std::uint32_t> count = std::nullopt) {
  // The header is 12 bytes, the 8-byte magic with its closing zero and a 4-byte count. Each entry
  // adds 8 bytes, an offset and a value, so two entries make 28 bytes.
  std::vector<std::uint8_t> bytes = {'N', 'U', 'V', 'C', 'F', 'G', '1', '\0'};
  const auto put = [&](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  };
  put(count.value_or(static_cast<std::uint32_t>(entries.size())));
  for (const auto& [offset, value] : entries) {
    put(offset);
    put(value);
  }
  return bytes;
}

// The final step of a successful replay: each mark is set to zero and read back before the next
// one is touched.
const std::vector<std::string> kClearMarks = {"write 0x302c 0x0", "read 0x302c 0x0",
                                              "write 0x3030 0x0", "read 0x3030 0x0"};

TEST_F(ConfigurationReplay, AnEmptyImageOnlyClearsTheMarks) {
  Device device = open_device();
  nuv_platform::log::CaptureSink sink("nuv_driver=debug");
  ASSERT_EQ(outcome(device.replay_configuration(image({}))), "ok");
  EXPECT_EQ(card.register_log(), kClearMarks);
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[0].message, "replaying device configuration");
  EXPECT_EQ(sink.events()[0].field("register_writes"), "0");
  EXPECT_EQ(sink.events()[1].message, "discarded captured HSP protocol writes");
  EXPECT_EQ(sink.events()[1].field("skipped_host_sync_writes"), "0");
}

TEST_F(ConfigurationReplay, WritesEntriesInOrderAndSkipsCapturedMarks) {
  Device device = open_device();
  nuv_platform::log::CaptureSink sink("nuv_driver=debug");
  // The entries for the two mark registers are dropped, while 0x3034 next to them is written like
  // any other. Offset 0x100 occurs twice and both writes must be made, in order, because the
  // entries are not merged.
  ASSERT_EQ(outcome(device.replay_configuration(
                image({{0x100, 1}, {kGs1, 5}, {0x3034, 7}, {kGs2, 9}, {0x100, 3}}))),
            "ok");
  std::vector<std::string> expected = {"write 0x100 0x1", "write 0x3034 0x7", "write 0x100 0x3"};
  expected.insert(expected.end(), kClearMarks.begin(), kClearMarks.end());
  EXPECT_EQ(card.register_log(), expected);
  // The announced count covers all five entries, including the two that are then skipped.
  EXPECT_EQ(sink.events()[0].field("register_writes"), "5");
  EXPECT_EQ(sink.events().back().field("skipped_host_sync_writes"), "2");
}

TEST_F(ConfigurationReplay, RefusesABadImageBeforeAnyWrite) {
  Device device = open_device();
  const auto two = image({{0x100, 1}, {0x104, 2}});
  // The full image is 28 bytes, so 27 and 29 are size errors. 11 bytes do not even hold the
  // 12-byte header, so they fail as a bad image, as does an empty one.
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {std::vector(two.begin(), two.end() - 1), "bad configuration image size"},
      {[&] {
         auto longer = two;
         longer.push_back(0);
         return longer;
       }(),
       "bad configuration image size"},
      {std::vector(two.begin(), two.begin() + 11), "bad configuration image"},
      {{}, "bad configuration image"},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    auto altered = two;
    // Flipping one bit in each of the 8 magic bytes in turn shows that all of them are compared,
    // the closing zero included.
    altered[i] ^= 0x20;
    cases.emplace_back(altered, "bad configuration image");
  }
  for (const auto& [bytes, text] : cases) {
    nuv_platform::log::CaptureSink sink("nuv_driver=debug");
    EXPECT_EQ(outcome(device.replay_configuration(bytes)), "invalid device data: " + text)
        << bytes.size() << " bytes";
    // The size is checked after the count is announced; the magic before.
    if (text == "bad configuration image size") {
      ASSERT_EQ(sink.events().size(), 1u);
      EXPECT_EQ(sink.events()[0].field("register_writes"), "2");
    } else {
      EXPECT_THAT(sink.events(), IsEmpty());
    }
  }
  EXPECT_THAT(card.log_text(), IsEmpty());
}

TEST_F(ConfigurationReplay, StopsAtAnInvalidOffsetWithEarlierWritesDone) {
  Device device = open_device();
  // Offsets are checked as the entries are reached, not in advance. The two writes before 0x80000
  // are not undone, the two after it are not made, and the marks are not cleared.
  EXPECT_EQ(outcome(device.replay_configuration(
                image({{0x100, 1}, {0x104, 2}, {0x80000, 3}, {0x108, 4}, {0x10C, 5}}))),
            "invalid device data: configuration offset 0x80000");
  EXPECT_THAT(card.register_log(), ElementsAre("write 0x100 0x1", "write 0x104 0x2"));
}

TEST_F(ConfigurationReplay, MarksThatDoNotClearFailTheReplay) {
  Device device = open_device();
  // The read-back still shows 5 after zero was written, so the replay stops there and does not
  // touch the second mark register.
  card.script_mark(kGs1, nuv_card::MarkScript::always_shows(5));
  EXPECT_EQ(outcome(device.replay_configuration(image({}))),
            "invalid device data: HSP register 0x302c did not clear: observed 5");
  EXPECT_THAT(card.register_log(), ElementsAre("write 0x302c 0x0", "read 0x302c 0x5"));

  // The first register must behave normally again, or the second replay would fail on it before
  // reaching the other one.
  card.script_mark(kGs1, nuv_card::MarkScript{});
  card.script_mark(kGs2,
                   nuv_card::MarkScript::always_shows(0xFFFF0000));  // only the mark bits count
  card.clear_log();
  EXPECT_EQ(outcome(device.replay_configuration(image({}))), "ok");
}

TEST_F(ConfigurationReplay, ReadU32IsLittleEndianAndBoundsChecked) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(read_u32(bytes, 0), 0x04030201u);
  EXPECT_EQ(read_u32(bytes, 1), 0x05040302u);
  // Four bytes from offset 2 would end one past the data, and offset 6 lies beyond it. For
  // SIZE_MAX - 1, adding 4 wraps round to 2, so a bounds check built on that sum would wrongly
  // accept it.
  for (const std::size_t offset : {std::size_t{2}, std::size_t{6}, SIZE_MAX - 1}) {
    EXPECT_EQ(outcome(read_u32(bytes, offset)), "invalid device data: truncated data") << offset;
  }
}

}  // namespace
}  // namespace nuv_driver
