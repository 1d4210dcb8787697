/*
 * Turns a compiled graph into a packaged application by first planning where a tile's runtime
 * objects go in its memory, then linking and assembling from that plan. Planning is a fixed
 * sequence that fills one PackagingPlan: the end of a tile's exchange plans bounds its host plans,
 * host objects are laid out at virtual addresses and then packed into final ones, and template
 * records go in last, around the packed host ranges. Entry i of the programs and of the planned
 * tiles stands for logical tile i throughout. Failures travel back as RuntimeError values, while
 * internal_fault marks arithmetic that earlier steps should have ruled out.
 */
#include "nuv_runtime/packaging/packaging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nuv_exchange/host_packets.hpp"
#include "nuv_runtime/packaging/application_assembly.hpp"
#include "nuv_runtime/packaging/tile_linking.hpp"
#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_runtime {

namespace {

constexpr const char* kTarget = "nuv_runtime";

using nuv_compiler::LoweredTileProgram;
using nuv_platform::log::Field;
using nuv_platform::log::hex_field;

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

// Addresses are printed in decimal: {16, 32} and {64, 72} give "[(16, 32), (64, 72)]", and no
// ranges give "[]".
std::string render_ranges(std::span<const AddressRange> ranges) {
  std::string text = "[";
  for (const AddressRange& range : ranges) {
    // The text starts as the one-character bracket, so a longer text means a range is already
    // written and needs a separator.
    if (text.size() > 1) text += ", ";
    text += fmt::format("({}, {})", range.start, range.end);
  }
  return text + "]";
}

// Step 2: the caller's programs must be the ones lowering would give, one per logical tile.
std::expected<void, RuntimeError> check_pre_lowered(std::span<const LoweredTileProgram> programs,
                                                    std::size_t tile_count) {
  bool matches = programs.size() == tile_count;
  // Position must equal tile number because planning later uses i both to index the programs and
  // to pick the tile's other data. The loop stops at the first mismatch, and a wrong count skips
  // it entirely.
  for (std::size_t i = 0; matches && i < programs.size(); ++i) matches = programs[i].tile == i;
  if (!matches) return fail("pre-lowered programs do not match the schedule's tiles");
  return {};
}

void log_min_max(const char* message, const char* minimum_name, const char* maximum_name,
                 std::span<const std::uint32_t> values) {
  // For an empty span both iterators are the end iterator, so they may be dereferenced only behind
  // the empty checks below; the log then shows kExchangePlanBase for both ends.
  const auto [minimum, maximum] = std::ranges::minmax_element(values);
  const std::uint32_t low = values.empty() ? kExchangePlanBase : *minimum;
  const std::uint32_t high = values.empty() ? kExchangePlanBase : *maximum;
  NUV_DEBUG(kTarget, message, hex_field(minimum_name, low), hex_field(maximum_name, high));
}

// Step 7: every transfer's tile must have an exchange-request tile.
std::expected<void, RuntimeError> check_host_transfers(
    std::span<const StaticHostTransfer> transfers) {
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const StaticHostTransfer& transfer = transfers[index];
    // The lookup serves as the check itself; its result is otherwise used just for the log. The
    // first transfer whose tile has no hierarchy ends the loop, so the transfers before it are
    // already logged when the error is returned.
    const auto hierarchy = nuv_exchange::host_hierarchy(transfer.physical_tile);
    if (!hierarchy) return std::unexpected(RuntimeError(hierarchy.error()));
    NUV_DEBUG(
        kTarget, "planned static host transfer", nuv_platform::log::field("index", index),
        nuv_platform::log::debug_field("direction", std::string(debug_text(transfer.direction))),
        nuv_platform::log::field("physical_tile", transfer.physical_tile),
        nuv_platform::log::field("xreq_physical_tile", hierarchy->xreq_physical_tile),
        hex_field("tile_address", transfer.tile_address),
        hex_field("host_offset", transfer.host_offset),
        nuv_platform::log::field("bytes", transfer.bytes),
        nuv_platform::log::debug_field("copy_destination",
                                       transfer.copy_destination
                                           ? fmt::format("Some(0x{:x})", *transfer.copy_destination)
                                           : std::string("None")));
  }
  return {};
}

