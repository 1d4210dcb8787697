/*
 * Takes a linear layer from checkpoint weights to the output a host would read, on a small
 * four-tile schedule. A hand-placed activation feeds the layer builder, which extends the schedule
 * and fills a host tensor set with packed weight and bias. The tests decode those bytes, or load
 * them into a simulator and compare its output with a product computed directly. The simulator is
 * built once the schedule is complete, and gets activation and host tensors before it runs.
 */
#include "nuv_runtime/siglip/linear.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"
#include "platform/half.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::BlockPlacement;
using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_compiler::testing::BlockOrder;
using nuv_compiler::testing::ScheduleSimulator;

// 25 rows do not divide evenly: they split into a full row block of 13 and a short one of 12.
constexpr std::uint16_t kLinearRows = 25;
constexpr std::uint16_t kLinearTiles = 4;

float input_value(std::size_t row, std::size_t column) {
  // The remainder becomes signed before 4 is taken off, as an unsigned difference would wrap. The
  // values are multiples of 1/8 from -0.5 to 0.5, exact in FP16; row 1, column 2 gives 11 % 9 = 2,
  // so -0.25.
  return static_cast<float>(static_cast<int>((row * 5 + column * 3) % 9) - 4) / 8.0f;
}
// Output-major checkpoint weights: distinct from row to row, exact in FP16.
std::vector<float> checkpoint_weight(std::size_t outputs, std::size_t inner) {
  std::vector<float> weight(outputs * inner);
  for (std::size_t o = 0; o < outputs; ++o) {
    for (std::size_t i = 0; i < inner; ++i) {
      // Values lie between -20/64 and 20/64. Row 0 starts at -20/64 and row 1 at (26 - 20)/64 =
      // 6/64, so a mixed-up row shows.
      weight[o * inner + i] =
          static_cast<float>(static_cast<int>((o * 67 + i * 13) % 41) - 20) / 64;
    }
  }
  return weight;
}
std::vector<float> checkpoint_bias(std::size_t outputs) {
  std::vector<float> bias(outputs);
  for (std::size_t o = 0; o < outputs; ++o) bias[o] = static_cast<float>(o % 23) / 16 - 0.5f;
  return bias;
}

// A 25 x `columns` activation in two A16 row shards placed by hand: rows 0..12 on tile 0 and
// rows 13..24 on tile 1, resident from program start.
struct Activation {
  Schedule schedule;
  std::vector<RowShardPlacement> shards;
};
Activation activation(std::uint16_t columns = 64) {
  Activation a;
  a.schedule.tile_count = kLinearTiles;
  a.schedule.push_exchange({});
  a.schedule.push_compute({});
  // The second shard starts at row 13, where the first ends. Both can use address 0x60000 because
  // they sit on different tiles.
  a.shards = {testing::shard(0, 0x60000, 0, 13, columns, 1),
              testing::shard(1, 0x60000, 13, 12, columns, 2)};
  for (const RowShardPlacement& s : a.shards) {
    a.schedule.allocations.push_back(
        {.tensor = s.tensor, .tile = s.tile, .address = s.address, .size = s.rows * columns * 2u});
  }
  return a;
}

void write_activation(ScheduleSimulator& sim, const Activation& a) {
  for (const RowShardPlacement& s : a.shards) {
    std::vector<float> values;
    // Whole-matrix row numbers are used, so tile 1 gets rows 13 to 24; the simulator does the
    // reordering to A16.
    for (std::size_t r = 0; r < s.rows; ++r) {
      for (std::size_t c = 0; c < s.columns; ++c) values.push_back(input_value(s.row_start + r, c));
    }
    sim.write_block_f16(s.tile, s.address, BlockOrder::A16, s.rows, s.columns, values);
  }
}

