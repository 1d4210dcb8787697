/*
 * Checks how configuration text becomes a SiglipVisionConfig or a ModelError, and the texts and
 * causes of ModelError itself. Most tests are tables of JSON documents, built from a shared body
 * of required keys and compared with a matching expected record or with the full error message.
 * The file reader is tested apart, on a missing file and on a good one.
 */
#include <gtest/gtest.h>

#include <string>

#include "nuv_models/config.hpp"
#include "support.hpp"

namespace nuv_models {
namespace {

// Has no braces and no trailing comma, so that a case can append further keys or wrap it in an
// object. Its values must agree with those in tiny().
constexpr const char* kRequired =
    R"("hidden_size": 64, "image_size": 32, "intermediate_size": 100,)"
    R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)";

// Closes both objects, so `body` must hold only the inner members.
std::string vision(const std::string& body) {
  return R"({"vision_config": {)" + body + "}}";
}

// The record is filled by position, in declaration order. All the sizes differ when channels is 3,
// so two fields swapped in the reader would show up in the comparison.
SiglipVisionConfig tiny(float eps = 1e-6f, std::size_t channels = 3) {
  return SiglipVisionConfig{64, 32, 100, eps, 8, channels, 27, 6};
}

TEST(VisionConfig, ReadsValuesDefaultsAndArrayForms) {
  struct Case {
    const char* what;
    std::string text;
    SiglipVisionConfig expected;
  };
  // The expected records pin the edges of the number reading. Epsilon 0 arrives as an integer and
  // not a float, -0 takes the signed branch and passes as not negative, and 18446744073709551615
  // fits only the unsigned branch. In the array forms the fourth element is the epsilon and the
  // sixth the channel count. Zero sizes pass because reading does not judge them.
  const Case cases[] = {
      {"six required keys take both defaults", vision(kRequired), tiny()},
      {"epsilon 1e-5 is the nearest float",
       vision(std::string(kRequired) + R"(, "layer_norm_eps": 1e-5)"), tiny(1e-5f)},
      {"epsilon 0 as an integer", vision(std::string(kRequired) + R"(, "layer_norm_eps": 0)"),
       tiny(0.0f)},
      {"explicit channels", vision(std::string(kRequired) + R"(, "num_channels": 1)"),
       tiny(1e-6f, 1)},
      {"unknown keys anywhere are skipped",
       R"({"text_config": {"hidden_size": "big", "x": [1, {}]}, "model_type": "siglip",)"
       R"( "vision_config": {"model_type": "siglip_vision_model", "hidden_act": null, )" +
           std::string(kRequired) + "}}",
       tiny()},
      {"zero sizes are read as they are",
       vision(
           R"("hidden_size": 0, "image_size": 0, "intermediate_size": 0,)"
           R"( "num_attention_heads": 0, "num_hidden_layers": 0, "patch_size": 0, "num_channels": 0)"),
       SiglipVisionConfig{0, 0, 0, 1e-6f, 0, 0, 0, 0}},
      {"-0 is the integer 0",
       vision(R"("hidden_size": -0, "image_size": 32, "intermediate_size": 100,)"
              R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)"),
       SiglipVisionConfig{0, 32, 100, 1e-6f, 8, 3, 27, 6}},
      {"largest 64-bit size",
       vision(R"("hidden_size": 18446744073709551615, "image_size": 32, "intermediate_size": 100,)"
              R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)"),
       SiglipVisionConfig{18446744073709551615u, 32, 100, 1e-6f, 8, 3, 27, 6}},
      {"vision record as a full array", R"({"vision_config": [64, 32, 100, 1e-5, 8, 1, 27, 6]})",
       SiglipVisionConfig{64, 32, 100, 1e-5f, 8, 1, 27, 6}},
      {"whole file as a one-element array", R"([[64, 32, 100, 0.5, 8, 3, 27, 6]])",
       SiglipVisionConfig{64, 32, 100, 0.5f, 8, 3, 27, 6}},
      {"file array holding a vision map", "[{" + std::string(kRequired) + "}]", tiny()},
  };
  for (const auto& c : cases) {
    auto config = parse_config_json(c.text);
    ASSERT_TRUE(config.has_value()) << c.what << ": " << config.error().message();
    // The comparison is exact for the epsilon too: the double read from 1e-5 must narrow to the
    // same float as the literal 1e-5f.
    EXPECT_EQ(config->vision_config, c.expected) << c.what;
  }
  // Pins the defaults directly, as tiny() repeats the same numbers by itself.
  EXPECT_EQ(default_image_channels(), 3u);
  EXPECT_EQ(default_layer_norm_epsilon(), 1e-6f);
}

TEST(VisionConfig, RefusesWhatIsNotAConfiguration) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Left without brackets so that the cases below can add a ninth value inside the record or a
  // second element after it.
  const std::string eight = R"(64, 32, 100, 1e-6, 8, 3, 27, 6)";
  // Each message names the place as well as the fault. 18446744073709551616 is one past the
  // largest size, so it arrives as a float and fails by type, not by value. A null channel count
  // is an error and does not fall back to the default, since the key is present. The repeated
  // `vision_config` is reported ahead of the fields its empty objects lack, because the strict
  // parse ends before any field is read.
  const Case cases[] = {
      {vision(R"("hidden_size": 768.0, "image_size": 32, "intermediate_size": 100,)"
              R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)"),
       "model metadata error: invalid type: floating point `768.0`, expected a non-negative "
       "integer at `vision_config.hidden_size`"},
      {vision(R"("hidden_size": -1, "image_size": 32, "intermediate_size": 100,)"
              R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)"),
       "model metadata error: invalid value: integer `-1`, expected a non-negative integer at "
       "`vision_config.hidden_size`"},
      {vision(R"("hidden_size": 18446744073709551616, "image_size": 32, "intermediate_size": 100,)"
              R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)"),
       "model metadata error: invalid type: floating point `1.8446744073709552e+19`, expected a "
       "non-negative integer at `vision_config.hidden_size`"},
      {vision(std::string(kRequired) + R"(, "patch_size": 6)"),
       "model metadata error: duplicate field `patch_size` at `vision_config`"},
      {R"({"vision_config": {}, "vision_config": {}})",
       "model metadata error: duplicate field `vision_config` at the top level"},
      {vision(std::string(kRequired) + R"(, "num_channels": null)"),
       "model metadata error: invalid type: null, expected a non-negative integer at "
       "`vision_config.num_channels`"},
      {vision(std::string(kRequired) + R"(, "layer_norm_eps": "1e-6")"),
       "model metadata error: invalid type: string \"1e-6\", expected a number at "
       "`vision_config.layer_norm_eps`"},
      {R"({"text_config": {}})",
       "model metadata error: missing field `vision_config` at the top level"},
      {vision(R"("image_size": 32, "intermediate_size": 100,)"
              R"( "num_attention_heads": 8, "num_hidden_layers": 27, "patch_size": 6)"),
       "model metadata error: missing field `hidden_size` at `vision_config`"},
      {R"({"vision_config": "so400m"})",
       "model metadata error: invalid type: string \"so400m\", expected struct SiglipVisionConfig "
       "at `vision_config`"},
      {"3",
       "model metadata error: invalid type: integer `3`, expected struct SiglipConfigFile at "
       "the top level"},
      {R"({"vision_config": [64, 32, 100, 1e-6, 8, 3, 27]})",
       "model metadata error: invalid length 7, expected struct SiglipVisionConfig with 8 "
       "elements at `vision_config`"},
      // Five values: the defaulted channel count is skipped, the layer count is not.
      {R"({"vision_config": [64, 32, 100, 1e-6, 8]})",
       "model metadata error: invalid length 6, expected struct SiglipVisionConfig with 8 "
       "elements at `vision_config`"},
      {R"({"vision_config": []})",
       "model metadata error: invalid length 0, expected struct SiglipVisionConfig with 8 "
       "elements at `vision_config`"},
      {R"({"vision_config": [)" + eight + ", 1]}",
       "model metadata error: invalid length 9, expected struct SiglipVisionConfig with 8 "
       "elements at `vision_config`"},
      {"[]",
       "model metadata error: invalid length 0, expected struct SiglipConfigFile with 1 "
       "element at the top level"},
      {"[[" + eight + "], 1]",
       "model metadata error: invalid length 2, expected struct SiglipConfigFile with 1 element "
       "at the top level"},
      {"[[64, 32.5, 100, 1e-6, 8, 3, 27, 6]]",
       "model metadata error: invalid type: floating point `32.5`, expected a non-negative "
       "integer at `[0][1]`"},
  };
  for (const auto& c : cases) {
    auto config = parse_config_json(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    // Wrong shape and wrong type count as Json errors, just like broken syntax; Invalid is not
    // used by the configuration reader.
    EXPECT_EQ(config.error().kind(), ModelError::Kind::Json) << c.text;
    EXPECT_EQ(config.error().message(), c.message) << c.text;
  }
}

TEST(VisionConfig, RefusesBrokenDocuments) {
  // None of these is exactly one JSON document: two have something after a complete value, one is
  // cut off, one is empty and one uses single quotes. Each element is a std::string because a
  // braced list in a range-for needs a single type.
  for (const std::string& text :
       {vision(kRequired) + " {}", vision(kRequired) + " x", std::string("{\"vision_config\": {"),
        std::string(""), std::string("{'vision_config': {}}")}) {
    auto config = parse_config_json(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().kind(), ModelError::Kind::Json);
    // Only the start of the message is compared, since the position and the parser's detail differ
    // from text to text.
    EXPECT_TRUE(config.error().message().starts_with("model metadata error: parse error at line"))
        << config.error().message();
    ASSERT_TRUE(config.error().cause().has_value());
    // The typed get yields a pointer, so a non-null result shows that the cause really holds a
    // JsonError and not just some error.
    EXPECT_NE(config.error().cause()->get<nuv_platform::JsonError>(), nullptr);
  }
}

TEST(VisionConfig, FileErrorsAreIoErrors) {
  testing::TempDir dir;
  // The directory is still empty here; the file is written further down, under the same path, for
  // the successful read.
  auto missing = read_config_file(dir.path() / "config.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ModelError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "I/O error: " + (dir.path() / "config.json").string() +
                                           ": No such file or directory (os error 2)");
  // The quote right after the parenthesis shows that an I/O error's text is printed directly,
  // without a nested type name.
  EXPECT_TRUE(missing.error().debug().starts_with("Io(\"")) << missing.error().debug();

  testing::write_file(dir.path() / "config.json", vision(kRequired));
  // Must give the same record as parsing the text directly, since the file reader only maps the
  // bytes and passes them on.
  auto read = read_config_file(dir.path() / "config.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->vision_config, tiny());
}

TEST(ModelErrorForms, MessagesDebugFormsAndCauses) {
  const ModelError invalid = ModelError::invalid("patch projection is empty");
  EXPECT_EQ(invalid.message(), "invalid SigLIP model: patch projection is empty");
  EXPECT_EQ(invalid.debug(), "Invalid(\"patch projection is empty\")");
  // Invalid carries nothing but its own text, so there is no underlying error to return.
  EXPECT_FALSE(invalid.cause().has_value());

  const ModelError json = ModelError::json(nuv_platform::JsonError{"missing field `x`"});
  // Both layers appear: the outer Json( ) comes from ModelError, the inner JsonError( ) from the
  // carried error.
  EXPECT_EQ(json.debug(), "Json(JsonError(\"missing field `x`\"))");

  const ModelError missing = ModelError::safetensors(nuv_platform::SafeTensorsError{
      nuv_platform::SafeTensorsError::Kind::TensorNotFound, "x", {}});
  EXPECT_EQ(missing.message(), "SafeTensors error: tensor `x` not found");
  EXPECT_EQ(missing.debug(), "SafeTensors(TensorNotFound(\"x\"))");
  ASSERT_TRUE(missing.cause().has_value());
  // The cause speaks for itself, without the "SafeTensors error: " that message() puts in front,
  // so printing an error and then its cause repeats the text but not the prefix.
  EXPECT_EQ(missing.cause()->message(), "tensor `x` not found");
}

}  // namespace
}  // namespace nuv_models
