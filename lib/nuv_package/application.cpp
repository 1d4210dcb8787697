/*
 * Builds up, checks and fingerprints the application record. Segment bytes enter through add_blob,
 * which returns the index that a segment stores to refer to them. validate walks the finished
 * record from the configuration writes through tiles and bindings to the host exchange and stops
 * at the first broken rule. build_digest walks the record in a fixed order and feeds it to one
 * SHA-256, without validating it first.
 */
#include "nuv_package/application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "nuv_package/internal.hpp"
#include "platform/checked.hpp"
#include "platform/debug.hpp"

namespace nuv_package {

namespace {

// Takes the maximum of file_offset + size, not the sum of the sizes, so order, gaps and overlaps
// do not matter: 16 bytes at 0 and 8 bytes at 64 give max(16, 72) = 72. One end that does not fit
// in 64 bits discards the whole result.
template <class Slice>
std::optional<std::uint64_t> largest_end(std::span<const Slice> slices) {
  std::uint64_t end = 0;
  for (const Slice& slice : slices) {
    const auto slice_end = nuv_platform::checked_add(slice.file_offset, slice.size);
    if (!slice_end) return std::nullopt;
    end = std::max(end, *slice_end);
  }
  return end;
}

}  // namespace

// Plain overloads in front of the template let a caller pass a vector directly, which template
// deduction would not convert to a span.
std::optional<std::uint64_t> slices_end(std::span<const RegionSlice> slices) {
  return largest_end(slices);
}

std::optional<std::uint64_t> slices_end(std::span<const HostSlice> slices) {
  return largest_end(slices);
}

using nuv_platform::checked_add;

// Looks the content up by digest, then compares the bytes themselves before reusing an index, so a
// hit means equal content and not merely equal hashes. Blobs appended to `blobs` directly are not
// in the index and are not found here.
std::size_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  // The digest has to be taken before `bytes` is moved into the new blob below.
  const Digest digest = Sha256::of(bytes);
  if (auto found = blob_indices.find(digest); found != blob_indices.end()) {
    // `blobs` and `blob_indices` are both public and have to stay in step; an index left behind
    // after blobs were removed would otherwise read past the end.
    if (found->second >= blobs.size()) {
      nuv_platform::internal_fault(detail::kLogTarget,
                                   fmt::format("blob index {} of SHA-256 {} is past the {} blobs",
                                               found->second, hex_digest(digest), blobs.size()));
    }
    const std::vector<std::uint8_t>& stored = blobs[found->second].bytes;
    if (stored != bytes) {
      // When one content is a prefix of the other, the mismatch lands on the shorter length: 3 and
      // 5 bytes with the same first 3 report byte 3.
      const auto mismatch = std::ranges::mismatch(stored, bytes);
      nuv_platform::internal_fault(detail::kLogTarget,
                                   fmt::format("blob {} ({} bytes) and new content ({} bytes) "
                                               "share SHA-256 {} but differ at byte {}",
                                               found->second, stored.size(), bytes.size(),
                                               hex_digest(digest), mismatch.in1 - stored.begin()));
    }
    return found->second;
  }
  const std::size_t index = blobs.size();
  blobs.push_back(Blob{digest, std::move(bytes)});
  blob_indices.emplace(digest, index);
  return index;
}

