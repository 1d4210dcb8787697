#pragma once
// Everything a tile's generated program calls or reads besides the support image, planned
// from its exchange steps (TileExchangePlans): each distinct exchange row of the tile stored
// once from 0x58000 upward (8-aligned, cut after its first return word), and for every exchange
// step the address of the stored row the program calls; then the compact runs with their tables
// (static_codegen/compact_runs.hpp) and the static templates with their records
// (static_codegen/templates.hpp), which build on those addresses.
//
// Rows of steps inside a static template have their first send word's base address cleared
// before storing, so that every instance shares one stored row; each such step gets a patch
// with its own send word, which the template body writes back before the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/static_codegen/compact_runs.hpp"
#include "nuv_runtime/packaging/static_codegen/profile_code.hpp"
#include "nuv_runtime/packaging/static_codegen/templates.hpp"
#include "nuv_runtime/packaging/static_template_region.hpp"

namespace nuv_runtime {

struct StoredExchangeRow {
  std::uint32_t address = 0;      // 8-aligned
  nuv_compiler::SharedRow words;  // the lowered row itself when storing changed nothing
};

// One tile's exchange plans: the stored rows, the compact runs and the template plans, and the
// plan end that closes the region [0x58000, end) of the rows and run tables. The records lie
// elsewhere: packaging places them.
struct TileExchangePlans {
  std::vector<std::uint32_t> addresses;  // per exchange step, in step order
  std::vector<StoredExchangeRow> rows;   // each distinct stored row once, in the order met
  std::vector<static_codegen::ExchangeComputeRun> compute_runs;
  std::vector<static_codegen::StaticTemplatePlan> templates;
  std::uint32_t end = 0;  // plan end: after the last row, and after the run tables if any
};

// What row planning gives a tile: per exchange step the address of the stored row it calls
// and, for a templated step whose stored row has a send word, its patch; the stored rows; and
// the cursor after the last of them.
struct PlannedExchangeRows {
  std::vector<std::uint32_t> addresses;  // per exchange step
  std::vector<StoredExchangeRow> rows;
  std::vector<std::optional<static_codegen::StaticPlanPatch>> patches;  // per exchange step
  std::uint32_t end = 0;
};

// Fails with "exchange plan address overflow", "exchange plan patch address overflow", or
// "exchange row send word at index {} does not fit a 16-bit patch offset".
std::expected<PlannedExchangeRows, RuntimeError> plan_exchange_rows(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions);

// Row planning as packaging uses it, which hands the template planning what it would otherwise
// read again or skip over: each step's activity, as storing its row finds it, and the patches
// of the steps that carry one alone, a small share of a tile's steps.
struct SparseExchangeRows {
  std::vector<std::uint32_t> addresses;
  std::vector<bool> active;  // per exchange step: whether the tile takes part
  std::vector<StoredExchangeRow> rows;
  std::vector<static_codegen::IndexedPlanPatch> patches;  // in step order
  std::uint32_t end = 0;
};

std::expected<SparseExchangeRows, RuntimeError> plan_sparse_exchange_rows(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions);

// Rows, then compact runs (only when there are neither template regions nor profile codes),
// then the static templates of the tile.
std::expected<TileExchangePlans, RuntimeError> plan_tile_exchange_plans(
    const nuv_compiler::LoweredTileProgram& program,
    std::span<const StaticTemplateRegion> template_regions,
    std::span<const static_codegen::ProfileCode> profile_codes);

}  // namespace nuv_runtime
