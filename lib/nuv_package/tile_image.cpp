#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "nuv_package/application.hpp"
#include "nuv_package/internal.hpp"
#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_package {

namespace log = nuv_platform::log;

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }

  // Empty segments count for the base too: the loader places the image at this address.
  const std::uint32_t load_base = std::ranges::min(tile->segments, {}, &Segment::address).address;

  // A validated application keeps every segment inside the tile window and inside its blob; the
  // checks below only keep a malformed one from reading or writing out of bounds.
  const auto malformed = [&](std::string_view what) {
    return std::unexpected(
        PackageError::invalid(fmt::format("tile {} cannot be rebuilt: {}", physical_tile, what)));
  };
  std::uint32_t length = 0;
  for (const Segment& segment : tile->segments) {
    const auto end = nuv_platform::checked_add(segment.address - load_base, segment.memory_size);
    if (!end) return malformed("segment address overflow");
    length = std::max(length, *end);
  }
  if (length > kTileMemorySize) return malformed("image exceeds the tile memory window");
  for (const Segment& segment : tile->segments) {
    const auto blob_end =
        nuv_platform::checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    if (segment.file_size > segment.memory_size || segment.blob >= blobs.size() || !blob_end ||
        *blob_end > blobs[segment.blob].bytes.size()) {
      return malformed("segment lies outside its blob");
    }
  }

  std::vector<std::uint8_t> image(length, 0);
  NUV_TRACE(detail::kLogTarget, "reconstructing tile image",
            log::field("physical_tile", physical_tile), log::hex_field("load_base", load_base),
            log::field("image_bytes", length));
  for (const Segment& segment : tile->segments) {
    if (segment.file_size == 0) continue;
    std::memcpy(image.data() + (segment.address - load_base),
                blobs[segment.blob].bytes.data() + segment.blob_offset, segment.file_size);
  }
  return image;
}

}  // namespace nuv_package
