// Whole packaging of F1-F3 checked from the outside: the application alone, read with the
// package's, the linker's and the compiler's own services and no code of the runtime but its
// entry points. PackagingInvariants checks what every tile image must satisfy; PackagingCallTrace
// runs each tile's code on the tile machine and compares the calls it makes with those the
// lowered program asks for.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_elf/link.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "packaging_fixtures.hpp"
#include "platform/log.hpp"
#include "program_fixtures.hpp"
#include "tile_trace.hpp"

namespace nuv_runtime {
namespace {

namespace fs = std::filesystem;
using nuv_compiler::LoweredTileProgram;
using nuv_package::Application;
using nuv_package::Segment;
using testing::describe;
using testing::kReturn;
using testing::matches;
using testing::PackagingFixture;
using testing::TraceEvent;
using testing::word_at;

// Address of the entry stub in a tile image, where the interpreter below starts executing. It
// doubles as the preliminary base for a second link, which checks that the support image's length
// does not depend on its base.
constexpr std::uint32_t kImageBase = 0x4C010;
// The plan segment and the host segments both carry flags 7, so view_of tells them apart by this
// address.
constexpr std::uint32_t kPlanBase = 0x58000;
// Must be a power of two, because the checks round addresses with masks built from kGranule - 1.
constexpr std::uint32_t kGranule = nuv_exchange::kCodeGranule;

// Symbols of the support image words that take a per-tile value. The value sits in the low 20 bits
// while the upper 12 stay as linked. Words outside this list must equal the independent link
// exactly, so a patch point added to the runtime has to be added here as well.
const char* const kPatchPoints[] = {
    "nuv_stack_static_program_address", "nuv_stack_static_worker_sync_context_base",
    "nuv_stack_static_worker_base", "nuv_stack_static_prng_seed_base",
    "nuv_stack_static_completion_address"};

// Takes the template entry point only for fixtures that have templates, so both public ways into
// packaging are covered by the same checks.
std::expected<Application, RuntimeError> package(const PackagingFixture& fixture) {
  if (fixture.templates.empty()) return package_graph(fixture.graph, testing::kernel_objects());
  return package_graph_with_templates(fixture.graph, testing::kernel_objects(), fixture.templates);
}

// Covers file_size bytes, not memory_size, so memory without bytes in the blob is left out. The
// span points into app.blobs and must not outlive the application.
std::span<const std::uint8_t> contents(const Application& app, const Segment& segment) {
  return std::span(app.blobs.at(segment.blob).bytes)
      .subspan(segment.blob_offset, segment.file_size);
}

// One past the segment's last byte in memory, which makes the ranges built from it half-open.
std::uint32_t end_of(const Segment& segment) {
  return segment.address + segment.memory_size;
}

// Compares the half-open ranges a to b and c to d. Ranges that merely touch do not overlap: for
// 0x10 to 0x20 and 0x20 to 0x30, c < b is 0x20 < 0x20, which is false.
bool overlap(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a < d && c < b;
}

// The steps of a compact run: an exchange then a call with two inputs and no argument, twice in
// a row with the same call.
bool has_compact_run(const LoweredTileProgram& program) {
  const auto& steps = program.steps;
  const auto same_call = [](const nuv_compiler::LoweredComputeCommand& a,
                            const nuv_compiler::LoweredComputeCommand& b) {
    return a.specialization().operation == b.specialization().operation &&
           a.output_address == b.output_address && a.input_addresses == b.input_addresses &&
           a.arguments() == b.arguments();
  };
  // Looks at four steps at a time. Writing the bound as i + 3 < size keeps it right for programs
  // with fewer than four steps, where size - 3 would wrap around.
  for (std::size_t i = 0; i + 3 < steps.size(); ++i) {
    const auto* first = steps[i + 1].as_compute();
    const auto* second = steps[i + 3].as_compute();
    // The null tests on first and second must stay ahead of the member accesses, since && stops at
    // the first false operand.
    if (steps[i].as_exchange() && steps[i + 2].as_exchange() && first && second &&
        first->arguments().empty() && first->input_addresses.size() == 2 &&
        same_call(*first, *second)) {
      return true;
    }
  }
  return false;
}

// Works out from the lowered program which symbols the tile's link has to keep. The set removes
// duplicates and sorts, so tiles with the same needs give equal lists and share one entry in the
// Links cache. Two steps of operation add_f16, for example, add the single name nuv_stack_add_f16.
std::vector<std::string> retained_list(const LoweredTileProgram& program, bool templated) {
  std::set<std::string> symbols = {"nuv_stack_static_worker_barrier", "nuv_stack_static_complete",
                                   "nuv_stack_static_host_run", "nuv_stack_static_repeat_call"};
  // The compact run routine is expected only without templates; with them, a program that has such
  // a run must still link without the routine.
  if (!templated && has_compact_run(program)) {
    symbols.insert("nuv_stack_static_exchange_compute_run");
  }
  for (const nuv_compiler::LoweredTileStep step : program.steps) {
    if (const auto* command = step.as_compute()) {
      symbols.insert("nuv_stack_" + command->specialization().operation);
    }
  }
  return {symbols.begin(), symbols.end()};
}

// One tile image as segments of each kind.
struct TileView {
  const nuv_package::TileImage* image = nullptr;
  std::uint16_t logical = 0;
  const Segment* stub = nullptr;
  const Segment* support = nullptr;
  const Segment* program = nullptr;
  const Segment* plan = nullptr;
  std::vector<const Segment*> host, records, initial;
  // Stays at the base when the tile has no plan segment, so the plan range is then empty rather
  // than undefined.
  std::uint32_t plan_end = kPlanBase;
};

// Sorts an image's segments into kinds: the first three by position, the rest by flags and
// address. With fewer than three segments it records a failure and returns null pointers, so a
// caller has to check them before use. The view points into the image and must not outlive it.
TileView view_of(const nuv_package::TileImage& image) {
  TileView view;
  view.image = &image;
  view.logical = testing::logical_of(image.physical_tile);
  const auto& segments = image.segments;
  EXPECT_GE(segments.size(), 3u);
  if (segments.size() < 3) return view;
  view.stub = &segments[0];
  view.support = &segments[1];
  view.program = &segments[2];
  for (std::size_t i = 3; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    // This test has to come before the plain flags 7 branch, which would otherwise take the plan
    // for a host segment.
    if (segment.flags == 7 && segment.address == kPlanBase) {
      view.plan = &segment;
      view.plan_end = end_of(segment);
    } else if (segment.flags == 7) {
      view.host.push_back(&segment);
    } else if (segment.flags == 1) {
      view.records.push_back(&segment);
    } else {
      EXPECT_EQ(segment.flags, 3u);
      view.initial.push_back(&segment);
    }
  }
  return view;
}

// Independent links of the objects, one per (base, retained list).
class Links {
 public:
  // Links on first use and returns the cached image afterwards. Adding entries to a std::map
  // leaves references to existing ones valid, so a caller may keep one result while asking for
  // another, as the invariants test does when it compares two bases.
  const nuv_elf::LinkedImage& at(std::uint32_t base, const std::vector<std::string>& retained) {
    const auto key = std::make_pair(base, retained);
    auto found = cache_.find(key);
    if (found == cache_.end()) {
      auto image =
          nuv_elf::link(testing::kernel_objects(), {.image_base = base,
                                                    .entry_symbol = "nuv_stack_static_start",
                                                    .retained_symbols = retained,
                                                    .externals = {}});
      EXPECT_TRUE(image.has_value()) << image.error().message();
      // A failed link is stored as an empty image, so it is reported once and not tried again for
      // the same key.
      found = cache_.emplace(key, image.value_or(nuv_elf::LinkedImage{})).first;
    }
    return found->second;
  }

