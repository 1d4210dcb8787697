/*
 * Executes a schedule on byte-level tile memories, so that a test can load inputs, run the plan
 * and read the results back. Memory is a sparse set of pages per tile, and the typed reads and
 * writes all go through the same byte routines. A run first works out the row variants for the
 * whole schedule, then takes the phases in order: exchange phases copy bytes between allocations,
 * and compute phases turn each command into a kernel build and a call on that memory. What cannot
 * be carried out is collected as text while the run goes on. Memory is not reset by a run, so
 * inputs must be written before it.
 */
#include "nuv_compiler/testing/schedule_simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>

#include "kernel_effects/description.hpp"
#include "kernel_effects/effects.hpp"
#include "nuv_compiler/kernels.hpp"
#include "platform/half.hpp"

namespace nuv_compiler::testing {

// The tile sits above the 32-bit page index in the key, so pages of different tiles never share an
// entry. An empty vector marks a page that was just created.
ScheduleSimulator::Page& ScheduleSimulator::page(std::uint16_t tile, std::uint32_t page_index) {
  Page& page = pages_[(std::uint64_t{tile} << 32) | page_index];
  if (page.empty()) {
    page.resize(kPage);
    // Read as little-endian halves, fresh memory is 0x7E00, a NaN, so arithmetic on values that
    // nobody wrote shows up in the results. read_into produces the same pattern for absent pages
    // from the absolute address, which agrees with this one as long as kPage is even.
    for (std::uint32_t i = 1; i < kPage; i += 2) page[i] = 0x7E;
  }
  return page;
}

void ScheduleSimulator::write(std::uint16_t tile, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  // Held in 64 bits so that a range running past the top of the 32-bit addresses goes on into
  // further pages instead of wrapping to address 0.
  std::uint64_t at = address;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto offset = static_cast<std::uint32_t>(at % kPage);
    // Each step stops at the page boundary. Six bytes starting at offset kPage - 2 go out as a run
    // of 2 and then, from offset 0 of the next page, a run of 4.
    const std::size_t run = std::min<std::size_t>(kPage - offset, bytes.size() - done);
    std::memcpy(&page(tile, static_cast<std::uint32_t>(at / kPage))[offset], &bytes[done], run);
    done += run;
    at += run;
  }
}

std::vector<std::uint8_t> ScheduleSimulator::read(std::uint16_t tile, std::uint32_t address,
                                                  std::uint32_t size) const {
  std::vector<std::uint8_t> bytes(size);
  read_into(tile, address, bytes);
  return bytes;
}

void ScheduleSimulator::read_into(std::uint16_t tile, std::uint32_t address,
                                  std::span<std::uint8_t> out) const {
  std::uint64_t at = address;
  std::size_t done = 0;
  while (done < out.size()) {
    const auto offset = static_cast<std::uint32_t>(at % kPage);
    const std::size_t run = std::min<std::size_t>(kPage - offset, out.size() - done);
    // Looks the page up without creating it, which keeps reading const and leaves untouched memory
    // unallocated.
    const auto page = pages_.find((std::uint64_t{tile} << 32) | (at / kPage));
    if (page != pages_.end()) {
      std::memcpy(&out[done], &page->second[offset], run);
    } else {
      // Parity is taken from the absolute address, so a read that begins at an odd address starts
      // with 0x7E, just as it would from a page that exists.
      for (std::size_t i = 0; i < run; ++i) out[done + i] = (at + i) % 2 == 1 ? 0x7E : 0x00;
    }
    done += run;
    at += run;
  }
}

namespace {

std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values are rounded to half precision here, so a value written and read back may differ from
    // the one the test supplied.
    const std::uint16_t bits = nuv_platform::f32_to_f16_bits(values[i]);
    std::memcpy(&bytes[2 * i], &bits, 2);
  }
  return bytes;
}

