#pragma once
// Blocked matrix multiply planning: output = left x right as a stand-alone schedule over a
// number of tiles, with the placement of every block of the three matrices.
//
// The left matrix (rows x inner) is cut into balanced row shards and inner blocks, the right
// matrix (the weights, inner x columns) into inner blocks and column blocks, the output into row
// shards and column blocks. Every block has a home in the caller's data window, bump-allocated
// per tile. Output blocks are computed in waves of at most one per tile: per inner block one
// exchange brings the left and right blocks to the computing tile, an optional kernel expands
// 8-bit weights to FP16, and a GEMM kernel initialises or accumulates the block in a fixed
// accumulator at 0x80000. Each wave ends with one exchange and one copy that move the
// accumulators to the output blocks' homes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/error.hpp"
#include "nuv_exchange/tile_memory.hpp"

namespace nuv_compiler {

// The most bytes one exchange transfer carries (16592).
inline constexpr std::uint32_t kMaxTransferBytes = nuv_exchange::kMaxExchangeWords * 4;
// Smallest row count of a balanced row shard that the GEMM kernels take.
inline constexpr std::uint32_t kMinGemmShardRows = 12;
// Where the accumulator of the computing tile lives.
inline constexpr std::uint32_t kGemmAccumulatorAddress = nuv_exchange::kInterleavedBase;

struct GemmDataType {
  enum class Kind : std::uint8_t { F16, F16F8Weights, F32 };

  Kind kind = Kind::F16;
  std::int8_t scale = 0;  // F16F8Weights: the power-of-two exponent applied on expansion

  static constexpr GemmDataType f16() { return {Kind::F16, 0}; }
  static constexpr GemmDataType f16_f8_weights(std::int8_t scale) {
    return {Kind::F16F8Weights, scale};
  }
  static constexpr GemmDataType f32() { return {Kind::F32, 0}; }

  // "gemm_f16" or "gemm_f32".
  constexpr std::string_view kernel_name() const {
    return kind == Kind::F32 ? "gemm_f32" : "gemm_f16";
  }
  // Bytes of a left, output or expanded right element.
  constexpr std::uint32_t element_bytes() const { return kind == Kind::F32 ? 4 : 2; }
  // Bytes of a stored right (weight) element.
  constexpr std::uint32_t weight_element_bytes() const {
    switch (kind) {
      case Kind::F16:
        return 2;
      case Kind::F16F8Weights:
        return 1;
      case Kind::F32:
        return 4;
    }
    return 2;
  }
  constexpr bool expands_weights() const { return kind == Kind::F16F8Weights; }
  constexpr std::int8_t weight_scale() const { return kind == Kind::F16F8Weights ? scale : 0; }
  // Inner blocks must be a multiple of this.
  constexpr std::uint32_t inner_micro_dimension() const { return kind == Kind::F32 ? 8 : 16; }
  // Column blocks the kernels support: 64 and 128 for FP16, 64 for FP32.
  constexpr bool supports_block_dimension(std::uint32_t block) const {
    return block == 64 || (block == 128 && kind != Kind::F32);
  }

  std::string debug() const;

  friend constexpr bool operator==(const GemmDataType& a, const GemmDataType& b) {
    return a.kind == b.kind && a.weight_scale() == b.weight_scale();
  }
};

// One matrix block on one tile: `rows` x `columns` elements from (row_start, column_start),
// contiguous from `address`.
struct BlockPlacement {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  friend bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;  // column block width
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;  // the most rows a row shard may have
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // resident blocks go to [data_base, data_limit)
  std::uint32_t data_limit = 0;
  GemmDataType data_type = {};

  friend bool operator==(const BlockedGemmConfig&, const BlockedGemmConfig&) = default;
};

struct BlockedGemmPlan {
  Schedule schedule = {};
  std::vector<BlockPlacement> left = {};
  std::vector<BlockPlacement> right = {};
  std::vector<BlockPlacement> output = {};

  friend bool operator==(const BlockedGemmPlan&, const BlockedGemmPlan&) = default;
};

// Plans the multiply as a stand-alone schedule whose tensors are numbered from 0: left blocks,
// right blocks, output blocks, accumulators, expanded weights (range skipped without FP8
// weights), then two evacuation chunk ids per output block.
std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmConfig& config);

// Row blocks worth trying for a multiply, ascending: each is the smallest row block that gives
// its shard count with every balanced shard at least 12 rows and every left block and output
// block within the transfer and accumulator limits. Empty for an impossible request.
std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

// The candidate with the fewest and shortest waves: smallest (largest shard rows x waves, waves,
// idle tiles of the last wave), the smallest row block among equals. None without candidates.
std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

}  // namespace nuv_compiler
