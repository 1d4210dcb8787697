/*
 * Pins how the program's settings are read from environment variables: what an absent value falls
 * back to, which spellings parse and the exact text of each refusal. Except for the tunables test,
 * which passes plain strings, each case puts its variables in place through a ScopedEnv before it
 * calls the reader, because the readers look at the process environment when called. Fallible
 * readers go through outcome, which turns a success into text with the given formatter and a
 * failure into "error: " plus its message, so one string column can expect either. An empty
 * optional in a case stands for an absent variable. The last test runs the readers together and
 * pins which failure is reported first.
 */
#include "environment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <functional>
#include <map>

#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

using nuv_compiler::MemoryArena;
using nuv_compiler::Nuv21MemoryRegion;
using testing::outcome;
using testing::ScopedEnv;
using Value = std::optional<std::string>;

// The bytes 0xff and 0xfe never occur in valid UTF-8. Readers of text and numbers are expected to
// treat such a value as if the variable were absent, while a flag still counts as set.
constexpr const char* kNotUtf8 = "\xff\xfe";

// Takes size_t so that the 64-bit layer count and the widened 16-bit row count share one
// formatter.
std::string number(std::size_t value) {
  return fmt::format("{}", value);
}

// Keeps the order and any repeats, so an expected string such as "ordinary-low,ordinary-low"
// checks both.
std::string regions(const std::vector<Nuv21MemoryRegion>& order) {
  std::vector<std::string_view> names;
  for (const auto region : order) names.push_back(nuv_compiler::nuv21_region_name(region));
  return fmt::format("{}", fmt::join(names, ","));
}

// The non-zero entries of a headroom list, with its length.
std::string headroom_text(const std::optional<std::vector<std::uint32_t>>& headroom) {
  // "none" means no list was given at all, which differs from a list whose entries are all zero;
  // that one prints as "1472 tiles {}".
  if (!headroom) return "none";
  std::map<std::size_t, std::uint32_t> set;
  for (std::size_t tile = 0; tile < headroom->size(); ++tile) {
    // Zeros are dropped to keep the text short, and the ordered map sorts by tile, so
    // "1471:8,0:+16" prints as {0: 16, 1471: 8} whatever order the entries came in.
    if ((*headroom)[tile] != 0) set[tile] = (*headroom)[tile];
  }
  // Formatting a map directly relies on fmt/ranges.h, which renders it as {key: value, ...}.
  return fmt::format("{} tiles {}", headroom->size(), set);
}

// A string result is the complete tunables value to use, with the caller's entries first and a
// colon between; nullopt means the caller's value already names the hugetlb tunable and must be
// left alone, whether it says 0 or 1.
TEST(E2eEnvironment, LargePageHeapJoinsTheCallersTunablesUnlessTheyChoose) {
  EXPECT_EQ(large_page_heap_tunables(std::nullopt), "glibc.malloc.hugetlb=1");
  // An empty value counts as absent, so the result has no leading colon.
  EXPECT_EQ(large_page_heap_tunables(""), "glibc.malloc.hugetlb=1");
  EXPECT_EQ(large_page_heap_tunables("glibc.malloc.arena_max=2"),
            "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1");
  EXPECT_EQ(large_page_heap_tunables("glibc.malloc.hugetlb=0"), std::nullopt);
  EXPECT_EQ(large_page_heap_tunables("glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"),
            std::nullopt);
}

// Even "0" and the empty string switch a flag on; only removing the variable switches it off.
TEST(E2eEnvironment, FlagsArePresenceWhateverTheirBytes) {
  for (const Value& value : {Value(""), Value("0"), Value(kNotUtf8), Value("yes")}) {
    ScopedEnv env;
    env.set("NUV_SIGLIP_BUILD_ONLY", value);
    EXPECT_TRUE(env_flag(variables::kBuildOnly)) << value.value();
  }
  ScopedEnv env;
  env.set("NUV_SIGLIP_BUILD_ONLY", std::nullopt);
  EXPECT_FALSE(env_flag(variables::kBuildOnly));
}

