#pragma once
// The patch embedding as the card computes it: the image cut into patch rows, one blocked FP16
// multiply by the flattened convolution kernel, then one in-place addition of the patch bias
// and the learned position embedding to every output block. This file holds the sizes, the
// element values of the patch rows and the schedule pieces that need no host-tensor packing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_models/archive.hpp"
#include "nuv_models/config.hpp"
#include "nuv_runtime/error.hpp"

namespace nuv_siglip_patch_e2e {

// The patch embedding's data window; the adjustment tensors and the row shards go here too.
inline constexpr std::uint32_t kPatchDataBase = nuv_exchange::kOrdinaryHighBase;
inline constexpr std::uint32_t kPatchDataLimit = nuv_exchange::kOrdinaryHighLimit;
// Row shards start on this alignment above the multiply's blocks.
inline constexpr std::uint32_t kTransitionAlignment = 32;

struct PatchSizes {
  std::size_t patch_grid = 0;        // whole patches per image side
  std::size_t discarded_pixels = 0;  // pixels of each side beyond the last whole patch
  std::uint16_t rows = 0;            // patches per image: the encoder's sequence length
  std::size_t patch_elements = 0;    // channels x patch x patch
  std::uint16_t inner = 0;           // patch_elements up to a multiple of 64
  std::uint16_t columns = 0;         // the hidden width

  friend bool operator==(const PatchSizes&, const PatchSizes&) = default;
};

// A size past 16 bits fails with the integer-conversion error, an overflowing element count or a
// zero patch size with a message of its own.
std::expected<PatchSizes, nuv_runtime::RuntimeError> patch_sizes(
    const nuv_models::SiglipVisionConfig& config);

// The reference "pixel_values" as the patch rows read it: the shape must be
// [N, channels, image size, image size] with N at least 1, of which only the first image is
// kept, or one image alone, [channels, image size, image size].
std::expected<std::vector<float>, nuv_runtime::RuntimeError> read_pixels(
    const nuv_models::TensorArchive& reference, const nuv_models::SiglipVisionConfig& config);

// The pixel at position `inner` of patch `patch` (patches in row-major order; inside a patch,
// channels, then kernel rows, then kernel columns, the order of the flattened convolution
// kernel), or 0 for a position at or past the patch element count. `pixels` holds one image,
// channels x size x size; a patch past the grid or a short image is an internal fault.
float patch_value(std::span<const float> pixels, const nuv_models::SiglipVisionConfig& config,
                  std::uint16_t patch, std::uint16_t inner);

// Appends one compute phase that adds a fresh host tensor (the position embedding plus the
// patch bias) to every output block in place, and returns that tensor's placement per block, in
// block order. Each new tensor is numbered from one above the schedule's largest, lives low and
// 8-aligned in [0x88000, 0xE8000) on its block's tile from phase 0 until the new phase, and is
// read by one "add_f16" command. The only failure is the free-region search's memory error,
// which leaves the schedule as it was.
std::expected<std::vector<nuv_compiler::BlockPlacement>, nuv_runtime::RuntimeError>
append_adjustment_phase(nuv_compiler::Schedule& schedule,
                        std::span<const nuv_compiler::BlockPlacement> output);

// Where the row shards of the patch embedding's output start: above the end of every home
// allocation at or above 0x88000 (whatever its tile and lifetime), rounded up to 32; 0x88000
// when there is none.
std::expected<std::uint32_t, nuv_runtime::RuntimeError> transition_base(
    const nuv_compiler::Schedule& schedule);

}  // namespace nuv_siglip_patch_e2e
