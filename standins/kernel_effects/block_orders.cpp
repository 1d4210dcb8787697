/*
 * Computes where one element of a block lies in a given order, by the same placement rules that
 * the header's for_each_block_element applies to whole blocks.
 */
#include "kernel_effects/block_orders.hpp"

namespace nuv_kernel_effects {

std::size_t block_element_index(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::size_t row, std::size_t column) {
  const std::size_t panel_base = (column / 16) * rows * 16;
  switch (order) {
    case BlockOrder::RowMajor:
      return row * columns + column;
    case BlockOrder::A16:
      return panel_base + row * 16 + column % 16;
    case BlockOrder::C16:
      return panel_base + row * 16 + interleaved_slot(column % 16);
    case BlockOrder::B16x16: {
      // Micro blocks count down the rows first: with 32 rows, element (17, 20) is in micro block 1
      // * 2 + 1 = 3, at index 768 + 8 * 16 + 1 = 897.
      const std::size_t micro = (column / 16) * (rows / 16) + row / 16;
      return micro * 256 + interleaved_slot(column % 16) * 16 + row % 16;
    }
  }
  return 0;
}

}  // namespace nuv_kernel_effects
