// Where a tile's memory goes as encoder layers are added: the program's own encoder road is
// planned for each layer count (patch embedding, layers, host tensors, one template region over
// the layers), lowered, and the runtime's static data of the chosen tiles is laid out as
// packaging lays it out, kind by kind, without the kernel build:
//   tensors   the union of every allocation on the tile, whatever its lifetime ("resident": the
//             part that stays to the end), as packaging counts them
//   rows      the exchange-plan region from 0x58000: the tile's distinct stored rows, and how many
//             of its bytes lie over tensors
//   host      the packed host objects: phase blocks, packet words, descriptor tables, run state,
//             worker block; "phases" counts the host phases the tile takes part in
//   records   the template records of all instances; in brackets the largest one, and how many
//             words of the first instance's record have the same value in every instance
//   program   the generated program (its length does not depend on addresses)
//   left      window bytes outside the fixed reserved ranges and all of the above, the room
//             left for the support image (code goes on whole kCodeGranule granules)
//
//   bench_siglip_tile_memory [layer counts, default 1,2,14,27] [tiles..., default 0]
//
// The checkpoint is <build>/fixtures/siglip-so400m (bench_siglip_layers generates it) unless
// NUV_SIGLIP_MODEL names another (and NUV_SIGLIP_REFERENCE its reference file); the program's
// planning checks each layer count against it. Times are wall time; memory is the process's peak.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "nuv_runtime/packaging/static_codegen/tile_program.hpp"
#include "nuv_runtime/packaging/tile_linking.hpp"
#include "platform/process_usage.hpp"
#include "program.hpp"
#include "support/bench_support.hpp"

namespace {

namespace e2e = nuv_siglip_patch_e2e;
using nuv_bench::value_or_exit;
using nuv_runtime::AddressRange;

// Bytes covered by the ranges, each byte once.
std::uint64_t covered_bytes(std::vector<AddressRange> ranges) {
  std::ranges::sort(ranges);
  std::uint64_t total = 0;
  std::uint32_t reached = 0;
  for (const AddressRange& range : ranges) {
    const std::uint32_t start = std::max(range.start, reached);
    if (range.end > start) total += range.end - start;
    reached = std::max(reached, range.end);
  }
  return total;
}

constexpr const char* kUsage =
    "usage: bench_siglip_tile_memory [layer counts, comma-separated] [tiles below 1472...]";

std::size_t number(std::string_view text, std::size_t limit) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value >= limit) {
    nuv_bench::fail(kUsage);
  }
  return value;
}

std::vector<std::size_t> numbers(std::string_view text) {
  std::vector<std::size_t> values;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    values.push_back(number(text.substr(at, comma - at), std::numeric_limits<std::size_t>::max()));
    at = comma + 1;
  }
  return values;
}

struct Planned {
  nuv_runtime::ExecutableGraph graph;
  std::vector<nuv_runtime::StaticTemplateRegion> templates;
};

Planned plan(const e2e::Inputs& inputs, std::size_t layers) {
  setenv("NUV_SIGLIP_LAYER_COUNT", std::to_string(layers).c_str(), 1);
  auto planned = e2e::plan_encoder(inputs);
  if (!planned) nuv_bench::fail(e2e::stop_text(planned.error().where, planned.error().error));
  Planned result;
  result.graph.schedule = std::move(planned->plan.schedule);
  result.graph.host_inputs = std::move(planned->host.bindings);
  result.graph.host_outputs =
      value_or_exit(e2e::encoder_host_outputs(planned->outputs), "host outputs");
  if (planned->layer_phases.size() > 1) {
    result.templates.push_back({"siglip_encoder_layer", std::move(planned->layer_phases)});
  }
  return result;
}