 private:
  std::map<std::pair<std::uint32_t, std::vector<std::string>>, nuv_elf::LinkedImage> cache_;
};

// A packaged fixture with what the checks read beside the application.
struct Packaged {
  PackagingFixture fixture;
  Application app;
  std::vector<LoweredTileProgram> programs;
  std::vector<nuv_platform::log::CapturedEvent> events;
};

// Packages the fixture and separately lowers its schedule, so the checks have an expectation that
// does not come from the packaged application. On failure the application or the programs stay
// empty and the expectation is already recorded; the callers' assertion on the tile count then
// ends the test.
Packaged package_fixture(PackagingFixture (*make)()) {
  Packaged packaged{.fixture = make(), .app = {}, .programs = {}, .events = {}};
  nuv_platform::log::CaptureSink capture("nuv_runtime=info");
  auto app = package(packaged.fixture);
  EXPECT_TRUE(app.has_value()) << app.error().message();
  if (app) packaged.app = std::move(*app);
  // The events are copied before the second lowering below, which keeps anything that lowering
  // logs out of the checks on packaging's log.
  packaged.events = capture.events();
  auto programs =
      nuv_compiler::lower_tile_programs(packaged.fixture.graph.schedule, testing::k350());
  EXPECT_TRUE(programs.has_value());
  if (programs) packaged.programs = std::move(*programs);
  return packaged;
}

class PackagingInvariants : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackagingInvariants, HoldOnEveryTile) {
  const Packaged packaged = package_fixture(testing::all_fixtures()[GetParam()]);
  const Application& app = packaged.app;
  const ExecutableGraph& graph = packaged.fixture.graph;
  ASSERT_TRUE(app.validate().has_value());
  ASSERT_EQ(app.tiles.size(), 1472u);
  for (std::size_t i = 1; i < app.tiles.size(); ++i) {
    // Strictly ascending numbers also rule out two images for one physical tile.
    ASSERT_LT(app.tiles[i - 1].physical_tile, app.tiles[i].physical_tile);
  }
  const bool templated = !packaged.fixture.templates.empty();
  // Groups the tensors by logical tile, the numbering the schedule uses, while the images are
  // numbered by physical tile. The lookups below therefore go through view.logical.
  std::vector<std::vector<const nuv_compiler::Allocation*>> allocations(1472);
  for (const auto& allocation : graph.schedule.allocations) {
    allocations.at(allocation.tile).push_back(&allocation);
  }

