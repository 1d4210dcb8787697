/*
 * Fills the SystemCalls table with Linux system calls, so that device code reaches the kernel,
 * mapped registers, clock and sleep through function pointers. The wrappers ignore their context
 * argument and keep no state of their own. Those that can fail return the error number at once,
 * before another call can change errno; register access, the fence, the clock and the sleep report
 * nothing.
 */
#include "nuv_driver/system_calls.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

namespace nuv_driver {
namespace {

// The error number of the call that just failed; a failing call that left none still fails.
ErrorNumber last_error() {
  return errno != 0 ? errno : EIO;
}

// No mode argument is passed, so `flags` must not ask for a file to be created.
SystemResult<int> linux_open(void*, const char* path, int flags) {
  const int fd = ::open(path, flags);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

// A failed close is not retried: Linux may already have released the number, and a second close
// could hit a descriptor opened since.
SystemResult<void> linux_close(void*, int fd) {
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

SystemResult<std::uint8_t*> linux_map_window(void*, int fd, std::size_t length) {
  // MAP_SHARED makes stores reach the device's mapping; a private mapping would divert them to
  // copied pages.
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return std::unexpected(last_error());
  return static_cast<std::uint8_t*>(address);
}

SystemResult<std::uint8_t*> linux_map_pinned(void*, std::size_t length) {
  // Anonymous pages start as zeros, and MAP_POPULATE faults them in now instead of on first use.
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (address == MAP_FAILED) return std::unexpected(last_error());
  return static_cast<std::uint8_t*>(address);
}

SystemResult<void> linux_unmap(void*, std::uint8_t* address, std::size_t length) {
  if (::munmap(address, length) != 0) return std::unexpected(last_error());
  return {};
}

// Passes the number itself as the ioctl argument, where the pointer variant passes an address. Any
// non-negative result counts as success and is returned.
SystemResult<int> linux_ioctl_value(void*, int fd, std::uint64_t request, std::uint64_t value) {
  const int result =
      ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(value));
  if (result < 0) return std::unexpected(last_error());
  return result;
}

SystemResult<int> linux_ioctl_pointer(void*, int fd, std::uint64_t request, void* argument) {
  const int result = ::ioctl(fd, static_cast<unsigned long>(request), argument);
  if (result < 0) return std::unexpected(last_error());
  return result;
}

// Swapping is its own inverse, so one function serves both reads and writes. A big-endian host
// turns 0x00000001 into 0x01000000.
std::uint32_t to_little_endian(std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) return value;
  return __builtin_bswap32(value);
}

std::uint32_t linux_read32(void*, const std::uint8_t* window, std::uint32_t offset) {
  // Volatile forces a real 32-bit load on each call, without which a polling loop could reuse an
  // old value. The offset must be a multiple of 4 and inside the window; neither is checked here.
  const auto* word = reinterpret_cast<const volatile std::uint32_t*>(window + offset);
  return to_little_endian(*word);
}

void linux_write32(void*, std::uint8_t* window, std::uint32_t offset, std::uint32_t value) {
  auto* word = reinterpret_cast<volatile std::uint32_t*>(window + offset);
  *word = to_little_endian(value);
}

void linux_fence(void*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

SystemResult<std::int64_t> linux_page_size(void*) {
  // sysconf can return -1 without setting errno, so a stale value must be cleared first; that case
  // then becomes EIO.
  errno = 0;
  const long size = ::sysconf(_SC_PAGESIZE);
  if (size < 0) return std::unexpected(last_error());
  return size;
}

// Affects the calling thread and threads it creates later, which inherit the mask. The kernel
// never blocks SIGKILL or SIGSTOP.
SystemResult<void> linux_block_signals(void*) {
  sigset_t all;
  if (::sigfillset(&all) != 0) return std::unexpected(last_error());
  // pthread_sigmask reports its failure as its result and leaves errno alone.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
    return std::unexpected(error);
  }
  return {};
}

std::chrono::nanoseconds linux_now(void*) {
  // The monotonic clock is not moved by changes to the wall-clock time, so deadlines built on it
  // hold.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void linux_sleep(void*, std::uint64_t microseconds) {
  timespec remaining{};
  // Splitting off whole seconds keeps tv_nsec below the required 10^9: 1500000 us become 1 s and
  // 500000000 ns.
  remaining.tv_sec = static_cast<time_t>(microseconds / 1'000'000);
  remaining.tv_nsec = static_cast<long>(microseconds % 1'000'000 * 1000);
  // A signal cuts the sleep short; sleep out the rest.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

// Designated initialisers must follow the order in which the struct declares its members.
constexpr SystemCalls kLinux{
    .context = nullptr,
    .open = linux_open,
    .close = linux_close,
    .map_window = linux_map_window,
    .map_pinned = linux_map_pinned,
    .unmap = linux_unmap,
    .ioctl_value = linux_ioctl_value,
    .ioctl_pointer = linux_ioctl_pointer,
    .read32 = linux_read32,
    .write32 = linux_write32,
    .fence = linux_fence,
    .page_size = linux_page_size,
    .block_signals = linux_block_signals,
    .now = linux_now,
    .sleep = linux_sleep,
};

}  // namespace

const SystemCalls& linux_system_calls() {
  return kLinux;
}

}  // namespace nuv_driver
