// Runs planned multiplies with the reference kernel effects and checks the product that lands
// in the output blocks: every block must reach the right tile at the right time, in the element
// orders the kernels use.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"

namespace nuv_compiler {
namespace {

// Gives integers from -2 to 2. The remainder is cast to int before the subtraction, which would
// wrap in size_t. With weights from -3 to 3 and inner dimensions up to 128, a sum stays within 128
// * 6 = 768, which FP16 holds exactly, so products can be compared without a tolerance.
float left_value(std::size_t row, std::size_t column) {
  return static_cast<float>(static_cast<int>((row * 7 + column * 3) % 5) - 2);
}
float right_value(std::size_t row, std::size_t column) {
  return static_cast<float>(static_cast<int>((row * 5 + column) % 7) - 3);
}

// Exact 1-4-3 code of a value that has one (small integers times powers of two).
std::uint8_t f143_from(float value) {
  // Zero has no leading one bit, so the fraction and exponent steps below do not apply to it.
  if (value == 0.0f) return 0;
  const std::uint8_t sign = value < 0 ? 0x80 : 0;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(value), &exponent);  // [0.5, 1)
  // Doubling the fraction gives 1.m, and the three mantissa bits are what follows the one. For
  // 3.0, frexp returns 0.75 and exponent 2, so the mantissa is (1.5 - 1) * 8 = 4, the field is 2 -
  // 1 + 8 = 9, and the code is 0x4C.
  const int mantissa = static_cast<int>((fraction * 2.0f - 1.0f) * 8.0f);
  const int field = exponent - 1 + 8;
  EXPECT_TRUE(field >= 1 && field <= 15) << value;
  // Decodes the pieces again, since the cast to int above would silently drop bits of a value such
  // as 1.0625 that needs a fourth mantissa bit.
  EXPECT_EQ(std::ldexp(1.0f + mantissa / 8.0f, exponent - 1), std::fabs(value));
  return static_cast<std::uint8_t>(sign | (field << 3) | mantissa);
}

// The block's values in the orders the kernels read: left blocks in A16, weights in B16x16 (as
// 8-bit codes in the same order when the multiply expands them); FP32 blocks row-major.
void write_block(testing::ScheduleSimulator& sim, const BlockPlacement& block,
                 float (*value)(std::size_t, std::size_t), GemmDataType type, bool weights) {
  // Collected row-major with indices into the whole matrix, so each block holds its own part of
  // the operand. The conversions below then reorder the values.
  std::vector<float> values;
  for (std::size_t r = 0; r < block.rows; ++r) {
    for (std::size_t c = 0; c < block.columns; ++c) {
      values.push_back(value(block.row_start + r, block.column_start + c));
    }
  }
  const auto order = weights ? testing::BlockOrder::B16x16 : testing::BlockOrder::A16;
  // This test has to come first: a type with FP8 weights reports 2 element bytes, and its weights
  // would otherwise be written as FP16.
  if (weights && type.expands_weights()) {
    std::vector<std::uint8_t> codes;
    // The expansion multiplies by two to the scale, so the stored code holds the weight divided by
    // it. With scale -3, weight 3 is stored as 24; with scale 2, weight 1 is stored as 0.25.
    for (const float v : values) codes.push_back(f143_from(std::ldexp(v, -type.weight_scale())));
    sim.write(block.tile, block.address,
              testing::to_block_order<std::uint8_t>(order, block.rows, block.columns, codes));
  } else if (type.element_bytes() == 4) {
    sim.write_f32(block.tile, block.address, values);
  } else {
    sim.write_block_f16(block.tile, block.address, order, block.rows, block.columns, values);
  }
}

void expect_product(const BlockedGemmConfig& config) {
  SCOPED_TRACE(::testing::Message()
               << config.rows << "x" << config.inner_dimension << "x" << config.columns << " on "
               << config.tile_count << " tiles, " << config.data_type.debug());
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  testing::expect_valid_schedule(plan->schedule);
  testing::ScheduleSimulator sim(plan->schedule);
  // Both operands are written to their planned homes before the run; the schedule itself has to
  // move them to the computing tiles.
  for (const BlockPlacement& block : plan->left) {
    write_block(sim, block, left_value, config.data_type, false);
  }
  for (const BlockPlacement& block : plan->right) {
    write_block(sim, block, right_value, config.data_type, true);
  }
  const auto problems = sim.run();
  ASSERT_TRUE(problems.empty()) << problems.front();

  std::size_t wrong = 0;
  for (const BlockPlacement& block : plan->output) {
    const std::size_t count = std::size_t{block.rows} * block.columns;
    const std::vector<float> values =
        config.data_type.element_bytes() == 4
            ? sim.read_f32(block.tile, block.address, count)
            : sim.read_block_f16(block.tile, block.address, testing::BlockOrder::C16, block.rows,
                                 block.columns);
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t c = 0; c < block.columns; ++c) {
        // Computed from the value functions and the block's place in the whole product, so a block
        // that landed in another block's home shows up as wrong values.
        float expected = 0;
        for (std::size_t i = 0; i < config.inner_dimension; ++i) {
          expected += left_value(block.row_start + r, i) * right_value(i, block.column_start + c);
        }
        // Memory that was not written reads as NaN, which differs from any number, so an output
        // that did not arrive counts as wrong. The first five mismatches are printed and the rest
        // only counted.
        if (values[r * block.columns + c] != expected && wrong++ < 5) {
          ADD_FAILURE() << "output (" << block.row_start + r << ", " << block.column_start + c
                        << ") is " << values[r * block.columns + c] << ", expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Takes the column and inner block sizes as arguments, so the cases can vary them along with the
// row block.
BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                         std::uint16_t block, std::uint16_t inner_block, std::uint16_t row_block,
                         std::uint16_t tiles, GemmDataType type) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = type};
}

// The cases vary the wave count, shard sizes, block widths and element type. In the fourth, the
// single output block has 256 * 64 * 2 = 32768 bytes, too many for one transfer. The FP32 case
// uses inner blocks of 8, which the FP16 types do not accept.
TEST(GemmSimulation, PlansComputeTheProduct) {
  const GemmDataType f16 = GemmDataType::f16();
  expect_product(config(100, 128, 128, 64, 64, 50, 4, f16));  // the worked example
  expect_product(config(100, 128, 128, 64, 64, 50, 3, f16));  // two waves
  expect_product(config(101, 96, 192, 64, 32, 51, 7, f16));   // shards of 51 and 50 rows
  expect_product(config(256, 32, 64, 64, 16, 256, 2, f16));   // two evacuation chunks
  expect_product(config(40, 64, 256, 128, 32, 20, 5, f16));   // 128-column blocks
  expect_product(config(24, 16, 128, 64, 8, 12, 5, GemmDataType::f32()));
}

TEST(GemmSimulation, FP8WeightsAreExpandedWithTheirScale) {
  expect_product(config(100, 128, 128, 64, 64, 50, 4, GemmDataType::f16_f8_weights(-3)));
  expect_product(config(60, 64, 192, 64, 32, 30, 4, GemmDataType::f16_f8_weights(2)));
}

TEST(GemmSimulation, F143DecodesItsRange) {
  // Field 15 with mantissa 7 is 1.875 * 2^7 = 240, the largest value. Code 0x01 has field 0 and so
  // no implied one: 1/8 * 2^-7 = 2^-10. The pattern of a negative zero, 0x80, stands for NaN.
  EXPECT_EQ(testing::f143_to_f32(0x7F), 240.0f);
  EXPECT_EQ(testing::f143_to_f32(0xFF), -240.0f);
  EXPECT_EQ(testing::f143_to_f32(0x01), std::ldexp(1.0f, -10));
  EXPECT_EQ(testing::f143_to_f32(0x40), 1.0f);
  EXPECT_TRUE(std::isnan(testing::f143_to_f32(0x80)));
}

TEST(GemmSimulation, BlockOrdersPlaceTheWorkedElements) {
  using testing::BlockOrder;
  struct Case {
    BlockOrder order;
    std::size_t row, column, index;
  };
  // The indices are for a 64 by 64 block. A16 stores groups of 16 columns one after another, so
  // (1, 1) is 16 + 1 = 17 and (0, 16) is 64 * 16 = 1024. In B16x16, row 16 begins the next 16 by
  // 16 square, at 256.
  for (const Case& c : {Case{BlockOrder::A16, 1, 1, 17}, Case{BlockOrder::A16, 0, 16, 1024},
                        Case{BlockOrder::B16x16, 0, 1, 16}, Case{BlockOrder::B16x16, 0, 8, 32},
                        Case{BlockOrder::B16x16, 16, 0, 256}, Case{BlockOrder::B16x16, 0, 16, 1024},
                        Case{BlockOrder::C16, 0, 8, 2}, Case{BlockOrder::C16, 1, 0, 16},
                        Case{BlockOrder::C16, 0, 2, 4}}) {
    EXPECT_EQ(testing::block_element_index(c.order, 64, 64, c.row, c.column), c.index)
        << static_cast<int>(c.order) << " (" << c.row << ", " << c.column << ")";
  }
  for (const BlockOrder order :
       {BlockOrder::RowMajor, BlockOrder::A16, BlockOrder::B16x16, BlockOrder::C16}) {
    for (const std::size_t rows : {std::size_t{64}, std::size_t{13}, std::size_t{16}}) {
      // B16x16 is built of squares 16 rows high, so 13 rows cannot be expressed in it.
      if (order == BlockOrder::B16x16 && rows % 16 != 0) continue;
      std::vector<bool> seen(rows * 64, false);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < 64; ++c) {
          // Marks rows * 64 elements in as many slots. An index past the end throws from at(), and
          // if no slot stays unmarked, no two elements shared one.
          seen.at(testing::block_element_index(order, rows, 64, r, c)) = true;
        }
      }
      EXPECT_EQ(std::ranges::count(seen, false), 0) << static_cast<int>(order) << " " << rows;
    }
  }
}

