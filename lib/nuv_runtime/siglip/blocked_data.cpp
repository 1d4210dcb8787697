/*
 * Rearranges row-major float matrices into the element orders of blocks and panels, and describes
 * where the resulting bytes go on the tiles. `check_block_shape` guards the index arithmetic: the
 * public order functions and the packing helpers call it first, and `coordinates_unchecked` then
 * maps a position in the stream to a row and column without further tests. The serializers write
 * blocks or shards one after another in the order given, and the binding functions assign file
 * offsets in that same way, so both must be handed the same order. Two further parts stand alone:
 * the choice of a scale exponent for F143 data and the comparison of FP16 output with expected
 * values.
 */
#include "nuv_runtime/siglip/blocked_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "nuv_exchange/topology.hpp"
#include "platform/checked.hpp"
#include "platform/half.hpp"
#include "platform/log.hpp"

namespace nuv_runtime::blocked_data {

namespace {

constexpr std::string_view kVerifyTarget = "nuv_siglip_patch_e2e";

// Columns of one panel, and rows of one micro block (1 for the orders without micro blocks).
std::uint32_t panel_columns(BlockLayout layout) {
  return layout == BlockLayout::AmpA8 ? 8 : 16;
}
// A height of 1 makes the row check in `check_block_shape` pass for any row count, so layouts
// without micro blocks are limited by their columns only.
std::uint32_t micro_rows(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::AmpB8x16:
      return 8;
    case BlockLayout::AmpB16x16:
      return 16;
    default:
      return 1;
  }
}

// The coordinates of a block whose shape has been checked and that holds `linear`.
BlockCoordinates coordinates_unchecked(BlockLayout layout, std::uint32_t rows,
                                       std::uint32_t linear) {
  // `rows` must not be 0, because the divisors below are built from it. Callers meet this by
  // coming here only for a position below the element count, which an empty block does not have.
  switch (layout) {
    case BlockLayout::AmpA8:
    case BlockLayout::AmpA16:
    case BlockLayout::AmpC16:
    case BlockLayout::AmpC16F16: {
      const std::uint32_t width = panel_columns(layout);
      // Panels follow one another, and within a panel the elements run row by row. For AmpA16 with
      // 4 rows a panel holds 64 elements, so position 70 is panel 1, offset 6: row 0, column 16 +
      // 6 = 22.
      const std::uint32_t panel = linear / (rows * width);
      const std::uint32_t o = linear % (rows * width);
      // The two C layouts visit rows and panels like the A layouts and differ only in the order of
      // the columns within a panel row.
      const bool interleaved = layout == BlockLayout::AmpC16 || layout == BlockLayout::AmpC16F16;
      const std::uint32_t slot = o % width;
      return {
          static_cast<std::uint16_t>(o / width),
          static_cast<std::uint16_t>(panel * width + (interleaved ? pair_interleave(slot) : slot))};
    }
    case BlockLayout::AmpB8x16:
    case BlockLayout::AmpB16x16: {
      // Within a micro block the row changes fastest, and micro blocks go down all rows before
      // moving 16 columns on. For AmpB8x16 with 16 rows, position 139 is micro block 1, offset 11:
      // row 8 + 3 = 11, in the first 16 columns, at the interleaved place of slot 1.
      const std::uint32_t e = micro_rows(layout);
      const std::uint32_t g = linear / (e * 16);
      const std::uint32_t o = linear % (e * 16);
      const std::uint32_t row_blocks = rows / e;
      return {static_cast<std::uint16_t>((g % row_blocks) * e + o % e),
              static_cast<std::uint16_t>((g / row_blocks) * 16 +
                                         pair_interleave(static_cast<std::uint16_t>(o / e)))};
    }
  }
  return {};
}

// The checked product keeps a wrapped `rows * columns` from matching the size by accident. Callers
// rely on the exact match when they index `values` by row and column.
std::expected<void, RuntimeError> check_values(std::span<const float> values, std::size_t rows,
                                               std::size_t columns) {
  const auto count = nuv_platform::checked_mul(rows, columns);
  if (!count || values.size() != *count) {
    return std::unexpected(RuntimeError::message(fmt::format(
        "reference matrix holds {} values, not {} x {}", values.size(), rows, columns)));
  }
  return {};
}

}  // namespace

