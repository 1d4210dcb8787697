// Runs planned multiplies with the reference kernel effects and checks the product that lands
// in the output blocks: every block must reach the right tile at the right time.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "schedule_checker.hpp"
#include "schedule_simulator.hpp"

namespace nuv_compiler {
namespace {

float left_value(std::size_t row, std::size_t column) {
  return static_cast<float>(static_cast<int>((row * 7 + column * 3) % 5) - 2);
}
float right_value(std::size_t row, std::size_t column) {
  return static_cast<float>(static_cast<int>((row * 5 + column) % 7) - 3);
}

// Exact 1-4-3 code of a value that has one (small integers times powers of two).
std::uint8_t f143_from(float value) {
  if (value == 0.0f) return 0;
  const std::uint8_t sign = value < 0 ? 0x80 : 0;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(value), &exponent);  // [0.5, 1)
  const int mantissa = static_cast<int>((fraction * 2.0f - 1.0f) * 8.0f);
  const int field = exponent - 1 + 8;
  EXPECT_TRUE(field >= 1 && field <= 15) << value;
  EXPECT_EQ(std::ldexp(1.0f + mantissa / 8.0f, exponent - 1), std::fabs(value));
  return static_cast<std::uint8_t>(sign | (field << 3) | mantissa);
}

void write_block(testing::ScheduleSimulator& sim, const BlockPlacement& block,
                 float (*value)(std::size_t, std::size_t), GemmDataType type, bool weights) {
  std::vector<float> values;
  for (std::size_t r = 0; r < block.rows; ++r) {
    for (std::size_t c = 0; c < block.columns; ++c) {
      values.push_back(value(block.row_start + r, block.column_start + c));
    }
  }
  if (weights && type.expands_weights()) {
    std::vector<std::uint8_t> bytes;
    for (const float v : values) bytes.push_back(f143_from(std::ldexp(v, -type.weight_scale())));
    sim.write(block.tile, block.address, bytes);
  } else if (type.element_bytes() == 4) {
    sim.write_f32(block.tile, block.address, values);
  } else {
    sim.write_f16(block.tile, block.address, values);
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
    const std::vector<float> values = config.data_type.element_bytes() == 4
                                          ? sim.read_f32(block.tile, block.address, count)
                                          : sim.read_f16(block.tile, block.address, count);
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t c = 0; c < block.columns; ++c) {
        float expected = 0;
        for (std::size_t i = 0; i < config.inner_dimension; ++i) {
          expected += left_value(block.row_start + r, i) * right_value(i, block.column_start + c);
        }
        if (values[r * block.columns + c] != expected && wrong++ < 5) {
          ADD_FAILURE() << "output (" << block.row_start + r << ", " << block.column_start + c
                        << ") is " << values[r * block.columns + c] << ", expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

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
  EXPECT_EQ(testing::f143_to_f32(0x7F), 240.0f);
  EXPECT_EQ(testing::f143_to_f32(0xFF), -240.0f);
  EXPECT_EQ(testing::f143_to_f32(0x01), std::ldexp(1.0f, -10));
  EXPECT_EQ(testing::f143_to_f32(0x40), 1.0f);
  EXPECT_TRUE(std::isnan(testing::f143_to_f32(0x80)));
}

}  // namespace
}  // namespace nuv_compiler
