#include "nuv_runtime/packaging/exchange_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/program.hpp"
#include "nuv_runtime/packaging/row_numbers.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"
#include "platform/checked.hpp"
#include "platform/hashed_slots.hpp"
#include "platform/thread_scratch.hpp"

namespace nuv_runtime {
namespace {

using Wide = std::uint64_t;
constexpr Wide kMaxAddress = 0xFFFFFFFF;
using Words = std::span<const std::uint32_t>;

std::size_t words_hash(Words words) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(words.data()), words.size_bytes()));
}

// The phases of every template instance as sorted, disjoint ranges.
std::vector<IndexRange> templated_phases(std::span<const StaticTemplateRegion> regions) {
  std::vector<IndexRange> ranges;
  for (const StaticTemplateRegion& region : regions) {
    for (const IndexRange& phases : region.phase_instances) {
      if (phases.start < phases.end) ranges.push_back(phases);
    }
  }
  std::ranges::sort(ranges, {}, &IndexRange::start);
  std::vector<IndexRange> merged;
  for (const IndexRange& range : ranges) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// What storing one lowered row gave: its address, and for a templated row its send word's
// index and value before normalising.
struct StoredOutcome {
  std::uint32_t address = 0;
  std::optional<std::pair<std::size_t, std::uint32_t>> send;
  bool active = false;
};

// What every step with one row of one kind is given: the stored row's address, and the patch of
// its send word.
struct StepPlan {
  std::uint32_t address = 0;
  std::optional<static_codegen::StaticPlanPatch> patch;
  bool active = false;
};

std::expected<StepPlan, RuntimeError> step_plan(const StoredOutcome& outcome) {
  if (!outcome.send) return StepPlan{outcome.address, std::nullopt, outcome.active};
  const auto [index, instruction] = *outcome.send;
  if (index > 0xFFFF) {
    return std::unexpected(RuntimeError::message(fmt::format(
        "exchange row send word at index {} does not fit a 16-bit patch offset", index)));
  }
  const Wide word_address = outcome.address + Wide{4} * index;
  if (word_address > kMaxAddress) {
    return std::unexpected(RuntimeError::message("exchange plan patch address overflow"));
  }
  return StepPlan{outcome.address,
                  static_codegen::StaticPlanPatch{static_cast<std::uint32_t>(word_address),
                                                  instruction, static_cast<std::uint16_t>(index)},
                  outcome.active};
}

// The tables of one tile's row planning, which every tile needs again at about the same size:
// the thread's scratch, kept from tile to tile. They hold no row once a tile is planned.
struct RowTables {
  RowNumbers row_numbers{0};
  std::vector<std::array<std::optional<StepPlan>, 2>> seen_rows;
  nuv_platform::HashedSlots<std::uint32_t> unique;  // stored contents -> index into `rows`
  std::vector<const std::vector<std::uint32_t>*> met;
  std::vector<std::uint32_t> normalised;
  std::vector<StoredExchangeRow> rows;

  void clear(std::size_t expected_rows) {
    row_numbers.clear(expected_rows);
    seen_rows.clear();
    unique.clear();
    met.clear();
    rows.clear();
  }
};

// Lends the thread's tables to one tile's planning, cleared, and lets go of the tile's rows
// however the planning ends.
class BorrowedRowTables {
 public:
  explicit BorrowedRowTables(std::size_t expected_rows) { tables_->clear(expected_rows); }
  ~BorrowedRowTables() { tables_->rows.clear(); }
  BorrowedRowTables(const BorrowedRowTables&) = delete;
  BorrowedRowTables& operator=(const BorrowedRowTables&) = delete;
  RowTables* operator->() const { return tables_.operator->(); }
  RowTables& operator*() const { return *tables_; }

 private:
  nuv_platform::ThreadScratch<RowTables> tables_;
};

// The templated phase ranges as the steps meet them. Steps come in phase order, so the range at
// hand only moves forward; a step out of order starts the search over.
class TemplatedPhases {
 public:
  explicit TemplatedPhases(std::span<const IndexRange> ranges)
      : ranges_(ranges), at_(ranges.begin()) {}

  bool contain(std::size_t phase) {
    if (phase < last_phase_) at_ = ranges_.begin();
    last_phase_ = phase;
    while (at_ != ranges_.end() && at_->end <= phase) ++at_;
    return at_ != ranges_.end() && at_->contains(phase);
  }

 private:
  std::span<const IndexRange> ranges_;
  std::span<const IndexRange>::iterator at_;
  std::size_t last_phase_ = 0;
};

// Numbers the tile's rows in the order its steps first meet them, one `seen_rows` entry each, and
// asks for each row and then its words. The rows lie scattered over the lowering's heap, two
// cache misses each (the row, then its words): every row is asked for before the first is read,
// so that the walk over the steps waits for memory about once in a while rather than twice per
// row.
void number_rows_ahead(std::span<const nuv_compiler::LoweredTileStep::Exchange> own,
                       RowTables& tables) {
  for (const nuv_compiler::LoweredTileStep::Exchange& exchange : own) {
    if (!tables.row_numbers.find_or_add(exchange.row.get()).added) continue;
    tables.seen_rows.emplace_back();
    tables.met.push_back(exchange.row.get());
    __builtin_prefetch(exchange.row.get());
  }
  for (const std::vector<std::uint32_t>* row : tables.met) {
    if (row != nullptr) __builtin_prefetch(row->data());
  }
}

// Stores one row (plain, or normalised for a template) in `tables.rows` at `cursor`, which
// moves past it, unless its contents are stored already.
std::expected<StoredOutcome, RuntimeError> store_row(const nuv_compiler::SharedRow& shared,
                                                     bool templated_step, RowTables& tables,
                                                     Wide& cursor) {
  static const std::vector<std::uint32_t> no_words;
  const std::vector<std::uint32_t>& row = shared ? *shared : no_words;
  std::vector<StoredExchangeRow>& rows = tables.rows;
  // Only the words up to the first return word ever run; a send word after it is never sent, so
  // it is neither stored nor patched.
  const auto ret = std::ranges::find(row, nuv_exchange::kReturnWord);
  Words stored(row.data(), ret == row.end() ? row.size() : ret - row.begin() + 1);
  StoredOutcome outcome{0, std::nullopt, static_codegen::exchange_row_is_active(shared)};
  if (templated_step) {
    tables.normalised.assign(stored.begin(), stored.end());
    outcome.send = nuv_exchange::normalize_sender_instruction(tables.normalised);
    if (outcome.send) stored = tables.normalised;
  }
  bool added = false;
  const std::uint32_t index = tables.unique.find_or_add(
      words_hash(stored),
      [&](std::uint32_t kept) { return std::ranges::equal(*rows[kept].words, stored); },
      [&] {
        added = true;
        return static_cast<std::uint32_t>(rows.size());
      });
  if (!added) {
    outcome.address = rows[index].address;
    return outcome;
  }
  const Wide start = (cursor + 7) & ~Wide{7};
  const Wide end = start + Wide{4} * stored.size();
  if (end > kMaxAddress) {
    return std::unexpected(RuntimeError::message("exchange plan address overflow"));
  }
  outcome.address = static_cast<std::uint32_t>(start);
  const bool unchanged = stored.data() == row.data() && stored.size() == row.size();
  nuv_compiler::SharedRow words =
      unchanged && shared
          ? shared
          : std::make_shared<const std::vector<std::uint32_t>>(stored.begin(), stored.end());
  rows.push_back({outcome.address, std::move(words)});
  cursor = end;
  return outcome;
}

// Plans exchange step `ordinal`: its address, activity and patch go to `planned`. Each row is
// stored once per kind, plain or templated; a later step with the same row takes the plan
// without hashing the words again. Lowering shares equal rows between steps and tiles, so nearly
// every row comes back: every row is remembered, which spares reading its owner count, a cache
// miss a step.
std::expected<void, RuntimeError> plan_row_step(
    std::size_t ordinal, const nuv_compiler::LoweredTileStep::Exchange& exchange,
    bool templated_step, RowTables& tables, Wide& cursor, SparseExchangeRows& planned) {
  const RowNumbers::Found row = tables.row_numbers.find_or_add(exchange.row.get());
  if (row.added) tables.seen_rows.emplace_back();
  std::optional<StepPlan>& plan = tables.seen_rows[row.number][templated_step ? 1 : 0];
  if (!plan) {
    auto stored = store_row(exchange.row, templated_step, tables, cursor);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto made = step_plan(*stored);
    if (!made) return std::unexpected(std::move(made.error()));
    plan = std::move(*made);
  }
  planned.addresses.push_back(plan->address);
  planned.active.push_back(plan->active);
  if (plan->patch) {
    const auto index = nuv_platform::narrow<std::uint32_t>(ordinal);
    if (!index) return std::unexpected(RuntimeError(index.error()));
    planned.patches.push_back({*index, *plan->patch});
  }
  return {};
}

}  // namespace

