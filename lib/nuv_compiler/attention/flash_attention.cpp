/*
 * Plans one multi-head flash attention as tile placements plus a phased schedule.
 * plan_flash_attention resolves a request into band and block sizes, gives each query band of each
 * head its own tile, bump-allocates that tile's buffers, then spreads the key/value blocks over
 * the tiles. ScheduleBuilder walks the finished placements: each key block adds an exchange and
 * four compute phases that fold its result into a per-task FP32 accumulator, and a last phase
 * converts the accumulators to FP16. One cursor per tile is shared by tasks and blocks, so tasks
 * must be placed first, blocks second and the schedule built last. Errors come back as
 * std::expected values.
 */
#include "nuv_compiler/attention/flash_attention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "nuv_compiler/detail/process_state.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/kernels.hpp"
#include "platform/checked.hpp"
#include "platform/large_lists.hpp"

namespace nuv_compiler::attention {
namespace {

using nuv_platform::checked_add;
using nuv_platform::reserve_from_spare;

// Below this many rows a query band is only used when the whole query is shorter.
constexpr std::uint32_t kMinQueryBlockRows = 6;
// check_block_cursors writes this alignment out as a literal 8 in its arithmetic, and validate
// demands it of data_base, so all three have to change together.
constexpr std::uint32_t kBufferAlignment = 8;
constexpr std::uint32_t kCommandAlignment = 8;
// Compared with the head dimension after rounding up to 16, so a head dimension of 512 passes
// while 514 becomes 528 and is refused.
constexpr std::uint32_t kMaxPaddedHeadDimension = 512;

std::unexpected<CompileError> graph(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}
std::unexpected<CompileError> memory(std::string text) {
  return std::unexpected(CompileError::memory(std::move(text)));
}

// Needs b != 0 and a + b - 1 within 64 bits. For 100 rows in bands of 30 it gives 129 / 30 = 4.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}
constexpr std::uint64_t round_up_16(std::uint64_t x) {
  return ceil_div(x, 16) * 16;
}

// The band and block sizes the request resolves to, handed to the placement and the schedule
// builder.
struct Sizing {
  std::uint16_t query_length = 0;
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;
  std::uint16_t query_blocks = 0;
  std::uint16_t key_blocks = 0;
};

// Resolves sizes in dependency order: query length and head dimension, then the query band, then
// the padded row width, which limits the key block. Zero in query_sequence_length,
// query_block_rows or key_block_rows means the value is derived here. Validation runs first
// because the divisions below need non-zero heads and lengths.
std::expected<Sizing, CompileError> size_attention(const FlashAttentionConfig& config) {
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
  Sizing s;
  s.query_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  const std::uint32_t q = s.query_length;
  s.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  // With an even head dimension each task's element count is even too, so append_conversion can
  // pass the kernel a whole number of element pairs.
  if (s.head_dimension % 2 != 0) {
    return graph("FP16 attention finalization requires an even head dimension");
  }
  const std::uint64_t head_count =
      std::uint64_t{config.batch_size} * std::uint64_t{config.attention_heads};

  std::uint32_t query_block_rows = config.query_block_rows;
  // With 12 batch/heads, 64 tiles and 100 query rows, r = 19 needs 6 bands and 72 tiles, while r =
  // 20 needs 5 bands and 60 tiles, so 20 is taken. The smallest fitting r gives the most bands and
  // so uses the most tiles.
  if (query_block_rows == 0) {
    // The smallest band of at least six rows for which one task per band fits on the tiles.
    for (std::uint32_t r = std::min(kMinQueryBlockRows, q); r <= q; ++r) {
      if (head_count * ceil_div(q, r) <= config.tile_count) {
        query_block_rows = r;
        break;
      }
    }
    // The last r tried is q itself, which makes one band per head, so getting here means that
    // head_count alone exceeds the tile count.
    if (query_block_rows == 0) {
      return graph(
          fmt::format("attention needs at least {} tiles, one for each batch/head", head_count));
    }
  }
  // A configured band longer than the query is cut to the query, which then forms a single band.
  s.query_block_rows = static_cast<std::uint16_t>(std::min(query_block_rows, q));
  s.query_blocks = static_cast<std::uint16_t>(ceil_div(q, s.query_block_rows));
  const std::uint64_t task_count = head_count * s.query_blocks;
  // The derived band already meets this limit; the check matters for a configured one. Twelve
  // heads over 100 rows in bands of 10 would need 120 tasks. It also guarantees that
  // plan_flash_attention can use a task's index as its tile number.
  if (task_count > config.tile_count) {
    return graph(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase "
                    "query_block_rows",
                    task_count, config.tile_count));
  }

