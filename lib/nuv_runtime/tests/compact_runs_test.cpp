#include "nuv_runtime/static_codegen/compact_runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuv_runtime/exchange_plans.hpp"
#include "program_fixtures.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using namespace testing;
using Words = std::vector<std::uint32_t>;

const SharedRow& active_row() {
  static const SharedRow row = row_of({0x41800003, 0x40A00010, 0x60014000, 0x41800001, 0x43A00000});
  return row;
}

// Steps from letters: E active exchange, e inactive exchange, I idle, and calls: C the common
// call (two inputs, no argument), D another second input, K another kernel, A one scalar
// argument, 1 and 3 that many inputs.
LoweredTileProgram program_from(std::string_view letters) {
  LoweredTileProgram program;
  for (std::size_t phase = 0; phase < letters.size(); ++phase) {
    switch (letters[phase]) {
      case 'E':
        program.steps.push_back(exchange_step(phase, active_row()));
        break;
      case 'e':
        program.steps.push_back(exchange_step(phase, inactive_row()));
        break;
      case 'I':
        program.steps.push_back(idle_step(phase));
        break;
      case 'C':
        program.steps.push_back(compute_step(phase, Call{}));
        break;
      case 'D':
        program.steps.push_back(compute_step(phase, Call{.inputs = {0x71000, 0x73000}}));
        break;
      case 'K':
        program.steps.push_back(compute_step(phase, Call{.operation = "add_f16"}));
        break;
      case 'A':
        program.steps.push_back(compute_step(phase, Call{.arguments = {7}}));
        break;
      case '1':
        program.steps.push_back(compute_step(phase, Call{.inputs = {0x71000}}));
        break;
      case '3':
        program.steps.push_back(compute_step(phase, Call{.inputs = {0x71000, 0x72000, 0x73000}}));
        break;
    }
  }
  return program;
}

// "start x iterations @ table [entries]" per run, then the end; or the error.
std::string describe(const std::expected<CompactRunPlan, RuntimeError>& plan) {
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
  LoweredTileProgram pairs;
  pairs.steps.push_back(exchange_step(0, active_row()));
  pairs.steps.push_back(compute_step(1, Call{}));
  pairs.steps.push_back(exchange_step(2, inactive_row()));
  pairs.steps.push_back(compute_step(3, Call{}));
  pairs.steps.push_back(exchange_step(4, active_row()));
  pairs.steps.push_back(compute_step(5, Call{}));
  auto plans = plan_tile_exchange_plans(pairs, {}, {});
  ASSERT_TRUE(plans) << plans.error().message();
  EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58018, 0x58000}));
  ASSERT_EQ(plans->compute_runs.size(), 1u);
  EXPECT_EQ(plans->compute_runs[0],
            (ExchangeComputeRun{{0x58001, 0x58018, 0x58001}, 0, 3, 0x58024}));
  EXPECT_EQ(plans->end, 0x58030u);

  // A template region, or a profile code, keeps the program unfused.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}}}};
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

TEST(CompactRuns, RunsStartOnlyAtATwoInputCallWithoutArgumentsAndEndAtTheFirstDifference) {
  struct Case {
    const char* steps;
    std::string runs;
  };
  // Exchange k calls plan 0x58000 + 8k; tables start at 0x58102 (aligned up to 0x58104).
  const std::vector<Case> cases = {
      {"ECEC", "0x2@0x58104 [ 0x58001 0x58009 ]; end 0x5810c"},
      {"ECE", "end 0x58102"},
      {"ECECED", "0x2@0x58104 [ 0x58001 0x58009 ]; end 0x5810c"},
      {"ECECEK", "0x2@0x58104 [ 0x58001 0x58009 ]; end 0x5810c"},
      {"EDECEC", "2x2@0x58104 [ 0x58009 0x58011 ]; end 0x5810c"},
      {"EAEAEA", "end 0x58102"},
      {"E1E1E1", "end 0x58102"},
      {"E3E3E3", "end 0x58102"},
      {"EIECEC", "2x2@0x58104 [ 0x58009 0x58011 ]; end 0x5810c"},
      {"eCECeC", "0x3@0x58104 [ 0x58000 0x58009 0x58010 ]; end 0x58110"},
      {"ECECEKEK", "0x2@0x58104 [ 0x58001 0x58009 ]; 4x2@0x5810c [ 0x58011 0x58019 ]; end 0x58114"},
      {"ECCECE", "end 0x58102"},
  };
  for (const Case& test : cases) {
    const LoweredTileProgram program = program_from(test.steps);
    Words addresses;
    for (const auto& step : program.steps) {
      if (step.as_exchange() != nullptr) addresses.push_back(0x58000 + 8 * addresses.size());
    }
    EXPECT_EQ(describe(plan_exchange_compute_runs(program, addresses, 0x58102, true)), test.runs)
        << test.steps;
  }
  EXPECT_EQ(
      describe(plan_exchange_compute_runs(program_from("ECEC"), Words{0x58000}, 0x58102, false)),
      "end 0x58102");
}

TEST(CompactRuns, PlanAddressesMustMatchTheExchangeSteps) {
  const LoweredTileProgram program = program_from("ECEC");
  const std::vector<std::pair<Words, std::string>> cases = {
      {{0x58000, 0x58008, 0x58010}, "unused exchange plan while finding compact compute runs"},
      {{0x58000}, "compact compute run exchange has no plan address"},
      {{0x58000, 0x58006}, "exchange plan address is not word aligned"},
  };
  for (const auto& [addresses, message] : cases) {
    EXPECT_EQ(describe(plan_exchange_compute_runs(program, addresses, 0x58100, true)), message);
  }
  EXPECT_EQ(
      describe(plan_exchange_compute_runs(program, Words{0x58000, 0x58008}, 0xFFFFFFFC, true)),
      "compact exchange/compute run table address overflow");
}

}  // namespace
}  // namespace nuv_runtime::static_codegen
