#include "nuv_compiler/schedule_edit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "appender_fixtures.hpp"
#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"

namespace nuv_compiler::testing {
namespace {

constexpr std::uint16_t kTiles = 3;
constexpr std::uint32_t kBase = 0x40000;
constexpr std::uint32_t kLimit = 0x60000;

// A parent with live, ended and resident data over two phases, a peak entry, and its index made.
Schedule parent() {
  Schedule schedule{.tile_count = kTiles, .peak_sram = {{0, 0x100}}};
  schedule.push_exchange({});
  schedule.push_compute({});
  schedule.allocations = {home(1, 0, 0x40000, 0x100),
                          home(2, 1, 0x40000, 0x200, 1),
                          home(3, 1, 0x40400, 0x80, 0, 1),
                          home(4, 2, 0x41000, 0x40, 1, 2),
                          append_support::staging_allocation(5, 2, kStagingBase, 0x20, 0),
                          home(6, 0, 0x40100, 0x40, 1)};
  (void)ScheduleIndex::current(schedule);
  return schedule;
}

// The index of `schedule` answers as one made afresh for it does.
void expect_index_as_fresh(const Schedule& schedule) {
  const Schedule copy = schedule;  // a copy makes its own index
  const ScheduleIndex& kept = ScheduleIndex::current(schedule);
  const ScheduleIndex& fresh = ScheduleIndex::current(copy);
  EXPECT_EQ(kept.largest_tensor(), fresh.largest_tensor());
  EXPECT_EQ(schedule.next_tensor_id(), copy.next_tensor_id());
  for (const PhaseIndex from : {PhaseIndex{0}, PhaseIndex{1}, schedule.phases.size()}) {
    EXPECT_EQ(kept.occupied(schedule, from, kBase, kLimit),
              fresh.occupied(copy, from, kBase, kLimit))
        << "from phase " << from;
  }
  const auto listed = [](const auto& for_each) {
    std::vector<std::uint32_t> out;
    for_each([&](std::uint32_t i) { out.push_back(i); });
    return out;
  };
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    EXPECT_EQ(listed([&](auto v) { kept.for_each_on_tile(tile, v); }),
              listed([&](auto v) { fresh.for_each_on_tile(tile, v); }))
        << "tile " << tile;
  }
  for (TensorId tensor = 0; tensor < 12; ++tensor) {
    EXPECT_EQ(listed([&](auto v) { kept.for_each_of_tensor(tensor, v); }),
              listed([&](auto v) { fresh.for_each_of_tensor(tensor, v); }))
        << "tensor " << tensor;
  }
}

struct Case {
  const char* name;
  std::function<void(ScheduleEdit&, Schedule&)> change;
};

// What an appender does through an edit: phases, allocations the index may or may not take in
// before the refusal, lifetime edits of earlier and of added allocations, a child appended.
const Case kCases[] = {
    {"phases and allocations",
     [](ScheduleEdit& edit, Schedule&) {
       edit.add_allocation(home(7, 0, 0x40200, 0x40, 2));
       edit.add_exchange({{.source_tile = 0, .destination_tile = 1, .tensor = 7, .bytes = 0x40}});
       edit.add_compute({});
       edit.add_allocations(std::vector{home(8, 1, 0x40500, 0x40, 3), home(9, 2, 0x40000, 0x10)});
     }},
    {"allocations the index took in",
     [](ScheduleEdit& edit, Schedule& schedule) {
       edit.add_allocation(home(7, 0, 0x40200, 0x40, 2));
       (void)ScheduleIndex::current(schedule);
       edit.add_compute({});
       edit.add_allocation(home(8, 1, 0x40500, 0x40, 3));
       (void)ScheduleIndex::current(schedule);
     }},
    {"lifetime edits",
     [](ScheduleEdit& edit, Schedule& schedule) {
       edit.set_lifetime(0, 0, 2);  // a resident home ends
       edit.set_lifetime(2, 0, kOpenEnd);
       edit.set_lifetime(2, 1, 5);  // edited twice: the first lifetime comes back
       edit.add_allocation(home(7, 2, 0x40000, 0x40, 2));
       (void)ScheduleIndex::current(schedule);
       edit.set_lifetime(6, 1, 2);
       edit.set_lifetime(3, 2, 4);
     }},
    {"a child appended",
     [](ScheduleEdit& edit, Schedule&) {
       Schedule child{.tile_count = kTiles, .peak_sram = {{0, 0x80}, {1, 0x400}, {2, 0x10}}};
       child.push_compute({});
       child.allocations = {home(10, 1, 0x40600, 0x40, 0, 1), home(11, 2, 0x40000, 0x40)};
       ASSERT_TRUE(edit.append_child(child).has_value());
       edit.set_lifetime(6, 1, 3);
       Schedule other{.tile_count = kTiles + 1, .peak_sram = {{3, 0x10}}};
       EXPECT_FALSE(edit.append_child(other).has_value());
     }},
};

TEST(ScheduleEdit, DestroyedWithoutCommitLeavesTheScheduleAndItsIndexAsTheyWere) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = parent();
    const Schedule before = schedule;
    {
      ScheduleEdit edit(schedule);
      c.change(edit, schedule);
      EXPECT_FALSE(schedule == before);
    }
    EXPECT_TRUE(schedule == before);
    expect_index_as_fresh(schedule);
  }
}