  Links links;
  std::map<std::uint16_t, const Segment*> programs_by_logical;
  for (const nuv_package::TileImage& image : app.tiles) {
    const TileView view = view_of(image);
    ASSERT_NE(view.program, nullptr);
    const std::string where = fmt::format("physical tile {}", image.physical_tile);
    programs_by_logical[view.logical] = view.program;
    const auto retained = retained_list(packaged.programs.at(view.logical), templated);
    // The link uses the support address found in the package, so the comparison does not depend on
    // where packaging chose to put the image.
    const nuv_elf::LinkedImage& linked = links.at(view.support->address, retained);

    // The entry stub.
    EXPECT_EQ(view.stub->address, kImageBase) << where;
    EXPECT_EQ(view.stub->memory_size, 8u) << where;
    EXPECT_EQ(view.stub->flags, 5u) << where;
    const auto stub = contents(app, *view.stub);
    ASSERT_EQ(stub.size(), 8u);
    EXPECT_EQ(linked.entry, linked.symbols.at("nuv_stack_static_start")) << where;
    // The entry address is combined into the low bits of the first word: an entry of 0x4C100 would
    // give 0x1904C100. The second word is the same on all tiles.
    EXPECT_EQ(word_at(stub, 0), 0x19000000u | linked.entry) << where;
    EXPECT_EQ(word_at(stub, 4), 0x43000000u) << where;

    // The support image: the independent link, but for the patch words.
    const auto support = contents(app, *view.support);
    EXPECT_EQ(view.support->flags, 5u) << where;
    ASSERT_EQ(support.size(), linked.bytes.size()) << where;
    std::map<std::string, std::uint32_t> immediates;
    std::set<std::size_t> patch_offsets;
    for (const char* name : kPatchPoints) {
      // A symbol's address less the link base is its byte offset in the image. The offsets are
      // collected here so that the word comparison below can pass over them.
      const std::size_t offset = linked.symbols.at(name) - linked.base;
      patch_offsets.insert(offset);
      EXPECT_EQ(word_at(support, offset) & 0xFFF00000u,
                word_at(linked.bytes, offset) & 0xFFF00000u);
      immediates[name] = word_at(support, offset) & 0xFFFFF;
    }
    // Compares the remaining words one by one, so that a difference is reported with its offset
    // rather than as two unequal images.
    for (std::size_t offset = 0; offset + 4 <= support.size(); offset += 4) {
      if (patch_offsets.contains(offset)) continue;
      ASSERT_EQ(word_at(support, offset), word_at(linked.bytes, offset))
          << where << " offset " << offset;
    }
    EXPECT_EQ(immediates["nuv_stack_static_program_address"], view.program->address) << where;
    // This value comes from the logical number and the next from the physical one, so mixing them
    // up shows on tiles where they differ. Logical tile 5 needs 40, and physical tile 130 needs
    // 131 * 8 = 1048.
    EXPECT_EQ(immediates["nuv_stack_static_worker_sync_context_base"], view.logical * 8u) << where;
    EXPECT_EQ(immediates["nuv_stack_static_prng_seed_base"], (image.physical_tile + 1) * 8)
        << where;
    EXPECT_EQ(immediates["nuv_stack_static_completion_address"], image.diagnostic_address) << where;
    // The patched base lies 224 bytes past the start of the worker block, so taking 224 off gives
    // the start that the distance and containment checks use.
    const std::uint32_t worker = immediates["nuv_stack_static_worker_base"] - 224;
    const std::uint32_t completion = image.diagnostic_address;
    // The block takes 2016 bytes, and the completion word follows after padding to a 64-byte
    // boundary. From a start aligned to 8 bytes the padding is at most 56, which gives the upper
    // bound of 2016 + 56 = 2072.
    EXPECT_GE(completion - worker, 2016u) << where;
    EXPECT_LE(completion - worker, 2072u) << where;
    // The block and its 4-byte completion word must lie whole in exactly one host segment, not
    // spread over two neighbours.
    EXPECT_EQ(std::ranges::count_if(view.host,
                                    [&](const Segment* s) {
                                      return s->address <= worker && completion + 4 <= end_of(*s);
                                    }),
              1)
        << where;

    // Code on granules, clear of everything else.
    const auto widened = [](const Segment& s) {
      // Rounds the start down and the end up to whole granules, so the checks below also refuse
      // data that merely shares a granule with code.
      return std::pair(s.address & ~(kGranule - 1), (end_of(s) + kGranule - 1) & ~(kGranule - 1));
    };
    const auto [image_start, image_end] = widened(*view.support);
    const auto [program_start, program_end] = widened(*view.program);
    EXPECT_EQ(view.support->address % kGranule, 0u) << where;
    EXPECT_EQ(view.program->address % kGranule, 0u) << where;
    EXPECT_FALSE(overlap(image_start, image_end, program_start, program_end)) << where;
    // The first range starts just below the stub and runs to the end of the plans, so it covers
    // both. The second is a fixed range that code has to keep clear of on every tile.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> others = {{0x4C000, view.plan_end},
                                                                   {0x80000, 0x88000}};
    // The initial segments are left out of this list because they may lie on tensors, and the
    // tensors are added from the allocations just below.
    for (const auto* list : {&view.host, &view.records}) {
      for (const Segment* s : *list) others.emplace_back(s->address, end_of(*s));
    }
    for (const auto* allocation : allocations[view.logical]) {
      others.emplace_back(allocation->address, allocation->address + allocation->size);
    }
    for (const auto& [start, end] : others) {
      EXPECT_FALSE(overlap(image_start, image_end, start, end)) << where;
      EXPECT_FALSE(overlap(program_start, program_end, start, end)) << where;
    }
    // Only initial data may lie on a tensor.
    for (const Segment& segment : image.segments) {
      if (segment.flags == 3) continue;
      for (const auto* allocation : allocations[view.logical]) {
        EXPECT_FALSE(overlap(segment.address, end_of(segment), allocation->address,
                             allocation->address + allocation->size))
            << where << " segment at " << segment.address;
      }
    }
    // The same list at the preliminary base links to the same length.
    EXPECT_EQ(links.at(kImageBase, retained).bytes.size(), linked.bytes.size()) << where;
  }

