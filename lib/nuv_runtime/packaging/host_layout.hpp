#pragma once
// Where the host tensors lie in the pinned host pages and how they travel.
//
// Every host-input and host-output binding gets a 64-byte-aligned place in the host buffer
// (inputs first, outputs after them, from offset 0x40 of page 0), each slice is cut into
// transfers that never cross a 4096-byte page, and one host call, "graph", covers them all. An
// input whose tile range ends above 0x54000 cannot be reached by host packets; it lands in one
// staging range shared by every staged transfer and the tile copies it home afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nuv_exchange/host_packets.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"

namespace nuv_runtime {

enum class HostDirection : std::uint8_t {
  ToTile = 0,  // a host input
  ToHost = 1,  // a host output
};

std::string_view debug_text(HostDirection direction);  // "ToTile" or "ToHost"

// Host offset of the first binding: the first bytes of page 0 are never given to one.
inline constexpr std::uint32_t kFirstHostOffset = 0x40;
inline constexpr std::uint32_t kHostBindingAlignment = 64;
inline constexpr std::uint32_t kHostPageSize = nuv_exchange::kHostPageBytes;
// A host-to-tile transfer lands directly only when it ends at or below this address.
inline constexpr std::uint32_t kHostToTileLimit = nuv_exchange::kHostWindowLimit;
// The words the host phases keep on every tile that takes part in them: the packet words and the
// close address of tile-to-host transfers (nuv_exchange::kHostPacketAddress to
// nuv_exchange::kHostCloseAddress).
inline constexpr std::uint32_t kHostRuntimeWordsBase = nuv_exchange::kHostWindowBase;
inline constexpr std::uint32_t kHostRuntimeWordsEnd = nuv_exchange::kHostRuntimeWordsEnd;
inline constexpr std::uint32_t kHostStartupMark = 23;

// One page-bounded transfer between the host buffer and a tile.
struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;
  std::uint32_t tile_address = 0;  // for a staged input, the staging address
  std::uint32_t host_offset = 0;   // page index * 4096 + offset in the page
  std::uint32_t bytes = 0;
  // A staged input only: where the bytes belong, copied there from the staging address.
  std::optional<std::uint32_t> copy_destination;
  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

struct StaticHostLayout {
  std::vector<StaticHostTransfer> inputs;   // all ToTile, in binding and slice order
  std::vector<StaticHostTransfer> outputs;  // all ToHost, in binding and slice order
  nuv_package::HostExchange protocol;       // pages, attach order, the one call "graph"
};

// Lays out the graph's host inputs and outputs. Without any, two empty lists and the default
// protocol (no call). Reads the host bindings and, for staging, the schedule's allocations.
std::expected<StaticHostLayout, RuntimeError> build_static_host_layout(
    const ExecutableGraph& graph);

// Lays out one direction's bindings from `host_cursor` (read and advanced; each binding starts
// at the next multiple of 64) and `file_cursor` (read and advanced by each binding's size),
// appending its transfers and one host slice per transfer. A direct (not staged) slice over
// the host runtime words [kHostRuntimeWordsBase, kHostRuntimeWordsEnd) is refused: the host
// phases rewrite those bytes.
std::expected<void, RuntimeError> append_host_bindings(
    std::span<const nuv_package::Binding> bindings, HostDirection direction,
    std::uint32_t& host_cursor, std::uint64_t& file_cursor,
    std::vector<StaticHostTransfer>& transfers, std::vector<nuv_package::HostSlice>& slices);

// Cuts [host_offset, host_offset + size) into page-relative slices.
std::expected<void, RuntimeError> append_host_slices(std::vector<nuv_package::HostSlice>& slices,
                                                     std::uint32_t host_offset,
                                                     std::uint64_t file_offset, std::uint64_t size);

// The largest slice end (file offset + size) of the binding; 0 without slices.
std::expected<std::uint64_t, RuntimeError> binding_size(const nuv_package::Binding& binding);

// Handshakes of a call of `transfers` transfers: 0 for none, else 2 * transfers - 1.
std::expected<std::uint32_t, RuntimeError> host_transfer_phase_count(std::uint32_t transfers);

}  // namespace nuv_runtime