A16LinearC16 layer(std::uint16_t padded_output, std::uint16_t actual_output,
                   const std::vector<float>& weight, const std::vector<float>& bias) {
  // The row block of 13 matches the activation's first shard, and the data range starts above the
  // shards. The actual sizes say how much of the weight is real, the padded ones what the multiply
  // works with.
  return {.rows = kLinearRows,
          .padded_inner = 64,
          .padded_output = padded_output,
          .actual_inner = 64,
          .actual_output = actual_output,
          .output_offset = 0,
          .weight = weight,
          .bias = bias,
          .name = "map.query",
          .row_block_dimension = 13,
          .tile_count = kLinearTiles,
          .data_base = 0x88000,
          .data_limit = 0xE8000};
}

float f16(float value) {
  return nuv_platform::f16_bits_to_f32(nuv_platform::f32_to_f16_bits(value));
}

// The FP16 values of the k-th tensor of the set, in its byte order.
std::vector<float> tensor_values(const HostTensorSet& host, std::size_t k) {
  // The set keeps its tensors' bytes one after another in binding order, so tensor k starts at the
  // sum of the slice sizes before it.
  std::size_t start = 0;
  for (std::size_t i = 0; i < k; ++i) {
    for (const auto& slice : host.bindings[i].slices) start += slice.size;
  }
  std::size_t size = 0;
  for (const auto& slice : host.bindings[k].slices) size += slice.size;
  std::vector<float> values(size / 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, &host.bytes[start + 2 * i], 2);
    values[i] = nuv_platform::f16_bits_to_f32(bits);
  }
  return values;
}

// Each element of packed blocks with its whole-matrix coordinates: the blocks' values one after
// another, decoded with the layout's order.
template <class Check>
void for_each_packed(const std::vector<float>& values, std::span<const BlockPlacement> blocks,
                     blocked_data::BlockLayout layout, Check check) {
  // `at` runs on across blocks while k restarts in each. `values.at` throws when the blocks ask
  // for more than there is, and the last check catches values left over, so the sizes have to
  // agree exactly.
  std::size_t at = 0;
  for (const BlockPlacement& b : blocks) {
    for (std::uint32_t k = 0; k < std::uint32_t{b.rows} * b.columns; ++k) {
      const auto rc =
          blocked_data::block_coordinates(layout, b.rows, b.columns, static_cast<std::uint16_t>(k));
      ASSERT_TRUE(rc.has_value());
      check(b.row_start + rc->row, b.column_start + rc->column, values.at(at++));
    }
  }
  ASSERT_EQ(at, values.size());
}

TEST(SiglipLinear, ProjectionBlocksReadAsAnUnfusedOutput) {
  // 54 blocks of 64 columns are three projections of 1152 side by side; projection 1 is blocks 18
  // to 35.
  std::vector<BlockPlacement> fused;
  for (std::uint16_t c = 0; c < 54; ++c) {
    BlockPlacement b =
        testing::block(c % 4, 0x88000, 13, 64, 0, static_cast<std::uint16_t>(64 * c), c);
    b.block_column = c;
    fused.push_back(b);
  }
  const auto key = projection_blocks(fused, 1, 1152);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 18u);
  for (std::size_t i = 0; i < key->size(); ++i) {
    // Tensor and tile stay those of the fused block, as the data does not move, while the column
    // numbers start again at 0: block 18 goes from column 1152 to 0.
    EXPECT_EQ((*key)[i].tensor, 18 + i);
    EXPECT_EQ((*key)[i].column_start, 64 * i);
    EXPECT_EQ((*key)[i].block_column, i);
    EXPECT_EQ((*key)[i].tile, fused[18 + i].tile);
  }
  // 57 * 1152 is 65664, above the 65535 that 16 bits hold, so the call has to refuse and not
  // return blocks at a wrapped column.
  const auto wrapped = projection_blocks(fused, 57, 1152);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "out of range integral type conversion attempted");
}