  // The largest program is the one the log names.
  std::size_t largest_events = 0;
  for (const auto& event : packaged.events) {
    if (!event.message.starts_with("largest generated tile program")) continue;
    // Counting the events keeps the check from passing unnoticed when the message is missing or
    // its text has changed.
    ++largest_events;
    const auto logical = std::stoul(event.field("logical_tile").value());
    // The logged size has to match the program segment of the tile that the event itself names.
    EXPECT_EQ(
        std::to_string(programs_by_logical.at(static_cast<std::uint16_t>(logical))->memory_size),
        event.field("generated_bytes").value());
  }
  EXPECT_EQ(largest_events, 1u);

  // Host protocol, entry point and the completion binding.
  ASSERT_EQ(app.host_exchange.calls.size(), 1u);
  const nuv_package::HostCall& call = app.host_exchange.calls[0];
  EXPECT_EQ(call.name, "graph");
  EXPECT_EQ(call.command, 0u);
  // One phase for each slice and one between neighbours: three slices in total give 2 * 3 - 1 = 5.
  EXPECT_EQ(call.phases, 2 * (call.inputs.size() + call.outputs.size()) - 1);
  ASSERT_EQ(app.entry_points.size(), 1u);
  EXPECT_EQ(app.entry_points[0].name, "graph");
  EXPECT_EQ(app.entry_points[0].command, 0u);
  EXPECT_EQ(app.entry_points[0].external_syncs, 1u);
  // The completion binding has to be the last output, after those of the graph.
  const nuv_package::Binding& completion = app.outputs.back();
  EXPECT_EQ(completion.name, "runtime-completion");
  EXPECT_EQ(completion.dtype, "u32");
  EXPECT_EQ(completion.shape, std::vector<std::uint32_t>{1});
  ASSERT_EQ(completion.slices.size(), 1u);
  // Without graph outputs the completion word is read from the physical tile that logical tile 0
  // maps to; otherwise from the tile holding the first slice of the first output.
  const std::uint32_t completion_tile = graph.outputs.empty()
                                            ? testing::k350().logical_to_physical[0]
                                            : graph.outputs[0].slices[0].tile;
  EXPECT_EQ(completion.slices[0].tile, completion_tile);
  // Uses the physical tile number as a position in app.tiles, which relies on the images being
  // numbered from 0 without gaps.
  EXPECT_EQ(completion.slices[0].tile_address, app.tiles.at(completion_tile).diagnostic_address);
  EXPECT_EQ(completion.slices[0].file_offset, 0u);
  EXPECT_EQ(completion.slices[0].size, 4u);

