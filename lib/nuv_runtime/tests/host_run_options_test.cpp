/*
 * Checks how HostRunOptions::from_environment turns two environment variables into an optional
 * write jitter, and which texts it refuses with what message. Each case first sets or removes both
 * variables through set_jitter_environment and then reads them, so the order within a case
 * matters. The last test calls the underlying number reader directly.
 */
#include "nuv_runtime/host_run/host_run_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace nuv_runtime {
namespace {

constexpr const char* kMax = "NUV_HOST_WRITE_JITTER_MAX_US";
constexpr const char* kSeed = "NUV_HOST_WRITE_JITTER_SEED";

// Sets (or, with nullptr, removes) the two variables for one case and restores neither: CTest
// runs every case in its own process, and each case sets both before reading.
void set_jitter_environment(const char* maximum, const char* seed) {
  // A null pointer removes the variable, which differs from setting it to an empty string. The
  // final 1 lets setenv replace the value left by the previous loop step.
  if (maximum != nullptr)
    setenv(kMax, maximum, 1);
  else
    unsetenv(kMax);
  if (seed != nullptr)
    setenv(kSeed, seed, 1);
  else
    unsetenv(kSeed);
}

TEST(HostRunOptions, ReadsDecimalAndLowerCaseHexadecimal) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // Includes a leading plus sign and 2^64 - 1, the largest value that fits. "0" still yields a
  // jitter, one with no delay.
  for (const Case& c : {Case{"100", 100}, Case{"0x64", 100}, Case{"+5", 5}, Case{"0", 0},
                        Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}}) {
    set_jitter_environment(c.text, "7");
    auto options = HostRunOptions::from_environment();
    ASSERT_TRUE(options.has_value()) << c.text << ": " << options.error().message();
    ASSERT_TRUE(options->write_jitter.has_value()) << c.text;
    EXPECT_EQ(options->write_jitter->max_delay.count(), c.value) << c.text;
    EXPECT_EQ(options->write_jitter->seed, 7u);
  }
}

TEST(HostRunOptions, RefusesTextThatIsNotANumber) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The prefix must be a lower-case 0x: in "0X64" the X counts as a bad digit, and "0x" leaves no
  // digits at all. Spaces are not trimmed, and 18446744073709551616 is 2^64, one too many. Quotes
  // and tabs appear escaped in the message, while text that is not UTF-8 is not echoed.
  for (
      const Case& c : {
          Case{
              "0X64",
              R"(invalid NUV_HOST_WRITE_JITTER_MAX_US value "0X64": invalid digit found in string)"},
          Case{
              "0x",
              R"(invalid NUV_HOST_WRITE_JITTER_MAX_US value "0x": cannot parse integer from empty string)"},
          Case{" 5",
               R"(invalid NUV_HOST_WRITE_JITTER_MAX_US value " 5": invalid digit found in string)"},
          Case{
              "18446744073709551616",
              R"(invalid NUV_HOST_WRITE_JITTER_MAX_US value "18446744073709551616": number too large to fit in target type)"},
          Case{
              "\"\t",
              R"(invalid NUV_HOST_WRITE_JITTER_MAX_US value "\"\t": invalid digit found in string)"},
          Case{"\xff", "NUV_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
      }) {
    set_jitter_environment(c.text, "1");
    auto options = HostRunOptions::from_environment();
    ASSERT_FALSE(options.has_value()) << c.text;
    EXPECT_EQ(options.error().message(), c.message);
  }
}

TEST(HostRunOptions, SeedIsReadOnlyWhenJitterIsOn) {
  // Without a maximum there is no jitter, so the unusable seed must not cause an error.
  set_jitter_environment(nullptr, "garbage");
  auto absent = HostRunOptions::from_environment();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->write_jitter.has_value());

  set_jitter_environment("0", "0");
  auto zero = HostRunOptions::from_environment();
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->write_jitter, (HostWriteJitter{0, {}}));

  // The same seed text now fails, because a maximum is present.
  set_jitter_environment("1", "garbage");
  auto bad_seed = HostRunOptions::from_environment();
  ASSERT_FALSE(bad_seed.has_value());
  EXPECT_EQ(bad_seed.error().message(),
            R"(invalid NUV_HOST_WRITE_JITTER_SEED value "garbage": invalid digit found in string)");

  // No seed: a random one, so two runs almost surely differ.
  set_jitter_environment("0x10", nullptr);
  // Both calls see the same environment, so differing seeds can only come from the random choice.
  auto first = HostRunOptions::from_environment();
  auto second = HostRunOptions::from_environment();
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first->write_jitter.has_value());
  EXPECT_EQ(first->write_jitter->max_delay.count(), 16u);
  EXPECT_NE(first->write_jitter->seed, second->write_jitter->seed);
}

TEST(HostRunOptions, AbsentVariableIsNoNumber) {
  unsetenv("NUV_RUNTIME_TEST_UNSET");
  auto number = optional_environment_number("NUV_RUNTIME_TEST_UNSET");
  // Two layers: the outer result says that reading succeeded, the inner optional that there was
  // nothing to read.
  ASSERT_TRUE(number.has_value());
  EXPECT_FALSE(number->has_value());
}

}  // namespace
}  // namespace nuv_runtime
