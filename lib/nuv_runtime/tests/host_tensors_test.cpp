/*
 * Tests how host tensors are collected into one set, where each tensor adds a binding and its
 * bytes go at the end of a shared buffer. Pushes must either add both or leave the set as it was,
 * and an edit extends that rule to a group of pushes. The other tests check how bindings are built
 * from block and row placements: slice offsets and sizes, the change from logical to physical
 * tiles, and the error for a tile off the card. Bindings hold offsets within their own tensor, so
 * their order in the set decides where the bytes lie.
 */
#include "nuv_runtime/siglip/host_tensors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "nuv_exchange/error.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using testing::block;
using testing::shard;

// Lays the slices end to end, so sizes {2, 4} give file offsets 0 and 2 and a total of 6 bytes.
// Tile, address and shape are fillers; the byte count comes from the slices.
nuv_package::Binding binding_of(std::string name, std::vector<std::uint64_t> sizes) {
  nuv_package::Binding binding{
      .name = std::move(name), .dtype = "f16", .shape = {1, 1}, .slices = {}};
  std::uint64_t offset = 0;
  for (const std::uint64_t size : sizes) {
    binding.slices.push_back(
        {.tile = 0, .tile_address = 0x60000, .file_offset = offset, .size = size});
    offset += size;
  }
  return binding;
}

// No slices means 0 binding bytes, which matches 0 data bytes. The binding is still recorded,
// though it adds nothing to the buffer.
TEST(SiglipHostTensors, EmptyBindingWithEmptyBytesIsAccepted) {
  HostTensorSet host;
  ASSERT_TRUE(host.push(binding_of("empty", {}), {}).has_value());
  ASSERT_EQ(host.bindings.size(), 1u);
  EXPECT_TRUE(host.bindings[0].slices.empty());
  EXPECT_TRUE(host.bytes.empty());
}

TEST(SiglipHostTensors, ByteCountMismatchLeavesTheSetUnchanged) {
  // One byte below and one above the 6 bytes of the binding, so both directions of the mismatch
  // are refused.
  for (const std::size_t data_bytes : {5u, 7u}) {
    HostTensorSet host;
    ASSERT_TRUE(host.push(binding_of("first", {2}), {1, 2}).has_value());
    const auto refused = host.push(binding_of("w", {2, 4}), std::vector<std::uint8_t>(data_bytes));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              fmt::format("host tensor w has 6 binding bytes but {} data bytes", data_bytes));
    EXPECT_EQ(host.bindings.size(), 1u);
    EXPECT_EQ(host.bytes, (std::vector<std::uint8_t>{1, 2}));
    // The next good push lands where it would have without the failure.
    ASSERT_TRUE(host.push(binding_of("w", {2, 4}), {3, 4, 5, 6, 7, 8}).has_value());
    EXPECT_EQ(host.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// An edit destroyed without a commit cuts the set back to what it held when the edit opened,
// tensors that nested edits committed included; a committed edit keeps them.
TEST(SiglipHostTensors, AnEditCommitsWholeOrCutsTheSetBack) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "refused");
    HostTensorSet host;
    ASSERT_TRUE(host.push(binding_of("first", {2}), {1, 2}).has_value());
    {
      HostTensorEdit outer(host);
      ASSERT_TRUE(host.push(binding_of("second", {1}), {3}).has_value());
      {
        HostTensorEdit inner(host);
        ASSERT_TRUE(host.push(binding_of("third", {2}), {4, 5}).has_value());
        inner.commit();
      }
      {
        // Goes out of scope without a commit, so "fourth" is cut off again while "third" stays.
        HostTensorEdit refused(host);
        ASSERT_TRUE(host.push(binding_of("fourth", {1}), {6}).has_value());
      }
      // Checked while the outer edit is still open: the inner commit kept bytes 4 and 5, but only
      // the outer one decides whether they last.
      EXPECT_EQ(host.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
      if (commit) outer.commit();
    }
    // Three bindings are "first", "second" and "third". Without the outer commit only "first" is
    // left, since it was pushed before that edit opened.
    EXPECT_EQ(host.bindings.size(), commit ? 3u : 1u);
    EXPECT_EQ(host.bytes, commit ? (std::vector<std::uint8_t>{1, 2, 3, 4, 5})
                                 : (std::vector<std::uint8_t>{1, 2}));
  }
}