  // Packaging again gives the same file and digest.
  const auto again = package(packaged.fixture);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->build_digest(), app.build_digest());
  // The process id and fixture name keep test processes running side by side out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() /
                       fmt::format("nuv-packaging-{}-{}", ::getpid(), packaged.fixture.name);
  fs::create_directories(dir);
  ASSERT_TRUE(app.write(dir / "first.nuvpkg").has_value());
  ASSERT_TRUE(again->write(dir / "second.nuvpkg").has_value());
  const auto read = [](const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  };
  EXPECT_EQ(read(dir / "first.nuvpkg"), read(dir / "second.nuvpkg"));
  fs::remove_all(dir);
}

// Turns the index into the fixture's name, so parameter 0 runs as F1.
std::string fixture_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return fmt::format("F{}", info.param + 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PackagingInvariants, ::testing::Values(0, 1, 2), fixture_name);

// The targets of a direction's transfers, from the bindings and the call's page slices (one per
// transfer, in binding and slice order).
std::vector<std::uint32_t> transfer_tiles(std::span<const nuv_package::Binding> bindings,
                                          std::span<const nuv_package::HostSlice> slices) {
  std::vector<std::uint32_t> tiles;
  // Runs on across all bindings and is not reset, since the page slices form one list for the
  // whole direction.
  std::size_t next = 0;
  for (const nuv_package::Binding& binding : bindings) {
    for (const nuv_package::RegionSlice& slice : binding.slices) {
      // Takes page slices until they cover the binding slice. A slice of 1000 bytes moved as pages
      // of 512 and 488 adds its tile twice, once per transfer. The bound on next ends the loop
      // when the pages run out early.
      for (std::uint64_t covered = 0; covered < slice.size && next < slices.size(); ++next) {
        covered += slices[next].size;
        tiles.push_back(slice.tile);
      }
    }
  }
  // Page slices left over would mean that the call moves more than the bindings describe.
  EXPECT_EQ(next, slices.size());
  return tiles;
}