  const std::uint64_t padded = round_up_16(s.head_dimension);
  if (padded > kMaxPaddedHeadDimension) {
    return graph("one attention key row exceeds the exchange limit");
  }
  s.padded_head_dimension = static_cast<std::uint16_t>(padded);
  // Storage rows come in sixteens, so the largest block is the largest multiple of 16 rows that
  // fits one transfer, capped by the sequence.
  const std::uint64_t storage_rows_limit = kMaxTransferBytes / (padded * 2) / 16 * 16;
  // Because the storage limit is a multiple of 16, rounding a permitted row count up to 16 later
  // cannot pass it, so a whole padded matrix still fits one transfer.
  const auto maximum_key_rows = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(storage_rows_limit, config.sequence_length));

  const std::uint32_t chosen_key_rows =
      config.key_block_rows == 0 ? select_key_block_rows(config.sequence_length, maximum_key_rows)
                                 : config.key_block_rows;
  s.key_block_rows =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(chosen_key_rows, config.sequence_length));
  // The zero case arises when not even sixteen storage rows fit a transfer: maximum_key_rows is
  // then 0 and select_key_block_rows returns 0. It has to be caught before the division by
  // key_block_rows below.
  if (s.key_block_rows == 0 || s.key_block_rows > maximum_key_rows) {
    return graph(
        fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                    maximum_key_rows, s.head_dimension));
  }
  // balanced_partition later splits the sequence into this many blocks, and none of them is longer
  // than key_block_rows. For 40 rows in blocks of 32 there are 2 blocks of 20 rows, not 32 and 8.
  // Each block is still stored in a matrix of key_block_columns rows.
  s.key_blocks = static_cast<std::uint16_t>(ceil_div(config.sequence_length, s.key_block_rows));
  s.key_block_columns = static_cast<std::uint16_t>(round_up_16(s.key_block_rows));
  return s;
}

// Tells the merge kernel where it stands in the sequence: three key blocks give initial, middle,
// final, and one block gives single. The role becomes part of the merge operation's name.
std::string merge_role(std::size_t key_block, std::size_t key_blocks) {
  const bool first = key_block == 0;
  const bool last = key_block + 1 == key_blocks;
  if (first && last) return "single";
  if (first) return "initial";
  if (last) return "final";
  return "middle";
}

// The operation, shape and role go into the specialization key, while the tile, tensors and
// arguments stay outside it. The role argument carries the per-task label text, which is empty
// when profile texts are dropped.
KernelCommand command(std::uint16_t tile, TensorId output, InlineVector<TensorId, 2> inputs,
                      InlineVector<std::uint32_t, 3> arguments, InternedText operation,
                      InlineVector<std::uint32_t, 3> shape, InternedText role, Metadata metadata) {
  return KernelCommand{
      .tile = tile,
      .output = output,
      .inputs = std::move(inputs),
      .arguments = std::move(arguments),
      .specialization = SpecializationKey{.operation = std::move(operation),
                                          .shape = std::move(shape),
                                          .worker_count = kernels::kWorkerCount,
                                          .role = std::move(role),
                                          .alignment = kCommandAlignment},
      .metadata = std::move(metadata),
  };
}

// A task's kernels differ only by the size words of its query band and key block: each
// operation name is interned once per plan rather than once per command.
struct Operations {
  // The softmax names are indexed by key size, 0 for small and 1 for large; the query size is
  // chosen one level up, in AttentionOperations::by_query.
  InternedText qk, pv, softmax[2];
};
struct AttentionOperations {
  Operations by_query[2];  // small, large query band

  AttentionOperations() {
    for (const bool large_query : {false, true}) {
      Operations& o = by_query[large_query];
      o.qk = qk_operation(word(large_query));
      o.pv = pv_operation(word(large_query));
      for (const bool large_key : {false, true}) {
        o.softmax[large_key] = softmax_operation(word(large_query), word(large_key));
      }
    }
  }
  static std::string_view word(bool large) { return large ? "large" : "small"; }
};

// The schedule builder's passes over the placed tasks and blocks.
struct ScheduleBuilder {
  FlashAttentionPlan& plan;
  const FlashAttentionConfig& config;
  const Sizing& s;
  const kernels::RowVariants& query_variants;
  const kernels::RowVariants& key_variants;
  const std::size_t key_blocks = s.key_blocks;
  // The number of phases: five per key block plus the conversion. Three key blocks give 16, with
  // the conversion at index 15. Members are initialised in declaration order, so key_blocks must
  // stay declared above this one.
  const PhaseIndex final_phase = 5 * key_blocks + 1;
  const AttentionOperations operations = {};

  // Finds the block by arithmetic, relying on key_values being filled in batch, head, key block
  // order with key_blocks entries per head. With 4 heads and 3 key blocks, batch 1, head 2, kb 1
  // is global head 6 and entry 19. Reordering the placement loops would silently return another
  // head's block.
  const AttentionKeyValuePlacement& block_of(const AttentionTaskPlacement& task,
                                             std::size_t kb) const {
    const std::size_t global_head = std::size_t{task.batch} * config.attention_heads + task.head;
    return plan.key_values[global_head * key_blocks + kb];
  }

