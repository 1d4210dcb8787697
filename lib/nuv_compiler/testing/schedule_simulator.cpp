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

#include "platform/half.hpp"

namespace nuv_compiler::testing {

float f143_to_f32(std::uint8_t bits) {
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 0x7;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
  return (bits & 0x80) != 0 ? -magnitude : magnitude;
}

namespace {

// The slot of column j (0..15) of a 16-column group: columns pair up as (0, 1), (2, 3), ...;
// pairs 0..3 take the even slot pairs and pairs 4..7 the odd ones.
std::size_t interleaved_slot(std::size_t column) {
  const std::size_t pair = column / 2;
  return 4 * (pair % 4) + 2 * (pair / 4) + column % 2;
}

}  // namespace

std::size_t block_element_index(BlockOrder order, std::size_t rows, std::size_t columns,
                                std::size_t row, std::size_t column) {
  const std::size_t panel_base = (column / 16) * rows * 16;
  switch (order) {
    case BlockOrder::RowMajor:
      return row * columns + column;
    case BlockOrder::A16:
      return panel_base + row * 16 + column % 16;
    case BlockOrder::C16:
      return panel_base + row * 16 + interleaved_slot(column % 16);
    case BlockOrder::B16x16: {
      const std::size_t micro = (column / 16) * (rows / 16) + row / 16;
      return micro * 256 + interleaved_slot(column % 16) * 16 + row % 16;
    }
  }
  return 0;
}

ScheduleSimulator::Page& ScheduleSimulator::page(std::uint16_t tile, std::uint32_t page_index) {
  Page& page = pages_[(std::uint64_t{tile} << 32) | page_index];
  if (page.empty()) {
    page.resize(kPage);
    for (std::uint32_t i = 1; i < kPage; i += 2) page[i] = 0x7E;
  }
  return page;
}

void ScheduleSimulator::write(std::uint16_t tile, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  std::uint64_t at = address;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto offset = static_cast<std::uint32_t>(at % kPage);
    const std::size_t run = std::min<std::size_t>(kPage - offset, bytes.size() - done);
    std::memcpy(&page(tile, static_cast<std::uint32_t>(at / kPage))[offset], &bytes[done], run);
    done += run;
    at += run;
  }
}

std::vector<std::uint8_t> ScheduleSimulator::read(std::uint16_t tile, std::uint32_t address,
                                                  std::uint32_t size) const {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t at = address;
  std::size_t done = 0;
  while (done < size) {
    const auto offset = static_cast<std::uint32_t>(at % kPage);
    const std::size_t run = std::min<std::size_t>(kPage - offset, size - done);
    const auto page = pages_.find((std::uint64_t{tile} << 32) | (at / kPage));
    if (page != pages_.end()) {
      std::memcpy(&bytes[done], &page->second[offset], run);
    } else {
      for (std::size_t i = 0; i < run; ++i) bytes[done + i] = (at + i) % 2 == 1 ? 0x7E : 0x00;
    }
    done += run;
    at += run;
  }
  return bytes;
}

namespace {

std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = nuv_platform::f32_to_f16_bits(values[i]);
    std::memcpy(&bytes[2 * i], &bits, 2);
  }
  return bytes;
}

std::vector<float> f16_values(std::span<const std::uint8_t> bytes) {
  // Every half once, so that whole layers decode at table speed.
  static const std::vector<float> decoded = [] {
    std::vector<float> table(65536);
    for (std::size_t bits = 0; bits < table.size(); ++bits) {
      table[bits] = nuv_platform::f16_bits_to_f32(static_cast<std::uint16_t>(bits));
    }
    return table;
  }();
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
    return (static_cast<std::uint64_t>(tensor) << 16) | tile;
  }
  static std::uint64_t place(std::uint16_t tile, std::uint32_t address) {
    return (std::uint64_t{tile} << 32) | address;
  }
  std::unordered_map<std::uint64_t, std::vector<const Allocation*>> groups_;
  std::unordered_map<std::uint64_t, std::vector<const Allocation*>> starts_;
};

enum class Element : std::uint8_t { F16, F32 };

