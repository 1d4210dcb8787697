/*
 * Implements the device's register-level synchronisation: writing marks, polling registers against
 * a deadline, and replaying a stored list of register writes. Both waits go through poll_register,
 * which takes its clock and sleep from the device's SystemCalls table and leaves it to the caller
 * to turn a missed deadline into an error. Mark writes are read back before the call returns. The
 * replay checks its image first, leaves out the mark registers, and ends by clearing both of them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "nuv_driver/device.hpp"
#include "platform/log.hpp"

namespace nuv_driver {
namespace {

using nuv_platform::log::field;

constexpr std::string_view kTarget = "nuv_driver";

// Both waits read at most once per 100 us.
constexpr std::uint64_t kPollMicros = 100;

// The trailing zero byte is part of the magic and is compared too. The header is these 8 bytes and
// a 4-byte entry count; each entry is a 4-byte register offset and a 4-byte value.
constexpr std::array<std::uint8_t, 8> kImageMagic = {'N', 'U', 'V', 'C', 'F', 'G', '1', '\0'};
constexpr std::size_t kImageHeaderBytes = 12;
constexpr std::size_t kImageEntryBytes = 8;

std::string register_text(std::uint32_t offset) {
  return fmt::format("0x{:x}", offset);
}

// Where the register stood when the deadline passed first, or that it met the condition.
struct Poll {
  bool met;
  // The raw register value, unmasked; callers apply their own mask before comparing or reporting
  // it.
  std::uint32_t last;
};

// Reads `offset` until `done` holds for the value, sleeping between reads; the first read comes
// before any sleep and none follows a failed deadline test.
template <class Done>
DriverResult<Poll> poll_register(Device& device, std::uint32_t offset,
                                 std::chrono::nanoseconds timeout, Done done) {
  const SystemCalls& system = device.system();
  const auto start = system.now(system.context);
  // Comparing against what is left up to the maximum avoids signed overflow in `start + timeout`;
  // a huge timeout becomes a deadline at the end of the clock's range.
  const auto deadline = timeout > std::chrono::nanoseconds::max() - start
                            ? std::chrono::nanoseconds::max()
                            : start + timeout;
  for (;;) {
    const auto value = device.read_config(offset);
    if (!value) return std::unexpected(value.error());
    // Tested before the deadline, so a value that meets the condition counts even if time has run
    // out. A zero timeout therefore still gets one read. The sleep is not shortened near the
    // deadline, so a wait can overrun it by a sleep and a read.
    if (done(*value)) return Poll{true, *value};
    if (system.now(system.context) >= deadline) return Poll{false, *value};
    system.sleep(system.context, kPollMicros);
  }
}

}  // namespace

DriverResult<void> Device::write_sync_mark(std::uint32_t register_offset, std::uint32_t mark) {
  // Both checks come before the register is touched. A mark wider than the mask would set bits
  // outside the mark field, and wait_mark, which compares only masked bits, could not see them.
  if (mark > reg::kMarkMask) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (register_offset != reg::kGs1 && register_offset != reg::kGs2) {
    return std::unexpected(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", register_offset)));
  }
  if (auto written = write_config(register_offset, mark); !written) return written;
  // The read-back pushes the posted write out to the card before anything else happens.
  if (auto read = read_config(register_offset); !read) return std::unexpected(read.error());
  return {};
}

DriverResult<void> Device::set_mark(std::uint32_t mark) {
  return write_sync_mark(reg::kGs1, mark);
}

DriverResult<void> Device::wait_mark(std::uint32_t register_offset, std::uint32_t expected,
                                     std::chrono::nanoseconds timeout) {
  NUV_TRACE(
      kTarget, "waiting for HSP mark", field("register", register_text(register_offset)),
      field("expected", expected),
      field("timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  const auto poll = poll_register(*this, register_offset, timeout, [&](std::uint32_t value) {
    // Only the register is masked, not `expected`, so an expected value above the mask can never
    // match and ends in a timeout.
    return (value & reg::kMarkMask) == expected;
  });
  if (!poll) return std::unexpected(poll.error());
  const std::uint32_t observed = poll->last & reg::kMarkMask;
  if (!poll->met) {
    return std::unexpected(DriverError::timeout(fmt::format(
        "HSP register 0x{:x}: expected {}, observed {}", register_offset, expected, observed)));
  }
  NUV_TRACE(kTarget, "observed HSP mark", field("register", register_text(register_offset)),
            field("observed", observed));
  return {};
}

// The read after each write also verifies it; bits outside the mark mask may stay set. GS1 goes
// first, and if it fails GS2 is not written.
DriverResult<void> Device::clear_host_sync_marks() {
  for (const std::uint32_t offset : {reg::kGs1, reg::kGs2}) {
    if (auto written = write_config(offset, 0); !written) return written;
    const auto value = read_config(offset);
    if (!value) return std::unexpected(value.error());
    if (const std::uint32_t observed = *value & reg::kMarkMask; observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", offset, observed)));
    }
  }
  return {};
}

DriverResult<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) {
  const auto poll = poll_register(*this, reg::kAutoloaderControl, timeout, [](std::uint32_t value) {
    return (value & reg::kAutoloaderBusy) == 0;
  });
  if (!poll) return std::unexpected(poll.error());
  if (!poll->met) return std::unexpected(DriverError::timeout("hardware autoloader"));
  return {};
}

// Assembles the word lowest byte first, independent of the host's byte order and of alignment: 0E
// 02 78 40 gives 0x4078020E. The offset is tested first so the subtraction cannot wrap; offset 8
// in 10 bytes leaves 2 and fails.
DriverResult<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

DriverResult<void> Device::replay_configuration(std::span<const std::uint8_t> image) {
  if (image.size() < kImageHeaderBytes ||
      !std::equal(kImageMagic.begin(), kImageMagic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  const auto count = read_u32(image, kImageMagic.size());
  if (!count) return std::unexpected(count.error());
  NUV_INFO(kTarget, "replaying device configuration", field("register_writes", *count));
  // At most 12 + 8 * (2^32 - 1) bytes: no 64-bit wrap.
  const std::uint64_t expected_size =
      kImageHeaderBytes + kImageEntryBytes * static_cast<std::uint64_t>(*count);
  // The size must match exactly, so trailing bytes are refused as well as missing ones: 3 entries
  // need 12 + 24 = 36 bytes. No register has been written yet at this point.
  if (image.size() != expected_size) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  std::uint64_t skipped = 0;
  // Writes go out in image order. If one fails, the earlier ones stay in effect and the marks are
  // not cleared.
  for (std::size_t at = kImageHeaderBytes; at < image.size(); at += kImageEntryBytes) {
    const auto offset = read_u32(image, at);
    if (!offset) return std::unexpected(offset.error());
    const auto value = read_u32(image, at + 4);
    if (!value) return std::unexpected(value.error());
    // The captured host-sync handshakes belong to the capture's run, not to this one.
    if (*offset == reg::kGs1 || *offset == reg::kGs2) {
      ++skipped;
      continue;
    }
    if (auto written = write_config(*offset, *value); !written) return written;
  }
  // Runs after the last entry, so the marks are known to read 0 when the replay succeeds, whatever
  // they held before.
  if (auto cleared = clear_host_sync_marks(); !cleared) return cleared;
  NUV_DEBUG(kTarget, "discarded captured HSP protocol writes",
            field("skipped_host_sync_writes", skipped));
  return {};
}

}  // namespace nuv_driver
