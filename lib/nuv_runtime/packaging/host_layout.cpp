/*
 * Turns the graph's host bindings into page-bounded transfers and the page protocol that carries
 * them. build_static_host_layout runs append_host_bindings over the inputs and then the outputs;
 * both advance one host cursor, while each direction counts its file offsets from zero. Staging
 * follows the cutting, because the shared range must be as long as the longest staged piece, and
 * it rewrites the addresses of those transfers. The pages come last, since the final host cursor
 * decides how many hold data.
 */
#include "nuv_runtime/packaging/host_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "nuv_exchange/host_packets.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"
#include "platform/checked.hpp"

namespace nuv_runtime {
namespace {

using nuv_platform::checked_add;
using nuv_platform::narrow;

// The sum is taken in 64 bits, so a range near the top of the address space cannot wrap round and
// look low. Ask before tile_address is replaced by the staging address, which could change the
// answer.
bool is_staged(const StaticHostTransfer& transfer) {
  return std::uint64_t{transfer.tile_address} + transfer.bytes > kHostToTileLimit;
}

// Whether a transfer that lands where it is (an output, or an input that is not staged) covers
// bytes of the host runtime words.
bool overlaps_host_runtime_words(const StaticHostTransfer& transfer) {
  // The host packets of a staged input go to the staging range, so its home address says nothing
  // about what they would overwrite.
  if (transfer.direction == HostDirection::ToTile && is_staged(transfer)) return false;
  return transfer.tile_address < kHostRuntimeWordsEnd &&
         kHostRuntimeWordsBase < std::uint64_t{transfer.tile_address} + transfer.bytes;
}

}  // namespace

std::string_view debug_text(HostDirection direction) {
  return direction == HostDirection::ToTile ? "ToTile" : "ToHost";
}

// The end counts, not the sum of the sizes, so gaps between slices take room too: slices at 0 and
// 64 of 16 bytes each give 80.
std::expected<std::uint64_t, RuntimeError> binding_size(const nuv_package::Binding& binding) {
  const auto size = nuv_package::slices_end(binding.slices);
  if (!size) return std::unexpected(RuntimeError::message("host binding size overflow"));
  return *size;
}

// Zero is answered first because 2 * 0 - 1 would wrap to the largest value. Three transfers give
// 5.
std::expected<std::uint32_t, RuntimeError> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) return 0u;
  const auto doubled = nuv_platform::checked_mul<std::uint32_t>(transfers, 2);
  if (!doubled) return std::unexpected(RuntimeError::message("host phase count overflow"));
  return *doubled - 1;
}

std::expected<void, RuntimeError> append_host_slices(std::vector<nuv_package::HostSlice>& slices,
                                                     std::uint32_t host_offset,
                                                     std::uint64_t file_offset,
                                                     std::uint64_t size) {
  while (size != 0) {
    // The piece ends at the page end or the range end, whichever is nearer: 0x100 bytes from host
    // offset 0xfc0 become 0x40 bytes at page 0, offset 0xfc0, and 0xc0 bytes at page 1, offset 0.
    const std::uint64_t count =
        std::min<std::uint64_t>(size, kHostPageSize - host_offset % kHostPageSize);
    slices.push_back({.page = host_offset / kHostPageSize,
                      .page_offset = host_offset % kHostPageSize,
                      .file_offset = file_offset,
                      .size = count});
    // The offset advances after the last piece as well, so a range that ends exactly at 2^32 is
    // refused.
    const auto next_host = checked_add(host_offset, static_cast<std::uint32_t>(count));
    if (!next_host) return std::unexpected(RuntimeError::message("host page offset overflow"));
    const auto next_file = checked_add(file_offset, count);
    if (!next_file) return std::unexpected(RuntimeError::message("host file offset overflow"));
    host_offset = *next_host;
    file_offset = *next_file;
    size -= count;
  }
  return {};
}

