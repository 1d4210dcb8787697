/*
 * Builds the code of a packaging plan's tiles: support images linked from kernel objects, and
 * generated programs emitted against the symbols of those images. The first pass turns each
 * program into a list of retained symbols, which is also the key for sharing links, and measures
 * images and programs; the second places them with those sizes, repeats both steps at the real
 * addresses and checks the result against the tensors. Per-tile vectors run parallel to
 * `plan.programs()`, so one position `i` serves them all, while allocations and the audit's ranges
 * go by logical tile number. Errors travel back as `RuntimeError` values, and the first one ends
 * the work.
 */
#include "nuv_runtime/packaging/tile_linking.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "nuv_compiler/kernels.hpp"
#include "nuv_runtime/packaging/static_codegen/tile_program.hpp"
#include "platform/checked.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace nuv_runtime {

namespace {

constexpr const char* kTarget = "nuv_runtime";

using nuv_compiler::LoweredTileProgram;
using nuv_platform::log::field;

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

// The routines every tile keeps, in the order the runtime lists them.
constexpr std::string_view kRuntimeSymbols[] = {
    static_codegen::kWorkerBarrierSymbol, static_codegen::kCompleteSymbol,
    static_codegen::kHostRunSymbol, static_codegen::kRepeatCallSymbol};
constexpr std::string_view kProfileSymbols[] = {static_codegen::kSampleCycleSymbol,
                                                static_codegen::kSampleCycleNextSymbol};

// Both passes link through here with the same entry symbol and differ only in base and retained
// list. That is what lets the second pass expect an image of the same size as the first.
std::expected<nuv_elf::LinkedImage, RuntimeError> link_at(
    KernelObjects objects, std::uint32_t base, const std::vector<std::string>& retained) {
  return as_runtime(nuv_elf::link(objects, {.image_base = base,
                                            .entry_symbol = kStaticEntrySymbol,
                                            .retained_symbols = retained,
                                            .externals = {}}));
}

// Sizes become 32-bit here because placement and tile addresses are 32-bit; a size above
// 0xFFFFFFFF comes back as an error instead of being cut short.
std::expected<std::uint32_t, RuntimeError> length_of(std::size_t bytes) {
  return as_runtime(nuv_platform::narrow<std::uint32_t>(bytes));
}

// Ranges are half-open, so a length is `end - start`: 0x100..0x140 and 0x200..0x210 sum to 0x50.
// An empty list gives 0.
std::uint32_t summed_length(std::span<const AddressRange> ranges) {
  std::uint32_t total = 0;
  for (const AddressRange& range : ranges) total += range.end - range.start;
  return total;
}

// The INFO event of the tile whose preliminary program is longest (the last of equal ones).
void log_largest_program(const PackagingPlan& plan, const LinkedTiles& linked,
                         std::span<const std::uint32_t> preliminary_lengths) {
  // Leaves before the search and the breakdown, which serve the log alone. The empty check also
  // protects the `largest = 0` start below, which needs at least one tile.
  if (preliminary_lengths.empty() ||
      !nuv_platform::log::enabled(nuv_platform::log::Level::Info, kTarget)) {
    return;
  }
  std::size_t largest = 0;
  for (std::size_t i = 0; i < preliminary_lengths.size(); ++i) {
    // `>=` lets a later tile replace an equal one: lengths 8, 12, 12 choose index 2.
    if (preliminary_lengths[i] >= preliminary_lengths[largest]) largest = i;
  }
  const LoweredTileProgram& program = plan.programs()[largest];
  const TileExchangePlans& plans = plan.tiles[largest].exchange_plans;
  const std::uint64_t generated = preliminary_lengths[largest];
  // Goes through `tile_images`, so the final links must be filled in before this function is
  // called; the final programs are not needed, as lengths come from the first pass.
  const std::uint64_t image_bytes = linked.image(largest).bytes.size();
  const std::uint64_t plan_bytes = plans.end - kExchangePlanBase;
  const std::uint64_t host_bytes = summed_length(plan.tiles[largest].host_runtime_ranges);
  // A tile with templates is reported by its template names, instances and records, and the
  // per-step breakdown further down is left out for it.
  if (!plans.templates.empty()) {
    std::vector<std::string> names;
    std::size_t instances = 0, words = 0;
    // Inside this loop `plan` is the template's plan and hides the packaging plan of the
    // parameter.
    for (const static_codegen::StaticTemplatePlan& plan : plans.templates) {
      names.push_back(plan.name);
      instances += plan.records.size();
      // Record sizes are counted in words and logged as bytes: two records of 3 words give 6
      // words, logged as 24.
      for (const auto& record : plan.records) words += record.size();
    }
    NUV_INFO(kTarget, "largest generated tile program uses static templates",
             field("logical_tile", program.tile), field("generated_bytes", generated),
             nuv_platform::log::debug_field("template_names", nuv_platform::debug_list(names)),
             field("template_instances", instances), field("template_record_bytes", 4 * words),
             field("support_image_bytes", image_bytes), field("exchange_plan_bytes", plan_bytes),
             field("host_plan_and_state_bytes", host_bytes));
    return;
  }
  const static_codegen::StepCodeSize size =
      static_codegen::step_code_size(program, plans.compute_runs);
  // What these three parts do not cover is logged as host and control bytes. The comparison in
  // that field keeps the unsigned subtraction from wrapping to a huge number when the parts add up
  // to more than the program.
  const std::uint64_t counted = size.exchange + size.compute + size.fused_run;
  NUV_INFO(kTarget, "largest generated tile program breakdown", field("logical_tile", program.tile),
           field("generated_bytes", generated), field("generated_exchange_bytes", size.exchange),
           field("generated_compute_bytes", size.compute),
           field("generated_unrolled_compute_calls", size.compute_calls),
           field("generated_fused_compute_calls", size.fused_compute_calls),
           field("generated_compute_argument_words", size.compute_argument_words),
           field("generated_fused_run_bytes", size.fused_run),
           field("generated_fused_runs", plans.compute_runs.size()),
           field("generated_host_and_control_bytes", generated > counted ? generated - counted : 0),
           field("support_image_bytes", image_bytes), field("exchange_plan_bytes", plan_bytes),
           field("host_plan_and_state_bytes", host_bytes));
}

// One tile's runtime ranges, sorted by start, with the running greatest end: the ranges that
// overlap [start, end) are found by a binary search and a walk back that stops as soon as no
// earlier range reaches past `start`.
class RuntimeRangeIndex {
 public:
  // Each entry takes along its position before the sort, because `first_overlap` answers in the
  // caller's order and not by address.
  explicit RuntimeRangeIndex(std::span<const AddressRange> ranges) {
    entries_.reserve(ranges.size());
    for (std::size_t order = 0; order < ranges.size(); ++order) {
      entries_.push_back({ranges[order], order, 0});
    }
    std::ranges::sort(entries_, {}, [](const Entry& entry) { return entry.range.start; });
    // `reach` never falls from one entry to the next, which is what allows the walk back to stop
    // early. Ranges 0..100, 10..20 and 30..40 have the reaches 100, 100 and 100, so the long first
    // range stays visible from the later ones.
    std::uint32_t reach = 0;
    for (Entry& entry : entries_) {
      reach = std::max(reach, entry.range.end);
      entry.reach = reach;
    }
  }

