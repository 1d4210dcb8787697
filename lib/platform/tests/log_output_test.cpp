// What the installed logger writes to standard output. Installation is process-wide and
// permanent, so each case runs in a child process whose standard output is a pipe.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/tests/child_output.hpp"

namespace nuv_platform::log {
namespace {

using testing::lines_of;
using testing::stdout_of_child;

// Gives the cases a common input: an info event inside an info span, then a debug event. An info
// filter therefore yields one line and a debug filter two, which lets a line count show the filter
// in force.
void log_sample() {
  Span span(Level::Info, "nuv_runtime::siglip", "siglip_encoder_layer", {field("layer", 3u)});
  NUV_INFO("nuv_runtime::siglip", "encoder stage planned", field("phases", 41u));
  NUV_DEBUG("nuv_runtime::siglip", "hidden at info");
}

TEST(LogOutput, JsonFormatWritesOneParsableObjectPerLineWithoutTarget) {
  const std::string out = stdout_of_child([] {
    // The variables must be set before the installation, which takes its settings from them.
    setenv("NUV_LOG_FORMAT", "json", 1);
    unsetenv("NUV_LOG");
    install_from_environment();
    log_sample();
  });
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  const auto json = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(json["fields"]["message"], "encoder stage planned");
  EXPECT_EQ(json["fields"]["phases"], 41);
  EXPECT_EQ(json["spans"][0]["name"], "siglip_encoder_layer");
  // Searches the whole line, so the target may not turn up under any key, the span's included.
  EXPECT_EQ(out.find("nuv_runtime"), std::string::npos);
}

TEST(LogOutput, OnlyExactlyJsonSelectsJson) {
  // The value is compared as it stands: neither letter case nor surrounding spaces are forgiven.
  for (const char* format : {"JSON", " json", "json "}) {
    const std::string out = stdout_of_child([format] {
      setenv("NUV_LOG_FORMAT", format, 1);
      unsetenv("NUV_LOG");
      install_from_environment();
      log_sample();
    });
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.front(), '{') << format;
    EXPECT_NE(out.find("INFO siglip_encoder_layer{layer=3}: encoder stage planned phases=41"),
              std::string::npos)
        << out;
  }
}

TEST(LogOutput, FilterComesFromTheEnvironmentWithInfoAsFallback) {
  const std::string debug = stdout_of_child([] {
    // Only lines are counted here, so the output format does not matter.
    setenv("NUV_LOG", "nuv_runtime=debug", 1);
    install_from_environment();
    log_sample();
  });
  EXPECT_EQ(lines_of(debug).size(), 2u) << debug;
  const std::string garbage = stdout_of_child([] {
    // `chatty` is no level, so the fallback applies and the debug event is dropped.
    setenv("NUV_LOG", "nuv_runtime=chatty", 1);
    install_from_environment();
    log_sample();
  });
  EXPECT_EQ(lines_of(garbage).size(), 1u) << garbage;
  const std::string invalid_text = stdout_of_child([] {
    // These two bytes can't occur in UTF-8; such a value must end in the fallback as well, not in
    // a failed start.
    setenv("NUV_LOG", "\xff\xfe", 1);
    install_from_environment();
    log_sample();
  });
  EXPECT_EQ(lines_of(invalid_text).size(), 1u) << invalid_text;
}

TEST(LogOutput, SecondInstallationKeepsTheFirstLogger) {
  const std::string out = stdout_of_child([] {
    unsetenv("NUV_LOG_FORMAT");
    setenv("NUV_LOG", "info", 1);
    const bool first = install_from_environment();
    setenv("NUV_LOG_FORMAT", "json", 1);
    setenv("NUV_LOG", "trace", 1);
    const bool second = install_from_environment();
    // The outcome reaches the parent only through the output, so a wrong return value shows up
    // there as a missing line. Had the second call taken effect, the trace filter would give two
    // lines and the format would begin them with a brace.
    if (first && !second) log_sample();
  });
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_NE(lines[0].front(), '{');
}

}  // namespace
}  // namespace nuv_platform::log