void log_packed_host_runtime(const PackedHostObjects& packed, const TileHostPlans& plans,
                             std::size_t transfer_count) {
  // Leaves before the range text and the field list are built, since they have no use when the
  // level is off.
  if (!nuv_platform::log::enabled(nuv_platform::log::Level::Info, kTarget)) return;
  std::vector<Field> fields = {
      nuv_platform::log::debug_field("ranges", render_ranges(packed.ranges))};
  // Index 0 stands for the first transfer, so it is asked for only when there is one. The packet
  // and run table are optional even then, and their fields are left out when absent. The addresses
  // are final ones, because the call comes after packing has relocated the plans.
  if (transfer_count > 0) {
    fields.push_back(hex_field("first_plan", plans.address(0)));
    if (const auto copy = plans.packet_copy(0))
      fields.push_back(hex_field("first_packet", copy->source));
    if (const auto table = plans.run_table(0))
      fields.push_back(hex_field("first_run_table", *table));
  }
  fields.push_back(hex_field("run_state", plans.run_state));
  fields.push_back(hex_field("worker_sync", packed.worker.sync));
  fields.push_back(hex_field("completion", packed.worker.completion));
  nuv_platform::log::emit(nuv_platform::log::Level::Info, kTarget, "packed segmented host runtime",
                          fields);
}

// Step 10, a log event only: the template plan with the most record words over all tiles.
void log_largest_record_set(std::span<const PlannedTile> tiles,
                            std::span<const LoweredTileProgram> programs) {
  if (!nuv_platform::log::enabled(nuv_platform::log::Level::Info, kTarget)) return;
  const static_codegen::StaticTemplatePlan* largest = nullptr;
  std::uint16_t largest_tile = 0;
  std::size_t largest_words = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    for (const static_codegen::StaticTemplatePlan& plan : tiles[i].exchange_plans.templates) {
      std::size_t words = 0;
      for (const static_codegen::StaticTemplateRecord& record : plan.records) {
        words += record.size();
      }
      // A tie goes to the later plan: word counts of 12, 40 and 40 select the third. The null test
      // lets the first plan be taken whatever its size.
      if (largest == nullptr || words >= largest_words) {
        largest = &plan;
        largest_tile = programs[i].tile;
        largest_words = words;
      }
    }
  }
  if (largest == nullptr) return;
  // Compared word by word for the largest set only: every tile's would cost more than its
  // planning.
  std::size_t largest_changed = 0;
  // Starts at the second record, so a plan with fewer than two records reports zero changes.
  // Records {1, 2, 3}, {1, 5, 3} and {1, 5, 4, 9} give 1 + 1 = 2: words past the shorter record of
  // a pair are not counted.
  for (std::size_t r = 1; r < largest->records.size(); ++r) {
    const auto& before = largest->records[r - 1];
    const auto& record = largest->records[r];
    const std::size_t shorter = std::min(before.size(), record.size());
    for (std::size_t w = 0; w < shorter; ++w) {
      largest_changed += before[w] != record[w] ? 1 : 0;
    }
  }
  NUV_INFO(kTarget, "largest static template record set",
           nuv_platform::log::field("logical_tile", largest_tile),
           nuv_platform::log::field("template", largest->name),
           nuv_platform::log::field("instances", largest->records.size()),
           nuv_platform::log::field("record_words", largest_words),
           nuv_platform::log::field("adjacent_changed_words", largest_changed));
}

}  // namespace

// Records the tile as a debug event just before the caller returns the step's own error, which is
// passed on unchanged.
void log_tile_step_failure(std::string_view step, std::uint16_t logical_tile) {
  NUV_DEBUG(kTarget, "packaging step failed on a tile", nuv_platform::log::field("step", step),
            nuv_platform::log::field("logical_tile", logical_tile));
}

// Lays out the block as the sync words and worker areas, starting at a multiple of 8, followed by
// a 4-byte completion word at its own alignment; the returned end is exclusive. A host plan end of
// 0x1003 puts sync at 0x1008. The result is still virtual when the input is.
std::expected<WorkerBlock, RuntimeError> worker_block_after(std::uint32_t host_plans_end) {
  // Host plans end far below 2^32: past it, the arithmetic before the end is a fault of ours.
  const std::uint32_t sync = align_up(host_plans_end, 8);
  const auto areas_end =
      nuv_platform::checked_add<std::uint32_t>(sync, kWorkerSyncBytes + kWorkerAreasBytes);
  if (!areas_end) internal_fault("worker block past 32 bits");
  const std::uint32_t completion = align_up(*areas_end, kCompletionAlignment);
  const auto end = nuv_platform::checked_add<std::uint32_t>(completion, 4);
  if (!end) return fail("static host runtime address overflow");
  return WorkerBlock{sync, completion, *end};
}