  // The position (in the original order) of the first range that overlaps [start, end).
  std::optional<std::size_t> first_overlap(std::uint32_t start, std::uint32_t end) const {
    // Finds the first entry that starts at or after `end`. Half-open ranges that start there
    // cannot overlap, so only the entries before it are candidates.
    auto it = std::ranges::lower_bound(entries_, end, {},
                                       [](const Entry& entry) { return entry.range.start; });
    std::optional<std::size_t> first;
    while (it != entries_.begin()) {
      --it;
      // Earlier entries reach no further than this one, so none of them can pass `start` either.
      // With ranges 0..100, 10..20, 30..40 and the query 50..60, the reach of 100 keeps the walk
      // going past two misses until it meets 0..100.
      if (it->reach <= start) break;
      // The overlap test is still needed, since a reach may come from an earlier entry. A hit does
      // not end the walk: an entry further back may have a smaller original position, and the
      // smallest one is the answer.
      if (ranges_overlap(it->range.start, it->range.end, start, end) &&
          (!first || it->order < *first)) {
        first = it->order;
      }
    }
    return first;
  }

 private:
  // `reach` depends on the sorted order, so it is filled in only after the sort; until then it
  // holds 0.
  struct Entry {
    AddressRange range;
    std::size_t order = 0;
    std::uint32_t reach = 0;  // the greatest end among this entry and those before it
  };
  std::vector<Entry> entries_;
};

}  // namespace