std::vector<float> f16_values(std::span<const std::uint8_t> bytes) {
  // Every half once, so that whole layers decode at table speed.
  static const std::vector<float> decoded = [] {
    // Built on the first call and shared by later ones; a function-local static is initialised
    // once even when threads race for it. The table has one float for each of the 65536 bit
    // patterns, so any 16-bit index is in range.
    std::vector<float> table(65536);
    for (std::size_t bits = 0; bits < table.size(); ++bits) {
      table[bits] = nuv_platform::f16_bits_to_f32(static_cast<std::uint16_t>(bits));
    }
    return table;
  }();
  // A trailing odd byte is ignored: 5 bytes give 2 values.
  std::vector<float> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, &bytes[2 * i], 2);
    values[i] = decoded[bits];
  }
  return values;
}

std::vector<std::uint8_t> f32_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<float> f32_values(std::span<const std::uint8_t> bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

}  // namespace

void ScheduleSimulator::write_f16(std::uint16_t tile, std::uint32_t address,
                                  std::span<const float> values) {
  write(tile, address, f16_bytes(values));
}

std::vector<float> ScheduleSimulator::read_f16(std::uint16_t tile, std::uint32_t address,
                                               std::size_t count) const {
  // The byte count is narrowed to 32 bits, so count * 2 must fit in them.
  return f16_values(read(tile, address, static_cast<std::uint32_t>(count * 2)));
}

void ScheduleSimulator::write_f32(std::uint16_t tile, std::uint32_t address,
                                  std::span<const float> values) {
  write(tile, address, f32_bytes(values));
}

std::vector<float> ScheduleSimulator::read_f32(std::uint16_t tile, std::uint32_t address,
                                               std::size_t count) const {
  return f32_values(read(tile, address, static_cast<std::uint32_t>(count * 4)));
}

void ScheduleSimulator::write_block_f16(std::uint16_t tile, std::uint32_t address, BlockOrder order,
                                        std::size_t rows, std::size_t columns,
                                        std::span<const float> row_major) {
  // The reordering happens on the full-precision values and the rounding to FP16 after it;
  // read_block_f16 undoes the order but not the rounding.
  write_f16(tile, address, to_block_order(order, rows, columns, row_major));
}

std::vector<float> ScheduleSimulator::read_block_f16(std::uint16_t tile, std::uint32_t address,
                                                     BlockOrder order, std::size_t rows,
                                                     std::size_t columns) const {
  const std::vector<float> ordered = read_f16(tile, address, rows * columns);
  return from_block_order<float>(order, rows, columns, ordered);
}

namespace {

// Allocations grouped by (tensor, tile), in schedule order within a group.
class Locations {
 public:
  // Stores pointers into the span, so the allocations must not move or be freed while this object
  // is in use. Each one is entered twice, by tensor and by start address.
  explicit Locations(std::span<const Allocation> allocations) {
    for (const Allocation& a : allocations) {
      groups_[key(a.tensor, a.tile)].push_back(&a);
      starts_[place(a.tile, a.address)].push_back(&a);
    }
  }

  std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const {
    const auto found = groups_.find(key(tensor, tile));
    if (found == groups_.end()) return {};
    return found->second;
  }

  // The first home in schedule order wins, and whether it is live is not asked. A run therefore
  // does not notice a home used outside its lifetime; that is for the schedule checker to find.
  const Allocation* home(TensorId tensor, std::uint16_t tile) const {
    for (const Allocation* a : at(tensor, tile)) {
      if (a->kind.is_home()) return a;
    }
    return nullptr;
  }

  // Where a compute phase reads the tensor: the staged copy it covers, else the home.
  const Allocation* compute_input(TensorId tensor, std::uint16_t tile, PhaseIndex phase) const {
    for (const Allocation* a : at(tensor, tile)) {
      if (a->staged_for_compute(phase)) return a;
    }
    return home(tensor, tile);
  }

  // Where an exchange phase finds the source: a live staged copy of an earlier phase, else the
  // home.
  const Allocation* transfer_source(TensorId tensor, std::uint16_t tile, PhaseIndex phase) const {
    for (const Allocation* a : at(tensor, tile)) {
      // The staged copy must come from a strictly earlier phase: the buffer of the current phase
      // is only being filled now and does not hold the tensor yet.
      if (a->kind.is_staging() && a->kind.phase < phase && a->live_at(phase)) return a;
    }
    return home(tensor, tile);
  }

  const Allocation* landing(TensorId tensor, std::uint16_t tile, PhaseIndex phase) const {
    for (const Allocation* a : at(tensor, tile)) {
      if (a->kind == AllocationKind::exchange_staging(phase)) return a;
    }
    return nullptr;
  }

