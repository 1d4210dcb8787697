#pragma once
// The Vorlanth relocation encoder: writes one resolved relocation into a linked image.
//
// Types 0 to 9 and 14 to 17 exist. None depends on the address of the place: each encodes the
// value itself, a scaled value, or a word offset from the image base. The image is unchanged
// whenever a relocation fails.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_elf/error.hpp"

namespace nuv_elf {

std::expected<void, ElfError> apply_relocation(std::vector<std::uint8_t>& image,
                                               std::uint64_t place, std::uint32_t relocation,
                                               std::uint64_t value, std::uint32_t image_base);

// The little-endian word at `place`, or "relocation outside section".
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::uint64_t place);
// Copies `bytes` to `place`, or writes nothing and fails with "relocation outside section".
std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t place,
                                    std::span<const std::uint8_t> bytes);

}  // namespace nuv_elf
