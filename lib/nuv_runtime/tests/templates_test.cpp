/*
 * Checks the planning that lets repeated stretches of a tile program share one template: a fixed
 * list of steps plus, for each instance, a record of the words it needs of its own. Many tests
 * turn a short spec string into a program, plan it with plan_tile_exchange_plans and compare
 * steps, records and addresses exactly. Others call narrower planners: plan_exchange_rows gives
 * addresses and send-word patches, plan_static_templates turns these into templates, and
 * plan_template_compute_step plans one call. The rest fix which inputs are refused and with what
 * message.
 */
#include "nuv_runtime/packaging/static_codegen/templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "program_fixtures.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using namespace testing;
using Words = std::vector<std::uint32_t>;
using Exchange = StaticTemplateStep::Exchange;
using Compute = StaticTemplateStep::Compute;
using nuv_compiler::LoweredComputeCommand;

// A failed plan is recorded without ending the test, and the caller gets empty plans. Callers
// therefore check templates.size() before they index into it.
TileExchangePlans plans_or_fail(std::string_view spec,
                                const std::vector<StaticTemplateRegion>& regions) {
  auto plans = plan_tile_exchange_plans(program_from(spec), regions, {});
  EXPECT_TRUE(plans) << spec << ": " << plans.error().message();
  return plans ? std::move(*plans) : TileExchangePlans{};
}

// A symbol word has no number to give, so it fails the test and leaves 0 in its place, which keeps
// the later words at their own positions.
Words values(const StaticTemplateRecord& record) {
  Words words;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::optional<std::uint32_t> value = record[i].value();
    EXPECT_TRUE(value) << "word " << i << " is a symbol";
    words.push_back(value.value_or(0));
  }
  return words;
}

std::vector<Words> records_of(const StaticTemplatePlan& plan) {
  std::vector<Words> records;
  for (const StaticTemplateRecord& record : plan.records) records.push_back(values(record));
  return records;
}

// One template with two instances, as half-open phase ranges: phases 0 and 1, then 2 and 3.
const std::vector<StaticTemplateRegion> kTwoLayers{{"layer", {{0, 2}, {2, 4}}}};

TEST(StaticTemplates, InstancesDifferingInSendAddressAndOneInputShareOneRowAndBody) {
  const LoweredTileProgram program =
      ProgramBuilder()
          .exchange(0, row_of({kEntry, 0x782C0000, kReturn}))
          .compute(1, Call{.arguments = {7}})
          .exchange(2, row_of({kEntry, 0x782C0800, kReturn}))
          .compute(3, Call{.inputs = {0x71000, 0x73000}, .arguments = {7}})
          .build();
  auto planned = plan_tile_exchange_plans(program, kTwoLayers, {});
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->rows.size(), 1u);
  EXPECT_EQ(planned->rows[0].address, 0x58000u);
  // The rows are equal once 0x78200000 stands in for their send words. One stored row can then
  // serve both instances, and both get the address 0x58000.
  EXPECT_EQ(*planned->rows[0].words, (Words{kEntry, 0x78200000, kReturn}));
  EXPECT_EQ(planned->addresses, (Words{0x58000, 0x58000}));
  EXPECT_EQ(planned->end, 0x5800Cu);
  auto rows = plan_exchange_rows(program, kTwoLayers);
  ASSERT_TRUE(rows);
  // Each patch holds the address to write, the real send word and its index in the row: 0x58000 +
  // 1 * 4 = 0x58004.
  EXPECT_EQ(rows->patches,
            (std::vector<std::optional<StaticPlanPatch>>{StaticPlanPatch{0x58004, 0x782C0000, 1},
                                                         StaticPlanPatch{0x58004, 0x782C0800, 1}}));

  ASSERT_EQ(planned->templates.size(), 1u);
  const StaticTemplatePlan& plan = planned->templates[0];
  EXPECT_EQ(plan.name, "layer");
  EXPECT_EQ(plan.instance_steps, (std::vector<IndexRange>{{0, 2}, {2, 4}}));
  // The send word has index 1 in both rows, so its offset stays in the shared step. Of the
  // operands only the third differs and is read from the record, after the send word and the plan
  // address.
  EXPECT_EQ(
      plan.steps,
      (std::vector<StaticTemplateStep>{
          {Exchange{1, false, true, false}},
          {Compute{
              kGemm, {0x70000, 0x71000, 0x72000, 7}, {false, false, true, false}, false, false}}}));
  EXPECT_EQ(records_of(plan),
            (std::vector<Words>{{0x782C0000, 0x58000, 0x72000}, {0x782C0800, 0x58000, 0x73000}}));
  EXPECT_EQ(plan.record_addresses, (Words{0, 12}));
}

