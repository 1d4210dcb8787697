#pragma once
// Host tensors in the device's element orders.
//
// The kernels read every matrix block in a fixed element order that depends on its role: A
// orders for activations and left operands, B orders for matrix-multiply weights, C orders for
// matrix-multiply outputs and the rows added to them. The host writes each tensor's bytes in
// exactly that order, block after block, as FP16 or as 8-bit 1-4-3 floats, and describes where
// each block lands with a binding. The end-to-end program's output checks run the other way:
// they put reference matrices into the order of the device's outputs and compare the FP16 words
// the card returns.
//
// A block's order is computed once per block shape; the packers then walk it and call the value
// function once per element, in output order (or, for weights, block by block down each column
// band: see `BlockVisit`), with whole-matrix coordinates. Every shape and range check runs before
// the first value is asked for.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "platform/half.hpp"

namespace nuv_runtime::blocked_data {

using nuv_compiler::BlockPlacement;
using nuv_compiler::rowwise::RowShardPlacement;

enum class BlockLayout : std::uint8_t {
  AmpA8 = 0,      // 8-column panels, each rows x 8 in row order
  AmpA16 = 1,     // 16-column panels, each rows x 16 in row order (the A16 layout)
  AmpB8x16 = 2,   // 8 x 16 micro blocks down the rows first; row fastest, slots interleaved
  AmpB16x16 = 3,  // the same with 16 x 16 micro blocks (every matrix-multiply weight block)
  AmpC16 = 4,     // 16-column panels in row order, slots interleaved (the C16 layout)
  AmpC16F16 = 5,  // AmpC16's order, for FP16 rows and matrices added to C16 outputs
};

// "AmpA8", "AmpA16", ...
std::string_view layout_name(BlockLayout layout);

// The column that slot s (0..15) of a 16-column group holds in the B and C orders: columns 0
// and 1, then 8 and 9, then 2 and 3, and so on.
constexpr std::uint16_t pair_interleave(std::uint16_t slot) {
  const unsigned pair = slot / 2u;
  return static_cast<std::uint16_t>(2u * ((pair % 2u) * 4u + pair / 2u) + slot % 2u);
}

struct BlockCoordinates {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  friend bool operator==(const BlockCoordinates&, const BlockCoordinates&) = default;
};

// Whether `layout` orders a rows x columns block: at most 65535 elements (the integer-conversion
// error otherwise), whole panels (8 columns for AmpA8, 16 for the others) and, for the B orders,
// whole micro blocks (8 or 16 rows). Blocks without elements are accepted.
std::expected<void, RuntimeError> check_block_shape(BlockLayout layout, std::uint16_t rows,
                                                    std::uint16_t columns);

// The (row, column), relative to the block, of element `linear` of the block's byte stream.
// Fails on a shape `check_block_shape` refuses and on a position past the block's end.
std::expected<BlockCoordinates, RuntimeError> block_coordinates(BlockLayout layout,
                                                                std::uint16_t rows,
                                                                std::uint16_t columns,
                                                                std::uint16_t linear);

// The coordinates of every element of a block, in output order.
std::expected<std::vector<BlockCoordinates>, RuntimeError> block_order(BlockLayout layout,
                                                                       std::uint16_t rows,
                                                                       std::uint16_t columns);

namespace detail {

// Every case of the 1-4-3 conversion, step by step (see `f143_from_f32`).
inline std::uint8_t f143_any(std::int8_t scale, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint8_t>((bits >> 24) & 0x80);
  const std::uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return 0x80;
  if (magnitude == 0x7F800000) return sign | 0x7F;  // whatever the scale
  if (magnitude == 0) return 0x00;
  // |value| = significand x 2^(exponent - 150) with the significand in [2^23, 2^24).
  int exponent = static_cast<int>(magnitude >> 23);
  std::uint32_t significand = magnitude & 0x7FFFFF;
  if (exponent == 0) {
    const int shift = std::countl_zero(significand) - 8;
    significand <<= shift;
    exponent = 1 - shift;
  } else {
    significand |= 0x800000;
  }
  // m = |value| x 2^-scale lies in [2^e, 2^(e+1)); 240 is 1.875 x 2^7.
  const int e = exponent - 127 - scale;
  if (e > 7 || (e == 7 && significand >= 0xF00000)) return sign | 0x7F;
  // Normal codes count eighths of 2^e on top of the exponent field; below 2^-7 the code counts
  // units of 2^-10. Either way the code is the significand shifted right, rounded to nearest
  // even (branch-free: real weights round either way at random); a carry out of the mantissa
  // moves into the exponent field by itself.
  const int shift = e >= -7 ? 20 : 13 - e;
  if (shift > 24) return 0x00;
  const std::uint32_t base = e >= -7 ? static_cast<std::uint32_t>(e + 7) << 3 : 0;
  const std::uint32_t odd = (significand >> shift) & 1;
  const std::uint32_t code = base + ((significand + (1u << (shift - 1)) - 1 + odd) >> shift);
  // A value that rounds to zero is positive zero: 0x80 is NaN.
  return static_cast<std::uint8_t>((code == 0 ? 0 : sign) | code);
}

}  // namespace detail

// The 1-4-3 conversion at one scale, its thresholds worked out once for a whole tensor. Values
// that land on a normal code (almost every weight) take one range test and one rounding add on
// the float's bits; everything else takes the general path.
class F143Encoder {
 public:
  explicit constexpr F143Encoder(std::int8_t scale)
      : scale_(scale),
        // 2^(scale - 7), the smallest normal code, but never below the smallest normal float
        normal_(scale >= -119 ? static_cast<std::uint32_t>(120 + scale) << 23 : 0x00800000),
        // 240 x 2^scale, or infinity when that is past the largest float
        saturated_(scale <= 120 ? static_cast<std::uint32_t>(0x43700000 + scale * (1 << 23))
                                : 0x7F800000),
        rebias_(static_cast<std::uint32_t>(119 + scale) << 3) {}

