// Automatic choice of the GEMM row block.

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/memory_policy.hpp"

namespace nuv_compiler {

namespace {
// The accumulator may fill the interleaved region from its fixed address.
constexpr std::uint32_t kMaxAccumulatorBytes = kInterleavedLimit - kGemmAccumulatorAddress;

std::size_t ceil_div(std::size_t a, std::size_t b) {
  return (a + b - 1) / b;
}
}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
      tile_count == 0 || columns % block_dimension != 0) {
    return candidates;
  }
  const std::uint32_t element_bytes = data_type.element_bytes();
  // One left block must travel in one transfer; one output block must fit the accumulator.
  const std::uint32_t maximum_rows =
      std::min(kMaxTransferBytes / (element_bytes * inner_block_dimension),
               kMaxAccumulatorBytes / (element_bytes * block_dimension));
  // The shard count falls as the row block grows, so equal counts come one after another.
  std::size_t previous_shards = 0;
  for (std::uint32_t target = kMinGemmShardRows; target <= maximum_rows; ++target) {
    const std::size_t row_shards = ceil_div(rows, target);
    if (rows / row_shards < kMinGemmShardRows || row_shards == previous_shards) continue;
    previous_shards = row_shards;
    candidates.push_back(static_cast<std::uint16_t>(target));
  }
  return candidates;
}

std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  const std::vector<std::uint16_t> candidates = gemm_row_block_candidates_for(
      rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  if (candidates.empty()) return std::nullopt;
  const std::size_t column_blocks = columns / block_dimension;
  std::optional<std::uint16_t> best;
  std::tuple<std::size_t, std::size_t, std::size_t> best_key{};
  for (const std::uint16_t target : candidates) {
    const std::size_t row_shards = ceil_div(rows, target);
    const std::size_t shard_rows = ceil_div(rows, row_shards);
    const std::size_t output_blocks = row_shards * column_blocks;
    const std::size_t waves = ceil_div(output_blocks, tile_count);
    const std::size_t idle_tiles = waves * tile_count - output_blocks;
    const auto key = std::make_tuple(shard_rows * waves, waves, idle_tiles);
    // Strictly smaller only, so the smallest row block wins among equal keys.
    if (!best || key < best_key) {
      best = target;
      best_key = key;
    }
  }
  return best;
}

}  // namespace nuv_compiler
