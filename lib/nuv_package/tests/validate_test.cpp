/*
 * Checks which applications validate() accepts and the exact error text for those it refuses. Most
 * tests are tables of cases: each case changes a fresh copy of the valid fixture, and run_cases
 * validates it and compares the outcome. Limits are probed from both sides, with a value that just
 * fits and one just past it, and sums that would wrap are tried too. The last test breaks several
 * rules at once to pin the order of the checks, which decides the error a caller sees.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "nuv_package/application.hpp"
#include "support.hpp"

namespace nuv_package {
namespace {

using testing::small_application;

// Used for offsets and sizes whose sum with a small number wraps to a low value, which a plain
// end-of-range comparison would accept.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One row of a table: a change to the valid fixture and the outcome expected after it. An empty
// error and no error differ: only the latter means the application must pass.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  std::optional<std::string> error;  // the text inside "invalid package: {}"; none: valid
};

Segment& first_segment(Application& app) {
  return app.tiles[0].segments[0];
}
// Replaces both fixture segments, so that no neighbour can overlap the one under test or fail in
// its place.
void only_segment(Application& app, Segment segment) {
  app.tiles[0].segments = {segment};
}
RegionSlice& first_slice(Application& app) {
  return app.inputs[0].slices[0];
}

// The fixture is rebuilt for each case, so changes do not add up. A case that passes when it
// should fail ends the whole table, because ASSERT returns from this function; other mismatches
// let the later cases run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    c.change(app);
    const auto result = app.validate();
    if (!c.error) {
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(result.error().message(), "invalid package: " + *c.error);
  }
}

TEST(ApplicationValidate, FixtureIsValidAndDefaultHasNoTiles) {
  EXPECT_TRUE(small_application().validate().has_value());
  const auto result = Application{}.validate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid package: application has no tiles");
}

// Offsets must be multiples of 4 and distinct. The repeated offset carries two different values,
// so it is the offset alone that makes a duplicate.
TEST(ApplicationValidate, ConfigurationWrites) {
  const std::string error = "unaligned or duplicate device configuration write";
  run_cases({
      {"offsets 0 and 4",
       [](Application& a) {
         a.device_config_writes = {{0, 1}, {4, 2}};
       },
       {}},
      {"offset 6",
       [](Application& a) {
         a.device_config_writes = {{6, 1}};
       },
       error},
      {"offset 4 twice",
       [](Application& a) {
         a.device_config_writes = {{4, 1}, {4, 2}};
       },
       error},
  });
}

// The fixture has one blob of 64 bytes, and the tile window runs from 0x4C000 up to, but not
// including, 0xE8000.
TEST(ApplicationValidate, Segments) {
  const std::string invalid = "invalid segment on tile 2";
  run_cases({
      {"duplicate physical tile",
       [](Application& a) { a.tiles.push_back(TileImage{.physical_tile = 2, .segments = {}}); },
       "duplicate physical tile 2"},
      {"whole window",
       [](Application& a) {
         // 0x4C000 + 0x9C000 = 0xE8000, exactly the window's end; the file bytes take the whole
         // blob.
         only_segment(a, {0x4C000, 0x9C000, 0, 0, 64, 0});
       },
       {}},
      {"one byte past the window",
       [](Application& a) {
         only_segment(a, {0x4C000, 0x9C001, 0, 0, 64, 0});
       },
       invalid},
      {"below the window",
       [](Application& a) {
         // Only the first byte lies outside; the end, 0x4C00F, is within the window.
         only_segment(a, {0x4BFFF, 0x10, 0, 0, 0, 0});
       },
       invalid},
      {"file size above memory size",
       [](Application& a) {
         // The blob could supply 0x11 bytes, so only the comparison with the memory size can
         // refuse this.
         only_segment(a, {0x4C000, 0x10, 0, 0, 0x11, 0});
       },
       invalid},
      {"empty range at the blob end",
       [](Application& a) {
         // An offset equal to the blob's size is accepted as long as no bytes are taken: 64 + 0 =
         // 64.
         only_segment(a, {0x4C000, 0x10, 0, 64, 0, 0});
       },
       {}},
      {"blob index equal to the blob count",
       [](Application& a) {
         // Taking no file bytes does not excuse a blob index that is out of range.
         only_segment(a, {0x4C000, 0x10, 1, 64, 0, 0});
       },
       invalid},
      {"range past the blob end",
       [](Application& a) {
         only_segment(a, {0x4C000, 0x10, 0, 60, 5, 0});
       },
       invalid},
      {"blob range wraps 64 bits",
       [](Application& a) {
         // The sum wraps to 0, which would look like a range inside the blob if the addition were
         // not checked.
         only_segment(a, {0x4C000, 0x10, 0, kU64Max, 1, 0});
       },
       invalid},
      // Checked before the window, which it also misses.
      {"address overflow",
       [](Application& a) {
         only_segment(a, {0xFFFFFFF0, 0x20, 0, 0, 0, 0});
       },
       "segment address overflow"},
      {"address overflow on a later tile",
       [](Application& a) {
         // The end is exactly 2^32, the first value that does not fit in 32 bits.
         a.tiles.push_back(
             TileImage{.physical_tile = 9, .segments = {{0xFFFFFFFF, 1, 0, 0, 0, 0}}});
       },
       "segment address overflow"},
  });
}

TEST(ApplicationValidate, SegmentOverlaps) {
  const auto segments = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
    // Keeps its own copy of the ranges, since the case runs after the helper has returned.
    return [ranges](Application& a) {
      a.tiles[0].physical_tile = 5;
      a.tiles[0].segments.clear();
      // The fixture's bindings point at tile 2, which no longer exists once the tile is
      // renumbered; left in, they would make the valid cases fail.
      a.inputs.clear();
      a.outputs.clear();
      for (auto [address, size] : ranges) {
        a.tiles[0].segments.push_back(Segment{address, size, 0, 0, 0, 0});
      }
    };
  };
  // Ranges exclude their end, so 0x4C010..0x4C020 and 0x4C020..0x4C030 only touch. Errors name the
  // pair ordered by start, then by end, whatever the list order. An empty segment is accepted even
  // strictly inside another, as 0x4C020 is in 0x4C010..0x4C030.
  run_cases({
      {"touching ranges", segments({{0x4C010, 0x10}, {0x4C020, 0x10}}), {}},
      {"overlap", segments({{0x4C010, 0x20}, {0x4C020, 0x20}}),
       "overlapping segments on tile 5: 0x4c010..0x4c030 and 0x4c020..0x4c040"},
      {"overlap listed in reverse", segments({{0x4C100, 0x100}, {0x4C000, 0x180}}),
       "overlapping segments on tile 5: 0x4c000..0x4c180 and 0x4c100..0x4c200"},
      {"same start sorts by end", segments({{0x4C000, 0x100}, {0x4C000, 0x80}}),
       "overlapping segments on tile 5: 0x4c000..0x4c080 and 0x4c000..0x4c100"},
      {"overlap found past a distant neighbour",
       segments({{0x4C000, 0x10}, {0x4D000, 0x10}, {0x4C008, 0x4}}),
       "overlapping segments on tile 5: 0x4c000..0x4c010 and 0x4c008..0x4c00c"},
      {"empty segments overlap nothing",
       segments({{0x4C010, 0x20}, {0x4C010, 0}, {0x4C020, 0}, {0x4C020, 0}}),
       {}},
  });
}

TEST(ApplicationValidate, Bindings) {
  // Names must be unique across inputs, outputs and weights together, not just within one list.
  // With an empty name the expected text ends in a space, as nothing follows it.
  run_cases({
      {"name in inputs and outputs",
       // Moved in whole: GCC 12 at -O3 misreads the assignment of a literal as an overlapping copy.
       [](Application& a) { a.outputs[0].name = std::string("x"); },
       "empty or duplicate binding x"},
      {"name repeated in weights", [](Application& a) { a.weights = {a.outputs[0]}; },
       "empty or duplicate binding runtime-completion"},
      {"empty name", [](Application& a) { a.inputs[0].name.clear(); },
       "empty or duplicate binding "},
      {"slice of 2^32 bytes", [](Application& a) { first_slice(a).size = 1ull << 32; },
       "binding x slice is too large"},
      {"slice end wraps 32 bits",
       [](Application& a) {
         first_slice(a) = {2, 0xFFFFFFFF, 0, 1};
       },
       "binding address overflow"},
      {"slice on a tile without an image", [](Application& a) { first_slice(a).tile = 3; },
       "binding x references invalid tile memory"},
      {"slice below the window", [](Application& a) { first_slice(a).tile_address = 0x4BFFF; },
       "binding x references invalid tile memory"},
      {"slice past the window",
       [](Application& a) {
         // The slice starts on the window's last byte and ends at 0xE8001, one past the limit.
         first_slice(a) = {2, 0xE7FFF, 0, 2};
       },
       "binding x references invalid tile memory"},
      {"empty slice at the window end",
       [](Application& a) {
         // An empty slice may start at the window's end, where a slice of one byte would be
         // refused.
         first_slice(a) = {2, 0xE8000, 0, 0};
       },
       {}},
      {"weights are checked too",
       [](Application& a) {
         // The address is inside the window, so the missing tile 7 is the only fault.
         a.weights = {Binding{"w", "f8-f143", {}, {{7, 0x4C000, 0, 1}}}};
       },
       "binding w references invalid tile memory"},
  });
}

TEST(ApplicationValidate, HostProtocol) {
  const std::string table = "invalid host page table";
  const std::string startup = "invalid host startup protocol";
  run_cases({
      {"page index twice",
       [](Application& a) {
         a.host_exchange.pages = {{0, 4096}, {0, 4096}};
       },
       table},
      {"attach order names an unknown page",
       [](Application& a) {
         a.host_exchange.attach_order = {0, 7};
       },
       table},
      {"attach order repeats a page",
       [](Application& a) {
         // Attach order entries need only name existing pages: repeats and omissions are both
         // accepted.
         a.host_exchange.attach_order = {1, 1};
       },
       {}},
      {"attach order leaves out a page",
       [](Application& a) { a.host_exchange.attach_order = {}; },
       {}},
      {"no calls: command page not looked at",
       [](Application& a) {
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 9;
       },
       {}},
      {"command word fills its page",
       [](Application& a) {
         // The command word takes 4 bytes, so offset 0 just fits. Page 0 can shrink because the
         // fixture's call uses page 1 only.
         a.host_exchange.pages[0].size = 4;
         a.host_exchange.command_offset = 0;
       },
       {}},
      {"command word one byte past its page",
       [](Application& a) {
         a.host_exchange.pages[0].size = 4;
         a.host_exchange.command_offset = 1;
       },
       startup},
      {"command offset wraps 64 bits",
       [](Application& a) { a.host_exchange.command_offset = kU64Max - 3; }, startup},
      {"missing command page", [](Application& a) { a.host_exchange.command_page = 9; }, startup},
      {"input slice on a missing page",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 4; },
       "host call graph references missing page"},
      {"output slice past its page",
       [](Application& a) {
         // 4093 + 4 = 4097, one byte past the 4096-byte page; the next case starts one byte
         // earlier and fits.
         a.host_exchange.calls[0].outputs[0] = {1, 4093, 0, 4};
       },
       "host call graph exceeds page bounds"},
      {"slice ending exactly at the page end",
       [](Application& a) {
         a.host_exchange.calls[0].outputs[0] = {1, 4092, 0, 4};
       },
       {}},
      {"slice end wraps 64 bits",
       [](Application& a) {
         // 1 plus the largest 64-bit value wraps to 0, so the end must be computed with an
         // overflow check.
         a.host_exchange.calls[0].inputs[0] = {1, 1, 0, kU64Max};
       },
       "host call graph exceeds page bounds"},
      {"later call checked after the first",
       [](Application& a) {
         a.host_exchange.calls.push_back(HostCall{"second", 1, 1, {}, {{0, 4096, 0, 1}}});
       },
       "host call second exceeds page bounds"},
  });
}

// When several rules break, the first in checking order is reported.
TEST(ApplicationValidate, ReportsTheFirstBrokenRuleInCheckingOrder) {
  // Each of these changes breaks one rule and touches a different field, so two can be combined
  // without one undoing the other.
  const auto bad_write = [](Application& a) { a.device_config_writes = {{2, 0}}; };
  const auto bad_tile = [](Application& a) { first_segment(a).file_size = 0x100; };
  const auto bad_binding = [](Application& a) { first_slice(a).tile = 3; };
  const auto bad_pages = [](Application& a) { a.host_exchange.attach_order = {5}; };
  const auto bad_startup = [](Application& a) { a.host_exchange.command_page = 5; };
  const auto bad_call = [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 5; };
  // Applies the changes in the reverse of the expected reporting order, so the result cannot come
  // from which one was made first.
  const auto both = [](auto first, auto second) {
    return [=](Application& a) {
      second(a);
      first(a);
    };
  };
  // The first five pairs form a chain, each sharing a rule with the next: writes, tiles, bindings,
  // page table, startup, calls. The remaining cases fix the order inside a single stage.
  run_cases({
      {"write before tile", both(bad_write, bad_tile),
       "unaligned or duplicate device configuration write"},
      {"tile before binding", both(bad_tile, bad_binding), "invalid segment on tile 2"},
      {"binding before page table", both(bad_binding, bad_pages),
       "binding x references invalid tile memory"},
      {"page table before startup", both(bad_pages, bad_startup), "invalid host page table"},
      {"startup before calls", both(bad_startup, bad_call), "invalid host startup protocol"},
      {"slice size before its address",
       [](Application& a) {
         // Three faults in one slice: a size of 2^32, an end past 32 bits and a tile without an
         // image. The next case drops the size fault, to show which comes second.
         first_slice(a) = {3, 0xFFFFFFFF, 0, 1ull << 32};
       },
       "binding x slice is too large"},
      {"slice overflow before its tile",
       [](Application& a) {
         first_slice(a) = {3, 0xFFFFFFFF, 0, 1};
       },
       "binding address overflow"},
      {"call inputs before outputs",
       [](Application& a) {
         // The two faults give different texts: the output would report a missing page, while the
         // input, 4090 + 32 = 4122, runs past its page.
         a.host_exchange.calls[0].outputs[0].page = 5;
         a.host_exchange.calls[0].inputs[0].page_offset = 4090;
       },
       "host call graph exceeds page bounds"},
      {"segment check before overlap",
       [](Application& a) {
         // This segment overlaps the fixture's first one, and the one after it names a missing
         // blob. The blob error wins although it is last in the list, so segments are checked
         // singly before overlaps.
         a.tiles[0].segments.push_back(Segment{0x4C010, 0x10, 0, 0, 0, 0});
         a.tiles[0].segments.push_back(Segment{0x4C800, 0x10, 4, 0, 0, 0});
       },
       "invalid segment on tile 2"},
  });
}

}  // namespace
}  // namespace nuv_package
