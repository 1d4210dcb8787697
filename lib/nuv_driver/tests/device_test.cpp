/*
 * Exercises opening, moving and releasing a device, its register and ioctl primitives, and the
 * texts and cause chains of driver errors. The device tests run on a simulated card whose log
 * records the calls in order, so a failed step is judged by its message and by the cleanup that
 * follows it. The error tests need no card: they build errors directly and compare message, debug
 * form and cause.
 */
#include "nuv_driver/device.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "platform/log.hpp"

namespace nuv_driver {
namespace {

using testing::CardTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::outcome;

using DeviceOpen = CardTest;
using DeviceRegisters = CardTest;

// The sink has to exist before the open, or the two events would be missed. At the end the window
// is unmapped before its descriptor is closed, the reverse of how they were acquired.
TEST_F(DeviceOpen, AttachesLogsAndReleasesInReverseAtTheEnd) {
  nuv_platform::log::CaptureSink sink("info");
  {
    auto device = Device::open("/dev/nuv0", card.system_calls());
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_THAT(card.log_text(), ElementsAre("open /dev/nuv0", "map_window 3 0x80000",
                                             "ioctl 0xc008ed0a 0", "ioctl 0xc008ed0e 0"));
    EXPECT_EQ(card.log().front().value, 0x80002u) << "read/write, close-on-exec";
    card.clear_log();
  }
  EXPECT_THAT(card.log_text(), ElementsAre("unmap 0x80000", "close 3"));
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[0].message, "opening NUV device");
  EXPECT_EQ(sink.events()[1].message, "NUV device attached");
  for (const auto& event : sink.events()) EXPECT_EQ(event.field("path"), "/dev/nuv0");
}

// Three handles end at the inner brace but one release is logged there. The card hands out
// descriptors 3 and 4 in order, so the close lines tell which device was given up: 3 at the
// assignment, 4 at the end.
TEST_F(DeviceOpen, MovedFromHandlesReleaseNothing) {
  {
    Device first = open_device();
    Device second = open_device();
    Device moved = std::move(first);
    EXPECT_THAT(card.log_text(), IsEmpty());
    // Taking over the second releases what `moved` held (descriptor 3) right away.
    moved = std::move(second);
    EXPECT_THAT(card.log_text(), ElementsAre("unmap 0x80000", "close 3"));
    card.clear_log();
  }
  EXPECT_THAT(card.log_text(), ElementsAre("unmap 0x80000", "close 4"));
  EXPECT_EQ(card.open_descriptors(), 0u);
  EXPECT_EQ(card.live_mappings(), 0u);
}

TEST_F(DeviceOpen, RefusesAPathWithNulBeforeOpeningAnything) {
  // The explicit length of 3 keeps the NUL and the `b` in the string. Passed on as a C string, the
  // path would end at the NUL and name `a`, a different file.
  const auto device = Device::open(std::string("a\0b", 3), card.system_calls());
  EXPECT_EQ(outcome(device), "invalid device data: NUL in path");
  EXPECT_THAT(card.log_text(), IsEmpty());
}

TEST_F(DeviceOpen, MissingNodeIsAnOpenError) {
  const auto device = Device::open("/dev/nuv1", card.system_calls());
  EXPECT_EQ(outcome(device), "open NUV device: No such file or directory (os error 2)");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(device.error().operation(), "open NUV device");
}

// The close after a failed mapping fails too: the error still shows the mapping's number.
TEST_F(DeviceOpen, FailedMappingReportsItsOwnErrorAndClosesOnce) {
  // Both failures are scripted up front, so the cleanup inside `open` meets the second one. The
  // close is tried once even though it fails, and its number 5 must not replace the mapping's 12.
  card.fail(nuv_card::Call::MapWindow, ENOMEM);
  card.fail(nuv_card::Call::Close, EIO);
  const auto device = Device::open("/dev/nuv0", card.system_calls());
  EXPECT_EQ(outcome(device), "map configuration BAR: Cannot allocate memory (os error 12)");
  EXPECT_THAT(card.log_text(), ElementsAre("open /dev/nuv0", "map_window 3 0x80000 -> error 12",
                                           "close 3 -> error 5"));
}

TEST_F(DeviceOpen, FailedAttachStepEndsTheDevice) {
  struct Case {
    std::uint64_t request;
    int error;   // injected error number, or 0
    int result;  // injected positive result
    std::string message;
    std::vector<std::string> log;
  };
  // The expected logs end with unmap and close in each case, because `open` has to undo its own
  // work when an attach step fails: no device reaches the caller to do it. When the second step
  // fails, the first one is not answered by any further ioctl.
  const Case cases[] = {
      {0xC008ED0A,
       EIO,
       0,
       "attach NUV: Input/output error (os error 5)",
       {"open /dev/nuv0", "map_window 3 0x80000", "ioctl 0xc008ed0a 0 -> error 5", "unmap 0x80000",
        "close 3"}},
      {0xC008ED0E,
       EACCES,
       0,
       "set NUV ID: Permission denied (os error 13)",
       {"open /dev/nuv0", "map_window 3 0x80000", "ioctl 0xc008ed0a 0",
        "ioctl 0xc008ed0e 0 -> error 13", "unmap 0x80000", "close 3"}},
      // A positive result sets no error number: the result itself is reported.
      {0xC008ED0A,
       0,
       1,
       "attach NUV: ioctl returned 1",
       {"open /dev/nuv0", "map_window 3 0x80000", "ioctl 0xc008ed0a 0 -> 1", "unmap 0x80000",
        "close 3"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own card, so that descriptors start at 3 again and the log holds one
    // attempt.
    nuv_card::SimulatedCard fresh;
    if (c.error != 0) {
      fresh.fail_ioctl(c.request, c.error);
    } else {
      fresh.return_from_ioctl(c.request, c.result);
    }
    const auto device = Device::open("/dev/nuv0", fresh.system_calls());
    EXPECT_EQ(outcome(device), c.message);
    EXPECT_EQ(fresh.log_text(), c.log) << c.message;
    // The fixture's final check looks at its own `card` and would miss violations seen by this
    // one.
    EXPECT_THAT(fresh.violations(), IsEmpty());
  }
}

// The error number comes back through the call's result, so the message can name error 22 without
// anyone reading `errno`.
TEST_F(DeviceOpen, BlockingSignalsReportsTheCallsOwnErrorNumber) {
  const auto system = card.system_calls();
  EXPECT_EQ(outcome(block_device_interrupt_signals(system)), "ok");
  card.fail(nuv_card::Call::BlockSignals, EINVAL);
  EXPECT_EQ(outcome(block_device_interrupt_signals(system)),
            "block device interrupt signals: Invalid argument (os error 22)");
  EXPECT_THAT(card.log_text(), ElementsAre("block_signals", "block_signals -> error 22"));
}

TEST_F(DeviceRegisters, AcceptsAlignedOffsetsInsideTheWindowOnly) {
  Device device = open_device();
  // The window is 0x80000 bytes, so 0x7FFFC is the last offset with room for four bytes. The
  // offset is mixed into the value to tell the two registers apart: 0xA5A50000 | 0x7FFFC =
  // 0xA5A7FFFC.
  for (const std::uint32_t offset : {0x0u, 0x7FFFCu}) {
    EXPECT_EQ(outcome(device.write_config(offset, 0xA5A5'0000 | offset)), "ok");
    const auto value = device.read_config(offset);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 0xA5A5'0000 | offset);
  }
  EXPECT_THAT(card.register_log(),
              ElementsAre("write 0x0 0xa5a50000", "read 0x0 0xa5a50000", "write 0x7fffc 0xa5a7fffc",
                          "read 0x7fffc 0xa5a7fffc"));
  card.clear_log();
  // 0x7FFFE is unaligned and would run past the end, 0x80000 is the first offset outside, and 0x2
  // is inside but unaligned. 0xFFFFFFFC is aligned, but adding 4 in 32 bits wraps to 0, so a
  // bounds check on that sum would let it through.
  for (const std::uint32_t offset : {0x7FFFEu, 0x80000u, 0x2u, 0xFFFFFFFCu}) {
    const std::string expected =
        fmt::format("invalid device data: configuration offset 0x{:x}", offset);
    EXPECT_EQ(outcome(device.read_config(offset)), expected);
    EXPECT_EQ(outcome(device.write_config(offset, 1)), expected);
    EXPECT_EQ(outcome(check_offset(offset)), expected);
  }
  EXPECT_THAT(card.log_text(), IsEmpty());
}

// The last argument names the operation and starts the error text. A positive result is not an
// error number, so it is shown as a returned value, whereas a failed call shows the system's text
// and number.
TEST_F(DeviceRegisters, IoctlPrimitivesFailOnAnyResultButZero) {
  Device device = open_device();
  EXPECT_EQ(outcome(device.ioctl_value(0xED22, 0, "stop monitoring")), "ok");
  card.return_from_ioctl(0xED22, 7);
  EXPECT_EQ(outcome(device.ioctl_value(0xED22, 0, "stop monitoring")),
            "stop monitoring: ioctl returned 7");
  // A request the kernel driver does not know.
  EXPECT_EQ(outcome(device.ioctl_value(0xED99, 0, "probe")),
            "probe: Inappropriate ioctl for device (os error 25)");
  std::uint64_t zero = 0;
  card.fail_ioctl(0x4008ED2F, EFAULT);
  EXPECT_EQ(outcome(device.ioctl_pointer(0x4008ED2F, &zero, "set secondary NUV ID")),
            "set secondary NUV ID: Bad address (os error 14)");
}

TEST(DriverError, DisplaysDebugFormsAndCauses) {
  struct Case {
    DriverError error;
    std::string message;
    std::string debug;
    std::optional<std::string> cause;
  };
  // The order matters: the checks after the loop pick entries 0, 3 and 4 by position. The first
  // debug text needs the longer raw-string delimiter because it contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {io_error("open NUV device", ENOENT),
       "open NUV device: No such file or directory (os error 2)",
       R"x(Io { operation: "open NUV device", source: Io("No such file or directory (os error 2)") })x",
       "No such file or directory (os error 2)"},
      {DriverError::invalid("NUL in path"), "invalid device data: NUL in path",
       R"(Invalid("NUL in path"))", std::nullopt},
      {DriverError::timeout("hardware autoloader"), "device timeout: hardware autoloader",
       R"(Timeout("hardware autoloader"))", std::nullopt},
      {DriverError::package(nuv_package::PackageError::invalid("application has no tiles")),
       "package error: invalid package: application has no tiles",
       R"(Package(Invalid("application has no tiles")))",
       "invalid package: application has no tiles"},
      {DriverError::elf(nuv_platform::Elf32Error{"not an ELF file"}), "ELF error: not an ELF file",
       R"(Elf(Elf32Error("not an ELF file")))", "not an ELF file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    const auto cause = c.error.cause();
    // Both sides become optional texts, so a missing cause has to match `nullopt` and cannot pass
    // for an empty message.
    EXPECT_EQ(cause ? std::optional(cause->message()) : std::nullopt, c.cause) << c.message;
  }
  // The kept errors come back as their own types.
  EXPECT_NE(cases[3].error.cause()->get<nuv_package::PackageError>(), nullptr);
  // `get` yields a null pointer when the kept error is of another type, so a non-null result
  // proves the type as well as the presence.
  EXPECT_NE(cases[4].error.cause()->get<nuv_platform::Elf32Error>(), nullptr);
  EXPECT_NE(cases[0].error.cause()->get<nuv_platform::IoError>(), nullptr);
}

// A handshake step shows the error that ended it once, after the step, and keeps that error
// whole: an I/O failure inside the step stays an I/O failure for whoever looks at the cause.
TEST(DriverError, StepKeepsTheErrorThatEndedItWithItsOwnKind) {
  // The inner message is taken over with its own prefix, which is why "device timeout" appears
  // twice. The debug form shows the same joined text as one flat string.
  const DriverError stalled = DriverError::timeout_in_step(
      "bootloader batch 1", DriverError::timeout("HSP register 0x302c: expected 0, observed 1"));
  EXPECT_EQ(stalled.message(),
            "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, "
            "observed 1");
  EXPECT_EQ(stalled.debug(),
            R"(Timeout("bootloader batch 1: device timeout: HSP register 0x302c: expected 0, )"
            R"(observed 1"))");

  // Wrapping changes the outer kind to Timeout, whatever ended the step. Code that needs to tell
  // an I/O failure from a real timeout therefore has to look at the cause, as the lines below do.
  const DriverError failed =
      DriverError::timeout_in_step("host call graph phase 1/3", io_error("map window", EIO));
  EXPECT_EQ(failed.kind(), DriverError::Kind::Timeout);
  EXPECT_EQ(failed.message(),
            "device timeout: host call graph phase 1/3: map window: Input/output error (os error "
            "5)");
  const auto cause = failed.cause();
  ASSERT_TRUE(cause.has_value());
  const DriverError* inner = cause->get<DriverError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), DriverError::Kind::Io);
  EXPECT_EQ(inner->operation(), "map window");
  // The chain below the step is the inner error's own, not a second copy of its text.
  ASSERT_TRUE(cause->cause().has_value());
  // The second level down is the I/O error itself, reached through the inner error's own cause.
  EXPECT_NE(cause->cause()->get<nuv_platform::IoError>(), nullptr);
}

}  // namespace
}  // namespace nuv_driver
