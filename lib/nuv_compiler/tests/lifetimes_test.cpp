/*
 * Tests how tensor lifetimes in a schedule are closed and widened by editing its allocations in
 * place. end_tensor_lifetimes works on the bytes held by the open homes of the named tensors, tile
 * by tile, and sets live_until to the current phase count for open homes lying wholly inside those
 * bytes. make_tensors_resident goes the other way and stretches homes over the whole program. The
 * tests write small allocation lists by hand and read results back by position, so the order of a
 * list matters.
 */
#include "nuv_compiler/rowwise/lifetimes.hpp"

#include <gtest/gtest.h>

#include "appender_fixtures.hpp"

namespace nuv_compiler::rowwise {
namespace {

using testing::home;

// With twelve phases, numbered 0 to 11, a tensor ended now gets live_until 12.
Schedule twelve_phases() {
  return testing::schedule_with_phases(8, 12);
}

// The index is a position in the allocation list, not a tensor id.
PhaseIndex until(const Schedule& schedule, std::size_t i) {
  return schedule.allocations.at(i).live_until;
}

TEST(EndTensorLifetimes, EndsTheTensorAndEveryOpenAliasWhollyInsideItsBytesOnItsTile) {
  Schedule schedule = twelve_phases();
  schedule.allocations = {
      home(1, 3, 0, 512, 2),     // the ended tensor
      home(2, 3, 256, 64, 4),    // inside: ends
      home(3, 3, 384, 256, 4),   // partly outside: stays
      home(4, 4, 256, 64, 4),    // another tile: stays
      home(5, 3, 512, 0, 4),     // zero size at the range's end: contained
      home(6, 3, 100, 8, 1, 5),  // already closed: keeps its end
  };
  const std::vector<TensorId> tensors{1, 1};  // a repeated id counts once
  ASSERT_TRUE(end_tensor_lifetimes(schedule, tensors).has_value());
  EXPECT_EQ(until(schedule, 0), 12u);
  EXPECT_EQ(until(schedule, 1), 12u);
  EXPECT_EQ(until(schedule, 2), kOpenEnd);
  EXPECT_EQ(until(schedule, 3), kOpenEnd);
  EXPECT_EQ(until(schedule, 4), 12u);
  EXPECT_EQ(until(schedule, 5), 5u);
}

TEST(EndTensorLifetimes, TouchingRangesMergeAndAOneByteGapKeepsThemApart) {
  for (const std::uint32_t gap : {0u, 1u}) {
    Schedule schedule = twelve_phases();
    // Tensor 3 covers bytes 256 to 640. With no gap the ended ranges join into 0 to 768 and
    // contain it. With a gap of one they are 0 to 512 and 513 to 769, and neither holds it whole.
    schedule.allocations = {home(1, 3, 0, 512), home(2, 3, 512 + gap, 256), home(3, 3, 256, 384)};
    const std::vector<TensorId> tensors{1, 2};
    ASSERT_TRUE(end_tensor_lifetimes(schedule, tensors).has_value());
    EXPECT_EQ(until(schedule, 2), gap == 0 ? 12u : kOpenEnd) << "gap " << gap;
  }
}

TEST(EndTensorLifetimes, StagingOnlyTensorsAreKnownAndUnchangedAndEmptyListsDoNothing) {
  Schedule schedule = twelve_phases();
  schedule.allocations = {Allocation{.tensor = 7,
                                     .tile = 1,
                                     .address = kStagingBase,
                                     .size = 64,
                                     .live_from = 2,
                                     .live_until = 3,
                                     .kind = AllocationKind::exchange_staging(2)},
                          home(8, 1, kStagingBase, 64)};
  const Schedule before = schedule;
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{}).has_value());
  ASSERT_TRUE(make_tensors_resident(schedule, std::vector<TensorId>{}).has_value());
  EXPECT_EQ(schedule, before);
  // Tensor 7 has no home, yet its staging copy makes it a known tensor, so the call succeeds.
  // Tensor 8 shares the same bytes and must stay open.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{7}).has_value());
  EXPECT_EQ(schedule, before);  // staging copies are not ended, nor what lies under them
}