std::uint32_t element_bytes(Element element) {
  return element == Element::F16 ? 2 : 4;
}

// One command being simulated: its resolved operands and bounds-checked access to them.
class Kernel {
 public:
  Kernel(ScheduleSimulator& memory, const Locations& locations, std::vector<std::string>& problems,
         PhaseIndex phase, const KernelCommand& command, const Allocation& output,
         std::vector<const Allocation*> inputs)
      : command(command),
        output(output),
        inputs(std::move(inputs)),
        memory_(memory),
        locations_(locations),
        problems_(problems),
        phase_(phase) {}

  const KernelCommand& command;
  const Allocation& output;
  const std::vector<const Allocation*> inputs;

  const std::string& operation() const { return command.specialization.operation; }

  void fail(std::string_view text) {
    problems_.push_back(
        fmt::format("phase {}: {} on tile {}: {}", phase_, operation(), command.tile, text));
  }

  // The shape entries the effect needs, or none (and a problem) when they are missing.
  std::optional<std::vector<std::size_t>> shape(std::size_t count) {
    if (command.specialization.shape.size() != count) {
      fail(fmt::format("expects a shape of {} sizes", count));
      return std::nullopt;
    }
    const auto& shape = command.specialization.shape;
    return std::vector<std::size_t>(shape.begin(), shape.end());
  }
  std::optional<std::uint32_t> argument(std::size_t index) {
    if (index >= command.arguments.size()) {
      fail(fmt::format("lacks argument {}", index));
      return std::nullopt;
    }
    return command.arguments[index];
  }
  // A decimal metadata entry, or none (and a problem) when it is missing or not a number.
  std::optional<std::size_t> metadata_number(const std::string& key) {
    const auto found = command.metadata.find(key);
    std::size_t value = 0;
    if (found != command.metadata.end()) {
      const std::string_view text = found->second;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc{} && end == text.data() + text.size()) return value;
    }
    fail(fmt::format("lacks the number \"{}\" in its metadata", key));
    return std::nullopt;
  }
  // The operand a kernel reaches right behind another one (see Locations::behind), or none (and a
  // problem).
  const Allocation* behind(const Allocation& operand) {
    const Allocation* found = locations_.behind(operand, phase_);
    if (found == nullptr) {
      fail(fmt::format("finds nothing behind tensor {} at 0x{:x}", operand.tensor,
                       operand.end_saturating()));
    }
    return found;
  }

  std::vector<std::uint8_t> read(const Allocation& operand, std::uint64_t offset,
                                 std::uint64_t size) {
    inside(operand, offset, size, "reads");
    return memory_.read(command.tile, operand.address + static_cast<std::uint32_t>(offset),
                        static_cast<std::uint32_t>(size));
  }
  void write(const Allocation& operand, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!inside(operand, offset, bytes.size(), "writes")) return;
    memory_.write(command.tile, operand.address + static_cast<std::uint32_t>(offset), bytes);
  }

  // `count` values from byte `offset` of the operand, and back.
  std::vector<float> read_values(const Allocation& operand, Element element, std::size_t count,
                                 std::uint64_t offset = 0) {
    const auto bytes = read(operand, offset, std::uint64_t{count} * element_bytes(element));
    return element == Element::F16 ? f16_values(bytes) : f32_values(bytes);
  }
  void write_values(const Allocation& operand, Element element, std::span<const float> values,
                    std::uint64_t offset = 0) {
    write(operand, offset, element == Element::F16 ? f16_bytes(values) : f32_bytes(values));
  }

  // A rows x columns block stored in `order`, as row-major values, and back.
  std::vector<float> read_block(const Allocation& operand, Element element, BlockOrder order,
                                std::size_t rows, std::size_t columns) {
    const auto ordered = read_values(operand, element, rows * columns);
    return from_block_order<float>(order, rows, columns, ordered);
  }
  void write_block(const Allocation& operand, Element element, BlockOrder order, std::size_t rows,
                   std::size_t columns, std::span<const float> row_major) {
    write_values(operand, element, to_block_order(order, rows, columns, row_major));
  }

 private:
  bool inside(const Allocation& operand, std::uint64_t offset, std::uint64_t size,
              std::string_view access) {
    if (offset <= operand.size && size <= operand.size - offset) return true;
    fail(fmt::format("{} bytes {}..{} of tensor {}, outside its {}-byte allocation at 0x{:x}",
                     access, offset, offset + size, operand.tensor, operand.size, operand.address));
    return false;
  }

  ScheduleSimulator& memory_;
  const Locations& locations_;
  std::vector<std::string>& problems_;
  PhaseIndex phase_;
};

