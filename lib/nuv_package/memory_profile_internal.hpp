#pragma once
// The streamed profile writer's limits made settable, and what it did, so that tests can watch
// it work on profiles of megabytes; not part of the component's interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "nuv_package/error.hpp"
#include "nuv_package/memory_profile.hpp"

namespace nuv_package::memory_profile::internal {

// Into a regular file, the words past the front are held in memory until their place is
// settled: profiles smaller than `predict_after_bytes` are held whole; the place of a larger one
// is settled once the rest cannot change it, or once `hold_at_most_bytes` are held.
struct TailLimits {
  std::size_t predict_after_bytes = std::size_t{32} << 20;
  std::size_t hold_at_most_bytes = std::size_t{256} << 20;
};

struct TailStats {
  std::uint64_t held_peak_bytes = 0;
  // Bytes read back and written again because their place was settled wrongly.
  std::uint64_t moved_bytes = 0;
  // The tiles placed when the place was settled; 0 when only the last tile settled it.
  std::size_t placed_after_tiles = 0;
};

// `memory_profile::write` into the file at `path` with these limits.
std::expected<void, PackageError> write(const TileStream& profile,
                                        const std::filesystem::path& path, const TailLimits& limits,
                                        TailStats& stats);

}  // namespace nuv_package::memory_profile::internal
