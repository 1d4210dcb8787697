/*
 * Runs small graphs through planning, tile linking and assembly, then checks the package that
 * comes out: tile order, segments, patched words, bindings and refusals. Tests start from an empty
 * graph on the full tile count, add what they need and pass it to `assembled`, which can alter the
 * plan between linking and assembly. Results are read back through the segments' blobs. Graph data
 * names logical tiles in allocations and initial buffers, but physical tiles in bindings and in
 * the package, so expectations convert between the two.
 */
#include "nuv_runtime/packaging/application_assembly.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "nuv_runtime/packaging/tile_linking.hpp"
#include "packaging_fixtures.hpp"
#include "platform/log.hpp"

namespace nuv_runtime {
namespace {

using nuv_package::Application;
using nuv_package::Segment;
using testing::binding;
using testing::fails_with;
using testing::k350;
using testing::logical_of;
using testing::word_at;

// The schedule has the full tile count but no work in it, so assembly still makes an image for
// each of the 1472 tiles and whatever a test adds stands out.
ExecutableGraph empty_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = nuv_exchange::kK350TileCount;
  return graph;
}

// Packaging with programs of 8 zero bytes, the plan adjusted by `adjust` before assembly.
std::expected<Application, RuntimeError> assembled(
    const ExecutableGraph& graph, const std::function<void(PackagingPlan&)>& adjust = {}) {
  auto lists = plan_packaging(graph, {}, std::nullopt, {});
  if (!lists) return std::unexpected(lists.error());
  auto linked = link_and_emit_tiles(
      graph.schedule, *lists, testing::kernel_objects(),
      [](std::size_t, const SymbolTable&,
         std::uint32_t) -> std::expected<std::vector<std::uint8_t>, RuntimeError> {
        // Each tile gets the same 8 bytes, which is why the tests can expect a program segment of
        // size 8 and one program blob shared between tiles.
        return std::vector<std::uint8_t>(8, 0);
      });
  if (!linked) return std::unexpected(linked.error());
  // The hook runs after linking, so a change made here reaches assembly alone: the linked tiles
  // still follow the unadjusted plan.
  if (adjust) adjust(*lists);
  return assemble_application(graph, *lists, std::move(*linked));
}

// Returns the whole blob from its first byte and ignores the segment's blob_offset, which is right
// only while that offset is 0, as the tile test expects.
std::span<const std::uint8_t> blob_bytes(const Application& app, const Segment& segment) {
  return app.blobs.at(segment.blob).bytes;
}

// The immediate patched into a tile's support image at `symbol`.
std::uint32_t patched(const Application& app, std::uint32_t physical, const std::string& symbol) {
  // Indexing by physical number works because the package holds its tiles in physical order
  // without gaps. Segment 1 is the support image, after the stub.
  const auto& image = app.tiles.at(physical);
  const Segment& support = image.segments.at(1);
  // The package keeps no symbol table, so the same kernel objects are linked again at the
  // segment's own address. A symbol's address less that base is then its byte offset in the blob.
  // The options must match those of the real link, or the offsets would point at other words.
  const auto linked =
      nuv_elf::link(testing::kernel_objects(), {.image_base = support.address,
                                                .entry_symbol = "nuv_stack_static_start",
                                                .retained_symbols = {"nuv_stack_static_complete"},
                                                .externals = {}});
  EXPECT_TRUE(linked.has_value());
  // The mask keeps the low 20 bits, where the immediate sits, and drops the rest of the
  // instruction word.
  return word_at(blob_bytes(app, support), linked->symbols.at(symbol) - support.address) & 0xFFFFF;
}

TEST(ApplicationAssemblyTiles, SortedWithTheirSegmentsAndPatches) {
  // The capture has to exist before assembly runs, since the packaging event checked at the end is
  // logged during it.
  nuv_platform::log::CaptureSink capture("nuv_runtime=info");
  const auto app = assembled(empty_graph());
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_EQ(app->tiles.size(), 1472u);
  // Physical order: logical tiles 0, 90 and 1 first.
  for (std::uint32_t physical = 0; physical < 3; ++physical) {
    EXPECT_EQ(app->tiles[physical].physical_tile, physical);
    // The expected base is the logical tile number times 8: physical tile 1 is logical 90 and gets
    // 720, physical tile 2 is logical 1 and gets 8.
    EXPECT_EQ(patched(*app, physical, "nuv_stack_static_worker_sync_context_base"),
              std::vector<std::uint32_t>({0, 90, 1})[physical] * 8);
  }
  // Logical tile 3 is physical tile 66.
  EXPECT_EQ(patched(*app, 66, "nuv_stack_static_worker_sync_context_base"), 24u);
  EXPECT_EQ(patched(*app, 66, "nuv_stack_static_prng_seed_base"), 536u);
  EXPECT_EQ(patched(*app, 66, "nuv_stack_static_completion_address"),
            app->tiles[66].diagnostic_address);

  // Without exchanges the plan region is empty: stub, image, program, then host regions only.
  const auto& segments = app->tiles[66].segments;
  ASSERT_GE(segments.size(), 4u);
  EXPECT_EQ(segments[0].address, 0x4C010u);
  EXPECT_EQ(segments[0].memory_size, 8u);
  EXPECT_EQ(word_at(blob_bytes(*app, segments[0]), 4), 0x43000000u);
  EXPECT_EQ(segments[2].memory_size, 8u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].flags, i < 3 ? 5u : 7u) << i;
    // Equal sizes mean that no segment asks for memory beyond the bytes stored for it.
    EXPECT_EQ(segments[i].file_size, segments[i].memory_size) << i;
    EXPECT_EQ(segments[i].blob_offset, 0u) << i;
  }
  EXPECT_EQ(app->tiles[66].entry_point, 0x4C010u);
  EXPECT_EQ(app->tiles[66].command_address, 0u);
  // Tiles with equal content share blobs: the stub, and the programs.
  EXPECT_EQ(app->tiles[0].segments[0].blob, app->tiles[66].segments[0].blob);
  EXPECT_EQ(app->tiles[0].segments[2].blob, app->tiles[66].segments[2].blob);

  // One event covers the whole package; a count of 1472 here would mean it was logged per tile.
  const auto events = capture.with_message("packaged static executable graph");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("tiles"), "1472");
  EXPECT_EQ(events[0].field("exchange_launches"), "0");
  EXPECT_EQ(events[0].field("max_program_bytes"), "8");
  EXPECT_EQ(events[0].field("distinct_image_bases"), "1");
}

