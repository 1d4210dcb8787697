/*
 * Turns words into bytes and copies bytes to tile addresses inside buffers that stand for part of
 * tile memory. The sparse and plan writers only settle which buffer and base apply, then hand over
 * to write_region_bytes, which makes the bounds checks before it copies, so a refused write leaves
 * the buffer as it was.
 */
#include "nuv_runtime/packaging/region_bytes.hpp"

#include <algorithm>
#include <cstdint>

#include "nuv_runtime/packaging/tile_layout.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime {

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    // Shifts of 0, 8, 16 and 24 put the lowest byte first whatever the host's byte order:
    // 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

std::expected<void, RuntimeError> write_region_bytes(std::span<std::uint8_t> region,
                                                     std::uint32_t base, std::uint32_t address,
                                                     std::span<const std::uint8_t> bytes) {
  // Must come before the subtraction, which is unsigned and would wrap to a huge offset.
  if (address < base)
    return std::unexpected(RuntimeError::message("static data address precedes its region"));
  const std::uint32_t start = address - base;
  const auto end = nuv_platform::checked_add<std::uint64_t>(start, bytes.size());
  if (!end || *end > UINT32_MAX)
    return std::unexpected(RuntimeError::message("static plan range overflow"));
  // An end equal to the size is allowed: with base 0x58000, 8 bytes at 0x58010 give start 16 and
  // end 24, which just fit a 24-byte region.
  if (*end > region.size())
    return std::unexpected(RuntimeError::message("static plan exceeds reserved plan region"));
  std::ranges::copy(bytes, region.begin() + start);
  return {};
}

std::expected<void, RuntimeError> write_sparse_region_bytes(std::span<HostRegion> regions,
                                                            std::uint32_t address,
                                                            std::span<const std::uint8_t> bytes) {
  // Summed in 64 bits, so a range that reaches the top of the address space does not wrap and seem
  // to fit.
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  for (HostRegion& region : regions) {
    // One region must hold the whole range; bytes that straddle two adjacent regions are refused,
    // not split.
    if (region.base <= address && region.base + std::uint64_t{region.bytes.size()} >= end) {
      return write_region_bytes(region.bytes, region.base, address, bytes);
    }
  }
  return std::unexpected(RuntimeError::message("static data object is outside its packed regions"));
}

std::expected<void, RuntimeError> write_plan_bytes(std::span<std::uint8_t> plan_region,
                                                   std::uint32_t address,
                                                   std::span<const std::uint8_t> bytes) {
  return write_region_bytes(plan_region, kExchangePlanBase, address, bytes);
}

}  // namespace nuv_runtime
