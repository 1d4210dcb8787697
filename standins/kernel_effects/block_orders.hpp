#pragma once
// Element orders inside the device kernels' blocks (written here from their rules, independently
// of the host packers, so that each checks the other):
// - A16: 16-column panels left to right, each panel rows x 16 in row order;
// - B16x16: 16 x 16 micro blocks down the rows first, then across; inside a micro block the row
//   runs fastest and the 16 column slots hold columns 0, 1, 8, 9, 2, 3, 10, 11, ..., 6, 7, 14, 15;
// - C16: A16's panels with C16's column slots (the same pair interleave).
// The orders need whole 16-column panels (and, for B16x16, whole 16-row micro blocks).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nuv_kernel_effects {

enum class BlockOrder : std::uint8_t { RowMajor, A16, B16x16, C16 };

// The slot of column j (0..15) of a 16-column group in C16 and B16x16 order: columns pair up as
// (0, 1), (2, 3), ...; pairs 0..3 take the even slot pairs and pairs 4..7 the odd ones.
constexpr std::size_t interleaved_slot(std::size_t column) {
  const std::size_t pair = column / 2;
  return 4 * (pair % 4) + 2 * (pair / 4) + column % 2;
}

// The position in `order` of element (row, column) of a rows x columns block.
std::size_t block_element_index(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::size_t row, std::size_t column);

// Calls move(row_major_index, ordered_index) for every element of a rows x columns block, panel
// by panel, so that rearranging whole layers runs at memory speed.
template <class Move>
void for_each_block_element(BlockOrder order, std::size_t rows, std::size_t columns, Move move) {
  switch (order) {
    case BlockOrder::RowMajor:
      for (std::size_t i = 0; i < rows * columns; ++i) move(i, i);
      return;
    case BlockOrder::A16:
    case BlockOrder::C16: {
      const bool interleaved = order == BlockOrder::C16;
      for (std::size_t panel = 0; panel * 16 < columns; ++panel) {
        const std::size_t width = std::min<std::size_t>(16, columns - panel * 16);
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t ordered = (panel * rows + r) * 16;
          const std::size_t row_major = r * columns + panel * 16;
          for (std::size_t j = 0; j < width; ++j) {
            move(row_major + j, ordered + (interleaved ? interleaved_slot(j) : j));
          }
        }
      }
      return;
    }
    case BlockOrder::B16x16: {
      const std::size_t row_blocks = rows / 16;
      for (std::size_t panel = 0; panel * 16 < columns; ++panel) {
        const std::size_t width = std::min<std::size_t>(16, columns - panel * 16);
        for (std::size_t micro = 0; micro < row_blocks; ++micro) {
          const std::size_t base = (panel * row_blocks + micro) * 256;
          for (std::size_t r = 0; r < 16; ++r) {
            const std::size_t row_major = (micro * 16 + r) * columns + panel * 16;
            for (std::size_t j = 0; j < width; ++j) {
              move(row_major + j, base + interleaved_slot(j) * 16 + r);
            }
          }
        }
      }
      return;
    }
  }
}

// Rearranges a rows x columns block between row-major and `order`; both spans hold rows x columns
// elements and do not overlap.
template <class T>
void to_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                    std::span<const T> row_major, std::span<T> ordered) {
  for_each_block_element(order, rows, columns, [&](std::size_t plain, std::size_t placed) {
    ordered[placed] = row_major[plain];
  });
}
template <class T>
void from_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                      std::span<const T> ordered, std::span<T> row_major) {
  for_each_block_element(order, rows, columns, [&](std::size_t plain, std::size_t placed) {
    row_major[plain] = ordered[placed];
  });
}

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

}  // namespace nuv_kernel_effects