TEST(EndTensorLifetimes, RefusesUnknownTensorsAndAliasesThatAreNotLiveYet) {
  Schedule schedule = twelve_phases();
  // Tensor 2 lies inside tensor 1's bytes but becomes live at phase 12, the very phase at which
  // the ending would take effect.
  schedule.allocations = {home(1, 0, 0, 512, 2), home(2, 0, 64, 64, 12)};
  const Schedule before = schedule;
  // The valid id comes first, so the comparison below shows that tensor 1 was not ended before 9
  // was found to be unknown.
  auto unknown = end_tensor_lifetimes(schedule, std::vector<TensorId>{1, 9});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), CompileError::graph("cannot end unknown tensor 9"));
  EXPECT_EQ(schedule, before);

  auto early = end_tensor_lifetimes(schedule, std::vector<TensorId>{1});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), CompileError::graph("tensor cannot end before an alias becomes live"));
  EXPECT_EQ(early.error().message(),
            "invalid graph: tensor cannot end before an alias becomes live");

  // A tensor that is its own not-yet-live alias.
  Schedule own = twelve_phases();
  own.allocations = {home(3, 0, 0, 64, 12)};
  EXPECT_FALSE(end_tensor_lifetimes(own, std::vector<TensorId>{3}).has_value());
}

TEST(EndTensorLifetimes, EndingAnEndedTensorIsRefusedAndSparesTheTensorNowInItsBytes) {
  Schedule schedule = twelve_phases();
  // Tensor 1 ended at phase 6 and tensor 2 took over its bytes from phase 7. Freeing those bytes a
  // second time would end tensor 2 as well, hence the refusal.
  schedule.allocations = {home(1, 2, 0x88000, 4096, 1, 6), home(2, 2, 0x88000, 1024, 7)};
  const Schedule before = schedule;
  auto again = end_tensor_lifetimes(schedule, std::vector<TensorId>{1});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), CompileError::graph("tensor 1 has already ended"));
  EXPECT_EQ(schedule, before);

  // A tensor with a closed home on one tile and a live one on another frees only the live bytes.
  schedule.allocations.push_back(home(1, 3, 0x88000, 4096, 1));
  schedule.allocations.push_back(home(3, 3, 0x88000, 64, 7));
  // Tensor 1 now has an open home on tile 3, so the call is accepted, and the closed home on tile
  // 2 adds no bytes to the freed range.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{1}).has_value());
  EXPECT_EQ(until(schedule, 1), kOpenEnd);  // tensor 2 reuses tile 2's bytes and stays live
  EXPECT_EQ(until(schedule, 2), 12u);
  EXPECT_EQ(until(schedule, 3), 12u);
}

TEST(EndTensorLifetimes, RangesEndingPastTheAddressSpaceSaturate) {
  Schedule schedule = twelve_phases();
  // In 32 bits these ends would wrap to 0x100 and 0xF0, below their starts, and the containment
  // test would fail. Saturated, both ranges reach the top of the address space and tensor 2 lies
  // inside tensor 1.
  schedule.allocations = {home(1, 0, 0xFFFFFF00, 0x200), home(2, 0, 0xFFFFFFF0, 0x100)};
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{1}).has_value());
  EXPECT_EQ(until(schedule, 1), 12u);
}

TEST(MakeTensorsResident, WidensEveryHomeOfTheNamedTensorsAndRefusesUnknownOnes) {
  Schedule schedule = twelve_phases();
  schedule.allocations = {home(1, 0, 0, 64, 5, 9), home(1, 1, 0, 64, 7),
                          Allocation{.tensor = 2,
                                     .address = kStagingBase,
                                     .size = 64,
                                     .live_from = 3,
                                     .live_until = 4,
                                     .kind = AllocationKind::exchange_staging(3)}};
  // The closed lifetime 5 to 9 is reopened and the later start at 7 moves back to 0, whatever the
  // homes had before.
  ASSERT_TRUE(make_tensors_resident(schedule, std::vector<TensorId>{1}).has_value());
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(schedule.allocations[i].live_from, 0u);
    EXPECT_EQ(schedule.allocations[i].live_until, kOpenEnd);
  }
  // Unlike ending, retaining needs a home: a tensor with nothing but a staging copy counts as
  // unknown here.
  auto staged_only = make_tensors_resident(schedule, std::vector<TensorId>{2});
  ASSERT_FALSE(staged_only.has_value());
  EXPECT_EQ(staged_only.error(), CompileError::graph("cannot retain unknown tensor 2"));
}

TEST(TensorsOf, JoinsPlacementListsInOrder) {
  // A type with just a tensor member is enough for tensors_of, so lists of different placement
  // types can be used.
  struct Placement {
    TensorId tensor;
  };
  const std::vector<Placement> first{{4}, {2}};
  const std::vector<Placement> second{{9}};
  // The ids keep list order, 4 before 2, and are not sorted.
  EXPECT_EQ(tensors_of(first, second), (std::vector<TensorId>{4, 2, 9}));
}

}  // namespace
}  // namespace nuv_compiler::rowwise
