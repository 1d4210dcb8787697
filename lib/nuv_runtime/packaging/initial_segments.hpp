#pragma once
// Per-tile values in a tile's image: the initial contents the graph gives for tile memory,
// stored as initial-data segments, and the per-tile constants patched into the setzi
// instructions of the (shared) linked support image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/host_plans.hpp"
#include "nuv_runtime/packaging/static_codegen/emit.hpp"

namespace nuv_runtime {

inline constexpr std::uint32_t kInitialDataFlags = 3;

// Patch points of the support image: symbols the static runtime defines at setzi
// instructions.
inline constexpr std::string_view kProgramAddressSymbol = "nuv_stack_static_program_address";
inline constexpr std::string_view kWorkerSyncContextBaseSymbol =
    "nuv_stack_static_worker_sync_context_base";
inline constexpr std::string_view kWorkerBaseSymbol = "nuv_stack_static_worker_base";
inline constexpr std::string_view kPrngSeedBaseSymbol = "nuv_stack_static_prng_seed_base";
inline constexpr std::string_view kSampleWorkerBaseSymbol = "nuv_stack_static_sample_worker_base";
inline constexpr std::string_view kSampleNextWorkerBaseSymbol =
    "nuv_stack_static_sample_next_worker_base";
inline constexpr std::string_view kCompletionAddressSymbol = "nuv_stack_static_completion_address";
// The worker areas follow the worker sync area at the start of the worker block.
inline constexpr std::uint32_t kWorkerSyncBytes = 224;

// The words as tile memory holds them: little-endian, 4 bytes per word, in order.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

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

// Replaces the 20-bit immediate of the setzi word at byte `offset` of `code` by `value`.
// "setzi patch is outside its encoding range" for a value above 0xFFFFF or a word not wholly
// inside `code`; "setzi patch point is not a setzi instruction" for a word whose top byte is
// not 0x19, which is left unchanged.
std::expected<void, RuntimeError> patch_setzi_immediate(std::span<std::uint8_t> code,
                                                        std::size_t offset, std::uint32_t value);

// What one tile's copy of its support image receives.
struct SetziPatchValues {
  std::uint32_t program_address = 0;  // the placed base of the tile's generated program
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::uint32_t worker_sync = 0;  // the packed worker block; its worker areas follow at + 224
  std::uint32_t completion = 0;   // the tile's completion word
};

// A patched copy of a linked support image (`bytes` from `base`, with its `symbols`): program
// address, worker sync context base (logical tile * 8), worker base, seed base ((physical tile
// + 1) * 8), with `profiled` the two sampling worker bases, and the completion address. Every
// symbol is looked up before the first patch: "static runtime has no {} symbol", "{} precedes
// the linked image".
std::expected<std::vector<std::uint8_t>, RuntimeError> patch_tile_image(
    std::span<const std::uint8_t> bytes, std::uint32_t base,
    const static_codegen::SymbolTable& symbols, const SetziPatchValues& values, bool profiled);

}  // namespace nuv_runtime