TEST(SiglipLinear, HostTensorsHoldTheDeclaredSliceAndZeroPadding) {
  struct Case {
    const char* what;
    std::uint16_t actual_inner, actual_output, padded_output, output_offset;
    std::size_t checkpoint_outputs;
  };
  // The first case pads 14 inner and 28 output positions. The second pads none but starts at
  // checkpoint row 64, so its 128 outputs come from rows 64 to 191.
  for (const Case& c : {Case{"padded outputs and inner", 50, 100, 128, 0, 100},
                        Case{"rows h..3h-1 of a fused 3h", 64, 128, 128, 64, 192}}) {
    SCOPED_TRACE(c.what);
    Activation a = activation();
    const auto weight = checkpoint_weight(c.checkpoint_outputs, c.actual_inner);
    const auto bias = checkpoint_bias(c.checkpoint_outputs);
    A16LinearC16 request = layer(c.padded_output, c.actual_output, weight, bias);
    request.actual_inner = c.actual_inner;
    request.output_offset = c.output_offset;
    HostTensorSet host;
    const auto output = append_a16_linear_c16(a.schedule, a.shards, request, host);
    ASSERT_TRUE(output.has_value()) << output.error().message();

    ASSERT_EQ(host.bindings.size(), 2u);
    EXPECT_EQ(host.bindings[0].name, "map.query.weight");
    EXPECT_EQ(host.bindings[0].shape, (std::vector<std::uint32_t>{64, c.padded_output}));
    EXPECT_EQ(host.bindings[1].name, "map.query.bias");
    EXPECT_EQ(host.bindings[1].shape, (std::vector<std::uint32_t>{2, 64}));

    // The weight blocks come in the multiply's right-block order; the plan names their ranges.
    const auto plan = nuv_compiler::plan_blocked_gemm(
        gemm_config(kLinearRows, 64, c.padded_output, 13, kLinearTiles, 0x88000, 0xE8000,
                    nuv_compiler::GemmDataType::f16()));
    ASSERT_TRUE(plan.has_value());
    for_each_packed(tensor_values(host, 0), plan->right, blocked_data::BlockLayout::AmpB16x16,
                    [&](std::size_t row, std::size_t column, float value) {
                      // The packed weight is inner by output and the checkpoint output by inner,
                      // hence the swapped index: in the second case row 3, column 0 reads
                      // weight[64 * 64 + 3].
                      const float expected =
                          row < c.actual_inner && column < c.actual_output
                              ? weight[c.actual_inner * (column + c.output_offset) + row]
                              : 0.0f;
                      ASSERT_EQ(value, f16(expected)) << row << ", " << column;
                    });
    // The decoder reads just shapes and starts, so tile and address can be 0 here.
    const std::vector<BlockPlacement> bias_rows = {testing::block(0, 0, 1, 64, 0, 0),
                                                   testing::block(0, 0, 1, 64, 0, 64)};
    for_each_packed(tensor_values(host, 1), bias_rows, blocked_data::BlockLayout::AmpC16F16,
                    [&](std::size_t, std::size_t column, float value) {
                      const float expected =
                          column < c.actual_output ? bias[column + c.output_offset] : 0.0f;
                      ASSERT_EQ(value, f16(expected)) << column;
                    });

    // Weights and biases stay where the host puts them for the whole program.
    const auto logical = testing::logical_tiles();
    std::size_t resident = 0;
    for (const auto& binding : host.bindings) {
      for (const auto& slice : binding.slices) {
        for (const auto& allocation : a.schedule.allocations) {
          // The slice's tile goes through the logical table before it is compared with the
          // schedule's tile.
          if (allocation.tile == logical[slice.tile] && allocation.address == slice.tile_address &&
              allocation.size == slice.size && allocation.kind.is_home()) {
            EXPECT_EQ(allocation.live_from, 0u);
            EXPECT_EQ(allocation.live_until, nuv_compiler::kOpenEnd);
            ++resident;
          }
        }
      }
    }
    // The lifetime checks sit inside the match, so a slice without an allocation would go
    // unnoticed but for this count.
    EXPECT_EQ(resident, 4u);
  }
}

