#pragma once
// The driver's one road to the operating system: a plain record of entries, each handed the
// record's `context` back. Every entry that can fail returns its result or the failed call's
// error number, captured inside the entry right after the call, so the driver never reads
// `errno` and an error number can never be overwritten by a later call (a close after a failed
// mapping, say). `linux_system_calls()` is the real one; tests put another record in its place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

namespace nuv_driver {

// An operating-system error number (ENOENT, ...), as the failing call reported it.
using ErrorNumber = int;

template <class T>
using SystemResult = std::expected<T, ErrorNumber>;

struct SystemCalls {
  void* context = nullptr;

  // open(2) of a NUL-terminated path with the given flags; the new descriptor.
  SystemResult<int> (*open)(void* context, const char* path, int flags) = nullptr;
  SystemResult<void> (*close)(void* context, int fd) = nullptr;
  // `length` bytes of the node at offset 0, shared, readable and writable.
  SystemResult<std::uint8_t*> (*map_window)(void* context, int fd, std::size_t length) = nullptr;
  // `length` bytes of private, anonymous, pre-faulted, zero-filled memory, readable and writable.
  SystemResult<std::uint8_t*> (*map_pinned)(void* context, std::size_t length) = nullptr;
  SystemResult<void> (*unmap)(void* context, std::uint8_t* address, std::size_t length) = nullptr;
  // ioctl(2) with an integer or a pointer argument; the call's non-negative result.
  SystemResult<int> (*ioctl_value)(void* context, int fd, std::uint64_t request,
                                   std::uint64_t value) = nullptr;
  SystemResult<int> (*ioctl_pointer)(void* context, int fd, std::uint64_t request,
                                     void* argument) = nullptr;
  // One volatile 32-bit little-endian access at `window` + `offset`.
  std::uint32_t (*read32)(void* context, const std::uint8_t* window,
                          std::uint32_t offset) = nullptr;
  void (*write32)(void* context, std::uint8_t* window, std::uint32_t offset,
                  std::uint32_t value) = nullptr;
  // A full sequentially consistent memory fence.
  void (*fence)(void* context) = nullptr;
  SystemResult<std::int64_t> (*page_size)(void* context) = nullptr;
  // Blocks every signal in the calling thread.
  SystemResult<void> (*block_signals)(void* context) = nullptr;
  // The monotonic clock, from an arbitrary start.
  std::chrono::nanoseconds (*now)(void* context) = nullptr;
  void (*sleep)(void* context, std::uint64_t microseconds) = nullptr;
};

// The record that reaches Linux itself.
const SystemCalls& linux_system_calls();

}  // namespace nuv_driver