// Moves one tile's host objects from virtual to final addresses and rewrites `plans` to match. It
// must run once per set of plans, while plans.end is still the virtual end: it appends the worker
// block to the ordinary objects, relocates the plans in place and finally overwrites their bounds.
std::expected<PackedHostObjects, RuntimeError> pack_host_objects(const AllocationRanges& ranges,
                                                                 std::uint16_t tile,
                                                                 std::uint32_t plan_end,
                                                                 TileHostPlans& plans) {
  const auto virtual_block = worker_block_after(plans.end);
  if (!virtual_block) return std::unexpected(virtual_block.error());
  // The worker block has to join the ordinary objects before they are packed; that is what gives
  // it room on the tile and gives its sync address the relocation looked up further down.
  plans.ordinary_objects.push_back({virtual_block->sync, virtual_block->end});

  auto ordinary =
      pack_data_objects_for_tile(ranges, tile, plan_end, plans.ordinary_objects, false, {});
  if (!ordinary) return std::unexpected(std::move(ordinary.error()));
  // Data objects are packed second and are handed the ranges the ordinary objects settled on, so
  // that the two groups can be kept apart.
  auto data = pack_data_objects_for_tile(ranges, tile, plan_end, plans.data_objects, true,
                                         ordinary->merged);
  if (!data) return std::unexpected(std::move(data.error()));

  std::map<std::uint32_t, std::uint32_t> relocations = std::move(ordinary->relocations);
  // std::map::merge keeps the existing entry when a key is in both maps, so an ordinary object's
  // relocation wins over a data object's.
  relocations.merge(data->relocations);
  PackedHostObjects packed;
  packed.ranges = std::move(ordinary->merged);
  packed.ranges.insert(packed.ranges.end(), data->merged.begin(), data->merged.end());
  // Two separately packed groups were just concatenated; sorting makes the front range the one
  // that supplies plans.start below.
  std::ranges::sort(packed.ranges);

  if (auto moved = relocate_tile_host_plans(plans, relocations); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  const auto sync = relocate(relocations, virtual_block->sync);
  if (!sync) return std::unexpected(sync.error());
  // The packed block lies inside the tile window, so its words do too.
  const std::uint32_t offset = virtual_block->completion - virtual_block->sync;
  // The block moves as one piece, so the completion word keeps its distance from sync. With
  // virtual sync 0x9000 and completion 0x9140, a sync relocated to 0x5200 gives completion 0x5340
  // and end 0x5344. The bound subtracts 4 so that the whole word fits in the window.
  const auto completion = nuv_platform::checked_add(*sync, offset);
  if (!completion || *completion > kTileMemoryEnd - 4) {
    internal_fault("packed worker block past the tile window");
  }
  packed.worker = {*sync, *completion, *completion + 4};

  // From here the bounds describe the packed objects, as one span that may include gaps between
  // ranges, or 0 and 0 when nothing was packed. The end is a maximum over the ranges, so it does
  // not depend on the last one to start also being the last to end.
  plans.start = 0;
  plans.end = 0;
  if (!packed.ranges.empty()) {
    plans.start = packed.ranges.front().start;
    plans.end = std::ranges::max(packed.ranges, {}, &AddressRange::end).end;
  }
  return packed;
}

// Places records one after another, in template and record order, and writes their addresses into
// the plans. `reserved` starts as the host ranges and grows with each placed record, so a later
// search takes the earlier records into account. Each record_addresses must already have an entry
// per record, as at() throws otherwise. The returned ranges are in placement order, not sorted by
// address.
std::expected<std::vector<AddressRange>, RuntimeError> place_template_records(
    const AllocationRanges& ranges, std::uint16_t tile, std::uint32_t plan_end,
    std::span<const AddressRange> host_runtime_ranges,
    std::span<static_codegen::StaticTemplatePlan> templates) {
  std::vector<AddressRange> reserved(host_runtime_ranges.begin(), host_runtime_ranges.end());
  const std::size_t host_count = reserved.size();
  for (static_codegen::StaticTemplatePlan& plan : templates) {
    for (std::size_t r = 0; r < plan.records.size(); ++r) {
      const auto bytes = static_codegen::record_bytes(plan.records[r]);
      if (!bytes) return std::unexpected(bytes.error());
      // An empty record needs no memory: it gets the base address as a filler and adds no range,
      // so it takes no space from later records.
      if (*bytes == 0) {
        plan.record_addresses.at(r) = kTileMemoryBase;
        continue;
      }
      const auto address = data_region_base_for_tile(ranges, tile, plan_end, *bytes,
                                                     static_codegen::kRecordAlignment, reserved);
      if (!address) return std::unexpected(address.error());
      const auto end = nuv_platform::checked_add(*address, *bytes);
      if (!end) return fail("static template record address overflow");
      reserved.push_back({*address, *end});
      plan.record_addresses.at(r) = *address;
    }
  }
  // The host ranges were needed just for the search and the caller already holds them, so the
  // prefix is dropped and the records' own ranges remain.
  reserved.erase(reserved.begin(), reserved.begin() + static_cast<std::ptrdiff_t>(host_count));
  return reserved;
}

std::expected<PackagingPlan, RuntimeError> plan_packaging(
    const ExecutableGraph& graph, std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::span<const LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions) {
  const nuv_compiler::Schedule& schedule = graph.schedule;
  PackagingPlan plan;

  // 1. Topology.
  plan.topology = nuv_exchange::Topology::k350();
  if (schedule.tile_count != plan.topology.tile_count()) {
    return fail("the direct K350 runtime requires a schedule for every discovered tile");
  }

  // 2. Programs.
  if (lowered_programs) {
    if (auto checked = check_pre_lowered(*lowered_programs, schedule.tile_count); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // Stores a view, not a copy, so the caller's programs must outlive the plan. In the other
    // branch the plan owns the programs it lowered.
    plan.program_source = *lowered_programs;
  } else {
    auto lowered = nuv_compiler::lower_tile_programs(schedule, plan.topology);
    if (!lowered) return std::unexpected(RuntimeError(std::move(lowered.error())));
    plan.program_source = std::move(*lowered);
  }
  // This view points into plan.program_source, so the source must not be replaced while the steps
  // below run.
  const std::span<const LoweredTileProgram> programs = plan.programs();
  // Profile code is either absent or has one entry per tile; anything between is rejected before a
  // step can index it by tile.
  if (!profile_code.empty() && profile_code.size() != programs.size()) {
    return fail("profile layout tile count differs from schedule");
  }
  plan.profile_code = profile_code;
  plan.tiles.resize(programs.size());
  std::span<PlannedTile> tiles = plan.tiles;

  // 3. Allocation ranges. Program i is logical tile i (step 2), so each tile takes its own.
  auto ranges = allocation_ranges_by_tile(schedule);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  for (std::size_t i = 0; i < programs.size(); ++i) {
    tiles[i].allocation_ranges = std::move(ranges->at(programs[i].tile));
  }

  // 4. Exchange count: every tile launches every exchange.
  plan.exchange_count = programs.empty() ? 0 : programs.front().steps.exchange_count();
  for (const LoweredTileProgram& program : programs) {
    if (program.steps.exchange_count() != plan.exchange_count) {
      return fail("per-tile programs disagree on exchange launch count");
    }
  }

  // 5. Exchange plans.
  std::vector<std::uint32_t> plan_ends;
  plan_ends.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto exchange = plan_tile_exchange_plans(programs[i], template_regions, profile_code);
    if (!exchange) {
      log_tile_step_failure("exchange plans", programs[i].tile);
      return std::unexpected(std::move(exchange.error()));
    }
    // The end is noted before the plans are moved into the tile, where host planning, host packing
    // and record placement read it again.
    plan_ends.push_back(exchange->end);
    tiles[i].exchange_plans = std::move(*exchange);
  }
  log_min_max("deduplicated device exchange plans", "minimum_plan_end", "maximum_plan_end",
              plan_ends);

  // 6 and 7. Host layout and host transfers.
  auto host = build_static_host_layout(graph);
  if (!host) return std::unexpected(std::move(host.error()));
  // Taken before the inputs are moved out and the outputs appended, since it marks the border in
  // the joined list: with 3 inputs and 2 outputs, indices 0 to 2 are inputs and 3 to 4 outputs.
  plan.input_count = host->inputs.size();
  plan.host_transfers = std::move(host->inputs);
  plan.host_transfers.insert(plan.host_transfers.end(), host->outputs.begin(), host->outputs.end());
  plan.protocol = std::move(host->protocol);
  if (auto checked = check_host_transfers(plan.host_transfers); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // 8. Host plans, at virtual addresses.
  const auto index = index_host_phases(plan.host_transfers);
  if (!index) return std::unexpected(index.error());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto host_plans =
        plan_tile_host_plans(programs[i].tile, tiles[i].exchange_plans.end, plan.topology,
                             plan.host_transfers, plan.input_count, *index);
    if (!host_plans) {
      log_tile_step_failure("host plans", programs[i].tile);
      return std::unexpected(std::move(host_plans.error()));
    }
    tiles[i].host_plans = std::move(*host_plans);
  }

  // 9. Host packing.
  std::vector<std::uint32_t> host_ends;
  host_ends.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    PlannedTile& tile = tiles[i];
    const std::uint16_t logical = programs[i].tile;
    auto packed = pack_host_objects(tile.allocation_ranges, logical, tile.exchange_plans.end,
                                    tile.host_plans);
    if (!packed) return std::unexpected(std::move(packed.error()));
    // Logical tile 0 serves as the sample, which keeps this to one event per plan. It must come
    // before the ranges are moved out of `packed`.
    if (logical == 0) log_packed_host_runtime(*packed, tile.host_plans, plan.host_transfers.size());
    tile.host_runtime_ranges = std::move(packed->ranges);
    tile.worker = packed->worker;
    // Packing has replaced host_plans.end by now, so this collects packed ends, not virtual ones.
    host_ends.push_back(tile.host_plans.end);
  }
  log_min_max("packed host exchange plans", "minimum_end", "maximum_end", host_ends);

  // 10. The largest record set, for the log.
  log_largest_record_set(tiles, programs);

  // 11. Template records.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    PlannedTile& tile = tiles[i];
    // Needs the host ranges from step 9, and writes the chosen addresses into the tile's own
    // templates in place.
    auto records =
        place_template_records(tile.allocation_ranges, programs[i].tile, tile.exchange_plans.end,
                               tile.host_runtime_ranges, tile.exchange_plans.templates);
    if (!records) return std::unexpected(std::move(records.error()));
    tile.template_record_ranges = std::move(*records);
  }
  return plan;
}

