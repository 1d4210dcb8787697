/*
 * Checks how host bindings are laid out into host pages, tile transfers and the call protocol.
 * build_static_host_layout places inputs first and outputs after them, and sends inputs that do
 * not end within the tile's host window (0x50000 to 0x54000) through a staging range inside it.
 * The tests also call its building blocks directly: append_host_bindings advances a host cursor
 * and a file cursor, append_host_slices cuts ranges at 4096-byte pages, and small helpers compute
 * sizes and phase counts. Expected addresses are written out in full, and refusals are matched by
 * message.
 */
#include "nuv_runtime/packaging/host_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "host_test_support.hpp"

namespace nuv_runtime {
namespace {

using nuv_package::HostSlice;
using testing::binding;
using testing::fails_with;
using testing::host_graph;
using testing::input;
using testing::output;
using testing::slice;

// Compares field by field, and lists of different lengths are unequal.
bool same_slices(const std::vector<HostSlice>& actual, const std::vector<HostSlice>& expected) {
  return std::ranges::equal(actual, expected, [](const HostSlice& a, const HostSlice& b) {
    return a.page == b.page && a.page_offset == b.page_offset && a.file_offset == b.file_offset &&
           a.size == b.size;
  });
}

TEST(StaticHostLayout, NoHostBindingsGiveTheDefaultProtocol) {
  auto layout = build_static_host_layout(host_graph({}));
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(layout->inputs.empty());
  EXPECT_TRUE(layout->outputs.empty());
  EXPECT_EQ(layout->protocol.startup_mark, 0u);
  EXPECT_TRUE(layout->protocol.pages.empty());
  EXPECT_TRUE(layout->protocol.attach_order.empty());
  EXPECT_TRUE(layout->protocol.calls.empty());
}

TEST(StaticHostLayout, SplitsAStagedInputAtPageBoundaries) {
  // Host data starts at 0x40, so page 0 has room for 4096 - 64 = 4032 bytes and the other 1968 go
  // to page 1. Both pieces pass through the same staging address, 0x50180, and only their final
  // tile address moves on, by 4032 = 0xFC0.
  auto layout = build_static_host_layout(host_graph({binding("x", {slice(5, 0x60000, 0, 6000)})}));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->inputs, (std::vector{input(5, 0x50180, 0x40, 4032, 0x60000),
                                         input(5, 0x50180, 0x1000, 1968, 0x60FC0)}));
  EXPECT_TRUE(layout->outputs.empty());

  const nuv_package::HostExchange& protocol = layout->protocol;
  EXPECT_EQ(protocol.startup_mark, 23u);
  // The command page comes after the data pages 0 and 1 but is attached before them.
  EXPECT_EQ(protocol.command_page, 2u);
  EXPECT_EQ(protocol.command_offset, 0u);
  ASSERT_EQ(protocol.pages.size(), 3u);
  for (std::uint32_t page = 0; page < 3; ++page) {
    EXPECT_EQ(protocol.pages[page].index, page);
    EXPECT_EQ(protocol.pages[page].size, 4096u);
  }
  EXPECT_EQ(protocol.attach_order, (std::vector<std::uint32_t>{2, 0, 1}));
  ASSERT_EQ(protocol.calls.size(), 1u);
  const nuv_package::HostCall& call = protocol.calls[0];
  EXPECT_EQ(call.name, "graph");
  EXPECT_EQ(call.command, 0u);
  // n transfers take 2n - 1 phases, so the two pieces take three.
  EXPECT_EQ(call.phases, 3u);
  EXPECT_TRUE(same_slices(call.inputs, {{0, 0x40, 0, 4032}, {1, 0, 4032, 1968}}));
  EXPECT_TRUE(call.outputs.empty());