ProgramEmitter program_emitter(const PackagingPlan& plan) {
  // The lambda holds a reference to the plan and no copy, so making an emitter is cheap and it can
  // be called in both passes.
  return [&plan](std::size_t tile_index, const SymbolTable& symbols,
                 std::uint32_t base) -> std::expected<std::vector<std::uint8_t>, RuntimeError> {
    // The linking passes ask only for the plan's own tiles.
    const std::span<const LoweredTileProgram> programs = plan.programs();
    // Comes before the lookups below, which index `programs` and `plan.tiles` with no bounds check
    // of their own.
    if (tile_index >= programs.size()) internal_fault("tile program outside the packaging plan");
    // Emission reads one tile's plans: the inputs hold that tile alone.
    const PlannedTile& tile = plan.tiles[tile_index];
    // The three per-tile spans are cut to one element, while the transfer counts and the topology
    // stay those of the whole plan. Empty profile codes are passed on as they are, because taking
    // a one-element subspan of an empty span is undefined.
    const ProgramEmissionInputs inputs{
        .programs = programs.subspan(tile_index, 1),
        .exchange_plans = std::span(&tile.exchange_plans, 1),
        .host_plans = std::span(&tile.host_plans, 1),
        .input_transfer_count = plan.input_count,
        .transfer_count = plan.host_transfers.size(),
        .profile_codes = plan.profile_code.empty() ? plan.profile_code
                                                   : plan.profile_code.subspan(tile_index, 1),
        .topology = plan.topology};
    // The index is 0 and not `tile_index`, because the spans above were narrowed to this single
    // tile.
    return emit_program(inputs, 0, symbols, base);
  };
}