  // The allocation that starts where `operand` ends on its tile, of the same kind: the staged
  // copy of the same exchange phase, or a home live in `phase`.
  const Allocation* behind(const Allocation& operand, PhaseIndex phase) const {
    // For an operand at 0x100 of 0x40 bytes this looks for an allocation starting exactly at
    // 0x140; a gap of even one byte finds nothing.
    const auto found = starts_.find(place(operand.tile, operand.end_saturating()));
    if (found == starts_.end()) return nullptr;
    for (const Allocation* a : found->second) {
      if (operand.kind.is_staging() ? a->kind == operand.kind
                                    : a->kind.is_home() && a->live_at(phase)) {
        return a;
      }
    }
    return nullptr;
  }

 private:
  static std::uint64_t key(TensorId tensor, std::uint16_t tile) {
    // The tile fills the low 16 bits, so tensor 3 on tile 5 gives 0x30005 and no other pair with a
    // tensor id below 2^48 gives the same key.
    return (static_cast<std::uint64_t>(tensor) << 16) | tile;
  }
  static std::uint64_t place(std::uint16_t tile, std::uint32_t address) {
    return (std::uint64_t{tile} << 32) | address;
  }
  std::unordered_map<std::uint64_t, std::vector<const Allocation*>> groups_;
  std::unordered_map<std::uint64_t, std::vector<const Allocation*>> starts_;
};

namespace ke = nuv_kernel_effects;

static_assert(ke::kEntryPrefix == kernels::kKernelSymbolPrefix,
              "kernel descriptions and the compiler name kernel entries alike");

// The head dimension padded to whole 16-column panels, as the attention buffers hold it.
std::uint32_t padded16(std::uint32_t columns) {
  // Rounds up by integer division: 20 gives 35 / 16 = 2 panels, or 32 columns, while 16 stays 16
  // and 0 stays 0.
  return (columns + 15) / 16 * 16;
}

// A decimal metadata entry.
std::expected<std::int64_t, std::string> metadata_number(const KernelCommand& command,
                                                         std::string_view key) {
  const auto found = command.metadata.find(key);
  std::int64_t value = 0;
  if (found != command.metadata.end()) {
    const std::string_view text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "12x" fails just as a missing key does, and both
    // get the same message.
    if (error == std::errc{} && end == text.data() + text.size()) return value;
  }
  return std::unexpected(fmt::format("lacks the number \"{}\" in its metadata", key));
}

// The key columns of a weight buffer of `rows` rows: its FP16 weights fill what the rows' FP32
// (m, l) pairs leave.
std::expected<std::int64_t, std::string> weight_columns(const Allocation& weights,
                                                        std::uint32_t rows) {
  // A row takes 8 bytes for its pair and 2 for each column. With 4 rows, a buffer of 112 bytes
  // leaves 112 - 32 = 80 bytes of weights, and 80 / 8 gives 10 columns.
  const std::uint64_t pairs = std::uint64_t{rows} * 8;
  // The tests are ordered: zero rows would make the remainder divide by zero, and a buffer smaller
  // than its pairs would make the subtraction wrap.
  if (rows == 0 || weights.size < pairs ||
      (weights.size - pairs) % (std::uint64_t{rows} * 2) != 0) {
    return std::unexpected(
        fmt::format("cannot hold {} rows of weights and pairs in {} bytes", rows, weights.size));
  }
  return static_cast<std::int64_t>((weights.size - pairs) / (std::uint64_t{rows} * 2));
}

// The rows of a key or value block buffer of `columns` FP16 columns.
std::expected<std::int64_t, std::string> block_rows(const Allocation& block,
                                                    std::uint32_t columns) {
  const std::uint64_t row_bytes = std::uint64_t{columns} * 2;
  // Zero columns are refused before they can become a divisor. With 32 columns a row is 64 bytes,
  // so 640 bytes hold 10 rows and 650 bytes are an error.
  if (row_bytes == 0 || block.size % row_bytes != 0) {
    return std::unexpected(
        fmt::format("cannot hold whole rows of {} columns in {} bytes", columns, block.size));
  }
  return static_cast<std::int64_t>(block.size / row_bytes);
}

// One command's view of its tile. The tile's memory has no end, so every access succeeds for the
// kernel; one that leaves the command's operand allocations (for a read, all of them; for a
// write, the output's) is reported, and such a write is not performed.
struct CallMemory {
  ScheduleSimulator& simulator;
  std::uint16_t tile;
  std::array<const Allocation*, 4> readable;  // output, inputs, the row behind gamma
  std::vector<std::string> refusals;