TEST(SiglipLinear, RefusalsLeaveTheScheduleAndTheSetUnchanged) {
  const auto weight = checkpoint_weight(100, 64);
  const auto bias = checkpoint_bias(100);
  const std::vector<float> short_weight(weight.begin(), weight.end() - 1);
  const std::vector<float> short_bias(bias.begin(), bias.end() - 1);
  struct Case {
    A16LinearC16 request;
    const char* message;
  };
  A16LinearC16 below = layer(64, 100, weight, bias);
  A16LinearC16 narrow_inner = layer(128, 100, weight, bias);
  narrow_inner.padded_inner = 48;
  A16LinearC16 wrapping = layer(128, 100, weight, bias);
  // 65500 + 100 is 65600, which does not fit 16 bits. Cut to 16 bits it would be 64 and look like
  // a row the checkpoint has.
  wrapping.output_offset = 65500;
  for (const Case& c : {
           Case{layer(128, 100, short_weight, bias),
                "map.query weight or bias is smaller than its declared slice"},
           Case{layer(128, 100, weight, short_bias),
                "map.query weight or bias is smaller than its declared slice"},
           Case{below, "map.query is padded to 64 x 64, below its actual 64 x 100 weights"},
           Case{narrow_inner, "map.query is padded to 48 x 128, below its actual 64 x 100 weights"},
           Case{wrapping, "out of range integral type conversion attempted"},
       }) {
    Activation a = activation();
    const Schedule before = a.schedule;
    HostTensorSet host;
    // An entry from before the call has to survive it; a rollback that emptied the set would fail
    // the count below.
    ASSERT_TRUE(host.push({.name = "earlier", .dtype = "f16", .shape = {0, 0}, .slices = {}}, {})
                    .has_value());
    const auto refused = append_a16_linear_c16(a.schedule, a.shards, c.request, host);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(a.schedule, before) << c.message;
    EXPECT_EQ(host.bindings.size(), 1u);
  }
}

// The output as the host reads it back: the blocks' bytes through their binding, decoded with
// the C16 order of the packers (the simulator wrote them with its own).
std::vector<float> read_output(const ScheduleSimulator& sim, std::span<const BlockPlacement> output,
                               std::uint16_t columns) {
  auto binding = blocked_data::block_binding_typed("out", kLinearRows, columns, output, "f16", 2);
  EXPECT_TRUE(binding.has_value());
  const auto bytes = testing::read_binding(sim, *binding);
  // Elements start as NaN, which fails both the equality and the tolerance checks, so a place no
  // block covers cannot pass as a zero.
  std::vector<float> matrix(std::size_t{kLinearRows} * columns, std::nanf(""));
  std::size_t at = 0;
  for (const BlockPlacement& b : output) {
    const auto order =
        blocked_data::block_order(blocked_data::BlockLayout::AmpC16, b.rows, b.columns);
    EXPECT_TRUE(order.has_value());
    for (const auto rc : *order) {
      std::uint16_t bits;
      std::memcpy(&bits, &bytes[2 * at++], 2);
      matrix[(b.row_start + rc.row) * std::size_t{columns} + b.column_start + rc.column] =
          nuv_platform::f16_bits_to_f32(bits);
    }
  }
  return matrix;
}

TEST(SiglipLinear, SimulatedLayerComputesXTimesWTransposedPlusB) {
  Activation a = activation();
  const auto weight = checkpoint_weight(100, 64);
  const auto bias = checkpoint_bias(100);
  HostTensorSet host;
  const auto output =
      append_a16_linear_c16(a.schedule, a.shards, layer(128, 100, weight, bias), host);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  nuv_compiler::testing::expect_valid_schedule(a.schedule);

  ScheduleSimulator sim(a.schedule);
  write_activation(sim, a);
  testing::load_host_tensors(sim, host);
  const auto problems = sim.run();
  ASSERT_TRUE(problems.empty()) << problems.front();

  const auto y = read_output(sim, *output, 128);
  for (std::size_t r = 0; r < kLinearRows; ++r) {
    for (std::size_t o = 0; o < 128; ++o) {
      const float got = y[r * 128 + o];
      // Outputs 100 to 127 are padding: zero weights and zero bias have to give exactly zero, with
      // no tolerance.
      if (o >= 100) {
        ASSERT_EQ(got, 0.0f) << r << ", " << o;
        continue;
      }
      // The reference sum runs in double over FP16-rounded weights and bias, which leaves the
      // layer's own arithmetic as the difference. The tolerance is 2^-9 of the expected value, or
      // 2^-9 flat when that value is below 1.
      double expected = f16(bias[o]);
      for (std::size_t i = 0; i < 64; ++i)
        expected += double{input_value(r, i)} * f16(weight[o * 64 + i]);
      ASSERT_NEAR(got, expected, std::max(std::fabs(expected), 1.0) * 0x1p-9) << r << ", " << o;
    }
  }
}