TEST(GemmSimulation, UnwrittenMemoryReadsAsFP16NaN) {
  const Schedule schedule;
  testing::ScheduleSimulator sim(schedule);
  // The fill is the word 0x7E00 in little-endian order, so an odd address reads 0x7E first.
  EXPECT_EQ(sim.read(3, 0x60001, 3), (std::vector<std::uint8_t>{0x7E, 0x00, 0x7E}));
  sim.write_f16(3, 0x60FFE, std::vector<float>{1.0f});  // the last word of a page
  // Reads the words at 0x60FFC, 0x60FFE and 0x61000, crossing into the next page. The neighbours
  // of the written word must still be NaN.
  const auto values = sim.read_f16(3, 0x60FFC, 3);
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_EQ(values[1], 1.0f);
  EXPECT_TRUE(std::isnan(values[2]));
}

TEST(GemmSimulation, AccessesOutsideAnOperandAreReportedAndNotWritten) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations = {{.tensor = 1, .tile = 0, .address = 0x60000, .size = 8},
                          {.tensor = 2, .tile = 0, .address = 0x61000, .size = 8}};
  // An empty exchange makes the copy phase 1, the number the messages name.
  schedule.push_exchange({});
  // The first argument asks for 2 words of 8 bytes, 16 bytes in all, while both tensors hold 8.
  // The read and the write are therefore reported separately.
  schedule.push_compute({KernelCommand{.tile = 0,
                                       .output = 2,
                                       .inputs = {1, 1},
                                       .arguments = {2, 0, 2},
                                       .specialization = {.operation = "copy_u64"}}});
  testing::ScheduleSimulator sim(schedule);
  sim.write(0, 0x60000, std::vector<std::uint8_t>(16, 0x11));
  const auto problems = sim.run();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0],
            "phase 1: copy_u64 on tile 0: reads bytes 0..16 of tensor 1, outside its 8-byte "
            "allocation at 0x60000");
  EXPECT_EQ(problems[1],
            "phase 1: copy_u64 on tile 0: writes bytes 0..16 of tensor 2, outside its 8-byte "
            "allocation at 0x61000");
  // The first bytes of tensor 2 lie inside its allocation and still hold the fill: an access that
  // runs over the end is dropped whole, not cut short.
  EXPECT_EQ(sim.read(0, 0x61000, 2), (std::vector<std::uint8_t>{0x00, 0x7E}));
}

}  // namespace
}  // namespace nuv_compiler