  // The whole range has to lie in one allocation; a range that runs from one operand into its
  // neighbour is not inside either, even when the two touch.
  static bool inside(const Allocation* a, std::uint32_t address, std::size_t size) {
    return a != nullptr && a->address <= address &&
           std::uint64_t{address} + size <= std::uint64_t{a->address} + a->size;
  }

  // The refusal, relative to the operand the range starts in when there is one.
  void refuse(std::string_view access, std::uint32_t address, std::size_t size,
              std::span<const Allocation* const> operands) {
    const std::uint64_t end = std::uint64_t{address} + size;
    for (const Allocation* a : operands) {
      // Only the start of the range picks the operand to report against. For a 64-byte allocation
      // at 0x1000, 16 bytes at 0x1038 are reported as bytes 56..72.
      if (a != nullptr && a->address <= address && address < a->end_saturating()) {
        refusals.push_back(fmt::format(
            "{} bytes {}..{} of tensor {}, outside its {}-byte allocation at 0x{:x}", access,
            address - a->address, end - a->address, a->tensor, a->size, a->address));
        return;
      }
    }
    refusals.push_back(fmt::format("{} bytes 0x{:x}..0x{:x}, outside every operand's allocation",
                                   access, address, end));
  }

  static bool read(void* context, std::uint32_t address, std::span<std::uint8_t> out) {
    auto& self = *static_cast<CallMemory*>(context);
    if (std::ranges::none_of(self.readable,
                             [&](const Allocation* a) { return inside(a, address, out.size()); })) {
      // The read is still carried out after the report, so the kernel gets whatever the tile holds
      // there and the run can go on to show further problems.
      self.refuse("reads", address, out.size(), self.readable);
    }
    self.simulator.read_into(self.tile, address, out);
    return true;
  }

  static bool write(void* context, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    auto& self = *static_cast<CallMemory*>(context);
    // Entry 0 has to be the output, as it is the one operand that may be written. A write to an
    // input is refused unless those bytes lie in the output too.
    if (inside(self.readable[0], address, bytes.size())) {
      self.simulator.write(self.tile, address, bytes);
    } else {
      self.refuse("writes", address, bytes.size(), std::span(self.readable).first(1));
    }
    return true;
  }
};

// A dimension of a command whose rows a size word selects: the kernel object whose variants
// are built together, the defines of its two variants, and the command's rows.
struct SizedDimension {
  std::string_view object;
  std::string_view small;
  std::string_view large;
  std::size_t rows = 0;

  // variant_rows files the row counts under this key and command_kernel_build looks them up by it.
  // The small define is part of it because query and key rows belong to the same object and must
  // be kept apart.
  std::string key() const { return fmt::format("{} {}", object, small); }
};

// The command's sized dimensions: none, one, or a softmax's query and key rows. A shape too
// short for them gives none; the command's build reports it.
std::vector<SizedDimension> sized_dimensions(const KernelCommand& command) {
  const std::string_view operation = command.specialization.operation.str();
  const auto& shape = command.specialization.shape;
  const auto selected = ke::rows_parameter(operation);
  if (!selected) return {};
  if (*selected == ke::kGemmSmallRows || *selected == ke::kGemmLargeRows) {
    // A block product's object holds its init and accumulate variants: "{object}_{step}_...".
    std::size_t step = operation.find("_init_");
    // Cutting the name at the step gives the init and accumulate commands the same object, so
    // their row counts are gathered together and yield one pair of variants.
    if (step == std::string_view::npos) step = operation.find("_accumulate_");
    if (step == std::string_view::npos || shape.size() != 3) return {};
    return {{operation.substr(0, step), ke::kGemmSmallRows, ke::kGemmLargeRows, shape[0]}};
  }
  // The block steps share one object.
  if (shape.size() != 2) return {};
  constexpr std::string_view kBlockSteps = "attention block steps";
  std::vector<SizedDimension> dimensions = {
      {kBlockSteps, ke::kAttentionSmallQueryRows, ke::kAttentionLargeQueryRows, shape[0]}};
  // Operations without a key rows parameter are sized by their query rows alone.
  if (ke::key_rows_parameter(operation)) {
    dimensions.push_back(
        {kBlockSteps, ke::kAttentionSmallKeyRows, ke::kAttentionLargeKeyRows, shape[1]});
  }
  return dimensions;
}

}  // namespace