TEST(SiglipLinear, SimulatedF143WeightsMatchWithinTheirRounding) {
  Activation a = activation(128);
  std::vector<float> weight = checkpoint_weight(64, 128);
  // Three times k/64 can need six significant bits, while 1-4-3 keeps four: 33/64, for instance,
  // has to become 32/64.
  for (float& w : weight) w *= 3.0f;
  const auto type = nuv_compiler::GemmDataType::f16_f8_weights(blocked_data::f143_scale(weight));
  ASSERT_EQ(type.scale, -8);
  // The multiply is appended directly, without a bias. Its right blocks then go to the packer, so
  // the weights land where the schedule reads them.
  auto multiply = nuv_compiler::append_blocked_gemm_f16_with_a16_input(
      a.schedule, a.shards,
      gemm_config(kLinearRows, 128, 64, 13, kLinearTiles, 0x88000, 0xE8000, type));
  ASSERT_TRUE(multiply.has_value()) << multiply.error().message();
  HostTensorSet host;
  ASSERT_TRUE(push_gemm_weight(host, "w", 128, 64, multiply->right, type,
                               [&](std::uint16_t row, std::uint16_t column) {
                                 return weight[std::size_t{column} * 128 + row];
                               })
                  .has_value());

  ScheduleSimulator sim(a.schedule);
  write_activation(sim, a);
  testing::load_host_tensors(sim, host);
  const auto problems = sim.run();
  ASSERT_TRUE(problems.empty()) << problems.front();

  const auto y = read_output(sim, multiply->output, 64);
  double largest_rounding = 0;
  for (std::size_t r = 0; r < kLinearRows; ++r) {
    for (std::size_t o = 0; o < 64; ++o) {
      double exact = 0, rounded = 0, magnitude = 0;
      // `exact` uses the checkpoint weights, `rounded` those the 8-bit format can hold, and
      // `magnitude` sums absolute products to scale the error bound.
      for (std::size_t i = 0; i < 128; ++i) {
        const float w = weight[o * 128 + i];
        // Decoding gives the value before scaling and ldexp applies the scale: 0.9375 is held as
        // 240, since 240 * 2^-8 = 0.9375.
        const double stored = std::ldexp(
            nuv_compiler::testing::f143_to_f32(blocked_data::f143_from_f32(type.scale, w)),
            type.scale);
        exact += double{input_value(r, i)} * w;
        rounded += input_value(r, i) * stored;
        magnitude += std::fabs(double{input_value(r, i)} * w);
      }
      const float got = y[r * 64 + o];
      // The tight bound holds against the rounded weights; the wider one below also allows for the
      // rounding of the weights themselves.
      ASSERT_NEAR(got, rounded, std::max(std::fabs(rounded), 1.0) * 0x1p-9) << r << ", " << o;
      // Each weight is within half a 1-4-3 step (2^-4 of its binade) of the checkpoint's.
      ASSERT_LE(std::fabs(got - exact), magnitude * 0x1p-4 + 0x1p-8) << r << ", " << o;
      largest_rounding = std::max(largest_rounding, std::fabs(rounded - exact));
    }
  }
  EXPECT_GT(largest_rounding, 0.0);  // the weights were really rounded
}

}  // namespace
}  // namespace nuv_runtime::siglip