// Path readers hand through whatever bytes they find, including invalid UTF-8 and the empty
// string, and fall back only when the variable is absent. The device path is read as text instead,
// so undecodable bytes give /dev/nuv0.
TEST(E2eEnvironment, PathsAndTextsFallBackOrPassThrough) {
  struct Case {
    const char* variable;
    Value value;
    // A callable rather than a value, so that the reader runs in the loop below after the variable
    // is set, not while the table is being built.
    std::function<std::string()> read;
    std::string expected;
  };
  const std::string default_model = (testing::build_dir() / "fixtures" / "siglip-tiny").string();
  const std::vector<Case> cases = {
      {"NUV_SIGLIP_MODEL", std::nullopt, [] { return model_directory().string(); }, default_model},
      {"NUV_SIGLIP_MODEL", "/models/\xff", [] { return model_directory().string(); },
       "/models/\xff"},
      {"NUV_SIGLIP_REFERENCE", std::nullopt, [] { return reference_path().string(); },
       "profiles/siglip/reference-b1.safetensors"},
      {"NUV_SIGLIP_REFERENCE", "", [] { return reference_path().string(); }, ""},
      {"NUV_DEVICE", std::nullopt, [] { return device_path(); }, "/dev/nuv0"},
      {"NUV_DEVICE", kNotUtf8, [] { return device_path(); }, "/dev/nuv0"},
      {"NUV_DEVICE", "/dev/nuv3", [] { return device_path(); }, "/dev/nuv3"},
      {"NUV_BOOTLOADER", std::nullopt, [] { return bootloader_path("/sdk").string(); },
       "/sdk/bin/nuv/tile_bootloader_nuv2.elf"},
      {"NUV_BOOTLOADER", "boot\xff.elf", [] { return bootloader_path("/sdk").string(); },
       "boot\xff.elf"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(c.variable, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.variable << " = " << c.value.value_or("(absent)");
  }
}

// Here undecodable bytes are an error with the same message as an absent variable, since there is
// no default to fall back to. An empty string is valid text and is accepted.
TEST(E2eEnvironment, RequiredTextsMustBeValidText) {
  for (const char* variable : {"OMBREL_SDK_ENABLED", "NUV_CONFIG"}) {
    for (const auto& [value, expected] : std::vector<std::pair<Value, std::string>>{
             {std::nullopt, fmt::format("error: {} must be set", variable)},
             {kNotUtf8, fmt::format("error: {} must be set", variable)},
             {"", ""},
             {"/opt/ombrel", "/opt/ombrel"}}) {
      ScopedEnv env;
      env.set(variable, value);
      EXPECT_EQ(outcome(required_env(variable), std::identity{}), expected) << variable;
    }
  }
}

// One leading plus is allowed; spaces, a minus sign and a hex prefix are not. The overflow cases
// sit one past the largest value of each type: 18446744073709551616 is 2^64 and 65536 is 2^16. The
// layer range is checked only after parsing, so "0" and "28" get the range message rather than a
// parse message.
TEST(E2eEnvironment, UnsignedNumbersAreStrictDecimal) {
  struct Case {
    const char* variable;
    Value value;
    std::string expected;
  };
  // The argument is the largest layer count allowed and reappears as the upper bound in "outside
  // 1..27".
  auto layers = [] { return outcome(layer_count(27), number); };
  // An absent override prints as "none", which keeps it apart from an explicit 0; the reader
  // passes 0 through without a range check.
  auto row_block = [] {
    return outcome(row_block_override(),
                   [](std::optional<std::uint16_t> rows) { return rows ? number(*rows) : "none"; });
  };
  const std::vector<Case> cases = {
      {"NUV_SIGLIP_LAYER_COUNT", std::nullopt, "1"},
      {"NUV_SIGLIP_LAYER_COUNT", kNotUtf8, "1"},
      {"NUV_SIGLIP_LAYER_COUNT", "+2", "2"},
      {"NUV_SIGLIP_LAYER_COUNT", "27", "27"},
      {"NUV_SIGLIP_LAYER_COUNT", "2 ",
       "error: invalid NUV_SIGLIP_LAYER_COUNT value \"2 \": invalid digit found in string"},
      {"NUV_SIGLIP_LAYER_COUNT", "",
       "error: invalid NUV_SIGLIP_LAYER_COUNT value \"\": cannot parse integer from empty string"},
      {"NUV_SIGLIP_LAYER_COUNT", "0x10",
       "error: invalid NUV_SIGLIP_LAYER_COUNT value \"0x10\": invalid digit found in string"},
      {"NUV_SIGLIP_LAYER_COUNT", "-1",
       "error: invalid NUV_SIGLIP_LAYER_COUNT value \"-1\": invalid digit found in string"},
      {"NUV_SIGLIP_LAYER_COUNT", "18446744073709551616",
       "error: invalid NUV_SIGLIP_LAYER_COUNT value \"18446744073709551616\": number too large "
       "to fit in target type"},
      {"NUV_SIGLIP_LAYER_COUNT", "0", "error: NUV_SIGLIP_LAYER_COUNT 0 is outside 1..27"},
      {"NUV_SIGLIP_LAYER_COUNT", "28", "error: NUV_SIGLIP_LAYER_COUNT 28 is outside 1..27"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", std::nullopt, "none"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", kNotUtf8, "none"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", "+12", "12"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", "0", "0"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", "65535", "65535"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", "65536",
       "error: invalid NUV_SIGLIP_ROW_BLOCK_ROWS value \"65536\": number too large to fit in "
       "target type"},
      {"NUV_SIGLIP_ROW_BLOCK_ROWS", " 12",
       "error: invalid NUV_SIGLIP_ROW_BLOCK_ROWS value \" 12\": invalid digit found in string"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(c.variable, c.value);
    // Comparing through string_view compares the characters, not the pointers. A case for any
    // variable other than the layer count is sent to the row block reader.
    const bool is_layers = std::string_view(c.variable) == variables::kLayerCount;
    EXPECT_EQ(is_layers ? layers() : row_block(), c.expected)
        << c.variable << " = " << c.value.value_or("(absent)");
  }
}

// Names are split at commas only, trimmed of spaces, tabs and newlines, and matched
// case-sensitively. An empty name, as left by a trailing or doubled comma, is refused, and so is
// an empty variable. Repeats get through here and are refused later by the memory policy.
TEST(E2eEnvironment, RegionOrdersTrimTheirNamesAndKeepRepeats) {
  const std::vector<Nuv21MemoryRegion> fallback = {Nuv21MemoryRegion::OrdinaryHigh};
  for (const auto& [value, expected] : std::vector<std::pair<Value, std::string>>{
           {std::nullopt, "ordinary-high"},
           {kNotUtf8, "ordinary-high"},
           {" interleaved , ordinary-low ", "interleaved,ordinary-low"},
           {"ordinary-low,ordinary-low", "ordinary-low,ordinary-low"},
           {"\tordinary-high\n", "ordinary-high"},
           {"", "error: invalid NUV21 SRAM region "},
           {"interleaved,", "error: invalid NUV21 SRAM region "},
           {"interleaved,,ordinary-low", "error: invalid NUV21 SRAM region "},
           {"Interleaved", "error: invalid NUV21 SRAM region Interleaved"},
           {"ordinary-low;interleaved",
            "error: invalid NUV21 SRAM region ordinary-low;interleaved"},
       }) {
    ScopedEnv env;
    env.set("NUV_SIGLIP_RESIDENT_ORDER", value);
    EXPECT_EQ(outcome(memory_region_order(variables::kResidentOrder, fallback), regions), expected)
        << value.value_or("(absent)");
  }
}

// The argument is the end address of SRAM and only moves the end of the ordinary-high arena: with
// 0xE8000 it spans 0x88000 to 0xE8000, with 0xA0000 it stops at 0xA0000. The low and interleaved
// arenas stay at 0x68000 to 0x80000 and 0x80000 to 0x88000.
TEST(E2eEnvironment, EncoderPolicyFollowsBothOrders) {
  {
    ScopedEnv env;
    env.set("NUV_SIGLIP_RESIDENT_ORDER", std::nullopt)
        .set("NUV_SIGLIP_TRANSIENT_ORDER", std::nullopt);
    const auto policy = encoder_memory_policy(0xE8000);
    // Must be an ASSERT, because the lines below dereference the policy, which is undefined when
    // it holds an error. The message is evaluated only on failure, so error() is not called on a
    // success.
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    const MemoryArena low{0x68000, 0x80000}, interleaved{0x80000, 0x88000}, high{0x88000, 0xE8000};
    // The defaults differ: resident data tries the high arena first, transient data the low one.
    EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{high, low, interleaved}));
    EXPECT_EQ(policy->transient, (std::vector<MemoryArena>{low, interleaved, high}));
    EXPECT_TRUE(policy->resident_headroom.empty());
  }
  {
    // An order may leave regions out, and the arenas left out are then absent from that list
    // rather than appended at its end.
    ScopedEnv env;
    env.set("NUV_SIGLIP_RESIDENT_ORDER", "interleaved")
        .set("NUV_SIGLIP_TRANSIENT_ORDER", "ordinary-high ,ordinary-low");
    const auto policy = encoder_memory_policy(0xA0000);
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{{0x80000, 0x88000}}));
    EXPECT_EQ(policy->transient,
              (std::vector<MemoryArena>{{0x88000, 0xA0000}, {0x68000, 0x80000}}));
  }
  ScopedEnv env;
  // The repeat parses, so the failure carries the allocator's message instead of the region
  // parser's.
  env.set("NUV_SIGLIP_RESIDENT_ORDER", "ordinary-low, ordinary-low");
  EXPECT_EQ(outcome(encoder_memory_policy(0xE8000), [](const auto&) { return "policy"; }),
            "error: SRAM allocation failed: invalid allocatable NUV21 SRAM bounds");
}