// Has to see the whole schedule, because the variants of an object depend on the rows of all the
// commands that use it. A schedule with no sized command gives an empty map, which is not an
// error.
std::expected<VariantRows, std::string> variant_rows(const Schedule& schedule) {
  std::map<std::string, std::vector<std::uint16_t>, std::less<>> rows;
  for (const Phase& phase : schedule.phases) {
    const ComputePhase* compute = phase.as_compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      for (const SizedDimension& dimension : sized_dimensions(command)) {
        // Tested before the cast, which would otherwise turn 65536 rows into 0.
        if (dimension.rows > std::numeric_limits<std::uint16_t>::max()) {
          return std::unexpected(fmt::format("{} runs on {} rows, beyond 16 bits",
                                             command.specialization.operation, dimension.rows));
        }
        // Counts are collected as they come, duplicates included; row_variants gets the whole list
        // once all phases have been visited.
        rows[dimension.key()].push_back(static_cast<std::uint16_t>(dimension.rows));
      }
    }
  }
  VariantRows variants;
  for (const auto& [key, counts] : rows) {
    auto built = kernels::row_variants(counts, key);
    if (!built) return std::unexpected(built.error().message());
    variants.emplace(key, *built);
  }
  return variants;
}

// Works by elimination on the operation's name: each family sets the parameters it needs and
// returns, and a name that fits none is an error. The inputs must not be null, and the variants
// must come from a schedule that contains this command, or the lookup of its rows fails.
std::expected<ke::KernelBuild, std::string> command_kernel_build(
    const KernelCommand& command, const Allocation& output,
    std::span<const Allocation* const> inputs, const VariantRows& variants) {
  const std::string_view operation = command.specialization.operation.str();
  const auto& shape = command.specialization.shape;
  ke::KernelBuild build{.operation = std::string(operation), .parameters = {}};
  const auto set = [&](std::string_view name, std::int64_t value) {
    build.parameters.emplace(std::string(name), value);
  };
  const auto shaped = [&](std::size_t count) -> std::expected<void, std::string> {
    if (shape.size() == count) return {};
    return std::unexpected(fmt::format("expects a shape of {} sizes", count));
  };
  // Both variants' row counts, as the object holding the entry is built with both.
  for (const SizedDimension& dimension : sized_dimensions(command)) {
    // The map is only searched, so a command whose rows were never gathered is reported instead of
    // running with a made-up size.
    const auto found = variants.find(dimension.key());
    if (found == variants.end()) {
      return std::unexpected(fmt::format("has no built rows for {}", dimension.key()));
    }
    set(dimension.small, found->second.small);
    set(dimension.large, found->second.large);
  }
  const auto rows = ke::rows_parameter(operation);
  const auto is = [&](std::string_view name) { return operation == name; };
  const bool softmax = operation.starts_with("attention_softmax_");

  if (is(kernels::kCopyU64) || is(kernels::kExpandF8F143ToF16) || is(kernels::kAddF16) ||
      is(kernels::kLayerNormAffineF16)) {
    return build;  // sized by their arguments alone
  }
  if (rows && (operation.starts_with("gemm_") || operation.starts_with("attention_qk_") ||
               operation.starts_with("attention_pv_"))) {
    // [rows, inner, columns] of the block product.
    if (auto sized = shaped(3); !sized) return std::unexpected(sized.error());
    set(ke::kGemmInnerBlockDimension, shape[1]);
    set(ke::kGemmOutputColumns, shape[2]);
    return build;
  }

  const bool c16 = is(kernels::kAddBiasF16C16) || is(kernels::kRelayoutF16C16ToA16) ||
                   is(kernels::kGeluF16C16ToA16);
  const bool pack = is(kernels::kAttentionPackQueryF16) || is(kernels::kAttentionPackKeyF16) ||
                    is(kernels::kAttentionPackValueF16);
  const bool head_rows = is(kernels::kAttentionUnpackHeadF16) || is(kernels::kAttentionF32ToF16);
  const bool block_step = rows && (softmax || operation.starts_with("attention_merge_"));
  // Refuses unknown operations before their shape is judged, so the message names the missing
  // effect rather than a wrong number of sizes.
  if (!c16 && !pack && !head_rows && !block_step) {
    return std::unexpected(fmt::format("no reference effect for {}", operation));
  }
  // [rows, columns]: a block's width, or the head dimension; a softmax's key rows.
  if (auto sized = shaped(2); !sized) return std::unexpected(sized.error());
  // Both reads rely on the check above that the shape has exactly two sizes.
  const std::uint32_t first = shape[0], second = shape[1];
  if (c16) {
    set(ke::kC16BlockColumns, second);
    return build;
  }
  if (head_rows) {
    set(ke::kAttentionHeadDimension, second);
    return build;
  }
  if (pack) {
    set(ke::kAttentionHeadDimension, second);
    set(ke::kAttentionPaddedHeadDimension, padded16(second));
    // A query pack needs just the head dimension and its padded width. The other two packs also
    // need the number of key columns, which the shape does not give.
    if (is(kernels::kAttentionPackQueryF16)) return build;
    // A key or value pack fills its whole key block buffer, the output.
    const auto block = block_rows(output, padded16(second));
    if (!block) return std::unexpected(block.error());
    set(ke::kAttentionKeyBlockColumns, *block);
    return build;
  }
  // The block steps: the key columns of the weight buffer (a softmax's output, a merge's second
  // input) from its size; a softmax's head dimension from its metadata.
  const Allocation* weights = softmax ? &output : inputs.size() == 2 ? inputs[1] : nullptr;
  // A merge with any number of inputs other than two ends here, since its weights are expected as
  // the second of exactly two.
  if (weights == nullptr) return std::unexpected(std::string("has no weight buffer"));
  // The first size of the shape serves as the row count of the weight buffer, so a shape that
  // disagrees with the buffer either fails here or gives a different column count.
  const auto columns = weight_columns(*weights, first);
  if (!columns) return std::unexpected(columns.error());
  set(ke::kAttentionKeyBlockColumns, *columns);
  if (!softmax) {
    set(ke::kAttentionHeadDimension, second);
    set(ke::kAttentionPaddedHeadDimension, padded16(second));
    return build;
  }
  // A softmax reads its second size as key rows, so one without that parameter cannot be described
  // and is refused.
  if (!ke::key_rows_parameter(operation)) {
    return std::unexpected(fmt::format("no reference effect for {}", operation));
  }
  const auto d = metadata_number(command, "head_dimension");
  if (!d) return std::unexpected(d.error());
  set(ke::kAttentionHeadDimension, *d);
  return build;
}