// Tiles share a link only when their lists compare equal, so the result must depend on which
// symbols are needed and not on the order in which the calls turn up. The final sort and removal
// of duplicates see to that.
std::vector<std::string> tile_retained_symbols(const LoweredTileProgram& program,
                                               const TileExchangePlans& plans, bool profiled) {
  std::vector<std::string> symbols(std::begin(kRuntimeSymbols), std::end(kRuntimeSymbols));
  if (profiled)
    symbols.insert(symbols.end(), std::begin(kProfileSymbols), std::end(kProfileSymbols));
  if (!plans.compute_runs.empty()) {
    symbols.emplace_back(static_codegen::kExchangeComputeRunSymbol);
  }
  // A tile makes thousands of calls to a few operations: each operation is named once, and a
  // call to the operation of the call before it, the common case, is not searched for.
  std::vector<nuv_compiler::InternedText> operations;
  // A linear search is enough because the list holds distinct operations, not calls. The kernel's
  // symbol is built only on the first sighting.
  const auto name = [&](const nuv_compiler::InternedText& operation) {
    if (std::ranges::find(operations, operation) == operations.end()) {
      operations.push_back(operation);
      symbols.push_back(nuv_compiler::kernels::kernel_symbol(operation));
    }
  };
  // A template's plan names every kernel its instances call: its body's, and those its records
  // carry. Its calls are not read again: each lies in the schedule, far from the tile's other
  // calls, a cache miss apiece.
  std::vector<IndexRange> templated;  // phases of each template's instances, end to end
  std::vector<nuv_compiler::InternedText> record_symbols;  // named so far, each once
  for (const static_codegen::StaticTemplatePlan& plan : plans.templates) {
    // A template without instances adds no symbols, and `front()` and `back()` below need at least
    // one instance.
    if (plan.instance_steps.empty()) continue;
    for (const static_codegen::StaticTemplateStep& step : plan.steps) {
      // Steps that are not compute steps give a null pointer here and name no kernel.
      if (const auto* compute = step.as_compute()) name(compute->operation);
    }
    for (const static_codegen::StaticTemplateRecord& record : plan.records) {
      for (const static_codegen::StaticTemplateRecord::SymbolWord& symbol : record.symbol_words()) {
        // Checked only against other record symbols. A name that a template body or a runtime
        // routine has already added may go in twice; the `unique` at the end removes it.
        if (std::ranges::find(record_symbols, symbol.name) == record_symbols.end()) {
          record_symbols.push_back(symbol.name);
          symbols.push_back(symbol.name.str());
        }
      }
    }
    // Taking only the first step of the first instance and the last step of the last one is enough
    // because the instances lie end to end. Step ranges exclude their end, hence `end - 1`; the
    // phase range does too, hence `+ 1`: phases 4 to 9 are stored as 4..10.
    const nuv_compiler::LoweredTileStep first = program.steps.at(plan.instance_steps.front().start);
    const nuv_compiler::LoweredTileStep last = program.steps.at(plan.instance_steps.back().end - 1);
    templated.push_back({first.phase(), last.phase() + 1});
  }
  const auto commands = program.steps.own_commands();
  // True for a command outside the template phases, whose operation therefore still has to be
  // looked up.
  const auto read = [&](std::size_t i) {
    return std::ranges::none_of(
        templated, [&](const IndexRange& phases) { return phases.contains(commands[i].phase); });
  };
  // The other calls' operations are asked for well before they are read.
  constexpr std::size_t kReadAhead = 32;
  const nuv_compiler::InternedText* previous = nullptr;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The bound keeps the look-ahead inside `commands`, so the last 32 calls are read without a
    // prefetch. Calls inside templates are not prefetched, as they are skipped below. A prefetch
    // is only a hint and does not change the list.
    if (i + kReadAhead < commands.size() && read(i + kReadAhead)) {
      __builtin_prefetch(&commands[i + kReadAhead].specialization().operation);
    }
    if (!read(i)) continue;
    const nuv_compiler::InternedText& operation = commands[i].specialization().operation;
    // Only the search is saved here. For the calls A, A, B, A, `name` runs for A, B and A, and the
    // last run finds A already listed.
    if (previous != nullptr && operation == *previous) continue;
    previous = &operation;
    name(operation);
  }
  // `unique` drops only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(symbols);
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

std::vector<AddressRange> tile_runtime_ranges(AddressRange image, AddressRange program,
                                              std::uint32_t plan_end,
                                              std::span<const AddressRange> host_runtime_ranges,
                                              std::span<const AddressRange> record_ranges) {
  // The audit knows only what is in this list, so a new kind of runtime memory must be added here
  // to be checked against the tensors.
  std::vector<AddressRange> ranges = {image, program, {kExchangePlanBase, plan_end}};
  ranges.insert(ranges.end(), host_runtime_ranges.begin(), host_runtime_ranges.end());
  ranges.insert(ranges.end(), record_ranges.begin(), record_ranges.end());
  ranges.push_back({kTileMemoryBase, kReservedEnd});
  return ranges;
}

// Every allocation is tested against its own tile's ranges alone, and the first failure ends the
// walk. Tensors are not compared with each other here.
std::expected<void, RuntimeError> audit_runtime_overlaps(
    std::span<const nuv_compiler::Allocation> allocations,
    std::span<const std::vector<AddressRange>> runtime_ranges) {
  // Indexes are built for the tiles that hold allocations, as the walk meets them.
  std::vector<std::optional<RuntimeRangeIndex>> indexes(runtime_ranges.size());
  for (const nuv_compiler::Allocation& allocation : allocations) {
    const auto range = allocation_range(allocation);
    if (!range) return std::unexpected(range.error());
    // The tile number is used as an index into both vectors below, so it is checked first.
    if (allocation.tile >= runtime_ranges.size()) {
      return fail("allocation tile exceeds schedule tile count");
    }
    auto& index = indexes[allocation.tile];
    // Sorting happens once per tile, at its first allocation; later allocations on that tile reuse
    // the index.
    if (!index) index.emplace(runtime_ranges[allocation.tile]);
    if (const auto order = index->first_overlap(range->start, range->end)) {
      // `order` is a position in the unsorted list, so it can index the caller's vector directly.
      const AddressRange& runtime = runtime_ranges[allocation.tile][*order];
      return fail(
          fmt::format("static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at "
                      "0x{:x}..0x{:x}",
                      runtime.start, runtime.end, allocation.tensor, allocation.tile, range->start,
                      range->end));
    }
  }
  return {};
}

