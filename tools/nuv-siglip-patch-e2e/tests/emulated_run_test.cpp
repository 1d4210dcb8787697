// The program's roads on the card that runs the package (the simulated card without scripted
// outputs), in-process through the program's own build, device run and verification: the tiles'
// own code, exchanges and host phases compute SigLIP from the package. Each road runs once and is
// held twice: its host outputs equal the schedule-level simulation of the same graph bit for bit
// (so a package that computes anything else fails, however small the difference), and its
// errors against the reference stay within a tighter limit than the program's. The card must
// see no broken rule and no read of unwritten SRAM: a whole run reads only bytes it wrote.
//
// Planted faults go into a package the way a slip in packaging or in the kernel build would: the
// package is written and read back, so its digests are the writer's and only the card's run can
// object.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "card/package_file.hpp"
#include "card/simulated_card.hpp"
#include "encoder_simulation.hpp"
#include "fixture.hpp"
#include "platform/log.hpp"
#include "program.hpp"
#include "simcard_support.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using nuv_package::Application;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Variables = std::map<std::string, std::string>;

// The scratch directory, the configuration image the card takes, and the variables every run
// shares.
class E2eEmulatedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration image of one register write.
    const std::uint8_t configuration[] = {'N', 'U', 'V', 'C',  'F', 'G', '1', 0, 1, 0,
                                          0,   0,   0,   0x40, 0,   0,   5,   0, 0, 0};
    testing::write_file(path("configuration"), configuration);
  }

  fs::path path(std::string_view name) const { return scratch_.path() / name; }

  Variables common() const {
    return {{"TMPDIR", scratch_.path().string()},
            {"OMBREL_SDK_ENABLED", testing::standin_sdk().string()},
            {"NUV_SIGLIP_MODEL", testing::tiny_fixture().string()},
            {"NUV_SIGLIP_REFERENCE", reference_.string()},
            {"NUV_CONFIG", path("configuration").string()}};
  }

  void set_in_process(const Variables& variables) {
    for (const auto& [name, value] : common()) env_.set(name, value);
    for (const auto& [name, value] : variables) env_.set(name, value);
  }

  // Writes a checkpoint of these dimensions (seed 1) with its reference into the scratch
  // directory; returns the variables that open it.
  Variables write_fixture(const siglip_fixture::Dimensions& dimensions) const {
    const fs::path directory = path("fixture");
    fs::create_directories(directory);
    const auto weights = siglip_fixture::make_weights(dimensions, 1);
    const auto reference =
        siglip_fixture::forward(dimensions, weights, siglip_fixture::make_pixels(dimensions, 1));
    EXPECT_TRUE(reference.has_value()) << reference.error();
    EXPECT_TRUE(siglip_fixture::write_text(directory / "config.json",
                                           siglip_fixture::config_json(dimensions)));
    EXPECT_TRUE(siglip_fixture::write_safetensors(directory / "model.safetensors", weights));
    if (reference) {
      EXPECT_TRUE(
          siglip_fixture::write_safetensors(directory / "reference-b1.safetensors", *reference));
    }
    return {{"NUV_SIGLIP_MODEL", directory.string()},
            {"NUV_SIGLIP_REFERENCE", (directory / "reference-b1.safetensors").string()}};
  }

  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  const fs::path reference_ = testing::tiny_fixture() / "reference-b1.safetensors";
};

// One run of `app` on a card that emulates it, through the program's own device run.
struct CardRun {
  nuv_card::SimulatedCard card;
  std::expected<nuv_runtime::HostOutput, Stop> output;

  CardRun(const Application& app, std::span<const std::uint8_t> input)
      : output(start(card, app, input)) {}

  static std::expected<nuv_runtime::HostOutput, Stop> start(nuv_card::SimulatedCard& card,
                                                            const Application& app,
                                                            std::span<const std::uint8_t> input) {
    card.set_logging(false);
    card.emulate_application(app);
    return run_device(app, input, card.system_calls());
  }
};

