#include "nuv_runtime/packaging/tile_linking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_test_support.hpp"
#include "nuv_elf/tests/objects.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "packaging_fixtures.hpp"
#include "platform/log.hpp"
#include "program_fixtures.hpp"

namespace nuv_runtime {
namespace {

using testing::call;
using ::testing::ElementsAre;
using testing::fails_with;
using testing::home;

const std::vector<std::string> kRoutines = {
    "nuv_stack_static_complete", "nuv_stack_static_host_run", "nuv_stack_static_repeat_call",
    "nuv_stack_static_worker_barrier"};

TEST(TileLinkingRetainedSymbols, SortedRoutinesRunAndKernels) {
  const auto symbols = [](std::string_view program, bool with_run, bool profiled) {
    TileExchangePlans plans;
    if (with_run) plans.compute_runs.push_back({});
    return tile_retained_symbols(testing::program_from(program), plans, profiled);
  };
  // Kernels called in another order give the same list.
  const auto kernels = symbols("K C K", false, false);
  EXPECT_EQ(kernels, symbols("C K", false, false));
  EXPECT_THAT(kernels,
              ElementsAre("nuv_stack_add_f16", "nuv_stack_gemm_f16_accumulate_small_rows",
                          "nuv_stack_static_complete", "nuv_stack_static_host_run",
                          "nuv_stack_static_repeat_call", "nuv_stack_static_worker_barrier"));
  // Without calls: the four routines, and the run routine with a compact run.
  EXPECT_EQ(symbols("E e I", false, false), kRoutines);
  auto with_run = kRoutines;
  with_run.insert(with_run.begin() + 1, "nuv_stack_static_exchange_compute_run");
  EXPECT_EQ(symbols("E e I", true, false), with_run);
  auto profiled = kRoutines;
  profiled.insert(profiled.begin() + 3,
                  {"nuv_stack_static_sample_cycle", "nuv_stack_static_sample_cycle_next"});
  EXPECT_EQ(symbols("I", false, true), profiled);
}

TEST(TileLinkingRetainedSymbols, TemplatedCallsAreNamedByTheirPlans) {
  // The calls inside the template are named by its plan, not read again: a kernel that only the
  // body, only the records or only a call after the template names must still be kept.
  const std::vector<StaticTemplateRegion> layers{{"layer", {{0, 2}, {2, 4}}}};
  for (const char* spec : {"E C E K", "E K E K C", "E C E C K", "E C E C"}) {
    const nuv_compiler::LoweredTileProgram program = testing::program_from(spec);
    auto planned = plan_tile_exchange_plans(program, layers, {});
    ASSERT_TRUE(planned) << spec << ": " << planned.error().message();
    ASSERT_EQ(planned->templates.size(), 1u) << spec;
    EXPECT_EQ(tile_retained_symbols(program, *planned, false),
              tile_retained_symbols(program, TileExchangePlans{}, false))
        << spec;
  }
}

// A static runtime of four-byte routines, and kernels in sections of a chosen alignment.
std::vector<std::uint8_t> runtime_object() {
  nuv_elf::testing::ObjectBuilder object;
  const auto text = object.text(".text.nuv_stack_static", 20);
  std::uint32_t offset = 0;
  for (const char* name :
       {"nuv_stack_static_start", "nuv_stack_static_worker_barrier", "nuv_stack_static_complete",
        "nuv_stack_static_host_run", "nuv_stack_static_repeat_call"}) {
    object.symbol(name, text, offset);
    offset += 4;
  }
  return object.build();
}

std::vector<std::uint8_t> kernel_object(const std::string& operation, std::uint32_t alignment) {
  nuv_elf::testing::ObjectBuilder object;
  object.symbol("nuv_stack_" + operation, object.text(".text." + operation, 8, alignment));
  return object.build();
}

// A card where tile 0 calls "probe", tiles 1 and 2 call "probe" and "other" in either order,
// and tile 1 holds a tensor where the first code granule would be.
ExecutableGraph linking_graph() {
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = nuv_exchange::kK350TileCount;
  schedule.push_compute({call(0, "probe", 1, {2, 2}), call(1, "probe", 1, {2, 2}),
                         call(1, "other", 1, {2, 2}), call(2, "other", 1, {2, 2}),
                         call(2, "probe", 1, {2, 2})});
  for (const std::uint16_t tile : {0, 1, 2}) {
    schedule.allocations.push_back(home(1, tile, 0x90000));
    schedule.allocations.push_back(home(2, tile, 0x90100));
  }
  schedule.allocations.push_back(home(3, 1, 0x58000));
  return graph;
}

// Programs of 8 bytes, 12 on tile 7; `grow` more bytes when emitted at a placed base.
ProgramEmitter fixed_emitter(std::size_t grow = 0) {
  return [grow](std::size_t tile, const SymbolTable& symbols,
                std::uint32_t base) -> std::expected<std::vector<std::uint8_t>, RuntimeError> {
    EXPECT_TRUE(symbols.contains("nuv_stack_static_complete"));
    return std::vector<std::uint8_t>((tile == 7 ? 12 : 8) + (base != 0 ? grow : 0), 0);
  };
}

struct LinkingCase {
  ExecutableGraph graph = linking_graph();
  std::vector<std::vector<std::uint8_t>> objects = {runtime_object(), kernel_object("probe", 4),
                                                    kernel_object("other", 4)};
  std::expected<PackagingPlan, RuntimeError> lists = plan_packaging(graph, {}, std::nullopt, {});