  // Every task's query, accumulator, scores, weights and output, and every key/value block, at
  // their placed addresses; room for the staged copies of the remote blocks besides.
  void place_homes() {
    Schedule& schedule = plan.schedule;
    const std::uint32_t d = s.head_dimension;
    const std::uint32_t padded = s.padded_head_dimension;
    const std::uint32_t columns = s.key_block_columns;
    std::size_t remote_blocks = 0;
    for (std::size_t kb = 0; kb < key_blocks; ++kb) {
      for (const AttentionTaskPlacement& task : plan.tasks) {
        if (block_of(task, kb).tile != task.tile) ++remote_blocks;
      }
    }
    // Five homes per task, two per block and two staged copies per remote block. One head with 2
    // tasks and 3 key blocks has 3 remote pairs, so 10 + 6 + 6 = 22 entries. The staged ones are
    // added later by stage_block.
    reserve_from_spare(schedule.allocations,
                       plan.tasks.size() * 5 + plan.key_values.size() * 2 + remote_blocks * 2,
                       detail::spare_allocations());
    for (const AttentionTaskPlacement& task : plan.tasks) {
      // The sizes below repeat those passed to allocate in plan_flash_attention, and the two sets
      // must stay equal, or the recorded homes would no longer match the placed addresses.
      const std::uint32_t rows = task.query_rows;
      schedule.allocations.push_back(
          home(task.query, task.tile, task.query_address, rows * padded * 2, 0, final_phase));
      // Each row takes d FP32 values plus 8 further bytes; the weights rows below carry the same
      // 8-byte extra on top of their FP16 columns.
      schedule.allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address,
                                          rows * (d * 4 + 8), 0, final_phase));
      schedule.allocations.push_back(home(
          task.scores, task.tile, task.scores_address,
          static_cast<std::uint32_t>(score_block_bytes(rows, columns, padded)), 0, final_phase));
      schedule.allocations.push_back(home(task.weights, task.tile, task.weights_address,
                                          rows * (columns * 2 + 8), 0, final_phase));
      // The output is first written by the conversion, so its range starts at that phase's index,
      // final_phase - 1, and not at 0 like the others.
      schedule.allocations.push_back(home(task.output, task.tile, task.output_address, rows * d * 2,
                                          final_phase - 1, final_phase));
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      schedule.allocations.push_back(
          home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, final_phase));
      schedule.allocations.push_back(home(block.value_tensor, block.tile, block.value_address,
                                          block.matrix_size, 0, final_phase));
    }
  }

  // A block held elsewhere comes to the task's tile in the key block's exchange: the key is read
  // by the QK phase, the value by the PV phase two later.
  void stage_block(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                   PhaseIndex exchange_phase, std::vector<Transfer>& transfers) {
    Schedule& schedule = plan.schedule;
    transfers.push_back(Transfer{.source_tile = block.tile,
                                 .destination_tile = task.tile,
                                 .tensor = block.key_tensor,
                                 .bytes = block.matrix_size});
    transfers.push_back(Transfer{.source_tile = block.tile,
                                 .destination_tile = task.tile,
                                 .tensor = block.value_tensor,
                                 .bytes = block.matrix_size});
    schedule.allocations.push_back(Allocation{
        .tensor = block.key_tensor,
        .tile = task.tile,
        .address = kStagingBase,
        .size = block.matrix_size,
        .live_from = exchange_phase,
        .live_until = exchange_phase + 1,
        .kind = AllocationKind::exchange_staging(exchange_phase),
    });
    schedule.allocations.push_back(Allocation{
        .tensor = block.value_tensor,
        .tile = task.tile,
        .address = kStagingBase + block.matrix_size,
        .size = block.matrix_size,
        .live_from = exchange_phase,
        .live_until = exchange_phase + 3,
        .kind = AllocationKind::exchange_staging(exchange_phase),
    });
  }

  // Key block kb's five phases: the exchange of remote blocks, then QK, softmax, PV and the merge
  // into each task's accumulator.
  void append_key_block(std::size_t kb) {
    Schedule& schedule = plan.schedule;
    const std::uint32_t d = s.head_dimension;
    const std::uint32_t padded = s.padded_head_dimension;
    const std::uint32_t columns = s.key_block_columns;
    // The index the coming exchange phase will take, so it is read before anything is pushed.
    // stage_block derives its live ranges from it.
    const PhaseIndex exchange_phase = schedule.phases.size();
    // Roles and metadata, unless the caller discards them (WithoutProfileTexts).
    const bool texts = profile_texts_kept();
    const std::string role = merge_role(kb, key_blocks);
    const InternedText merge_operations[2] = {
        merge_operation(AttentionOperations::word(false), role),
        merge_operation(AttentionOperations::word(true), role)};
    // Two transfers per remote block, sized exactly so that the schedule keeps the list without
    // regrowing or trimming it.
    std::size_t remote_blocks = 0;
    for (const AttentionTaskPlacement& task : plan.tasks) {
      if (block_of(task, kb).tile != task.tile) ++remote_blocks;
    }
    std::vector<Transfer> transfers;
    transfers.reserve(2 * remote_blocks);
    std::vector<KernelCommand> qk, softmax, pv, merge;
    qk.reserve(plan.tasks.size());
    softmax.reserve(plan.tasks.size());
    pv.reserve(plan.tasks.size());
    merge.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const AttentionKeyValuePlacement& block = block_of(task, kb);
      // The kernel variant follows the task's actual row count, so tasks in the same phase may use
      // different variants.
      const bool large_query =
          size_word(task.query_rows, s.query_block_rows, query_variants) == "large";
      const Operations& o = operations.by_query[large_query];
      // A task that already owns the block reads it from its home address, and nothing is
      // exchanged for it.
      if (block.tile != task.tile) stage_block(task, block, exchange_phase, transfers);
      const std::uint32_t query_end = std::uint32_t{task.query_row_start} + task.query_rows;
      const std::uint32_t key_end = std::uint32_t{block.key_row_start} + block.key_rows;
      // The shape uses padded sizes for the head dimension and key rows, because the AMP kernels
      // run over the whole stored matrix. The softmax below takes the block's true key_rows
      // instead, leaving the padding rows out of its shape.
      qk.push_back(command(
          task.tile, task.scores, {task.query, block.key_tensor}, {}, o.qk,
          {task.query_rows, padded, columns},
          texts ? InternedText(fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}",
                                           task.batch, task.head, task.query_row_start, query_end,
                                           block.key_row_start, key_end))
                : InternedText(),
          !texts ? Metadata()
                 : text_map({{"batch"_interned, std::to_string(task.batch)},
                             {"head"_interned, std::to_string(task.head)},
                             {"key_rows"_interned, std::to_string(block.key_rows)},
                             {"label"_interned, "FlashAttention QK AMP"},
                             {"query_rows"_interned, std::to_string(task.query_rows)}})));
      softmax.push_back(command(
          task.tile, task.weights, {task.scores, task.scores}, {},
          o.softmax[size_word(block.key_rows, s.key_block_rows, key_variants) == "large"],
          {task.query_rows, block.key_rows},
          texts ? InternedText(fmt::format(
                      "attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch,
                      task.head, task.query_row_start, query_end, block.key_row_start, key_end))
                : InternedText(),
          texts
              ? task_metadata(task, block, config, s.head_dimension, "FlashAttention block softmax")
              : Metadata()));
      // Writes into the scores tensor again, which softmax has finished reading by now. The home
      // for scores is sized for the wider of the two uses, see score_block_bytes.
      pv.push_back(command(
          task.tile, task.scores, {task.weights, block.value_tensor}, {}, o.pv,
          {task.query_rows, columns, padded},
          texts ? InternedText(fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head))
                : InternedText(),
          texts ? task_metadata(task, block, config, s.head_dimension, "FlashAttention PV AMP")
                : Metadata()));
      merge.push_back(command(task.tile, task.accumulator, {task.scores, task.weights}, {},
                              merge_operations[large_query], {task.query_rows, d},
                              texts ? InternedText(fmt::format("attention-merge-batch-{}-head-{}",
                                                               task.batch, task.head))
                                    : InternedText(),
                              texts ? task_metadata(task, block, config, s.head_dimension,
                                                    "FlashAttention FP32 block merge")
                                    : Metadata()));
    }
    // Pushes the phases in the order the data needs them: moving the exchange later or swapping
    // two compute phases would make a kernel read a buffer before it is filled, and would break
    // the offsets used by stage_block.
    schedule.push_exchange(std::move(transfers));
    schedule.push_compute(std::move(qk));
    schedule.push_compute(std::move(softmax));
    schedule.push_compute(std::move(pv));
    schedule.push_compute(std::move(merge));
  }

  // The last phase: each task's FP32 accumulator converted into its FP16 output.
  void append_conversion() {
    const std::uint32_t d = s.head_dimension;
    std::vector<KernelCommand> conversion;
    conversion.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& task : plan.tasks) {
      // The kernel argument counts pairs of elements: 5 rows of 64 are 320 elements and 160 pairs.
      const std::uint32_t elements = std::uint32_t{task.query_rows} * d;
      conversion.push_back(command(
          task.tile, task.output, {task.accumulator, task.query}, {(elements + 1) / 2},
          std::string(kernels::kAttentionF32ToF16), {task.query_rows, d},
          fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head, task.query_row_start,
                      std::uint32_t{task.query_row_start} + task.query_rows),
          Metadata{{"label", "Attention FP16 output"},
                   {"batch", std::to_string(task.batch)},
                   {"head", std::to_string(task.head)},
                   {"query_row_start", std::to_string(task.query_row_start)},
                   {"query_rows", std::to_string(task.query_rows)}}));
    }
    plan.schedule.push_compute(std::move(conversion));
  }

  // Each tile's peak: what its key/value blocks take past the data window's base.
  void record_peak_sram(const std::vector<std::uint32_t>& cursors) {
    for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
      if (cursors[tile] > config.data_base) {
        plan.schedule.peak_sram.emplace(static_cast<std::uint16_t>(tile),
                                        cursors[tile] - config.data_base);
      }
    }
  }
};