std::expected<SparseExchangeRows, RuntimeError> plan_sparse_exchange_rows(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions) {
  const std::vector<IndexRange> templated_ranges = templated_phases(template_regions);
  TemplatedPhases templated(templated_ranges);
  const std::span<const nuv_compiler::LoweredTileStep::Exchange> own =
      program.steps.own_exchanges();
  // A tile's steps name about a row in four of their own: the tables start at that size.
  const BorrowedRowTables tables(own.size() / 4 + 1);
  number_rows_ahead(own, *tables);

  SparseExchangeRows planned;
  const std::size_t exchange_count = program.steps.exchange_count();
  planned.addresses.reserve(exchange_count);
  planned.active.reserve(exchange_count);
  Wide cursor = kExchangePlanBase;
  std::optional<RuntimeError> failure;
  program.steps.for_each_exchange(
      [&](std::size_t ordinal, const nuv_compiler::LoweredTileStep::Exchange& exchange) {
        auto planned_step = plan_row_step(ordinal, exchange, templated.contain(exchange.phase),
                                          *tables, cursor, planned);
        if (!planned_step) failure = std::move(planned_step.error());
        return planned_step.has_value();
      });
  if (failure) return std::unexpected(std::move(*failure));
  planned.end = static_cast<std::uint32_t>(cursor);
  // Every tile's rows are kept until its image is assembled: made at their size, they take no
  // room beyond their entries.
  planned.rows.reserve(tables->rows.size());
  std::ranges::move(tables->rows, std::back_inserter(planned.rows));
  return planned;
}