std::string_view layout_name(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::AmpA8:
      return "AmpA8";
    case BlockLayout::AmpA16:
      return "AmpA16";
    case BlockLayout::AmpB8x16:
      return "AmpB8x16";
    case BlockLayout::AmpB16x16:
      return "AmpB16x16";
    case BlockLayout::AmpC16:
      return "AmpC16";
    case BlockLayout::AmpC16F16:
      return "AmpC16F16";
  }
  return "unknown";
}

std::expected<void, RuntimeError> check_block_shape(BlockLayout layout, std::uint16_t rows,
                                                    std::uint16_t columns) {
  // Widened to 32 bits before multiplying; even 65535 x 65535 fits there.
  const std::uint32_t elements = std::uint32_t{rows} * columns;
  // Element positions are 16-bit, so a block may hold at most 65535 elements: 256 x 256 is one too
  // many.
  if (!std::in_range<std::uint16_t>(elements)) {
    return std::unexpected(RuntimeError(nuv_platform::ConversionError{}));
  }
  // An empty block is accepted whatever its other side is, so 0 x 5 passes although 5 is not a
  // whole panel.
  if (elements == 0) return {};
  const std::uint32_t width = panel_columns(layout);
  const std::uint32_t height = micro_rows(layout);
  // Partial panels and micro blocks are refused, since the coordinate arithmetic assumes whole
  // ones. An AmpB8x16 block of 12 x 16 fails because 12 leaves 4 rows over.
  if (columns % width != 0 || rows % height != 0) {
    return std::unexpected(RuntimeError::message(
        height > 1
            ? fmt::format("{} block of {} x {} does not split into whole {} x 16 micro blocks",
                          layout_name(layout), rows, columns, height)
            : fmt::format("{} block of {} x {} does not split into whole {}-column panels",
                          layout_name(layout), rows, columns, width)));
  }
  return {};
}

std::expected<BlockCoordinates, RuntimeError> block_coordinates(BlockLayout layout,
                                                                std::uint16_t rows,
                                                                std::uint16_t columns,
                                                                std::uint16_t linear) {
  if (auto shape = check_block_shape(layout, rows, columns); !shape) {
    return std::unexpected(shape.error());
  }
  // In an empty block this rejects every position, so the division by the row count is never
  // reached with 0.
  if (linear >= std::uint32_t{rows} * columns) {
    return std::unexpected(RuntimeError::message(
        fmt::format("element {} is outside a {} x {} block", linear, rows, columns)));
  }
  return coordinates_unchecked(layout, rows, linear);
}

std::expected<std::vector<BlockCoordinates>, RuntimeError> block_order(BlockLayout layout,
                                                                       std::uint16_t rows,
                                                                       std::uint16_t columns) {
  // One shape check covers the whole loop below. An empty block returns an empty order.
  if (auto shape = check_block_shape(layout, rows, columns); !shape) {
    return std::unexpected(shape.error());
  }
  const std::uint32_t elements = std::uint32_t{rows} * columns;
  std::vector<BlockCoordinates> order(elements);
  for (std::uint32_t linear = 0; linear < elements; ++linear) {
    order[linear] = coordinates_unchecked(layout, rows, linear);
  }
  return order;
}

namespace {

// The largest finite magnitude, as its bit pattern (which orders like the value). A magnitude's
// bits fit 31 bits, so they compare alike as signed words, which the vector units compare without
// the unsigned instructions the baseline target lacks: the loop reads every weight of the model.
std::uint32_t largest_finite_bits(std::span<const float> values) {
  std::int32_t largest = 0;
  for (const float v : values) {
    // Clearing the top bit drops the sign, so -2.0 and 2.0 both give 0x40000000.
    const std::int32_t magnitude = std::bit_cast<std::int32_t>(v) & 0x7FFFFFFF;
    // 0x7F800000 is the bit pattern of infinity, and NaNs lie above it. Both count as 0, so they
    // have no influence on the scale; a tensor without finite values acts like one of zeros.
    const std::int32_t finite = magnitude < 0x7F800000 ? magnitude : 0;
    largest = largest < finite ? finite : largest;
  }
  return static_cast<std::uint32_t>(largest);
}

std::int8_t scale_for(std::uint32_t largest_bits) {
  // Zero has no logarithm to work with, so tensors that are empty or all zero get scale 0.
  if (largest_bits == 0) return 0;
  const float maximum = std::bit_cast<float>(largest_bits);
  // The smallest whole exponent with `maximum / 2^scale` at most 240, apart from rounding and the
  // limits below. A maximum of 480 gives log2(2) = 1; a maximum of 1 gives about -7.9, rounded up
  // to -7, and 1 / 2^-7 = 128.
  const float scale = std::ceil(std::log2(maximum / 240.0f));
  // The clamp must precede the cast. For a tiny maximum the quotient can become 0 and its
  // logarithm minus infinity, which does not convert to an integer; the clamp makes it -32.
  return static_cast<std::int8_t>(std::clamp(scale, -32.0f, 31.0f));
}

}  // namespace