// Whether the tile takes part in each transfer, from the transfers' targets alone.
std::vector<bool> host_activity(std::uint32_t physical, std::span<const std::uint32_t> targets) {
  std::vector<bool> active;
  for (const std::uint32_t target : targets) {
    // A tile takes part either as the target or as the tile whose number is the target masked with
    // 0x3D. For target 130 the mask gives 0, so physical tiles 130 and 0 are both active.
    active.push_back(physical == target || physical == (target & 0x3D));
  }
  return active;
}

// Runs one tile's code from the entry stub on the tile machine. Runtime routines, kernels and
// exchange plans are stubs found by address; everything else must be one of the words the
// generated code uses.
class TileInterpreter {
 public:
  // Keeps a reference to the view, which must outlive the interpreter. The application and the
  // link are read during construction alone.
  TileInterpreter(const Application& app, const TileView& view, const nuv_elf::LinkedImage& linked)
      : view_(view) {
    const auto image = app.tile_image(view.image->physical_tile);
    EXPECT_TRUE(image.has_value());
    if (image) image_ = *image;
    tile_.image = image_;
    tile_.image_base = kImageBase;
    for (const char* routine : {"start", "worker_barrier", "repeat_call", "host_run",
                                "exchange_compute_run", "complete"}) {
      const auto found = linked.symbols.find(std::string("nuv_stack_static_") + routine);
      // A routine missing from the link is skipped, because exchange_compute_run is retained just
      // for the programs that need it.
      if (found != linked.symbols.end()) routines_[found->second] = routine;
    }
    // Every other name is a kernel; names that share an address are all kept.
    for (const auto& [name, address] : linked.symbols) {
      if (!name.starts_with("nuv_stack_") || name.starts_with("nuv_stack_static_")) continue;
      auto& names = kernels_[address];
      // Joins names at one address with a bar, because a call by address cannot tell which of them
      // was meant.
      names += (names.empty() ? "" : "|") + name;
    }
    program_address_ = linked.symbols.at("nuv_stack_static_program_address");
  }

