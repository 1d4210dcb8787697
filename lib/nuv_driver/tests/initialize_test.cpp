/*
 * Runs device.initialize() and device.mailbox() against the CardTest card, which logs each ioctl
 * and can be told to answer or fail in a chosen way. The tests compare that log with one expected
 * sequence, whole after success and cut short after a refusal or an error. The outcome text then
 * shows which step stopped the run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "nuv_driver/device.hpp"
#include "platform/log.hpp"

namespace nuv_driver {
namespace {

using testing::CardTest;
using ::testing::ElementsAre;
using testing::outcome;

using DeviceInitialize = CardTest;

// The order is part of the contract. Tests also pick entries by position: index 1 is the mailbox,
// index 5 the secondary identity, and a prefix of the list describes a run that stopped early.
const std::vector<std::string> kSequence = {
    "ioctl 0xed22 0", "ioctl 0xc008ed1f *", "ioctl 0xed23 0",
    "ioctl 0xed24 0", "ioctl 0x4004ed2d 0", "ioctl 0x4008ed2f *",
};

// Lowest byte first, so 0x4078020E becomes 0E 02 78 40.
std::vector<std::uint8_t> little_endian_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

TEST_F(DeviceInitialize, ResetsThroughTheMailboxWithMonitoringStopped) {
  Device device = open_device();
  nuv_platform::log::CaptureSink sink("info");
  ASSERT_EQ(outcome(device.initialize()), "ok");
  EXPECT_EQ(card.log_text(), kSequence);
  // The mailbox argument, then the request at `sent`.
  const auto& mailbox = card.log()[1].reads;
  ASSERT_EQ(mailbox.size(), 2u);
  EXPECT_EQ(mailbox[1], little_endian_words({0x4078020E, 0, 0, 0, 0}));
  // The secondary identity: the 8 bytes its request declares, all zero.
  EXPECT_THAT(card.log()[5].reads, ElementsAre(std::vector<std::uint8_t>(8, 0)));
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[0].message, "initializing NUV device");
  EXPECT_EQ(sink.events()[1].message, "NUV device initialized");
}

TEST_F(DeviceInitialize, MailboxReturnsTheReplyTheKernelDriverWrote) {
  Device device = open_device();
  card.set_mailbox_reply({0x4078020E, 1, 2, 3, 0xFFFFFFFF});
  const auto reply = device.mailbox(MailboxMessage{{0x4078020E, 0, 0, 0, 0}});
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->words, ElementsAre(0x4078020E, 1, 2, 3, 0xFFFFFFFF));
}

TEST_F(DeviceInitialize, OnlyTheUpperHalfOfTheReplyCounts) {
  // The upper 16 bits must be 0x4078. 0x4078FFFF passes whatever its low half holds, while
  // 0x0078020E fails although its low half matches the request.
  const struct {
    std::uint32_t first_word;
    std::string outcome;
  } cases[] = {
      {0x4078020E, "ok"},
      {0x40780000, "ok"},
      {0x4078FFFF, "ok"},
      {0x40790000, "invalid device data: unexpected ZCU reset response"},
      {0x00000000, "invalid device data: unexpected ZCU reset response"},
      {0x0078020E, "invalid device data: unexpected ZCU reset response"},
  };
  Device device = open_device();
  for (const auto& c : cases) {
    card.clear_log();
    card.set_mailbox_reply({c.first_word, 0xDEAD, 0, 0, 0});
    EXPECT_EQ(outcome(device.initialize()), c.outcome) << std::hex << c.first_word;
    // A refused reply leaves monitoring stopped: nothing after the mailbox.
    const std::size_t issued = c.outcome == "ok" ? kSequence.size() : 2;
    EXPECT_EQ(card.log_text(), std::vector(kSequence.begin(), kSequence.begin() + issued));
  }
}

TEST_F(DeviceInitialize, AFailingStepEndsTheSequenceWithItsOperation) {
  const struct {
    std::uint64_t request;
    std::string operation;
  } steps[] = {
      {0xED22, "stop monitoring"},  {0xC008ED1F, "ZCU mailbox transaction"},
      {0xED23, "start monitoring"}, {0xED24, "accumulate errors"},
      {0x4004ED2D, "notify reset"}, {0x4008ED2F, "set secondary NUV ID"},
  };
  Device device = open_device();
  // Each round expects the steps before i to succeed, including the one failed in the round
  // before, so an injected failure must not outlive its round.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    card.clear_log();
    card.fail_ioctl(steps[i].request, EIO);
    EXPECT_EQ(outcome(device.initialize()),
              steps[i].operation + ": Input/output error (os error 5)");
    // The failing ioctl is itself logged, hence i + 1 entries: for i = 2 the log ends with "ioctl
    // 0xed23 0 -> error 5".
    std::vector<std::string> expected(kSequence.begin(), kSequence.begin() + i + 1);
    expected.back() += " -> error 5";
    EXPECT_EQ(card.log_text(), expected);
  }
}

}  // namespace
}  // namespace nuv_driver