// Entries apply from left to right and a later one replaces an earlier one, so "5:4096,5:0" leaves
// tile 5 at zero. Tiles run from 0 to 1471, and the tile is checked before its amount is parsed:
// "1472:x" reports the tile, not the bad number. Unlike region names, entries are not trimmed. An
// entry without a colon, including the empty one after a trailing comma, has its own message.
// 4294967296 is 2^32, one too large for an amount.
TEST(E2eEnvironment, HeadroomEntriesSetTilesFromZero) {
  for (const auto& [value, expected] : std::vector<std::pair<Value, std::string>>{
           {std::nullopt, "none"},
           {kNotUtf8, "none"},
           {"5:4096,5:0", "1472 tiles {}"},
           {"5:0,5:4096", "1472 tiles {5: 4096}"},
           {"1471:8,0:+16", "1472 tiles {0: 16, 1471: 8}"},
           {"1472:8", "error: resident headroom tile 1472 is not below 1472"},
           {"1472:x", "error: resident headroom tile 1472 is not below 1472"},
           {" 5:8",
            "error: invalid NUV_SIGLIP_RESIDENT_HEADROOM value \" 5:8\": invalid digit found in "
            "string"},
           {"5:",
            "error: invalid NUV_SIGLIP_RESIDENT_HEADROOM value \"5:\": cannot parse integer from "
            "empty string"},
           {"5:8:9",
            "error: invalid NUV_SIGLIP_RESIDENT_HEADROOM value \"5:8:9\": invalid digit found in "
            "string"},
           {"5:4294967296",
            "error: invalid NUV_SIGLIP_RESIDENT_HEADROOM value \"5:4294967296\": number too large "
            "to fit in target type"},
           {"5", "error: invalid resident headroom entry 5"},
           {"5:8,", "error: invalid resident headroom entry "},
           {"", "error: invalid resident headroom entry "},
       }) {
    ScopedEnv env;
    env.set("NUV_SIGLIP_RESIDENT_HEADROOM", value);
    EXPECT_EQ(outcome(resident_headroom(), headroom_text), expected) << value.value_or("(absent)");
  }
}

