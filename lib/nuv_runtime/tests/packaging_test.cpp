/*
 * Feeds packaging small hand-built graphs and lowered programs, and checks its refusals, its
 * address arithmetic and the events it logs. The refusal tests go through package_with and
 * programs_of, which bypass lowering so that a single tile can be made to disagree with the
 * others. Two tests call the placement helpers directly with fixed addresses. The event tests run
 * plan_packaging under a log capture and compare the logged fields with the returned per-tile
 * lists. The capture has to exist before the call whose events it is to hold.
 */
#include "nuv_runtime/packaging/packaging.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "packaging_fixtures.hpp"
#include "platform/log.hpp"
#include "program_fixtures.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::LoweredTileProgram;
using testing::call;
using testing::fails_with;
using testing::home;

// Calls the implementation behind the public entry points, because it accepts profile code and
// ready-made programs, and passes no template regions.
std::expected<nuv_package::Application, RuntimeError> package_with(
    const ExecutableGraph& graph, std::span<const static_codegen::ProfileCode> profile,
    std::optional<std::span<const LoweredTileProgram>> programs) {
  return package_graph_impl(graph, testing::kernel_objects(), profile, programs, {});
}

// Programs as lowering lays them out, one per logical tile, `spec` (program_from's letters) on
// every tile but `odd`, which gets `odd_spec`.
std::vector<LoweredTileProgram> programs_of(std::string_view spec, std::size_t odd = 0,
                                            std::string_view odd_spec = "") {
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < nuv_exchange::kK350TileCount; ++tile) {
    // An empty odd_spec leaves all tiles alike, so the default of odd = 0 does not single out tile
    // 0.
    programs.push_back(testing::program_from(tile == odd && !odd_spec.empty() ? odd_spec : spec));
    // Sets the tile number to the position in the list, the order that packaging checks the
    // programs against.
    programs.back().tile = tile;
  }
  return programs;
}

TEST(PackagingInputs, RefusedBeforeAnyWork) {
  // Has a tile count and nothing else, so the refusals that use it come from the programs or the
  // profile passed beside it.
  ExecutableGraph card;
  card.schedule.tile_count = nuv_exchange::kK350TileCount;
  {
    ExecutableGraph small;
    small.schedule.tile_count = 4;
    small.schedule.push_compute({call(0, "add_f16", 1, {1, 1})});
    nuv_platform::log::CaptureSink capture("info");
    EXPECT_TRUE(
        fails_with(package_graph(small, testing::kernel_objects()),
                   "the direct K350 runtime requires a schedule for every discovered tile"));
    EXPECT_TRUE(capture.events().empty());  // not even lowered
  }
  {
    ExecutableGraph stray;
    stray.schedule.tile_count = nuv_exchange::kK350TileCount;
    // Tiles run from 0 to 1471, so 1472 is the first number out of range.
    stray.schedule.allocations = {home(1, 1472, 0x90000)};
    EXPECT_TRUE(fails_with(package_graph(stray, testing::kernel_objects()),
                           "allocation tile exceeds schedule tile count"));
  }
  // One program short of the 1472 that the schedule asks for.
  const auto programs = programs_of("e I");
  EXPECT_TRUE(fails_with(package_with(card, {}, std::span(programs).first(1471)),
                         "pre-lowered programs do not match the schedule's tiles"));
  auto swapped = programs_of("e I");
  // The count is right here and just two tile numbers are exchanged, so a check of the length
  // alone would let this list through.
  std::swap(swapped[4].tile, swapped[5].tile);
  EXPECT_TRUE(fails_with(package_with(card, {}, swapped),
                         "pre-lowered programs do not match the schedule's tiles"));
  const std::vector<static_codegen::ProfileCode> one_profile(1);
  EXPECT_TRUE(fails_with(package_with(card, one_profile, programs),
                         "profile layout tile count differs from schedule"));
  // Tile 5 gets one more step than the others, which makes its number of exchange launches differ.
  EXPECT_TRUE(fails_with(package_with(card, {}, programs_of("e I", 5, "e I e")),
                         "per-tile programs disagree on exchange launch count"));
}