void copy_u64(Kernel& k) {
  const auto units = k.argument(0);
  if (!units || k.inputs.empty()) return;
  k.write(k.output, 0, k.read(*k.inputs[0], 0, std::uint64_t{*units} * 8));
}

void gemm(Kernel& k) {
  const auto shape = k.shape(3);
  if (!shape || k.inputs.size() != 2) return;
  const std::size_t rows = (*shape)[0], inner = (*shape)[1], columns = (*shape)[2];
  const bool f32 = k.operation().starts_with("gemm_f32");
  const Element element = f32 ? Element::F32 : Element::F16;
  const auto order = [&](BlockOrder f16_order) { return f32 ? BlockOrder::RowMajor : f16_order; };
  const auto left = k.read_block(*k.inputs[0], element, order(BlockOrder::A16), rows, inner);
  const auto right = k.read_block(*k.inputs[1], element, order(BlockOrder::B16x16), inner, columns);
  std::vector<float> out =
      k.operation().find("_init_") != std::string::npos
          ? std::vector<float>(rows * columns, 0.0f)
          : k.read_block(k.output, element, order(BlockOrder::C16), rows, columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < inner; ++i) {
      const float l = left[r * inner + i];
      for (std::size_t c = 0; c < columns; ++c) out[r * columns + c] += l * right[i * columns + c];
    }
  }
  k.write_block(k.output, element, order(BlockOrder::C16), rows, columns, out);
}

void expand_f8_f143(Kernel& k) {
  const auto count = k.argument(0);
  const auto scale_word = k.argument(1);
  if (!count || !scale_word || k.inputs.empty()) return;
  const auto bytes = k.read(*k.inputs[0], 0, *count);
  const int scale = static_cast<std::int8_t>(*scale_word & 0xFF);
  float decoded[256];
  for (int code = 0; code < 256; ++code) {
    decoded[code] = std::ldexp(f143_to_f32(static_cast<std::uint8_t>(code)), scale);
  }
  std::vector<float> values(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) values[i] = decoded[bytes[i]];
  k.write_values(k.output, Element::F16, values);
}

void add_bias_f16_c16(Kernel& k) {
  const auto shape = k.shape(2);
  if (!shape || k.inputs.size() != 2) return;
  const std::size_t rows = (*shape)[0], columns = (*shape)[1];
  auto block = k.read_values(*k.inputs[0], Element::F16, rows * columns);
  const auto bias = k.read_values(*k.inputs[1], Element::F16, columns);
  // Both hold their columns in the same slots, so slot i of a panel row takes bias slot i.
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] += bias[(i / (rows * 16)) * 16 + i % 16];
  }
  k.write_values(k.output, Element::F16, block);
}

// The head dimension padded to whole 16-column panels, as the attention buffers hold it.
std::size_t padded16(std::size_t columns) {
  return (columns + 15) / 16 * 16;
}

void relayout_f16_c16_to_a16(Kernel& k) {
  const auto shape = k.shape(2);
  if (!shape || k.inputs.empty()) return;
  const std::size_t rows = (*shape)[0], columns = (*shape)[1];
  const auto block = k.read_block(*k.inputs[0], Element::F16, BlockOrder::C16, rows, columns);
  k.write_block(k.output, Element::F16, BlockOrder::A16, rows, columns, block);
}

void gelu_f16_c16_to_a16(Kernel& k) {
  const auto shape = k.shape(2);
  if (!shape || k.inputs.empty()) return;
  const std::size_t rows = (*shape)[0], columns = (*shape)[1];
  auto block = k.read_block(*k.inputs[0], Element::F16, BlockOrder::C16, rows, columns);
  const float scale = std::sqrt(2.0f / std::numbers::pi_v<float>);
  for (float& x : block) x = 0.5f * x * (1.0f + std::tanh(scale * (x + 0.044715f * x * x * x)));
  k.write_block(k.output, Element::F16, BlockOrder::A16, rows, columns, block);
}

