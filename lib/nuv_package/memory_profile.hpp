#pragma once
// The allocator memory profile: which tensor held which range of each tile's memory over which
// phases of the schedule, written as a file for inspection tools.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nuv_package/error.hpp"
#include "platform/subprocess.hpp"

namespace nuv_package::memory_profile {

inline constexpr std::uint32_t kMemoryProfileSchemaVersion = 1;

// One allocated range of tile memory and the phases [live_from, live_until) it was held.
struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string category;  // "home" or "exchange_staging"
  std::string name;      // display name of the tensor or buffer
  std::optional<std::size_t> tensor;
  std::size_t live_from = 0;
  std::size_t live_until = 0;  // exclusive; the largest value means until the end of the run
};

struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;
};

struct MemoryProfile {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;

  // Writes the profile unchanged as one Cap'n Proto message, replacing a regular file whole as
  // `Application::write` does.
  std::expected<void, PackageError> write(const std::filesystem::path& path) const;
  // Writes the profile into `output`, a file the caller created (or truncated), and closes it
  // whatever the outcome; a failed write may leave part of a message.
  std::expected<void, PackageError> write(nuv_platform::OutputFile output) const;
};

// A profile handed over one tile at a time, for profiles too large to hold whole: `tile(i)`
// gives entry i (i below `tile_count`), valid until the next call. A write asks for each tile
// once, in order. The bytes are those `MemoryProfile::write` writes for the same tiles.
struct TileStream {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::size_t tile_count = 0;
  std::function<const TileMemory&(std::size_t index)> tile;
};

// `MemoryProfile::write` for a streamed profile: never more than a tile of it in memory, and into
// a regular file up to 256 MB of its first tiles' words, held until their place is settled. The
// file's front depends on every tile: a regular file is written out of order; into anything else
// the rest waits in an unnamed scratch file in TMPDIR (or /tmp), which needs room for about the
// whole profile.
std::expected<void, PackageError> write(const TileStream& profile,
                                        const std::filesystem::path& path);
std::expected<void, PackageError> write(const TileStream& profile, nuv_platform::OutputFile output);

}  // namespace nuv_package::memory_profile
