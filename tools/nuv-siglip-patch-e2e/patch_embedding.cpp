/*
 * Works out the sizes of the patch embedding, supplies the numbers of its patch matrix and adds
 * its closing addition to a schedule. patch_sizes comes first: its row count and padded inner
 * width bound the positions patch_value is asked for, and read_pixels delivers the single image
 * that patch_value indexes. append_adjustment_phase places one tensor per output block and adds
 * the phase that reads them. transition_base scans the same allocation list, so it has to run
 * after that phase is appended if its result is to clear those tensors too.
 */
#include "patch_embedding.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"
#include "platform/debug.hpp"
#include "stop.hpp"

namespace nuv_siglip_patch_e2e {

namespace {

using nuv_compiler::BlockPlacement;
using nuv_platform::checked_add;
using nuv_platform::checked_mul;
using nuv_runtime::RuntimeError;

// The inner dimension of the patch multiply is rounded up to this: 3 channels of 14 x 14 give 588
// elements, padded to 640, while 3 x 16 x 16 = 768 is already a multiple and stays.
constexpr std::uint16_t kInnerMultiple = 64;

std::expected<std::uint16_t, RuntimeError> narrow_u16(std::size_t value) {
  auto narrowed = nuv_platform::narrow<std::uint16_t>(value);
  if (!narrowed) return std::unexpected(RuntimeError(narrowed.error()));
  return *narrowed;
}

// Rounding up can itself overflow a machine word; that case returns the same kind of conversion
// error as a value past 16 bits, so callers see one sort of failure.
std::expected<std::uint16_t, RuntimeError> padded_u16(std::size_t value) {
  const auto padded = nuv_platform::checked_align_up<std::size_t>(value, kInnerMultiple);
  if (!padded) return std::unexpected(RuntimeError(nuv_platform::ConversionError{}));
  return narrow_u16(*padded);
}

}  // namespace

// For a 384-pixel image with 14-pixel patches and 3 channels: grid 384 / 14 = 27, 384 - 27 x 14 =
// 6 pixels discarded per side, 27 x 27 = 729 rows, 588 patch elements and an inner width of 640.
std::expected<PatchSizes, RuntimeError> patch_sizes(const nuv_models::SiglipVisionConfig& config) {
  if (config.patch_size == 0) {
    return std::unexpected(RuntimeError::message("SigLIP patch size is zero"));
  }
  PatchSizes sizes;
  sizes.patch_grid = config.image_size / config.patch_size;
  sizes.discarded_pixels = config.image_size % config.patch_size;
  const auto patches = checked_mul(sizes.patch_grid, sizes.patch_grid);
  // An overflowing square becomes SIZE_MAX, which cannot fit 16 bits, so it ends in the same
  // conversion error as a grid that is merely too large.
  auto rows = narrow_u16(patches.value_or(SIZE_MAX));
  if (!rows) return std::unexpected(rows.error());
  sizes.rows = *rows;
  const auto square = checked_mul(config.patch_size, config.patch_size);
  const auto elements = square ? checked_mul(config.num_channels, *square) : std::nullopt;
  if (!elements) {
    return std::unexpected(RuntimeError::message(
        fmt::format("patch element count of {} channels of {}-pixel patches overflows",
                    config.num_channels, config.patch_size)));
  }
  // Kept unrounded beside the inner width: positions from here up to the inner width are padding,
  // which patch_value answers with 0.
  sizes.patch_elements = *elements;
  auto inner = padded_u16(sizes.patch_elements);
  if (!inner) return std::unexpected(inner.error());
  sizes.inner = *inner;
  auto columns = narrow_u16(config.hidden_size);
  if (!columns) return std::unexpected(columns.error());
  sizes.columns = *columns;
  return sizes;
}

std::expected<std::vector<float>, RuntimeError> read_pixels(
    const nuv_models::TensorArchive& reference, const nuv_models::SiglipVisionConfig& config) {
  constexpr std::string_view kName = "pixel_values";
  const auto shape = reference.tensor_shape(kName);
  if (!shape) return std::unexpected(RuntimeError(shape.error()));
  const std::size_t side = config.image_size;
  // For 3 channels at 384 pixels this is {3, 384, 384}, matched against the last three dimensions
  // of a batch or against the whole shape of a lone image.
  const std::array<std::size_t, 3> image{config.num_channels, side, side};
  // A batch of images, or one image alone; any other shape would be read as something it is not.
  const bool batch = shape->size() == 4 && (*shape)[0] != 0 &&
                     std::ranges::equal(std::span(*shape).subspan(1), image);
  if (!batch && !std::ranges::equal(*shape, image)) {
    return std::unexpected(RuntimeError::message(
        fmt::format("reference {} has shape [{}], expected [N, {}, {}, {}]", kName,
                    fmt::join(*shape, ", "), config.num_channels, side, side)));
  }
  auto values = reference.tensor_f32(kName);
  if (!values) return std::unexpected(RuntimeError(values.error()));
  // The archive holds exactly the shape's values, so the first image is their first 1/N.
  if (batch) values->resize(values->size() / (*shape)[0]);
  return std::move(*values);
}

float patch_value(std::span<const float> pixels, const nuv_models::SiglipVisionConfig& config,
                  std::uint16_t patch, std::uint16_t inner) {
  const std::size_t p = config.patch_size;
  const std::size_t s = config.image_size;
  const std::size_t kernel = p * p;
  // Padding is answered before any division. A zero patch size also leaves here, because the
  // kernel is then 0 and no position lies below it.
  if (inner >= config.num_channels * kernel) return 0.0f;
  const std::size_t grid = s / p;
  // Only the patch's grid row needs checking: its grid column is a remainder by the grid and
  // cannot run past it.
  if (grid == 0 || patch / grid >= grid) {
    nuv_platform::internal_fault(kProgramName,
                                 fmt::format("patch {} is outside a {}-patch grid", patch, grid));
  }
  // With 384-pixel images and 14-pixel patches, patch 28 and position 200 give channel 200 / 196 =
  // 1 and offset 4 within the kernel. Patch 28 sits at grid row 1, column 1, so y = 14 and x = 14
  // + 4 = 18, and the index is (1 x 384 + 14) x 384 + 18 = 152850.
  const std::size_t channel = inner / kernel;
  const std::size_t within = inner % kernel;
  const std::size_t y = patch / grid * p + within / p;
  const std::size_t x = patch % grid * p + within % p;
  const std::size_t index = (channel * s + y) * s + x;
  if (index >= pixels.size()) {
    nuv_platform::internal_fault(
        kProgramName,
        fmt::format("pixel {} is beyond an image of {} values", index, pixels.size()));
  }
  return pixels[index];
}

std::expected<std::vector<BlockPlacement>, RuntimeError> append_adjustment_phase(
    nuv_compiler::Schedule& schedule, std::span<const BlockPlacement> output) {
  // Tensor ids count the allocations a run makes, and a block's bytes are two 16-bit sizes times
  // two: neither can outgrow its type on any real input, so an overflow is a broken invariant
  // and stops the run rather than being a refusal of its own.
  const auto first_tensor = schedule.next_tensor_id();
  if (!first_tensor) nuv_platform::internal_fault(kProgramName, first_tensor.error().message());
  // The index the new compute phase will get when it is added at the end; no other phase may be
  // appended in between, or the lifetimes recorded below would end at the wrong one.
  const nuv_compiler::PhaseIndex phase = schedule.phases.size();
  const nuv_compiler::MemoryConstraint window{kPatchDataBase, kPatchDataLimit, 8,
                                              nuv_compiler::MemoryPlacement::Low};

  // What is live before the adjustment phase, per tile that holds an output block, gathered in
  // one pass over the allocations; each new tensor then goes into its tile's list.
  // Counted in a machine word: one past tile 65535 does not fit a tile id.
  std::size_t tiles = 0;
  for (const BlockPlacement& block : output) {
    tiles = std::max<std::size_t>(tiles, std::size_t{block.tile} + 1);
  }
  std::vector<nuv_compiler::OccupiedList> occupied(tiles);
  for (const nuv_compiler::Allocation& allocation : schedule.allocations) {
    // Tiles past the last output block have no list, so this test also keeps the indexing below in
    // range.
    if (allocation.tile >= tiles) continue;
    if (auto part = nuv_compiler::occupied_part(allocation, allocation.tile, 0, phase,
                                                kPatchDataBase, kPatchDataLimit)) {
      occupied[allocation.tile].push_back(*part);
    }
  }
  nuv_compiler::merge_occupied_intervals(occupied);

  // Each tensor is recorded as it is placed; a later refusal takes them all back.
  nuv_compiler::ScheduleEdit edit(schedule);
  std::vector<BlockPlacement> placements;
  placements.reserve(output.size());
  std::vector<nuv_compiler::KernelCommand> commands;
  commands.reserve(output.size());
  for (std::size_t index = 0; index < output.size(); ++index) {
    const BlockPlacement& block = output[index];
    const auto tensor = checked_add(*first_tensor, index);
    // The product of two 16-bit sizes is at most 65535 x 65535, which still fits 32 bits; only the
    // doubling for FP16 elements can overflow, and that is the step checked.
    const auto bytes = checked_mul<std::uint32_t>(std::uint32_t{block.rows} * block.columns, 2);
    if (!tensor || !bytes) {
      nuv_platform::internal_fault(
          kProgramName,
          fmt::format("adjustment tensor of output block {} overflows (tensor id or size)", index));
    }
    // An empty lifetime, an empty block or one larger than the window is the search's own
    // refusal; so is a tile without room, whose message the search words with the live bytes.
    std::optional<std::uint32_t> address;
    if (phase > 0 && *bytes > 0) {
      if (auto found = nuv_compiler::allocate_from_occupied(occupied[block.tile], *bytes, window)) {
        address = *found;
      }
    }
    if (!address) {
      // Repeats the search on the full allocation list, which already holds the tensors this call
      // has placed, to obtain the error for the caller. Should it find room where the list search
      // found none, the two views of the tile have diverged and the run stops.
      auto refused = nuv_compiler::find_free_region(schedule.allocations, block.tile, *bytes, 0,
                                                    phase, window);
      if (!refused) return std::unexpected(RuntimeError(std::move(refused.error())));
      nuv_platform::internal_fault(kProgramName,
                                   "the free-region search disagrees with its per-tile lists");
    }
    edit.add_allocation({.tensor = *tensor,
                         .tile = block.tile,
                         .address = *address,
                         .size = *bytes,
                         .live_from = 0,
                         .live_until = phase,
                         .kind = nuv_compiler::AllocationKind::home()});
    // The new tensor keeps the block's tile, shape and position in the matrix; only its id and
    // address differ, so the caller can pack host values with the returned list.
    BlockPlacement placement = block;
    placement.tensor = *tensor;
    placement.address = *address;
    placements.push_back(placement);

    // The work is counted in 4-byte units, two FP16 elements each, then given as a share per
    // worker and a remainder. A 27 x 64 block is 3456 bytes, or 864 units.
    const std::uint32_t units = *bytes / 4;
    const std::uint32_t workers = nuv_compiler::kernels::kWorkerCount;
    commands.push_back(nuv_compiler::KernelCommand{
        .tile = block.tile,
        .output = block.tensor,
        .inputs = {block.tensor, *tensor},
        .arguments = {units, units / workers, units % workers},
        .specialization = {.operation = std::string(nuv_compiler::kernels::kAddF16),
                           .shape = {block.rows, block.columns},
                           .worker_count = nuv_compiler::kernels::kWorkerCount,
                           .role = "patch-position-bias",
                           .alignment = 4},
        .metadata = {{"label", "patch bias and learned position"},
                     {"row_start", fmt::format("{}", block.row_start)},
                     {"column_start", fmt::format("{}", block.column_start)}},
    });
  }
  // Committing comes after the phase is added, so the allocations and the phase that reads them
  // are kept together.
  edit.add_compute(std::move(commands));
  edit.commit();
  return placements;
}

std::expected<std::uint32_t, RuntimeError> transition_base(const nuv_compiler::Schedule& schedule) {
  // Summed in 64 bits so that an address plus a size near the 32-bit limit cannot wrap and look
  // like a low end.
  std::uint64_t end = kPatchDataBase;
  for (const nuv_compiler::Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home() && allocation.address >= kPatchDataBase) {
      end = std::max<std::uint64_t>(end, std::uint64_t{allocation.address} + allocation.size);
    }
  }
  // Rounds up to the alignment: an end of 0x88014 becomes 0x88020, and one already on a multiple
  // of 32 stays.
  const std::uint64_t aligned =
      (end + kTransitionAlignment - 1) / kTransitionAlignment * kTransitionAlignment;
  auto base = nuv_platform::narrow<std::uint32_t>(aligned);
  if (!base) {
    return std::unexpected(RuntimeError::message(
        fmt::format("row-shard transition base 0x{:x} is beyond 32 bits", aligned)));
  }
  return *base;
}

}  // namespace nuv_siglip_patch_e2e