// The completion word goes to the tile of the first slice found among the graph's device outputs,
// and to physical tile 0 when there is none. A tile outside the schedule fails the assembly.
TEST(ApplicationAssemblyCompletion, TakesTheFirstDeviceOutputTile) {
  struct Case {
    std::vector<nuv_package::Binding> outputs;
    std::uint32_t physical;  // the completion tile; 5000: outside the schedule
  };
  // An output without slices names no tile, so the search has to pass over it and take tile 130
  // from the next output.
  const nuv_package::Binding no_slice = {.name = "none", .dtype = "f16", .shape = {}, .slices = {}};
  for (const Case& c : std::vector<Case>{
           {{}, 0},
           {{no_slice, binding("map", 130, 0x90000, 64)}, 130},
           {{binding("far", 5000, 0x90000, 64)}, 5000},
       }) {
    ExecutableGraph graph = empty_graph();
    graph.outputs = c.outputs;
    const auto app = assembled(graph);
    if (c.physical == 5000) {
      EXPECT_TRUE(fails_with(app, "diagnostic completion tile is outside the schedule"));
      continue;
    }
    ASSERT_TRUE(app.has_value()) << app.error().message();
    // The completion binding is appended after the graph's own outputs, so it is the last one and
    // the count grows by exactly one.
    const nuv_package::Binding& completion = app->outputs.back();
    EXPECT_EQ(completion.name, "runtime-completion");
    EXPECT_EQ(completion.dtype, "u32");
    EXPECT_EQ(completion.shape, std::vector<std::uint32_t>{1});
    ASSERT_EQ(completion.slices.size(), 1u);
    EXPECT_EQ(completion.slices[0].tile, c.physical);
    // This is the diagnostic address that the support image also receives as its completion
    // address, so the binding and the tile's code refer to the same word.
    EXPECT_EQ(completion.slices[0].tile_address, app->tiles.at(c.physical).diagnostic_address);
    EXPECT_EQ(completion.slices[0].size, 4u);
    EXPECT_EQ(app->outputs.size(), graph.outputs.size() + 1);
    EXPECT_EQ(k350().logical_to_physical[logical_of(c.physical)], c.physical);
  }
}