TEST(SiglipHostTensors, WrittenPushChecksFirstAndTakesBackAFailedWrite) {
  HostTensorSet host;
  ASSERT_TRUE(host.push(binding_of("first", {2}), {1, 2}).has_value());
  int writes = 0;
  // The binding has 4 bytes and the caller offers 3. The sizes are compared before the writer is
  // called, which the counter proves by staying 0.
  const auto short_room = host.push_written(binding_of("w", {4}), 3, [&](std::span<std::uint8_t>) {
    ++writes;
    return std::expected<void, RuntimeError>{};
  });
  ASSERT_FALSE(short_room.has_value());
  EXPECT_EQ(short_room.error().message(), "host tensor w has 4 binding bytes but 3 data bytes");
  EXPECT_EQ(writes, 0);
  // The writer has already changed the new room when it fails, so the set has to remove the room
  // as well as the binding; the 9 must not be left behind.
  const auto failed = host.push_written(binding_of("w", {4}), 4, [](std::span<std::uint8_t> out) {
    out[0] = 9;
    return std::expected<void, RuntimeError>(std::unexpect, RuntimeError::message("no"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no");
  EXPECT_EQ(host.bindings.size(), 1u);
  EXPECT_EQ(host.bytes, (std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(host.push_written(binding_of("w", {4}), 4,
                                [](std::span<std::uint8_t> out) {
                                  // Only the last byte is written. The other three read as 0,
                                  // which shows that the writer gets zeroed room.
                                  out[3] = 7;
                                  return std::expected<void, RuntimeError>{};
                                })
                  .has_value());
  EXPECT_EQ(host.bytes, (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 7}));
}

TEST(SiglipHostTensors, EachTensorCountsItsOffsetsFromZeroAndItsBytesFollowThePrevious) {
  HostTensorSet host;
  const std::vector<nuv_compiler::BlockPlacement> blocks = {block(0, 0x60000, 1, 16),
                                                            block(3, 0x60040, 1, 16)};
  for (std::uint8_t fill : {0x11, 0x22}) {
    // Two blocks of 1 by 16 elements at 2 bytes each make 32 bytes per block and 64 per tensor.
    auto binding =
        blocked_data::block_binding_typed(fmt::format("t{}", fill), 2, 16, blocks, "f16", 2);
    ASSERT_TRUE(binding.has_value());
    ASSERT_TRUE(host.push(*binding, std::vector<std::uint8_t>(64, fill)).has_value());
  }
  ASSERT_EQ(host.bindings.size(), 2u);
  const auto& second = host.bindings[1];
  // The offsets start at 0 again although this tensor's bytes begin at 64 in the buffer. A reader
  // has to add the sizes of the tensors before it.
  EXPECT_EQ(second.slices[0].file_offset, 0u);
  EXPECT_EQ(second.slices[1].file_offset, 32u);
  ASSERT_EQ(host.bytes.size(), 128u);
  EXPECT_EQ(host.bytes[63], 0x11);
  EXPECT_EQ(host.bytes[64], 0x22);
}

TEST(SiglipHostTensors, BindingsNamePhysicalTilesAndSizeSlicesByElementBytes) {
  const std::vector<nuv_compiler::BlockPlacement> blocks = {block(1, 0x88000, 12, 64),
                                                            block(0, 0x89000, 12, 64)};
  // A block of 12 by 64 has 768 elements, so its slice is 1536 bytes with 2-byte elements and 768
  // with 1-byte ones. The second slice starts where the first ends.
  for (const std::uint64_t element_bytes : {2u, 1u}) {
    const auto binding = blocked_data::block_binding_typed(
        "w", 24, 64, blocks, element_bytes == 2 ? "f16" : "f8-f143", element_bytes);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->shape, (std::vector<std::uint32_t>{24, 64}));
    ASSERT_EQ(binding->slices.size(), 2u);
    EXPECT_EQ(binding->slices[0].tile, 2u);  // logical tile 1
    EXPECT_EQ(binding->slices[0].tile_address, 0x88000u);
    EXPECT_EQ(binding->slices[0].size, 768 * element_bytes);
    EXPECT_EQ(binding->slices[1].tile, 0u);
    EXPECT_EQ(binding->slices[1].file_offset, 768 * element_bytes);
  }
  // The first shard has 3 rows of 32 elements at 2 bytes, which is 192 bytes and so also the file
  // offset of the second.
  const std::vector<nuv_compiler::rowwise::RowShardPlacement> shards = {
      shard(1, 0x60000, 0, 3, 32), shard(90, 0x60100, 3, 2, 32)};
  const auto rows = row_shard_binding("x", 5, 32, shards);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->dtype, "f16");
  EXPECT_EQ(rows->slices[0].tile, 2u);
  EXPECT_EQ(rows->slices[0].size, 192u);
  EXPECT_EQ(rows->slices[1].tile, 1u);  // logical tile 90
  EXPECT_EQ(rows->slices[1].file_offset, 192u);
}

TEST(SiglipHostTensors, BindingOfATileOffTheCardIsTheExchangeError) {
  // The card's tiles are numbered 0 to 1471, so 1472 is the first number that must be refused.
  const std::vector<nuv_compiler::BlockPlacement> blocks = {block(1472, 0x88000, 1, 64)};
  const auto blocked = blocked_data::block_binding_typed("w", 1, 64, blocks, "f16", 2);
  const std::vector<nuv_compiler::rowwise::RowShardPlacement> shards = {shard(1472, 0, 0, 1, 16)};
  const auto sharded = row_shard_binding("x", 1, 16, shards);
  // Both builders must give the same text and keep the exchange error's type, so a caller can
  // still look it up.
  for (const auto* result : {&blocked, &sharded}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), "logical tile 1472 is out of range");
    EXPECT_NE(result->error().get<nuv_exchange::ExchangeError>(), nullptr);
  }
}

}  // namespace
}  // namespace nuv_runtime::siglip
