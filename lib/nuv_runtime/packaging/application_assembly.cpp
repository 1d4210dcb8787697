/*
 * Builds the finished application from a packaging plan and the linked tiles. For each tile
 * program it gathers the code, plan, host and template bytes, turns them into segments backed by
 * blobs in the application, and appends the initial data. The completion tile is chosen before
 * assembly, and its word is published as the last output once the tiles are done. The plan's
 * programs and tiles and the linked programs and bases share one index, which must stay aligned
 * throughout. Assembly moves the program bytes out of the linked tiles, so anything measured on
 * them has to be measured first.
 */
#include "nuv_runtime/packaging/application_assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nuv_exchange/instructions.hpp"
#include "nuv_runtime/packaging/host_plans.hpp"
#include "nuv_runtime/packaging/initial_segments.hpp"
#include "nuv_runtime/packaging/region_bytes.hpp"
#include "nuv_runtime/packaging/setzi_patches.hpp"
#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_runtime {

namespace {

constexpr const char* kTarget = "nuv_runtime";

using nuv_package::Segment;

// Lets functions with different result types return a text error in one expression.
std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

// Pairs the physical number, which the binding needs, with the program index, which finds the
// completion address in the plan.
struct CompletionTile {
  std::uint32_t physical = 0;
  std::size_t program = 0;  // index of the tile program on it
};

// Step 13.2: the tile of the first device-output slice, else of the first program.
std::expected<CompletionTile, RuntimeError> completion_tile(const ExecutableGraph& graph,
                                                            const PackagingPlan& plan) {
  const auto programs = plan.programs();
  std::optional<std::uint32_t> physical;
  for (const nuv_package::Binding& output : graph.outputs) {
    // Outputs without slices are passed over: if the first output has none and the second starts
    // on tile 7, the answer is 7.
    if (!output.slices.empty()) {
      physical = output.slices.front().tile;
      break;
    }
  }
  // Used only when no output has a slice. If the translation fails, `physical` stays unset and the
  // error below reports it.
  if (!physical && !programs.empty()) {
    if (const auto tile = plan.topology.physical(programs.front().tile)) physical = *tile;
  }
  if (!physical) return fail("static graph has no tile for diagnostic completion");
  // Translates back from physical tile to program index. A slice on a tile that runs no program
  // fails here, as there would be no completion word to publish; a plan without programs fails in
  // this function too.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto tile = plan.topology.physical(programs[i].tile);
    if (tile && *tile == *physical) return CompletionTile{*physical, i};
  }
  return fail("diagnostic completion tile is outside the schedule");
}

std::expected<Segment, RuntimeError> segment_of(nuv_package::Application& app,
                                                std::uint32_t address,
                                                std::vector<std::uint8_t> bytes,
                                                std::uint32_t flags) {
  // Taken before the bytes are moved into the blob, and refused if it does not fit 32 bits.
  const auto size = nuv_platform::narrow<std::uint32_t>(bytes.size());
  if (!size) return std::unexpected(RuntimeError(size.error()));
  // Memory size and file size are equal, so the blob supplies the segment's whole content.
  return Segment{.address = address,
                 .memory_size = *size,
                 .blob = app.add_blob(std::move(bytes)),
                 .blob_offset = 0,
                 .file_size = *size,
                 .flags = flags};
}

std::expected<std::vector<std::uint8_t>, RuntimeError> entry_stub(std::uint32_t entry) {
  const auto setzi = nuv_exchange::encode_setzi_m(0, entry);
  if (!setzi) return std::unexpected(RuntimeError(setzi.error()));
  const auto branch = nuv_exchange::encode_br_m(0);
  if (!branch) return std::unexpected(RuntimeError(branch.error()));
  const std::uint32_t words[] = {*setzi, *branch};
  // Two 4-byte words make 8 bytes; the check ties the stub to the size constant declared
  // elsewhere.
  static_assert(sizeof(words) == kEntryStubBytes);
  return words_to_bytes(words);
}

