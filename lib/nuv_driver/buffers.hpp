#pragma once
// Host memory the card can reach, its registration under a page index, and the guard that
// parks the card's exchange blocks while tile images stream in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nuv_driver/device.hpp"

namespace nuv_driver {

// The unique owner of an anonymous, pre-faulted, zero-filled mapping; its end unmaps it and a
// moved-from buffer releases nothing. It must outlive every attachment of its memory.
class HostBuffer {
 public:
  // "allocate pinned host buffer" when the mapping fails (a size of 0 included).
  static DriverResult<HostBuffer> create(std::size_t size,
                                         const SystemCalls& system = linux_system_calls());

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  HostBuffer(const SystemCalls& system, std::uint8_t* data, std::size_t size)
      : system_(system), data_(data), size_(size) {}
  void release() noexcept;

  SystemCalls system_;
  std::uint8_t* data_ = nullptr;  // null once moved from
  std::size_t size_ = 0;
};

// One registration of host memory; its end detaches the index, a moved-from one nothing.
class BufferAttachment {
 public:
  static DriverResult<BufferAttachment> create(Device& device, std::uint32_t index,
                                               std::uint8_t* address, std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(Device& device, std::uint32_t index) : device_(&device), index_(index) {}
  void release() noexcept;

  Device* device_ = nullptr;  // null once moved from
  std::uint32_t index_ = 0;
};

// The card's 16 exchange blocks.
namespace xb {
inline constexpr std::size_t kBlocks = 16;
// Control register of block `instance` (0 to 15).
std::uint32_t address(std::size_t instance);
// Bit 1 and the low 6 bits of the request id in four 6-bit fields from bit 3.
std::uint32_t control(std::uint32_t request_id);
}  // namespace xb

// Parks every exchange block and clears bits 0x402 of the control and status register while
// it lives; `restore_primary` puts blocks 0 to 7 back to work, `restore_all` everything. Its end
// restores everything once more, whatever happened; a moved-from guard restores nothing.
class ExchangeBufferGuard {
 public:
  static DriverResult<ExchangeBufferGuard> create(Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  DriverResult<void> restore_primary();
  DriverResult<void> restore_all();

  // The working control word of each block, restored at the end.
  const std::array<std::uint32_t, xb::kBlocks>& operational() const { return operational_; }
  // The control and status register as the guard found it.
  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(Device& device, const std::array<std::uint32_t, xb::kBlocks>& operational,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}
  DriverResult<void> restore_blocks(std::size_t count);

  Device* device_ = nullptr;  // null once moved from
  std::array<std::uint32_t, xb::kBlocks> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

}  // namespace nuv_driver