  std::expected<LinkedTiles, RuntimeError> link(const ProgramEmitter& emitter) {
    EXPECT_TRUE(lists.has_value()) << lists.error().message();
    return link_and_emit_tiles(graph.schedule, *lists, objects, emitter);
  }
};

TEST(TileLinkingPasses, LinkOncePerDistinctListAndOncePerDistinctBaseAndList) {
  LinkingCase linking;
  nuv_platform::log::CaptureSink capture("nuv_elf=info,nuv_runtime=info");
  const auto linked = linking.link(fixed_emitter());
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  // Lists: the idle tiles', tile 0's, and tiles 1 and 2's. Final pairs: the same three at the
  // first code granule, and tile 1's list once more where its tensor leaves room.
  EXPECT_EQ(linked->preliminary_links, 3u);
  EXPECT_EQ(linked->images.size(), 4u);
  EXPECT_EQ(capture.with_message("linking tile image").size(), 7u);
  EXPECT_NE(linked->tile_images[1], linked->tile_images[2]);
  EXPECT_EQ(linked->image(1).bytes.size(), linked->image(2).bytes.size());
  EXPECT_NE(linked->image(1).base, linked->image(2).base);
  EXPECT_EQ(linked->tile_images[3], linked->tile_images[1471]);
  EXPECT_NE(linked->tile_images[0], linked->tile_images[3]);
  for (std::size_t tile = 0; tile < 1472; ++tile) {
    const auto& image = linked->image(tile);
    EXPECT_EQ(image.base % kCodeGranule, 0u);
    EXPECT_EQ(linked->program_bases[tile] % kCodeGranule, 0u);
    EXPECT_NE(image.base, linked->program_bases[tile]);
    EXPECT_EQ(linked->programs[tile].size(), tile == 7 ? 12u : 8u);
  }
  // The longest preliminary program is named, with its breakdown.
  const auto largest = capture.with_message("largest generated tile program breakdown");
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0].field("logical_tile"), "7");
  EXPECT_EQ(largest[0].field("generated_bytes"), "12");
  EXPECT_EQ(largest[0].field("generated_host_and_control_bytes"), "12");
}

TEST(TileLinkingPasses, SizesMustNotChangeBetweenThePasses) {
  {
    // A 64-aligned section lies at another offset from 0x4C010 than from a granule.
    LinkingCase linking;
    linking.objects[1] = kernel_object("probe", 64);
    EXPECT_TRUE(fails_with(linking.link(fixed_emitter()),
                           "linked image size changed after executable placement"));
  }
  {
    LinkingCase linking;
    EXPECT_TRUE(fails_with(linking.link(fixed_emitter(4)),
                           "generated program size changed after executable placement"));
  }
  {
    // A kernel no object defines fails in the link.
    LinkingCase linking;
    linking.objects.pop_back();
    EXPECT_TRUE(fails_with(linking.link(fixed_emitter()),
                           "link error: missing retained symbol nuv_stack_other"));
  }
}

TEST(TileLinkingAudit, FirstOverlapInTheRuntimeOrder) {
  // Logical tile 3: image, program, plan end 0x5800C, one host range, one record.
  std::vector<std::vector<AddressRange>> ranges(4);
  ranges[3] = tile_runtime_ranges({0x5C000, 0x5C100}, {0x60000, 0x60080}, 0x5800C,
                                  std::vector<AddressRange>{{0x4C018, 0x4C800}},
                                  std::vector<AddressRange>{{0x4C800, 0x4C810}});
  struct Case {
    std::uint32_t start, end;
    std::string message;  // empty: no overlap
  };
  const auto overlap = [](std::string runtime, std::string tensor) {
    return "static runtime " + runtime + " overlaps tensor 7 on tile 3 at " + tensor;
  };
  for (const Case& c : std::vector<Case>{
           {0x5800C, 0x58100, ""},
           {0x58008, 0x58100, overlap("0x58000..0x5800c", "0x58008..0x58100")},
           {0x5C0FF, 0x5C101, overlap("0x5c000..0x5c100", "0x5c0ff..0x5c101")},
           {0x5C100, 0x60000, ""},
           {0x60000, 0x60001, overlap("0x60000..0x60080", "0x60000..0x60001")},
           // The image comes first, whatever the addresses.
           {0x58000, 0x70000, overlap("0x5c000..0x5c100", "0x58000..0x70000")},
           {0x4C7F0, 0x4C900, overlap("0x4c018..0x4c800", "0x4c7f0..0x4c900")},
           {0x4C808, 0x4C80C, overlap("0x4c800..0x4c810", "0x4c808..0x4c80c")},
           // The bootloader words and the entry stub, after every other range.
           {0x4C000, 0x4C004, overlap("0x4c000..0x4c018", "0x4c000..0x4c004")},
           {0x4C010, 0x4C020, overlap("0x4c018..0x4c800", "0x4c010..0x4c020")},
       }) {
    const std::vector<nuv_compiler::Allocation> allocations = {
        home(5, 2, 0x5C000, 0x100), home(7, 3, c.start, c.end - c.start)};
    const auto audited = audit_runtime_overlaps(allocations, ranges);
    if (c.message.empty()) {
      EXPECT_TRUE(audited.has_value()) << audited.error().message();
    } else {
      EXPECT_TRUE(fails_with(audited, c.message));
    }
  }
  // An allocation past 32 bits.
  const std::vector<nuv_compiler::Allocation> wrapping = {home(7, 3, 0xFFFFFFF0, 0x20)};
  EXPECT_TRUE(fails_with(audit_runtime_overlaps(wrapping, ranges), "allocation address overflow"));
}

}  // namespace
}  // namespace nuv_runtime
