#pragma once
// The initial contents the graph gives for tile memory, stored as each tile's initial-data
// segments.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"

namespace nuv_runtime {

inline constexpr std::uint32_t kInitialDataFlags = 3;

// Initial tile contents by (logical tile, address), each buffer's words as bytes. Buffers at one
// place are kept apart, so that they are compared byte by byte like any overlapping buffers
// instead of the later one silently replacing the earlier.
using InitialBuffers =
    std::multimap<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

// The graph's initial buffers, in list order. A buffer on a logical tile at or beyond the
// schedule's `tile_count` would never be loaded: "initial buffer tile exceeds schedule tile
// count".
std::expected<InitialBuffers, RuntimeError> collect_initial_buffers(
    std::span<const InitialBuffer> buffers, std::uint16_t tile_count);

// Appends logical tile `logical`'s initial-data segments (flags 3, one per merged range of its
// non-empty buffers; touching ranges merge) and their blobs. Fails with "initializer range
// overflow" for a buffer ending beyond 32 bits and "conflicting initializers on tile {}" when
// two buffers give one byte different values.
std::expected<void, RuntimeError> append_initial_segments(
    nuv_package::Application& app, std::vector<nuv_package::Segment>& segments,
    const InitialBuffers& initial, std::uint16_t logical);

}  // namespace nuv_runtime