// Empty when the card's outputs are the simulation's, byte for byte; else how they differ.
std::string bit_exact_difference(std::span<const std::uint8_t> card,
                                 std::span<const std::uint8_t> simulated) {
  if (card.size() != simulated.size()) {
    return fmt::format("the card returned {} bytes, the schedule simulation {}", card.size(),
                       simulated.size());
  }
  std::size_t differing = 0;
  std::optional<std::size_t> first;
  for (std::size_t at = 0; at < card.size(); ++at) {
    if (card[at] == simulated[at]) continue;
    ++differing;
    if (!first) first = at;
  }
  if (!first) return "";
  return fmt::format("{} of {} output bytes differ from the schedule simulation, first at {}",
                     differing, card.size(), *first);
}

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// A segment's words.
std::vector<std::uint32_t> words_of(const Application& app, const nuv_package::Segment& segment) {
  const auto& blob = app.blobs.at(segment.blob).bytes;
  std::vector<std::uint32_t> words(segment.file_size / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = word_at(blob, segment.blob_offset + 4 * i);
  }
  return words;
}

// Register and immediate of a setzi word.
std::optional<std::pair<std::uint32_t, std::uint32_t>> setzi(std::uint32_t word) {
  if (word >> 24 != 0x19) return std::nullopt;
  return std::pair(word >> 20 & 0xF, word & 0xFFFFF);
}
bool call_with_link(std::uint32_t word, std::uint32_t link) {
  return word >> 24 == 0x18 && (word >> 20 & 0xF) == link;
}
std::uint32_t call_target(std::uint32_t word) {
  return 4 * (word & 0xFFFFF);
}

// Segments by what packaging puts in them: the stub, the support image and the program first,
// then the exchange plans at 0x58000 and host objects (kind 7), template records (kind 1).
constexpr std::size_t kProgramSegment = 2;
constexpr std::uint32_t kPlanBase = 0x58000;

// A compact run's call in a tile program: its iterations and table address (m2, m3), then the
// output, both inputs and the kernel (m4 to m7), then the call of the run routine with link m9.
struct CompactRun {
  std::uint32_t iterations = 0;
  std::uint32_t table = 0;
};
std::vector<CompactRun> compact_runs(const Application& app, const nuv_package::TileImage& image) {
  std::vector<CompactRun> runs;
  const auto words = words_of(app, image.segments.at(kProgramSegment));
  for (std::size_t i = 0; i + 6 < words.size(); ++i) {
    bool call = call_with_link(words[i + 6], 9);
    for (std::uint32_t k = 0; call && k < 6; ++k) {
      const auto set = setzi(words[i + k]);
      call = set && set->first == 2 + k;
    }
    if (call) runs.push_back({setzi(words[i])->second, setzi(words[i + 1])->second});
  }
  return runs;
}

std::size_t compact_run_count(const Application& app) {
  std::size_t count = 0;
  for (const auto& image : app.tiles) count += compact_runs(app, image).size();
  return count;
}

// --- The roads ---

// The tiny shape with patches of 7 pixels (147 inner values, three inner blocks of the patch
// multiply) and an MLP of 200 (four inner blocks of its down projection), in one layer: a tile
// that computes an output block of either multiply exchanges and accumulates into the same
// buffers block after block, so with FP16 weights (no expansion between the two) its program
// holds compact runs. The tiny fixture has one or two inner blocks everywhere, and templates
// switch runs off from two layers on.
constexpr siglip_fixture::Dimensions kCompactRunShape{.hidden_size = 64,
                                                      .image_size = 35,
                                                      .intermediate_size = 200,
                                                      .layer_norm_eps = 1e-6f,
                                                      .num_attention_heads = 8,
                                                      .num_channels = 3,
                                                      .num_hidden_layers = 1,
                                                      .patch_size = 7};