// Only the lowercase spellings are accepted, untrimmed, although the storage names print in
// uppercase; the printed name "F16" is therefore refused as input.
TEST(E2eEnvironment, WeightStorageIsExactText) {
  for (const auto& [value, expected] : std::vector<std::pair<Value, std::string>>{
           {std::nullopt, "F143"},
           {kNotUtf8, "F143"},
           {"f16", "F16"},
           {"f143", "F143"},
           {"F16", "error: unsupported SigLIP weight storage F16"},
           {" f16", "error: unsupported SigLIP weight storage  f16"},
           {"", "error: unsupported SigLIP weight storage "},
       }) {
    ScopedEnv env;
    env.set("NUV_SIGLIP_WEIGHT_STORAGE", value);
    EXPECT_EQ(outcome(weight_storage(),
                      [](nuv_runtime::siglip::SiglipWeightStorage s) {
                        return std::string(nuv_runtime::siglip::storage_name(s));
                      }),
              expected)
        << value.value_or("(absent)");
  }
}

TEST(E2eEnvironment, ErrorLimitIsA32BitFloat) {
  // The value stays a float up to formatting, so "1e-1" prints as 0.1; widened to double it would
  // print the rounding error as well. NaN gets a fixed text of its own. NaN and infinities parse
  // as valid limits, while an empty value or a trailing space does not.
  auto limit = [] {
    return outcome(env_f32(variables::kF16MaxError, kDefaultF16MaxError), [](float value) {
      return std::isnan(value) ? std::string("NaN") : fmt::format("{}", value);
    });
  };
  for (const auto& [value, expected] : std::vector<std::pair<Value, std::string>>{
           {std::nullopt, "0.2"},
           {kNotUtf8, "0.2"},
           {"1e-1", "0.1"},
           {"0", "0"},
           {"nan", "NaN"},
           {"-inf", "-inf"},
           {"", "error: invalid NUV_F16_MAX_ERROR value \"\": invalid float literal"},
           {"0.2 ", "error: invalid NUV_F16_MAX_ERROR value \"0.2 \": invalid float literal"},
       }) {
    ScopedEnv env;
    env.set("NUV_F16_MAX_ERROR", value);
    EXPECT_EQ(limit(), expected) << value.value_or("(absent)");
  }
}