// The plan's allocations, phases and peak-SRAM map, from its placed tasks and blocks.
std::expected<void, CompileError> build_schedule(FlashAttentionPlan& plan,
                                                 const FlashAttentionConfig& config,
                                                 const Sizing& s,
                                                 const std::vector<std::uint32_t>& cursors) {
  plan.schedule.tile_count = config.tile_count;
  const auto query_variants = query_row_variants(plan.tasks);
  if (!query_variants) return std::unexpected(query_variants.error());
  const auto key_variants = key_row_variants(plan.key_values);
  if (!key_variants) return std::unexpected(key_variants.error());

  // The variants are worked out over all placements before any phase is built, since size_word
  // needs to know whether two sizes occur.
  ScheduleBuilder builder{.plan = plan,
                          .config = config,
                          .s = s,
                          .query_variants = *query_variants,
                          .key_variants = *key_variants};
  builder.place_homes();
  // final_phase equals the total number of phases, so the list does not regrow while it is filled.
  plan.schedule.phases.reserve(builder.final_phase);
  for (std::size_t kb = 0; kb < builder.key_blocks; ++kb) builder.append_key_block(kb);
  builder.append_conversion();
  builder.record_peak_sram(cursors);
  return {};
}

// The cursor of every tile after its key/value blocks, from the block count each tile owns: the
// same overflow and window verdicts as placing the blocks one by one. Every block takes
// 2 x matrix_size bytes (a multiple of 8) after the cursor is first aligned to 8.
std::expected<void, CompileError> check_block_cursors(const std::vector<std::uint32_t>& cursors,
                                                      const FlashAttentionPlan& plan,
                                                      const FlashAttentionConfig& config,
                                                      const Sizing& s, std::uint32_t matrix_size) {
  const std::size_t tiles = cursors.size();
  std::vector<std::uint64_t> blocks(tiles, 0);
  const std::uint64_t head_count = std::uint64_t{config.batch_size} * config.attention_heads;
  // Mirrors the tile choice in plan_flash_attention and must change with it. With one query band,
  // blocks go round all tiles: 10 blocks on 4 tiles give 3, 3, 2, 2. Otherwise each head's blocks
  // go round its own tasks: 5 key blocks over 2 bands give 3 and 2.
  if (s.query_blocks == 1) {
    const std::uint64_t total = head_count * s.key_blocks;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      blocks[tile] = total / tiles + (tile < total % tiles ? 1 : 0);
    }
  } else {
    for (std::size_t task = 0; task < plan.tasks.size(); ++task) {
      const std::size_t index = task % s.query_blocks;
      blocks[plan.tasks[task].tile] +=
          s.key_blocks / s.query_blocks + (index < s.key_blocks % s.query_blocks ? 1 : 0);
    }
  }
  std::vector<std::uint64_t> ends(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    ends[tile] = cursors[tile];
    // Placement never touches the cursor of a tile without blocks, so it is not aligned here
    // either.
    if (blocks[tile] == 0) continue;
    // Only the first block can need padding: a matrix is at least 16 x 16 x 2 = 512 bytes and a
    // multiple of 8. A cursor at offset 620 moves to 624 and then advances by whole matrices. The
    // sum is 64-bit so that it can be compared with the 32-bit limit.
    ends[tile] = (ends[tile] + 7) / 8 * 8 + blocks[tile] * 2 * std::uint64_t{matrix_size};
    if (ends[tile] > std::numeric_limits<std::uint32_t>::max()) {
      return memory("attention allocation overflow");
    }
  }
  // A separate pass, so an overflow on any tile is reported ahead of an exhausted window on a
  // lower one. It covers tiles without blocks too, whose task buffers may already pass the limit.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    if (ends[tile] > config.data_limit) {
      return memory(fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                ends[tile], config.data_limit));
    }
  }
  return {};
}

}  // namespace