TEST(StaticTemplates, RecordsHoldOnlyWhatDiffers) {
  struct Case {
    const char* spec;
    std::vector<StaticTemplateRegion> regions;
    std::vector<StaticTemplateStep> steps;
    std::vector<Words> records;
  };
  // The compute step when the instances' calls agree: no flag is set, and it adds nothing to the
  // records.
  const Compute same{kGemm, {0x70000, 0x71000, 0x72000}, {false, false, false}, false, false};
  // An exchange step's record words come in a fixed order: address to patch, send word, plan
  // address, activity. The plan address is there even when the instances share it; the others
  // appear only when the step needs them. An instance without a send word still keeps the slot,
  // holding 0, so that offsets match across instances. In the third case 0x58018 is word 2 of the
  // row at 0x58010.
  const std::vector<Case> cases = {
      // No send words, equal calls: one word per exchange epoch.
      {"Q C Q C", kTwoLayers, {{Exchange{{}, false, true, false}}, {same}}, {{0x58000}, {0x58000}}},
      // Activity differs.
      {"E C e C",
       kTwoLayers,
       {{Exchange{1, false, true, true}}, {same}},
       {{0x782C0000, 0x58000, 1}, {0, 0x58010, 0}}},
      // The send word sits at another index: its address goes into the record.
      {"E C G C",
       kTwoLayers,
       {{Exchange{1, true, true, false}}, {same}},
       {{0x58004, 0x782C0000, 0x58000}, {0x58018, 0x782C0800, 0x58010}}},
      // Instance 2 lacks the second call: condition 0 and the first instance's operand.
      {"E CD F C E CC",
       {{"layer", {{0, 2}, {2, 4}, {4, 6}}}},
       {{Exchange{1, false, true, false}},
        {same},
        {Compute{kGemm, {0x70000, 0x71000, 0x73000}, {false, false, true}, false, true}}},
       {{0x782C0000, 0x58000, 1, 0x73000},
        {0x782C0800, 0x58000, 0, 0x73000},
        {0x782C0000, 0x58000, 1, 0x72000}}},
      // An opening exchange phase without a step in this tile: an idle template step.
      {"- C - C", kTwoLayers, {{StaticTemplateStep::Idle{}}, {same}}, {{}, {}}},
  };
  for (const Case& test : cases) {
    const TileExchangePlans plans = plans_or_fail(test.spec, test.regions);
    ASSERT_EQ(plans.templates.size(), 1u) << test.spec;
    EXPECT_EQ(plans.templates[0].steps, test.steps) << test.spec;
    EXPECT_EQ(records_of(plans.templates[0]), test.records) << test.spec;
  }
}

// The calls of each instance of a two-phase template that fills `program`: phase 1, 3, ...
std::vector<std::vector<const LoweredComputeCommand*>> calls_by_instance(
    const LoweredTileProgram& program, std::size_t instances) {
  // Sized in advance, so an instance without calls keeps an empty list in its place. The program
  // has to outlive the pointers collected here.
  std::vector<std::vector<const LoweredComputeCommand*>> calls(instances);
  for (const LoweredTileStep step : program.steps) {
    if (const LoweredComputeCommand* command = step.as_compute()) {
      // Phases 1, 3 and 5 give instances 0, 1 and 2. A compute step in phase 2 would be counted to
      // instance 0, so compute phases must be odd.
      calls[(step.phase() - 1) / 2].push_back(command);
    }
  }
  return calls;
}

