#pragma once
// Hand-made applications for tests and benchmarks on the simulated card: tile images that the
// loader takes, each filled with a pattern of its own tile.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "nuv_package/application.hpp"

namespace nuv_card {

// Where the bootloader puts a tile image's first byte.
inline constexpr std::uint32_t kImageAddress = 0x4C010;

// Byte `index` of tile `tile`'s image.
std::uint8_t image_byte(std::uint32_t tile, std::size_t index);
std::vector<std::uint8_t> image_bytes(std::uint32_t tile, std::size_t size);

// Adds tile `tile` with one segment of `size` pattern bytes at 0x4C010.
void add_loadable_tile(nuv_package::Application& app, std::uint32_t tile, std::size_t size);

// One such tile per id, in the given order.
nuv_package::Application loadable_application(std::span<const std::uint32_t> tiles,
                                              std::size_t size);

// Tiles given as little-endian words by address (tile, address, word): each tile's image starts
// at 0x4C010 and holds one segment per run of consecutive words; the protocol is `protocol`.
using TileWords = std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>>;
nuv_package::Application application_of_words(const TileWords& tiles,
                                              nuv_package::HostExchange protocol);

}  // namespace nuv_card
