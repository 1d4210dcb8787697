/*
 * Holds strict JSON reading to its rules: nested documents parse, while repeated keys, syntax
 * errors and trailing content are refused with messages that say where. The central test runs each
 * text three ways: through the quick scan alone, through the library alone, and through the entry
 * that may use either. The library's result is the reference for the other two, for events as well
 * as for errors. The last test fixes the wording used for a value of an unexpected kind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_stream.hpp"
#include "platform/testing/json_event_log.hpp"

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
  // The message names the object that holds the repeat, not the repeated value: members join with
  // dots and array items show their index from zero, so the second item of `v` is `v[1]`. In the
  // second case the `p` inside `q` comes between the two outer ones, so a reader must return to
  // the outer object's keys after the inner one closes.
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
    // The library starts its own messages with this tag; it must not reach the caller.
    EXPECT_EQ(doc.error().text.find("[json.exception"), std::string::npos);
  }
  auto doc = parse_json_strict("{\n  \"a\": 1,\n  oops\n}");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().text.find("line 3"), std::string::npos) << doc.error().text;
  EXPECT_TRUE(parse_json_strict("  {}  \n"));
  // The explicit length carries the view past the NUL. Built from the bare literal it would end
  // there, leaving `{} `, which is a valid document. Two braces and a space come first, so the
  // offset is 3.
  auto nul = parse_json_strict(std::string_view("{} \0 {}", 6));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text, "parse error: NUL byte at offset 3");
}

TEST(StrictJson, DeepNestingNeitherCrashesNorOverflowsTheStack) {
  // The balanced text must succeed and the unclosed one must fail cleanly, so depth by itself is
  // no reason for refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(parse_json_strict(deep));
  EXPECT_FALSE(parse_json_strict(std::string(100000, '[')));
}

using testing::JsonEventLog;

// The quick scan reads plain text only, and exactly as the library does: the same events, or
// the same refusal of a repeated key. Whatever it leaves, the library decides alone.
TEST(StrictJson, PlainScanReadsAsTheLibraryDoes) {
  // Leaves an object open after twelve members, `k0` to `k11`, with a trailing comma; each case
  // that uses it adds the last member and the closing brace.
  std::string many_keys = "{";
  for (int i = 0; i < 12; ++i) many_keys += fmt::format("\"k{}\": {}, ", i, i);
  struct Case {
    std::string text;
    bool plain;  // read or refused by the scan, not left to the library
  };
  // The number cases mark where the scan stops. Nineteen digits without a sign are read, since
  // 9999999999999999999 still fits 64 unsigned bits, and twenty are left. With a minus sign
  // eighteen digits are read and nineteen are left, because not every such number fits a signed
  // 64-bit integer. Order matters too: `1` then a repeated `a` is refused at the key, but with
  // `1.5` first the scan gives up before it meets the repeat.
  const Case cases[] = {
      {R"({"a": [1, -2, 0, -0, 9999999999999999999, -999999999999999999], "b": "x y~",)"
       R"( "c": true, "d": false, "e": null, "f": {}, "g": [], "h": [[], {"i": {}}]})",
       true},
      {"\t[ 1 ,{ \"a\" :\r\n[ ] } ]\n", true},
      {"\"text\"", true},
      {"-7", true},
      {"null", true},
      {std::string(1000, '[') + std::string(1000, ']'), true},
      // Repeated keys, in small objects and in those searched through the hash table; equal
      // keys in sibling objects are no repeat.
      {R"({"a": 1, "a": 2})", true},
      {R"({"v": [0, {"k": 1, "q": {"k": 0}, "k": 1}]})", true},
      {many_keys + "\"k3\": 0}", true},
      {"[" + many_keys + "\"z\": 0}, " + many_keys + "\"z\": 0}]", true},
      {"{\"o\": " + many_keys + "\"z\": 0}, \"p\": " + many_keys + "\"k11\": 0}}", true},
      {R"({"a": 1, "a": 1.5})", true},  // refused before the fraction
      // What the scan leaves: valid documents beyond plain text and numbers...
      {R"({"a": 1.5, "a": 2})", false},
      {R"({"a": 1e3})", false},
      {R"([10000000000000000000, 18446744073709551615, 18446744073709551616])", false},
      {R"([-1000000000000000000, -9223372036854775808, -9223372036854775809])", false},
      {R"({"a\u0062": "\n", "ab": 1})", false},
      {"{\"\xC3\xA9\": \"\x7F\"}", false},
      {"\xEF\xBB\xBF{}", false},
      // ...and every fault.
      {"", false},
      {" ", false},
      {R"({"a": 01})", false},
      {R"({"a": -})", false},
      {R"([-a])", false},
      {R"([tru])", false},
      {R"([nulls])", false},
      {R"([1,])", false},
      {R"([1 2])", false},
      {R"({,})", false},
      {R"({"a": 1,})", false},
      {R"({"a" 1})", false},
      {R"({"a": 1, , "a": 2})", false},
      {"{} x", false},
      {"{}}", false},
      {"{}\f", false},
      {"[\"\x01\"]", false},
      {"[\"a", false},
      {"// note\n{}", false},
      {std::string(1000, '['), false},
  };
  for (const auto& c : cases) {
    JsonEventLog plain_log;
    StrictJsonEvents<JsonEventLog> plain_events(plain_log);
    const PlainJson plain = read_plain_json(c.text, plain_events);
    // Both Read and Refused count as plain; only NotPlain hands the text on.
    EXPECT_EQ(plain != PlainJson::NotPlain, c.plain) << c.text;
    const auto library = stream_json_strict(
        c.text, [] { return JsonEventLog{}; }, JsonRoute::LibraryOnly);
    // Nothing is compared for NotPlain, as the scan may have logged some events before it gave up.
    if (plain == PlainJson::Read) {
      ASSERT_TRUE(library.has_value()) << c.text;
      EXPECT_EQ(plain_log.events, library->events) << c.text;
    } else if (plain == PlainJson::Refused) {
      ASSERT_FALSE(library.has_value()) << c.text;
      EXPECT_EQ(plain_events.error(), library.error().text) << c.text;
    }
    // The way in that takes either.
    const auto either = stream_json_strict(c.text, [] { return JsonEventLog{}; });
    // For a text the scan abandons partway, the events must equal the library's alone, with none
    // of the scan's early ones left in front.
    ASSERT_EQ(either.has_value(), library.has_value()) << c.text;
    if (either) {
      EXPECT_EQ(either->events, library->events) << c.text;
    } else {
      EXPECT_EQ(either.error(), library.error()) << c.text;
    }
  }
}

TEST(StrictJson, DescribesUnexpectedValues) {
  // The `.0` stays, so a whole-valued float can be told from an integer in the message.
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