std::expected<std::vector<std::uint8_t>, RuntimeError> plan_region(const TileExchangePlans& plans) {
  // Starts as zeros, so gaps between rows stay zero. Rows begin on 8-byte boundaries: a 3-word row
  // at 0x58000 ends at 0x5800C, the next starts at 0x58010, and 4 zero bytes lie between. An end
  // equal to the base gives an empty region.
  std::vector<std::uint8_t> region(plans.end - kExchangePlanBase, 0);
  for (const StoredExchangeRow& row : plans.rows) {
    if (auto written = write_plan_bytes(region, row.address, words_to_bytes(*row.words));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  // The run tables go into the same buffer as the rows, at their own addresses; `plans.end` has to
  // cover both.
  for (const static_codegen::ExchangeComputeRun& run : plans.compute_runs) {
    if (auto written =
            write_plan_bytes(region, run.table_address, words_to_bytes(run.table_entries));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return region;
}

// Runs of adjacent template records, their symbol words resolved in the tile's final image.
struct RecordRun {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
};

std::expected<std::vector<RecordRun>, RuntimeError> record_runs(
    std::span<const static_codegen::StaticTemplatePlan> templates, const SymbolTable& symbols) {
  std::vector<RecordRun> runs;
  std::vector<std::uint32_t> words;
  for (const static_codegen::StaticTemplatePlan& plan : templates) {
    for (std::size_t r = 0; r < plan.records.size(); ++r) {
      const static_codegen::StaticTemplateRecord& record = plan.records[r];
      if (record.empty()) continue;
      // A working copy, because the plan is const and its symbol words are filled in for this tile
      // only.
      words.assign(record.values().begin(), record.values().end());
      for (const static_codegen::StaticTemplateRecord::SymbolWord& symbol : record.symbol_words()) {
        const std::string& name = symbol.name.str();
        const auto found = symbols.find(name);
        if (found == symbols.end()) return fail("static template references missing " + name);
        // `at` throws on an index outside the record instead of writing past it.
        words.at(symbol.word) = found->second;
      }
      const std::uint32_t address = plan.record_addresses.at(r);
      const std::vector<std::uint8_t> bytes = words_to_bytes(words);
      // Compared in 64 bits so the sum cannot wrap. A run at 0x1000 holding 16 bytes is extended
      // by a record at 0x1010, while one at 0x1018 starts a new run. Only the latest run is
      // compared, so merging depends on the order of the records.
      const bool adjacent =
          !runs.empty() && std::uint64_t{runs.back().address} + runs.back().bytes.size() == address;
      if (!adjacent) runs.push_back({address, {}});
      runs.back().bytes.insert(runs.back().bytes.end(), bytes.begin(), bytes.end());
    }
  }
  return runs;
}

// Step 13.3 on one tile: its image, segments in the order the header gives.
std::expected<nuv_package::TileImage, RuntimeError> assemble_tile(nuv_package::Application& app,
                                                                  const PackagingPlan& plan,
                                                                  std::size_t index,
                                                                  LinkedTiles& linked,
                                                                  const InitialBuffers& initial) {
  // `index` selects the same tile in the programs, the planned tiles and the linked data.
  const std::uint16_t logical = plan.programs()[index].tile;
  const PlannedTile& tile = plan.tiles[index];
  const auto physical = plan.topology.physical(logical);
  if (!physical) return std::unexpected(RuntimeError(physical.error()));
  const nuv_elf::LinkedImage& image = linked.image(index);
  const std::uint32_t program_base = linked.program_bases[index];

  auto stub = entry_stub(image.entry);
  if (!stub) return std::unexpected(std::move(stub.error()));
  // Yields bytes of this tile's own, since the program address, tile numbers and worker addresses
  // passed here belong to one tile.
  auto patched = patch_tile_image(image.bytes, image.base, image.symbols,
                                  {.program_address = program_base,
                                   .logical_tile = logical,
                                   .physical_tile = *physical,
                                   .worker_sync = tile.worker.sync,
                                   .completion = tile.worker.completion},
                                  !plan.profile_code.empty());
  if (!patched) return std::unexpected(std::move(patched.error()));
  auto plan_bytes = plan_region(tile.exchange_plans);
  if (!plan_bytes) {
    log_tile_step_failure("exchange-plan region", logical);
    return std::unexpected(std::move(plan_bytes.error()));
  }
  std::vector<HostRegion> host_regions;
  for (const AddressRange& range : tile.host_runtime_ranges) {
    // Zero-filled at the full length of the range; the host plans are then written into these
    // buffers, so the regions must exist before that call.
    host_regions.push_back({range.start, std::vector<std::uint8_t>(range.end - range.start)});
  }
  if (auto written =
          write_static_host_plans(*physical, {plan.host_transfers, tile.host_plans}, host_regions);
      !written) {
    log_tile_step_failure("host plans", logical);
    return std::unexpected(std::move(written.error()));
  }
  auto records = record_runs(tile.exchange_plans.templates, image.symbols);
  if (!records) {
    log_tile_step_failure("template records", logical);
    return std::unexpected(std::move(records.error()));
  }

  // Borrows its bytes from the locals above and from the linked program. Those owners must not be
  // resized or destroyed until the loop below has taken the bytes.
  struct Piece {
    std::uint32_t address;
    std::vector<std::uint8_t>* bytes;
    std::uint32_t flags;
  };
  // The order of this list becomes the order of the segments.
  std::vector<Piece> pieces = {{kEntryStubAddress, &*stub, kCodeSegmentFlags},
                               {image.base, &*patched, kCodeSegmentFlags},
                               {program_base, &linked.programs[index], kCodeSegmentFlags}};
  if (!plan_bytes->empty()) {
    pieces.push_back({kExchangePlanBase, &*plan_bytes, kRuntimeDataSegmentFlags});
  }
  // Pointers into this vector are taken only now that it is complete; a later push_back could move
  // the elements and leave them dangling.
  for (HostRegion& region : host_regions) {
    pieces.push_back({region.base, &region.bytes, kRuntimeDataSegmentFlags});
  }
  for (RecordRun& run : *records) {
    pieces.push_back({run.address, &run.bytes, kTemplateRecordSegmentFlags});
  }
  std::vector<Segment> segments;
  segments.reserve(pieces.size());
  for (Piece& piece : pieces) {
    // Moves the bytes into the application's blob, which leaves the linked program for this index
    // emptied of its content.
    auto segment = segment_of(app, piece.address, std::move(*piece.bytes), piece.flags);
    if (!segment) return std::unexpected(std::move(segment.error()));
    segments.push_back(*segment);
  }
  // Comes after the loop so that the initial data follows the other segments of the tile.
  if (auto appended = append_initial_segments(app, segments, initial, logical); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  // The entry point is the fixed stub address on every tile, so the image's own entry may differ
  // from tile to tile.
  return nuv_package::TileImage{.physical_tile = *physical,
                                .entry_point = kEntryStubAddress,
                                .command_address = 0,
                                .diagnostic_address = tile.worker.completion,
                                .segments = std::move(segments)};
}

}  // namespace

std::expected<nuv_package::Application, RuntimeError> assemble_application(
    const ExecutableGraph& graph, const PackagingPlan& plan, LinkedTiles linked) {
  const auto programs = plan.programs();

  // 13.1 and 13.2. Initial data, the completion tile and the longest program.
  const auto initial = collect_initial_buffers(graph.initial_buffers, graph.schedule.tile_count);
  if (!initial) return std::unexpected(initial.error());
  const auto completion = completion_tile(graph, plan);
  if (!completion) return std::unexpected(completion.error());
  // Measured before assembly, which moves the program bytes away.
  std::size_t max_program_bytes = 0;
  for (const auto& program : linked.programs) {
    max_program_bytes = std::max(max_program_bytes, program.size());
  }

  // 13.3. One tile image per program.
  nuv_package::Application app;
  app.tiles.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto tile = assemble_tile(app, plan, i, linked, *initial);
    // The first tile that fails ends packaging, and the partly filled application is dropped.
    if (!tile) return std::unexpected(std::move(tile.error()));
    app.tiles.push_back(std::move(*tile));
  }

  // 13.4. Tiles by physical number, the bindings, the entry point and the host exchange,
  // validated.
  std::ranges::stable_sort(app.tiles, {}, &nuv_package::TileImage::physical_tile);
  app.inputs = graph.host_inputs;
  app.outputs = graph.outputs;
  app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  // Appended last, after the device and host outputs. One u32 element gives the 4-byte slice,
  // placed at the completion word of the chosen tile.
  app.outputs.push_back(
      {.name = std::string(nuv_package::kCompletionBinding),
       .dtype = "u32",
       .shape = {1},
       .slices = {{.tile = completion->physical,
                   .tile_address = plan.tiles[completion->program].worker.completion,
                   .file_offset = 0,
                   .size = 4}}});
  app.entry_points.push_back({.name = kGraphEntryPoint, .command = 0, .external_syncs = 1});
  app.host_exchange = plan.protocol;
  // Runs once the tiles, bindings, entry point and host exchange are all in place, so it sees the
  // application as it will be returned.
  if (auto valid = app.validate(); !valid) return std::unexpected(RuntimeError(valid.error()));

  // 13.5. The closing event.
  if (nuv_platform::log::enabled(nuv_platform::log::Level::Info, kTarget)) {
    std::uint32_t min_image = 0, max_image = 0, min_program = 0, max_program = 0;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::uint32_t image = linked.image(i).base, program = linked.program_bases[i];
      // The first program seeds the minimum, because a start of 0 would never be replaced. Bases
      // 0x50000 and 0x4E000 give a minimum of 0x4E000; the maximum can start from 0.
      min_image = i == 0 ? image : std::min(min_image, image);
      max_image = std::max(max_image, image);
      min_program = i == 0 ? program : std::min(min_program, program);
      max_program = std::max(max_program, program);
    }
    using nuv_platform::log::field;
    using nuv_platform::log::hex_field;
    NUV_INFO(kTarget, "packaged static executable graph", field("tiles", app.tiles.size()),
             field("exchange_launches", plan.exchange_count),
             field("host_inputs", graph.host_inputs.size()),
             field("host_outputs", graph.host_outputs.size()),
             field("max_program_bytes", max_program_bytes),
             field("distinct_image_bases", linked.images.size()),
             hex_field("minimum_image_base", min_image), hex_field("maximum_image_base", max_image),
             hex_field("minimum_program_base", min_program),
             hex_field("maximum_program_base", max_program));
  }
  return app;
}

}  // namespace nuv_runtime
