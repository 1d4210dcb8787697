#include "nuv_compiler/gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "nuv_compiler/detail/append_support.hpp"
#include "nuv_compiler/detail/process_state.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "platform/checked.hpp"
#include "platform/large_lists.hpp"

namespace nuv_compiler {

using nuv_platform::checked_add;
using nuv_platform::checked_align_up;
using nuv_platform::checked_mul;
using nuv_platform::reserve_from_spare;

std::string GemmDataType::debug() const {
  switch (kind) {
    case Kind::F16:
      return "F16";
    case Kind::F16F8Weights:
      return fmt::format("F16F8Weights {{ scale: {} }}", scale);
    case Kind::F32:
      return "F32";
  }
  return "GemmDataType";
}

namespace {

constexpr std::uint32_t kLeftExchangeAddress = kStagingBase;

// A 32-bit product or sum, or the named Memory error.
std::expected<std::uint32_t, CompileError> mul3(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                                const char* overflow) {
  const auto ab = checked_mul(a, b);
  const auto abc = ab ? checked_mul(*ab, c) : std::nullopt;
  if (!abc) return std::unexpected(CompileError::memory(overflow));
  return *abc;
}

std::expected<std::uint32_t, CompileError> add(std::uint32_t a, std::uint32_t b,
                                               const char* overflow) {
  const auto sum = checked_add(a, b);
  if (!sum) return std::unexpected(CompileError::memory(overflow));
  return *sum;
}

std::string decimal(std::uint64_t value) {
  return fmt::format_int(value).str();
}

// Everything the planner derives from a valid request before it places anything.
struct Geometry {
  std::uint32_t column_grid = 0;
  std::uint32_t inner_grid = 0;
  std::uint32_t row_grid = 0;
  std::uint32_t base_rows = 0;
  std::uint32_t larger_row_shards = 0;
  std::uint32_t maximum_rows = 0;
  std::size_t output_block_count = 0;
  std::uint32_t element_bytes = 0;
  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t expanded_right_address = 0;  // FP8 weights only
  std::uint32_t right_exchange_address = 0;
  std::size_t left_count = 0;
  std::size_t right_count = 0;