  // The host cursor after it: 0x40 + 6000.
  std::uint32_t cursor = 0x40;
  std::uint64_t file_cursor = 0;
  std::vector<StaticHostTransfer> transfers;
  std::vector<HostSlice> slices;
  const std::vector bindings{binding("x", {slice(5, 0x60000, 0, 6000)})};
  ASSERT_TRUE(append_host_bindings(bindings, HostDirection::ToTile, cursor, file_cursor, transfers,
                                   slices));
  EXPECT_EQ(cursor, 6064u);
  EXPECT_EQ(file_cursor, 6000u);
}

// The data fits on page 0 in each case, which makes page 1 the command page. Inputs and outputs
// count together: one transfer takes one phase, two take three.
TEST(StaticHostLayout, OneDataPageAndPhaseCounts) {
  struct Case {
    std::vector<nuv_package::Binding> inputs;
    std::vector<nuv_package::Binding> outputs;
    std::uint32_t phases;
  };
  const std::vector<Case> cases{
      {{}, {binding("y", {slice(0, 0x60000, 0, 64)})}, 1},
      {{binding("x", {slice(0, 0x50200, 0, 64)})}, {binding("y", {slice(0, 0x60000, 0, 64)})}, 3},
      {{binding("x", {slice(0, 0x50200, 0, 4096 - 0x40)})}, {}, 1},
  };
  for (const Case& c : cases) {
    auto layout = build_static_host_layout(host_graph(c.inputs, c.outputs));
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(layout->protocol.command_page, 1u);
    EXPECT_EQ(layout->protocol.pages.size(), 2u);
    EXPECT_EQ(layout->protocol.attach_order, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(layout->protocol.calls.at(0).phases, c.phases);
  }
}

// The host cursor is rounded up to a multiple of 64 before a binding, 0x1234 to 0x1240, while the
// file cursor is not rounded. Offsets inside a binding are kept in both: the slice at 128 lands at
// 0x1240 + 0x80 = 0x12C0 and at file offset 100 + 128 = 228. The binding then spans 192 bytes, gap
// included, so the next one starts at 0x1300 and at file offset 292.
TEST(StaticHostLayout, BindingsStartAlignedAndKeepTheirGaps) {
  std::uint32_t cursor = 0x1234;
  std::uint64_t file_cursor = 100;
  std::vector<StaticHostTransfer> transfers;
  std::vector<HostSlice> slices;
  const std::vector bindings{
      binding("gappy", {slice(3, 0x60000, 0, 64), slice(3, 0x61000, 128, 64)}),
      binding("empty", {}),
      binding("after", {slice(3, 0x62000, 0, 8)}),
  };
  ASSERT_TRUE(append_host_bindings(bindings, HostDirection::ToHost, cursor, file_cursor, transfers,
                                   slices));
  EXPECT_EQ(transfers, (std::vector{output(3, 0x60000, 0x1240, 64), output(3, 0x61000, 0x12C0, 64),
                                    output(3, 0x62000, 0x1300, 8)}));
  EXPECT_TRUE(same_slices(slices, {{1, 0x240, 100, 64}, {1, 0x2C0, 228, 64}, {1, 0x300, 292, 8}}));
  // The empty binding leaves the cursor at its aligned base, 0x1300.
  EXPECT_EQ(cursor, 0x1308u);
  EXPECT_EQ(file_cursor, 300u);
}

// Inputs and outputs share one host cursor, but each direction counts file offsets from 0. After x
// the cursor is 0x40 + 100 = 0xA4, so z starts at 0xC0. It ends at 0xC8, so y starts at 0x100 with
// file offset 0.
TEST(StaticHostLayout, OutputsFollowInputsWithTheirOwnFileOffsets) {
  auto layout = build_static_host_layout(host_graph(
      {binding("x", {slice(0, 0x50200, 0, 100)}), binding("z", {slice(2, 0x50200, 0, 8)})},
      {binding("y", {slice(1, 0x60000, 0, 32)})}));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->inputs,
            (std::vector{input(0, 0x50200, 0x40, 100), input(2, 0x50200, 0xC0, 8)}));
  EXPECT_EQ(layout->outputs, (std::vector{output(1, 0x60000, 0x100, 32)}));
  const nuv_package::HostCall& call = layout->protocol.calls.at(0);
  EXPECT_TRUE(same_slices(call.inputs, {{0, 0x40, 0, 100}, {0, 0xC0, 100, 8}}));
  EXPECT_TRUE(same_slices(call.outputs, {{0, 0x100, 0, 32}}));
}

// The window's end is exclusive: 0x53FC0 + 64 = 0x54000 still fits and goes direct, while four
// bytes higher the slice ends at 0x54004 and is staged.
TEST(StaticHostLayout, StagesInputsEndingAboveTheHostWindow) {
  auto layout = build_static_host_layout(host_graph({
      binding("direct", {slice(0, 0x53FC0, 0, 64)}),
      binding("staged", {slice(2, 0x53FC4, 0, 64)}),
  }));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(layout->inputs,
            (std::vector{input(0, 0x53FC0, 0x40, 64), input(2, 0x50180, 0x80, 64, 0x53FC4)}));
}

TEST(StaticHostLayout, StagedInputsShareOneRangeFreeOnEveryStagingTile) {
  ExecutableGraph graph = host_graph({
      binding("a", {slice(0, 0x60000, 0, 64)}), binding("b", {slice(2, 0x70000, 0, 256)}),
      binding("c", {slice(1, 0x50180, 0, 64)}),  // direct, on a tile that stages nothing
  });
  // Logical 1 is physical 2: its tensor keeps the staging range above [0x50180, 0x50200). An
  // exchange staging buffer and a tile without staged input do not count.
  graph.schedule.allocations = {
      {.tensor = 1, .tile = 1, .address = 0x50180, .size = 0x80},
      {.tensor = 2,
       .tile = 0,
       .address = 0x50200,
       .size = 0x80,
       .kind = nuv_compiler::AllocationKind::exchange_staging(0)},
      {.tensor = 3, .tile = 90, .address = 0x50200, .size = 0x80},
  };
  auto layout = build_static_host_layout(graph);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // The range must be free on tiles 0 and 2, the two that stage, so the tensor on tile 2 moves it
  // to 0x50200 for both. The direct input c keeps its own address, 0x50180.
  EXPECT_EQ(layout->inputs,
            (std::vector{input(0, 0x50200, 0x40, 64, 0x60000),
                         input(2, 0x50200, 0x80, 256, 0x70000), input(1, 0x50180, 0x180, 64)}));
}

// The check covers both directions and needs only a partial overlap: the output at 0x50160 reaches
// into the last 32 bytes. A slice that starts at 0x50180 is accepted, as the end of the range is
// exclusive.
TEST(StaticHostLayout, RefusesDirectSlicesOverTheHostRuntimeWords) {
  const std::string words = " overlaps the host runtime words at 0x50000..0x50180";
  EXPECT_TRUE(
      fails_with(build_static_host_layout(host_graph({binding("x", {slice(7, 0x50000, 0, 64)})})),
                 "host binding x slice on tile 7" + words));
  EXPECT_TRUE(fails_with(
      build_static_host_layout(host_graph({}, {binding("y", {slice(9, 0x50160, 0, 32)})})),
      "host binding y slice on tile 9" + words));
  EXPECT_TRUE(build_static_host_layout(host_graph({binding("x", {slice(7, 0x50180, 0, 64)})},
                                                  {binding("y", {slice(9, 0x50180, 0, 32)})})));
}

TEST(StaticHostLayout, RefusesWhatDoesNotFitOrEncode) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  const std::string conversion = "out of range integral type conversion attempted";
  const std::string encoding = "host exchange address or length is not encodable";
  struct Case {
    std::vector<nuv_package::Binding> inputs;
    std::vector<nuv_package::Binding> outputs;
    std::string message;
  };
  // The first three cases hold a tile number, offset or size too wide for its integer type. The
  // next two have fields that fit but a sum that passes 32 bits. The rest survive the arithmetic
  // and fail when encoded: an address below the window, a 6-byte length, an address ending in 2,
  // and tile 4096, which gives the same message although it concerns neither address nor length.
  const std::vector<Case> cases{
      {{binding("x", {slice(0x10000, 0x60000, 0, 64)})}, {}, conversion},
      {{binding("x", {slice(0, 0x60000, k32, 64)})}, {}, conversion},
      {{binding("x", {slice(0, 0x60000, 0, k32)})}, {}, conversion},
      {{binding("x", {slice(0, 0x60000, 0xFFFFFFF0, 64)})}, {}, "host binding offset overflow"},
      {{binding("x", {slice(0, 0xFFFFFFC0, 0, 64)})}, {}, "host transfer tile range overflow"},
      // Below the host window and ending under 0x54000: not staged, so not encodable.
      {{binding("x", {slice(0, 0x4FFC0, 0, 64)})}, {}, encoding},
      {{binding("x", {slice(0, 0x60000, 0, 6)})}, {}, encoding},
      {{}, {binding("y", {slice(0, 0x60002, 0, 64)})}, encoding},
      {{binding("x", {slice(4096, 0x60000, 0, 64)})}, {}, encoding},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(build_static_host_layout(host_graph(c.inputs, c.outputs)), c.message));
  }
  // A tensor over the whole host window leaves no staging range.
  ExecutableGraph full = host_graph({binding("x", {slice(0, 0x60000, 0, 64)})});
  // Covers 0x50000 to 0x54000, so the staged input on the same tile has nowhere to go.
  full.schedule.allocations = {{.tensor = 1, .tile = 0, .address = 0x50000, .size = 0x4000}};
  EXPECT_TRUE(fails_with(build_static_host_layout(full),
                         "no exchange-window range is available for host runtime data"));
}

