#pragma once
// Fixtures shared by the planner and appender tests: multiply configurations, planned
// multiplies as the schedule that later phases grow on, and small hand-made schedules.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::testing {

inline BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                     std::uint16_t row_block, std::uint16_t tile_count,
                                     std::uint32_t data_base = 0x88000,
                                     std::uint32_t data_limit = 0xE8000,
                                     GemmDataType data_type = GemmDataType::f16()) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block,
                           .tile_count = tile_count,
                           .data_base = data_base,
                           .data_limit = data_limit,
                           .data_type = data_type};
}

// The encoder's patch-embedding multiply on the whole card: 729 x 640 x 1152, row block 13.
inline BlockedGemmConfig patch_embedding_config() {
  return gemm_config(729, 640, 1152, 13, 1472);
}

// A planned multiply that must succeed.
inline BlockedGemmPlan planned(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

// A Home allocation live from `from` to `until`.
inline Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, PhaseIndex from = 0, PhaseIndex until = kOpenEnd) {
  return Allocation{.tensor = tensor,
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = from,
                    .live_until = until,
                    .kind = AllocationKind::home()};
}

// An empty schedule of `tile_count` tiles with `phases` alternating exchange and compute phases.
inline Schedule schedule_with_phases(std::uint16_t tile_count, std::size_t phases) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (std::size_t p = 0; p < phases; ++p) {
    if (p % 2 == 0) {
      schedule.push_exchange({});
    } else {
      schedule.push_compute({});
    }
  }
  return schedule;
}

// Every staging allocation of the schedule lies at `address` and lives from `exchange_phase` to
// the compute phase right after it.
inline void expect_staged_at(const Schedule& schedule, std::uint32_t address,
                             PhaseIndex exchange_phase) {
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_staging()) continue;
    EXPECT_EQ(a.address, address) << "tensor " << a.tensor << " on tile " << a.tile;
    EXPECT_EQ(a.live_from, exchange_phase) << "tensor " << a.tensor << " on tile " << a.tile;
    EXPECT_EQ(a.live_until, exchange_phase + 1) << "tensor " << a.tensor << " on tile " << a.tile;
  }
}

// `schedule` with every command's role and metadata emptied: what a planner makes of it without
// profiling texts (WithoutProfileTexts).
inline Schedule without_profile_texts(Schedule schedule) {
  for (Phase& phase : schedule.phases) {
    if (ComputePhase* compute = phase.as_compute()) {
      for (KernelCommand& command : compute->commands) {
        command.specialization.role.clear();
        command.metadata.clear();
      }
    }
  }
  return schedule;
}

inline const ComputePhase& compute_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).as_compute();
}
inline const ExchangePhase& exchange_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).as_exchange();
}

}  // namespace nuv_compiler::testing