std::expected<PreliminaryTiles, RuntimeError> link_and_emit_preliminary(
    const PackagingPlan& plan, KernelObjects objects, const ProgramEmitter& emit) {
  const std::span<const LoweredTileProgram> programs = plan.programs();
  const bool profiled = !plan.profile_code.empty();
  PreliminaryTiles preliminary;

  // 12.1 and 12.2. Retained lists and one link per distinct list, in order of first use.
  std::map<std::vector<std::string>, std::size_t> list_indexes;
  preliminary.tile_lists.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto symbols = tile_retained_symbols(programs[i], plan.tiles[i].exchange_plans, profiled);
    // The index offered is the current size of `lists`, and a new list is pushed right after, so
    // map value and vector position agree. Tiles with the lists X, Y, X get the indexes 0, 1, 0,
    // and only two lists are stored.
    const auto [it, added] = list_indexes.try_emplace(std::move(symbols), preliminary.lists.size());
    if (added) preliminary.lists.push_back(it->first);
    preliminary.tile_lists.push_back(it->second);
  }
  preliminary.images.reserve(preliminary.lists.size());
  // Images are appended in the order of `lists`, so one index serves both vectors.
  // `preliminary.image(i)` may be used only once this loop is done.
  for (const std::vector<std::string>& retained : preliminary.lists) {
    auto image = link_at(objects, kPreliminaryImageBase, retained);
    if (!image) return std::unexpected(std::move(image.error()));
    preliminary.images.push_back(std::move(*image));
  }

  // 12.3. Programs at base 0: only their lengths are kept.
  preliminary.program_lengths.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // The symbol addresses and the base are provisional, so these bytes cannot be used as the
    // tile's code. The length is worth keeping because the second pass insists on the same one.
    const auto program = emit(i, preliminary.image(i).symbols, 0);
    if (!program) return std::unexpected(program.error());
    const auto length = length_of(program->size());
    if (!length) return std::unexpected(length.error());
    preliminary.program_lengths.push_back(*length);
  }
  return preliminary;
}

