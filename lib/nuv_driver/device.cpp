/*
 * Owns an open card's node and register window, and passes register accesses and ioctls to the
 * functions of a `SystemCalls` table. `Device::open` acquires both resources and attaches to the
 * card; afterwards each register access goes through `check_offset` first and each ioctl result
 * through `ioctl_outcome`. The descriptor and the window pointer are moved and released as a pair,
 * and a null window marks a handle that owns nothing.
 */
#include "nuv_driver/device.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/log.hpp"

namespace nuv_driver {
namespace {

constexpr std::string_view kTarget = "nuv_driver";

// An ioctl's outcome as the driver sees it: only 0 succeeds. A positive result sets no error
// number, so it is reported as itself.
DriverResult<void> ioctl_outcome(SystemResult<int> result, std::string_view operation) {
  if (!result) return std::unexpected(io_error(operation, result.error()));
  if (*result != 0) {
    return std::unexpected(io_error(
        operation, nuv_platform::IoError::other(fmt::format("ioctl returned {}", *result))));
  }
  return {};
}

}  // namespace

DriverResult<Device> Device::open(const std::filesystem::path& path, const SystemCalls& system) {
  const std::string& text = path.native();
  NUV_INFO(kTarget, "opening NUV device", nuv_platform::log::field("path", text));
  // `c_str()` ends at the first NUL for the system call, so a path with one inside would open a
  // shorter path than the one logged.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  const auto fd = system.open(system.context, text.c_str(), O_RDWR | O_CLOEXEC);
  if (!fd) return std::unexpected(io_error("open NUV device", fd.error()));
  const auto window = system.map_window(system.context, *fd, kConfigWindowBytes);
  // No `Device` exists yet to own the descriptor, so this path closes it by hand.
  if (!window) {
    (void)system.close(system.context, *fd);
    return std::unexpected(io_error("map configuration BAR", window.error()));
  }
  // From here `device` owns both resources, so the early returns below unmap and close through its
  // destructor.
  Device device(system, *fd, *window);
  if (auto attached = device.ioctl_value(request::kAttachNuv, 0, "attach NUV"); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  if (auto named = device.ioctl_value(request::kSetNuvId, 0, "set NUV ID"); !named) {
    return std::unexpected(std::move(named.error()));
  }
  NUV_INFO(kTarget, "NUV device attached", nuv_platform::log::field("path", text));
  return device;
}

Device::Device(Device&& other) noexcept
    : system_(other.system_),
      fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    // Must run before `system_` is replaced: the old window and node are given back through the
    // table that produced them.
    release();
    system_ = other.system_;
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
  }
  return *this;
}

Device::~Device() {
  release();
}

void Device::release() noexcept {
  // A null window covers the moved-from case, and the exchanges below leave the same state, so a
  // second call does nothing.
  if (config_ == nullptr) return;
  (void)system_.unmap(system_.context, std::exchange(config_, nullptr), kConfigWindowBytes);
  (void)system_.close(system_.context, std::exchange(fd_, -1));
}

DriverResult<void> check_offset(std::uint32_t offset) {
  // The last word starts at 0x80000 - 4 = 0x7FFFC. 0x7FFFE fails the alignment test and 0x80000
  // the range test, so an accepted 4-byte access stays inside the window.
  if (offset % 4 != 0 || offset > kLastConfigOffset) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

DriverResult<std::uint32_t> Device::read_config(std::uint32_t offset) {
  if (auto valid = check_offset(offset); !valid) return std::unexpected(std::move(valid.error()));
  return system_.read32(system_.context, config_, offset);
}

DriverResult<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
  if (auto valid = check_offset(offset); !valid) return valid;
  system_.write32(system_.context, config_, offset, value);
  return {};
}

DriverResult<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                       std::string_view operation) {
  return ioctl_outcome(system_.ioctl_value(system_.context, fd_, request, value), operation);
}

DriverResult<void> Device::ioctl_pointer(std::uint64_t request, void* argument,
                                         std::string_view operation) {
  return ioctl_outcome(system_.ioctl_pointer(system_.context, fd_, request, argument), operation);
}

void Device::fence() {
  system_.fence(system_.context);
}

DriverResult<void> block_device_interrupt_signals(const SystemCalls& system) {
  if (auto blocked = system.block_signals(system.context); !blocked) {
    return std::unexpected(io_error("block device interrupt signals", blocked.error()));
  }
  return {};
}

}  // namespace nuv_driver