std::int8_t f143_scale(std::span<const float> values) {
  return scale_for(largest_finite_bits(values));
}

// Gives several tensors one common scale, set by the greatest finite magnitude among them. The
// maxima can be compared as bit patterns because these order like the values. An empty list gives
// 0.
std::int8_t f143_scale(std::initializer_list<std::span<const float>> tensors) {
  std::uint32_t largest = 0;
  for (const auto tensor : tensors) largest = std::max(largest, largest_finite_bits(tensor));
  return scale_for(largest);
}

namespace detail {

// Both the size computation and the validation for packing: once it succeeds, the block shapes may
// go to `OrderCache::get`, which checks nothing. A block at row 65535 may have one row; with two,
// its last row would be 65536 and the call fails.
std::expected<std::size_t, RuntimeError> packed_elements(std::span<const BlockPlacement> placements,
                                                         BlockLayout layout) {
  std::size_t total = 0;
  for (const BlockPlacement& block : placements) {
    if (auto shape = check_block_shape(layout, block.rows, block.columns); !shape) {
      return std::unexpected(shape.error());
    }
    // The last row and column handed to the value function must fit in 16 bits.
    if ((block.rows > 0 && !std::in_range<std::uint16_t>(block.row_start + block.rows - 1)) ||
        (block.columns > 0 &&
         !std::in_range<std::uint16_t>(block.column_start + block.columns - 1))) {
      return std::unexpected(RuntimeError(nuv_platform::ConversionError{}));
    }
    total += std::size_t{block.rows} * block.columns;
  }
  return total;
}

// Sorts positions and leaves the placements where they are. The sort is stable, so blocks in the
// same column band keep their given order: column starts 16, 0, 16, 0 give 1, 3, 0, 2.
std::vector<std::size_t> column_band_order(std::span<const BlockPlacement> placements) {
  std::vector<std::size_t> order(placements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return placements[i].column_start; });
  return order;
}

// Remembers only the latest shape, which pays off when neighbouring blocks are alike. The span
// returned views `order_`, so it holds good only until a call with another shape rewrites that
// vector. The shape must have been checked beforehand.
std::span<const BlockCoordinates> OrderCache::get(BlockLayout layout, std::uint16_t rows,
                                                  std::uint16_t columns) {
  // `valid_` covers the first call, when the remembered shape does not yet describe a computed
  // order.
  if (!valid_ || layout != layout_ || rows != rows_ || columns != columns_) {
    const std::uint32_t elements = std::uint32_t{rows} * columns;
    order_.resize(elements);
    for (std::uint32_t linear = 0; linear < elements; ++linear) {
      order_[linear] = coordinates_unchecked(layout, rows, linear);
    }
    layout_ = layout;
    rows_ = rows;
    columns_ = columns;
    valid_ = true;
  }
  return order_;
}

}  // namespace detail

std::expected<std::size_t, RuntimeError> packed_size(std::span<const BlockPlacement> placements,
                                                     BlockLayout layout,
                                                     std::size_t element_bytes) {
  const auto elements = detail::packed_elements(placements, layout);
  if (!elements) return std::unexpected(elements.error());
  // The element count may be fine while its byte size is not, so this product is checked
  // separately.
  const auto bytes = nuv_platform::checked_mul(*elements, element_bytes);
  if (!bytes) return std::unexpected(RuntimeError(nuv_platform::ConversionError{}));
  return *bytes;
}