namespace {

std::unexpected<PackageError> invalid(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

// The tile memory window holds [address, address + size) when both ends lie inside it.
bool inside_window(std::uint32_t address, std::uint32_t end) {
  return address >= kTileMemoryBase && end <= kTileMemoryEnd;
}

// Checks each segment by itself while collecting the occupied ranges, and only then compares the
// ranges with one another. Range ends are exclusive.
std::expected<void, PackageError> validate_tile(const TileImage& tile,
                                                const std::vector<Blob>& blobs) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    // The sum is checked in 32 bits, so address 0xFFFFFFF0 with size 0x20 is refused here instead
    // of wrapping to an end of 0x10.
    const auto end = checked_add(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    const auto blob_end = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    // The order of the tests matters: the blob index is checked before it subscripts `blobs`, and
    // `blob_end` before it is dereferenced. A segment without file bytes still has to name an
    // existing blob.
    const bool valid = inside_window(segment.address, *end) &&
                       segment.file_size <= segment.memory_size && segment.blob < blobs.size() &&
                       blob_end && *blob_end <= blobs[segment.blob].bytes.size();
    if (!valid) return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    // An empty segment occupies nothing, yet one at 0x150 would count as overlapping 0x100..0x200
    // below, so it stays out of the list.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // Sorted by start, any overlap shows between neighbours.
  std::ranges::sort(ranges);
  // A range that overlaps any later one also overlaps its direct successor, which starts no later.
  // Ranges that only touch pass: for 0x100..0x200 and 0x200..0x300 the test 0x200 < 0x200 is
  // false.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.physical_tile, first_start, first_end, second_start, second_end));
    }
  }
  return {};
}

