/*
 * Maps pinned host memory, registers it with the card under an index, and holds the card's
 * exchange blocks parked for the life of a guard. Each of the three owners is built by a static
 * `create` that returns an error instead of a half-made object, and undoes its work on destruction
 * or when assigned over. Moving empties the source, which is how a resource is given back once
 * only. The attachment and the guard keep a plain pointer to their `Device`, so it must stay in
 * place and outlive them.
 */
#include "nuv_driver/buffers.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "platform/debug.hpp"

namespace nuv_driver {
namespace {

// Blocks 0 to 7 sit in one register bank, blocks 8 to 15 in another.
constexpr std::size_t kPrimaryBlocks = 8;
constexpr std::uint32_t kParkedRequestId = 63;
// Cleared in the control and status register while the guard lives.
constexpr std::uint32_t kStreamingBits = 0x402;

}  // namespace

DriverResult<HostBuffer> HostBuffer::create(std::size_t size, const SystemCalls& system) {
  const auto data = system.map_pinned(system.context, size);
  if (!data) return std::unexpected(io_error("allocate pinned host buffer", data.error()));
  return HostBuffer(system, *data, size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : system_(other.system_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// The old mapping must be unmapped before `system_` is overwritten, since `release` goes through
// the calls and context that made it. The self-check keeps a buffer assigned to itself from
// unmapping its own memory.
HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    system_ = other.system_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  release();
}

// Swaps the members to null and 0 while passing them on, so a second call returns at the null
// check. The unmap result is dropped because destructors and moves cannot report it.
void HostBuffer::release() noexcept {
  if (data_ == nullptr) return;
  (void)system_.unmap(system_.context, std::exchange(data_, nullptr), std::exchange(size_, 0));
}

DriverResult<void> Device::attach_buffer(std::uint32_t index, std::uint8_t* address,
                                         std::size_t size) {
  // Must come before the cast below: a size of 0x100000000 would narrow to 0. The largest size
  // accepted is 0xFFFFFFFF.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data{index, static_cast<std::uint32_t>(size),
                        reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(request::kAttachBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) {
  (void)system_.ioctl_value(system_.context, fd_, request::kDetachBuffer, index);
}

DriverResult<void> Device::detach_all_buffers() {
  return ioctl_value(request::kDetachAllBuffers, 0, "detach all host buffers");
}

DriverResult<BufferAttachment> BufferAttachment::create(Device& device, std::uint32_t index,
                                                        std::uint8_t* address, std::size_t size) {
  // The owner is built only after the attach succeeds, so a refused attach never leads to a detach
  // of that index.
  if (auto attached = device.attach_buffer(index, address, size); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() {
  release();
}

void BufferAttachment::release() noexcept {
  if (device_ != nullptr) std::exchange(device_, nullptr)->detach_buffer(index_);
}

std::uint32_t xb::address(std::size_t instance) {
  if (instance >= kBlocks) {
    nuv_platform::internal_fault("nuv_driver",
                                 fmt::format("exchange block {} does not exist", instance));
  }
  const auto i = static_cast<std::uint32_t>(instance);
  // The banks are not contiguous, but each steps by 0x400: block 7 gives 0x7004, block 8 gives
  // 0x1B804 and block 15 gives 0x1D404.
  return i < kPrimaryBlocks ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - kPrimaryBlocks);
}

std::uint32_t xb::control(std::uint32_t request_id) {
  // The mask keeps a larger id from spilling into the next field. Id 0 gives 0x2, id 1 gives
  // 0x20820A and id 63 gives 0x7FFFFFA.
  const std::uint32_t id = request_id & 0x3F;
  return 0x2 | id << 3 | id << 9 | id << 15 | id << 21;
}

DriverResult<ExchangeBufferGuard> ExchangeBufferGuard::create(Device& device) {
  const auto saved_ccsr = device.read_config(reg::kControlStatus);
  if (!saved_ccsr) return std::unexpected(saved_ccsr.error());
  std::array<std::uint32_t, xb::kBlocks> operational{};
  for (std::size_t block = 0; block < xb::kBlocks; ++block) {
    // The working word is computed, not read from the card: the division gives request id 0 for
    // blocks 0 to 7 and 1 for blocks 8 to 15.
    operational[block] = xb::control(static_cast<std::uint32_t>(block / kPrimaryBlocks));
    if (auto parked = device.write_config(xb::address(block), xb::control(kParkedRequestId));
        !parked) {
      return std::unexpected(std::move(parked.error()));
    }
  }
  if (auto cleared = device.write_config(reg::kControlStatus, *saved_ccsr & ~kStreamingBits);
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // Only the success of this read counts; its value is dropped.
  if (auto read = device.read_config(reg::kControlStatus); !read) {
    return std::unexpected(read.error());
  }
  return ExchangeBufferGuard(device, operational, *saved_ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
  if (this != &other) {
    // The guard being replaced restores its own device first, while its saved words are still in
    // place.
    if (device_ != nullptr) (void)restore_all();
    device_ = std::exchange(other.device_, nullptr);
    operational_ = other.operational_;
    saved_ccsr_ = other.saved_ccsr_;
  }
  return *this;
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

// Stops at the first failed write, leaving later blocks as they were. `count` must not exceed
// `xb::kBlocks`, the length of `operational_`.
DriverResult<void> ExchangeBufferGuard::restore_blocks(std::size_t count) {
  for (std::size_t block = 0; block < count; ++block) {
    if (auto written = device_->write_config(xb::address(block), operational_[block]); !written) {
      return written;
    }
  }
  return {};
}

DriverResult<void> ExchangeBufferGuard::restore_primary() {
  return restore_blocks(kPrimaryBlocks);
}

// Blocks get their working words before the control and status register is put back. That register
// is written whole, so other changes made to it meanwhile are lost. `device_` stays set, so the
// destructor repeats the same writes even after a successful call.
DriverResult<void> ExchangeBufferGuard::restore_all() {
  if (auto restored = restore_blocks(xb::kBlocks); !restored) return restored;
  if (auto written = device_->write_config(reg::kControlStatus, saved_ccsr_); !written) {
    return written;
  }
  if (auto read = device_->read_config(reg::kControlStatus); !read) {
    return std::unexpected(read.error());
  }
  return {};
}

}  // namespace nuv_driver