// Runs planning, linking and assembly in that order and returns the first error. The plan stays in
// this frame because the emitter and the assembly both work from it.
std::expected<nuv_package::Application, RuntimeError> package_graph_impl(
    const ExecutableGraph& graph, KernelObjects objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::span<const LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions) {
  auto plan = plan_packaging(graph, profile_code, lowered_programs, template_regions);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto linked = link_and_emit_tiles(graph.schedule, *plan, objects, program_emitter(*plan));
  if (!linked) return std::unexpected(std::move(linked.error()));
  // Assembly needs no step of the programs, only their tiles: the steps this lowering made (at
  // full size its largest holding, hundreds of megabytes) go before the images are assembled.
  if (auto* lowered = std::get_if<std::vector<LoweredTileProgram>>(&plan->program_source)) {
    for (LoweredTileProgram& program : *lowered) program.steps = {};
  }
  return assemble_application(graph, *plan, std::move(*linked));
}

// The plain route: no profile code, no template regions, and no programs supplied, so planning
// lowers the schedule itself.
std::expected<nuv_package::Application, RuntimeError> package_graph(const ExecutableGraph& graph,
                                                                    KernelObjects objects) {
  return package_graph_impl(graph, objects, {}, std::nullopt, {});
}

// Differs from package_graph only in passing template regions on to exchange planning; the
// programs are still lowered here.
std::expected<nuv_package::Application, RuntimeError> package_graph_with_templates(
    const ExecutableGraph& graph, KernelObjects objects,
    std::span<const StaticTemplateRegion> templates) {
  return package_graph_impl(graph, objects, {}, std::nullopt, templates);
}

}  // namespace nuv_runtime