  std::uint8_t operator()(float value) const {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t magnitude = bits & 0x7FFFFFFF;
    if (magnitude - normal_ < saturated_ - normal_) {
      // The float's exponent and top 3 mantissa bits, rounded to nearest even, are the code's
      // fields once the exponent is rebiased.
      const std::uint32_t fields = (magnitude + 0x7FFFF + ((magnitude >> 20) & 1)) >> 20;
      return static_cast<std::uint8_t>(((bits >> 24) & 0x80) | (fields - rebias_));
    }
    return detail::f143_any(scale_, value);
  }

 private:
  std::int8_t scale_;
  std::uint32_t normal_;
  std::uint32_t saturated_;
  std::uint32_t rebias_;
};

// The 8-bit 1-4-3 code (sign, 4 exponent bits with bias 8, 3 mantissa bits; 0x7F = 240, 0x80
// NaN, no infinities) of value x 2^-scale, rounded to nearest even: NaN gives 0x80, zero and
// everything that rounds to zero give 0x00, 240 and above (infinity included) saturate to 0x7F
// with the value's sign.
inline std::uint8_t f143_from_f32(std::int8_t scale, float value) {
  return F143Encoder(scale)(value);
}

// The power-of-two scale that brings the largest finite magnitude under 240:
// ceil(log2(maximum / 240)) in 32-bit float arithmetic, clamped to [-32, 31]; 0 without a finite
// non-zero value. NaN and infinities are skipped.
std::int8_t f143_scale(std::span<const float> values);
// The scale of several tensors taken as one sequence, without joining them.
std::int8_t f143_scale(std::initializer_list<std::span<const float>> tensors);

// A value function: (row, column) in whole-matrix coordinates -> the value there.
template <class F>
concept ValueFunction = std::is_invocable_r_v<float, F&, std::uint16_t, std::uint16_t>;

// The order in which the packers ask for the blocks' values; the bytes are the same either way.
enum class BlockVisit : std::uint8_t {
  // Block after block in list order, each in its layout's order.
  OutputOrder = 0,
  // The blocks of one column start together (in list order within it), the column starts in
  // ascending order, each block in its layout's order. A weight list runs across a row of blocks
  // first, while the checkpoint holds a weight's inputs contiguous per output column: this order
  // reads the checkpoint along its rows instead of a few bytes from every row per block.
  ColumnBands = 1,
};

namespace detail {

// The element count of the placements together, after checking every block's shape and that
// its whole-matrix coordinates stay within 16 bits.
std::expected<std::size_t, RuntimeError> packed_elements(std::span<const BlockPlacement> placements,
                                                         BlockLayout layout);

// The order of the last block shape asked for, kept while the shape repeats.
class OrderCache {
 public:
  // The shape must have passed `check_block_shape`.
  std::span<const BlockCoordinates> get(BlockLayout layout, std::uint16_t rows,
                                        std::uint16_t columns);