  // The trace, or the first fault naming tile and address.
  std::expected<std::vector<TraceEvent>, std::string> run() {
    testing::TraceHooks hooks;
    hooks.code = {{kImageBase, kImageBase + 8}, {view_.program->address, end_of(*view_.program)}};
    hooks.writable = {{kPlanBase, view_.plan_end}, {kStackTop - kStackBytes, kStackTop}};
    testing::record_specials_and_syncs(hooks, tile_, trace_);
    for (const auto& [address, routine] : routines_) {
      hooks.stubs[address] = [&, routine = routine](testing::TracedTile&) { return stub(routine); };
    }
    for (const auto& [address, names] : kernels_) {
      hooks.stubs[address] = [&, names = names](testing::TracedTile& t) {
        // Records eight registers, m2 to m9, as the kernel's arguments; execution goes on at the
        // address in m10.
        trace_.push_back({"kernel " + names, {t.r.m.begin() + 2, t.r.m.begin() + 10}});
        return std::optional(t.r.m[10]);
      };
    }
    // Plans are matched by range because a call may go to any plan in the segment. When plan()
    // fails it has already stored the reason, and the empty result ends the run.
    hooks.range_stubs.push_back({{kPlanBase, view_.plan_end}, [&](testing::TracedTile& t) {
                                   if (!plan(t.r.pc)) return std::optional<std::uint32_t>();
                                   return std::optional(t.r.m[10]);
                                 }});
    tile_.r.pc = kImageBase;
    tile_.r.m[11] = kStackTop;
    const auto fault = testing::run_traced(tile_, hooks);
    // A stub returns nothing both on completion and on failure, so failure_ is what tells the two
    // apart and has to be checked here.
    if (failure_) return std::unexpected(*failure_);
    if (fault) {
      return std::unexpected(fmt::format("tile {} {}", view_.image->physical_tile, *fault));
    }
    return trace_;
  }

 private:
  static constexpr std::uint32_t kStackTop = 0xF0000;
  static constexpr std::uint32_t kStackBytes = 0x1000;

  // Ends the run with a fault naming tile and address.
  std::optional<std::uint32_t> fault(std::uint32_t address, std::string_view what) {
    // Returns an empty address so that a stub can record the failure and end the run in a single
    // return statement.
    failure_ = fmt::format("tile {} at 0x{:x}: {}", view_.image->physical_tile, address, what);
    return std::nullopt;
  }