void add_f16(Kernel& k) {
  const auto units = k.argument(0);
  if (!units || k.inputs.size() != 2) return;
  const std::size_t count = std::size_t{*units} * 2;
  auto sum = k.read_values(*k.inputs[0], Element::F16, count);
  const auto addend = k.read_values(*k.inputs[1], Element::F16, count);
  for (std::size_t i = 0; i < count; ++i) sum[i] += addend[i];
  k.write_values(k.output, Element::F16, sum);
}

void layer_norm_affine_f16(Kernel& k) {
  const auto shape = k.shape(2);
  const auto epsilon_q30 = k.argument(2);
  if (!shape || !epsilon_q30 || k.inputs.size() != 2) return;
  const std::size_t rows = (*shape)[0], columns = (*shape)[1];
  const Allocation* beta_operand = k.behind(*k.inputs[1]);
  if (beta_operand == nullptr) return;
  const auto gamma = k.read_values(*k.inputs[1], Element::F16, columns);
  const auto beta = k.read_values(*beta_operand, Element::F16, columns);
  const float epsilon = std::ldexp(static_cast<float>(*epsilon_q30), -30);
  auto x = k.read_block(*k.inputs[0], Element::F16, BlockOrder::A16, rows, columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<float> row(&x[r * columns], columns);
    float mean = 0.0f;
    for (const float v : row) mean += v;
    mean /= static_cast<float>(columns);
    float variance = 0.0f;
    for (const float v : row) variance += (v - mean) * (v - mean);
    variance /= static_cast<float>(columns);
    const float inverse = 1.0f / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c)
      row[c] = (row[c] - mean) * inverse * gamma[c] + beta[c];
  }
  k.write_block(k.output, Element::F16, BlockOrder::A16, rows, columns, x);
}

void attention_pack(Kernel& k) {
  const auto shape = k.shape(2);
  const auto run_columns = k.argument(1);
  const auto offset = k.argument(2);
  if (!shape || !run_columns || !offset || k.inputs.empty()) return;
  const std::size_t rows = (*shape)[0], d = (*shape)[1], padded = padded16(d);
  if (*offset + d > *run_columns) return k.fail("cuts columns past its panel run");
  const auto run = k.read_block(*k.inputs[0], Element::F16, BlockOrder::A16, rows, *run_columns);
  std::vector<float> packed(rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < d; ++c)
      packed[r * padded + c] = run[r * *run_columns + *offset + c];
  }
  k.write_values(k.output, Element::F16, packed);
}

void attention_qk(Kernel& k) {
  const auto shape = k.shape(3);
  if (!shape || k.inputs.size() != 2) return;
  const std::size_t rows = (*shape)[0], padded = (*shape)[1], keys = (*shape)[2];
  const auto query = k.read_values(*k.inputs[0], Element::F16, rows * padded);
  const auto key = k.read_values(*k.inputs[1], Element::F16, keys * padded);
  std::vector<float> scores(rows * keys, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < keys; ++j) {
      for (std::size_t c = 0; c < padded; ++c) {
        scores[r * keys + j] += query[r * padded + c] * key[j * padded + c];
      }
    }
  }
  k.write_values(k.output, Element::F16, scores);
}

// The key columns of a weight buffer of `rows` rows: its FP16 weights fill what the rows' FP32
// (m, l) pairs leave.
std::optional<std::size_t> weight_columns(Kernel& k, const Allocation& weights, std::size_t rows) {
  const std::size_t pairs = rows * 8;
  if (rows == 0 || weights.size < pairs || (weights.size - pairs) % (rows * 2) != 0) {
    k.fail(fmt::format("cannot hold {} rows of weights and pairs in {} bytes", rows, weights.size));
    return std::nullopt;
  }
  return (weights.size - pairs) / (rows * 2);
}

