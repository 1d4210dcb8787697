#pragma once
// Element orders inside the device kernels' blocks (written here from their rules, independently
// of the host packers, so that each checks the other):
// - A16: 16-column panels left to right, each panel rows x 16 in row order;
// - B16x16: 16 x 16 micro blocks down the rows first, then across; inside a micro block the row
//   runs fastest and the 16 column slots hold columns 0, 1, 8, 9, 2, 3, 10, 11, ..., 6, 7, 14, 15;
// - C16: A16's panels with C16's column slots (the same pair interleave).
// The orders need whole 16-column panels (and, for B16x16, whole 16-row micro blocks).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nuv_kernel_effects {

enum class BlockOrder : std::uint8_t { RowMajor, A16, B16x16, C16 };

// The slot of column j (0..15) of a 16-column group in C16 and B16x16 order.
std::size_t interleaved_slot(std::size_t column);

// The position in `order` of element (row, column) of a rows x columns block.
std::size_t block_element_index(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::size_t row, std::size_t column);

// Rearranges a rows x columns block between row-major and `order`; `from` and `to` hold
// rows x columns elements each and do not overlap.
template <class T>
void to_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                    std::span<const T> row_major, std::span<T> ordered);
template <class T>
void from_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                      std::span<const T> ordered, std::span<T> row_major);

// The same into a new list.
template <class T>
std::vector<T> to_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                              std::span<const T> row_major) {
  std::vector<T> ordered(rows * columns);
  to_block_order<T>(order, rows, columns, row_major, ordered);
  return ordered;
}
template <class T>
std::vector<T> from_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::span<const T> ordered) {
  std::vector<T> row_major(rows * columns);
  from_block_order<T>(order, rows, columns, ordered, row_major);
  return row_major;
}

// Defined for the element types the kernels move.
extern template void to_block_order<float>(BlockOrder, std::size_t, std::size_t,
                                           std::span<const float>, std::span<float>);
extern template void to_block_order<std::uint16_t>(BlockOrder, std::size_t, std::size_t,
                                                   std::span<const std::uint16_t>,
                                                   std::span<std::uint16_t>);
extern template void from_block_order<float>(BlockOrder, std::size_t, std::size_t,
                                             std::span<const float>, std::span<float>);
extern template void from_block_order<std::uint16_t>(BlockOrder, std::size_t, std::size_t,
                                                     std::span<const std::uint16_t>,
                                                     std::span<std::uint16_t>);

}  // namespace nuv_kernel_effects