// Plans one call position directly from lists of calls and expects the step and record words that
// whole-program planning gives for the same spec in RecordsHoldOnlyWhatDiffers.
TEST(StaticTemplates, ComputeStepOfGivenCallsIsTheOnePlanningMakes) {
  // Three instances of two phases; the second lacks the second call of its compute phase.
  const LoweredTileProgram program = program_from("E CD F C E CC");
  const auto calls = calls_by_instance(program, 3);
  std::vector<StaticTemplateRecord> records(3);
  const auto step = plan_template_compute_step(calls, 1, records, "layer", 1);
  ASSERT_TRUE(step) << step.error().message();
  // The third operand is dynamic because the first instance has 0x73000 and the third 0x72000. The
  // step is conditional because the second instance has no call at index 1.
  EXPECT_EQ(*step,
            (Compute{kGemm, {0x70000, 0x71000, 0x73000}, {false, false, true}, false, true}));
  EXPECT_EQ(values(records[0]), (Words{1, 0x73000}));
  EXPECT_EQ(values(records[1]), (Words{0, 0x73000}));
  EXPECT_EQ(values(records[2]), (Words{1, 0x72000}));

  const auto none = plan_template_compute_step(calls, 2, records, "layer", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "template layer has no call 2 in phase 1");

  // Instances calling different kernels, the third none: each record names its own kernel.
  const LoweredTileProgram kernels = program_from("E Y F X E -");
  const auto kernel_calls = calls_by_instance(kernels, 3);
  std::vector<StaticTemplateRecord> kernel_records(3);
  const auto dynamic = plan_template_compute_step(kernel_calls, 0, kernel_records, "layer", 1);
  ASSERT_TRUE(dynamic) << dynamic.error().message();
  EXPECT_TRUE(dynamic->dynamic_kernel);
  EXPECT_TRUE(dynamic->conditional);
  using Word = StaticTemplateRecordWord;
  // The condition comes before the kernel. For the absent call the kernel word is a plain 0 and
  // not the first instance's symbol, whereas an absent call's operand slot does take the first
  // instance's value.
  EXPECT_EQ(kernel_records, (std::vector<StaticTemplateRecord>{
                                {Word::of_value(1), Word::of_symbol("nuv_stack_" + kGemm)},
                                {Word::of_value(1), Word::of_symbol("nuv_stack_add_f16")},
                                {Word::of_value(0), Word::of_value(0)}}));
}

TEST(StaticTemplates, DynamicKernelTakesItsSymbolFromTheRecordWithAtMostThreeArguments) {
  const TileExchangePlans plans = plans_or_fail("E Y F X", kTwoLayers);
  ASSERT_EQ(plans.templates.size(), 1u);
  const StaticTemplatePlan& plan = plans.templates[0];
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_TRUE(plan.steps[1].as_compute()->dynamic_kernel);
  EXPECT_EQ(plan.records[0].back(), StaticTemplateRecordWord::of_symbol("nuv_stack_" + kGemm));
  EXPECT_EQ(plan.records[1].back(), StaticTemplateRecordWord::of_symbol("nuv_stack_add_f16"));
  // Only the kernel words are symbols.
  for (const StaticTemplateRecord& record : plan.records) {
    for (std::size_t i = 0; i + 1 < record.size(); ++i) EXPECT_FALSE(record[i].is_symbol());
  }

  // A fourth argument would land in m8, which holds the kernel's address.
  auto four = plan_tile_exchange_plans(program_from("E V F W"), kTwoLayers, {});
  ASSERT_FALSE(four);
  // Operands fill the registers from m2 up. Three addresses take m2 to m4, so the arguments start
  // at m5: the first three end at m7 and a fourth needs m8.
  EXPECT_EQ(four.error().message(), "template layer has unsupported compute ABI in phase 1 call 0");
  // With the same call in both instances the kernel stays fixed and needs no register, so V is
  // accepted here.
  EXPECT_TRUE(plan_tile_exchange_plans(program_from("E V F V"), kTwoLayers, {}));
}

