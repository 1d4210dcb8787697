#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"

namespace nuv_platform {
namespace {

TEST(StrictJson, ParsesNestedDocuments) {
  auto doc = parse_json_strict(R"( {"a": [1, -2, 3.5, "x", null, true], "b": {"c": {}}} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  EXPECT_EQ((*doc)["a"][0].get<std::uint64_t>(), 1u);
  EXPECT_TRUE((*doc)["a"][1].is_number_integer());
  EXPECT_TRUE((*doc)["a"][2].is_number_float());
  EXPECT_TRUE((*doc)["b"]["c"].is_object());
  // Equal keys in different objects are fine.
  EXPECT_TRUE(parse_json_strict(R"({"a": {"x": 1}, "b": {"x": 2}, "x": [{"x": 1}, {"x": 2}]})"));
}

TEST(StrictJson, RefusesRepeatedKeysNamingWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate field `a` at the top level"},
      {R"({"v": {"p": 1, "q": {"p": 0}, "p": 2}})", "duplicate field `p` at `v`"},
      {R"({"v": [0, {"k": 1, "k": 1}]})", "duplicate field `k` at `v[1]`"},
      {R"({"v": {"w": {"z": null, "z": null}}})", "duplicate field `z` at `v.w`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json_strict(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().text, c.message) << c.text;
  }
}

TEST(StrictJson, RefusesSyntaxErrorsAndTrailingContent) {
  for (const char* text : {"", "{", "{\"a\" 1}", "{} {}", "{}x", "[1,]", "\"\\ud800\"", "nul"}) {
    auto doc = parse_json_strict(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_NE(doc.error().text.find("parse error"), std::string::npos) << doc.error().text;
    EXPECT_EQ(doc.error().text.find("[json.exception"), std::string::npos);
  }
  auto doc = parse_json_strict("{\n  \"a\": 1,\n  oops\n}");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().text.find("line 3"), std::string::npos) << doc.error().text;
  EXPECT_TRUE(parse_json_strict("  {}  \n"));
  auto nul = parse_json_strict(std::string_view("{} \0 {}", 6));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text, "parse error: NUL byte at offset 3");
}

TEST(StrictJson, DeepNestingNeitherCrashesNorOverflowsTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(parse_json_strict(deep));
  EXPECT_FALSE(parse_json_strict(std::string(100000, '[')));
}

TEST(StrictJson, DescribesUnexpectedValues) {
  EXPECT_EQ(json_unexpected(nlohmann::json(768.0)), "floating point `768.0`");
  EXPECT_EQ(json_unexpected(nlohmann::json(-1)), "integer `-1`");
  EXPECT_EQ(json_unexpected(nlohmann::json("x")), "string \"x\"");
  EXPECT_EQ(json_unexpected(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(json_unexpected(nlohmann::json(true)), "boolean `true`");
  EXPECT_EQ(json_unexpected(nlohmann::json::array()), "sequence");
  EXPECT_EQ(json_unexpected(nlohmann::json::object()), "map");
}

}  // namespace
}  // namespace nuv_platform