  std::uint32_t shard_rows(std::uint32_t shard) const {
    return base_rows + (shard < larger_row_shards ? 1 : 0);
  }
  std::uint32_t shard_start(std::uint32_t shard) const {
    return base_rows * shard + std::min(shard, larger_row_shards);
  }
};

// The request's shape: any of its seven faults (an empty matrix, an unsupported column block, an
// inner block that is not whole micro blocks, ragged columns, an inner block of 0, a ragged inner
// dimension, an empty data window) gives the one message every caller knows.
std::expected<void, CompileError> check_request(const BlockedGemmConfig& config) {
  const GemmDataType type = config.data_type;
  const std::uint32_t micro = type.inner_micro_dimension();
  const bool empty_matrix = config.rows == 0 || config.inner_dimension == 0 || config.columns == 0;
  // Each is tested alone, so no test divides by a zero that another one catches.
  const bool faults[] = {
      empty_matrix,
      !type.supports_block_dimension(config.block_dimension),
      config.inner_block_dimension % micro != 0,
      config.block_dimension != 0 && config.columns % config.block_dimension != 0,
      config.inner_block_dimension == 0,
      config.inner_block_dimension != 0 &&
          config.inner_dimension % config.inner_block_dimension != 0,
      config.data_base >= config.data_limit,
  };
  if (std::ranges::any_of(faults, std::identity{})) {
    return std::unexpected(CompileError::graph(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", micro)));
  }
  // Neither has a meaningful plan: no row shard can be formed, no tile can compute.
  if (config.row_block_dimension == 0) {
    return std::unexpected(CompileError::graph("blocked GEMM requires a non-zero row block"));
  }
  if (config.tile_count == 0) {
    return std::unexpected(CompileError::graph("blocked GEMM requires at least one tile"));
  }
  return {};
}

// The block grids and the balanced row shards.
std::expected<void, CompileError> derive_grids(const BlockedGemmConfig& config, Geometry& g) {
  g.column_grid = config.columns / config.block_dimension;
  g.inner_grid = config.inner_dimension / config.inner_block_dimension;
  g.row_grid =
      (std::uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  g.base_rows = config.rows / g.row_grid;
  g.larger_row_shards = config.rows % g.row_grid;
  g.maximum_rows = g.base_rows + (g.larger_row_shards > 0 ? 1 : 0);
  if (g.base_rows < kMinGemmShardRows) {
    return std::unexpected(CompileError::graph(fmt::format(
        "blocked GEMM requires at least {} rows in every balanced row shard", kMinGemmShardRows)));
  }
  g.output_block_count = std::size_t{g.column_grid} * g.row_grid;
  g.left_count = std::size_t{g.inner_grid} * g.row_grid;
  g.right_count = std::size_t{g.column_grid} * g.inner_grid;
  g.element_bytes = config.data_type.element_bytes();
  return {};
}

// The block sizes, and the fit of the blocks, the accumulator and the expanded weights in their
// memory elements and in one exchange transfer.
std::expected<void, CompileError> derive_memory(const BlockedGemmConfig& config, Geometry& g) {
  const GemmDataType type = config.data_type;
  auto right = mul3(config.inner_block_dimension, config.block_dimension,
                    type.weight_element_bytes(), "GEMM block size overflow");
  if (!right) return std::unexpected(right.error());
  g.right_block_bytes = *right;
  auto expanded = mul3(config.inner_block_dimension, config.block_dimension, g.element_bytes,
                       "expanded GEMM block size overflow");
  if (!expanded) return std::unexpected(expanded.error());
  g.expanded_right_block_bytes = *expanded;
  if (g.right_block_bytes > kMaxTransferBytes) {
    return std::unexpected(CompileError::graph(
        fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes)));
  }

  auto left = mul3(g.maximum_rows, config.inner_block_dimension, g.element_bytes,
                   "GEMM left block size overflow");
  if (!left) return std::unexpected(left.error());
  g.max_left_bytes = *left;
  auto output = mul3(g.maximum_rows, config.block_dimension, g.element_bytes,
                     "GEMM output block size overflow");
  if (!output) return std::unexpected(output.error());
  g.max_output_bytes = *output;
  auto data_end = add(config.data_base, g.max_left_bytes, "GEMM per-tile data address overflow");
  if (data_end)
    data_end = add(*data_end, g.right_block_bytes, "GEMM per-tile data address overflow");
  if (!data_end) return std::unexpected(data_end.error());
  const std::uint32_t tile_data_end = *data_end;
  auto output_end =
      add(kGemmAccumulatorAddress, g.max_output_bytes, "GEMM output address overflow");
  if (!output_end) return std::unexpected(output_end.error());
  std::uint32_t interleaved_scratch_end = *output_end;
  if (type.expands_weights()) {
    const auto aligned = checked_align_up(*output_end, std::uint32_t{32});
    const auto end = aligned ? checked_add(*aligned, g.expanded_right_block_bytes) : std::nullopt;
    if (!end) return std::unexpected(CompileError::memory("expanded GEMM scratch overflow"));
    g.expanded_right_address = *aligned;
    interleaved_scratch_end = *end;
  }

  if (config.data_base % 32 != 0 || tile_data_end > config.data_limit ||
      interleaved_scratch_end > kInterleavedLimit ||
      (config.data_base < *output_end && tile_data_end > kGemmAccumulatorAddress)) {
    return std::unexpected(
        CompileError::memory("GEMM operands do not fit their required NUV21 memory elements"));
  }

  // Every left block that is not already on its computing tile travels in one transfer, and the
  // staged left and right blocks must both fit the exchange staging window.
  if (g.max_left_bytes > kMaxTransferBytes) {
    return std::unexpected(CompileError::graph(fmt::format(
        "{}-byte GEMM left blocks exceed one exchange transfer; choose a smaller row block",
        g.max_left_bytes)));
  }
  g.right_exchange_address = kLeftExchangeAddress + g.max_left_bytes;
  const std::uint32_t staged_end = g.right_exchange_address + g.right_block_bytes;
  if (staged_end > kStagingLimit) {
    return std::unexpected(CompileError::memory(fmt::format(
        "GEMM staged blocks end at 0x{:x}, beyond the exchange staging window end 0x{:x}",
        staged_end, kStagingLimit)));
  }
  return {};
}

std::expected<Geometry, CompileError> derive_geometry(const BlockedGemmConfig& config) {
  Geometry g;
  if (auto checked = check_request(config); !checked) return std::unexpected(checked.error());
  if (auto grids = derive_grids(config, g); !grids) return std::unexpected(grids.error());
  if (auto memory = derive_memory(config, g); !memory) return std::unexpected(memory.error());
  return g;
}

KernelCommand make_command(std::uint16_t tile, TensorId output, InlineVector<TensorId, 2> inputs,
                           InlineVector<std::uint32_t, 3> arguments, InternedText operation,
                           InlineVector<std::uint32_t, 3> shape, InternedText role,
                           std::uint32_t alignment, Metadata metadata) {
  return KernelCommand{
      .tile = tile,
      .output = output,
      .inputs = std::move(inputs),
      .arguments = std::move(arguments),
      .specialization = {.operation = std::move(operation),
                         .shape = std::move(shape),
                         .worker_count = kernels::kWorkerCount,
                         .role = std::move(role),
                         .alignment = alignment},
      .metadata = std::move(metadata),
  };
}

// The tensor ids after the left, right and output blocks: per output block k, its accumulator,
// its expanded right block and its two evacuation chunks.
struct TensorBases {
  TensorId output = 0;
  TensorId scratch = 0;
  TensorId expanded_right = 0;
  TensorId evacuation = 0;

  explicit TensorBases(const Geometry& g)
      : output(g.left_count + g.right_count),
        scratch(output + g.output_block_count),
        expanded_right(scratch + g.output_block_count),
        evacuation(expanded_right + g.output_block_count) {}
};

// Placement: the left, right and output blocks, resident for the whole program, each packed at its
// tile's bump cursor (every block size is a multiple of 32 bytes, so blocks stay 32-aligned);
// the lists of placements are filled in the same order as the allocations.
std::expected<void, CompileError> place_resident_blocks(const BlockedGemmConfig& config,
                                                        const Geometry& g, TensorId output_base,
                                                        BlockedGemmPlan& plan) {
  const std::uint32_t eb = g.element_bytes;
  const std::uint16_t tiles = config.tile_count;
  Schedule& schedule = plan.schedule;
  std::vector<std::uint32_t> cursors(tiles, config.data_base);
  auto place_into = [&](std::vector<BlockPlacement>& list, BlockPlacement block,
                        std::uint32_t size) -> std::expected<void, CompileError> {
    std::uint32_t& cursor = cursors[block.tile];
    const auto end = checked_add(cursor, size);
    if (!end) return std::unexpected(CompileError::memory("GEMM data address overflow"));
    block.address = cursor;
    cursor = *end;
    schedule.allocations.push_back({.tensor = block.tensor,
                                    .tile = block.tile,
                                    .address = block.address,
                                    .size = size,
                                    .live_from = 0,
                                    .live_until = kOpenEnd,
                                    .kind = AllocationKind::home()});
    list.push_back(block);
    return {};
  };

  for (std::uint32_t block_row = 0; block_row < g.row_grid; ++block_row) {
    const std::uint32_t rows = g.shard_rows(block_row);
    for (std::uint32_t block_column = 0; block_column < g.inner_grid; ++block_column) {
      const std::size_t i = std::size_t{g.inner_grid} * block_row + block_column;
      BlockPlacement block{
          .tensor = i,
          .tile = static_cast<std::uint16_t>(i % tiles),
          .block_row = static_cast<std::uint16_t>(block_row),
          .block_column = static_cast<std::uint16_t>(block_column),
          .row_start = static_cast<std::uint16_t>(g.shard_start(block_row)),
          .rows = static_cast<std::uint16_t>(rows),
          .column_start = static_cast<std::uint16_t>(block_column * config.inner_block_dimension),
          .columns = config.inner_block_dimension};
      if (auto r = place_into(plan.left, block, rows * config.inner_block_dimension * eb); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  for (std::uint32_t block_row = 0; block_row < g.inner_grid; ++block_row) {
    for (std::uint32_t block_column = 0; block_column < g.column_grid; ++block_column) {
      const std::size_t j = std::size_t{g.column_grid} * block_row + block_column;
      BlockPlacement block{
          .tensor = g.left_count + j,
          .tile = static_cast<std::uint16_t>((j + g.left_count) % tiles),
          .block_row = static_cast<std::uint16_t>(block_row),
          .block_column = static_cast<std::uint16_t>(block_column),
          .row_start = static_cast<std::uint16_t>(block_row * config.inner_block_dimension),
          .rows = config.inner_block_dimension,
          .column_start = static_cast<std::uint16_t>(block_column * config.block_dimension),
          .columns = config.block_dimension};
      if (auto r = place_into(plan.right, block, g.right_block_bytes); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  for (std::uint32_t block_row = 0; block_row < g.row_grid; ++block_row) {
    const std::uint32_t rows = g.shard_rows(block_row);
    for (std::uint32_t block_column = 0; block_column < g.column_grid; ++block_column) {
      const std::size_t k = std::size_t{g.column_grid} * block_row + block_column;
      BlockPlacement block{
          .tensor = output_base + k,
          .tile = static_cast<std::uint16_t>((k + 1) % tiles),
          .block_row = static_cast<std::uint16_t>(block_row),
          .block_column = static_cast<std::uint16_t>(block_column),
          .row_start = static_cast<std::uint16_t>(g.shard_start(block_row)),
          .rows = static_cast<std::uint16_t>(rows),
          .column_start = static_cast<std::uint16_t>(block_column * config.block_dimension),
          .columns = config.block_dimension};
      if (auto r = place_into(plan.output, block, rows * config.block_dimension * eb); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    if (cursors[tile] > config.data_limit) {
      return std::unexpected(CompileError::memory(
          fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                      cursors[tile], config.data_limit)));
    }
  }
  // A data window that spans the interleaved region would let later blocks run into the
  // accumulator or the expanded weights, which are placed there without a search.
  for (const Allocation& block : schedule.allocations) {
    const std::uint32_t end = block.address + block.size;  // within data_limit, tested above
    if (block.address < kInterleavedLimit && end > kInterleavedBase) {
      return std::unexpected(CompileError::memory(fmt::format(
          "GEMM block of tensor {} on tile {} at 0x{:x}..0x{:x} overlaps the interleaved region "
          "0x{:x}..0x{:x}",
          block.tensor, block.tile, block.address, end, kInterleavedBase, kInterleavedLimit)));
    }
  }
  return {};
}

// The phases of the output blocks, a wave of `tile_count` of them at a time on wave tiles 0, 1,
// and so on: per inner block an exchange of the blocks not on their computing tile, an expansion
// of FP8 weights where the type has them, and the multiply; then the evacuation of the
// accumulators to their homes.
struct WavePlanner {
  const BlockedGemmConfig& config;
  const Geometry& g;
  const TensorBases ids;
  BlockedGemmPlan& plan;
  const bool expands = config.data_type.expands_weights();
  const std::size_t phases_per_inner = expands ? 3 : 2;
  // Operation names are interned once here rather than once per command.
  const InternedText expand_operation{expands ? kernels::kExpandF8F143ToF16 : ""};
  const InternedText copy_operation{kernels::kCopyU64};
  // Roles and metadata, unless the caller discards them (WithoutProfileTexts).
  const bool texts = profile_texts_kept();

  // The output blocks of one wave: plan.output[first + t] on wave tile t.
  struct Wave {
    std::size_t index = 0;
    std::size_t first = 0;
    std::size_t tiles = 0;
    std::string text;
  };

  std::size_t wave_count() const {
    return (g.output_block_count + config.tile_count - 1) / config.tile_count;
  }

  // Room for every phase, and at most, per output block: its accumulator, two staged blocks and
  // an expanded block per inner block, and three allocations for each of two evacuation chunks.
  void reserve() {
    Schedule& schedule = plan.schedule;
    schedule.phases.reserve(wave_count() * (phases_per_inner * g.inner_grid + 2));
    reserve_from_spare(schedule.allocations,
                       schedule.allocations.size() +
                           g.output_block_count * (1 + (expands ? 3 : 2) * g.inner_grid + 6),
                       detail::spare_allocations());
  }

  std::expected<void, CompileError> plan_wave(std::size_t index) {
    const std::size_t first = index * config.tile_count;
    const Wave wave{index, first,
                    std::min<std::size_t>(config.tile_count, g.output_block_count - first),
                    decimal(index)};
    place_accumulators(wave);
    for (std::uint32_t b = 0; b < g.inner_grid; ++b) {
      const InternedText inner_role =
          texts ? InternedText(fmt::format("inner-block-{}", b)) : InternedText();
      exchange_operands(wave, b);
      if (expands) expand_weights(wave, b, inner_role);
      multiply(wave, b, inner_role);
    }
    return evacuate(wave);
  }

 private:
  const BlockPlacement& left_of(const BlockPlacement& ob, std::uint32_t b) const {
    return plan.left[std::size_t{g.inner_grid} * ob.block_row + b];
  }
  const BlockPlacement& right_of(const BlockPlacement& ob, std::uint32_t b) const {
    return plan.right[std::size_t{g.column_grid} * b + ob.block_column];
  }

  // Each wave tile's accumulator, live through the wave's evacuation exchange.
  void place_accumulators(const Wave& wave) {
    Schedule& schedule = plan.schedule;
    const PhaseIndex wave_start = schedule.phases.size();
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const BlockPlacement& ob = plan.output[wave.first + t];
      schedule.allocations.push_back(
          {.tensor = ids.scratch + wave.first + t,
           .tile = static_cast<std::uint16_t>(t),
           .address = kGemmAccumulatorAddress,
           .size = ob.rows * std::uint32_t{config.block_dimension} * g.element_bytes,
           .live_from = wave_start,
           .live_until = wave_start + phases_per_inner * g.inner_grid + 1,
           .kind = AllocationKind::home()});
    }
  }

  // The exchange that stages inner block b's left and right blocks on the wave tiles that do not
  // hold them; pushed even when it moves nothing.
  void exchange_operands(const Wave& wave, std::uint32_t b) {
    Schedule& schedule = plan.schedule;
    const PhaseIndex x = schedule.phases.size();
    // Sized exactly, so that the schedule keeps the list without regrowing or trimming it.
    std::size_t staged = 0;
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const BlockPlacement& ob = plan.output[wave.first + t];
      staged += (left_of(ob, b).tile != tile ? 1 : 0) + (right_of(ob, b).tile != tile ? 1 : 0);
    }
    std::vector<Transfer> transfers;
    transfers.reserve(staged);
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const BlockPlacement& ob = plan.output[wave.first + t];
      const BlockPlacement& l = left_of(ob, b);
      if (l.tile != tile) {
        const std::uint32_t bytes =
            l.rows * std::uint32_t{config.inner_block_dimension} * g.element_bytes;
        transfers.push_back({l.tile, tile, l.tensor, bytes});
        // With expansion the GEMM runs one phase later and still reads the staged left block.
        schedule.allocations.push_back({.tensor = l.tensor,
                                        .tile = tile,
                                        .address = kLeftExchangeAddress,
                                        .size = bytes,
                                        .live_from = x,
                                        .live_until = x + (expands ? 2 : 1),
                                        .kind = AllocationKind::exchange_staging(x)});
      }
      const BlockPlacement& r = right_of(ob, b);
      if (r.tile != tile) {
        transfers.push_back({r.tile, tile, r.tensor, g.right_block_bytes});
        schedule.allocations.push_back({.tensor = r.tensor,
                                        .tile = tile,
                                        .address = g.right_exchange_address,
                                        .size = g.right_block_bytes,
                                        .live_from = x,
                                        .live_until = x + 1,
                                        .kind = AllocationKind::exchange_staging(x)});
      }
    }
    schedule.push_exchange(std::move(transfers));
  }

  // FP8 weights of inner block b expanded to FP16 on each wave tile, ahead of the multiply.
  void expand_weights(const Wave& wave, std::uint32_t b, const InternedText& inner_role) {
    Schedule& schedule = plan.schedule;
    const PhaseIndex e = schedule.phases.size();
    const std::uint32_t scale_word = static_cast<std::uint8_t>(config.data_type.weight_scale());
    const std::string inner_text = decimal(b);
    std::vector<KernelCommand> commands;
    commands.reserve(wave.tiles);
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const std::size_t k = wave.first + t;
      const BlockPlacement& r = right_of(plan.output[k], b);
      const TensorId expanded = ids.expanded_right + k;
      // Live through the GEMM phase that reads it, so that searches see it occupied there.
      schedule.allocations.push_back({.tensor = expanded,
                                      .tile = tile,
                                      .address = g.expanded_right_address,
                                      .size = g.expanded_right_block_bytes,
                                      .live_from = e,
                                      .live_until = e + 2,
                                      .kind = AllocationKind::home()});
      commands.push_back(make_command(
          tile, expanded, {r.tensor, r.tensor},
          {std::uint32_t{config.inner_block_dimension} * config.block_dimension, scale_word},
          expand_operation, {config.inner_block_dimension, config.block_dimension}, inner_role, 4,
          texts ? text_map({{"bytes"_interned, decimal(g.expanded_right_block_bytes)},
                            {"inner_block"_interned, inner_text},
                            {"label"_interned, "expand FP8 weights to FP16"},
                            {"wave"_interned, wave.text}})
                : Metadata()));
    }
    schedule.push_compute(std::move(commands));
  }

  // Each wave tile's multiply of inner block b into its accumulator.
  void multiply(const Wave& wave, std::uint32_t b, const InternedText& inner_role) {
    const GemmDataType type = config.data_type;
    const std::uint32_t eb = g.element_bytes;
    const std::string inner_text = decimal(b);
    // A multiply's operation varies with its row count only.
    std::optional<InternedText> gemm_operations[2];
    const auto gemm_operation = [&](bool base_rows) -> const InternedText& {
      std::optional<InternedText>& name = gemm_operations[base_rows ? 1 : 0];
      if (!name) name = kernels::gemm_operation(type.kernel_name(), b == 0, base_rows);
      return *name;
    };
    std::vector<KernelCommand> commands;
    commands.reserve(wave.tiles);
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const std::size_t k = wave.first + t;
      const BlockPlacement& ob = plan.output[k];
      const TensorId right_input = expands ? ids.expanded_right + k : right_of(ob, b).tensor;
      commands.push_back(make_command(
          tile, ids.scratch + k, {left_of(ob, b).tensor, right_input}, {},
          gemm_operation(ob.rows == g.base_rows),
          {ob.rows, config.inner_block_dimension, config.block_dimension}, inner_role, 32,
          !texts
              ? Metadata()
              : text_map({{"block_dimension"_interned, decimal(config.block_dimension)},
                          {"inner_block"_interned, inner_text},
                          {"inner_block_dimension"_interned, decimal(config.inner_block_dimension)},
                          {"label"_interned, fmt::format("GEMM block ({}, {}) inner block {}",
                                                         ob.block_row, ob.block_column, b)},
                          {"output_block_column"_interned, decimal(ob.block_column)},
                          {"output_block_row"_interned, decimal(ob.block_row)},
                          {"output_bytes"_interned,
                           decimal(ob.rows * std::uint32_t{config.block_dimension} * eb)},
                          {"row_start"_interned, decimal(ob.row_start)},
                          {"rows"_interned, decimal(ob.rows)},
                          {"wave"_interned, wave.text}})));
    }
    plan.schedule.push_compute(std::move(commands));
  }

  // Evacuation: each accumulator goes home in chunks that each fit one transfer, then a copy on
  // the home tile moves each chunk from the staging window into the output block.
  std::expected<void, CompileError> evacuate(const Wave& wave) {
    Schedule& schedule = plan.schedule;
    const std::uint32_t eb = g.element_bytes;
    const std::uint32_t max_transfer_rows = kMaxTransferBytes / (config.block_dimension * eb);
    const PhaseIndex v = schedule.phases.size();
    // One transfer and one copy per chunk, sized exactly so that the schedule keeps the lists
    // without regrowing or trimming them.
    std::size_t chunks = 0;
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const std::uint32_t rows = plan.output[wave.first + t].rows;
      // No row fits one transfer: the loop below refuses at once.
      chunks += max_transfer_rows == 0 ? 0 : (rows + max_transfer_rows - 1) / max_transfer_rows;
    }
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> copies;
    transfers.reserve(chunks);
    copies.reserve(chunks);
    for (std::size_t t = 0; t < wave.tiles; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const std::size_t k = wave.first + t;
      const BlockPlacement& ob = plan.output[k];
      std::uint32_t row_offset = 0;
      for (std::size_t c = 0; row_offset < ob.rows; ++c) {
        if (c == 2) {
          return std::unexpected(
              CompileError::memory("GEMM output block needs more than two evacuation chunks"));
        }
        const std::uint32_t chunk_rows =
            std::min<std::uint32_t>(max_transfer_rows, ob.rows - row_offset);
        const std::uint32_t offset = config.block_dimension * row_offset * eb;
        const std::uint32_t bytes = config.block_dimension * chunk_rows * eb;
        const TensorId chunk = ids.evacuation + 2 * k + c;
        schedule.allocations.push_back({.tensor = chunk,
                                        .tile = tile,
                                        .address = kGemmAccumulatorAddress + offset,
                                        .size = bytes,
                                        .live_from = v,
                                        .live_until = v,
                                        .kind = AllocationKind::home()});
        schedule.allocations.push_back({.tensor = chunk,
                                        .tile = ob.tile,
                                        .address = kStagingBase + offset,
                                        .size = bytes,
                                        .live_from = v,
                                        .live_until = v + 1,
                                        .kind = AllocationKind::exchange_staging(v)});
        schedule.allocations.push_back({.tensor = chunk,
                                        .tile = ob.tile,
                                        .address = ob.address + offset,
                                        .size = bytes,
                                        .live_from = v + 1,
                                        .live_until = kOpenEnd,
                                        .kind = AllocationKind::home()});
        transfers.push_back({tile, ob.tile, chunk, bytes});
        const std::uint32_t units = bytes / 8;
        const std::uint32_t row_end = row_offset + chunk_rows;
        copies.push_back(make_command(
            ob.tile, chunk, {chunk, chunk}, append_support::spread_over_workers(units),
            copy_operation, {units},
            texts ? InternedText(
                        fmt::format("output-wave-{}-rows-{}..{}", wave.index, row_offset, row_end))
                  : InternedText(),
            8,
            !texts ? Metadata()
                   : text_map({{"bytes"_interned, decimal(bytes)},
                               {"label"_interned,
                                fmt::format("store GEMM block ({}, {}) rows {}..{}", ob.block_row,
                                            ob.block_column, row_offset, row_end)},
                               {"output_block_column"_interned, decimal(ob.block_column)},
                               {"output_block_row"_interned, decimal(ob.block_row)},
                               {"row_start"_interned, decimal(ob.row_start + row_offset)},
                               {"rows"_interned, decimal(chunk_rows)},
                               {"wave"_interned, wave.text}})));
        row_offset = row_end;
      }
    }
    schedule.push_exchange(std::move(transfers));
    schedule.push_compute(std::move(copies));
    return {};
  }
};

}  // namespace

std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmConfig& config) {
  auto derived = derive_geometry(config);
  if (!derived) return std::unexpected(derived.error());
  const Geometry& g = *derived;
  const TensorBases ids(g);

  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);
  if (auto placed = place_resident_blocks(config, g, ids.output, plan); !placed) {
    return std::unexpected(placed.error());
  }

  WavePlanner waves{.config = config, .g = g, .ids = ids, .plan = plan};
  waves.reserve();
  for (std::size_t wave = 0; wave < waves.wave_count(); ++wave) {
    if (auto planned = waves.plan_wave(wave); !planned) return std::unexpected(planned.error());
  }
  return plan;
}

}  // namespace nuv_compiler