// The order pinned here is layer count, resident order, transient order, the memory policy built
// from both, headroom, then weight storage. A change to that order changes which message a user
// with several bad variables sees.
TEST(E2eEnvironment, EncoderSettingsStopAtTheEarliestBadVariable) {
  using Settings = std::map<std::string, std::string>;
  struct Case {
    Settings set;
    std::string expected;
  };
  // Most failing cases hold two bad settings, and the expected message shows which one is met
  // first. The last two cases succeed, one with three variables set and one with all defaults.
  const std::vector<Case> cases = {
      {{{"NUV_SIGLIP_LAYER_COUNT", "0"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "F16"}},
       "error: NUV_SIGLIP_LAYER_COUNT 0 is outside 1..27"},
      {{{"NUV_SIGLIP_RESIDENT_ORDER", "low"}, {"NUV_SIGLIP_TRANSIENT_ORDER", "high"}},
       "error: invalid NUV21 SRAM region low"},
      // The transient order is read before the resident repeat reaches the policy.
      {{{"NUV_SIGLIP_RESIDENT_ORDER", "interleaved,interleaved"},
        {"NUV_SIGLIP_TRANSIENT_ORDER", "high"}},
       "error: invalid NUV21 SRAM region high"},
      {{{"NUV_SIGLIP_RESIDENT_ORDER", "interleaved,interleaved"},
        {"NUV_SIGLIP_RESIDENT_HEADROOM", "5"}},
       "error: SRAM allocation failed: invalid allocatable NUV21 SRAM bounds"},
      {{{"NUV_SIGLIP_RESIDENT_HEADROOM", "1472:0"}, {"NUV_SIGLIP_WEIGHT_STORAGE", "bf16"}},
       "error: resident headroom tile 1472 is not below 1472"},
      {{{"NUV_SIGLIP_WEIGHT_STORAGE", "bf16"}}, "error: unsupported SigLIP weight storage bf16"},
      {{{"NUV_SIGLIP_LAYER_COUNT", "2"},
        {"NUV_SIGLIP_RESIDENT_HEADROOM", "7:512"},
        {"NUV_SIGLIP_WEIGHT_STORAGE", "f16"}},
       "2 layers, 1472 tiles {7: 512}, F16"},
      {{}, "1 layers, none, F143"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // Every variable the settings depend on is either set or removed, so a value already present
    // in the environment of the test run cannot change a case.
    for (const char* name :
         {"NUV_SIGLIP_LAYER_COUNT", "NUV_SIGLIP_RESIDENT_ORDER", "NUV_SIGLIP_TRANSIENT_ORDER",
          "NUV_SIGLIP_RESIDENT_HEADROOM", "NUV_SIGLIP_WEIGHT_STORAGE"}) {
      const auto found = c.set.find(name);
      env.set(name, found == c.set.end() ? Value() : Value(found->second));
    }
    const auto settings = read_encoder_settings(27, 0xE8000);
    EXPECT_EQ(
        outcome(settings,
                [](const EncoderSettings& s) {
                  // The settings hold a plain list, where empty means no headroom was given; it is
                  // turned back into an empty optional so that headroom_text prints "none".
                  const auto& headroom = s.memory.resident_headroom;
                  return fmt::format(
                      "{} layers, {}, {}", s.layer_count,
                      headroom_text(headroom.empty() ? std::nullopt : std::optional(headroom)),
                      nuv_runtime::siglip::storage_name(s.weight_storage));
                }),
        c.expected);
  }
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
