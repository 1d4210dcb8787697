#pragma once
// Packaging: a compiled graph and the built kernel objects become one validated application
// that the host run loads onto the 1472 tiles.
//
// One synchronous pass in thirteen steps, numbered alike wherever a comment names one. The
// whole-card steps: 1 topology, 2 programs (lowered here or the caller's), 3 allocation ranges,
// 4 exchange count, 6 host layout, 7 host transfers, 10 the largest record set (a log event
// only). The per-tile steps, each over every tile before the next begins, so that the first
// failure in step order ends packaging: 5 exchange plans, 8 host plans, 9 host packing with the
// worker block, 11 template records. Then 12 linking and emission in two passes
// (tile_linking.hpp) and 13 assembly and validation (application_assembly.hpp, sub-steps 13.1
// to 13.5). Nothing survives a call but the application; the first failure ends it with an error
// and no application.
//
// Tiles never interact after lowering: each tile's plan is a record of its own, at the
// program's position, which is its logical tile. A per-tile step's error is passed on as the
// step gave it; the tile it failed on goes to the debug log.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/host_layout.hpp"
#include "nuv_runtime/packaging/host_plans.hpp"
#include "nuv_runtime/packaging/setzi_patches.hpp"
#include "nuv_runtime/packaging/static_codegen/profile_code.hpp"
#include "nuv_runtime/packaging/static_template_region.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"

namespace nuv_runtime {

// The kernel objects, one relocatable object per buffer, in the order they were built; one of
// them is the static runtime. Every link takes the whole list.
using KernelObjects = std::span<const std::vector<std::uint8_t>>;

// The worker block every tile gets among its host objects: the workers' sync area
// (kWorkerSyncBytes), their seven areas, then the completion word on its own 64-byte line.
inline constexpr std::uint32_t kWorkerAreasBytes = 7 * 256;
inline constexpr std::uint32_t kCompletionAlignment = 64;

struct WorkerBlock {
  std::uint32_t sync = 0;        // block start: the sync area
  std::uint32_t completion = 0;  // the completion word
  std::uint32_t end = 0;         // just past the completion word
  friend bool operator==(const WorkerBlock&, const WorkerBlock&) = default;
};

// Logs, at debug level, the step ("exchange plans", "host plans", ...) and the logical tile of a
// per-tile failure: the step's error names no tile and is passed on unchanged, so a reader finds
// the tile here.
void log_tile_step_failure(std::string_view step, std::uint16_t logical_tile);

// The block's virtual place right after the host plans' end. "static host runtime address
// overflow" when it would end past 32 bits.
std::expected<WorkerBlock, RuntimeError> worker_block_after(std::uint32_t host_plans_end);

// What packaging plans for one tile program before linking. Filled step by step: the exchange
// plans in step 5, the host plans in step 8, their packing and the worker block in step 9 and
// the template records in step 11.
struct PlannedTile {
  AllocationRanges allocation_ranges;                // the schedule's tensors on the tile
  TileExchangePlans exchange_plans;                  // record addresses final after step 11
  TileHostPlans host_plans;                          // relocated in step 9: final addresses
  std::vector<AddressRange> host_runtime_ranges;     // ascending
  WorkerBlock worker;                                // packed
  std::vector<AddressRange> template_record_ranges;  // in placement order
};

// Everything packaging plans before linking: the whole-card facts, and one planned tile per
// tile program, at the program's index, which is its logical tile. Borrows the graph's schedule
// (through the programs) and the caller's pre-lowered programs and profile codes.
struct PackagingPlan {
  nuv_exchange::Topology topology;
  // The programs lowered here, or the caller's.
  std::variant<std::vector<nuv_compiler::LoweredTileProgram>,
               std::span<const nuv_compiler::LoweredTileProgram>>
      program_source;
  std::span<const static_codegen::ProfileCode> profile_code;  // one per tile, or none
  std::size_t exchange_count = 0;                             // exchange steps of every program
  std::vector<StaticHostTransfer> host_transfers;             // the inputs, then the outputs
  std::size_t input_count = 0;
  nuv_package::HostExchange protocol;
  std::vector<PlannedTile> tiles;  // one per program

  std::span<const nuv_compiler::LoweredTileProgram> programs() const {
    return std::visit(
        [](const auto& programs) {
          return std::span<const nuv_compiler::LoweredTileProgram>(programs);
        },
        program_source);
  }
};

// Step 9 on one tile: appends the worker block to the host plans' ordinary objects, packs the
// ordinary objects out of the interleaved region and then the data objects anywhere, moves every
// address of the plans to its packed place and sets their start and end. Returns the tile's
// host runtime ranges (ascending) and its packed worker block.
struct PackedHostObjects {
  std::vector<AddressRange> ranges;
  WorkerBlock worker;
};
std::expected<PackedHostObjects, RuntimeError> pack_host_objects(const AllocationRanges& ranges,
                                                                 std::uint16_t tile,
                                                                 std::uint32_t plan_end,
                                                                 TileHostPlans& plans);

// Step 11 on one tile: gives every template record its place, first fit around the tensors, the
// plan region, the host runtime ranges and the records placed before it. A record without words
// takes no room and the address 0x4C000. Returns the placed ranges in placement order.
std::expected<std::vector<AddressRange>, RuntimeError> place_template_records(
    const AllocationRanges& ranges, std::uint16_t tile, std::uint32_t plan_end,
    std::span<const AddressRange> host_runtime_ranges,
    std::span<static_codegen::StaticTemplatePlan> templates);

// Steps 1 to 11: the plan of every tile, ready for linking. `lowered_programs`, when given, stands
// for lowering: one program per logical tile, in logical order.
std::expected<PackagingPlan, RuntimeError> plan_packaging(
    const ExecutableGraph& graph, std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::span<const nuv_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions);

// The whole pipeline. `profile_code` is empty or has one entry per tile program.
std::expected<nuv_package::Application, RuntimeError> package_graph_impl(
    const ExecutableGraph& graph, KernelObjects objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::span<const nuv_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions);

// Without profiling, lowering the schedule here, and without templates (the MAP-only road).
std::expected<nuv_package::Application, RuntimeError> package_graph(const ExecutableGraph& graph,
                                                                    KernelObjects objects);

// As package_graph, with each region's code emitted once per tile as a shared template.
std::expected<nuv_package::Application, RuntimeError> package_graph_with_templates(
    const ExecutableGraph& graph, KernelObjects objects,
    std::span<const StaticTemplateRegion> templates);

}  // namespace nuv_runtime