// A road as a test runs it: its variables, the limit its errors are held to, and what its
// package must hold.
struct RoadCase {
  std::string name;
  Variables variables;
  float limit = 0.0f;
  bool map = false;
  std::size_t template_instances = 0;                      // of "siglip_encoder_layer"
  std::optional<siglip_fixture::Dimensions> fixture = {};  // none: the tiny fixture
  bool compact_runs = false;
};

void PrintTo(const RoadCase& road, std::ostream* out) {
  *out << road.name;
}

// FP16 weights, else 8-bit 1-4-3 ones, bound the error; the MAP road reads no weight storage
// (its head is FP16), so it runs once.
constexpr float kF16Limit = 0.01f;
constexpr float kF143Limit = 0.05f;
const RoadCase kRoads[] = {
    {.name = "OneLayerF143",
     .variables = {{"NUV_SIGLIP_LAYER_COUNT", "1"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "f143"}},
     .limit = kF143Limit},
    {.name = "OneLayerF16",
     .variables = {{"NUV_SIGLIP_LAYER_COUNT", "1"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "f16"}},
     .limit = kF16Limit},
    {.name = "TwoLayersF143",
     .variables = {{"NUV_SIGLIP_LAYER_COUNT", "2"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "f143"}},
     .limit = kF143Limit,
     .template_instances = 2},
    {.name = "TwoLayersF16",
     .variables = {{"NUV_SIGLIP_LAYER_COUNT", "2"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "f16"}},
     .limit = kF16Limit,
     .template_instances = 2},
    {.name = "Map", .variables = {{"NUV_SIGLIP_MAP_ONLY", "1"}}, .limit = kF16Limit, .map = true},
    {.name = "PostNorm",
     .variables = {{"NUV_SIGLIP_MAP_ONLY", "1"}, {"NUV_SIGLIP_POST_NORM_ONLY", "1"}},
     .limit = kF16Limit,
     .map = true},
    {.name = "CompactRuns",
     .variables = {{"NUV_SIGLIP_LAYER_COUNT", "1"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "f16"}},
     .limit = kF16Limit,
     .fixture = kCompactRunShape,
     .compact_runs = true},
};

class E2eEmulatedRoad : public E2eEmulatedRun, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(E2eEmulatedRoad, ComputesTheScheduleSimulationBitForBitAndTheReference) {
  const RoadCase& road = GetParam();
  Variables variables = road.variables;
  // The simulator sizes each kernel call from the command's shape and metadata; the card from
  // the kernels' own descriptions. The program's verification judges against the road's limit.
  variables["NUV_SIGLIP_RETAIN_PROFILE_METADATA"] = "";
  variables["NUV_F16_MAX_ERROR"] = fmt::format("{}", road.limit);
  if (road.fixture) variables.merge(write_fixture(*road.fixture));
  set_in_process(variables);
  const auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value());

  std::optional<Application> app;
  std::vector<std::uint8_t> host_input;
  std::expected<std::vector<std::uint8_t>, std::string> simulated;
  std::function<std::expected<void, Stop>(std::span<const std::uint8_t>)> verify;
  std::optional<PlannedMap> map;
  std::optional<EncoderOutputs> outputs;
  nuv_platform::log::CaptureSink log("info");
  if (road.map) {
    auto planned = plan_map_only(*inputs);
    ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
    simulated = testing::simulated_map_output(*planned);
    auto packaged = package_map_only(*planned);
    ASSERT_TRUE(packaged.has_value()) << packaged.error().error.message();
    app = std::move(*packaged);
    host_input = planned->host.bytes;
    map = std::move(*planned);
    verify = [&](std::span<const std::uint8_t> actual) { return verify_map(*map, actual); };
  } else {
    auto planned = plan_encoder(*inputs);
    ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
    simulated = testing::simulated_encoder_outputs(*planned);
    auto built = package_encoder(std::move(*planned));
    ASSERT_TRUE(built.has_value()) << built.error().error.message();
    app = std::move(built->app);
    host_input = std::move(built->host_input);
    outputs = std::move(built->outputs);
    verify = [&](std::span<const std::uint8_t> actual) {
      return verify_run(*inputs, *outputs, actual);
    };
  }
  ASSERT_TRUE(simulated.has_value()) << simulated.error();

  const auto templates = log.with_message("largest generated tile program uses static templates");
  if (road.template_instances == 0) {
    EXPECT_TRUE(templates.empty());
  } else {
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0].field("template_instances"), fmt::format("{}", road.template_instances));
  }
  EXPECT_EQ(compact_run_count(*app) > 0, road.compact_runs) << compact_run_count(*app);

  CardRun run(*app, host_input);
  ASSERT_TRUE(run.output.has_value()) << run.output.error().error.message();
  EXPECT_THAT(run.card.violations(), ElementsAre());
  EXPECT_TRUE(run.card.poisoned_reads().empty());
  EXPECT_EQ(bit_exact_difference(*run.output, *simulated), "");
  const auto verified = verify(*run.output);
  EXPECT_TRUE(verified.has_value()) << verified.error().error.message();
}