 private:
  BlockLayout layout_ = BlockLayout::AmpA8;
  std::uint16_t rows_ = 0;
  std::uint16_t columns_ = 0;
  bool valid_ = false;
  std::vector<BlockCoordinates> order_;
};

// The indices of `placements` in ColumnBands order (see `BlockVisit`).
std::vector<std::size_t> column_band_order(std::span<const BlockPlacement> placements);

// Stores encode(value(row, column)) for every element of one block that passed
// `packed_elements`, `Bytes` bytes each, little-endian, from `out` on; returns the end.
template <std::size_t Bytes, class Encode, ValueFunction Value>
std::uint8_t* pack_checked_block(const BlockPlacement& block,
                                 std::span<const BlockCoordinates> order, Encode& encode,
                                 Value& value, std::uint8_t* out) {
  for (const BlockCoordinates at : order) {
    const auto word = encode(
        static_cast<float>(value(static_cast<std::uint16_t>(block.row_start + at.row),
                                 static_cast<std::uint16_t>(block.column_start + at.column))));
    static_assert(sizeof(word) == Bytes && std::endian::native == std::endian::little);
    std::memcpy(out, &word, Bytes);
    out += Bytes;
  }
  return out;
}

// Stores every element of blocks that passed `packed_elements` from `out` on, block after block
// in list order, whatever order `visit` asks for the values in.
template <std::size_t Bytes, class Encode, ValueFunction Value>
void pack_checked_blocks(std::span<const BlockPlacement> placements, BlockLayout layout,
                         Encode encode, Value& value, std::uint8_t* out,
                         BlockVisit visit = BlockVisit::OutputOrder) {
  OrderCache orders;
  if (visit == BlockVisit::OutputOrder) {
    for (const BlockPlacement& block : placements) {
      out = pack_checked_block<Bytes>(block, orders.get(layout, block.rows, block.columns), encode,
                                      value, out);
    }
    return;
  }
  // Each block's bytes start where the blocks before it in the list end.
  std::vector<std::size_t> starts(placements.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    starts[i] = offset;
    offset += std::size_t{placements[i].rows} * placements[i].columns * Bytes;
  }
  for (const std::size_t i : column_band_order(placements)) {
    const BlockPlacement& block = placements[i];
    pack_checked_block<Bytes>(block, orders.get(layout, block.rows, block.columns), encode, value,
                              out + starts[i]);
  }
}

// Checks the blocks, then packs them into `out`, which must hold exactly their bytes.
template <std::size_t Bytes, class Encode, ValueFunction Value>
std::expected<void, RuntimeError> pack_blocks_into(std::span<std::uint8_t> out,
                                                   std::span<const BlockPlacement> placements,
                                                   BlockLayout layout, Encode encode, Value& value,
                                                   BlockVisit visit) {
  const auto elements = packed_elements(placements, layout);
  if (!elements) return std::unexpected(elements.error());
  if (out.size() != *elements * Bytes) {
    return std::unexpected(RuntimeError::message(
        fmt::format("{} packed elements of {} bytes need {} bytes of room, not {}", *elements,
                    Bytes, *elements * Bytes, out.size())));
  }
  pack_checked_blocks<Bytes>(placements, layout, encode, value, out.data(), visit);
  return {};
}

template <std::size_t Bytes, class Encode, ValueFunction Value>
std::expected<std::vector<std::uint8_t>, RuntimeError> pack_blocks(
    std::span<const BlockPlacement> placements, BlockLayout layout, Encode encode, Value& value) {
  const auto elements = packed_elements(placements, layout);
  if (!elements) return std::unexpected(elements.error());
  std::vector<std::uint8_t> bytes(*elements * Bytes);
  pack_checked_blocks<Bytes>(placements, layout, encode, value, bytes.data());
  return bytes;
}

}  // namespace detail

// The IEEE half-precision bits of a float, rounded to nearest even (overflow gives infinity, a
// NaN stays a quiet NaN with the top of its payload).
inline std::uint16_t f16_from_f32(float value) {
  return nuv_platform::f32_to_f16_bits(value);
}

// The FP16 bytes (see `f16_from_f32`) of every element of the blocks, block after block, each in
// `layout`'s order.
template <ValueFunction Value>
std::expected<std::vector<std::uint8_t>, RuntimeError> blocked_matrix_f16(
    std::span<const BlockPlacement> placements, BlockLayout layout, Value&& value) {
  return detail::pack_blocks<2>(
      placements, layout, [](float v) { return f16_from_f32(v); }, value);
}

// The same with one 8-bit 1-4-3 byte per element, each value divided by 2^scale.
template <ValueFunction Value>
std::expected<std::vector<std::uint8_t>, RuntimeError> blocked_matrix_f8_f143(
    std::span<const BlockPlacement> placements, BlockLayout layout, std::int8_t scale,
    Value&& value) {
  return detail::pack_blocks<1>(placements, layout, F143Encoder(scale), value);
}

// The bytes the packers make for these blocks at `element_bytes` each (2 for FP16, 1 for 1-4-3),
// after the packers' checks.
std::expected<std::size_t, RuntimeError> packed_size(std::span<const BlockPlacement> placements,
                                                     BlockLayout layout, std::size_t element_bytes);

// The packers writing into room the caller holds, such as the end of a host tensor set; `out`
// must be exactly `packed_size` bytes. Nothing is written when a check fails. The values are
// asked for in `visit`'s order; the bytes do not depend on it.
template <ValueFunction Value>
std::expected<void, RuntimeError> blocked_matrix_f16_into(
    std::span<std::uint8_t> out, std::span<const BlockPlacement> placements, BlockLayout layout,
    Value&& value, BlockVisit visit = BlockVisit::OutputOrder) {
  return detail::pack_blocks_into<2>(
      out, placements, layout, [](float v) { return f16_from_f32(v); }, value, visit);
}
template <ValueFunction Value>
std::expected<void, RuntimeError> blocked_matrix_f8_f143_into(
    std::span<std::uint8_t> out, std::span<const BlockPlacement> placements, BlockLayout layout,
    std::int8_t scale, Value&& value, BlockVisit visit = BlockVisit::OutputOrder) {
  return detail::pack_blocks_into<1>(out, placements, layout, F143Encoder(scale), value, visit);
}

// The binding of a tensor held in blocks: shape [rows, columns], one slice per placement in
// order (rows x columns x element_bytes bytes on the placement's physical tile at its address),
// file offsets from 0. A logical tile outside the card gives the exchange error.
std::expected<nuv_package::Binding, RuntimeError> block_binding_typed(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const BlockPlacement> placements, std::string dtype, std::uint64_t element_bytes);

// One piece of a binding: rows x columns elements at `address` on logical tile `tile`.
struct BindingPiece {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
};
// What both binding builders make, from their placements' pieces.
std::expected<nuv_package::Binding, RuntimeError> binding_of_pieces(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const BindingPiece> pieces, std::string dtype, std::uint64_t element_bytes);

// A row-major rows x columns matrix in the order of the device's A16 row shards: per shard, its
// 16-column panels, each shard rows x 16 in row order. Every shard must lie inside the matrix
// and span whole panels.
std::expected<std::vector<float>, RuntimeError> serialize_a16_row_shards(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const RowShardPlacement> shards);

// The same for blocks in the AmpA16 order, block after block.
std::expected<std::vector<float>, RuntimeError> serialize_a16_blocks(
    std::span<const float> values, std::size_t rows, std::size_t columns,
    std::span<const BlockPlacement> blocks);

// The matrix widened to padded_columns with zero columns on the right.
std::expected<std::vector<float>, RuntimeError> pad_columns(std::span<const float> values,
                                                            std::size_t rows, std::size_t columns,
                                                            std::size_t padded_columns);

// The largest absolute difference between the FP16 words at the start of `actual` and the
// expected values (the first index reaching it is the worst); logs "FP16 comparison
// diagnostics". Fails when `actual` is too short or when an observed or an expected value is not
// finite, naming its index.
std::expected<float, RuntimeError> verify_linear_f16(std::span<const std::uint8_t> actual,
                                                     std::span<const float> expected);

}  // namespace nuv_runtime::blocked_data