TEST(ApplicationAssemblyBindings, GraphBindingsEntryPointAndProtocol) {
  ExecutableGraph graph = empty_graph();
  // The allocation on logical tile 3 is the same 128 bytes at 0x61000 that both output bindings
  // below name on physical tile 66.
  graph.schedule.allocations = {testing::home(1, 3, 0x61000, 128)};
  graph.host_inputs = {binding("direct", 0, 0x51000, 256)};
  graph.host_outputs = {binding("result", 66, 0x61000, 128)};
  graph.outputs = {binding("kept", 66, 0x61000, 128)};
  const auto app = assembled(graph);
  ASSERT_TRUE(app.has_value()) << app.error().message();
  ASSERT_EQ(app->inputs.size(), 1u);
  EXPECT_EQ(app->inputs[0].name, "direct");
  ASSERT_EQ(app->outputs.size(), 3u);
  // Device outputs come first, then host outputs, then the completion, which follows "kept" to
  // tile 66.
  EXPECT_EQ(app->outputs[0].name, "kept");
  EXPECT_EQ(app->outputs[1].name, "result");
  EXPECT_EQ(app->outputs[2].slices[0].tile, 66u);
  EXPECT_TRUE(app->weights.empty());
  EXPECT_TRUE(app->device_config_writes.empty());
  ASSERT_EQ(app->entry_points.size(), 1u);
  EXPECT_EQ(app->entry_points[0].name, "graph");
  EXPECT_EQ(app->entry_points[0].external_syncs, 1u);
  EXPECT_EQ(app->host_exchange.startup_mark, 23u);
  ASSERT_EQ(app->host_exchange.calls.size(), 1u);
  EXPECT_EQ(app->host_exchange.calls[0].phases, 3u);

  // A graph binding may not take the completion's name.
  graph.host_outputs[0].name = "runtime-completion";
  EXPECT_TRUE(fails_with(assembled(graph),
                         "invalid package: empty or duplicate binding runtime-completion"));
}

// Records of a template plan on logical tile 0 at the given addresses.
std::function<void(PackagingPlan&)> with_records(
    std::vector<std::uint32_t> addresses,
    std::vector<static_codegen::StaticTemplateRecord> records) {
  // Captured by copy, because the hook runs inside `assembled`, after this function's parameters
  // are gone. Addresses and records pair up by index.
  return [=](PackagingPlan& lists) {
    static_codegen::StaticTemplatePlan plan;
    plan.name = "block";
    plan.record_addresses = addresses;
    plan.records = records;
    lists.tiles[0].exchange_plans.templates.push_back(plan);
  };
}

