#pragma once
// Writing words and bytes into buffers that stand for ranges of tile memory: the exchange-plan
// region, the packed host regions and the template records are each built as zero bytes first
// and then written at tile addresses, never outside the buffer.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_runtime/error.hpp"

namespace nuv_runtime {

// The words as tile memory holds them: little-endian, 4 bytes per word, in order.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

// Zero-filled bytes of tile memory from `base`.
struct HostRegion {
  std::uint32_t base = 0;
  std::vector<std::uint8_t> bytes;
};

// Copies `bytes` to `address` of a region whose first byte is tile address `base`; never
// writes outside the region.
std::expected<void, RuntimeError> write_region_bytes(std::span<std::uint8_t> region,
                                                     std::uint32_t base, std::uint32_t address,
                                                     std::span<const std::uint8_t> bytes);
// The same into the first region that holds the whole range.
std::expected<void, RuntimeError> write_sparse_region_bytes(std::span<HostRegion> regions,
                                                            std::uint32_t address,
                                                            std::span<const std::uint8_t> bytes);
// The same into the exchange-plan region, which starts at 0x58000.
std::expected<void, RuntimeError> write_plan_bytes(std::span<std::uint8_t> plan_region,
                                                   std::uint32_t address,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace nuv_runtime
