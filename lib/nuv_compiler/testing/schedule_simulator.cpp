#include "nuv_compiler/testing/schedule_simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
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
  std::vector<float> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, &bytes[2 * i], 2);
    values[i] = nuv_platform::f16_bits_to_f32(bits);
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
    for (const Allocation& a : allocations) groups_[key(a.tensor, a.tile)].push_back(&a);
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

 private:
  static std::uint64_t key(TensorId tensor, std::uint16_t tile) {
    return (static_cast<std::uint64_t>(tensor) << 16) | tile;
  }
  std::unordered_map<std::uint64_t, std::vector<const Allocation*>> groups_;
};

enum class Element : std::uint8_t { F16, F32 };

std::uint32_t element_bytes(Element element) {
  return element == Element::F16 ? 2 : 4;
}

// One command being simulated: its resolved operands and bounds-checked access to them.
class Kernel {
 public:
  Kernel(ScheduleSimulator& memory, std::vector<std::string>& problems, PhaseIndex phase,
         const KernelCommand& command, const Allocation& output,
         std::vector<const Allocation*> inputs)
      : command(command),
        output(output),
        inputs(std::move(inputs)),
        memory_(memory),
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

  std::vector<float> read_values(const Allocation& operand, Element element, std::size_t count) {
    const auto bytes = read(operand, 0, std::uint64_t{count} * element_bytes(element));
    return element == Element::F16 ? f16_values(bytes) : f32_values(bytes);
  }
  void write_values(const Allocation& operand, Element element, std::span<const float> values) {
    write(operand, 0, element == Element::F16 ? f16_bytes(values) : f32_bytes(values));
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
  std::vector<float> values(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    values[i] = std::ldexp(f143_to_f32(bytes[i]), scale);
  }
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

using Effect = void (*)(Kernel&);

// The effect of an operation; none for an operation the simulator does not know.
Effect effect_of(std::string_view operation) {
  if (operation == "copy_u64") return copy_u64;
  if (operation.starts_with("gemm_")) return gemm;
  if (operation == "expand_f8_f143_to_f16") return expand_f8_f143;
  if (operation == "add_bias_f16_c16") return add_bias_f16_c16;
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
      Kernel kernel(*this, problems, p, c, *output, std::move(inputs));
      effect(kernel);
    }
  }
  return problems;
}

}  // namespace nuv_compiler::testing
