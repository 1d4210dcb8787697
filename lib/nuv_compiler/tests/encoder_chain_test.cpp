// The start of an encoder layer built on the patch-embedding plan of the whole card, each stage
// checked as it is appended, and the result lowered to per-tile programs.

#include <gtest/gtest.h>

#include <bit>

#include "appender_fixtures.hpp"
#include "nuv_compiler/bias.hpp"
#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/rowwise/gelu_add.hpp"
#include "nuv_compiler/rowwise/layer_norm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler {
namespace {

using rowwise::tensors_of;

// Checks the schedule after one stage; new allocations must use fresh ids.
struct StageChecker {
  // Declared first because the default initialisers below read it: building the checker from a
  // schedule alone sets this reference, and the other members then take their values from it in
  // declaration order.
  const Schedule& schedule;
  // The first check takes this mark from the finished patch plan, so that plan's own allocations
  // count as old. After that, everything from the mark to the end of the list is what the latest
  // stage added.
  std::size_t allocations = schedule.allocations.size();
  TensorId next = schedule.next_tensor_id().value_or(0);
  // Grows and is not cleared: a tensor named for one stage is passed again in the checks of all
  // later stages, because each check is given the whole schedule and not just the new part.
  std::vector<TensorId> implicit_inputs = {};

  void operator()(const char* stage, std::vector<TensorId> implicit = {}) {
    SCOPED_TRACE(stage);
    implicit_inputs.insert(implicit_inputs.end(), implicit.begin(), implicit.end());
    testing::expect_valid_schedule(schedule, {.first_new_allocation = allocations,
                                              .first_new_tensor = next,
                                              .implicit_inputs = implicit_inputs});
    // Moved only after the check, which needs the marks from before the stage. Each appended stage
    // needs its own call, or its allocations are judged together with those of the next one.
    allocations = schedule.allocations.size();
    next = schedule.next_tensor_id().value_or(0);
  }
};

// All stages append to one schedule, and order matters: a tensor's lifetime is ended only after
// the last stage that reads it is in place. The main path runs from row shards through layer norm,
// first multiply, bias and GeLU to the second multiply, while the kept row shards and the
// projected ones meet in the residual add.
TEST(EncoderLayerStart, ChainsOnThePatchEmbeddingPlanOfTheWholeCardAndLowers) {
  constexpr std::uint16_t kTiles = 1472;
  constexpr std::uint16_t kHidden = 1152;
  const auto row_block =
      choose_gemm_row_block_for(729, 64, kHidden, 64, kTiles, GemmDataType::f16());
  ASSERT_EQ(row_block, std::optional<std::uint16_t>(13));
  BlockedGemmPlan patch = testing::planned(testing::gemm_config(729, 768, kHidden, 13, kTiles));
  // A reference into the plan, not a copy: the stages below grow the schedule that patch owns.
  Schedule& schedule = patch.schedule;
  StageChecker check{schedule};
  check("patch embedding");

  const std::vector<Nuv21MemoryRegion> resident{Nuv21MemoryRegion::OrdinaryHigh,
                                                Nuv21MemoryRegion::OrdinaryLow,
                                                Nuv21MemoryRegion::Interleaved};
  const std::vector<Nuv21MemoryRegion> transient{Nuv21MemoryRegion::OrdinaryLow,
                                                 Nuv21MemoryRegion::Interleaved,
                                                 Nuv21MemoryRegion::OrdinaryHigh};
  auto policy = MemoryPolicy::nuv21(0x68000, 0xE8000, resident, transient);
  ASSERT_TRUE(policy.has_value());
  const rowwise::RowShardTransitionConfig shard_config{kHidden, 0x88000, 0xE8000};

  // Patch output to row shards; the patch-embedding tensors are consumed.
  auto hidden = rowwise::append_c16_to_a16_row_shards(schedule, patch.output, shard_config);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message();
  // 729 rows in blocks of 13 give 56 full shards (728 rows) and one more for the last row.
  ASSERT_EQ(hidden->size(), 57u);
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, tensors_of(patch.left, patch.output)));
  check("row shards");

  // The input shards are not ended after this stage, because the residual add still takes them.
  auto norm = rowwise::append_affine_layer_norm_f16_with_memory_policy(
      schedule, *hidden,
      {.data_base = 0x88000,
       .data_limit = 0xE8000,
       .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6f)},
      *policy);
  ASSERT_TRUE(norm.has_value()) << norm.error().message();
  check("layer norm", {norm->affine[1].tensor});

  // The encoder's weights are 8-bit floats expanded on the device; the second multiply keeps FP16.
  const BlockedGemmConfig projection = testing::gemm_config(
      729, kHidden, kHidden, 13, kTiles, 0x88000, 0xE8000, GemmDataType::f16_f8_weights(-4));
  // A copy, so that both multiplies share shape, row block and address limits and differ only in
  // data type.
  BlockedGemmConfig f16_projection = projection;
  f16_projection.data_type = GemmDataType::f16();
  auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, norm->output,
                                                                      projection, *policy);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  ASSERT_TRUE(rowwise::make_tensors_resident(schedule, tensors_of(up->right)));
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, tensors_of(norm->output)));
  check("A16-input GEMM");

  auto bias = append_bias_f16_c16_in_arenas(schedule, up->output, policy->resident);
  ASSERT_TRUE(bias.has_value()) << bias.error().message();
  ASSERT_EQ(bias->size(), 18u);
  check("bias add");

  // The first multiply's output has two readers, this conversion and the GeLU, so its lifetime
  // ends only after the GeLU is appended.
  auto projected = rowwise::append_c16_to_a16_row_shards(schedule, up->output, shard_config);
  ASSERT_TRUE(projected.has_value()) << projected.error().message();
  check("row shards of the projection");

  auto gelu = rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, up->output, 0x88000, 0xE8000);
  ASSERT_TRUE(gelu.has_value()) << gelu.error().message();
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, tensors_of(up->output)));
  check("GeLU");

  // The GeLU blocks feed the next multiply directly.
  auto down = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, *gelu,
                                                                         f16_projection, *policy);
  ASSERT_TRUE(down.has_value()) << down.error().message();
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, tensors_of(*gelu)));
  check("A16-block GEMM");

  auto residual = rowwise::append_add_f16_row_shards_in_place(schedule, *hidden, *projected);
  ASSERT_TRUE(residual.has_value()) << residual.error().message();
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, tensors_of(*projected)));
  check("residual add");

  // Ending a consumed tensor twice would end whatever lives in its bytes now.
  EXPECT_FALSE(rowwise::end_tensor_lifetimes(schedule, tensors_of(*projected)).has_value());

  // Lowered once, on the complete chain; the result must hold one program for each of the 1472
  // tiles.
  auto programs = lower_tile_programs(schedule, nuv_exchange::Topology::k350());
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  ASSERT_EQ(programs->size(), kTiles);
}

}  // namespace
}  // namespace nuv_compiler
