// Lowered multiplies planned into exchange plans, then read back from the plans alone: every
// exchange step's row from its stored row (and, inside a template, the send word of its
// record), every compact run from its table, every template instance's calls from its record.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/tests/appender_fixtures.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"
#include "platform/log.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::LoweredTileProgram;
using nuv_compiler::testing::gemm_config;
using static_codegen::StaticTemplatePlan;
using static_codegen::StaticTemplateRecord;
using static_codegen::StaticTemplateRecordWord;
using static_codegen::StaticTemplateStep;
using Words = std::vector<std::uint32_t>;

// A failed lowering is recorded as a test failure and gives an empty list, over which a loop would
// run zero times. Callers therefore assert the number of programs before they walk them.
std::vector<LoweredTileProgram> lowered(const nuv_compiler::Schedule& schedule) {
  nuv_platform::log::CaptureSink quiet("off");
  auto programs = nuv_compiler::lower_tile_programs(schedule, nuv_exchange::Topology::k350());
  EXPECT_TRUE(programs) << programs.error().message();
  return programs ? std::move(*programs) : std::vector<LoweredTileProgram>{};
}

// Keeps the words up to and including the first return word, so padding or other words after it do
// not take part in a comparison. A row without a return word is kept whole.
Words cut_after_return(const Words& row) {
  const auto ret = std::ranges::find(row, nuv_exchange::kReturnWord);
  return Words(row.begin(), ret == row.end() ? row.end() : ret + 1);
}

// What a step does, as the generated program would see it: a row it runs, or a kernel it calls
// with its operands (output, inputs, scalar arguments).
struct Event {
  std::string kernel;  // empty for a row
  Words words;
  friend bool operator==(const Event&, const Event&) = default;
};

// Gives nothing for a step that is neither an exchange nor a call, so idle steps drop out of the
// expected list. The words go output, inputs, arguments, the order in which expand compares a
// template's operands.
std::optional<Event> event_of(const nuv_compiler::LoweredTileStep& step) {
  if (const auto* exchange = step.as_exchange()) return Event{"", cut_after_return(*exchange->row)};
  const auto* command = step.as_compute();
  if (command == nullptr) return std::nullopt;
  // The prefix has to agree with the literal that expand puts before a fixed operation name;
  // otherwise equal calls would compare unequal.
  Event event{std::string(nuv_compiler::kernels::kKernelSymbolPrefix) +
                  std::string(command->specialization().operation),
              {command->output_address}};
  for (std::size_t i = 0; i < command->input_addresses.size(); ++i) {
    event.words.push_back(command->input_addresses[i]);
  }
  for (std::size_t i = 0; i < command->arguments().size(); ++i) {
    event.words.push_back(command->arguments()[i]);
  }
  return event;
}

// The stored rows by address; every row 8-aligned, inside [0x58000, end), none overlapping.
std::map<std::uint32_t, Words> stored_rows(const TileExchangePlans& plans) {
  std::map<std::uint32_t, Words> rows;
  std::uint32_t previous_end = kExchangePlanBase;
  for (const StoredExchangeRow& row : plans.rows) {
    EXPECT_EQ(row.address % 8, 0u);
    // One comparison covers both the lower bound and overlap, but it needs the rows in ascending
    // address order. A three-word row at 0x58000 ends at 0x5800C, so the next aligned row can
    // start at 0x58010 at the earliest.
    EXPECT_GE(row.address, previous_end);
    previous_end = row.address + 4 * static_cast<std::uint32_t>(row.words->size());
    rows[row.address] = *row.words;
  }
  EXPECT_LE(previous_end, plans.end);
  return rows;
}