TEST(StaticTemplates, RecordsCompareAsTheValuesAndKernelsTheyHold) {
  // Each plan's two instances call different kernels, so the kernel is a record word.
  const auto records_of_plan = [](const char* spec) {
    const TileExchangePlans plans = plans_or_fail(spec, kTwoLayers);
    // After a failed plan, two empty records keep the [0] and [1] below in range; the emptiness
    // check in the loop then stops the test.
    return plans.templates.size() == 1 ? plans.templates[0].records
                                       : std::vector<StaticTemplateRecord>(2);
  };
  const std::vector<StaticTemplateRecord> gemm_then_add = records_of_plan("E Y F X");
  const std::vector<StaticTemplateRecord> add_then_gemm = records_of_plan("E X F Y");
  // The instances of gemm_then_add in reverse order, so record 1 here must equal record 0 there,
  // and the reverse.
  const std::vector<StaticTemplateRecord> swapped = records_of_plan("F X E Y");
  using Word = StaticTemplateRecordWord;
  const Word gemm = Word::of_symbol("nuv_stack_" + kGemm);
  struct Case {
    const char* what;
    StaticTemplateRecord a;
    StaticTemplateRecord b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"one kernel, first and second of their plans", gemm_then_add[0], swapped[1], true},
      {"one kernel, second and first of their plans", gemm_then_add[1], swapped[0], true},
      {"two kernels, first of their plans", gemm_then_add[0], add_then_gemm[0], false},
      {"two kernels, second of their plans", gemm_then_add[1], add_then_gemm[1], false},
      {"a value and a symbol", {Word::of_value(0)}, {gemm}, false},
      {"two symbols", {gemm}, {Word::of_symbol("nuv_stack_add_f16")}, false},
      {"a symbol after the same value", {Word::of_value(7), gemm}, {Word::of_value(7), gemm}, true},
      {"a symbol in another place", {Word::of_value(7), gemm}, {gemm, Word::of_value(7)}, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(test.a == test.b, test.equal) << test.what;
    ASSERT_FALSE(test.a.empty() || test.b.empty()) << test.what;
    // The last word alone must give the same verdict as the whole record. For the planned pairs
    // that is the kernel word, so the result can't come from a send word or an address.
    EXPECT_EQ(test.a.back() == test.b.back(), test.equal) << test.what;
  }
}

// Addresses carry on from one region to the next. The records of "a" hold a send word and a plan
// address, 8 bytes, so two of them end at 16, where "b" starts. Those of "b" hold only a plan
// address and lie 4 bytes apart.
TEST(StaticTemplates, ProvisionalRecordAddressesRunOnAcrossRegions) {
  const std::vector<StaticTemplateRegion> regions{{"a", {{0, 2}, {2, 4}}}, {"b", {{4, 5}, {5, 6}}}};
  const TileExchangePlans plans = plans_or_fail("E C F C Q Q", regions);
  ASSERT_EQ(plans.templates.size(), 2u);
  EXPECT_EQ(plans.templates[0].record_addresses, (Words{0, 8}));
  EXPECT_EQ(plans.templates[1].record_addresses, (Words{16, 20}));
}