// The alignment gaps exist only in the host buffer, not in the file: from host cursor 0x40 and
// file cursor 0, a binding of 100 bytes leaves 0xa4 and 100, and the next one starts at 0xc0 and
// 100. On failure the cursors and lists keep what was done so far.
std::expected<void, RuntimeError> append_host_bindings(
    std::span<const nuv_package::Binding> bindings, HostDirection direction,
    std::uint32_t& host_cursor, std::uint64_t& file_cursor,
    std::vector<StaticHostTransfer>& transfers, std::vector<nuv_package::HostSlice>& slices) {
  for (const nuv_package::Binding& binding : bindings) {
    const auto binding_base = nuv_platform::checked_align_up(host_cursor, kHostBindingAlignment);
    if (!binding_base)
      return std::unexpected(RuntimeError::message("host binding offset overflow"));
    const std::uint64_t binding_file_base = file_cursor;
    for (const nuv_package::RegionSlice& slice : binding.slices) {
      const auto slice_offset = narrow<std::uint32_t>(slice.file_offset);
      if (!slice_offset) return std::unexpected(RuntimeError(slice_offset.error()));
      const auto first_host_offset = checked_add(*binding_base, *slice_offset);
      if (!first_host_offset)
        return std::unexpected(RuntimeError::message("host binding offset overflow"));
      // Within the binding's size, which the file cursor check below bounds.
      const auto first_file_offset = checked_add(binding_file_base, slice.file_offset);
      if (!first_file_offset)
        return std::unexpected(RuntimeError::message("host binding file range overflow"));
      const auto slice_size = narrow<std::uint32_t>(slice.size);
      if (!slice_size) return std::unexpected(RuntimeError(slice_size.error()));

      std::uint32_t host_offset = *first_host_offset;
      std::uint32_t tile_address = slice.tile_address;
      std::uint64_t file_offset = *first_file_offset;
      std::uint32_t remaining = *slice_size;
      // An empty slice yields no transfer, and its tile number is not looked at.
      if (remaining == 0) continue;
      const auto tile = narrow<std::uint16_t>(slice.tile);
      if (!tile) return std::unexpected(RuntimeError(tile.error()));
      // Each piece is judged on its own, so an input slice that crosses kHostToTileLimit can give
      // direct pieces followed by staged ones.
      while (remaining != 0) {
        const std::uint32_t bytes =
            std::min(remaining, kHostPageSize - host_offset % kHostPageSize);
        const StaticHostTransfer transfer{.direction = direction,
                                          .physical_tile = *tile,
                                          .tile_address = tile_address,
                                          .host_offset = host_offset,
                                          .bytes = bytes,
                                          .copy_destination = std::nullopt};
        if (overlaps_host_runtime_words(transfer)) {
          return std::unexpected(RuntimeError::message(
              fmt::format("host binding {} slice on tile {} overlaps the host runtime words at "
                          "0x{:x}..0x{:x}",
                          binding.name, *tile, kHostRuntimeWordsBase, kHostRuntimeWordsEnd)));
        }
        // The planned chunks are dropped; the call only refuses a transfer that packets cannot
        // carry. An output's address is final here, while inputs are checked in
        // build_static_host_layout once staging has settled theirs.
        if (direction == HostDirection::ToHost) {
          auto chunks = nuv_exchange::plan_tile_to_host(*tile, tile_address, host_offset, bytes);
          if (!chunks) return std::unexpected(RuntimeError(chunks.error()));
        }
        // The piece lies within one page, so this adds exactly one slice and the two lists stay in
        // step.
        if (auto sliced = append_host_slices(slices, host_offset, file_offset, bytes); !sliced) {
          return std::unexpected(std::move(sliced.error()));
        }
        transfers.push_back(transfer);

        const auto next_host = checked_add(host_offset, bytes);
        if (!next_host)
          return std::unexpected(RuntimeError::message("host transfer offset overflow"));
        const auto next_tile = checked_add(tile_address, bytes);
        if (!next_tile)
          return std::unexpected(RuntimeError::message("host transfer tile range overflow"));
        const auto next_file = checked_add(file_offset, std::uint64_t{bytes});
        if (!next_file)
          return std::unexpected(RuntimeError::message("host transfer file range overflow"));
        host_offset = *next_host;
        tile_address = *next_tile;
        file_offset = *next_file;
        remaining -= bytes;
      }
    }
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(std::move(size.error()));
    // With the size known to fit 32 bits, the 64-bit sum cannot wrap, and the narrowing then
    // catches an end past 32 bits.
    const auto end = *size > UINT32_MAX
                         ? std::unexpected(nuv_platform::ConversionError{})
                         : narrow<std::uint32_t>(std::uint64_t{*binding_base} + *size);
    if (!end) return std::unexpected(RuntimeError(end.error()));
    host_cursor = *end;
    const auto next_file = checked_add(file_cursor, *size);
    if (!next_file)
      return std::unexpected(RuntimeError::message("host binding file range overflow"));
    file_cursor = *next_file;
  }
  return {};
}

