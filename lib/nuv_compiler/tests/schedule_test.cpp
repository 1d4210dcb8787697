#include "nuv_compiler/schedule.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST(InternedText, EqualTextsShareOneIdAcrossThreads) {
  // More texts than one chunk of the table holds, interned in opposite orders by threads that
  // read every text they hold while the others grow the table.
  constexpr int kTexts = 5000;
  constexpr int kThreads = 4;
  const auto text = [](int n) { return fmt::format("interned-across-threads-{}", n); };
  std::vector<std::vector<InternedText>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        held[t].emplace_back(text(t % 2 == 0 ? i : kTexts - 1 - i));
        const int back = i / 2;  // an older one, possibly interned by another thread
        if (held[t][back].str() != text(t % 2 == 0 ? back : kTexts - 1 - back)) {
          ADD_FAILURE() << "thread " << t << " read " << held[t][back];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kTexts; ++n) {
    const InternedText again(text(n));
    EXPECT_EQ(again.str(), text(n));
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(held[t][t % 2 == 0 ? n : kTexts - 1 - n], again) << t << " " << n;
    }
  }
  EXPECT_NE(InternedText(text(0)), InternedText(text(1)));
  InternedText role("inner-block-3");
  EXPECT_EQ(role, std::string_view("inner-block-3"));
  role.clear();
  EXPECT_TRUE(role.empty());
  EXPECT_EQ(role, InternedText());
  EXPECT_EQ(InternedText(""), InternedText());
  EXPECT_EQ(fmt::format("{}/{}", InternedText("a"), InternedText()), "a/");
}

TEST(PhaseField, KeepsTheOpenEndAndRefusesWhatItCannotHold) {
  constexpr PhaseIndex kLargest = std::numeric_limits<std::uint32_t>::max() - 1;
  for (const PhaseIndex phase : {PhaseIndex{0}, PhaseIndex{7}, kLargest, kOpenEnd}) {
    EXPECT_EQ(PhaseIndex{PhaseField(phase)}, phase);
  }
  const Allocation open{.live_from = kLargest};
  EXPECT_EQ(open.live_until, kOpenEnd);
  EXPECT_TRUE(open.live_at(kLargest));
  EXPECT_TRUE(open.live_at(kOpenEnd - 1));  // a phase the field cannot hold is still compared
  EXPECT_TRUE(AllocationKind::home().is_home());
  for (const PhaseIndex phase : {kLargest + 1, PhaseIndex{1} << 32, kOpenEnd - 1}) {
    EXPECT_FALSE(PhaseField::fits(phase));
    EXPECT_THROW(PhaseField{phase}, std::length_error) << phase;
    Allocation allocation;
    EXPECT_THROW(allocation.live_until = phase, std::length_error) << phase;
    EXPECT_EQ(allocation.live_until, kOpenEnd);
    EXPECT_THROW(AllocationKind::exchange_staging(phase), std::length_error) << phase;
  }
  EXPECT_EQ(fmt::format("{} {}", PhaseField(3), PhaseField(kOpenEnd)),
            fmt::format("3 {}", kOpenEnd));
}

TEST(Transfer, KeepsEveryTensorIdInItsHalves) {
  for (const TensorId id :
       {TensorId{0}, TensorId{0xFFFF'FFFF}, TensorId{1} << 32, TensorId{0x1234'5678'9ABC'DEF0},
        std::numeric_limits<TensorId>::max()}) {
    const Transfer transfer{1, 2, id, 64};
    EXPECT_EQ(transfer.tensor, id);
    EXPECT_NE(transfer, (Transfer{1, 2, id ^ (TensorId{1} << 40), 64}));
  }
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