// Counts the blocks of the first task's batch and head; every head has the same number. This scans
// all the blocks, so callers in a loop should keep the result.
std::size_t FlashAttentionPlan::key_blocks() const {
  if (tasks.empty()) return 0;
  std::size_t count = 0;
  for (const AttentionKeyValuePlacement& block : key_values) {
    if (block.batch == tasks.front().batch && block.head == tasks.front().head) ++count;
  }
  return count;
}

std::expected<void, CompileError> validate(const FlashAttentionConfig& config) {
  // A query length of 0 stands for self-attention over sequence_length. An explicit length must be
  // at least 6, while a sequence shorter than 6 is still accepted as its own query.
  const bool valid =
      config.batch_size != 0 && config.sequence_length != 0 &&
      (config.query_sequence_length == 0 || config.query_sequence_length >= kMinQueryBlockRows) &&
      config.hidden_size != 0 && config.attention_heads != 0 && config.tile_count != 0 &&
      config.hidden_size % config.attention_heads == 0 && config.data_base < config.data_limit &&
      config.data_base % 8 == 0;
  if (!valid) {
    return graph(
        "flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  return {};
}

// The first total % parts parts get one extra row. Ten rows in 4 parts start at 0, 3, 6, 8 with
// counts 3, 3, 2, 2. Counts differ by at most one, which limits the tasks and blocks to two sizes
// each. Needs parts != 0 and index < parts.
std::pair<std::uint16_t, std::uint16_t> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                                           std::uint16_t index) {
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  const std::uint32_t start = std::uint32_t{index} * base + std::min<std::uint32_t>(index, larger);
  const std::uint32_t count = index < larger ? base + 1 : base;
  return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

// One buffer holds first the QK scores, query_rows x key columns, and later the PV product,
// query_rows x padded head dimension, both FP16. It takes the wider of the two: 20 rows with 32
// columns and a padded dimension of 64 need 20 x 64 x 2 = 2560 bytes.
std::uint64_t score_block_bytes(std::uint32_t query_rows, std::uint32_t key_block_columns,
                                std::uint32_t padded_head_dimension) {
  return std::uint64_t{query_rows} * std::max(key_block_columns, padded_head_dimension) * 2;
}

// Expects storage_rows already rounded up to 16, whereas key_value_block_bytes takes plain rows
// and rounds them itself: 20 rows of width 64 count as 32 and give 4096 bytes.
std::uint32_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension) {
  return std::uint32_t{storage_rows} * padded_dimension * 2;
}

std::uint32_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) {
  return static_cast<std::uint32_t>(round_up_16(rows)) * padded_dimension * 2;
}

