/*
 * Drives host buffers, buffer attachments and the exchange-buffer guard against a simulated card
 * and compares the logged system calls and register accesses with exact lists. Objects under test
 * live in inner braces, so their destructors run and leave their trace before the checks that
 * follow. The log grows until `clear_log()`, which the fixture's `open_device()` and
 * `pinned_buffer()` already call, so expectations start after that setup. Failures are scripted on
 * the card ahead of the call that is to meet them.
 */
#include "nuv_driver/buffers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "card_fixture.hpp"

// The suites carry the names of the driver's types, so they live outside its namespace.
namespace nuv_driver_buffer_tests {
namespace {

using nuv_driver::Device;
using nuv_driver::testing::outcome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace xb = nuv_driver::xb;

using HostBuffer = nuv_driver::testing::CardTest;
using ExchangeBufferGuard = nuv_driver::testing::CardTest;

// The moved-from buffer and its new owner both end at the inner brace, yet one unmap is expected:
// a move has to leave the source with nothing to release. The log is not cleared in between, so
// the second list repeats the mapping.
TEST_F(HostBuffer, IsOneZeroFilledPrivateMappingReleasedOnce) {
  {
    auto buffer = nuv_driver::HostBuffer::create(4096, card.system_calls());
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ(buffer->size(), 4096u);
    EXPECT_TRUE(std::ranges::all_of(buffer->bytes(), [](std::uint8_t b) { return b == 0; }));
    buffer->bytes_mut()[4095] = 1;
    nuv_driver::HostBuffer moved = std::move(*buffer);
    EXPECT_EQ(moved.bytes()[4095], 1);
    EXPECT_THAT(card.log_text(), ElementsAre("map_pinned 0x1000"));
  }
  EXPECT_THAT(card.log_text(), ElementsAre("map_pinned 0x1000", "unmap 0x1000"));

  EXPECT_EQ(outcome(nuv_driver::HostBuffer::create(0, card.system_calls())),
            "allocate pinned host buffer: Invalid argument (os error 22)");
  card.fail(nuv_card::Call::MapPinned, ENOMEM);
  EXPECT_EQ(outcome(nuv_driver::HostBuffer::create(64, card.system_calls())),
            "allocate pinned host buffer: Cannot allocate memory (os error 12)");
  EXPECT_EQ(card.live_mappings(), 0u);
}

// 0x1'0000'0000 is 2^32, one more than 32 bits can hold. The raw call and the owning attachment
// both refuse a size of zero, and the empty log shows that the kernel driver was not asked.
TEST_F(HostBuffer, AttachRefusesSizesBeforeAnyIoctl) {
  Device device = open_device();
  auto buffer = pinned_buffer(4096);
  EXPECT_EQ(outcome(device.attach_buffer(1, buffer.data(), 0x1'0000'0000)),
            "invalid device data: host buffer too large");
  EXPECT_EQ(outcome(device.attach_buffer(1, buffer.data(), 0)),
            "invalid device data: empty host buffer");
  EXPECT_EQ(outcome(nuv_driver::BufferAttachment::create(device, 1, buffer.data(), 0)),
            "invalid device data: empty host buffer");
  EXPECT_THAT(card.log_text(), IsEmpty());
}

TEST_F(HostBuffer, AttachmentRegistersTheRangeAndDetachesItAtTheEnd) {
  Device device = open_device();
  auto buffer = pinned_buffer(8192);
  {
    // The second half of the buffer is registered, so passing the buffer's start instead of the
    // given address would fail the comparison below.
    auto attachment = nuv_driver::BufferAttachment::create(device, 5, buffer.data() + 4096, 4096);
    ASSERT_TRUE(attachment) << attachment.error().message();
    EXPECT_EQ(attachment->index(), 5u);
    ASSERT_EQ(card.log().size(), 1u);
    EXPECT_EQ(card.log()[0].text(), "ioctl 0xc008ed0b *");
    // index, size and address, little-endian, as the card read them.
    ASSERT_EQ(card.log()[0].reads.size(), 1u);
    const auto& record = card.log()[0].reads[0];
    nuv_driver::AttachBufferData seen{};
    ASSERT_EQ(record.size(), sizeof seen);
    std::memcpy(&seen, record.data(), sizeof seen);
    EXPECT_EQ(seen.index, 5u);
    EXPECT_EQ(seen.size, 4096u);
    EXPECT_EQ(seen.address, reinterpret_cast<std::uintptr_t>(buffer.data() + 4096));
    ASSERT_EQ(card.attachments().size(), 1u);
    EXPECT_EQ(card.attachments().at(5).address, seen.address);
    // The move hands on the duty to detach: two objects end at this brace, and the log shows a
    // single detach of index 5.
    nuv_driver::BufferAttachment moved = std::move(*attachment);
  }
  EXPECT_THAT(card.log_text(), ElementsAre("ioctl 0xc008ed0b *", "ioctl 0xc008ed0c 5"));
  EXPECT_THAT(card.attachments(), IsEmpty());
}

TEST_F(HostBuffer, KernelDriverRefusalsAndIgnoredDetachFailures) {
  Device device = open_device();
  auto buffer = pinned_buffer(4096);
  // A scripted failure is used up by the call it hits: the same request succeeds further down
  // without any reset.
  card.fail_ioctl(0xC008ED0B, EPERM);
  EXPECT_EQ(outcome(nuv_driver::BufferAttachment::create(device, 2, buffer.data(), 4096)),
            "attach host buffer: Operation not permitted (os error 1)");
  EXPECT_THAT(card.log_text(), ElementsAre("ioctl 0xc008ed0b * -> error 1"));

  card.clear_log();
  card.fail_ioctl(0xC008ED0C, EINVAL);
  {
    auto attachment = nuv_driver::BufferAttachment::create(device, 2, buffer.data(), 4096);
    ASSERT_TRUE(attachment);
  }
  EXPECT_THAT(card.log_text(), ElementsAre("ioctl 0xc008ed0b *", "ioctl 0xc008ed0c 2 -> error 22"));

  card.clear_log();
  // Unlike an attachment's end, this call returns its error, as the second round with EIO shows.
  EXPECT_EQ(outcome(device.detach_all_buffers()), "ok");
  EXPECT_THAT(card.attachments(), IsEmpty());
  card.fail_ioctl(0xED12, EIO);
  EXPECT_EQ(outcome(device.detach_all_buffers()),
            "detach all host buffers: Input/output error (os error 5)");
  EXPECT_THAT(card.log_text(), ElementsAre("ioctl 0xed12 0", "ioctl 0xed12 0 -> error 5"));
}

TEST_F(ExchangeBufferGuard, ControlWordsAndBlockAddresses) {
  // The expected words repeat the id modulo 64 in four six-bit fields at bits 3, 9, 15 and 21,
  // plus 2. Id 1 gives 0x208208 + 2 = 0x20820A, id 63 fills bits 3 to 26, and id 64 wraps to the
  // word of id 0.
  const std::pair<std::uint32_t, std::uint32_t> controls[] = {
      {0, 0x2}, {1, 0x20820A}, {63, 0x7FFFFFA}, {64, 0x2}};
  for (const auto& [request_id, word] : controls) EXPECT_EQ(xb::control(request_id), word);
  // Blocks lie 0x400 apart within two groups of eight: 0x5404 + 7 * 0x400 = 0x7004, then a jump to
  // 0x1B804 for block 8.
  const std::pair<std::size_t, std::uint32_t> addresses[] = {
      {0, 0x5404}, {7, 0x7004}, {8, 0x1B804}, {15, 0x1D404}};
  for (const auto& [block, address] : addresses) EXPECT_EQ(xb::address(block), address);
}

// Expected log lines for the half-open range [first, end). The addresses come from the driver's
// own `xb::address`, so these lists check order and value, while the test above pins the addresses
// themselves.
std::vector<std::string> block_writes(std::size_t first, std::size_t end, std::uint32_t word) {
  std::vector<std::string> out;
  for (std::size_t block = first; block < end; ++block) {
    out.push_back(fmt::format("write 0x{:x} 0x{:x}", xb::address(block), word));
  }
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(ExchangeBufferGuard, ParksTheBlocksAndRestoresThemInStages) {
  Device device = open_device();
  card.set_register(0x2000, 0xFFFFFFFF);
  // Blocks 0 to 7 get the word of id 0 and blocks 8 to 15 that of id 1. Register 0x2000 follows
  // last, written with its saved value and read back.
  const auto restore_all = concat({block_writes(0, 8, 0x2),
                                   block_writes(8, 16, 0x20820A),
                                   {"write 0x2000 0xffffffff", "read 0x2000 0xffffffff"}});
  {
    auto guard = nuv_driver::ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard) << guard.error().message();
    // Parking reads 0x2000 before changing anything, since that value is needed for the restore.
    // 0xfffffbfd is the saved value with bits 1 and 10 cleared.
    EXPECT_EQ(card.register_log(), concat({{"read 0x2000 0xffffffff"},
                                           block_writes(0, 16, 0x7FFFFFA),
                                           {"write 0x2000 0xfffffbfd", "read 0x2000 0xfffffbfd"}}));
    EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);

    card.clear_log();
    // The first stage frees blocks 0 to 7 alone; block 8 still holds the parking word and 0x2000
    // its masked value.
    ASSERT_EQ(outcome(guard->restore_primary()), "ok");
    EXPECT_EQ(card.register_log(), block_writes(0, 8, 0x2));
    EXPECT_EQ(card.register_value(xb::address(7)), 0x2u);
    EXPECT_EQ(card.register_value(xb::address(8)), 0x7FFFFFAu);
    EXPECT_EQ(card.register_value(0x2000), 0xFFFFFBFDu);

    card.clear_log();
    ASSERT_EQ(outcome(guard->restore_all()), "ok");
    EXPECT_EQ(card.register_log(), restore_all);
    card.clear_log();
  }
  // Its end restores again, whatever was restored before.
  EXPECT_EQ(card.register_log(), restore_all);

  card.clear_log();
  {
    auto guard = nuv_driver::ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    nuv_driver::ExchangeBufferGuard moved = std::move(*guard);
    card.clear_log();
  }
  EXPECT_EQ(card.register_log(), restore_all) << "restored exactly once";
  EXPECT_EQ(card.register_value(xb::address(15)), 0x20820Au);
}

}  // namespace
}  // namespace nuv_driver_buffer_tests
