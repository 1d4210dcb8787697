/*
 * Checks how one compiled schedule is appended to another and how a planned multiply is prepared
 * for that. Appending moves the child's phase numbers up by the parent's phase count, joins
 * allocations, phases and peak memory, and returns an error with both schedules unchanged when it
 * cannot. Tensor ids are a separate step: a plan is renumbered from the parent's next free id
 * before it is appended. The lifetime tests cover edits to a plan's operands while its phases
 * still count from 0.
 */
#include "nuv_compiler/compose.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "appender_fixtures.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"

namespace nuv_compiler {
namespace {

using testing::home;
using testing::planned;

// The phase is stored twice, as the start of the lifetime and inside the kind, so code that shifts
// one must shift the other. Every staging block here shares one address, which makes lifetimes and
// tiles the only things telling them apart.
Allocation staging(TensorId tensor, std::uint16_t tile, PhaseIndex phase, PhaseIndex until) {
  return Allocation{.tensor = tensor,
                    .tile = tile,
                    .address = kStagingBase,
                    .size = 64,
                    .live_from = phase,
                    .live_until = until,
                    .kind = AllocationKind::exchange_staging(phase)};
}

TEST(AppendChildSchedule, ShiftsEveryPhaseNumberButResidentDataByTheParentsPhaseCount) {
  Schedule parent = testing::schedule_with_phases(4, 7);
  Schedule child = testing::schedule_with_phases(4, 6);
  child.allocations = {
      home(1, 0, 0x88000, 64, 0, 3),  // plan-local phase 0: moves with the child
      home(2, 0, 0x88100, 64, 2),     // open end stays open
      staging(3, 1, 4, 5),            // lands in the child's exchange phase 4
      home(4, 2, 0x88000, 64),        // weights: live for the whole program
      staging(5, 1, 0, 1),            // the child's first exchange
      home(6, 3, 0x80000, 64, 0, 0),  // address-only at the child's phase 0
  };
  // Seven parent phases make the shift 7, so child phase 4 becomes 11.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());

  ASSERT_EQ(parent.allocations.size(), 6u);
  const auto lifetime = [&](std::size_t i) {
    return std::pair<PhaseIndex, PhaseIndex>{parent.allocations[i].live_from,
                                             parent.allocations[i].live_until};
  };
  EXPECT_EQ(lifetime(0), std::pair(PhaseIndex{7}, PhaseIndex{10}));
  // Only the start moves, 2 + 7 = 9. The open end is a marker rather than a phase number, so
  // adding to it would destroy its meaning.
  EXPECT_EQ(lifetime(1), std::pair(PhaseIndex{9}, kOpenEnd));
  EXPECT_EQ(lifetime(2), std::pair(PhaseIndex{11}, PhaseIndex{12}));
  EXPECT_EQ(parent.allocations[2].kind, AllocationKind::exchange_staging(11));
  // A lifetime from 0 to the open end marks resident data and keeps its start at 0. Entry 0 also
  // starts at 0 but has a finite end, so it is shifted.
  EXPECT_EQ(lifetime(3), std::pair(PhaseIndex{0}, kOpenEnd));
  EXPECT_EQ(lifetime(4), std::pair(PhaseIndex{7}, PhaseIndex{8}));
  EXPECT_EQ(parent.allocations[4].kind, AllocationKind::exchange_staging(7));
  // An empty lifetime stays empty: both ends move from 0 to 7.
  EXPECT_EQ(lifetime(5), std::pair(PhaseIndex{7}, PhaseIndex{7}));

  ASSERT_EQ(parent.phases.size(), 13u);
  EXPECT_EQ(testing::compute_at(parent, 12).op, 12u);  // the child's compute phase 5
  // A successful append empties the child's phases and allocations, so a caller that still needs
  // them must copy them first.
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
}

TEST(AppendChildSchedule, AnEmptyParentKeepsTheChildsNumbers) {
  Schedule parent = testing::schedule_with_phases(4, 0);
  Schedule child = testing::schedule_with_phases(4, 2);
  child.allocations = {home(1, 0, 0x88000, 64, 0, 2), staging(2, 1, 0, 1)};
  // Copied before the call because the append empties the child. With no parent phases the shift
  // is 0, so even the phase inside the staging kind must come out the same.
  const Schedule before = child;
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  EXPECT_EQ(parent.allocations, before.allocations);
  EXPECT_EQ(parent.phases, before.phases);
}

TEST(AppendChildSchedule, MergesPeakSramByTakingTheLargerValuePerTile) {
  Schedule parent = testing::schedule_with_phases(8, 2);
  Schedule child = testing::schedule_with_phases(8, 2);
  parent.peak_sram = {{3, 4000}, {4, 10}};
  child.peak_sram = {{3, 1000}, {5, 200}};
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  // Tile 3 is in both maps and gets max(4000, 1000) = 4000, not the sum. Tiles 4 and 5 are each in
  // one map and carry over.
  EXPECT_EQ(parent.peak_sram,
            (std::map<std::uint16_t, std::uint32_t>{{3, 4000}, {4, 10}, {5, 200}}));
  EXPECT_EQ(child.peak_sram.size(), 2u);  // the child's map is left as it was
}

TEST(AppendChildSchedule, RefusesDifferentTileCountsAndPhaseOverflowWithoutTouchingTheParent) {
  Schedule parent = testing::schedule_with_phases(1472, 3);
  Schedule other = testing::schedule_with_phases(1024, 2);
  other.allocations = {home(1, 0, 0x88000, 64, 0, 2)};
  const Schedule parent_before = parent;
  const Schedule other_before = other;
  auto refused = append_child_schedule(parent, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CompileError::graph("composed schedules have different tile counts"));
  EXPECT_EQ(parent, parent_before);
  EXPECT_EQ(other, other_before);

  // The largest phase an allocation stores below its open end.
  const PhaseIndex last = std::numeric_limits<std::uint32_t>::max() - 1;
  struct Case {
    Allocation allocation;
    const char* text;
  };
  // The shift is 3, so each case pushes exactly one stored number past the 32-bit range: the end,
  // then the start beside an open end, then the phase inside the staging kind. The third case's
  // lifetime of 0 to the open end cannot overflow, which isolates the staging message.
  for (const Case& c : {Case{home(1, 0, 0x88000, 64, 1, last), "allocation phase overflow"},
                        Case{home(1, 0, 0x88000, 64, last, kOpenEnd), "allocation phase overflow"},
                        Case{Allocation{.tensor = 1,
                        .live_from = 0,
                        .live_until = kOpenEnd,
                        .kind = AllocationKind::exchange_staging(last)},
                             "staging phase overflow"}}) {
    // The tile count matches the parent's, so the append gets past that check and reaches the
    // overflow checks.
    Schedule child = testing::schedule_with_phases(1472, 2);
    child.allocations = {c.allocation};
    auto overflow = append_child_schedule(parent, child);
    ASSERT_FALSE(overflow.has_value()) << c.text;
    EXPECT_EQ(overflow.error(), CompileError::graph(c.text));
    EXPECT_EQ(parent, parent_before);
  }
}

TEST(AppendChildSchedule, TwoPlannedMultipliesComposeIntoASoundSchedule) {
  // Both plans use the accumulator at 0x80000 and staging from 0x50000 in their first phases:
  // only the shifted lifetimes keep them apart.
  Schedule parent = planned(testing::gemm_config(100, 128, 128, 50, 4, 0x88000, 0xB0000)).schedule;
  BlockedGemmPlan child = planned(testing::gemm_config(100, 128, 128, 50, 4, 0xB0000, 0xE8000));
  // Both plans number their tensors independently, so the child is moved to ids the parent does
  // not use. This has to come before the append, which takes no id base.
  auto base = parent.next_tensor_id();
  ASSERT_TRUE(base.has_value());
  ASSERT_TRUE(remap_gemm_tensors(child, *base).has_value());
  ASSERT_TRUE(append_child_schedule(parent, child.schedule).has_value());
  testing::expect_valid_schedule(parent);
  for (const Allocation& allocation : parent.allocations) {
    if (allocation.kind.is_staging()) {
      // Holds for blocks of both plans, so the lifetime and the kind were shifted together.
      EXPECT_EQ(allocation.live_from, allocation.kind.phase);
    }
  }
}

TEST(RemapGemmTensors, MovesEveryTensorIdAndRefusesOverflow) {
  BlockedGemmPlan plan = planned(testing::gemm_config(100, 128, 128, 50, 4));
  const BlockedGemmPlan before = plan;
  ASSERT_TRUE(remap_gemm_tensors(plan, 1000).has_value());
  EXPECT_EQ(plan.left.front().tensor, before.left.front().tensor + 1000);
  EXPECT_EQ(plan.output.back().tensor, before.output.back().tensor + 1000);
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    EXPECT_EQ(plan.schedule.allocations[i].tensor, before.schedule.allocations[i].tensor + 1000);
  }
  const auto& transfer = testing::exchange_at(plan.schedule, 0).transfers.front();
  EXPECT_EQ(transfer.tensor,
            testing::exchange_at(before.schedule, 0).transfers.front().tensor + 1000);
  const auto& command = testing::compute_at(plan.schedule, 1).commands.front();
  const auto& command_before = testing::compute_at(before.schedule, 1).commands.front();
  EXPECT_EQ(command.output, command_before.output + 1000);
  EXPECT_EQ(command.inputs[1], command_before.inputs[1] + 1000);