std::vector<std::string> ScheduleSimulator::run() {
  std::vector<std::string> problems;
  // Without variants no sized command could be built, so the run ends here with this one message
  // and memory stays as it was.
  const auto variants = variant_rows(schedule_);
  if (!variants) return {variants.error()};
  const Locations locations(schedule_.allocations);
  for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
    if (const ExchangePhase* exchange = schedule_.phases[p].as_exchange()) {
      // The bytes of a transfer, held back until all transfers of the phase have read theirs.
      // Every source is thus seen as it was before the phase, even where a landing buffer reuses
      // the bytes of another transfer's source.
      struct Pending {
        std::uint16_t tile;
        std::uint32_t address;
        std::vector<std::uint8_t> bytes;
      };
      std::vector<Pending> writes;
      for (const Transfer& t : exchange->transfers) {
        const Allocation* source = locations.transfer_source(t.tensor, t.source_tile, p);
        const Allocation* landing = locations.landing(t.tensor, t.destination_tile, p);
        if (source == nullptr || landing == nullptr) {
          problems.push_back(fmt::format("phase {}: tensor {} has no {} on tile {}", p, t.tensor,
                                         source == nullptr ? "source" : "landing buffer",
                                         source == nullptr ? t.source_tile : t.destination_tile));
          continue;
        }
        // Tested before anything is read, so a transfer never copies bytes from beyond its source
        // or over what follows its landing buffer. It is dropped whole, not shortened.
        if (t.bytes > source->size || t.bytes > landing->size) {
          problems.push_back(fmt::format(
              "phase {}: transfer of {} bytes of tensor {} from tile {} to tile {} exceeds its "
              "{}-byte source or {}-byte landing buffer",
              p, t.bytes, t.tensor, t.source_tile, t.destination_tile, source->size,
              landing->size));
          continue;
        }
        writes.push_back(
            {t.destination_tile, landing->address, read(t.source_tile, source->address, t.bytes)});
      }
      // Applied in the order of the transfers, so where two landing ranges share bytes the later
      // transfer's are kept.
      for (const Pending& w : writes) write(w.tile, w.address, w.bytes);
      continue;
    }
    // Commands run one by one straight on the tile memory, so a command sees what earlier ones of
    // the same phase wrote on its tile.
    for (const KernelCommand& c : schedule_.phases[p].as_compute()->commands) {
      const Allocation* output = locations.home(c.output, c.tile);
      std::vector<const Allocation*> inputs;
      for (const TensorId input : c.inputs) {
        inputs.push_back(locations.compute_input(input, c.tile, p));
      }
      // Must come before the build and the call, which both dereference the operands.
      if (output == nullptr || std::ranges::find(inputs, nullptr) != inputs.end()) {
        problems.push_back(fmt::format("phase {}: {} on tile {} has an operand without a home", p,
                                       c.specialization.operation, c.tile));
        continue;
      }
      const std::string_view operation = c.specialization.operation.str();
      const auto report = [&](std::string_view text) {
        problems.push_back(fmt::format("phase {}: {} on tile {}: {}", p, operation, c.tile, text));
      };
      // Built before the operand and argument counts are tested, so a command with several faults
      // reports the one from its build.
      auto build = command_kernel_build(c, *output, inputs, *variants);
      if (!build) {
        report(build.error());
        continue;
      }
      // The kernel call convention: two input registers and at most five argument registers.
      if (inputs.size() != 2) {
        report(fmt::format("has {} inputs; a kernel call takes two", inputs.size()));
        continue;
      }
      // Keeps the copy into the call's argument registers below within bounds; registers the
      // command does not fill keep their initial value.
      if (c.arguments.size() > 5) {
        report(
            fmt::format("has {} arguments; a kernel call takes at most five", c.arguments.size()));
        continue;
      }
      ke::KernelCall call{.output = output->address,
                          .inputs = {inputs[0]->address, inputs[1]->address},
                          .arguments = {}};
      std::ranges::copy(c.arguments, call.arguments.begin());
      // The order matters: the output comes first because writes are checked against entry 0. The
      // last entry stays null, and matches no access, except for the layer norm.
      CallMemory memory{*this, c.tile, {output, inputs[0], inputs[1], nullptr}, {}};
      if (operation == kernels::kLayerNormAffineF16) {
        // This kernel also reads the row that follows its second input, which the command does not
        // name. That row has to be found among the allocations, or the reads from it would be
        // reported as outside the operands.
        memory.readable[3] = locations.behind(*inputs[1], p);
        if (memory.readable[3] == nullptr) {
          report(fmt::format("finds nothing behind tensor {} at 0x{:x}", inputs[1]->tensor,
                             inputs[1]->end_saturating()));
          continue;
        }
      }
      const auto done = ke::run_kernel(
          *build, call, {.context = &memory, .read = CallMemory::read, .write = CallMemory::write});
      // Reported whether or not the kernel succeeded, since the accessors answer true even for an
      // access they refuse and the kernel itself does not learn of it.
      for (const std::string& refusal : memory.refusals) report(refusal);
      // The kernel's own errors name its operation.
      if (!done) problems.push_back(fmt::format("phase {}: tile {}: {}", p, c.tile, done.error()));
    }
  }
  return problems;
}

}  // namespace nuv_compiler::testing