std::expected<LinkedTiles, RuntimeError> link_and_emit_final(const nuv_compiler::Schedule& schedule,
                                                             const PackagingPlan& plan,
                                                             KernelObjects objects,
                                                             const ProgramEmitter& emit,
                                                             const PreliminaryTiles& preliminary) {
  const std::span<const LoweredTileProgram> programs = plan.programs();
  const std::size_t tiles = programs.size();

  // 12.4. Placement of the image and the program.
  LinkedTiles linked;
  std::vector<std::uint32_t> image_bases;
  image_bases.reserve(tiles);
  linked.program_bases.reserve(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    const std::uint16_t tile = programs[i].tile;
    const auto image_size = length_of(preliminary.image(i).bytes.size());
    if (!image_size) return std::unexpected(image_size.error());
    const PlannedTile& planned = plan.tiles[i];
    // A copy, because the template records are appended to it and the plan is const.
    std::vector<AddressRange> reserved = planned.host_runtime_ranges;
    reserved.insert(reserved.end(), planned.template_record_ranges.begin(),
                    planned.template_record_ranges.end());
    // Placement works with the first pass's sizes, as the final image and program do not exist
    // yet. The size checks in the later steps make sure the space found here still fits.
    const auto bases = executable_region_bases_for_tile(planned.allocation_ranges, tile,
                                                        planned.exchange_plans.end, *image_size,
                                                        preliminary.program_lengths[i], reserved);
    if (!bases) return std::unexpected(bases.error());
    image_bases.push_back(bases->image_base);
    linked.program_bases.push_back(bases->program_base);
  }

  // 12.5. Final links, one per distinct (base, list).
  std::map<std::pair<std::uint32_t, std::size_t>, std::size_t> final_indexes;
  linked.tile_images.reserve(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    const std::size_t list = preliminary.tile_lists[i];
    // The list index is part of the key because two tiles may get the same base with different
    // symbols. Tiles at (A, list 0), (A, list 1) and (A, list 0) cause two links and get the image
    // indexes 0, 1, 0.
    const auto [it, added] =
        final_indexes.try_emplace({image_bases[i], list}, linked.images.size());
    if (added) {
      auto image = link_at(objects, image_bases[i], preliminary.lists[list]);
      if (!image) return std::unexpected(std::move(image.error()));
      // A larger image could run into whatever was placed behind it. Only the size is compared,
      // since the contents may well differ at another base.
      if (image->bytes.size() != preliminary.images[list].bytes.size()) {
        return fail("linked image size changed after executable placement");
      }
      linked.images.push_back(std::move(*image));
    }
    linked.tile_images.push_back(it->second);
  }
  linked.preliminary_links = preliminary.images.size();

  // 12.6. The largest program, for the log.
  log_largest_program(plan, linked, preliminary.program_lengths);

  // 12.7. Final programs.
  linked.programs.reserve(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    // Every tile is emitted separately even where images are shared, since the program depends on
    // its own steps and base as well as on the symbols.
    auto program = emit(i, linked.image(i).symbols, linked.program_bases[i]);
    if (!program) return std::unexpected(std::move(program.error()));
    if (program->size() != preliminary.program_lengths[i]) {
      return fail("generated program size changed after executable placement");
    }
    linked.programs.push_back(std::move(*program));
  }

  // 12.8. The overlap audit. Placement keeps code below the window end, so no range wraps.
  std::vector<std::vector<AddressRange>> runtime_ranges(schedule.tile_count);
  // `runtime_ranges` is indexed by logical tile and not by position, because allocations name
  // logical tiles. A tile without a program keeps an empty list.
  for (std::size_t i = 0; i < tiles; ++i) {
    const nuv_elf::LinkedImage& image = linked.image(i);
    const std::uint32_t program_base = linked.program_bases[i];
    // The sum is formed in 64 bits and then limited, so the casts to 32 bits below lose nothing.
    // Base 0xFFFFFF00 with 0x100 bytes ends at 0x100000000 and is refused, as that end does not
    // fit.
    const auto program_end =
        nuv_platform::checked_add<std::uint64_t>(program_base, linked.programs[i].size());
    if (!program_end || *program_end > 0xFFFFFFFF) {
      return fail("generated tile program address overflow");
    }
    const auto image_end = nuv_platform::checked_add<std::uint64_t>(image.base, image.bytes.size());
    if (!image_end || *image_end > 0xFFFFFFFF) return fail("linked image address overflow");
    runtime_ranges.at(programs[i].tile) = tile_runtime_ranges(
        {image.base, static_cast<std::uint32_t>(*image_end)},
        {program_base, static_cast<std::uint32_t>(*program_end)}, plan.tiles[i].exchange_plans.end,
        plan.tiles[i].host_runtime_ranges, plan.tiles[i].template_record_ranges);
  }
  // Runs after the final programs exist, since the ranges use their real sizes and bases. An
  // overlap discards the whole result.
  if (auto audited = audit_runtime_overlaps(schedule.allocations, runtime_ranges); !audited) {
    return std::unexpected(std::move(audited.error()));
  }
  return linked;
}

// The same `emit` is used by both passes and must return programs of equal length for a tile
// whatever the symbol addresses and base are; otherwise the second pass fails. An error in the
// first pass returns before anything is placed.
std::expected<LinkedTiles, RuntimeError> link_and_emit_tiles(const nuv_compiler::Schedule& schedule,
                                                             const PackagingPlan& plan,
                                                             KernelObjects objects,
                                                             const ProgramEmitter& emit) {
  const auto preliminary = link_and_emit_preliminary(plan, objects, emit);
  if (!preliminary) return std::unexpected(preliminary.error());
  return link_and_emit_final(schedule, plan, objects, emit, *preliminary);
}

}  // namespace nuv_runtime