INSTANTIATE_TEST_SUITE_P(Roads, E2eEmulatedRoad, ::testing::ValuesIn(kRoads),
                         [](const auto& road) { return road.param.name; });

// --- Planted faults ---

// Edits one segment's words in place of its blob; `edit` returns whether it changed any.
bool edit_words(Application& app, nuv_package::Segment& segment,
                const std::function<bool(std::vector<std::uint32_t>&)>& edit) {
  std::vector<std::uint32_t> words = words_of(app, segment);
  if (!edit(words)) return false;
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  }
  segment.blob = app.add_blob(std::move(bytes));
  segment.blob_offset = 0;
  return true;
}

// Edits the first segment, over the tiles in order, that `pick` accepts and `edit` changes;
// false when there is none.
bool plant(Application& app,
           const std::function<bool(const nuv_package::TileImage&, std::size_t segment)>& pick,
           const std::function<bool(std::vector<std::uint32_t>&)>& edit) {
  for (auto& image : app.tiles) {
    for (std::size_t k = 0; k < image.segments.size(); ++k) {
      if (pick(image, k) && edit_words(app, image.segments[k], edit)) return true;
    }
  }
  return false;
}

bool program_segment(const nuv_package::TileImage&, std::size_t k) {
  return k == kProgramSegment;
}
bool plan_segment(const nuv_package::TileImage& image, std::size_t k) {
  return image.segments[k].flags == 7 && image.segments[k].address == kPlanBase;
}
bool host_segment(const nuv_package::TileImage& image, std::size_t k) {
  return image.segments[k].flags == 7 && image.segments[k].address != kPlanBase;
}
bool record_segment(const nuv_package::TileImage& image, std::size_t k) {
  return image.segments[k].flags == 1;
}

// Packages a planned encoder road: the program's own packaging, or one with a slip in it.
using Packaging = std::function<std::expected<BuiltRun, Stop>(PlannedEncoder)>;