std::expected<nuv_package::Binding, RuntimeError> binding_of_pieces(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const BindingPiece> pieces, std::string dtype, std::uint64_t element_bytes) {
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  nuv_package::Binding binding{
      .name = std::move(name), .dtype = std::move(dtype), .shape = {rows, columns}, .slices = {}};
  binding.slices.reserve(pieces.size());
  std::uint64_t offset = 0;
  // Slices lie in the file without gaps, in the order of `pieces`. Pieces of 4 x 16 and 2 x 16
  // with 2-byte elements take 128 and 64 bytes, at offsets 0 and 128.
  for (const BindingPiece& piece : pieces) {
    // Pieces carry logical tile numbers, while the slices are written with the physical ones; a
    // tile that the topology cannot translate ends the call.
    const auto tile = topology.physical(piece.tile);
    if (!tile) return std::unexpected(RuntimeError(tile.error()));
    const auto size =
        nuv_platform::checked_mul(std::uint64_t{piece.rows} * piece.columns, element_bytes);
    // A failed product makes `end` empty as well, so the single test below covers both overflows
    // and `*size` may be read after it.
    const auto end = size ? nuv_platform::checked_add(offset, *size) : std::nullopt;
    if (!end) {
      return std::unexpected(RuntimeError::message(
          fmt::format("host tensor {} is larger than 2^64 bytes", binding.name)));
    }
    binding.slices.push_back(
        {.tile = *tile, .tile_address = piece.address, .file_offset = offset, .size = *size});
    offset = *end;
  }
  return binding;
}

std::expected<nuv_package::Binding, RuntimeError> block_binding_typed(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const BlockPlacement> placements, std::string dtype, std::uint64_t element_bytes) {
  std::vector<BindingPiece> pieces;
  pieces.reserve(placements.size());
  for (const BlockPlacement& block : placements) {
    // A block's position in the matrix is dropped, so the binding says nothing about it. The data
    // must be serialized in the same placement order for the offsets to match.
    pieces.push_back({block.tile, block.address, block.rows, block.columns});
  }
  return binding_of_pieces(std::move(name), rows, columns, pieces, std::move(dtype), element_bytes);
}

std::expected<std::vector<float>, RuntimeError> serialize_a16_row_shards(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const RowShardPlacement> shards) {
  if (auto checked = check_values(values, rows, columns); !checked) {
    return std::unexpected(checked.error());
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const RowShardPlacement& shard = shards[i];
    // The copy below takes 16 columns at a time, so a narrower rest would be left out.
    if (shard.columns % 16 != 0) {
      return std::unexpected(RuntimeError::message(
          fmt::format("row shard {} of tensor {} is {} columns wide, not whole 16-column panels", i,
                      shard.tensor, shard.columns)));
    }
    // Shards start at column 0, so only their width is compared with the matrix. All shards are
    // checked before any output is built.
    if (std::size_t{shard.row_start} + shard.rows > rows || shard.columns > columns) {
      return std::unexpected(RuntimeError::message(fmt::format(
          "row shard {} of tensor {} (rows {}..{}, {} columns) reaches outside the {} x {} matrix",
          i, shard.tensor, shard.row_start, shard.row_start + shard.rows, shard.columns, rows,
          columns)));
    }
    total += std::size_t{shard.rows} * shard.columns;
  }
  std::vector<float> out;
  out.reserve(total);
  for (const RowShardPlacement& shard : shards) {
    // Panels are the outer loop, which gives the AmpA16 order without a coordinate table. A shard
    // of 2 rows by 32 columns comes out as row 0 columns 0..15, row 1 columns 0..15, then columns
    // 16..31 of both rows.
    for (std::size_t panel = 0; panel < shard.columns / 16u; ++panel) {
      for (std::size_t row = shard.row_start; row < std::size_t{shard.row_start} + shard.rows;
           ++row) {
        const float* first = &values[row * columns + panel * 16];
        out.insert(out.end(), first, first + 16);
      }
    }
  }
  return out;
}

