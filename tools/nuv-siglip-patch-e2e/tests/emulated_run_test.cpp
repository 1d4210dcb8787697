// The program's whole runs on the card that runs the package (nuv-siglip-patch-e2e-simcard
// without scripted outputs): the tiles' own code, exchanges and host phases compute SigLIP from
// the package the program wrote, and the program's verification judges the outputs. Each road
// runs once per weight storage; the tests also hold the logged errors to tighter limits than the
// program does, and require that the card saw no broken rule and no read of unwritten SRAM.
//
// In-process runs compare the card's outputs with the schedule-level simulation of the same
// graph, bit for bit, and plant faults into a package the way a slip in packaging would: the
// package is written and read back, so its digests are the writer's and only the card's run can
// object. Any read of unwritten SRAM fails a run: a whole run reads only bytes it wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "card/package_file.hpp"
#include "card/simulated_card.hpp"
#include "encoder_simulation.hpp"
#include "program.hpp"
#include "simcard_support.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using nuv_package::Application;
using ::testing::ElementsAre;
using Variables = std::map<std::string, std::string>;

enum class Road { OneLayer, TwoLayers, Map, PostNorm };

// A logged error: a JSON number, or the text of one.
float logged(const nlohmann::json& value) {
  return value.is_number() ? value.get<float>() : std::stof(value.get<std::string>());
}

// The scratch directory, the configuration image the card takes, and the variables every run of
// the wrapper and every in-process run share.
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

  // The road on the wrapper, its verification passed and its logged errors within the limit of
  // the weight storage (FP16 weights, else 8-bit 1-4-3 ones).
  void computes_the_reference(Road road, bool f16);

  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  const fs::path reference_ = testing::tiny_fixture() / "reference-b1.safetensors";
};

void E2eEmulatedRun::computes_the_reference(Road road, bool f16) {
  Variables variables = common();
  variables["NUV_LOG_FORMAT"] = "json";
  variables["NUV_SIMCARD_RECORD"] = path("record").string();
  variables["NUV_SIGLIP_WEIGHT_STORAGE"] = f16 ? "f16" : "f143";
  const bool map = road == Road::Map || road == Road::PostNorm;
  if (map) {
    variables["NUV_SIGLIP_MAP_ONLY"] = "1";
    if (road == Road::PostNorm) variables["NUV_SIGLIP_POST_NORM_ONLY"] = "1";
    // The MAP road writes no package: the card gets the same build from this process.
    set_in_process(variables);
    const auto app = testing::map_application();
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(app->write(path("map.package")));
    variables["NUV_SIMCARD_PACKAGE"] = path("map.package").string();
  } else {
    variables["NUV_SIGLIP_LAYER_COUNT"] = road == Road::OneLayer ? "1" : "2";
    variables["NUV_SIGLIP_PACKAGE_OUTPUT"] = path("encoder.package").string();
  }
  const auto run = testing::run_child(NUV_SIMCARD_PROGRAM, scratch_.path(), variables);
  ASSERT_EQ(run.status, 0) << run.err;
  // Nothing past the card's own lines: no violation and no read of unwritten SRAM.
  EXPECT_THAT(testing::read_record(path("record")).lines,
              ElementsAre("device /dev/nuv0", "tiles 1472"));

  const float limit = f16 ? 0.01f : 0.05f;
  if (map) {
    const auto result = run.with_message("SigLIP MAP verification result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_LE(logged(result[0]["error"]), limit);
    return;
  }
  const auto results = run.with_message("SigLIP verification results");
  ASSERT_EQ(results.size(), 1u);
  std::vector<std::string> errors = {"layer_error"};
  if (road == Road::OneLayer) errors.insert(errors.end(), {"norm2_error", "mlp_gelu_error"});
  for (const std::string& error : errors) {
    EXPECT_LE(logged(results[0][error]), limit) << error;
  }
  if (road == Road::TwoLayers) {
    const auto templates = run.with_message("largest generated tile program uses static templates");
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0]["template_names"], "[\"siglip_encoder_layer\"]");
    EXPECT_EQ(templates[0]["template_instances"], 2);
  }
}

TEST_F(E2eEmulatedRun, OneLayerF143) {
  computes_the_reference(Road::OneLayer, false);
}
TEST_F(E2eEmulatedRun, OneLayerF16) {
  computes_the_reference(Road::OneLayer, true);
}
TEST_F(E2eEmulatedRun, TwoLayersF143) {
  computes_the_reference(Road::TwoLayers, false);
}
TEST_F(E2eEmulatedRun, TwoLayersF16) {
  computes_the_reference(Road::TwoLayers, true);
}
TEST_F(E2eEmulatedRun, MapF143) {
  computes_the_reference(Road::Map, false);
}
TEST_F(E2eEmulatedRun, MapF16) {
  computes_the_reference(Road::Map, true);
}
TEST_F(E2eEmulatedRun, PostNormF143) {
  computes_the_reference(Road::PostNorm, false);
}
TEST_F(E2eEmulatedRun, PostNormF16) {
  computes_the_reference(Road::PostNorm, true);
}