void report_tile(const Planned& planned, std::span<const nuv_compiler::LoweredTileProgram> programs,
                 const std::vector<nuv_runtime::AllocationRanges>& ranges,
                 std::span<const nuv_runtime::StaticHostTransfer> transfers,
                 std::size_t input_count, const nuv_runtime::HostPhaseIndex& index,
                 std::uint16_t tile) {
  using namespace nuv_runtime;
  const auto topology = nuv_exchange::Topology::k350();
  const nuv_compiler::LoweredTileProgram& program = programs[tile];
  std::vector<AddressRange> tensors;
  std::vector<AddressRange> resident;
  for (const nuv_compiler::Allocation& allocation : planned.graph.schedule.allocations) {
    if (allocation.tile != tile) continue;
    tensors.push_back({allocation.address, allocation.end_saturating()});
    if (allocation.live_until == nuv_compiler::kOpenEnd) resident.push_back(tensors.back());
  }
  auto plans = value_or_exit(plan_tile_exchange_plans(program, planned.templates, {}), "rows");
  auto host = value_or_exit(
      plan_tile_host_plans(tile, plans.end, topology, transfers, input_count, index), "host");
  const auto packed =
      value_or_exit(pack_host_objects(ranges[tile], tile, plans.end, host), "host packing");
  std::uint64_t records = 0;
  std::size_t largest_record = 0;
  std::size_t shared_words = 0;  // record words of equal value in every instance
  for (const auto& templated : plans.templates) {
    for (const auto& record : templated.records) {
      records += 4 * record.size();
      largest_record = std::max(largest_record, 4 * record.size());
    }
    const auto& first = templated.records.front();
    for (std::size_t word = 0; word < first.size(); ++word) {
      shared_words += std::ranges::all_of(templated.records, [&](const auto& record) {
        return record.size() == first.size() && record[word] == first[word];
      });
    }
  }

  // Every symbol the program calls at one address: the program's length does not depend on it.
  SymbolTable symbols;
  for (const std::string& name : tile_retained_symbols(program, plans, false)) {
    symbols[name] = 0x60000;
  }
  const ProgramEmissionInputs emission{.programs = programs.subspan(tile, 1),
                                       .exchange_plans = std::span(&plans, 1),
                                       .host_plans = std::span(&host, 1),
                                       .input_transfer_count = input_count,
                                       .transfer_count = transfers.size(),
                                       .profile_codes = {},
                                       .topology = topology};
  const auto emitted = value_or_exit(emit_program(emission, 0, symbols, 0), "program");

  // The plan region is reserved whatever lies there: bytes of it over tensors are a collision.
  std::vector<AddressRange> rows_and_tensors = tensors;
  rows_and_tensors.push_back({kExchangePlanBase, plans.end});
  const std::uint64_t rows_over_tensors =
      covered_bytes(tensors) + (plans.end - kExchangePlanBase) - covered_bytes(rows_and_tensors);
  std::vector<AddressRange> taken = tensors;
  taken.insert(taken.end(), packed.ranges.begin(), packed.ranges.end());
  taken.push_back({kTileMemoryBase, kReservedEnd});
  taken.push_back({kExchangeWindowBase, kExchangeWindowEnd});
  taken.push_back({kExchangePlanBase, plans.end});
  const std::int64_t left = std::int64_t{kTileMemoryEnd - kTileMemoryBase} -
                            static_cast<std::int64_t>(covered_bytes(taken) + records) -
                            static_cast<std::int64_t>(emitted.size());
  fmt::print(
      "  tile {:4}: tensors {:6} (resident {:6}), rows {:6} ({:4} rows, {:6} over tensors), "
      "host {:6} ({:4} phases), "
      "records {:6} ({:4} largest, {:4} words alike), program {:6}, left {:7}\n",
      tile, covered_bytes(tensors), covered_bytes(resident), plans.end - kExchangePlanBase,
      plans.rows.size(), rows_over_tensors, covered_bytes(packed.ranges), host.active_phases.size(),
      records, largest_record, shared_words, emitted.size(), left);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::size_t> counts = numbers(argc > 1 ? argv[1] : "1,2,14,27");
  std::vector<std::uint16_t> tiles;
  for (int i = 2; i < argc; ++i) {
    tiles.push_back(
        static_cast<std::uint16_t>(number(argv[i], nuv_exchange::Topology::k350().tile_count())));
  }
  if (tiles.empty()) tiles.push_back(0);
  const std::string fixture = std::string(NUV_FIXTURES_DIR) + "/siglip-so400m";
  setenv("NUV_SIGLIP_MODEL", fixture.c_str(), 0);
  setenv("NUV_SIGLIP_REFERENCE", (fixture + "/reference-b1.safetensors").c_str(), 0);
  const auto inputs = e2e::open_inputs();
  if (!inputs) nuv_bench::fail(e2e::stop_text(inputs.error().where, inputs.error().error));

  for (const std::size_t layers : counts) {
    auto start = nuv_bench::Clock::now();
    const Planned planned = plan(*inputs, layers);
    const double planning = nuv_bench::seconds_since(start);
    start = nuv_bench::Clock::now();
    const auto topology = nuv_exchange::Topology::k350();
    const auto programs =
        value_or_exit(nuv_compiler::lower_tile_programs(planned.graph.schedule, topology), "lower");
    const auto ranges =
        value_or_exit(nuv_runtime::allocation_ranges_by_tile(planned.graph.schedule), "ranges");
    const auto layout =
        value_or_exit(nuv_runtime::build_static_host_layout(planned.graph), "host layout");
    std::vector<nuv_runtime::StaticHostTransfer> transfers = layout.inputs;
    transfers.insert(transfers.end(), layout.outputs.begin(), layout.outputs.end());
    const auto index = value_or_exit(nuv_runtime::index_host_phases(transfers), "phase index");
    fmt::print("{} layers: planned in {:.1f} s, lowered in {:.1f} s, {} host transfers\n", layers,
               planning, nuv_bench::seconds_since(start), transfers.size());
    for (const std::uint16_t tile : tiles) {
      report_tile(planned, programs, ranges, transfers, layout.inputs.size(), index, tile);
    }
    fmt::print("  peak RSS {:.0f} MiB\n", nuv_platform::peak_resident_mib());
    std::fflush(stdout);
  }
  return 0;
}
