/*
 * Exercises logging inside one process, from filter text to finished line. Filter tests ask
 * directly whether a level and target pass. Capture and span tests emit through the macros and
 * inspect what a capturing sink recorded, including the spans open at that moment. Format tests
 * call the line builders themselves with a fixed time, so that the whole text can be compared, and
 * the last test installs the real logger for the process.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <expected>

namespace nuv_platform::log {
namespace {

struct FilterCase {
  std::optional<std::string_view> directives;
  Level level;
  std::string_view target;
  bool recorded;
};

TEST(LogFilter, DirectivesSelectLevelsPerTarget) {
  // Each row asks one question of one filter. Several directives come in pairs of rows, one just
  // inside and one just outside the limit, since a single row would also pass with a filter that
  // lets everything or nothing through. In the last two rows the space in `nuv driver` spoils the
  // whole text: even the valid `trace` is dropped, leaving info.
  const FilterCase cases[] = {
      {"info", Level::Info, "nuv_compiler", true},
      {"info", Level::Debug, "nuv_compiler", false},
      {"INFO", Level::Info, "nuv_driver", true},
      {"Debug", Level::Debug, "nuv_driver", true},
      {"warn", Level::Info, "nuv_driver", false},
      {"off", Level::Error, "nuv_driver", false},
      {"nuv_driver=trace", Level::Trace, "nuv_driver", true},
      {"nuv_driver=trace", Level::Error, "nuv_compiler", false},
      {"info,nuv_driver=trace", Level::Trace, "nuv_driver", true},
      {"info,nuv_driver=trace", Level::Debug, "nuv_compiler", false},
      {"info,nuv_driver=trace", Level::Info, "nuv_compiler", true},
      // A directive covers its module and the modules inside it, not names that merely start alike.
      {"info,nuv_runtime=trace", Level::Trace, "nuv_runtime::siglip", true},
      {"info,nuv_runtime=trace", Level::Trace, "nuv_runtime_x", false},
      // The most specific target wins, whichever order the directives come in.
      {"nuv_runtime::siglip=debug,nuv_runtime=warn", Level::Debug, "nuv_runtime::siglip", true},
      {"nuv_runtime::siglip=debug,nuv_runtime=warn", Level::Info, "nuv_runtime", false},
      {"nuv_runtime=warn,nuv_runtime::siglip=debug", Level::Debug, "nuv_runtime::siglip", true},
      {"debug,nuv_compiler=info", Level::Debug, "nuv_compiler", false},
      {"debug,nuv_compiler=info", Level::Debug, "nuv_models", true},
      // A bare target records every level of it.
      {"nuv_compiler", Level::Trace, "nuv_compiler", true},
      {"nuv_compiler", Level::Info, "nuv_models", false},
      {"info,", Level::Info, "nuv_models", true},
      // Everything that does not parse falls back to exactly "info".
      {std::nullopt, Level::Info, "nuv_models", true},
      {std::nullopt, Level::Debug, "nuv_models", false},
      {"", Level::Info, "nuv_models", true},
      {"", Level::Debug, "nuv_models", false},
      {"nuv_driver=loud", Level::Info, "nuv_compiler", true},
      {"nuv_driver=loud", Level::Trace, "nuv_driver", false},
      {"=debug", Level::Debug, "nuv_driver", false},
      {"trace,nuv driver=debug", Level::Trace, "nuv_models", false},
      {"trace,nuv driver=debug", Level::Info, "nuv_models", true},
  };
  for (const auto& c : cases) {
    const Filter filter = Filter::from_directives_or_info(c.directives);
    // An absent text and an empty one are different inputs, so the failure message shows the first
    // as a marker.
    EXPECT_EQ(filter.enabled(c.level, c.target), c.recorded)
        << "directives " << (c.directives ? std::string(*c.directives) : "<absent>") << " level "
        << level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, UnparsableDirectivesAreReportedAsSuch) {
  // `parse` reports failure, where `from_directives_or_info` turns the same texts into the info
  // filter.
  EXPECT_FALSE(Filter::parse("").has_value());
  EXPECT_FALSE(Filter::parse("nuv=verbose").has_value());
  EXPECT_TRUE(Filter::parse("nuv_compiler=DEBUG").has_value());
}

TEST(LogCapture, RecordsLevelTargetMessageAndOrderedFields) {
  CaptureSink capture("nuv_compiler=debug");
  // The values cover the kinds of field: the float must print as `0.1`, not with the digits it
  // gains when widened to double, and the address keeps its hexadecimal form.
  NUV_DEBUG("nuv_compiler", "lowered", field("count", 3u), field("delta", -2), field("ok", true),
            field("ratio", 0.1f), field("name", "x y"), hex_field("address", 0x50000),
            debug_field("rows", "[1, 2]"));
  NUV_TRACE("nuv_compiler", "too detailed");
  NUV_INFO("nuv_models", "other target");
  // The trace event fails on its level. The info event fails on its target, because a filter
  // naming just `nuv_compiler` has no default for others.
  ASSERT_EQ(capture.events().size(), 1u);
  const auto& event = capture.events()[0];
  EXPECT_EQ(event.level, Level::Debug);
  EXPECT_EQ(event.target, "nuv_compiler");
  EXPECT_EQ(event.message, "lowered");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"count", "3"},  {"delta", "-2"},        {"ok", "true"},    {"ratio", "0.1"},
      {"name", "x y"}, {"address", "0x50000"}, {"rows", "[1, 2]"}};
  EXPECT_EQ(event.fields, expected);
  EXPECT_EQ(event.field("address"), "0x50000");
  // An absent name gives no value, which differs from a field holding empty text.
  EXPECT_EQ(event.field("missing"), std::nullopt);
}

TEST(LogCapture, FieldsOfAFilteredEventAreNeverBuilt) {
  CaptureSink capture("info");
  int built = 0;
  // Counts its own calls, making it visible whether the macro evaluated its arguments. They run
  // only for a recorded event, so a field expression must not carry side effects the program
  // needs.
  auto expensive = [&] {
    ++built;
    return std::string("[...]");
  };
  NUV_DEBUG("nuv_compiler", "filtered", debug_field("rows", expensive()));
  EXPECT_EQ(built, 0);
  NUV_INFO("nuv_compiler", "recorded", debug_field("rows", expensive()));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(capture.events().size(), 1u);
}

std::expected<int, std::string> work_in_span(bool fail) {
  // The span lasts as long as this object, so both returns below close it without a call of their
  // own.
  Span span(Level::Info, "nuv_runtime::siglip", "siglip_encoder_layer", {field("layer", 3u)});
  NUV_INFO("nuv_runtime::siglip", "inside");
  if (fail) return std::unexpected("stopped early");
  return 1;
}

TEST(LogSpan, EventsInsideShowTheSpanWhichClosesOnEveryExit) {
  CaptureSink capture("info");
  ASSERT_FALSE(work_in_span(true).has_value());
  NUV_INFO("nuv_runtime", "after error");
  ASSERT_TRUE(work_in_span(false).has_value());
  NUV_INFO("nuv_runtime", "after success");
  const auto& events = capture.events();
  // The order is inside, after error, inside, after success; indexes 1 and 3 therefore show
  // whether the span was left open.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"siglip_encoder_layer{layer=3}"});
  EXPECT_TRUE(events[1].spans.empty());
  EXPECT_EQ(events[2].spans, std::vector<std::string>{"siglip_encoder_layer{layer=3}"});
  EXPECT_TRUE(events[3].spans.empty());
}

TEST(LogSpan, NestedSpansShowOutermostFirst) {
  CaptureSink capture("info");
  Span outer(Level::Info, "nuv_runtime", "package");
  // Declared after `outer`, so it is destroyed first and the spans close in reverse order of
  // opening.
  Span inner(Level::Info, "nuv_runtime", "link", {field("tile", 7u)});
  NUV_INFO("nuv_runtime", "linked");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].spans, (std::vector<std::string>{"package", "link{tile=7}"}));
}

TEST(LogFormat, JsonLinesParseAndHoldNoTarget) {
  CaptureSink capture("info");  // spans need an enabled target to open
  Span span(Level::Info, "nuv_runtime::siglip", "siglip_encoder_layer", {field("layer", 3u)});
  const std::string line = format_json_line(
      "2026-01-01T00:00:00.000000Z", Level::Info, "kernel \"compiled\"",
      {field("kernel", "runtime"), field("bytes", 4096u), hex_field("base", 0x4c010),
       field("error", 0.25f), field("finite", std::numeric_limits<float>::infinity())});
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so one record can never spread over two lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["level"], "INFO");
  EXPECT_EQ(json["fields"]["message"], "kernel \"compiled\"");
  EXPECT_EQ(json["fields"]["kernel"], "runtime");
  EXPECT_EQ(json["fields"]["bytes"], 4096);
  EXPECT_EQ(json["fields"]["base"], "0x4c010");
  // 0.25 is exact in binary, so the float and the parsed double compare equal.
  EXPECT_EQ(json["fields"]["error"], 0.25);
  // JSON has no number for infinity, so it is written as text.
  EXPECT_EQ(json["fields"]["finite"], "inf");
  // `span` is the innermost open span and `spans` the full list; with one open, both describe the
  // same one.
  EXPECT_EQ(json["span"]["name"], "siglip_encoder_layer");
  EXPECT_EQ(json["span"]["layer"], 3);
  EXPECT_EQ(json["spans"].size(), 1u);
  EXPECT_EQ(line.find("nuv_runtime"), std::string::npos);
  EXPECT_FALSE(json.contains("target"));
}

// Field texts may hold any bytes (paths, tool output); the line must still be JSON.
TEST(LogFormat, JsonTextStaysUtf8) {
  struct Case {
    std::string_view bytes;
    std::string_view shown;
  };
  // Each byte that can't be part of a valid sequence becomes its own replacement character: the
  // overlong pair gives two, the three-byte surrogate three, the four bytes beyond the range four.
  // A sequence cut after its first byte gives one.
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\u00e9"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"a\xff", "a\uFFFD"},
      {"a\xc3", "a\uFFFD"},                              // cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string line =
        format_json_line("T", Level::Info, "m", {field("path", std::string(c.bytes))});
    // With exceptions off, a bad line comes back as a discarded value, and the assertion can print
    // it.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << line;
    EXPECT_EQ(json["fields"]["path"].get<std::string>(), c.shown) << line;
  }
}

TEST(LogFilter, LaterDirectiveForTheSameTargetWins) {
  // `nuv_models` ends at trace and the bare level at info. Had the earlier `warn` stayed, the info
  // check on `nuv_compiler` would fail.
  const auto filter = Filter::parse("nuv_models=info,nuv_driver=debug,nuv_models=trace,warn,info");
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->enabled(Level::Trace, "nuv_models"));
  EXPECT_TRUE(filter->enabled(Level::Debug, "nuv_driver"));
  EXPECT_TRUE(filter->enabled(Level::Info, "nuv_compiler"));
}

TEST(LogFormat, TextLineShowsSpansMessageAndFieldsButNoTarget) {
  CaptureSink capture("info");
  Span span(Level::Info, "nuv_runtime::siglip", "siglip_encoder_layer", {field("layer", 3u)});
  const std::string line = format_text_line("T", Level::Info, "accumulated",
                                            {field("phases", 12u), field("name", "a b")});
  // The level is padded to five characters, hence two spaces before `INFO`. Text containing a
  // space is quoted; the number is not.
  EXPECT_EQ(line, "T  INFO siglip_encoder_layer{layer=3}: accumulated phases=12 name=\"a b\"\n");
}

TEST(LogInstall, SecondInstallKeepsTheFirstLogger) {
  // The test binary installs nothing else, so the first call here is the first install.
  EXPECT_TRUE(install_stdout_logger(Filter::info(), Format::Text));
  EXPECT_FALSE(install_stdout_logger(*Filter::parse("trace"), Format::Json));
  // The first filter must stay as well: under the refused `trace`, debug would be enabled.
  EXPECT_FALSE(enabled(Level::Debug, "nuv_compiler"));
  EXPECT_TRUE(enabled(Level::Info, "nuv_compiler"));
}

}  // namespace
}  // namespace nuv_platform::log