  // The ids already include the earlier 1000, so any id of 1011 or more passes the maximum: 1011 +
  // (max - 1010) = max + 1.
  auto overflow = remap_gemm_tensors(plan, std::numeric_limits<TensorId>::max() - 1010);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), CompileError::graph("GEMM tensor ID overflow"));
}

TEST(AppendedGemmLifetimes, LeftBlocksEndWithThePlanOutputsStartAtItsPhaseOneWeightsStay) {
  BlockedGemmPlan plan = planned(testing::gemm_config(100, 192, 128, 50, 4));
  const std::size_t completion = plan.schedule.phases.size();
  ASSERT_EQ(completion, 8u);  // three inner blocks of one wave
  prepare_appended_gemm_lifetimes(plan);
  // Staging copies can carry the same tensor id, so only the home block counts. A missing tensor
  // yields two open ends, which no expectation below accepts.
  const auto lifetime_of = [&](TensorId tensor) {
    for (const Allocation& a : plan.schedule.allocations) {
      if (a.tensor == tensor && a.kind.is_home())
        return std::pair<PhaseIndex, PhaseIndex>{a.live_from, a.live_until};
    }
    return std::pair{kOpenEnd, kOpenEnd};
  };
  EXPECT_EQ(lifetime_of(plan.left.front().tensor), std::pair(PhaseIndex{0}, completion));
  // Starting at 1 with an open end also keeps the output from looking resident: appended after 7
  // phases, it would start at 8, while the weights would stay at 0.
  EXPECT_EQ(lifetime_of(plan.output.front().tensor), std::pair(PhaseIndex{1}, kOpenEnd));
  EXPECT_EQ(lifetime_of(plan.right.front().tensor), std::pair(PhaseIndex{0}, kOpenEnd));

  std::vector<TensorId> left;
  for (const BlockPlacement& block : plan.left) left.push_back(block.tensor);
  // Only the listed tensors get the new start. Their end stays at 8 and the weights keep their
  // whole-program lifetime.
  set_appended_gemm_left_start(plan.schedule, left, 5);
  EXPECT_EQ(lifetime_of(plan.left.back().tensor), std::pair(PhaseIndex{5}, completion));
  EXPECT_EQ(lifetime_of(plan.right.back().tensor), std::pair(PhaseIndex{0}, kOpenEnd));
}

}  // namespace
}  // namespace nuv_compiler
