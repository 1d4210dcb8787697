// The production seam against the machine itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "card_fixture.hpp"
#include "nuv_driver/buffers.hpp"
#include "nuv_driver/device.hpp"

namespace nuv_driver {
namespace {

using testing::outcome;

TEST(LinuxSystemCalls, MissingNodeFailsToOpen) {
  EXPECT_EQ(outcome(Device::open("/nonexistent/nuv-test-node")),
            "open NUV device: No such file or directory (os error 2)");
}

TEST(LinuxSystemCalls, PinnedBufferIsRealZeroedWritableMemory) {
  auto buffer = HostBuffer::create(4096);
  ASSERT_TRUE(buffer) << buffer.error().message();
  EXPECT_TRUE(std::ranges::all_of(buffer->bytes(), [](std::uint8_t b) { return b == 0; }));
  std::ranges::fill(buffer->bytes_mut(), 0x5A);
  EXPECT_EQ(buffer->bytes()[4095], 0x5A);
  EXPECT_EQ(outcome(HostBuffer::create(0)),
            "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST(LinuxSystemCalls, PageSizeIsAPowerOfTwo) {
  const SystemCalls& system = linux_system_calls();
  const auto size = system.page_size(system.context);
  ASSERT_TRUE(size);
  EXPECT_GT(*size, 0);
  EXPECT_TRUE(std::has_single_bit(static_cast<std::uint64_t>(*size)));
}

// Blocking signals changes the whole thread for good, so it runs in a child of its own.
TEST(LinuxSystemCalls, BlockingDeviceInterruptSignalsBlocksEveryBlockableSignal) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (!block_device_interrupt_signals()) ::_exit(2);
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) ::_exit(3);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
      // SIGKILL and SIGSTOP cannot be blocked; the C library keeps the signals below SIGRTMIN
      // that it uses itself.
      if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN)) {
        continue;
      }
      if (::sigismember(&blocked, signal) != 1) ::_exit(10 + signal % 100);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: failed, 3: mask unreadable, 10+n: signal n unblocked";
}

}  // namespace
}  // namespace nuv_driver
