#pragma once
// Per-tile constants in the shared support image: the linked image is the same for many tiles,
// but a few of its setzi instructions must carry the tile's own values, so each tile's copy has
// their 20-bit immediates replaced before it becomes the tile's code segment.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/static_codegen/emit.hpp"

namespace nuv_runtime {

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

// Replaces the 20-bit immediate of the setzi word at byte `offset` of `code` by `value`.
// "setzi patch is outside its encoding range" for a value above 0xFFFFF or a word not wholly
// inside `code`; "setzi patch point is not a setzi instruction" for a word that is not a setzi,
// which is left unchanged.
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
