// The logger that init_tracing installs is process-wide and permanent, so each case runs in a
// child process whose standard output is a pipe.

#include "nuv_runtime/tracing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/tests/child_output.hpp"

namespace nuv_runtime {
namespace {

std::vector<std::string> output_lines_of_child(const std::function<void()>& body) {
  return nuv_platform::testing::lines_of(nuv_platform::testing::stdout_of_child(body));
}

// Emits one info event and one debug event, so the number of captured lines tells which level was
// in force: one line under info, two under debug.
void log_sample() {
  NUV_INFO("nuv_runtime", "tracing sample", nuv_platform::log::field("tiles", 1472u));
  NUV_DEBUG("nuv_runtime", "hidden at info");
}

TEST(InitTracing, OnlyExactlyJsonGivesJsonLines) {
  struct Case {
    const char* format;
    bool json;
  };
  for (const Case& c : {Case{"json", true}, Case{"JSON", false}, Case{" json", false}}) {
    const auto lines = output_lines_of_child([&] {
      setenv("NUV_LOG_FORMAT", c.format, 1);
      // NUV_LOG is cleared so that a value inherited from the parent process cannot let the debug
      // event through and break the count of one line.
      unsetenv("NUV_LOG");
      init_tracing();
      log_sample();
    });
    ASSERT_EQ(lines.size(), 1u) << c.format;
    EXPECT_EQ(lines[0].front() == '{', c.json) << lines[0];
    EXPECT_NE(lines[0].find("tracing sample"), std::string::npos) << lines[0];
    // The sample is logged under the target "nuv_runtime", and neither output form may print that
    // target.
    EXPECT_EQ(lines[0].find("nuv_runtime"), std::string::npos) << lines[0];
  }
}

TEST(InitTracing, UnparsableFilterFallsBackToInfo) {
  const auto debug = output_lines_of_child([] {
    setenv("NUV_LOG", "nuv_runtime=debug", 1);
    init_tracing();
    log_sample();
  });
  EXPECT_EQ(debug.size(), 2u);
  const auto garbage = output_lines_of_child([] {
    // "chatty" is no level, so the directive is dropped for plain info and only one line comes
    // out, against two for the well-formed directive above.
    setenv("NUV_LOG", "nuv_runtime=chatty", 1);
    init_tracing();
    log_sample();
  });
  EXPECT_EQ(garbage.size(), 1u);
}

TEST(InitTracing, SecondCallKeepsTheFirstLogger) {
  const auto lines = output_lines_of_child([] {
    unsetenv("NUV_LOG_FORMAT");
    setenv("NUV_LOG", "info", 1);
    init_tracing();
    // Had the second call replaced the logger, the child would print two lines, each starting with
    // a brace.
    setenv("NUV_LOG_FORMAT", "json", 1);
    setenv("NUV_LOG", "trace", 1);
    init_tracing();
    log_sample();
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].front(), '{');
}

}  // namespace
}  // namespace nuv_runtime
