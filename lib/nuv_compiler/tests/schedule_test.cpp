#include "nuv_compiler/schedule.hpp"

#include <gtest/gtest.h>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_exchange/error.hpp"

namespace nuv_compiler {
namespace {

TEST(CompileError, FormatsEachVariantWithItsPrefixAndOnlyExchangeHasACause) {
  const CompileError graph = CompileError::graph("too few rows");
  EXPECT_EQ(graph.message(), "invalid graph: too few rows");
  EXPECT_EQ(graph.debug(), "Graph(\"too few rows\")");
  EXPECT_FALSE(graph.cause().has_value());

  const CompileError memory = CompileError::memory("no room");
  EXPECT_EQ(memory.message(), "SRAM allocation failed: no room");
  EXPECT_EQ(memory.debug(), "Memory(\"no room\")");
  EXPECT_FALSE(memory.cause().has_value());

  const nuv_exchange::ExchangeError inner = nuv_exchange::ExchangeError::count(4149);
  const CompileError exchange = inner;  // converts unchanged
  EXPECT_TRUE(exchange.is_exchange());
  EXPECT_EQ(exchange.message(), "exchange lowering failed: " + inner.message());
  EXPECT_EQ(exchange.debug(), "Exchange(Count(4149))");
  const auto cause = exchange.cause();
  ASSERT_TRUE(cause.has_value());
  ASSERT_NE(cause->get<nuv_exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(*cause->get<nuv_exchange::ExchangeError>(), inner);
}

TEST(CompileError, PassesThroughExpectedAsAnExchangeError) {
  auto fails = []() -> std::expected<int, CompileError> {
    return std::unexpected(nuv_exchange::ExchangeError::tile(1472));
  };
  const auto result = fails();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().exchange, nuv_exchange::ExchangeError::tile(1472));
}

TEST(AllocationKind, StagingKindsCompareByPhase) {
  EXPECT_EQ(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(3));
  EXPECT_NE(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(4));
  EXPECT_NE(AllocationKind::exchange_staging(3), AllocationKind::home());
  EXPECT_EQ(AllocationKind::home(), AllocationKind::home());
}

TEST(Allocation, EmptyLifetimeIsNeverLive) {
  const Allocation address_only{.tensor = 1, .live_from = 5, .live_until = 5};
  for (PhaseIndex p = 0; p < 10; ++p) EXPECT_FALSE(address_only.live_at(p));
  EXPECT_FALSE(address_only.overlaps_lifetime(0, kOpenEnd));
  EXPECT_FALSE(address_only.overlaps_lifetime(5, 6));
}

TEST(Allocation, StagingIsReadUpToAndIncludingItsEnd) {
  const Allocation staged{.tensor = 2,
                          .address = kStagingBase,
                          .size = 64,
                          .live_from = 4,
                          .live_until = 6,
                          .kind = AllocationKind::exchange_staging(4)};
  EXPECT_FALSE(staged.staged_for_compute(4));
  EXPECT_TRUE(staged.staged_for_compute(5));
  EXPECT_TRUE(staged.staged_for_compute(6));   // the reading phase is the end itself
  EXPECT_FALSE(staged.staged_for_compute(7));  // then the home is read
  const Allocation home{.tensor = 2, .live_from = 4, .live_until = 6};
  EXPECT_FALSE(home.staged_for_compute(5));
}

TEST(Allocation, EndSaturatesAtTheAddressSpace) {
  const Allocation wide{.address = 0xFFFF'FF00u, .size = 0x200};
  EXPECT_EQ(wide.end_saturating(), 0xFFFF'FFFFu);
  const Allocation plain{.address = 0x88000, .size = 0x100};
  EXPECT_EQ(plain.end_saturating(), 0x88100u);
}

TEST(Schedule, NextTensorIdStartsAtOneAndFollowsTheLargest) {
  Schedule schedule;
  EXPECT_EQ(schedule.next_tensor_id(), TensorId{1});
  schedule.allocations.push_back({.tensor = 0});
  EXPECT_EQ(schedule.next_tensor_id(), TensorId{1});
  schedule.allocations.push_back({.tensor = 41});
  schedule.allocations.push_back({.tensor = 7});
  EXPECT_EQ(schedule.next_tensor_id(), TensorId{42});
  schedule.allocations.push_back({.tensor = std::numeric_limits<TensorId>::max()});
  const auto overflow = schedule.next_tensor_id();
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "invalid graph: tensor ID overflow");
}

TEST(Schedule, ComputePhasesTakeTheirIndexAsOp) {
  Schedule schedule;
  EXPECT_EQ(schedule.push_exchange({}), 0u);
  EXPECT_EQ(schedule.push_compute({}), 1u);
  EXPECT_EQ(schedule.push_compute({}), 2u);
  ASSERT_TRUE(schedule.phases[0].is_exchange());
  ASSERT_NE(schedule.phases[2].as_compute(), nullptr);
  EXPECT_EQ(schedule.phases[2].as_compute()->op, 2u);
}

}  // namespace
}  // namespace nuv_compiler

namespace nuv_compiler::kernels {
namespace {

TEST(KernelNames, OperationsFormTheirEntrySymbols) {
  EXPECT_EQ(gemm_operation("gemm_f16", true, true), "gemm_f16_init_small_rows");
  EXPECT_EQ(gemm_operation("gemm_f32", false, false), "gemm_f32_accumulate_large_rows");
  EXPECT_EQ(kernel_symbol(kCopyU64), "nuv_stack_copy_u64");
  EXPECT_EQ(kernel_symbol(kExpandF8F143ToF16), "nuv_stack_expand_f8_f143_to_f16");
}

}  // namespace
}  // namespace nuv_compiler::kernels
