/*
 * Checks how alternating exchange and compute steps of a tile program are folded into counted
 * runs, each with a table of exchange plan addresses, and when the steps are left as they are. The
 * first test plans a whole tile, so rows, addresses and tables are laid out together. The others
 * pass plan_exchange_compute_runs addresses of their own and compare the text from describe, which
 * covers plans and errors alike. A table entry is a plan address whose low bit is set for an
 * active exchange, which is why plan addresses must be word aligned.
 */
#include "nuv_runtime/packaging/static_codegen/compact_runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "program_fixtures.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using namespace testing;
using Words = std::vector<std::uint32_t>;

// An active row without a send word, 5 words long.
const SharedRow& active_row() {
  // A function-local static is built once and lives until the program ends, so the returned
  // reference stays valid.
  static const SharedRow row = row_of({0x41800003, 0x40A00010, 0x60014000, 0x41800001, 0x43A00000});
  return row;
}

// "start x iterations @ table [entries]" per run, then the end; or the error.
std::string describe(const std::expected<CompactRunPlan, RuntimeError>& plan) {
  // An error becomes the whole text, so refusals and plans can be compared with the same kind of
  // string.
  if (!plan) return plan.error().message();
  std::string text;
  for (const ExchangeComputeRun& run : plan->runs) {
    text += fmt::format("{}x{}@0x{:x} [", run.start_step, run.iterations, run.table_address);
    for (const std::uint32_t entry : run.table_entries) text += fmt::format(" 0x{:x}", entry);
    text += " ]; ";
  }
  return text + fmt::format("end 0x{:x}", plan->end);
}

TEST(CompactRuns, ExchangeComputePairsWithOneCallBecomeOneRunWithATable) {
  // The 5-word row at 0x58000, the inactive row at 0x58018; the table follows the rows.
  const LoweredTileProgram pairs = ProgramBuilder()
                                       .exchange(0, active_row())
                                       .compute(1, Call{})
                                       .exchange(2, inactive_row())
                                       .compute(3, Call{})
                                       .exchange(4, active_row())
                                       .compute(5, Call{})
                                       .build();
  auto plans = plan_tile_exchange_plans(pairs, {}, {});
  ASSERT_TRUE(plans) << plans.error().message();
  // The third exchange repeats the first one's row and gets the same address, so only two rows are
  // stored.
  EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58018, 0x58000}));
  ASSERT_EQ(plans->compute_runs.size(), 1u);
  // The run starts at step 0, repeats 3 times and has its table at 0x58024. Both active entries
  // are 0x58000 with the low bit set, while the inactive row's 0x58018 stays even.
  EXPECT_EQ(plans->compute_runs[0],
            (ExchangeComputeRun{{0x58001, 0x58018, 0x58001}, 0, 3, 0x58024}));
  // Three 4-byte entries follow 0x58024, which gives 0x58030. The unfused plans below stop at
  // 0x58024 because they write no table.
  EXPECT_EQ(plans->end, 0x58030u);

  // A template region, or a profile code, keeps the program unfused.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}}}};
  // The region's two step ranges, 0 to 2 and 2 to 4, share one template, and that takes the place
  // of a run.
  auto templated = plan_tile_exchange_plans(pairs, regions, {});
  ASSERT_TRUE(templated) << templated.error().message();
  EXPECT_TRUE(templated->compute_runs.empty());
  EXPECT_EQ(templated->end, 0x58024u);
  EXPECT_EQ(templated->templates.size(), 1u);
  const std::vector<ProfileCode> profile(1);
  auto profiled = plan_tile_exchange_plans(pairs, {}, profile);
  ASSERT_TRUE(profiled) << profiled.error().message();
  EXPECT_TRUE(profiled->compute_runs.empty());
  EXPECT_EQ(profiled->end, 0x58024u);
}

// A run needs at least two matching pairs: "E C E" holds only one and gets no table. In "E C E C E
// K E K" the call changes at step 4, so a second run starts there, its table directly behind the
// first at 0x5810c. Without a run the end stays at 0x58102, not even aligned.
TEST(CompactRuns, RunsStartOnlyAtATwoInputCallWithoutArgumentsAndEndAtTheFirstDifference) {
  struct Case {
    const char* steps;
    std::string runs;
  };
  // One step per phase; exchange k calls plan 0x58000 + 8k; tables start at 0x58102 (aligned up
  // to 0x58104).
  const std::vector<Case> cases = {
      {"E C E C", "0x2@0x58104 [ 0x58001 0x58009 ]; end 0x5810c"},
      {"E C E", "end 0x58102"},
      {"E C E C E D", "0x2@0x58104 [ 0x58001 0x58009 ]; end 0x5810c"},
      {"E C E C E K", "0x2@0x58104 [ 0x58001 0x58009 ]; end 0x5810c"},
      {"E D E C E C", "2x2@0x58104 [ 0x58009 0x58011 ]; end 0x5810c"},
      {"E A E A E A", "end 0x58102"},
      {"E 1 E 1 E 1", "end 0x58102"},
      {"E 3 E 3 E 3", "end 0x58102"},
      {"E I E C E C", "2x2@0x58104 [ 0x58009 0x58011 ]; end 0x5810c"},
      {"e C E C e C", "0x3@0x58104 [ 0x58000 0x58009 0x58010 ]; end 0x58110"},
      {"E C E C E K E K",
       "0x2@0x58104 [ 0x58001 0x58009 ]; 4x2@0x5810c [ 0x58011 0x58019 ]; end 0x58114"},
      {"E C C E C E", "end 0x58102"},
  };
  for (const Case& test : cases) {
    const LoweredTileProgram program = program_from(test.steps);
    Words addresses;
    for (const auto& step : program.steps) {
      // The size is read before the push, so the exchanges get 0x58000, 0x58008, 0x58010 and so
      // on, one address each and none for compute steps.
      if (step.as_exchange() != nullptr) addresses.push_back(0x58000 + 8 * addresses.size());
    }
    EXPECT_EQ(describe(plan_exchange_compute_runs(program, addresses, 0x58102, true)), test.runs)
        << test.steps;
  }
  // With the last argument false nothing is fused and the addresses are not checked either: one
  // address for two exchanges would otherwise be an error.
  EXPECT_EQ(
      describe(plan_exchange_compute_runs(program_from("E C E C"), Words{0x58000}, 0x58102, false)),
      "end 0x58102");
}

// The program has two exchanges, so three addresses leave one over and one address leaves the
// second exchange without a plan. 0x58006 is no multiple of 4.
TEST(CompactRuns, PlanAddressesMustMatchTheExchangeSteps) {
  const LoweredTileProgram program = program_from("E C E C");
  const std::vector<std::pair<Words, std::string>> cases = {
      {{0x58000, 0x58008, 0x58010}, "unused exchange plan while finding compact compute runs"},
      {{0x58000}, "compact compute run exchange has no plan address"},
      {{0x58000, 0x58006}, "exchange plan address is not word aligned"},
  };
  for (const auto& [addresses, message] : cases) {
    EXPECT_EQ(describe(plan_exchange_compute_runs(program, addresses, 0x58100, true)), message);
  }
  // Two entries from 0xFFFFFFFC would take 8 bytes and end at 0x100000004, beyond a 32-bit
  // address.
  EXPECT_EQ(
      describe(plan_exchange_compute_runs(program, Words{0x58000, 0x58008}, 0xFFFFFFFC, true)),
      "compact exchange/compute run table address overflow");
}

}  // namespace
}  // namespace nuv_runtime::static_codegen