std::expected<std::vector<float>, RuntimeError> serialize_a16_blocks(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const BlockPlacement> blocks) {
  if (auto checked = check_values(values, rows, columns); !checked) {
    return std::unexpected(checked.error());
  }
  // Supplies the size to reserve and checks the shapes, which the order cache used below requires.
  const auto elements = detail::packed_elements(blocks, BlockLayout::AmpA16);
  if (!elements) return std::unexpected(elements.error());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const BlockPlacement& block = blocks[i];
    // The check above knows nothing of the matrix, so the bounds are tested here, before `values`
    // is indexed without a check.
    if (std::size_t{block.row_start} + block.rows > rows ||
        std::size_t{block.column_start} + block.columns > columns) {
      return std::unexpected(RuntimeError::message(
          fmt::format("block {} of tensor {} (rows {}..{}, columns {}..{}) reaches outside the "
                      "{} x {} matrix",
                      i, block.tensor, block.row_start, block.row_start + block.rows,
                      block.column_start, block.column_start + block.columns, rows, columns)));
    }
  }
  std::vector<float> out;
  out.reserve(*elements);
  detail::OrderCache orders;
  for (const BlockPlacement& block : blocks) {
    // The span from the cache stays valid through the inner loop, because `get` is not called
    // again until the next block.
    for (const BlockCoordinates at : orders.get(BlockLayout::AmpA16, block.rows, block.columns)) {
      out.push_back(values[(std::size_t{block.row_start} + at.row) * columns + block.column_start +
                           at.column]);
    }
  }
  return out;
}

std::expected<std::vector<float>, RuntimeError> pad_columns(std::span<const float> values,
                                                            std::size_t rows, std::size_t columns,
                                                            std::size_t padded_columns) {
  if (auto checked = check_values(values, rows, columns); !checked) {
    return std::unexpected(checked.error());
  }
  const auto padded = nuv_platform::checked_mul(rows, padded_columns);
  // Columns can only be added. A padded size too large to represent fails with the same message.
  if (padded_columns < columns || !padded) {
    return std::unexpected(RuntimeError::message(
        fmt::format("cannot pad {} x {} values to {} columns", rows, columns, padded_columns)));
  }
  // The padding comes from this zero fill, and the loop overwrites just the front of each row: 2 x
  // 3 values padded to 4 columns become a b c 0 d e f 0.
  std::vector<float> out(*padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(&values[r * columns], columns, &out[r * padded_columns]);
  }
  return out;
}

std::expected<float, RuntimeError> verify_linear_f16(std::span<const std::uint8_t> actual,
                                                     std::span<const float> expected) {
  // Halving the byte count avoids doubling the other side, which could overflow. Output may be
  // longer than needed; the extra bytes are not looked at.
  if (actual.size() / 2 < expected.size()) {
    return std::unexpected(RuntimeError::message(
        fmt::format("FP16 output holds {} bytes, fewer than the {} that {} expected values need",
                    actual.size(), expected.size() * 2, expected.size())));
  }
  float max_error = 0.0f;
  std::size_t worst_index = 0;
  float worst_observed = 0.0f;
  float worst_expected = 0.0f;
  // Starting from the opposite infinities lets the first observed value replace both. With no
  // expected values they stay infinite and the returned error is 0.
  float observed_min = std::numeric_limits<float>::infinity();
  float observed_max = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The low byte comes first: the bytes 0x00 and 0x3C form 0x3C00, which is 1.0.
    const auto bits = static_cast<std::uint16_t>(actual[2 * i] | actual[2 * i + 1] << 8);
    const float observed = nuv_platform::f16_bits_to_f32(bits);
    // Must be caught before the comparison: an error of NaN is never greater than `max_error`, so
    // such a value would slip through unnoticed. The expected side is tested for the same reason.
    if (!std::isfinite(observed)) {
      return std::unexpected(RuntimeError::message(
          fmt::format("FP16 output value {} is not finite (0x{:04x})", i, bits)));
    }
    if (!std::isfinite(expected[i])) {
      return std::unexpected(RuntimeError::message(
          fmt::format("expected value {} is {}, which is not finite", i, expected[i])));
    }
    observed_min = std::min(observed_min, observed);
    observed_max = std::max(observed_max, observed);
    const float error = std::fabs(observed - expected[i]);
    // The strict comparison keeps the first of several equally large errors. If everything matches
    // exactly, the worst index and values stay 0.
    if (error > max_error) {
      max_error = error;
      worst_index = i;
      worst_observed = observed;
      worst_expected = expected[i];
    }
  }
  NUV_INFO(kVerifyTarget, "FP16 comparison diagnostics",
           nuv_platform::log::field("worst_index", worst_index),
           nuv_platform::log::field("worst_observed", worst_observed),
           nuv_platform::log::field("worst_expected", worst_expected),
           nuv_platform::log::field("observed_min", observed_min),
           nuv_platform::log::field("observed_max", observed_max));
  // The largest absolute error is handed back without a verdict; what is acceptable is left to the
  // caller.
  return max_error;
}

}  // namespace nuv_runtime::blocked_data