// One instance of a template, re-expanded from its record; nothing when a word does not decode.
std::optional<std::vector<Event>> expand(const StaticTemplatePlan& plan, std::size_t instance,
                                         const std::map<std::uint32_t, Words>& rows) {
  // The record carries no tags: the steps alone tell which words come next, so each step must take
  // exactly its own words, in order, or every later one is misread.
  const auto& record = plan.records[instance];
  std::size_t next = 0;
  // Takes the next plain word. At the end of the record or at a symbol it gives nothing and leaves
  // the position where it was.
  const auto word = [&]() -> std::optional<std::uint32_t> {
    if (next >= record.size() || record[next].is_symbol()) return std::nullopt;
    return record[next++].value();
  };
  std::vector<Event> events;
  for (const StaticTemplateStep& step : plan.steps) {
    if (const auto* exchange = step.as_exchange()) {
      std::optional<std::uint32_t> patch_address, send;
      // An exchange's words come in a fixed order: patch address if the offset varies, send word,
      // row address, active flag if that varies. A step without a send slot has neither of the
      // first two.
      if (exchange->sender_word_offset) {
        if (exchange->dynamic_sender_offset && !(patch_address = word())) return std::nullopt;
        if (!(send = word())) return std::nullopt;
      }
      const auto address = word();
      if (!address || !rows.contains(*address)) return std::nullopt;
      Words row = rows.at(*address);
      // The active flag is taken to keep the position right, but its value is not compared here.
      if (exchange->dynamic_active && !word()) return std::nullopt;
      // A send word of zero leaves the stored row as it is.
      if (send && *send != 0) {
        // The patch address is a byte address inside the row, so the distance divided by four is
        // the word index: patch 0x58024 in a row at 0x58020 gives 1. An address below the row
        // wraps to a huge index and is refused by the size check.
        const std::size_t offset = exchange->dynamic_sender_offset ? (*patch_address - *address) / 4
                                                                   : *exchange->sender_word_offset;
        // The slot to be overwritten must already hold a word whose top five bits are those of
        // 0x78000000, as 0x782C0000 does; this catches an offset that points at another kind of
        // word.
        if (offset >= row.size() || (row[offset] & 0xF8000000) != 0x78000000) return std::nullopt;
        row[offset] = *send;
      }
      events.push_back({"", row});
    } else if (const auto* compute = step.as_compute()) {
      // An unconditional call counts as present. A conditional one takes its flag first, ahead of
      // the kernel symbol and operands.
      std::optional<std::uint32_t> present = 1;
      if (compute->conditional) present = word();
      std::string kernel = "nuv_stack_" + compute->operation;
      // A kernel that varies takes one symbol from the record. A plain word in its place leaves
      // the name empty, which marks a row and not a call.
      if (compute->dynamic_kernel) {
        if (next >= record.size()) return std::nullopt;
        const StaticTemplateRecordWord symbol = record[next++];
        kernel = symbol.is_symbol() ? symbol.symbol()->str() : "";
      }
      Words operands(compute->operands.begin(), compute->operands.end());
      for (std::size_t k = 0; k < operands.size(); ++k) {
        // Fixed operands keep the template's value and take no word from the record.
        if (!compute->dynamic_operands[k]) continue;
        const auto value = word();
        if (!value) return std::nullopt;
        operands[k] = *value;
      }
      // The flag is tested only after the operands are taken, because an absent call still has its
      // words in the record and the next step starts behind them.
      if (!present) return std::nullopt;
      if (*present == 1) events.push_back({kernel, operands});
    }
  }
  // Words left over mean that steps and record disagree, so the record must be used up exactly.
  if (next != record.size()) return std::nullopt;
  return events;
}

TEST(ExchangePlanRows, PatchEmbeddingRowsAndRunsReadBackFromThePlans) {
  auto plan = nuv_compiler::plan_blocked_gemm(nuv_compiler::testing::patch_embedding_config());
  ASSERT_TRUE(plan) << plan.error().message();
  const std::vector<LoweredTileProgram> programs = lowered(plan->schedule);
  ASSERT_EQ(programs.size(), 1472u);
  std::size_t runs = 0;
  for (const LoweredTileProgram& program : programs) {
    SCOPED_TRACE(program.tile);
    // No template regions are passed, so repeated work can show up only as compact runs.
    auto plans = plan_tile_exchange_plans(program, {}, {});
    ASSERT_TRUE(plans) << plans.error().message();
    const auto rows = stored_rows(*plans);
    std::size_t k = 0;
    // Holds the number of exchanges before each step, which for an exchange is its index in the
    // plan's addresses. Exchange, call, exchange gives 0, 1, 1.
    std::vector<std::size_t> ordinal;  // per step: its exchange ordinal
    for (const auto& step : program.steps) {
      ordinal.push_back(k);
      if (const auto* exchange = step.as_exchange()) {
        ASSERT_LT(k, plans->addresses.size());
        ASSERT_TRUE(rows.contains(plans->addresses[k]));
        EXPECT_EQ(rows.at(plans->addresses[k]), cut_after_return(*exchange->row));
        ++k;
      }
    }
    EXPECT_EQ(k, plans->addresses.size());
    // Follows the end of the used space: first the end of the last stored row, then the end of
    // each run's table.
    std::uint32_t table =
        plans->rows.empty() ? kExchangePlanBase
                            : plans->rows.back().address +
                                  4 * static_cast<std::uint32_t>(plans->rows.back().words->size());
    for (const auto& run : plans->compute_runs) {
      ++runs;
      // Each table starts at the next multiple of four behind what precedes it: 0x5800D would
      // round up to 0x58010.
      EXPECT_EQ(run.table_address, (table + 3) & ~3u);
      table = run.table_address + 4 * static_cast<std::uint32_t>(run.iterations);
      // A run alternates exchange and call: iteration i has its exchange at start_step + 2i and
      // its call one step later.
      const auto* first = program.steps[run.start_step + 1].as_compute();
      ASSERT_NE(first, nullptr);
      for (std::size_t i = 0; i < run.iterations; ++i) {
        const auto& step = program.steps[run.start_step + 2 * i];
        ASSERT_NE(step.as_exchange(), nullptr);
        // Rows are 8-aligned, so bit 0 of an address is free to carry the active flag: an active
        // row at 0x58010 is entered as 0x58011.
        EXPECT_EQ(run.table_entries[i],
                  plans->addresses[ordinal[run.start_step + 2 * i]] |
                      (static_codegen::exchange_row_is_active(step.as_exchange()->row) ? 1 : 0));
        // The table varies only the row, so the call must be the same in every iteration as in the
        // first.
        EXPECT_EQ(event_of(program.steps[run.start_step + 2 * i + 1]),
                  event_of(program.steps[run.start_step + 1]));
      }
    }
    EXPECT_EQ(plans->end, table);
  }
  // Without at least one run, the checks on tables would pass without having looked at anything.
  EXPECT_GT(runs, 0u);
}