// `tile_ids` must already hold every tile of the application, since a slice on an absent tile is
// refused. A binding without slices passes.
std::expected<void, PackageError> validate_binding(const Binding& binding,
                                                   const std::set<std::uint32_t>& tile_ids) {
  for (const RegionSlice& slice : binding.slices) {
    // Slice sizes have 64 bits and tile addresses 32; the checked narrowing keeps a size of 2^32 +
    // 4 from being taken as 4.
    const auto size = nuv_platform::narrow_opt<std::uint32_t>(slice.size);
    if (!size) return invalid(fmt::format("binding {} slice is too large", binding.name));
    const auto end = checked_add(slice.tile_address, *size);
    if (!end) return invalid("binding address overflow");
    if (!tile_ids.contains(slice.tile) || !inside_window(slice.tile_address, *end)) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

// Whether [offset, offset + size) fits in a page of `page_size` bytes, without wrapping.
bool fits_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  const auto end = checked_add(offset, size);
  return end && *end <= page_size;
}

std::expected<void, PackageError> validate_host_exchange(const HostExchange& exchange) {
  std::map<std::uint32_t, std::uint64_t> page_sizes;
  // emplace keeps the first page of a repeated index, so duplicates leave the map smaller than the
  // list, which the size comparison below detects: indices 0, 1, 1 give 2 entries for 3 pages.
  for (const HostPage& page : exchange.pages) page_sizes.emplace(page.index, page.size);
  const bool attach_known = std::ranges::all_of(
      exchange.attach_order, [&](std::uint32_t index) { return page_sizes.contains(index); });
  if (page_sizes.size() != exchange.pages.size() || !attach_known) {
    return invalid("invalid host page table");
  }

  // The command word matters only when there are calls, so a default exchange passes. All 4 bytes
  // must fit: in a 4096-byte page, 4092 is the last offset accepted.
  if (!exchange.calls.empty()) {
    const auto command_page = page_sizes.find(exchange.command_page);
    if (command_page == page_sizes.end() ||
        !fits_page(exchange.command_offset, 4, command_page->second)) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        if (!fits_page(slice.page_offset, slice.size, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

// The order decides which failure is reported when several rules are broken. Tiles come before
// bindings because the binding checks need the full set of tile ids.
std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  std::set<std::uint32_t> offsets;
  for (const DeviceConfigWrite& write : device_config_writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }

  std::set<std::uint32_t> tile_ids;
  for (const TileImage& tile : tiles) {
    if (!tile_ids.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto checked = validate_tile(tile, blobs); !checked) return checked;
  }

  // One set spans the three lists, so an input and a weight cannot share a name. The views point
  // into the bindings' own strings, which this method leaves unchanged.
  std::set<std::string_view> names;
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      if (auto checked = validate_binding(binding, tile_ids); !checked) return checked;
    }
  }

  return validate_host_exchange(host_exchange);
}

namespace {

void hash_u32(Sha256& hash, std::uint32_t value) {
  detail::hash_le(hash, value);
}
// The parameter type fixes the width, so a size_t such as `Segment::blob` is hashed as 64 bits on
// every platform.
void hash_u64(Sha256& hash, std::uint64_t value) {
  detail::hash_le(hash, value);
}

void hash_bindings(Sha256& hash, const std::vector<Binding>& bindings) {
  hash_len(hash, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(hash, binding.name);
    hash_string(hash, binding.dtype);
    hash_len(hash, binding.shape.size());
    for (std::uint32_t dimension : binding.shape) hash_u32(hash, dimension);
    hash_len(hash, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      hash_u32(hash, slice.tile);
      hash_u32(hash, slice.tile_address);
      hash_u64(hash, slice.file_offset);
      hash_u64(hash, slice.size);
    }
  }
}

void hash_host_slices(Sha256& hash, const std::vector<HostSlice>& slices) {
  hash_len(hash, slices.size());
  for (const HostSlice& slice : slices) {
    hash_u32(hash, slice.page);
    hash_u64(hash, slice.page_offset);
    hash_u64(hash, slice.file_offset);
    hash_u64(hash, slice.size);
  }
}

}  // namespace

// Lists and names are fed with their length first, which keeps neighbouring values apart: "ab"
// then "c" feeds lengths 2 and 1, "a" then "bc" feeds 1 and 2. Changing the order or width of a
// field here changes the digest of an unchanged application.
Digest Application::build_digest() const {
  Sha256 hash;
  hash_u32(hash, kPackageSchemaVersion);
  hash_string(hash, kTarget);
  hash_u32(hash, kTileMemoryBase);
  hash_u32(hash, kTileMemorySize);
  hash_string(hash, compiler_version);

  hash_len(hash, blobs.size());
  // Relies on the digest stored with each blob, which must match its bytes as add_blob arranges.
  // Segments are hashed with their blob index, so blob order counts too.
  for (const Blob& blob : blobs) hash.update(blob.digest);

  hash_len(hash, tiles.size());
  for (const TileImage& tile : tiles) {
    hash_u32(hash, tile.physical_tile);
    hash_u32(hash, tile.entry_point);
    hash_u32(hash, tile.command_address);
    hash_u32(hash, tile.diagnostic_address);
    hash_len(hash, tile.segments.size());
    for (const Segment& segment : tile.segments) {
      hash_u32(hash, segment.address);
      hash_u32(hash, segment.memory_size);
      hash_u64(hash, segment.blob);
      hash_u64(hash, segment.blob_offset);
      hash_u32(hash, segment.file_size);
      hash_u32(hash, segment.flags);
    }
  }

  hash_bindings(hash, inputs);
  hash_bindings(hash, outputs);
  hash_bindings(hash, weights);

  hash_u32(hash, host_exchange.startup_mark);
  hash_u32(hash, host_exchange.command_page);
  hash_u64(hash, host_exchange.command_offset);
  hash_len(hash, host_exchange.pages.size());
  for (const HostPage& page : host_exchange.pages) {
    hash_u32(hash, page.index);
    hash_u64(hash, page.size);
  }
  hash_len(hash, host_exchange.attach_order.size());
  for (std::uint32_t index : host_exchange.attach_order) hash_u32(hash, index);
  hash_len(hash, host_exchange.calls.size());
  for (const HostCall& call : host_exchange.calls) {
    hash_string(hash, call.name);
    hash_u32(hash, call.command);
    hash_u32(hash, call.phases);
    hash_host_slices(hash, call.inputs);
    hash_host_slices(hash, call.outputs);
  }

  hash_len(hash, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(hash, entry.name);
    hash_u32(hash, entry.command);
    // A count of 0 adds nothing to the digest; any other count follows a tag that marks the extra
    // field.
    if (entry.external_syncs != 0) {
      hash.update(std::string_view("external-syncs"));
      hash_u32(hash, entry.external_syncs);
    }
  }

  // Writes are hashed in list order, not sorted by offset, so swapping two of them gives another
  // digest.
  hash_len(hash, device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    hash_u32(hash, write.offset);
    hash_u32(hash, write.value);
  }
  return hash.finish();
}

}  // namespace nuv_package
