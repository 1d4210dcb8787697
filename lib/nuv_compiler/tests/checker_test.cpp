// The schedule checker must catch the faults it exists for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appender_fixtures.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"

namespace nuv_compiler {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every test starts from this plan and relies on its numbering: tensor 0 is a resident block, 12
// an output and 16 to 19 the expanded blocks. A value-returning function cannot use ASSERT, so a
// failed plan is reported and an empty schedule returned instead of dereferencing nothing.
Schedule fp8_plan() {
  auto plan = plan_blocked_gemm(testing::gemm_config(100, 128, 128, 50, 4, 0x88000, 0xE8000,
                                                     GemmDataType::f16_f8_weights(2)));
  EXPECT_TRUE(plan.has_value());
  return plan ? plan->schedule : Schedule{};
}

// Puts all violations into one text, so a test can look for the one it expects even when an edit
// causes several.
std::string joined(const std::vector<std::string>& violations) {
  std::string text;
  for (const std::string& v : violations) text += v + "\n";
  return text;
}

TEST(ScheduleChecker, AcceptsASoundPlan) {
  EXPECT_THAT(testing::schedule_violations(fp8_plan()), IsEmpty());
}

TEST(ScheduleChecker, CatchesAnExpandedBlockThatDiesBeforeItsMultiply) {
  Schedule schedule = fp8_plan();
  for (Allocation& a : schedule.allocations) {
    // The block still lives for one phase, so its lifetime is not empty; it is merely gone when
    // the multiply reads it.
    if (a.tensor >= 16 && a.tensor < 20) a.live_until = a.live_from + 1;
  }
  EXPECT_THAT(joined(testing::schedule_violations(schedule)),
              HasSubstr("gemm_f16_init_small_rows input tensor 16 is neither staged nor at home"));
}

// The resident block of tensor 0 covers [0x88000, 0x89900), 6400 bytes. Tensor 99 starts 16 bytes
// before that end and runs 48 bytes past it. The later steps edit the same allocation again, so
// their order matters.
TEST(ScheduleChecker, CatchesOverlappingLiveAllocations) {
  Schedule schedule = fp8_plan();
  // A block placed across the end of the tile's first resident block for a while.
  schedule.allocations.push_back(
      {.tensor = 99, .tile = 0, .address = 0x898F0, .size = 0x40, .live_from = 2, .live_until = 4});
  EXPECT_THAT(joined(testing::schedule_violations(schedule)),
              HasSubstr("tile 0: tensor 99 [0x898f0, 0x89930) live [2, 4) overlaps tensor 0"));
  // Inside its parent it is an alias, and an empty lifetime occupies nothing.
  schedule.allocations.back().address = 0x88000;
  // Exactly the parent's size still counts as inside; the 6432 bytes tried next stick out by 32.
  schedule.allocations.back().size = 6400;
  EXPECT_THAT(testing::schedule_violations(schedule), IsEmpty());
  schedule.allocations.back().size = 6432;
  EXPECT_THAT(testing::schedule_violations(schedule), ::testing::Not(IsEmpty()));
  schedule.allocations.back().live_until = 2;
  EXPECT_THAT(testing::schedule_violations(schedule), IsEmpty());
  // Inside the accumulator's bytes but live beyond its wave, a block is no alias: it clashes.
  schedule.allocations.push_back({.tensor = 98, .tile = 0, .address = 0x80000, .size = 64});
  // Tensor 98 names no lifetime, so it gets the default from phase 0 to the largest 64-bit value,
  // while the accumulator ends at phase 7.
  EXPECT_THAT(joined(testing::schedule_violations(schedule)),
              HasSubstr("tile 0: tensor 98 [0x80000, 0x80040) live [0, 18446744073709551615) "
                        "overlaps tensor 12 [0x80000, 0x81900) live [0, 7)"));
}

TEST(ScheduleChecker, CatchesBrokenTransfersNumberingAndPhases) {
  struct Case {
    const char* expected;
    void (*edit)(Schedule&);
  };
  // Captureless lambdas convert to the plain function pointers of the struct. Inserting a compute
  // phase in front shifts the others, which puts a compute phase at index 0 where an exchange is
  // expected.
  const Case cases[] = {
      {"compute phase 1 has op 7", [](Schedule& s) { s.phases[1].as_compute()->op = 7; }},
      {"phase 0 is a compute phase",
       [](Schedule& s) { s.phases.insert(s.phases.begin(), Phase::compute(0, {})); }},
      {"phase 0: tile 1 receives tensor 0 twice",
       [](Schedule& s) {
         auto& transfers = s.phases[0].as_exchange()->transfers;
         transfers.push_back(transfers[0]);
       }},
      {"phase 0: tensor 0 sent from tile 1 to itself",
       [](Schedule& s) {
         s.phases[0].as_exchange()->transfers.push_back({1, 1, 0, 64});
       }},
      {"phase 0: tensor 0 transfer of 6 bytes",
       [](Schedule& s) { s.phases[0].as_exchange()->transfers[0].bytes = 6; }},
      {"phase 0: tile 3 sends tensor 0 that it does not hold",
       [](Schedule& s) { s.phases[0].as_exchange()->transfers[0].source_tile = 3; }},
      {"phase 0: tensor 0 has no staging allocation of the phase on tile 2",
       [](Schedule& s) { s.phases[0].as_exchange()->transfers[0].destination_tile = 2; }},
      {"staging allocation",
       [](Schedule& s) {
         for (Allocation& a : s.allocations) {
           if (a.kind.is_staging()) {
             // Only 16 bytes lie between this address and 0x58000, so a larger block runs across
             // that boundary.
             a.address = 0x57FF0;
             break;
           }
         }
       }},
      {"beyond tile count", [](Schedule& s) { s.allocations[0].tile = 4; }},
      {"has lifetime [3, 2)",
       [](Schedule& s) {
         s.allocations[0].live_from = 3;
         s.allocations[0].live_until = 2;
       }},
      {"output tensor 12 has no home",
       [](Schedule& s) {
         for (Allocation& a : s.allocations) {
           // No break here: every allocation of tensor 12 has to leave its tile, or a home would
           // remain.
           if (a.tensor == 12) a.tile = 3;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh plan for each case keeps one edit from hiding or causing the fault of the next.
    Schedule schedule = fp8_plan();
    c.edit(schedule);
    EXPECT_THAT(joined(testing::schedule_violations(schedule)), HasSubstr(c.expected));
  }
}

TEST(ScheduleChecker, ChecksNewTensorNumbering) {
  Schedule schedule = fp8_plan();
  // Allocations from this index on count as new. Ids 5 and 3 may return out of order because the
  // plan already uses them; 99 is unknown to it and below the first permitted new id, 100. The
  // three blocks sit 32 bytes apart, so no overlap is reported as well.
  const std::size_t split = schedule.allocations.size();
  schedule.allocations.push_back({.tensor = 5, .tile = 0, .address = 0x90000, .size = 32});
  schedule.allocations.push_back({.tensor = 3, .tile = 0, .address = 0x90020, .size = 32});
  const testing::CheckOptions options{.first_new_allocation = split, .first_new_tensor = 100};
  EXPECT_THAT(testing::schedule_violations(schedule, options), IsEmpty());  // both existed
  schedule.allocations.push_back({.tensor = 99, .tile = 0, .address = 0x90040, .size = 32});
  EXPECT_THAT(joined(testing::schedule_violations(schedule, options)),
              HasSubstr("new tensor 99 of allocation"));
}

}  // namespace
}  // namespace nuv_compiler