class E2eEmulatedRunFault : public E2eEmulatedRun {
 protected:
  // Builds the encoder road with `layers` layers, plants the fault, writes the package and reads
  // it back, and runs it on the card: the outcome names what stopped the run or set its outputs
  // apart from the schedule simulation of the planned graph, or is empty when the run passed
  // both and the program's verification.
  std::string run_with_fault(std::string_view layers,
                             const std::function<bool(Application&)>& fault,
                             Variables variables = {}, const Packaging& packaging = {}) {
    variables["NUV_SIGLIP_LAYER_COUNT"] = std::string(layers);
    variables["NUV_SIGLIP_RETAIN_PROFILE_METADATA"] = "";
    set_in_process(variables);
    const auto inputs = open_inputs();
    if (!inputs) {
      ADD_FAILURE() << stop_text(inputs.error().where, inputs.error().error);
      return "no inputs";
    }
    auto planned = plan_encoder(*inputs);
    if (!planned) {
      ADD_FAILURE() << planned.error().error.message();
      return "no plan";
    }
    const auto simulated = testing::simulated_encoder_outputs(*planned);
    if (!simulated) {
      ADD_FAILURE() << simulated.error();
      return "no simulation";
    }
    auto built = packaging ? packaging(std::move(*planned)) : package_encoder(std::move(*planned));
    if (!built) {
      ADD_FAILURE() << built.error().error.message();
      return "no build";
    }
    Application app = std::move(built->app);
    if (!fault(app)) {
      ADD_FAILURE() << "the fault found no place in the package";
      return "no fault";
    }
    EXPECT_TRUE(app.write(path("fault.package")));
    const auto faulty = nuv_card::read_package(path("fault.package"));
    EXPECT_TRUE(faulty.has_value()) << faulty.error();
    if (!faulty) return "unreadable package";
    CardRun run(*faulty, built->host_input);
    if (!run.card.violations().empty()) return "violation: " + run.card.violations().front();
    if (!run.output) return "device run: " + run.output.error().error.message();
    if (const auto poisoned = run.card.poisoned_reads(); !poisoned.empty()) {
      return fmt::format("tile {} read unwritten SRAM ({})", poisoned.front().tile,
                         poisoned.front().first_reader);
    }
    if (auto difference = bit_exact_difference(*run.output, *simulated); !difference.empty()) {
      return difference;
    }
    const auto verified = verify_run(*inputs, built->outputs, *run.output);
    if (!verified) return "verification: " + verified.error().error.message();
    return "";
  }
};

// What a fault that moves no word of the exchanges, only what a tile computes, must come to.
constexpr std::string_view kOutputsDiffer = "output bytes differ from the schedule simulation";

TEST_F(E2eEmulatedRunFault, TemplateBodyOperandMovedBy4Bytes) {
  // In a two-layer run, the first kernel call in a template body whose first input is a static
  // operand (a setzi of m3 among the words that set the call's registers) reads 4 bytes on:
  // every instance computes from the wrong place, and the rows stay close enough to the
  // reference to pass its limit.
  const std::string outcome = run_with_fault("2", [](Application& app) {
    for (auto& image : app.tiles) {
      nuv_package::Segment& program = image.segments.at(kProgramSegment);
      const std::uint32_t begin = program.address, end = program.address + program.file_size;
      const bool moved = edit_words(app, program, [&](std::vector<std::uint32_t>& words) {
        // The bodies follow the program's straight line: the first one starts at the lowest
        // target of a call with link m9 into the program itself.
        std::optional<std::size_t> body;
        for (const std::uint32_t word : words) {
          if (!call_with_link(word, 9) || call_target(word) < begin || call_target(word) >= end)
            continue;
          const std::size_t at = (call_target(word) - begin) / 4;
          if (!body || at < *body) body = at;
        }
        for (std::size_t i = body.value_or(words.size()); i < words.size(); ++i) {
          if (!call_with_link(words[i], 10)) continue;
          for (std::size_t j = i; j > *body; --j) {
            const auto set = setzi(words[j - 1]);
            if (!set || set->first < 2 || set->first > 9) break;
            if (set->first == 3) {
              words[j - 1] += 4;
              return true;
            }
          }
        }
        return false;
      });
      if (moved) return true;
    }
    return false;
  });
  EXPECT_THAT(outcome, ::testing::HasSubstr(kOutputsDiffer));
}

// The kernels built for one key-row count more or fewer than the planner gave the attention's
// key blocks: the build list and the plan disagree while every word of the package is the
// writer's.
struct KeyRowsCase {
  std::string name;
  std::uint16_t AttentionKernelSizes::*rows;
  int change;
};

void PrintTo(const KeyRowsCase& c, std::ostream* out) {
  *out << c.name;
}