std::expected<PlannedExchangeRows, RuntimeError> plan_exchange_rows(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions) {
  auto sparse = plan_sparse_exchange_rows(program, template_regions);
  if (!sparse) return std::unexpected(std::move(sparse.error()));
  PlannedExchangeRows planned{
      std::move(sparse->addresses), std::move(sparse->rows), {}, sparse->end};
  planned.patches.resize(planned.addresses.size());
  for (const static_codegen::IndexedPlanPatch& patch : sparse->patches) {
    planned.patches[patch.plan_index] = patch.patch;
  }
  return planned;
}

std::expected<TileExchangePlans, RuntimeError> plan_tile_exchange_plans(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions,
    std::span<const static_codegen::ProfileCode> profile_codes) {
  auto rows = plan_sparse_exchange_rows(program, template_regions);
  if (!rows) return std::unexpected(rows.error());
  auto runs = static_codegen::plan_exchange_compute_runs(
      program, rows->addresses, rows->end, template_regions.empty() && profile_codes.empty());
  if (!runs) return std::unexpected(runs.error());
  auto templates = static_codegen::plan_static_templates(program, rows->addresses, rows->active,
                                                         rows->patches, template_regions, 0);
  if (!templates) return std::unexpected(templates.error());
  return TileExchangePlans{std::move(rows->addresses), std::move(rows->rows), std::move(runs->runs),
                           std::move(*templates), runs->end};
}

}  // namespace nuv_runtime