void attention_softmax(Kernel& k) {
  const auto shape = k.shape(2);
  const auto d = k.metadata_number("head_dimension");
  if (!shape || !d || k.inputs.empty()) return;
  const std::size_t rows = (*shape)[0], keys = (*shape)[1];
  const auto columns = weight_columns(k, k.output, rows);
  if (!columns) return;
  if (keys > *columns) return k.fail("has more keys than key columns");
  const auto scores = k.read_values(*k.inputs[0], Element::F16, rows * *columns);
  const float scale = 1.0f / std::sqrt(static_cast<float>(*d));
  std::vector<float> weights(rows * *columns, 0.0f);
  std::vector<float> pairs(rows * 2);
  for (std::size_t r = 0; r < rows; ++r) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < keys; ++j) m = std::max(m, scores[r * *columns + j] * scale);
    float l = 0.0f;
    for (std::size_t j = 0; j < keys; ++j) {
      const float w = nuv_platform::f16_bits_to_f32(
          nuv_platform::f32_to_f16_bits(std::exp(scores[r * *columns + j] * scale - m)));
      weights[r * *columns + j] = w;
      l += w;
    }
    pairs[2 * r] = m;
    pairs[2 * r + 1] = l;
  }
  k.write_values(k.output, Element::F16, weights);
  k.write_values(k.output, Element::F32, pairs, rows * *columns * 2);
}

void attention_pv(Kernel& k) {
  const auto shape = k.shape(3);
  const auto keys = k.metadata_number("key_rows");
  if (!shape || !keys || k.inputs.size() != 2) return;
  const std::size_t rows = (*shape)[0], columns = (*shape)[1], padded = (*shape)[2];
  if (*keys > columns) return k.fail("has more keys than key columns");
  const auto weights = k.read_values(*k.inputs[0], Element::F16, rows * columns);
  const auto value = k.read_values(*k.inputs[1], Element::F16, *keys * padded);
  std::vector<float> out(rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < *keys; ++j) {
      const float w = weights[r * columns + j];
      for (std::size_t c = 0; c < padded; ++c) out[r * padded + c] += w * value[j * padded + c];
    }
  }
  k.write_values(k.output, Element::F16, out);
}

void attention_merge(Kernel& k) {
  const auto shape = k.shape(2);
  if (!shape || k.inputs.size() != 2) return;
  const std::size_t rows = (*shape)[0], d = (*shape)[1], padded = padded16(d);
  const std::string& operation = k.operation();
  const bool first = operation.find("_query_initial_") != std::string::npos ||
                     operation.find("_query_single_") != std::string::npos;
  if (!first && operation.find("_query_middle_") == std::string::npos &&
      operation.find("_query_final_") == std::string::npos) {
    return k.fail("names no merge role");
  }
  const auto block = k.read_values(*k.inputs[0], Element::F16, rows * padded);
  const Allocation& weights = *k.inputs[1];
  if (weights.size < rows * 8) return k.fail("has a weight buffer without its pairs");
  const auto pairs = k.read_values(weights, Element::F32, rows * 2, weights.size - rows * 8);
  std::vector<float> acc =
      first ? std::vector<float>(rows * d, 0.0f) : k.read_values(k.output, Element::F32, rows * d);
  std::vector<float> totals =
      first ? std::vector<float>(rows * 2, 0.0f)
            : k.read_values(k.output, Element::F32, rows * 2, std::uint64_t{rows} * d * 4);
  for (std::size_t r = 0; r < rows; ++r) {
    const float m = pairs[2 * r], l = pairs[2 * r + 1];
    float keep = 0.0f, take = 1.0f, maximum = m;
    if (!first) {
      maximum = std::max(totals[2 * r], m);
      keep = std::exp(totals[2 * r] - maximum);
      take = std::exp(m - maximum);
    }
    for (std::size_t c = 0; c < d; ++c) {
      acc[r * d + c] = acc[r * d + c] * keep + block[r * padded + c] * take;
    }
    totals[2 * r] = maximum;
    totals[2 * r + 1] = totals[2 * r + 1] * keep + l * take;
  }
  k.write_values(k.output, Element::F32, acc);
  k.write_values(k.output, Element::F32, totals, std::uint64_t{rows} * d * 4);
}

