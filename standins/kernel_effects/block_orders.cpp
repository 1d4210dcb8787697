#include "kernel_effects/block_orders.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace nuv_kernel_effects {

namespace {

// Columns pair up as (0, 1), (2, 3), ...; pairs 0..3 take the even slot pairs and pairs 4..7 the
// odd ones.
constexpr std::size_t slot_of(std::size_t column) {
  const std::size_t pair = column / 2;
  return 4 * (pair % 4) + 2 * (pair / 4) + column % 2;
}

constexpr std::array<std::size_t, 16> kSlots = [] {
  std::array<std::size_t, 16> slots{};
  for (std::size_t j = 0; j < 16; ++j) slots[j] = slot_of(j);
  return slots;
}();

// Calls move(row_major_index, ordered_index) for every element of the block, panel by panel, so
// that the loops stay simple enough to run at memory speed on whole layers.
template <class Move>
void for_each_element(BlockOrder order, std::size_t rows, std::size_t columns, Move move) {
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
            move(row_major + j, ordered + (interleaved ? kSlots[j] : j));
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
            for (std::size_t j = 0; j < width; ++j) move(row_major + j, base + kSlots[j] * 16 + r);
          }
        }
      }
      return;
    }
  }
}

}  // namespace

std::size_t interleaved_slot(std::size_t column) {
  return slot_of(column);
}

std::size_t block_element_index(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::size_t row, std::size_t column) {
  const std::size_t panel_base = (column / 16) * rows * 16;
  switch (order) {
    case BlockOrder::RowMajor:
      return row * columns + column;
    case BlockOrder::A16:
      return panel_base + row * 16 + column % 16;
    case BlockOrder::C16:
      return panel_base + row * 16 + slot_of(column % 16);
    case BlockOrder::B16x16: {
      const std::size_t micro = (column / 16) * (rows / 16) + row / 16;
      return micro * 256 + slot_of(column % 16) * 16 + row % 16;
    }
  }
  return 0;
}

template <class T>
void to_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                    std::span<const T> row_major, std::span<T> ordered) {
  for_each_element(order, rows, columns, [&](std::size_t plain, std::size_t placed) {
    ordered[placed] = row_major[plain];
  });
}

template <class T>
void from_block_order(BlockOrder order, std::size_t rows, std::size_t columns,
                      std::span<const T> ordered, std::span<T> row_major) {
  for_each_element(order, rows, columns, [&](std::size_t plain, std::size_t placed) {
    row_major[plain] = ordered[placed];
  });
}

template void to_block_order<float>(BlockOrder, std::size_t, std::size_t, std::span<const float>,
                                    std::span<float>);
template void to_block_order<std::uint16_t>(BlockOrder, std::size_t, std::size_t,
                                            std::span<const std::uint16_t>,
                                            std::span<std::uint16_t>);
template void from_block_order<float>(BlockOrder, std::size_t, std::size_t, std::span<const float>,
                                      std::span<float>);
template void from_block_order<std::uint16_t>(BlockOrder, std::size_t, std::size_t,
                                              std::span<const std::uint16_t>,
                                              std::span<std::uint16_t>);

}  // namespace nuv_kernel_effects