TEST(StaticTemplates, StackedMultipliesReadBackFromRowsAndRecords) {
  // Three copies of one multiply, each with its data elsewhere, appended as template instances.
  constexpr std::uint16_t kTiles = 8;
  nuv_compiler::Schedule schedule;
  schedule.tile_count = kTiles;
  StaticTemplateRegion region{"layer", {}};
  for (std::uint32_t copy = 0; copy < 3; ++copy) {
    // The base addresses are 0x88000, 0x98000 and 0xA8000, so the copies differ in the addresses
    // the records must supply.
    auto plan = nuv_compiler::plan_blocked_gemm(
        gemm_config(64, 256, 128, 16, kTiles, 0x88000 + 0x10000 * copy));
    ASSERT_TRUE(plan) << plan.error().message();
    // Each multiply is planned on its own; its tensor ids are moved to start at the schedule's
    // next id before it is appended, so that they do not collide with those of earlier copies.
    const auto base = schedule.next_tensor_id();
    ASSERT_TRUE(base);
    ASSERT_TRUE(nuv_compiler::remap_gemm_tensors(*plan, *base));
    const std::size_t start = schedule.phases.size();
    ASSERT_TRUE(nuv_compiler::append_child_schedule(schedule, plan->schedule));
    // An instance is the half-open range of phases that this append added.
    region.phase_instances.push_back({start, schedule.phases.size()});
  }
  const std::vector<StaticTemplateRegion> regions{region};
  const std::vector<LoweredTileProgram> programs = lowered(schedule);
  ASSERT_EQ(programs.size(), kTiles);

  bool corrupted = false;
  for (const LoweredTileProgram& program : programs) {
    SCOPED_TRACE(program.tile);
    auto plans = plan_tile_exchange_plans(program, regions, {});
    ASSERT_TRUE(plans) << plans.error().message();
    EXPECT_TRUE(plans->compute_runs.empty());
    ASSERT_EQ(plans->templates.size(), 1u);
    StaticTemplatePlan& plan = plans->templates[0];
    const auto rows = stored_rows(*plans);
    for (std::size_t instance = 0; instance < 3; ++instance) {
      std::vector<Event> expected;
      for (std::size_t s = plan.instance_steps[instance].start;
           s < plan.instance_steps[instance].end; ++s) {
        if (auto event = event_of(program.steps[s])) expected.push_back(std::move(*event));
      }
      EXPECT_EQ(expand(plan, instance, rows), expected) << "instance " << instance;
    }
    // A word in another slot no longer reads back: the decoding above checks every slot.
    std::vector<StaticTemplateRecordWord> record;
    for (std::size_t i = 0; i < plan.records[1].size(); ++i) record.push_back(plan.records[1][i]);
    // Finds the first neighbouring pair of unequal words, since swapping equal ones would change
    // nothing. In 5, 5, 7 it stops at the second 5, and the swap gives 5, 7, 5.
    const auto differs = std::ranges::adjacent_find(record, std::not_equal_to{});
    if (differs != record.end()) {
      std::vector<Event> expected;
      for (std::size_t s = plan.instance_steps[1].start; s < plan.instance_steps[1].end; ++s) {
        if (auto event = event_of(program.steps[s])) expected.push_back(std::move(*event));
      }
      std::iter_swap(differs, differs + 1);
      plan.records[1] = StaticTemplateRecord(record);
      EXPECT_NE(expand(plan, 1, rows), expected);
      corrupted = true;
    }
  }
  // A tile whose record has no unequal neighbours skips the swap, so at least one tile must have
  // gone through it.
  EXPECT_TRUE(corrupted);
}

}  // namespace
}  // namespace nuv_runtime