void attention_f32_to_f16(Kernel& k) {
  const auto shape = k.shape(2);
  if (!shape || k.inputs.empty()) return;
  const std::size_t rows = (*shape)[0], d = (*shape)[1];
  auto acc = k.read_values(*k.inputs[0], Element::F32, rows * d);
  const auto totals =
      k.read_values(*k.inputs[0], Element::F32, rows * 2, std::uint64_t{rows} * d * 4);
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] /= totals[2 * (i / d) + 1];
  k.write_values(k.output, Element::F16, acc);
}

void attention_unpack_head(Kernel& k) {
  const auto shape = k.shape(2);
  const auto first_column = k.argument(1);
  if (!shape || !first_column || k.inputs.empty()) return;
  const std::size_t rows = (*shape)[0], d = (*shape)[1];
  const auto head = k.read_values(*k.inputs[0], Element::F16, rows * d);
  // Row by row, one run per 16-column panel the head's columns touch.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < d;) {
      const std::size_t column = *first_column + c;
      const std::size_t run = std::min(d - c, 16 - column % 16);
      const std::size_t element = (column / 16) * rows * 16 + r * 16 + column % 16;
      k.write_values(k.output, Element::F16, std::span(&head[r * d + c], run), element * 2);
      c += run;
    }
  }
}

using Effect = void (*)(Kernel&);

// The effect of an operation; none for an operation the simulator does not know.
Effect effect_of(std::string_view operation) {
  if (operation == "copy_u64") return copy_u64;
  if (operation.starts_with("gemm_")) return gemm;
  if (operation == "expand_f8_f143_to_f16") return expand_f8_f143;
  if (operation == "add_bias_f16_c16") return add_bias_f16_c16;
  if (operation == "relayout_f16_c16_to_a16") return relayout_f16_c16_to_a16;
  if (operation == "gelu_f16_c16_to_a16") return gelu_f16_c16_to_a16;
  if (operation == "add_f16") return add_f16;
  if (operation == "layer_norm_affine_f16") return layer_norm_affine_f16;
  if (operation == "attention_pack_query_f16" || operation == "attention_pack_key_f16" ||
      operation == "attention_pack_value_f16") {
    return attention_pack;
  }
  if (operation.starts_with("attention_qk_init_")) return attention_qk;
  if (operation.starts_with("attention_softmax_")) return attention_softmax;
  if (operation.starts_with("attention_pv_init_")) return attention_pv;
  if (operation.starts_with("attention_merge_")) return attention_merge;
  if (operation == "attention_f32_to_f16") return attention_f32_to_f16;
  if (operation == "attention_unpack_head_f16") return attention_unpack_head;
  return nullptr;
}

}  // namespace

std::vector<std::string> ScheduleSimulator::run() {
  std::vector<std::string> problems;
  const Locations locations(schedule_.allocations);
  for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
    if (const ExchangePhase* exchange = schedule_.phases[p].as_exchange()) {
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
      for (const Pending& w : writes) write(w.tile, w.address, w.bytes);
      continue;
    }
    for (const KernelCommand& c : schedule_.phases[p].as_compute()->commands) {
      const Allocation* output = locations.home(c.output, c.tile);
      std::vector<const Allocation*> inputs;
      for (const TensorId input : c.inputs) {
        inputs.push_back(locations.compute_input(input, c.tile, p));
      }
      if (output == nullptr || std::ranges::find(inputs, nullptr) != inputs.end()) {
        problems.push_back(fmt::format("phase {}: {} on tile {} has an operand without a home", p,
                                       c.specialization.operation, c.tile));
        continue;
      }
      const Effect effect = effect_of(c.specialization.operation);
      if (effect == nullptr) {
        problems.push_back(
            fmt::format("phase {}: no reference effect for {}", p, c.specialization.operation));
        continue;
      }
      Kernel kernel(*this, locations, problems, p, c, *output, std::move(inputs));
      effect(kernel);
    }
  }
  return problems;
}

}  // namespace nuv_compiler::testing
