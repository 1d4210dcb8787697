#pragma once
// Test helper: runs a schedule on the host with reference effects of the device kernels, so
// that planner tests (and the graph builders' tests above them) can check that a plan computes
// what it should, not only that it is well formed.
//
// Tile memory is sparse (4 KiB pages per tile). Memory never written reads as the FP16 NaN
// pattern 0x7E00 (bytes 00 7E), so a result that depends on data nobody stored shows up as NaN
// instead of a plausible zero.
//
// Exchange phases copy every transfer's bytes from where the source tile holds the tensor (a
// live staged copy of an earlier phase, else its home) into the destination's landing buffer of
// the phase; all reads of a phase happen before its writes. Compute phases run each command
// with its operands resolved as the lowering resolves them: the output at the first Home
// allocation of (tensor, tile), an input at the staged copy the phase reads, else at its home.
// Every access of an effect must stay inside the allocation its operand resolved to; one that
// does not is reported and, for a write, not performed.
//
// Element orders inside blocks (the device kernels' orders; written here from their rules,
// independently of the host packers, so that each checks the other):
// - A16: 16-column panels left to right, each panel rows x 16 in row order;
// - B16x16: 16 x 16 micro blocks down the rows first, then across; inside a micro block the row
//   runs fastest and the 16 column slots hold columns 0, 1, 8, 9, 2, 3, 10, 11, ..., 6, 7, 14, 15;
// - C16: A16's panels with C16's column slots (the same pair interleave).
//
// Reference effects:
// - "copy_u64": arguments[0] 8-byte units from the first input to the output;
// - "gemm_f16_*" with shape [rows, inner, columns]: left block in A16, right block in B16x16,
//   accumulator in C16; init stores left x right, accumulate adds it; sums in float, stored as
//   FP16. "gemm_f32_*": the same on FP32 blocks, all row-major;
// - "expand_f8_f143_to_f16": arguments [count, scale]: count 8-bit 1-4-3 floats become FP16
//   times 2^scale (scale as a signed 8-bit pattern), element for element, so the block keeps
//   its order;
// - "add_bias_f16_c16" with shape [rows, columns]: the one-row bias (second input, one C16 row)
//   is added slot by slot to every row of the C16 block, in place;
// - "relayout_f16_c16_to_a16" with shape [rows, columns]: the C16 block is written in A16 order
//   (the output is the block's 64-column stretch of a row shard);
// - "gelu_f16_c16_to_a16" with shape [rows, columns]: the GeLU (tanh form) of the C16 block,
//   written in A16 order;
// - "add_f16": 2 x arguments[0] FP16 values of the second input are added to the first, element
//   by element, into the output;
// - "layer_norm_affine_f16" with shape [rows, columns]: every row of the A16 input is normalised
//   with FP32 statistics (biased variance, epsilon = arguments[2] / 2^30), scaled by gamma (the
//   second input, one row) and shifted by beta, the row right behind gamma in the same kind of
//   allocation (its home, or the staged copy of the same exchange phase);
// - "attention_pack_{query,key,value}_f16" with shape [rows, d] and arguments [rows, run
//   columns, offset]: d columns from `offset` of the A16 panel run are written row-major as
//   rows x padded (d rounded up to 16), the padding columns zero;
// - "attention_qk_init_*" with shape [rows, padded, key columns]: scores = query x keyᵀ over the
//   padded columns, row-major rows x key columns;
// - "attention_softmax_*" with shape [rows, key rows] and metadata "head_dimension" d: per row,
//   s = score / √d over the first key rows keys, m = max s, FP16 exp(s - m) row-major rows x key
//   columns (zero past the key rows), then one FP32 pair (m, l) per row, l the sum of the FP16
//   weights; the key columns are what the weight buffer's size leaves after the pairs;
// - "attention_pv_init_*" with shape [rows, key columns, padded] and metadata "key_rows": the
//   weighted sum of the first key rows value rows, rows x padded FP16, into the score buffer;
// - "attention_merge_*_query_{initial,middle,final,single}_block_f16" with shape [rows, d]: the
//   accumulator holds rows x d FP32 values, then one (M, L) pair per row; "initial" and "single"
//   copy the block (its first d columns and its (m, l)), "middle" and "final" rescale both sides
//   to the running maximum and add;
// - "attention_f32_to_f16" with shape [rows, d]: accumulator / L as rows x d FP16;
// - "attention_unpack_head_f16" with shape [rows, d] and arguments [rows, first column]: the
//   rows x d head output is written into columns [first, first + d) of the A16 row shard that
//   the output names.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::testing {

// The 8-bit 1-4-3 float (sign, 4 exponent bits with bias 8, 3 mantissa bits) as a float;
// 0x80 is NaN.
float f143_to_f32(std::uint8_t bits);

enum class BlockOrder : std::uint8_t { RowMajor, A16, B16x16, C16 };

// The position in `order` of element (row, column) of a rows x columns block. The orders need
// whole 16-column panels (and, for B16x16, whole 16-row micro blocks).
std::size_t block_element_index(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::size_t row, std::size_t column);

// A block's elements given row-major, rearranged into `order`, and back.
template <class T>
std::vector<T> to_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                              std::span<const T> row_major) {
  std::vector<T> ordered(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      ordered[block_element_index(order, rows, columns, r, c)] = row_major[r * columns + c];
    }
  }
  return ordered;
}
template <class T>
std::vector<T> from_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::span<const T> ordered) {
  std::vector<T> row_major(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      row_major[r * columns + c] = ordered[block_element_index(order, rows, columns, r, c)];
    }
  }
  return row_major;
}

class ScheduleSimulator {
 public:
  explicit ScheduleSimulator(const Schedule& schedule) : schedule_(schedule) {}

  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> read(std::uint16_t tile, std::uint32_t address,
                                 std::uint32_t size) const;

  void write_f16(std::uint16_t tile, std::uint32_t address, std::span<const float> values);
  std::vector<float> read_f16(std::uint16_t tile, std::uint32_t address, std::size_t count) const;
  void write_f32(std::uint16_t tile, std::uint32_t address, std::span<const float> values);
  std::vector<float> read_f32(std::uint16_t tile, std::uint32_t address, std::size_t count) const;

  // A rows x columns FP16 block given row-major, stored in `order`; and read back row-major.
  void write_block_f16(std::uint16_t tile, std::uint32_t address, BlockOrder order,
                       std::size_t rows, std::size_t columns, std::span<const float> row_major);
  std::vector<float> read_block_f16(std::uint16_t tile, std::uint32_t address, BlockOrder order,
                                    std::size_t rows, std::size_t columns) const;

  // Runs every phase in order; returns the problems met (unknown operations, missing
  // allocations, accesses outside an operand's allocation), empty when the run went through.
  std::vector<std::string> run();

 private:
  static constexpr std::uint32_t kPage = 4096;
  using Page = std::vector<std::uint8_t>;

  Page& page(std::uint16_t tile, std::uint32_t page_index);

  const Schedule& schedule_;
  std::unordered_map<std::uint64_t, Page> pages_;
};

}  // namespace nuv_compiler::testing