class E2eEmulatedRunFaultKeyRows : public E2eEmulatedRunFault,
                                   public ::testing::WithParamInterface<KeyRowsCase> {};

TEST_P(E2eEmulatedRunFaultKeyRows, KernelBuiltForOtherKeyRowsThanPlanned) {
  const KeyRowsCase& c = GetParam();
  const std::string outcome = run_with_fault(
      "1", [](Application&) { return true; }, {},
      [&](PlannedEncoder planned) -> std::expected<BuiltRun, Stop> {
        auto sizes = kernel_sizes(planned.plan, planned.attention);
        if (!sizes) return std::unexpected(Stop{"building kernels", std::move(sizes.error())});
        std::uint16_t& rows = sizes->attention.*c.rows;
        rows = static_cast<std::uint16_t>(rows + c.change);
        auto objects = compile_objects(*sizes);
        if (!objects) return std::unexpected(Stop{"building kernels", std::move(objects.error())});
        return package_encoder(std::move(planned), std::move(*objects));
      });
  EXPECT_THAT(outcome, ::testing::HasSubstr(kOutputsDiffer));
}

INSTANTIATE_TEST_SUITE_P(
    BuildList, E2eEmulatedRunFaultKeyRows,
    ::testing::Values(
        KeyRowsCase{"SmallKeyRowsPlusOne", &AttentionKernelSizes::small_key_rows, 1},
        KeyRowsCase{"SmallKeyRowsMinusOne", &AttentionKernelSizes::small_key_rows, -1},
        KeyRowsCase{"LargeKeyRowsPlusOne", &AttentionKernelSizes::large_key_rows, 1},
        KeyRowsCase{"LargeKeyRowsMinusOne", &AttentionKernelSizes::large_key_rows, -1}),
    [](const auto& c) { return c.param.name; });

TEST_F(E2eEmulatedRunFault, CompactRunTableEntryRepeated) {
  // The second entry of the first compact run's table names the first iteration's exchange
  // plan again: the run takes in one block twice and never the next.
  const std::string outcome = run_with_fault(
      "1",
      [](Application& app) {
        for (auto& image : app.tiles) {
          for (const CompactRun& run : compact_runs(app, image)) {
            for (std::size_t k = 0; k < image.segments.size(); ++k) {
              nuv_package::Segment& plans = image.segments[k];
              if (!plan_segment(image, k) || run.table < plans.address ||
                  run.table + 8 > plans.address + plans.file_size) {
                continue;
              }
              return edit_words(app, plans, [&](std::vector<std::uint32_t>& words) {
                const std::size_t entry = (run.table - plans.address) / 4;
                if (words[entry] == words[entry + 1]) return false;
                words[entry + 1] = words[entry];
                return true;
              });
            }
          }
        }
        return false;
      },
      [&] {
        Variables variables = write_fixture(kCompactRunShape);
        variables["NUV_SIGLIP_WEIGHT_STORAGE"] = "f16";
        return variables;
      }());
  // The tile listens, in the second iteration, to the senders of the first.
  EXPECT_THAT(outcome, StartsWith("violation: exchange step "));
}

TEST_F(E2eEmulatedRunFault, LandingAddressMovedBy64Bytes) {
  const std::string outcome = run_with_fault("1", [](Application& app) {
    return plant(app, plan_segment, [](std::vector<std::uint32_t>& words) {
      for (std::uint32_t& word : words) {
        if ((word & 0xFC000000) == 0x60000000 && (word & 0x14000) == 0x14000) {
          word = (word & ~0x1FFFu) | ((word & 0x1FFF) + 16);
          return true;
        }
      }
      return false;
    });
  });
  EXPECT_NE(outcome, "");
  RecordProperty("outcome", outcome);
}