TEST(StaticHostLayout, SizeAndCountArithmeticNeverWraps) {
  // The size is the furthest slice end, not the sum of the sizes or the end of the last slice: 16
  // + 8 = 24, though a 4-byte slice at 0 follows.
  EXPECT_EQ(binding_size(binding("x", {slice(0, 0, 16, 8), slice(0, 0, 0, 4)})), 24u);
  EXPECT_EQ(binding_size(binding("x", {})), 0u);
  EXPECT_TRUE(fails_with(binding_size(binding("x", {slice(0, 0, UINT64_MAX, 1)})),
                         "host binding size overflow"));
  EXPECT_EQ(host_transfer_phase_count(0), 0u);
  // 2 * 0x7FFFFFFF - 1 = 0xFFFFFFFD. One more transfer is refused because the doubling alone
  // reaches 2^32, even though the final 2n - 1 would still fit.
  EXPECT_EQ(host_transfer_phase_count(0x7FFFFFFF), 0xFFFFFFFDu);
  EXPECT_TRUE(fails_with(host_transfer_phase_count(0x80000000), "host phase count overflow"));

  std::vector<HostSlice> slices;
  // 0xFFE0 lies 0x20 bytes before the end of page 15, so the range splits into 0x20, a full page
  // of 0x1000 and a last 0x20. File offsets run on without gaps from 7.
  ASSERT_TRUE(append_host_slices(slices, 0xFFE0, 7, 0x1040));
  EXPECT_TRUE(
      same_slices(slices, {{15, 0xFE0, 7, 0x20}, {16, 0, 0x27, 0x1000}, {17, 0, 0x1027, 0x20}}));
  EXPECT_TRUE(
      fails_with(append_host_slices(slices, 0xFFFFF000, 0, 0x1001), "host page offset overflow"));
  EXPECT_TRUE(
      fails_with(append_host_slices(slices, 0, UINT64_MAX, 2), "host file offset overflow"));
}

}  // namespace
}  // namespace nuv_runtime