// Records that touch are merged into one segment, a gap starts a new one, and symbol words are
// replaced by linked addresses.
TEST(ApplicationAssemblyRecords, AdjacentRecordsShareOneSegment) {
  using Word = static_codegen::StaticTemplateRecordWord;
  const auto value = Word::of_value;
  const static_codegen::StaticTemplateRecord three = {value(1), value(2), value(3)};
  const static_codegen::StaticTemplateRecord two = {value(4),
                                                    Word::of_symbol("nuv_stack_static_complete")};
  const auto record_segments = [](const Application& app) {
    std::vector<Segment> records;
    for (const Segment& segment : app.tiles[0].segments) {
      // Record segments are recognised by flags of 1, a value that the other segments checked in
      // these tests do not have.
      if (segment.flags == 1) records.push_back(segment);
    }
    return records;
  };
  // Works out the symbol's address independently, by linking again at the address of tile 0's
  // support image.
  const auto complete = [](const Application& app) {
    const auto linked =
        nuv_elf::link(testing::kernel_objects(), {.image_base = app.tiles[0].segments[1].address,
                                                  .entry_symbol = "nuv_stack_static_start",
                                                  .retained_symbols = {"nuv_stack_static_complete"},
                                                  .externals = {}});
    return linked->symbols.at("nuv_stack_static_complete");
  };
  // The first record has three words, so it ends at 0x60000 + 12 = 0x6000C, where the two-word
  // record begins. The empty record listed between them must neither split the pair nor produce a
  // segment at 0x4C000.
  const auto adjacent =
      assembled(empty_graph(), with_records({0x60000, 0x4C000, 0x6000C}, {three, {}, two}));
  ASSERT_TRUE(adjacent.has_value()) << adjacent.error().message();
  auto records = record_segments(*adjacent);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, 0x60000u);
  // Five words make 20 bytes; the second record's words start at offset 12, with the resolved
  // symbol at 16.
  EXPECT_EQ(records[0].memory_size, 20u);
  const auto bytes = blob_bytes(*adjacent, records[0]);
  EXPECT_EQ(word_at(bytes, 8), 3u);
  EXPECT_EQ(word_at(bytes, 12), 4u);
  EXPECT_EQ(word_at(bytes, 16), complete(*adjacent));

  // The second record now starts at 0x60010, 4 bytes past the end of the first, so the two stay
  // apart.
  const auto apart = assembled(empty_graph(), with_records({0x60000, 0x60010}, {three, two}));
  ASSERT_TRUE(apart.has_value()) << apart.error().message();
  records = record_segments(*apart);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].memory_size, 12u);
  EXPECT_EQ(records[1].address, 0x60010u);

  const auto missing = assembled(
      empty_graph(), with_records({0x60000}, {{value(4), Word::of_symbol("nuv_stack_x")}}));
  EXPECT_TRUE(fails_with(missing, "static template references missing nuv_stack_x"));
  // The error is raised directly and wraps no other one.
  EXPECT_FALSE(missing.error().cause().has_value());
}

TEST(ApplicationAssemblyInitialData, SegmentsOfTheTileAndRefusedBuffers) {
  ExecutableGraph graph = empty_graph();
  // The first two buffers touch: 8 bytes from 0x70000, then 4 more at 0x70008. The third repeats
  // the word 1 already held at 0x70000, which is accepted because the values agree. Together they
  // give one segment of 12 bytes.
  graph.initial_buffers = {{.tile = 3, .address = 0x70000, .words = {1, 2}},
                           {.tile = 3, .address = 0x70008, .words = {3}},
                           {.tile = 3, .address = 0x70000, .words = {1}}};
  const auto app = assembled(graph);
  ASSERT_TRUE(app.has_value()) << app.error().message();
  const Segment& last = app->tiles[66].segments.back();
  EXPECT_EQ(last.flags, 3u);
  EXPECT_EQ(last.address, 0x70000u);
  EXPECT_EQ(last.memory_size, 12u);
  // Tile 0 has no initial buffer, so it must not end in an initial-data segment.
  EXPECT_NE(app->tiles[0].segments.back().flags, 3u);

  // Two buffers at one place are compared, not replaced.
  graph.initial_buffers.push_back({.tile = 3, .address = 0x70000, .words = {9}});
  EXPECT_TRUE(fails_with(assembled(graph), "conflicting initializers on tile 3"));
  // A buffer on a tile the schedule does not have is never loaded.
  graph.initial_buffers = {{.tile = 1472, .address = 0x70000, .words = {1}}};
  // Tiles are numbered from 0, so 1472 is the first number past the end.
  EXPECT_TRUE(fails_with(assembled(graph), "initial buffer tile exceeds schedule tile count"));
}

}  // namespace
}  // namespace nuv_runtime