// A committed edit keeps its changes: a later edit that is refused goes back to them, not to
// what came before.
TEST(ScheduleEdit, CommitKeepsEveryChange) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = parent();
    {
      ScheduleEdit edit(schedule);
      c.change(edit, schedule);
      edit.commit();
    }
    const Schedule committed = schedule;
    EXPECT_FALSE(committed == parent());
    {
      ScheduleEdit later(schedule);
      later.add_compute({});
      later.set_lifetime(0, 0, 1);
    }
    EXPECT_TRUE(schedule == committed);
    expect_index_as_fresh(schedule);
  }
}

// A builder's edit around committed inner edits: refused, it takes their changes back as well
// (an edit on another schedule in between is no part of it); committed, it keeps them, and an
// edit enclosing it in turn takes them back.
TEST(ScheduleEdit, AnEnclosingEditTakesBackWhatItsCommittedInnerEditsKept) {
  for (const bool outer_commits : {false, true}) {
    SCOPED_TRACE(outer_commits ? "outer committed" : "outer refused");
    Schedule schedule = parent();
    const Schedule before = schedule;
    Schedule other = parent();
    const Schedule other_before = other;
    {
      ScheduleEdit outermost(schedule);
      {
        ScheduleEdit outer(schedule);
        for (const Case& c : kCases) {
          SCOPED_TRACE(c.name);
          ScheduleEdit unrelated(other);
          unrelated.add_compute({});
          ScheduleEdit inner(schedule);
          c.change(inner, schedule);
          inner.commit();
        }
        {
          ScheduleEdit refused(schedule);
          refused.set_lifetime(1, 0, 1);
        }
        EXPECT_FALSE(schedule == before);
        if (outer_commits) outer.commit();
      }
      EXPECT_EQ(schedule == before, !outer_commits);
    }
    EXPECT_TRUE(schedule == before);
    EXPECT_TRUE(other == other_before);
    expect_index_as_fresh(schedule);
  }
}

TEST(ScheduleEdit, CommittedLifetimesAndPeaksAreTheLastSet) {
  Schedule schedule = parent();
  ScheduleEdit edit(schedule);
  kCases[2].change(edit, schedule);
  kCases[3].change(edit, schedule);
  edit.commit();
  EXPECT_EQ(schedule.allocations[0].live_until, 2u);
  EXPECT_EQ(schedule.allocations[2].live_from, 1u);
  EXPECT_EQ(schedule.allocations[2].live_until, 5u);
  EXPECT_EQ(schedule.allocations[6].live_until, 3u);
  const std::map<std::uint16_t, std::uint32_t> peaks{{0, 0x100}, {1, 0x400}, {2, 0x10}};
  EXPECT_EQ(schedule.peak_sram, peaks);
  expect_index_as_fresh(schedule);
}

}  // namespace
}  // namespace nuv_compiler::testing