TEST_F(E2eEmulatedRunFault, TwoArgumentWordsOfAKernelCallSwapped) {
  const std::string outcome = run_with_fault("1", [](Application& app) {
    return plant(app, program_segment, [](std::vector<std::uint32_t>& words) {
      for (std::size_t i = 0; i + 2 < words.size(); ++i) {
        const auto first = setzi(words[i]), second = setzi(words[i + 1]);
        if (!first || !second || first->first != 5 || second->first != 6 ||
            first->second == second->second || !call_with_link(words[i + 2], 10)) {
          continue;
        }
        words[i] = (words[i] & 0xFFF00000) | second->second;
        words[i + 1] = (words[i + 1] & 0xFFF00000) | first->second;
        return true;
      }
      return false;
    });
  });
  EXPECT_NE(outcome, "");
  RecordProperty("outcome", outcome);
}

TEST_F(E2eEmulatedRunFault, HostInputSliceShiftedBy64Bytes) {
  // Every chunk header of the first host-to-tile transfer a tile sends names a tile address
  // 64 bytes on.
  const std::string outcome = run_with_fault("1", [](Application& app) {
    for (auto& image : app.tiles) {
      const std::uint32_t tile = image.physical_tile;
      for (std::size_t k = 0; k < image.segments.size(); ++k) {
        if (!host_segment(image, k)) continue;
        const auto shifted = edit_words(app, image.segments[k], [&](std::vector<std::uint32_t>& w) {
          // A header of bytes for the tile: long, or short with a length (a short one of none
          // is the closing read of a transfer to the host).
          const auto header = [&](std::size_t i) {
            return i + 1 < w.size() && (w[i] & 0xC0000200) == 0xC0000200 &&
                   (w[i] >> 15 & 0x7FF) == tile && w[i + 1] >> 31 == (tile & 1) &&
                   ((w[i] & 0x20000000) != 0 || (w[i + 1] & 0xF) != 0);
          };
          std::size_t i = 0;
          while (i < w.size() && !header(i)) ++i;
          if (i == w.size()) return false;
          for (; header(i); i += 2) w[i] = (w[i] & ~0x1FFu) | ((w[i] & 0x1FF) + 2);
          return true;
        });
        if (shifted) return true;
      }
    }
    return false;
  });
  EXPECT_NE(outcome, "");
  RecordProperty("outcome", outcome);
}

TEST_F(E2eEmulatedRunFault, ProgramCutBeforeItsLastPhase) {
  // The completion tile's program ends before its last host phase's call.
  const std::string outcome = run_with_fault("1", [](Application& app) {
    const auto completion =
        std::ranges::find(app.outputs, "runtime-completion", &nuv_package::Binding::name);
    if (completion == app.outputs.end()) return false;
    const std::uint32_t tile = completion->slices.at(0).tile;
    auto image = std::ranges::find(app.tiles, tile, &nuv_package::TileImage::physical_tile);
    if (image == app.tiles.end()) return false;
    nuv_package::Segment& program = image->segments.at(kProgramSegment);
    const auto& blob = app.blobs.at(program.blob).bytes;
    std::optional<std::uint32_t> last_call;
    for (std::uint32_t at = 0; at + 4 <= program.file_size; at += 4) {
      if (call_with_link(word_at(blob, program.blob_offset + at), 9)) last_call = at;
    }
    // The call's count, table (or routine) and state words come before it.
    if (!last_call || *last_call < 12) return false;
    program.file_size = program.memory_size = *last_call - 12;
    return true;
  });
  EXPECT_NE(outcome, "");
  RecordProperty("outcome", outcome);
}

