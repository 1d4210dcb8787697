// Whole runs of the program on the simulated card (nuv-siglip-patch-e2e-simcard). The card
// answers the "graph" call with bytes this test scripts from the reference activations, laid
// out as the tiles hold them by this test's own reading of the row-shard and block orders (not
// the program's serialisers). A correct pipeline therefore passes verification: these runs prove
// the plumbing (build, package, loading, host exchange, reordering, checks), never the numbers.
//
// Each run builds the kernels through the stand-in SDK, so the runs are few.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "card/package_file.hpp"
#include "nuv_models/archive.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "platform/half.hpp"
#include "program.hpp"
#include "simcard_support.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using nuv_package::Application;
using nuv_package::Binding;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A reference activation as a row-major matrix of `width` columns; rows beyond its own repeat
// it (the pooled vector stands for each query row) and columns beyond its width read 0 (the
// zero-padded part of the MLP width).
struct Reference {
  std::vector<float> values;
  std::size_t width = 0;

  float at(std::size_t row, std::size_t column) const {
    const std::size_t rows = values.size() / width;
    return column < width ? values[(row % rows) * width + column] : 0.0f;
  }
};

void put_f16(std::vector<std::uint8_t>& out, std::size_t at, float value) {
  const std::uint16_t bits = nuv_platform::f32_to_f16_bits(value);
  out[at] = static_cast<std::uint8_t>(bits);
  out[at + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// A binding's device bytes. Row shards: each piece holds whole rows of the full width (its
// rows follow from its offset and size), as 16-column panels, each panel its rows by 16 in row
// order. Blocks: 64-column blocks over a row-major grid, each in AmpA16 order, element k at
// block row (k mod (rows × 16)) / 16 and block column 16 × (k / (rows × 16)) + k mod 16.
std::vector<std::uint8_t> device_bytes(const Binding& binding, const Reference& reference,
                                       float offset) {
  const std::size_t columns = binding.shape.at(1);
  std::vector<std::uint8_t> out(nuv_package::slices_end(binding.slices).value());
  const bool blocks = binding.name == "mlp_gelu";
  const std::size_t grid_columns = columns / 64;
  std::size_t block_row_start = 0;
  for (std::size_t k = 0; k < binding.slices.size(); ++k) {
    const auto& slice = binding.slices[k];
    std::size_t at = slice.file_offset;
    if (!blocks) {
      const std::size_t rows = slice.size / (2 * columns);
      const std::size_t row_start = slice.file_offset / (2 * columns);
      for (std::size_t panel = 0; panel < columns / 16; ++panel) {
        for (std::size_t r = row_start; r < row_start + rows; ++r) {
          for (std::size_t c = panel * 16; c < panel * 16 + 16; ++c, at += 2) {
            put_f16(out, at, reference.at(r, c) + offset);
          }
        }
      }
      continue;
    }
    const std::size_t rows = slice.size / (2 * 64);
    const std::size_t column_start = 64 * (k % grid_columns);
    for (std::size_t e = 0; e < rows * 64; ++e, at += 2) {
      const std::size_t r = e % (rows * 16) / 16;
      const std::size_t c = 16 * (e / (rows * 16)) + e % 16;
      put_f16(out, at, reference.at(block_row_start + r, column_start + c) + offset);
    }
    if (k % grid_columns == grid_columns - 1) block_row_start += rows;
  }
  return out;
}

// The reference tensor each host output is compared with.
std::string reference_name(const std::string& output) {
  if (output == "layer_norm2") return "encoder_layer_00_norm2";
  if (output == "mlp_gelu") return "encoder_layer_00_mlp_gelu";
  return output;
}

// The scripted host outputs of `app`: every host output's device bytes, in binding order.
std::vector<std::uint8_t> scripted_outputs(const Application& app, const fs::path& reference,
                                           float offset = 0.0f) {
  std::vector<std::uint8_t> all;
  const auto archive = nuv_models::TensorArchive::open(reference);
  if (!archive) {
    ADD_FAILURE() << archive.error().message();
    return all;
  }
  for (const Binding& binding : app.outputs) {
    if (binding.name == "runtime-completion") continue;
    const std::string name = reference_name(binding.name);
    auto values = archive->tensor_f32(name);
    const auto shape = archive->tensor_shape(name);
    if (!values || !shape) {
      ADD_FAILURE() << "no reference " << name;
      return all;
    }
    const auto bytes = device_bytes(binding, {std::move(*values), shape->back()}, offset);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

using Variables = std::map<std::string, std::string>;
using testing::map_application;
using testing::read_record;
using testing::Record;
using testing::write_file;

class E2eFullRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration image of one register write.
    const std::uint8_t configuration[] = {'N', 'U', 'V', 'C',  'F', 'G', '1', 0, 1, 0,
                                          0,   0,   0,   0x40, 0,   0,   5,   0, 0, 0};
    write_file(path("configuration"), configuration);
    // The MAP road's application is also built in this process.
    env_.set("OMBREL_SDK_ENABLED", testing::standin_sdk().string())
        .set("TMPDIR", scratch_.path().string())
        .set("NUV_SIGLIP_MODEL", testing::tiny_fixture().string())
        .set("NUV_SIGLIP_REFERENCE", reference_.string())
        .set("NUV_SIGLIP_POST_NORM_ONLY", std::nullopt);
  }

  fs::path path(std::string_view name) const { return scratch_.path() / name; }

  // The package, memory profile and input dump of run `name`.
  Variables outputs(std::string_view name) const {
    return {{"NUV_SIGLIP_PACKAGE_OUTPUT", path(fmt::format("{}.package", name)).string()},
            {"NUV_MEMORY_PROFILE_OUTPUT", path(fmt::format("{}.profile", name)).string()},
            {"NUV_SIGLIP_INPUT_OUTPUT", path(fmt::format("{}.input", name)).string()}};
  }

  // The wrapper on the tiny fixture with JSON logs, the stand-in SDK and `variables`. With
  // scripted outputs the card answers with them, records into `{name}.record`, and the
  // configuration is given; without, NUV_CONFIG is missing.
  testing::ChildRun run(std::string_view name, Variables variables,
                        std::optional<std::vector<std::uint8_t>> scripted = {}) const {
    variables.insert({{"TMPDIR", scratch_.path().string()},
                      {"NUV_LOG_FORMAT", "json"},
                      {"OMBREL_SDK_ENABLED", testing::standin_sdk().string()},
                      {"NUV_SIGLIP_MODEL", testing::tiny_fixture().string()},
                      {"NUV_SIGLIP_REFERENCE", reference_.string()}});
    if (scripted) {
      const fs::path file = path(fmt::format("{}.outputs", name));
      write_file(file, *scripted);
      variables.insert({{"NUV_SIMCARD_OUTPUT", file.string()},
                        {"NUV_SIMCARD_RECORD", path(fmt::format("{}.record", name)).string()},
                        {"NUV_CONFIG", path("configuration").string()}});
    }
    return testing::run_child(NUV_SIMCARD_PROGRAM, scratch_.path(), variables);
  }

  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  const fs::path reference_ = testing::tiny_fixture() / "reference-b1.safetensors";
};

TEST_F(E2eFullRun, OneLayerPassesOnTheCardWithWhatABuildWithoutConfigurationWrote) {
  // Without NUV_CONFIG the run writes all three files, then stops.
  const auto built = run("built", outputs("built"));
  EXPECT_EQ(built.status, 101);
  EXPECT_THAT(built.err, HasSubstr("NUV_CONFIG must be set"));
  const auto app = nuv_card::read_package(path("built.package"));
  ASSERT_TRUE(app) << app.error();

  const auto passed = run("run", outputs("run"), scripted_outputs(*app, reference_));
  EXPECT_EQ(passed.status, 0) << passed.err;
  for (const std::string_view file : {"package", "profile", "input"}) {
    const std::string written = testing::read_text(path(fmt::format("built.{}", file)));
    EXPECT_FALSE(written.empty()) << file;
    EXPECT_EQ(testing::read_text(path(fmt::format("run.{}", file))), written) << file;
  }
  const Record record = read_record(path("run.record"));
  EXPECT_THAT(record.lines, ElementsAre("device /dev/nuv0", "tiles 1472"));
  EXPECT_EQ(record.input, testing::read_text(path("built.input")));
  EXPECT_EQ(passed.with_message("FP16 comparison diagnostics").size(), 3u);
  const auto success = passed.with_message("SigLIP encoder prefix passed against Hugging Face");
  ASSERT_EQ(success.size(), 1u);
  const std::pair<std::string, int> expected[] = {{"image_size", 32},
                                                  {"patch_size", 6},
                                                  {"patch_grid", 5},
                                                  {"discarded_pixels", 2},
                                                  {"rows", 25},
                                                  {"inner", 128},
                                                  {"columns", 64},
                                                  {"intermediate_columns", 128},
                                                  {"row_block_dimension", 13},
                                                  {"layer_count", 1}};
  for (const auto& [name, value] : expected) EXPECT_EQ(success[0][name], value) << name;

  // Every value 1.0 off: the first check fails.
  const Variables played = {{"NUV_SIMCARD_PACKAGE", path("built.package").string()}};
  const auto off = run("off", played, scripted_outputs(*app, reference_, 1.0f));
  EXPECT_EQ(off.status, 101);
  EXPECT_THAT(off.err, ContainsRegex("norm2 max error 1(\\.[0-9]+)? exceeds 0\\.2"));

  // A limit that does not parse stops the run only after all three comparisons.
  Variables unparsable_limit = played;
  unparsable_limit["NUV_F16_MAX_ERROR"] = "0.2x";
  const auto unparsable = run("unparsable", unparsable_limit, scripted_outputs(*app, reference_));
  EXPECT_EQ(unparsable.status, 101);
  EXPECT_THAT(unparsable.err, HasSubstr("invalid NUV_F16_MAX_ERROR value \"0.2x\""));
  EXPECT_EQ(unparsable.with_message("FP16 comparison diagnostics").size(), 3u);
  EXPECT_THAT(unparsable.with_message("SigLIP verification results"), IsEmpty());
}

TEST_F(E2eFullRun, TheMapRoadPassesOnTheCard) {
  const auto app = map_application();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(app->write(path("map.package")));
  const Variables map = {{"NUV_SIGLIP_MAP_ONLY", "1"},
                         {"NUV_SIMCARD_PACKAGE", path("map.package").string()}};
  const auto passed = run("map", map, scripted_outputs(*app, reference_));
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_THAT(read_record(path("map.record")).lines, ElementsAre("device /dev/nuv0", "tiles 1472"));
  EXPECT_EQ(passed.with_message("FP16 comparison diagnostics").size(), 1u);
  EXPECT_EQ(passed.with_message("SigLIP MAP verification result").size(), 1u);

  // Handed a package whose first tile image differs in one byte from what was loaded, the card
  // says so.
  Application other = *app;
  auto& segment = other.tiles.front().segments.front();
  ASSERT_GT(segment.file_size, 0u);
  auto bytes = other.blobs.at(segment.blob).bytes;
  bytes.at(segment.blob_offset) ^= 1;
  segment.blob = other.add_blob(std::move(bytes));
  ASSERT_TRUE(other.write(path("other.package")));
  Variables mismatched = map;
  mismatched["NUV_SIMCARD_PACKAGE"] = path("other.package").string();
  const auto refused = run("other", mismatched, scripted_outputs(other, reference_));
  EXPECT_THAT(read_record(path("other.record")).lines,
              Contains(fmt::format("violation tile {} holds other bytes than the package at 0x{:x}",
                                   other.tiles.front().physical_tile, segment.address)));
  // The wrapper fails the run the card objected to, and says so last.
  EXPECT_EQ(refused.status, 101);
  const auto said = testing::lines(refused.err);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), fmt::format("simulated card: 1 violations, 0 reads of unwritten SRAM "
                                     "(record: {})",
                                     path("other.record").string()));
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