  // Records the plan at `address`, up to its first return word.
  bool plan(std::uint32_t address) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t at = address; at < view_.plan_end; at += 4) {
      // An unreadable word is recorded as 0 and the search goes on, so the plan still has to reach
      // a return word before plan_end.
      words.push_back(tile_.word(at).value_or(0));
      if (words.back() == kReturn) {
        trace_.push_back({"plan", words});
        return true;
      }
    }
    fault(address, "exchange plan without a return word");
    return false;
  }

  // One runtime routine: the address to go on at, or nothing when the tile is complete or the
  // routine failed.
  std::optional<std::uint32_t> stub(const std::string& routine) {
    const auto& m = tile_.r.m;
    // Reads the patched program address from the image itself, so a wrong patch sends the run to
    // the wrong place instead of being hidden by the stub.
    if (routine == "start") return tile_.word(program_address_).value_or(0) & 0xFFFFF;
    if (routine == "worker_barrier") {
      trace_.push_back({"barrier", {}});
      return m[7];
    }
    if (routine == "repeat_call") {
      // The repeated routine is not executed. Its three words are compared instead, and the count
      // in m2 then becomes that many inactive host events.
      for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t follower[] = {0x40C00001, 0x41800001, kReturn};
        if (tile_.word(m[3] + 4 * i) != follower[i]) {
          return fault(m[3], "repeated routine is not the follower");
        }
      }
      for (std::uint32_t i = 0; i < m[2]; ++i) trace_.push_back({"host inactive", {}});
      return m[9];
    }
    if (routine == "host_run") {
      for (std::uint32_t i = 0; i < m[2]; ++i) {
        // Descriptors are 20 bytes apart and begin with the address of their block, so the third
        // is read at m3 + 40.
        const auto block = tile_.word(m[3] + 20 * i);
        if (!block || !host_block(*block)) return fault(m[3], "host descriptor without a block");
        trace_.push_back({"host active", {}});
      }
      return m[9];
    }
    if (routine == "exchange_compute_run") {
      const auto kernel = kernels_.find(m[7]);
      if (kernel == kernels_.end()) return fault(m[7], "compact run of no kernel");
      for (std::uint32_t i = 0; i < m[2]; ++i) {
        // Bit 0 of a table entry asks for a barrier and the remaining bits are the plan address:
        // 0x58011 means a barrier, then the plan at 0x58010. The events follow the order sync,
        // barrier, plan, kernel, as separate steps would.
        const auto entry = tile_.word(m[3] + 4 * i);
        if (!entry) return fault(m[3], "compact run table outside the image");
        trace_.push_back({"sync", {}});
        if (*entry & 1) trace_.push_back({"barrier", {}});
        if (!plan(*entry & ~1u)) return std::nullopt;
        trace_.push_back({"kernel " + kernel->second, {m[4], m[5], m[6]}});
      }
      return m[9];
    }
    if (routine == "complete") {
      // Ends the run without setting failure_, which lets run() return the trace.
      trace_.push_back({"complete", {}});
      return std::nullopt;
    }
    return fault(0, "call of " + routine);
  }

  // A host block: words ending in a return word within a short distance.
  bool host_block(std::uint32_t address) const {
    // Gives up after 64 words, or 256 bytes, so that a bad descriptor cannot send the search
    // through the rest of the image.
    for (std::uint32_t i = 0; i < 64; ++i) {
      const auto word = tile_.word(address + 4 * i);
      if (!word) return false;
      if (*word == kReturn) return true;
    }
    return false;
  }

  const TileView& view_;
  std::vector<std::uint8_t> image_;
  testing::TracedTile tile_;
  std::map<std::uint32_t, std::string> routines_;
  std::map<std::uint32_t, std::string> kernels_;
  std::uint32_t program_address_ = 0;
  std::vector<TraceEvent> trace_;
  std::optional<std::string> failure_;
};

class PackagingCallTrace : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackagingCallTrace, EveryTileCallsWhatItsProgramAsks) {
  const Packaged packaged = package_fixture(testing::all_fixtures()[GetParam()]);
  const Application& app = packaged.app;
  const ExecutableGraph& graph = packaged.fixture.graph;
  ASSERT_EQ(app.tiles.size(), 1472u);
  const auto& call = app.host_exchange.calls.at(0);
  // The targets are the same for the whole application, so they are worked out once; host_activity
  // then turns them into one flag per transfer for the tile at hand.
  const auto inputs = transfer_tiles(graph.host_inputs, call.inputs);
  const auto outputs = transfer_tiles(graph.host_outputs, call.outputs);
  const bool templated = !packaged.fixture.templates.empty();
  Links links;
  for (const nuv_package::TileImage& image : app.tiles) {
    const TileView view = view_of(image);
    const LoweredTileProgram& program = packaged.programs.at(view.logical);
    const auto& linked = links.at(view.support->address, retained_list(program, templated));
    TileInterpreter interpreter(app, view, linked);
    const auto trace = interpreter.run();
    ASSERT_TRUE(trace.has_value()) << trace.error();
    const auto expected =
        testing::lowered_trace(program, host_activity(image.physical_tile, inputs),
                               host_activity(image.physical_tile, outputs));
    // Compares the shared part before the lengths, so a missing or extra call is reported at the
    // first event that differs and not just as two counts.
    const std::size_t common = std::min(trace->size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) {
      ASSERT_TRUE(matches((*trace)[i], expected[i]))
          << "physical tile " << image.physical_tile << " event " << i << ": "
          << describe((*trace)[i]) << ", expected " << describe(expected[i]);
    }
    ASSERT_EQ(trace->size(), expected.size()) << "physical tile " << image.physical_tile;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PackagingCallTrace, ::testing::Values(0, 1, 2), fixture_name);

}  // namespace
}  // namespace nuv_runtime