// Weighs padded storage rows plus 16 per block, then fewer padded rows, then the larger block. For
// 40 rows and a maximum of 32, r = 32 and r = 16 both cost 96, but 16 pads to 48 rows against 64
// and wins; 14 and 15 tie with it on both and lose for being smaller. A maximum of 0 returns 0.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  using Cost = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
  std::uint16_t best_rows = 0;
  Cost best{};
  // r is wider than maximum_rows so that the loop still ends when the maximum is 65535.
  for (std::uint32_t r = 1; r <= maximum_rows; ++r) {
    const std::uint64_t blocks = ceil_div(sequence_length, r);
    const std::uint64_t padded_rows = blocks * round_up_16(r);
    const Cost cost{padded_rows + 16 * blocks, padded_rows, maximum_rows - r};
    if (best_rows == 0 || cost < best) {
      best = cost;
      best_rows = static_cast<std::uint16_t>(r);
    }
  }
  return best_rows;
}

// Aligns the cursor, returns that address and moves the cursor past the buffer. Only 32-bit
// overflow is refused here; the window's end is checked by check_block_cursors. If the size
// overflows, the cursor is left aligned but not advanced.
std::expected<std::uint32_t, CompileError> allocate(std::uint32_t& cursor, std::uint32_t size,
                                                    std::uint32_t alignment) {
  const auto aligned = nuv_platform::checked_align_up(cursor, alignment);
  if (!aligned) return memory("attention allocation overflow");
  cursor = *aligned;
  const auto end = checked_add(cursor, size);
  if (!end) return memory("attention allocation overflow");
  const std::uint32_t address = cursor;
  cursor = *end;
  return address;
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                PhaseIndex live_from, PhaseIndex live_until) {
  return Allocation{.tensor = tensor,
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = live_from,
                    .live_until = live_until,
                    .kind = AllocationKind::home()};
}