// A per-tile planner's error is packaging's error as the planner gave it; only the debug log
// names the tile.
TEST(PackagingInputs, PlannerErrorsPassOnUnchanged) {
  ExecutableGraph card;
  card.schedule.tile_count = nuv_exchange::kK350TileCount;
  // One layer with two instances, steps 0 to 2 and 2 to 4. Tile 5 ends in A where its first
  // instance has C, so its second instance, phase 1, does not match the first.
  const std::vector<StaticTemplateRegion> layers = {{"layer", {{0, 2}, {2, 4}}}};
  const auto programs = programs_of("E C E C", 5, "E C E A");
  nuv_platform::log::CaptureSink capture("nuv_runtime=debug");
  const auto packaged = package_graph_impl(card, testing::kernel_objects(), {}, programs, layers);
  ASSERT_TRUE(fails_with(packaged, "template layer changes compute ABI in phase 1 call 0"));
  // Runs the planner alone on the failing tile's program and compares the debug text, so a wrapper
  // or an added tile number in packaging's error would be noticed.
  const auto planned = plan_tile_exchange_plans(programs[5], layers, {});
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(packaged.error().debug(), planned.error().debug());

  const auto events = capture.with_message("packaging step failed on a tile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("step"), "exchange plans");
  EXPECT_EQ(events[0].field("logical_tile"), "5");
}

TEST(PackagingHostObjects, WorkerBlockAfterTheHostPlans) {
  // The start rounds up to 8 bytes, from 0x5A123 to 0x5A128. Adding 2016 gives 0x5A908, which
  // rounds up to the 64-byte boundary 0x5A940 for the completion word, and the block ends 4 bytes
  // later. The next line shows that an aligned start stays where it is.
  EXPECT_EQ(worker_block_after(0x5A123), (WorkerBlock{0x5A128, 0x5A940, 0x5A944}));
  EXPECT_EQ(worker_block_after(0x5A128), (WorkerBlock{0x5A128, 0x5A940, 0x5A944}));
  EXPECT_EQ(worker_block_after(0x5A168), (WorkerBlock{0x5A168, 0x5A980, 0x5A984}));
}

TEST(PackagingTemplateRecords, EmptyRecordsTakeNoRoom) {
  using Word = static_codegen::StaticTemplateRecordWord;
  std::vector<static_codegen::StaticTemplatePlan> plans(2);
  // The first plan has an empty record followed by one of three words; the second plan has a
  // single word. Together they need 12 + 4 = 16 bytes.
  plans[0].records = {{}, {Word::of_value(1), Word::of_value(2), Word::of_value(3)}};
  plans[0].record_addresses = {0, 0};
  plans[1].records = {{Word::of_value(4)}};
  plans[1].record_addresses = {12};
  const auto tensors = AllocationRanges::of({{0x4C100, 0x4C110}});
  const std::vector<AddressRange> host = {{0x4C018, 0x4C100}};
  const auto placed = place_template_records(tensors, 0, 0x58000, host, plans);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  // The host range and the tensor adjoin and end at 0x4C110, where the three-word record goes. The
  // next record follows 12 bytes later at 0x4C11C. The empty record gets an address too, but no
  // range in the result.
  EXPECT_EQ(plans[0].record_addresses, (std::vector<std::uint32_t>{0x4C000, 0x4C110}));
  EXPECT_EQ(plans[1].record_addresses, std::vector<std::uint32_t>{0x4C11C});
  EXPECT_EQ(*placed, (std::vector<AddressRange>{{0x4C110, 0x4C11C}, {0x4C11C, 0x4C120}}));
}

TEST(PackagingEvents, HostTransfersHostRuntimeAndPlanEnds) {
  const auto fixture = testing::fixture_f1();
  nuv_platform::log::CaptureSink capture("nuv_runtime=debug");
  const auto lists = plan_packaging(fixture.graph, {}, std::nullopt, {});
  ASSERT_TRUE(lists.has_value()) << lists.error().message();

  const auto ends = capture.with_message("deduplicated device exchange plans");
  ASSERT_EQ(ends.size(), 1u);
  // 0x5800c is three words past the plan base of 0x58000.
  EXPECT_EQ(ends[0].field("minimum_plan_end"), "0x5800c");  // the inactive row alone
  EXPECT_EQ(ends[0].field("maximum_plan_end"),
            fmt::format("0x{:x}", lists->tiles[2].exchange_plans.end));

  const auto transfers = capture.with_message("planned static host transfer");
  ASSERT_EQ(transfers.size(), 3u);
  // The second transfer arrives at 0x50180 and is then copied to 0x60000, whereas the first has no
  // copy. Its target 130 has tile 0 as request tile.
  const auto& staged = transfers[1];
  EXPECT_EQ(staged.field("index"), "1");
  EXPECT_EQ(staged.field("direction"), "ToTile");
  EXPECT_EQ(staged.field("physical_tile"), "130");
  EXPECT_EQ(staged.field("xreq_physical_tile"), "0");
  EXPECT_EQ(staged.field("tile_address"), "0x50180");
  EXPECT_EQ(staged.field("bytes"), "512");
  EXPECT_EQ(staged.field("copy_destination"), "Some(0x60000)");
  EXPECT_EQ(transfers[0].field("copy_destination"), "None");
  EXPECT_EQ(transfers[2].field("direction"), "ToHost");

  // Logical tile 0 is the direct input's target and its own request tile.
  const auto packed = capture.with_message("packed segmented host runtime");
  // There is one such event for the whole plan, and its addresses are those of logical tile 0, so
  // they are compared with that tile's plans.
  ASSERT_EQ(packed.size(), 1u);
  const TileHostPlans& plans = lists->tiles[0].host_plans;
  EXPECT_EQ(packed[0].field("first_plan"), fmt::format("0x{:x}", plans.address(0)));
  EXPECT_EQ(packed[0].field("first_packet"), fmt::format("0x{:x}", plans.packet_copy(0)->source));
  EXPECT_EQ(packed[0].field("first_run_table"), fmt::format("0x{:x}", *plans.run_table(0)));
  EXPECT_EQ(packed[0].field("completion"),
            fmt::format("0x{:x}", lists->tiles[0].worker.completion));
  EXPECT_EQ(capture.with_message("packed host exchange plans").size(), 1u);
  EXPECT_TRUE(capture.with_message("largest static template record set").empty());

  // Every address of the plans is packed: inside the tile's host runtime ranges.
  for (std::size_t tile = 0; tile < lists->tiles.size(); ++tile) {
    const auto& ranges = lists->tiles[tile].host_runtime_ranges;
    const auto inside = [&](std::uint32_t start, std::uint32_t end) {
      // An object has to fit whole into one range; being covered by two ranges together does not
      // count.
      return std::ranges::any_of(ranges, [&](const AddressRange& range) {
        return range.start <= start && end <= range.end;
      });
    };
    const TileHostPlans& tile_plans = lists->tiles[tile].host_plans;
    EXPECT_TRUE(inside(tile_plans.follower, tile_plans.follower + 12)) << tile;
    EXPECT_TRUE(inside(tile_plans.run_state, tile_plans.run_state + 8)) << tile;
    EXPECT_TRUE(inside(lists->tiles[tile].worker.sync, lists->tiles[tile].worker.completion + 4))
        << tile;
    EXPECT_EQ(tile_plans.start, ranges.front().start) << tile;
  }
}

TEST(PackagingEvents, WithoutHostBindingsOrExchanges) {
  ExecutableGraph graph;
  graph.schedule.tile_count = nuv_exchange::kK350TileCount;
  graph.schedule.push_compute({call(2, "add_f16", 1, {1, 1})});
  graph.schedule.allocations = {home(1, 2, 0x90000)};
  nuv_platform::log::CaptureSink capture("nuv_runtime=debug");
  const auto lists = plan_packaging(graph, {}, std::nullopt, {});
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_EQ(lists->exchange_count, 0u);
  EXPECT_TRUE(capture.with_message("planned static host transfer").empty());
  const auto ends = capture.with_message("deduplicated device exchange plans");
  ASSERT_EQ(ends.size(), 1u);
  // With no exchanges the plans end where they begin, at the plan base.
  EXPECT_EQ(ends[0].field("maximum_plan_end"), "0x58000");
  const auto packed = capture.with_message("packed segmented host runtime");
  ASSERT_EQ(packed.size(), 1u);
  // Without host transfers there is no first plan, and the field has to be absent rather than hold
  // a zero address.
  EXPECT_FALSE(packed[0].field("first_plan").has_value());
  // Every tile still has its worker block: the completion word after the workers' areas.
  for (std::size_t tile = 0; tile < lists->tiles.size(); ++tile) {
    const std::uint32_t offset =
        lists->tiles[tile].worker.completion - lists->tiles[tile].worker.sync;
    EXPECT_GE(offset, 2016u);
    // Padding to a 64-byte boundary adds fewer than 64 bytes to the 2016.
    EXPECT_LT(offset, 2016u + 64);
  }
}

TEST(PackagingEvents, LargestRecordSetNamesTheLastOfEqualOnes) {
  // Two regions of the same shape: tile 1 sends in every instance, a send word and a plan
  // address per record.
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = nuv_exchange::kK350TileCount;
  std::vector<StaticTemplateRegion> regions = {{"first", {}}, {"second", {}}};
  for (int instance = 0; instance < 4; ++instance) {
    // The four instances send the same transfer to the same landing address, so their records come
    // out equal and neither region has the larger set.
    const auto exchange = schedule.push_exchange(
        {{.source_tile = 1, .destination_tile = 2, .tensor = 1, .bytes = 64}});
    schedule.allocations.push_back(testing::landing(1, 2, 0x50400, exchange));
    schedule.push_compute({});
    // Integer division puts instances 0 and 1 in the first region and 2 and 3 in the second. An
    // instance covers an exchange and the empty compute step after it, so the ranges are 0 to 2, 2
    // to 4, 4 to 6 and 6 to 8.
    regions[instance / 2].phase_instances.push_back({exchange, exchange + 2});
  }
  schedule.allocations.push_back(home(1, 1, 0x90000));
  nuv_platform::log::CaptureSink capture("nuv_runtime=info");
  const auto lists = plan_packaging(graph, {}, std::nullopt, regions);
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  const auto events = capture.with_message("largest static template record set");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("logical_tile"), "1");
  // Both regions have equally large sets on tile 1, and the later one has to win the tie.
  EXPECT_EQ(events[0].field("template"), "second");
  EXPECT_EQ(events[0].field("instances"), "2");
  // Two instances with two words per record give 4. The records are identical, so no word changes
  // between neighbours.
  EXPECT_EQ(events[0].field("record_words"), "4");
  EXPECT_EQ(events[0].field("adjacent_changed_words"), "0");
  // Every record has its place, clear of the tile's host objects.
  for (std::size_t tile = 0; tile < lists->tiles.size(); ++tile) {
    // Two regions with two instances give four ranges, on tiles that take no part in the exchange
    // as well.
    EXPECT_EQ(lists->tiles[tile].template_record_ranges.size(), 4u);
  }
}

}  // namespace
}  // namespace nuv_runtime