TEST(StaticTemplates, UnlikeOrMisplacedInstancesAreRefused) {
  struct Case {
    const char* spec;
    std::vector<StaticTemplateRegion> regions;
    std::string message;
  };
  // Phase numbers in the messages count from the start of an instance: "E C C E" clashes in
  // program phases 0 and 2, reported as phase 0. Equal instances can still be refused, as in "E 3
  // E 3". "- C E C" fails because only one instance lacks a step in its opening phase; when both
  // lack it, the step is idle. In the last case the second instance covers phases 2 and 3, which
  // have no steps on this tile.
  const std::vector<Case> cases = {
      {"E C", {{"layer", {{0, 2}}}}, "template layer requires at least two instances"},
      {"E C Q E C",
       {{"layer", {{0, 2}, {3, 5}}}},
       "template layer instances must be ordered, contiguous, and non-overlapping"},
      {"E C E C E C",
       {{"a", {{0, 2}, {2, 4}}}, {"b", {{2, 4}, {4, 6}}}},
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {"E C E C C",
       {{"layer", {{0, 2}, {2, 5}}}},
       "template layer instances have different phase counts"},
      {"E C C E", kTwoLayers, "template layer changes phase kind in phase 0"},
      {"- C E C", kTwoLayers, "template layer changes phase kind in phase 0"},
      {"EE C E C", kTwoLayers, "template layer changes exchange epoch count in phase 0"},
      {"EC C EC C", kTwoLayers, "template layer changes phase kind in phase 0"},
      {"E C E A", kTwoLayers, "template layer changes compute ABI in phase 1 call 0"},
      {"E 3 E 3", kTwoLayers, "template layer has unsupported compute ABI in phase 1 call 0"},
      {"E S E S", kTwoLayers, "template layer has unsupported compute ABI in phase 1 call 0"},
      {"E C E C", {{"layer", {{0, 0}, {0, 2}}}}, "static template phase range is empty"},
      {"E C - - E C",
       {{"layer", {{0, 2}, {2, 4}}}},
       "static template phase range does not map to contiguous tile steps"},
  };
  for (const Case& test : cases) {
    auto plans = plan_tile_exchange_plans(program_from(test.spec), test.regions, {});
    ASSERT_FALSE(plans) << test.spec;
    EXPECT_EQ(plans.error().message(), test.message) << test.spec;
  }

  // The first instance's steps are of phases 0, 1 and then 0 again: the last falls in none of
  // its phases, though every phase plans.
  const SharedRow row = row_of({kEntry, 0x782C0000, kReturn});
  const LoweredTileProgram backwards = ProgramBuilder()
                                           .exchange(0, row)
                                           .compute(1, {})
                                           .idle(0)
                                           .exchange(2, row)
                                           .compute(3, {})
                                           .build();
  const auto refused = plan_tile_exchange_plans(backwards, kTwoLayers, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "static template phase range does not map to contiguous tile steps");
}

TEST(StaticTemplates, PlanAddressesPatchesAndRecordCursorMustFit) {
  const LoweredTileProgram program = program_from("E C F C");
  using Patches = std::vector<std::optional<StaticPlanPatch>>;
  const Patches patches;
  // Takes hand-made addresses and patches, so they can disagree with the program in ways chosen by
  // each check. Success becomes text too, so one comparison covers both outcomes.
  const auto message = [&](const Words& addresses, const Patches& plan_patches,
                           std::uint32_t cursor = 0) {
    auto plans = plan_static_templates(program, addresses, plan_patches, kTwoLayers, cursor);
    return plans ? std::string("succeeded") : plans.error().message();
  };
  // One plan-address word per record; from 0xFFFFFFF5 the second record would end at 2^32.
  EXPECT_EQ(message({0x58000, 0x58010}, patches, 0xFFFFFFF4), "succeeded");
  // From 0xFFFFFFF4 two 4-byte records end at 0xFFFFFFFC. One byte higher, the cursor has to move
  // up to the next word, 0xFFFFFFF8, and the second record then ends at 2^32, which 32 bits can't
  // hold.
  EXPECT_EQ(message({0x58000, 0x58010}, patches, 0xFFFFFFF5),
            "static template record address overflow");
  EXPECT_EQ(message({0x58000, 0x58000, 0x58000}, patches),
            "unused exchange plan while planning static templates");
  // A patch list as long as the steps, or shorter, is used up; a third entry is left over,
  // whether or not it holds a patch.
  EXPECT_EQ(message({0x58000, 0x58000}, {std::nullopt, StaticPlanPatch{}}), "succeeded");
  EXPECT_EQ(message({0x58000, 0x58000}, {std::nullopt}), "succeeded");
  for (const Patches& extra :
       {Patches(3), Patches{std::nullopt, std::nullopt, StaticPlanPatch{}}}) {
    EXPECT_EQ(message({0x58000, 0x58000}, extra),
              "unused exchange plan patch while planning static templates");
  }
  // A missing patch entry just means no send word, but a missing address is an error: the second
  // exchange step finds none here.
  EXPECT_EQ(message({0x58000}, patches), "template exchange has no plan address");

  // Packaging's form takes only the steps with a patch, in step order.
  const auto packaging_message = [&](const std::vector<IndexedPlanPatch>& plan_patches) {
    const Words addresses{0x58000, 0x58000};
    const std::vector<bool> active(addresses.size(), true);
    auto plans = plan_static_templates(program, addresses, active, plan_patches, kTwoLayers, 0);
    return plans ? std::string("succeeded") : plans.error().message();
  };
  // Indexes count exchange steps, not all steps. There are two, so 2 is one past the last.
  EXPECT_EQ(packaging_message({{2, {}}}),
            "unused exchange plan patch while planning static templates");
  // A repeated index is refused like a falling one: indexes must strictly increase.
  for (const std::vector<IndexedPlanPatch>& out_of_order :
       {std::vector<IndexedPlanPatch>{{1, {}}, {0, {}}},
        std::vector<IndexedPlanPatch>{{1, {}}, {1, {}}}}) {
    EXPECT_EQ(packaging_message(out_of_order),
              "exchange plan patches out of step order while planning static templates");
  }
}

TEST(StaticTemplates, RowPlannersPatchesPlanTheTemplatesPackagingPlans) {
  // Three instances of two phases: a send in the first and third instances' first epoch (at
  // different words), an inactive second epoch in the second instance, a call that differs.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}, {4, 6}}}};
  const SharedRow quiet = row_of({kEntry, 0x40A00010, kReturn});
  const LoweredTileProgram program =
      ProgramBuilder()
          .exchange(0, row_of({kEntry, 0x782C0000, kReturn}))
          .exchange(0, quiet)
          .compute(1, Call{.arguments = {7}})
          .exchange(2, quiet)
          .exchange(2, inactive_row())
          .compute(3, Call{.arguments = {8}})
          .exchange(4, row_of({kEntry, 0x40A00010, 0x782C0800, kReturn}))
          .exchange(4, quiet)
          .compute(5, Call{.arguments = {7}})
          .build();
  auto rows = plan_exchange_rows(program, regions);
  ASSERT_TRUE(rows) << rows.error().message();
  // One entry for each exchange epoch, also for those without a send word, where the entry is
  // empty.
  ASSERT_EQ(rows->patches.size(), 6u);
  auto named = plan_static_templates(program, rows->addresses, rows->patches, regions, 0);
  ASSERT_TRUE(named) << named.error().message();
  auto packaged = plan_tile_exchange_plans(program, regions, {});
  ASSERT_TRUE(packaged) << packaged.error().message();
  ASSERT_EQ(named->size(), 1u);
  ASSERT_EQ(packaged->templates.size(), 1u);
  const StaticTemplatePlan& plan = named->front();
  const StaticTemplatePlan& expected = packaged->templates.front();
  EXPECT_EQ(plan.steps, expected.steps);
  EXPECT_EQ(plan.records, expected.records);
  EXPECT_EQ(plan.record_addresses, expected.record_addresses);
  // The send words' offsets differ; the second epoch's activity comes from the records.
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_EQ(plan.steps[0], (StaticTemplateStep{Exchange{1, true, true, false}}));
  EXPECT_EQ(plan.steps[1], (StaticTemplateStep{Exchange{std::nullopt, false, true, true}}));
  // The first send word is at index 1 of the row at 0x58000, so 0x58004; the third instance's is
  // at index 2 of the row at 0x58030, so 0x58038. The second instance has none and holds 0 in both
  // slots. Next come the second epoch's address and activity, then the call's argument.
  EXPECT_EQ(records_of(plan), (std::vector<Words>{{0x58004, 0x782C0000, 0x58000, 0x58010, 1, 7},
                                                  {0, 0, 0x58010, 0x58020, 0, 8},
                                                  {0x58038, 0x782C0800, 0x58030, 0x58010, 1, 7}}));
}

TEST(StaticTemplates, PhaseRangesMapToTheStepsOfTheirPhases) {
  // Phase 1 has no step on this tile; phase 3 has two.
  const LoweredTileProgram program = program_from("E - C CC E");
  const auto range = [&](std::size_t start, std::size_t end) {
    auto steps = phase_range_to_step_range(program, {start, end});
    // The program has five steps, so 99 can't be mistaken for a real result.
    return steps ? IndexRange{steps->start, steps->end} : IndexRange{99, 99};
  };
  // Step 0 is in phase 0, step 1 in phase 2, steps 2 and 3 in phase 3 and step 4 in phase 4.
  // Phases [3, 5) therefore give steps [2, 5).
  EXPECT_EQ(range(0, 2), (IndexRange{0, 1}));
  EXPECT_EQ(range(1, 3), (IndexRange{1, 2}));
  EXPECT_EQ(range(3, 5), (IndexRange{2, 5}));
  // A range without steps is an error and not an empty result, both for a phase absent on this
  // tile and for phases past the end.
  EXPECT_EQ(range(1, 2), (IndexRange{99, 99}));
  EXPECT_EQ(range(5, 9), (IndexRange{99, 99}));

  // Out of phase order the search lands on steps 0 and 1, and step 0 is of phase 1.
  const LoweredTileProgram unordered = ProgramBuilder().idle(1).idle(0).idle(2).build();
  const auto refused = phase_range_to_step_range(unordered, {0, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "static template phase range does not map to contiguous tile steps");
}

}  // namespace
}  // namespace nuv_runtime::static_codegen