// The largest ID is never handed out: reaching it is the error, tested before the increment.
std::expected<TensorId, CompileError> fresh_tensor(TensorId& next) {
  if (next == std::numeric_limits<TensorId>::max()) return graph("attention tensor ID overflow");
  return next++;
}

Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension,
                       std::string_view label) {
  // In key order, so that the map is built without sorting: one per command.
  return text_map({
      {"batch"_interned, std::to_string(task.batch)},
      {"causal"_interned, "false"},
      {"head"_interned, std::to_string(task.head)},
      {"head_dimension"_interned, std::to_string(head_dimension)},
      {"key_row_start"_interned, std::to_string(block.key_row_start)},
      {"key_rows"_interned, std::to_string(block.key_rows)},
      {"label"_interned, std::string(label)},
      {"query_row_start"_interned, std::to_string(task.query_row_start)},
      {"query_rows"_interned, std::to_string(task.query_rows)},
      {"sequence_length"_interned, std::to_string(config.sequence_length)},
  });
}

namespace {

// The member pointer selects which row count to collect, so tasks and blocks share this code; the
// blocks text is passed on to row_variants.
template <class Placement>
std::expected<kernels::RowVariants, CompileError> variants_of(std::span<const Placement> placements,
                                                              std::uint16_t Placement::*rows,
                                                              std::string_view blocks) {
  std::vector<std::uint16_t> counts;
  counts.reserve(placements.size());
  for (const Placement& placement : placements) counts.push_back(placement.*rows);
  return kernels::row_variants(counts, blocks);
}

}  // namespace

std::expected<kernels::RowVariants, CompileError> query_row_variants(
    std::span<const AttentionTaskPlacement> tasks) {
  return variants_of(tasks, &AttentionTaskPlacement::query_rows, "attention query tasks");
}

std::expected<kernels::RowVariants, CompileError> key_row_variants(
    std::span<const AttentionKeyValuePlacement> blocks) {
  return variants_of(blocks, &AttentionKeyValuePlacement::key_rows, "attention key blocks");
}

// Rows equal to the configured size are large, as is the larger of two sizes. Ten query rows in
// bands of 6 become two bands of 5: there is one size and it is not 6, so both are small. Eleven
// rows give 6 and 5, large and small.
std::string_view size_word(std::uint16_t rows, std::uint16_t configured_rows,
                           const kernels::RowVariants& variants) {
  const bool two_sizes = variants.small != variants.large;
  return rows == configured_rows || (two_sizes && rows == variants.large) ? "large" : "small";
}

std::string qk_operation(std::string_view query_size) {
  return fmt::format("attention_qk_init_{}_rows", query_size);
}
std::string softmax_operation(std::string_view query_size, std::string_view key_size) {
  return fmt::format("attention_softmax_{}_query_{}_key_f16", query_size, key_size);
}
std::string pv_operation(std::string_view query_size) {
  return fmt::format("attention_pv_init_{}_rows", query_size);
}
std::string merge_operation(std::string_view query_size, std::string_view merge_role) {
  return fmt::format("attention_merge_{}_query_{}_block_f16", query_size, merge_role);
}

