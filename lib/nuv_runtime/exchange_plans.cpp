#include "nuv_runtime/exchange_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <utility>

#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/program.hpp"
#include "nuv_runtime/tile_layout.hpp"

namespace nuv_runtime {
namespace {

using Wide = std::uint64_t;
constexpr Wide kMaxAddress = 0xFFFFFFFF;
using Words = std::span<const std::uint32_t>;

struct WordsHash {
  std::size_t operator()(Words words) const {
    std::size_t hash = words.size();
    for (const std::uint32_t word : words) {
      hash ^= word + 0x9E3779B97F4A7C15u + (hash << 6) + (hash >> 2);
    }
    return hash;
  }
};
struct WordsEqual {
  bool operator()(Words left, Words right) const { return std::ranges::equal(left, right); }
};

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

bool is_templated(const std::vector<IndexRange>& phases, std::size_t phase) {
  const auto after = std::ranges::upper_bound(phases, phase, {}, &IndexRange::start);
  return after != phases.begin() && std::prev(after)->contains(phase);
}

// What storing one lowered row gave: its address, and for a templated row its send word's
// index and value before normalising.
struct StoredOutcome {
  std::uint32_t address = 0;
  std::optional<std::pair<std::size_t, std::uint32_t>> send;
};

}  // namespace

std::expected<PlannedExchangeRows, RuntimeError> plan_exchange_rows(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions) {
  const std::vector<IndexRange> templated = templated_phases(template_regions);
  PlannedExchangeRows planned;
  Wide cursor = kExchangePlanBase;
  // Stored contents -> address; the keys view the stored rows' own words.
  std::unordered_map<Words, std::uint32_t, WordsHash, WordsEqual> unique;
  std::vector<std::uint32_t> normalised;
  const std::vector<std::uint32_t> no_words;
  // Stores one row (plain, or normalised for a template) unless its contents are stored already.
  const auto store = [&](const nuv_compiler::SharedRow& shared,
                         bool templated_step) -> std::expected<StoredOutcome, RuntimeError> {
    const std::vector<std::uint32_t>& row = shared ? *shared : no_words;
    // Only the words up to the first return word ever run; a send word after it is never sent,
    // so it is neither stored nor patched.
    const auto ret = std::ranges::find(row, nuv_exchange::kReturnWord);
    Words stored(row.data(), ret == row.end() ? row.size() : ret - row.begin() + 1);
    std::optional<std::pair<std::size_t, std::uint32_t>> send;
    if (templated_step) {
      normalised.assign(stored.begin(), stored.end());
      send = nuv_exchange::normalize_sender_instruction(normalised);
      if (send) stored = normalised;
    }
    if (const auto found = unique.find(stored); found != unique.end()) {
      return StoredOutcome{found->second, send};
    }
    const Wide start = (cursor + 7) & ~Wide{7};
    const Wide end = start + Wide{4} * stored.size();
    if (end > kMaxAddress) {
      return std::unexpected(RuntimeError::message("exchange plan address overflow"));
    }
    const auto address = static_cast<std::uint32_t>(start);
    const bool unchanged = stored.data() == row.data() && stored.size() == row.size();
    nuv_compiler::SharedRow words =
        unchanged && shared
            ? shared
            : std::make_shared<const std::vector<std::uint32_t>>(stored.begin(), stored.end());
    unique.emplace(Words(*words), address);
    planned.rows.push_back({address, std::move(words)});
    cursor = end;
    return StoredOutcome{address, send};
  };
  // Each row is stored once per kind, plain or templated; a later step with the same row takes
  // the outcome without hashing the words again. Lowering shares equal rows between steps and
  // tiles, so nearly every row comes back: every row is remembered, which spares reading its
  // owner count, a cache miss a step.
  std::unordered_map<const void*, std::array<std::optional<StoredOutcome>, 2>> seen_rows;

  for (const nuv_compiler::LoweredTileStep& step : program.steps) {
    const auto* exchange = step.as_exchange();
    if (exchange == nullptr) continue;
    const bool templated_step = is_templated(templated, exchange->phase);
    std::optional<StoredOutcome>* outcome = &seen_rows[exchange->row.get()][templated_step ? 1 : 0];
    if (!*outcome) {
      auto stored = store(exchange->row, templated_step);
      if (!stored) return std::unexpected(stored.error());
      *outcome = *stored;
    }

    planned.addresses.push_back((*outcome)->address);
    if (!(*outcome)->send) {
      planned.patches.emplace_back();
      continue;
    }
    const auto [index, instruction] = *(*outcome)->send;
    if (index > 0xFFFF) {
      return std::unexpected(RuntimeError::message(fmt::format(
          "exchange row send word at index {} does not fit a 16-bit patch offset", index)));
    }
    const Wide word_address = (*outcome)->address + Wide{4} * index;
    if (word_address > kMaxAddress) {
      return std::unexpected(RuntimeError::message("exchange plan patch address overflow"));
    }
    planned.patches.push_back(static_codegen::StaticPlanPatch{
        static_cast<std::uint32_t>(word_address), instruction, static_cast<std::uint16_t>(index)});
  }
  planned.end = static_cast<std::uint32_t>(cursor);
  return planned;
}

std::expected<TileExchangePlans, RuntimeError> plan_tile_exchange_plans(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions,
    std::span<const static_codegen::ProfileCode> profile_codes) {
  auto rows = plan_exchange_rows(program, template_regions);
  if (!rows) return std::unexpected(rows.error());
  auto runs = static_codegen::plan_exchange_compute_runs(
      program, rows->addresses, rows->end, template_regions.empty() && profile_codes.empty());
  if (!runs) return std::unexpected(runs.error());
  auto templates = static_codegen::plan_static_templates(program, rows->addresses, rows->patches,
                                                         template_regions, 0);
  if (!templates) return std::unexpected(templates.error());
  return TileExchangePlans{std::move(rows->addresses), std::move(rows->rows), std::move(runs->runs),
                           std::move(*templates), runs->end};
}

}  // namespace nuv_runtime
