#pragma once
// Packaging: a compiled graph and the built kernel objects become one validated application
// that the host run loads onto the 1472 tiles.
//
// One synchronous pass, each step over every tile before the next: lower the schedule into one
// program per tile, store each tile's exchange rows, lay out the host exchange and each tile's
// host objects and worker block around the compiler's tensors, place the template records, link
// and emit each tile's code in two passes (tile_linking.hpp), and assemble and validate the
// application (application_assembly.hpp). Nothing survives a call but the application; the first
// failure ends it with an error and no application.
//
// Tiles never interact after lowering: every per-tile list below is indexed by the program's
// position, which is its logical tile.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// The block's virtual place right after the host plans' end. "static host runtime address
// overflow" when it would end past 32 bits.
std::expected<WorkerBlock, RuntimeError> worker_block_after(std::uint32_t host_plans_end);

// What packaging knows of every tile before it links: the working lists, one entry per tile
// program. Borrows the graph's schedule (through the lowered programs) and the caller's
// pre-lowered programs and profile codes.
struct PackagingLists {
  nuv_exchange::Topology topology;
  std::vector<nuv_compiler::LoweredTileProgram> lowered;  // when packaging lowered them itself
  std::span<const nuv_compiler::LoweredTileProgram> pre_lowered;
  bool uses_pre_lowered = false;
  std::span<const static_codegen::ProfileCode> profile_code;  // one per tile, or none
  std::vector<AllocationRanges> allocation_ranges;
  std::size_t exchange_count = 0;  // exchange steps of every program
  std::vector<TileExchangePlans> exchange_plans;
  std::vector<StaticHostTransfer> host_transfers;  // the inputs, then the outputs
  std::size_t input_count = 0;
  nuv_package::HostExchange protocol;
  std::vector<TileHostPlans> host_plans;                       // relocated: final addresses
  std::vector<std::vector<AddressRange>> host_runtime_ranges;  // ascending
  std::vector<std::uint32_t> worker_sync_addresses;
  std::vector<std::uint32_t> completion_addresses;
  std::vector<std::vector<AddressRange>> template_record_ranges;  // in placement order

  std::span<const nuv_compiler::LoweredTileProgram> programs() const {
    return uses_pre_lowered ? pre_lowered : std::span(lowered);
  }
  std::span<const StaticHostTransfer> input_transfers() const {
    return std::span(host_transfers).first(input_count);
  }
  std::span<const StaticHostTransfer> output_transfers() const {
    return std::span(host_transfers).subspan(input_count);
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

// Steps 1 to 11: every working list, ready for linking. `lowered_programs`, when given, stands
// for lowering: one program per logical tile, in logical order.
std::expected<PackagingLists, RuntimeError> plan_packaging(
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