TEST_F(E2eEmulatedRunFault, ReceiverPaddingCutShort) {
  // Tile 2's plan for exchange step 0 ends with the padding of its receiving row, delay(56), cut
  // to delay(48): the tile goes on 8 cycles sooner, one cycle before its last word has landed.
  // Every word still lands where the rows say, so the outputs cannot tell.
  constexpr std::uint32_t kTile = 2;
  constexpr std::uint32_t kStepEntry = 0x41800003, kReturn = 0x43A00000;
  constexpr std::uint32_t kDelay56 = 0x40A00000 | 56;
  const std::string outcome = run_with_fault("1", [&](Application& app) {
    const auto image = std::ranges::find(app.tiles, kTile, &nuv_package::TileImage::physical_tile);
    if (image == app.tiles.end()) return false;
    // Step 0's plan is the one the program calls, with link m10, after its first step entry.
    const auto program = words_of(app, image->segments.at(kProgramSegment));
    const auto entry = std::ranges::find(program, kStepEntry);
    const auto call = std::find_if(entry, program.end(),
                                   [](std::uint32_t word) { return call_with_link(word, 10); });
    if (call == program.end()) return false;
    const std::uint32_t plan = call_target(*call);
    for (std::size_t k = 0; k < image->segments.size(); ++k) {
      nuv_package::Segment& plans = image->segments[k];
      if (!plan_segment(*image, k) || plan < plans.address ||
          plan >= plans.address + plans.file_size) {
        continue;
      }
      return edit_words(app, plans, [&](std::vector<std::uint32_t>& words) {
        const auto begin = words.begin() + (plan - plans.address) / 4;
        const auto end = std::find(begin, words.end(), kReturn);
        if (end == begin || end == words.end() || *(end - 1) != kDelay56) return false;
        *(end - 1) -= 8;
        return true;
      });
    }
    return false;
  });
  EXPECT_EQ(outcome,
            "violation: exchange step 0: tile 2's receiving row returns at cycle 2654 before its "
            "last word lands at cycle 2655");
}

TEST_F(E2eEmulatedRunFault, TemplateRecordWordChanged) {
  // In a two-layer run, the first record word that is a tile address points 64 bytes on.
  const std::string outcome = run_with_fault("2", [](Application& app) {
    return plant(app, record_segment, [](std::vector<std::uint32_t>& words) {
      for (std::uint32_t& word : words) {
        if (word >= 0x4C000 && word < 0xE8000 && word % 4 == 0) {
          word += 64;
          return true;
        }
      }
      return false;
    });
  });
  EXPECT_NE(outcome, "");
  RecordProperty("outcome", outcome);
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e

namespace nuv_siglip_patch_e2e {
namespace {

TEST_F(E2eEmulatedRunFault, SendCutByOneWordOnATileWhoseTailTheOutputsMiss) {
  // Tile 130's first send of more than one word sends one word less. The words it leaves out
  // change no output, so only the receiver's row, which still listens for them, can object.
  constexpr std::uint32_t kTile = 130;
  std::uint32_t planned = 0;
  const std::string outcome = run_with_fault("1", [&](Application& app) {
    const auto on_tile = [](const nuv_package::TileImage& image, std::size_t k) {
      return image.physical_tile == kTile && plan_segment(image, k);
    };
    return plant(app, on_tile, [&](std::vector<std::uint32_t>& words) {
      for (std::uint32_t& word : words) {
        const std::uint32_t count = (word >> 21 & 0x3F) + 1;
        if ((word & 0xF8000000) != 0x78000000 || count < 2) continue;
        planned = count;
        word -= 1u << 21;
        return true;
      }
      return false;
    });
  });
  RecordProperty("outcome", outcome);
  // The receiver names the step, itself, the sender, the words its row plans and those it took:
  // one less.
  const std::regex reason(fmt::format(
      "violation: exchange step [0-9]+: tile [0-9]+ listens to tile {} from cycle [0-9]+ for "
      "([0-9]+) words, and takes ([0-9]+) words over cycles [0-9]+ to [0-9]+",
      kTile));
  std::smatch found;
  ASSERT_TRUE(std::regex_match(outcome, found, reason))
      << outcome << " (the send was cut from " << planned << " words)";
  EXPECT_EQ(std::stoul(found[2].str()) + 1, std::stoul(found[1].str()));
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
