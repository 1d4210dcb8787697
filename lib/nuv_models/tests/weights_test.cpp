/*
 * Exercises opening a checkpoint from a directory, from the files themselves to the checks on
 * their contents. Most cases start from a valid set of tensors, damage it, write it out with a
 * matching configuration and compare the exact error text. Since validation stops at the first
 * failure, a case with two defects also pins down the order of the checks. The remaining tests
 * cover the accessors of an opened checkpoint, the logged event, and the order in which missing or
 * malformed files are noticed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nuv_models/weights.hpp"
#include "platform/log.hpp"
#include "support.hpp"

namespace nuv_models {
namespace {

using nuv_platform::Dtype;

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory.
// Within one test, a second write replaces both files, which lets loops reuse the directory.
class CheckpointTest : public ::testing::Test {
 protected:
  // Writes the directory's config.json and model.safetensors.
  void write(const testing::Dims& dims,
             const std::map<std::string, testing::TensorEntry>& tensors) {
    testing::write_file(dir_.path() / "config.json", testing::config_text(dims));
    testing::write_tensors(dir_.path() / "model.safetensors", tensors);
  }
  // Returns the result unchecked, so that a test can examine either the weights or the error.
  std::expected<SiglipWeights, ModelError> open() { return SiglipWeights::open(dir_.path()); }

  testing::TempDir dir_;
};

TEST_F(CheckpointTest, OpensAValidCheckpointAndLogsItsIndex) {
  const testing::Dims dims;
  write(dims, testing::checkpoint_tensors(dims));
  // Created after the files are written and before open, which is the call that logs.
  nuv_platform::log::CaptureSink capture("nuv_models=info");
  auto weights = open();
  ASSERT_TRUE(weights.has_value()) << weights.error().message();
  // The epsilon 1e-6 is not in the configuration text, so this also checks the default that
  // parsing fills in.
  EXPECT_EQ(weights->config, (SiglipVisionConfig{16, 8, 24, 1e-6f, 2, 3, 2, 4}));
  // 8 / 4 gives 2 patches per side, and 2 × 2 gives the 4 tokens below.
  EXPECT_EQ(weights->patch_grid(), 2u);
  EXPECT_EQ(weights->sequence_length(), 4u);
  EXPECT_EQ(weights->tensor_shape("vision_model.head.probe"), (std::vector<std::size_t>{1, 1, 16}));
  EXPECT_EQ(weights->tensor_f32("vision_model.head.mlp.fc2.bias")->size(), 16u);

  const auto events = capture.with_message("loaded SigLIP vision weight index");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, nuv_platform::log::Level::Info);
  EXPECT_EQ(events[0].target, "nuv_models");
  // Comparing whole vectors fixes the order of the fields and their text form, and fails on an
  // extra field too.
  const std::vector<std::pair<std::string, std::string>> fields{
      {"image_size", "8"},   {"patch_size", "4"}, {"sequence_length", "4"},
      {"hidden_size", "16"}, {"layers", "2"},     {"heads", "2"}};
  EXPECT_EQ(events[0].fields, fields);
}

TEST_F(CheckpointTest, LayerNamesAndRequiredShapes) {
  const testing::Dims dims;
  write(dims, testing::checkpoint_tensors(dims));
  auto weights = open();
  ASSERT_TRUE(weights.has_value());
  EXPECT_EQ(weights->layer_name(1, "mlp.fc1.weight"),
            "vision_model.encoder.layers.1.mlp.fc1.weight");
  // With two layers the valid indices are 0 and 1; the upper end of the range in the message is
  // exclusive.
  auto outside = weights->layer_name(2, "mlp.fc1.weight");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "invalid SigLIP model: encoder layer 2 is outside 0..2");

  const std::string fc1 = "vision_model.encoder.layers.0.mlp.fc1.weight";
  // A linear weight is stored as outputs by inputs, so fc1, which widens 16 to 24, is [24, 16].
  EXPECT_TRUE(weights->require_shape(fc1, {24, 16}));
  struct Case {
    std::string name;
    std::vector<std::size_t> expected;
    const char* message;
  };
  // The cases are swapped dimensions, an extra trailing one, an empty expectation and an absent
  // tensor. The last fails in the lookup, before any comparison, and so carries the SafeTensors
  // text.
  const Case cases[] = {
      {fc1,
       {16, 24},
       "invalid SigLIP model: vision_model.encoder.layers.0.mlp.fc1.weight has shape [24, 16], "
       "expected [16, 24]"},
      {fc1,
       {24, 16, 1},
       "invalid SigLIP model: vision_model.encoder.layers.0.mlp.fc1.weight has shape [24, 16], "
       "expected [24, 16, 1]"},
      {"vision_model.head.probe",
       {},
       "invalid SigLIP model: vision_model.head.probe has shape [1, 1, 16], expected []"},
      {"vision_model.head.missing",
       {16},
       "SafeTensors error: tensor `vision_model.head.missing` not found"},
  };
  for (const auto& c : cases) {
    auto checked = weights->require_shape(c.name, c.expected);
    // Reading error() from a result that holds a value is undefined, so the test must stop here if
    // the check passed.
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST_F(CheckpointTest, DimensionChecksComeBeforeAnyTensorIsRead) {
  const char* message =
      "invalid SigLIP model: vision dimensions and layer counts must be positive and heads must "
      "divide hidden size";
  // Starts from the valid defaults and changes one dimension, so each case has a single reason to
  // be refused.
  auto with = [](auto change) {
    testing::Dims d;
    change(d);
    return d;
  };
  // Three heads fail because 16 % 3 is 1; the other cases set a dimension to zero.
  const testing::Dims cases[] = {
      with([](testing::Dims& d) { d.heads = 0; }),  with([](testing::Dims& d) { d.heads = 3; }),
      with([](testing::Dims& d) { d.hidden = 0; }), with([](testing::Dims& d) { d.image = 0; }),
      with([](testing::Dims& d) { d.patch = 0; }),  with([](testing::Dims& d) { d.layers = 0; }),
  };
  for (const auto& dims : cases) {
    // If a tensor were looked up first, the error would be a missing tensor instead of the message
    // above. The empty map also avoids checkpoint_tensors, which would divide by the zero patch
    // size.
    write(dims, {});  // an archive without a single tensor
    // A new sink per case keeps the events apart; a refused checkpoint must log nothing, even at
    // trace level.
    nuv_platform::log::CaptureSink capture("nuv_models=trace");
    auto weights = open();
    ASSERT_FALSE(weights.has_value());
    EXPECT_EQ(weights.error().message(), message) << testing::config_text(dims);
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST_F(CheckpointTest, ShapesAreCheckedInOrderWithTheFirstFailureReported) {
  const testing::Dims dims;
  const std::string l0 = "vision_model.encoder.layers.0.";
  const std::string l1 = "vision_model.encoder.layers.1.";
  using Tensors = std::map<std::string, testing::TensorEntry>;
  struct Case {
    const char* what;
    // Some of the lambdas capture the layer prefixes and others capture nothing, so std::function
    // gives them one common type.
    std::function<void(Tensors&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"patch weight flattened to two dimensions",
       [](Tensors& t) {
         // 16 × 48 and 16 × 3 × 4 × 4 both hold 768 elements, so comparing element counts would
         // not catch this.
         t["vision_model.embeddings.patch_embedding.weight"].shape = {16, 48};
       },
       "invalid SigLIP model: vision_model.embeddings.patch_embedding.weight has shape [16, 48], "
       "expected [16, 3, 4, 4]"},
      {"position embedding for another sequence length",
       [](Tensors& t) {
         // The grid is 2 × 2, so 4 rows are expected and 5 are one too many.
         t["vision_model.embeddings.position_embedding.weight"].shape = {5, 16};
       },
       "invalid SigLIP model: vision_model.embeddings.position_embedding.weight has shape [5, 16], "
       "expected [4, 16]"},
      {"missing patch bias, and a bad position embedding after it",
       [](Tensors& t) {
         // The bias is checked between the patch weight and the position embedding, so its absence
         // hides the bad shape that follows.
         t.erase("vision_model.embeddings.patch_embedding.bias");
         t["vision_model.embeddings.position_embedding.weight"].shape = {5, 16};
       },
       "SafeTensors error: tensor `vision_model.embeddings.patch_embedding.bias` not found"},
      {"layer 1 lacks its last tensor", [&](Tensors& t) { t.erase(l1 + "mlp.fc2.bias"); },
       "SafeTensors error: tensor `vision_model.encoder.layers.1.mlp.fc2.bias` not found"},
      {"layer norms come before the projections",
       [&](Tensors& t) {
         // Both defects are in layer 0. The norm is reported although the projection is damaged
         // too, because both norms are checked first.
         t[l0 + "self_attn.q_proj.weight"].shape = {16};
         t[l0 + "layer_norm2.bias"].shape = {15};
       },
       "invalid SigLIP model: vision_model.encoder.layers.0.layer_norm2.bias has shape [15], "
       "expected [16]"},
      {"projection weight before its bias, q before k",
       [&](Tensors& t) {
         // The bias of q is reached before the weight of k, which shows that weight and bias are
         // checked together for one projection before the next.
         t[l0 + "self_attn.k_proj.weight"].shape = {16, 15};
         t[l0 + "self_attn.q_proj.bias"].shape = {1, 16};
       },
       "invalid SigLIP model: vision_model.encoder.layers.0.self_attn.q_proj.bias has shape [1, "
       "16], expected [16]"},
      {"MLP weight with its dimensions swapped",
       [&](Tensors& t) {
         t[l0 + "mlp.fc1.weight"].shape = {16, 24};
       },
       "invalid SigLIP model: vision_model.encoder.layers.0.mlp.fc1.weight has shape [16, 24], "
       "expected [24, 16]"},
      {"every layer before the tail",
       [&](Tensors& t) {
         // The missing tensor belongs to the tail, which is checked after the layer loop, so the
         // scalar bias in the last layer is reported instead.
         t.erase("vision_model.post_layernorm.weight");
         t[l1 + "self_attn.out_proj.bias"].shape = {};
       },
       "invalid SigLIP model: vision_model.encoder.layers.1.self_attn.out_proj.bias has shape [], "
       "expected [16]"},
      {"post layer norm before the head",
       [](Tensors& t) {
         // Both tensors are missing, and the one listed first in the tail is named.
         t.erase("vision_model.post_layernorm.bias");
         t.erase("vision_model.head.probe");
       },
       "SafeTensors error: tensor `vision_model.post_layernorm.bias` not found"},
      {"probe without its two leading ones",
       [](Tensors& t) { t["vision_model.head.probe"].shape = {16}; },
       "invalid SigLIP model: vision_model.head.probe has shape [16], expected [1, 1, 16]"},
      {"in-projection transposed",
       [](Tensors& t) {
         // The expected 48 rows are 3 × 16; the transposed shape has the same element count.
         t["vision_model.head.attention.in_proj_weight"].shape = {16, 48};
       },
       "invalid SigLIP model: vision_model.head.attention.in_proj_weight has shape [16, 48], "
       "expected [48, 16]"},
      {"last tensor of the head", [](Tensors& t) { t.erase("vision_model.head.mlp.fc2.bias"); },
       "SafeTensors error: tensor `vision_model.head.mlp.fc2.bias` not found"},
  };
  for (const auto& c : cases) {
    // The map is rebuilt for each case so that the damage of one does not carry over to the next.
    auto tensors = testing::checkpoint_tensors(dims);
    c.change(tensors);
    write(dims, tensors);
    auto weights = open();
    ASSERT_FALSE(weights.has_value()) << c.what;
    EXPECT_EQ(weights.error().message(), c.message) << c.what;
  }
}

TEST_F(CheckpointTest, ValidationChecksShapesOnly) {
  const testing::Dims dims;
  auto tensors = testing::checkpoint_tensors(dims);
  // Changing the type leaves the shape alone, and the writer sizes the zero-filled data for the
  // new type, so the file stays well formed.
  tensors["vision_model.head.probe"].dtype = Dtype::F16;
  tensors["vision_model.encoder.layers.1.mlp.fc1.bias"].dtype = Dtype::BF16;
  write(dims, tensors);
  auto weights = open();
  ASSERT_TRUE(weights.has_value()) << weights.error().message();
  // The type is checked when the values are read as floats, so a checkpoint can open and still
  // refuse this call.
  EXPECT_EQ(weights->tensor_f32("vision_model.head.probe").error().message(),
            "invalid SigLIP model: vision_model.head.probe has F16 data, expected F32");
}

TEST_F(CheckpointTest, PatchGridDropsLeftoverPixels) {
  struct Case {
    std::size_t image;
    std::size_t patch;
    std::size_t grid;
  };
  // 230 / 14 is 16 with 6 pixels left over, 10 / 4 is 2 with 2 left over, and 3 / 4 is 0 because
  // the image is smaller than a patch.
  for (const Case c : {Case{224, 14, 16}, Case{230, 14, 16}, Case{10, 4, 2}, Case{3, 4, 0}}) {
    testing::Dims dims;
    dims.image = c.image;
    dims.patch = c.patch;
    dims.layers = 1;
    auto tensors = testing::checkpoint_tensors(dims);
    // The position embedding is stored for 256 tokens whatever the configuration says.
    tensors["vision_model.embeddings.position_embedding.weight"].shape = {256, 16};
    write(dims, tensors);
    auto weights = open();
    // A grid of 16 needs 256 positions, which is what the file stores. The grids of 2 and 0 need 4
    // and 0, so those cases are refused by the position check.
    if (c.grid == 16) {
      ASSERT_TRUE(weights.has_value()) << c.image << ": " << weights.error().message();
      EXPECT_EQ(weights->patch_grid(), 16u);
      EXPECT_EQ(weights->sequence_length(), 256u);
    } else {
      ASSERT_FALSE(weights.has_value());
      EXPECT_EQ(weights.error().message(),
                fmt::format("invalid SigLIP model: vision_model.embeddings.position_embedding."
                            "weight has shape [256, 16], expected [{}, 16]",
                            c.grid * c.grid));
    }
  }
}

TEST_F(CheckpointTest, EmptyPatchProjectionAndOversizedDimensions) {
  testing::Dims dims;
  // The patch weight becomes [16, 0, 4, 4], which matches the configuration, so the shape checks
  // pass and the separate test for an empty projection has to refuse it.
  dims.channels = 0;
  write(dims, testing::checkpoint_tensors(dims));
  auto empty = open();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid SigLIP model: patch projection is empty");

  // 3 × hidden does not fit in 64 bits; refused before any tensor is looked up.
  testing::write_file(dir_.path() / "config.json",
                      R"({"vision_config": {"hidden_size": 9223372036854775808, "image_size": 8,)"
                      R"( "intermediate_size": 4, "num_attention_heads": 1,)"
                      R"( "num_hidden_layers": 1, "patch_size": 4}})");
  // The hidden size is 2 to the power 63, and one head divides it, so the first dimension check
  // passes. The archive from the write above is still there, because open needs it before
  // validation starts.
  auto huge = open();
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(
      huge.error().message(),
      "invalid SigLIP model: vision dimensions are too large: derived sizes overflow 64 bits");
}

TEST_F(CheckpointTest, FileFailuresInOpeningOrder) {
  // No config.json: Io, even though the weights are also missing.
  auto nothing = open();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind(), ModelError::Kind::Io);
  EXPECT_NE(nothing.error().message().find("config.json"), std::string::npos);

  // A fractional size cannot be read as a count. The weights are still missing, so a Json error
  // shows that the configuration is parsed before they are opened.
  testing::write_file(dir_.path() / "config.json", R"({"vision_config": {"hidden_size": 1.5}})");
  auto bad_config = open();
  ASSERT_FALSE(bad_config.has_value());
  EXPECT_EQ(bad_config.error().kind(), ModelError::Kind::Json);

  // With a valid configuration in place, the failure moves on to the missing weights file.
  testing::write_file(dir_.path() / "config.json", testing::config_text({}));
  auto no_weights = open();
  ASSERT_FALSE(no_weights.has_value());
  EXPECT_EQ(no_weights.error().kind(), ModelError::Kind::Io);
  EXPECT_NE(no_weights.error().message().find("model.safetensors"), std::string::npos);

  // A header length of 16 with one header byte after it; spelled with its length, since the
  // literal holds NUL bytes.
  testing::write_file(dir_.path() / "model.safetensors", std::string("\x10\0\0\0\0\0\0\0{", 9));
  // The first eight bytes are the header length in little-endian order, so 0x10 followed by zeros
  // reads as 16, while the ninth byte is all that follows.
  auto bad_weights = open();
  ASSERT_FALSE(bad_weights.has_value());
  EXPECT_EQ(bad_weights.error().kind(), ModelError::Kind::SafeTensors);
  EXPECT_EQ(bad_weights.error().message(),
            "SafeTensors error: header length 16 runs past the end of the file (1 bytes follow "
            "it)");
}

}  // namespace
}  // namespace nuv_models