std::expected<StaticHostLayout, RuntimeError> build_static_host_layout(
    const ExecutableGraph& graph) {
  StaticHostLayout layout;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return layout;

  std::uint32_t host_cursor = kFirstHostOffset;
  std::uint64_t input_file_cursor = 0;
  std::uint64_t output_file_cursor = 0;
  nuv_package::HostCall call{
      .name = "graph", .command = 0, .phases = 0, .inputs = {}, .outputs = {}};
  if (auto laid = append_host_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor,
                                       input_file_cursor, layout.inputs, call.inputs);
      !laid) {
    return std::unexpected(std::move(laid.error()));
  }
  if (auto laid = append_host_bindings(graph.host_outputs, HostDirection::ToHost, host_cursor,
                                       output_file_cursor, layout.outputs, call.outputs);
      !laid) {
    return std::unexpected(std::move(laid.error()));
  }

  // One staging range, as long as the largest staged transfer, free on every staging tile.
  std::uint32_t staging_bytes = 0;
  std::set<std::uint16_t> staging_tiles;
  for (const StaticHostTransfer& transfer : layout.inputs) {
    if (!is_staged(transfer)) continue;
    staging_bytes = std::max(staging_bytes, transfer.bytes);
    staging_tiles.insert(transfer.physical_tile);
  }
  std::optional<std::uint32_t> staging_address;
  // The cutting loop emits no empty transfer, so 0 means that nothing is staged and no range is
  // needed.
  if (staging_bytes != 0) {
    auto address = allocate_low_runtime_range(graph.schedule, staging_bytes, staging_tiles, {});
    if (!address) return std::unexpected(std::move(address.error()));
    staging_address = *address;
  }
  // All staged transfers of a tile land at the same address, so the tile has to copy one home
  // before the next arrives.
  for (StaticHostTransfer& transfer : layout.inputs) {
    if (is_staged(transfer)) {
      if (!staging_address)
        return std::unexpected(RuntimeError::message("missing host staging allocation"));
      // The home address has to be saved before the next line overwrites it.
      transfer.copy_destination = transfer.tile_address;
      transfer.tile_address = *staging_address;
    }
    auto chunks = nuv_exchange::plan_host_to_tile(transfer.physical_tile, transfer.tile_address,
                                                  transfer.host_offset, transfer.bytes);
    if (!chunks) return std::unexpected(RuntimeError(chunks.error()));
  }

  // Both directions share the one call: two inputs and one output make 3 transfers and 5 phases.
  const auto transfer_count = narrow<std::uint32_t>(layout.inputs.size() + layout.outputs.size());
  if (!transfer_count) return std::unexpected(RuntimeError(transfer_count.error()));
  const auto phases = host_transfer_phase_count(*transfer_count);
  if (!phases) return std::unexpected(std::move(phases.error()));
  call.phases = *phases;

  // Data pages cover the host cursor (at least one page); the command page follows them and is
  // attached first.
  const std::uint64_t data_bytes =
      (std::max<std::uint64_t>(host_cursor, kHostPageSize) + kHostPageSize - 1) / kHostPageSize *
      kHostPageSize;
  // A host cursor of 0x1040 rounds up to 0x2000, so pages 0 and 1 hold data, the command page is 2
  // and the attach order is 2, 0, 1.
  const auto command_page = static_cast<std::uint32_t>(data_bytes / kHostPageSize);
  nuv_package::HostExchange& protocol = layout.protocol;
  protocol.startup_mark = kHostStartupMark;
  protocol.command_page = command_page;
  protocol.command_offset = 0;
  protocol.pages.reserve(std::size_t{command_page} + 1);
  protocol.attach_order.reserve(std::size_t{command_page} + 1);
  protocol.attach_order.push_back(command_page);
  for (std::uint32_t page = 0; page <= command_page; ++page) {
    protocol.pages.push_back({.index = page, .size = kHostPageSize});
    if (page != command_page) protocol.attach_order.push_back(page);
  }
  protocol.calls.push_back(std::move(call));
  return layout;
}

}  // namespace nuv_runtime
