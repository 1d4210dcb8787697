/*
 * Turns the graph's initial buffers into per-tile segments in two steps. The first gathers the
 * buffers into a multimap ordered by tile and address, which the second then reads one tile at a
 * time. For each tile, the second merges the buffers' address ranges, fills one byte image per
 * merged range, and adds each image to the application as a blob with a segment that refers to it.
 */
#include "nuv_runtime/packaging/initial_segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "nuv_runtime/packaging/region_bytes.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime {
namespace {

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

}  // namespace

std::expected<InitialBuffers, RuntimeError> collect_initial_buffers(
    std::span<const InitialBuffer> buffers, std::uint16_t tile_count) {
  InitialBuffers initial;
  for (const InitialBuffer& buffer : buffers) {
    if (buffer.tile >= tile_count) {
      return fail("initial buffer tile exceeds schedule tile count");
    }
    initial.emplace(std::pair{buffer.tile, buffer.address}, words_to_bytes(buffer.words));
  }
  return initial;
}

std::expected<void, RuntimeError> append_initial_segments(
    nuv_package::Application& app, std::vector<nuv_package::Segment>& segments,
    const InitialBuffers& initial, std::uint16_t logical) {
  const auto first = initial.lower_bound({logical, 0});
  // The largest address as upper key keeps a buffer at that very address within this tile's
  // entries.
  const auto last = initial.upper_bound({logical, std::numeric_limits<std::uint32_t>::max()});
  std::vector<Range> ranges;
  for (auto entry = first; entry != last; ++entry) {
    const auto& [key, bytes] = *entry;
    if (bytes.empty()) continue;
    const auto length = nuv_platform::narrow<std::uint32_t>(bytes.size());
    if (!length) return std::unexpected(RuntimeError(length.error()));
    // The end is exclusive and must itself fit in 32 bits, so a buffer whose last byte is at
    // 0xFFFFFFFF is also refused.
    const auto end = nuv_platform::checked_add(key.second, *length);
    if (!end) return fail("initializer range overflow");
    ranges.push_back({key.second, *end});
  }
  // Entries come by address; among buffers at one address the shorter range first.
  std::ranges::sort(ranges, {}, [](const Range& r) { return std::pair{r.start, r.end}; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    // Buffers of 8 bytes at 0x100 and 0x104 give [0x100, 0x10c); the second then starts at offset
    // 4, and bytes 4 to 7 are compared.
    if (!merged.empty() && merged.back().end >= range.start) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }

  // Every buffer lies inside the merged range that holds its start; both come by address.
  auto entry = first;
  for (const Range& range : merged) {
    const std::uint32_t length = range.end - range.start;
    std::vector<std::uint8_t> bytes(length, 0);
    // Tells a byte some buffer set to zero from one still holding the fill, which must not count
    // as a conflict.
    std::vector<bool> written(length, false);
    // The cursor carries on from one merged range to the next, so each entry is visited once.
    for (; entry != last && entry->first.second < range.end; ++entry) {
      const std::vector<std::uint8_t>& buffer = entry->second;
      if (buffer.empty()) continue;
      const std::uint32_t offset = entry->first.second - range.start;
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (written[offset + i] && bytes[offset + i] != buffer[i]) {
          // Segments and blobs of the tile's earlier ranges have already been appended at this
          // point.
          return fail(fmt::format("conflicting initializers on tile {}", logical));
        }
        bytes[offset + i] = buffer[i];
        written[offset + i] = true;
      }
    }
    const std::size_t blob = app.add_blob(std::move(bytes));
    segments.push_back({.address = range.start,
                        .memory_size = length,
                        .blob = blob,
                        .blob_offset = 0,
                        .file_size = length,
                        .flags = kInitialDataFlags});
  }
  return {};
}

}  // namespace nuv_runtime