// --- In-process runs ---

// The encoder road built in this process, with what its checks need.
struct Built {
  Inputs inputs;
  BuiltRun run;
};

std::optional<Built> build() {
  auto inputs = open_inputs();
  EXPECT_TRUE(inputs.has_value());
  if (!inputs) return std::nullopt;
  auto run = build_run(*inputs);
  EXPECT_TRUE(run.has_value()) << run.error().error.message();
  if (!run) return std::nullopt;
  return Built{std::move(*inputs), std::move(*run)};
}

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

TEST_F(E2eEmulatedRun, MatchesTheScheduleSimulationBitForBit) {
  // The simulator sizes each kernel call from the command's shape and metadata; the card from
  // the kernels' own descriptions.
  set_in_process({{"NUV_SIGLIP_RETAIN_PROFILE_METADATA", ""}});
  const auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value());
  auto planned = plan_encoder(*inputs);
  ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
  const auto simulated = testing::simulated_encoder_outputs(*planned);
  ASSERT_TRUE(simulated.has_value()) << simulated.error();

  auto built = package_encoder(std::move(*planned));
  ASSERT_TRUE(built.has_value()) << built.error().error.message();
  CardRun run(built->app, built->host_input);
  ASSERT_TRUE(run.output.has_value()) << run.output.error().error.message();
  EXPECT_THAT(run.card.violations(), ElementsAre());
  EXPECT_TRUE(run.card.poisoned_reads().empty());
  ASSERT_EQ(run.output->size(), simulated->size());
  EXPECT_TRUE(*run.output == *simulated);
}

// --- Planted faults ---

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// Edits one segment's words in place of its blob; `edit` returns whether it changed any.
bool edit_words(Application& app, nuv_package::Segment& segment,
                const std::function<bool(std::vector<std::uint32_t>&)>& edit) {
  const auto& blob = app.blobs.at(segment.blob).bytes;
  std::vector<std::uint32_t> words(segment.file_size / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = word_at(blob, segment.blob_offset + 4 * i);
  }
  if (!edit(words)) return false;
  std::vector<std::uint8_t> bytes(
      blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset),
      blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset + segment.file_size));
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

// Segments by what packaging puts in them: the stub, the support image and the program first,
// then the exchange plans at 0x58000 and host objects (kind 7), template records (kind 1).
constexpr std::size_t kProgramSegment = 2;
constexpr std::uint32_t kPlanBase = 0x58000;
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

// Register and immediate of a setzi word.
std::optional<std::pair<std::uint32_t, std::uint32_t>> setzi(std::uint32_t word) {
  if (word >> 24 != 0x19) return std::nullopt;
  return std::pair(word >> 20 & 0xF, word & 0xFFFFF);
}
bool call_with_link(std::uint32_t word, std::uint32_t link) {
  return word >> 24 == 0x18 && (word >> 20 & 0xF) == link;
}

class E2eEmulatedRunFault : public E2eEmulatedRun {
 protected:
  // Builds the encoder road with `layers` layers, plants the fault, writes the package and reads
  // it back, and runs it on the card: the outcome names what stopped the run, or is empty when
  // it passed the program's verification.
  std::string run_with_fault(std::string_view layers,
                             const std::function<bool(Application&)>& fault) {
    set_in_process({{"NUV_SIGLIP_LAYER_COUNT", std::string(layers)}});
    auto built = build();
    if (!built) return "no build";
    Application app = built->run.app;
    if (!fault(app)) {
      ADD_FAILURE() << "the fault found no place in the package";
      return "no fault";
    }
    EXPECT_TRUE(app.write(path("fault.package")));
    const auto faulty = nuv_card::read_package(path("fault.package"));
    EXPECT_TRUE(faulty.has_value()) << faulty.error();
    if (!faulty) return "unreadable package";
    CardRun run(*faulty, built->run.host_input);
    if (!run.card.violations().empty()) return "violation: " + run.card.violations().front();
    if (!run.output) return "device run: " + run.output.error().error.message();
    if (const auto poisoned = run.card.poisoned_reads(); !poisoned.empty()) {
      return fmt::format("tile {} read unwritten SRAM ({})", poisoned.front().tile,
                         poisoned.front().first_reader);
    }
    const auto verified = verify_run(built->inputs, built->run.outputs, *run.output);
    if (!verified) return "verification: " + verified.error().error.message();
    return "";
  }
};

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