// Each stage relies on the one before: tasks fix the cursors the blocks start from, the blocks fix
// the final cursors, and only then can the overlap with the score blocks be judged and the
// schedule built. Any failure drops the partial plan.
std::expected<FlashAttentionPlan, CompileError> plan_flash_attention(
    const FlashAttentionConfig& config) {
  auto sized = size_attention(config);
  if (!sized) return std::unexpected(sized.error());
  const Sizing& s = *sized;

  FlashAttentionPlan plan;
  plan.head_dimension = s.head_dimension;
  plan.padded_head_dimension = s.padded_head_dimension;
  plan.query_block_rows = s.query_block_rows;
  plan.key_block_rows = s.key_block_rows;
  plan.key_block_columns = s.key_block_columns;

  const std::uint32_t d = s.head_dimension;
  const std::uint32_t padded = s.padded_head_dimension;
  const std::uint32_t columns = s.key_block_columns;
  std::vector<std::uint32_t> cursors(config.tile_count, config.data_base);
  TensorId next = 0;
  const std::size_t head_count = std::size_t{config.batch_size} * config.attention_heads;
  plan.tasks.reserve(head_count * s.query_blocks);

  for (std::uint32_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint32_t head = 0; head < config.attention_heads; ++head) {
      for (std::uint16_t block = 0; block < s.query_blocks; ++block) {
        AttentionTaskPlacement task;
        task.batch = static_cast<std::uint16_t>(batch);
        task.head = static_cast<std::uint16_t>(head);
        std::tie(task.query_row_start, task.query_rows) =
            balanced_partition(s.query_length, s.query_blocks, block);
        // One task per tile, in placement order; size_attention has made sure that there are
        // enough tiles. Tiles beyond the last task may still receive key/value blocks when there
        // is a single query band.
        task.tile = static_cast<std::uint16_t>(plan.tasks.size());
        const std::uint32_t rows = task.query_rows;
        const std::uint64_t score_bytes = score_block_bytes(rows, columns, padded);
        std::uint32_t& cursor = cursors[task.tile];
        // The query is stored with rows padded to a multiple of 16, while the accumulator and
        // output below use the true head dimension.
        auto query = allocate(cursor, rows * padded * 2, kBufferAlignment);
        if (!query) return std::unexpected(query.error());
        auto accumulator = allocate(cursor, rows * d * 4 + rows * 8, kBufferAlignment);
        if (!accumulator) return std::unexpected(accumulator.error());
        // The score block is not bump-allocated but sits at the same fixed address on every task's
        // tile, so it needs its own limit check. The cursor does not move for it.
        if (kScoresAddress + score_bytes > kInterleavedLimit) {
          return memory(
              fmt::format("attention score block for tile {} exceeds interleaved SRAM", task.tile));
        }
        auto weights = allocate(cursor, rows * (columns * 2 + 8), kBufferAlignment);
        if (!weights) return std::unexpected(weights.error());
        auto output = allocate(cursor, rows * d * 2, kBufferAlignment);
        if (!output) return std::unexpected(output.error());
        task.query_address = *query;
        task.accumulator_address = *accumulator;
        task.scores_address = kScoresAddress;
        task.weights_address = *weights;
        task.output_address = *output;
        // IDs run through all tasks first, five each, and then through the blocks, two each. With
        // 12 tasks the first block's key is tensor 60.
        task.query = next++;
        task.accumulator = next++;
        task.scores = next++;
        task.weights = next++;
        task.output = next++;
        plan.tasks.push_back(task);
      }
    }
  }

  const std::uint32_t matrix_size =
      matrix_storage_bytes(s.key_block_columns, s.padded_head_dimension);
  // Where the blocks will leave every cursor, worked out before any block is made: a request
  // whose blocks cannot fit is refused without first building millions of them. This is also the
  // window check of every tile: the placement below reaches exactly these cursors.
  if (auto fits = check_block_cursors(cursors, plan, config, s, matrix_size); !fits) {
    return std::unexpected(fits.error());
  }
  plan.key_values.reserve(head_count * s.key_blocks);
  for (std::uint32_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint32_t head = 0; head < config.attention_heads; ++head) {
      // The head's tasks are contiguous in the task list, one per query block.
      const std::size_t global_head = std::size_t{batch} * config.attention_heads + head;
      const std::size_t first_task = global_head * s.query_blocks;
      for (std::uint16_t kb = 0; kb < s.key_blocks; ++kb) {
        AttentionKeyValuePlacement block;
        block.batch = static_cast<std::uint16_t>(batch);
        block.head = static_cast<std::uint16_t>(head);
        // With several bands the head's own tasks hold its blocks, so each block is local to one
        // of them and staged for the others. With one band the blocks go round all tiles: with 8
        // tiles and 3 key blocks, global head 2 and kb 2 give 8 % 8 = tile 0.
        block.tile =
            s.query_blocks == 1
                ? static_cast<std::uint16_t>((global_head * s.key_blocks + kb) % config.tile_count)
                : plan.tasks[first_task + kb % s.query_blocks].tile;
        std::tie(block.key_row_start, block.key_rows) =
            balanced_partition(config.sequence_length, s.key_blocks, kb);
        // All blocks take the same full matrix size even when they hold fewer rows;
        // check_block_cursors depends on this.
        block.matrix_size = matrix_size;
        std::uint32_t& cursor = cursors[block.tile];
        auto key = allocate(cursor, matrix_size, kBufferAlignment);
        if (!key) return std::unexpected(key.error());
        auto value = allocate(cursor, matrix_size, kBufferAlignment);
        if (!value) return std::unexpected(value.error());
        block.key_address = *key;
        block.value_address = *value;
        block.key_tensor = next++;
        block.value_tensor = next++;
        plan.key_values.push_back(block);
      }
    }
  }

  // A window that reaches into the interleaved region would let a task's bump-placed buffers
  // share bytes with its score block, which lives there without a search.
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Within the interleaved region: checked when the task was placed.
    const auto score_end = static_cast<std::uint32_t>(
        kScoresAddress + score_block_bytes(task.query_rows, columns, padded));
    // Tests whether the half-open ranges from data_base to the cursor and from kScoresAddress to
    // score_end intersect; ranges that merely touch are accepted. It runs after the blocks because
    // they also move the cursor. Only task tiles are tested, as the others hold no score block.
    if (config.data_base < score_end && kScoresAddress < cursors[task.tile]) {
      return memory(
          fmt::format("attention buffers on tile {} overlap its score block at 0x{:x}..0x{:x}",
                      task.tile, kScoresAddress, score_end));
    }
  }

  if (auto built = build_schedule(plan, config, s, cursors); !built) {
    return std::unexpected(built.error());
  }
  return plan;
}

}  // namespace nuv_compiler::attention
