/*
 * Executes a schedule's phases in order against byte-addressed tile memory and gathers problems as
 * text instead of stopping at the first. A caller seeds memory through the write methods, calls
 * run(), then reads results back with the matching read methods. Those typed accessors convert to
 * bytes and pass through write() and read(), the two routes into the shared page map. Memory
 * outlives a run, so a second run() starts from what the first one left behind.
 */
#include "schedule_simulator.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "nuv_compiler/memory_search.hpp"
#include "platform/half.hpp"

namespace nuv_compiler::testing {

// The exponent field is 0 for subnormals, which count in steps of 2^-10. Otherwise the value is (1
// + mantissa/8) * 2^(exponent - 8): 0x41 has exponent 8 and mantissa 1, giving 1.125.
float f143_to_f32(std::uint8_t bits) {
  // Must come before the decoding below, which would turn this pattern into negative zero.
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 0x7;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
  return (bits & 0x80) != 0 ? -magnitude : magnitude;
}

// Gives a writable byte, creating its page on demand. Address 0x40010 falls in page 0x40 at offset
// 0x10; the tile sits in the key's upper 32 bits, so equal addresses on different tiles never
// share a page.
std::uint8_t* ScheduleSimulator::byte(std::uint16_t tile, std::uint32_t address) {
  const std::uint64_t key = (std::uint64_t{tile} << 32) | (address / kPage);
  auto& page = pages_[key];
  // A page just inserted by the lookup is an empty vector; resizing fills it with zeros.
  if (page.empty()) page.resize(kPage);
  return &page[address % kPage];
}

void ScheduleSimulator::write(std::uint16_t tile, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  // Each byte looks up its own page, so a span may cross page borders.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    *byte(tile, address + static_cast<std::uint32_t>(i)) = bytes[i];
  }
}

std::vector<std::uint8_t> ScheduleSimulator::read(std::uint16_t tile, std::uint32_t address,
                                                  std::uint32_t size) const {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t at = address + i;
    // Uses find rather than operator[], so reading creates no page and the method can stay const.
    const auto page = pages_.find((std::uint64_t{tile} << 32) | (at / kPage));
    bytes[i] = page == pages_.end() ? 0 : page->second[at % kPage];
  }
  return bytes;
}

void ScheduleSimulator::write_f16(std::uint16_t tile, std::uint32_t address,
                                  std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each value is narrowed to half precision here, so reading it back may give a rounded number.
    const std::uint16_t bits = nuv_platform::f32_to_f16_bits(values[i]);
    std::memcpy(&bytes[2 * i], &bits, 2);
  }
  write(tile, address, bytes);
}

std::vector<float> ScheduleSimulator::read_f16(std::uint16_t tile, std::uint32_t address,
                                               std::size_t count) const {
  const auto bytes = read(tile, address, static_cast<std::uint32_t>(count * 2));
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, &bytes[2 * i], 2);
    values[i] = nuv_platform::f16_bits_to_f32(bits);
  }
  return values;
}

void ScheduleSimulator::write_f32(std::uint16_t tile, std::uint32_t address,
                                  std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  write(tile, address, bytes);
}

std::vector<float> ScheduleSimulator::read_f32(std::uint16_t tile, std::uint32_t address,
                                               std::size_t count) const {
  const auto bytes = read(tile, address, static_cast<std::uint32_t>(count * 4));
  std::vector<float> values(count);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

std::vector<std::string> ScheduleSimulator::run() {
  std::vector<std::string> problems;
  // Built once for the whole run, since no phase changes the allocations.
  const AllocationIndex index(schedule_.allocations);
  for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
    if (const ExchangePhase* exchange = schedule_.phases[p].as_exchange()) {
      struct Pending {
        std::uint16_t tile;
        std::uint32_t address;
        std::vector<std::uint8_t> bytes;
      };
      std::vector<Pending> writes;
      for (const Transfer& t : exchange->transfers) {
        std::optional<std::uint32_t> source;
        for (const Allocation* a : index.at(t.tensor, t.source_tile)) {
          // A staged copy counts only if an earlier phase filled it and it is still live: one
          // staged in phase 1 and live over [1, 4) serves phases 2 and 3. Staging of phase p
          // itself is a landing buffer whose bytes have not arrived yet.
          if (a->kind.is_staging() && a->kind.phase < p && a->live_from <= p && p < a->live_until) {
            source = a->address;
            break;
          }
        }
        if (!source) {
          auto home = index.home_address(t.tensor, t.source_tile);
          if (!home) {
            problems.push_back(fmt::format("phase {}: {}", p, home.error().message()));
            // Drops just this transfer; the others still run, so one run can report several
            // problems.
            continue;
          }
          source = *home;
        }
        std::optional<std::uint32_t> landing;
        for (const Allocation* a : index.at(t.tensor, t.destination_tile)) {
          if (a->kind == AllocationKind::exchange_staging(p)) {
            landing = a->address;
            break;
          }
        }
        if (!landing) {
          problems.push_back(fmt::format("phase {}: tensor {} has no landing buffer on tile {}", p,
                                         t.tensor, t.destination_tile));
          continue;
        }
        // The source bytes are copied out now and stored after the loop, so a landing buffer that
        // overlaps another transfer's source cannot alter what that transfer sends.
        writes.push_back({t.destination_tile, *landing, read(t.source_tile, *source, t.bytes)});
      }
      for (const Pending& w : writes) write(w.tile, w.address, w.bytes);
      continue;
    }
    const ComputePhase& compute = *schedule_.phases[p].as_compute();
    for (const KernelCommand& c : compute.commands) {
      const auto output = index.home_address(c.output, c.tile);
      if (!output) {
        problems.push_back(fmt::format("phase {}: {}", p, output.error().message()));
        continue;
      }
      std::vector<std::uint32_t> inputs;
      for (const TensorId input : c.inputs) {
        auto address = index.compute_input_address(input, c.tile, p);
        if (!address) {
          problems.push_back(fmt::format("phase {}: {}", p, address.error().message()));
          break;
        }
        inputs.push_back(*address);
      }
      // A shorter list means an operand failed to resolve. The problem is already recorded, so the
      // command is skipped and its output stays untouched.
      if (inputs.size() != c.inputs.size()) continue;
      const std::string& op = c.specialization.operation;
      const auto& shape = c.specialization.shape;
      if (op == "copy_u64" && !c.arguments.empty() && !inputs.empty()) {
        write(c.tile, *output, read(c.tile, inputs[0], c.arguments[0] * 8));
      } else if (op.starts_with("gemm_") && shape.size() == 3 && inputs.size() == 2) {
        const bool f32 = op.starts_with("gemm_f32");
        const std::size_t rows = shape[0], inner = shape[1], columns = shape[2];
        const auto read_values = [&](std::uint32_t address, std::size_t count) {
          return f32 ? read_f32(c.tile, address, count) : read_f16(c.tile, address, count);
        };
        const auto left = read_values(inputs[0], rows * inner);
        const auto right = read_values(inputs[1], inner * columns);
        // Without "_init_" in the name, the sums start from what the output already holds, so an
        // earlier command must have set it.
        std::vector<float> out = op.find("_init_") != std::string::npos
                                     ? std::vector<float>(rows * columns, 0.0f)
                                     : read_values(*output, rows * columns);
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t k = 0; k < columns; ++k) {
            // The sum stays in float over all inner steps; for FP16 it is rounded once, when the
            // block is stored.
            float sum = out[r * columns + k];
            for (std::size_t i = 0; i < inner; ++i)
              sum += left[r * inner + i] * right[i * columns + k];
            out[r * columns + k] = sum;
          }
        }
        if (f32) {
          write_f32(c.tile, *output, out);
        } else {
          write_f16(c.tile, *output, out);
        }
      } else if (op == "expand_f8_f143_to_f16" && c.arguments.size() == 2 && !inputs.empty()) {
        const auto bytes = read(c.tile, inputs[0], c.arguments[0]);
        // Only the low byte counts, read as signed: 0xFD becomes -3, so each value is divided by
        // 8.
        const int scale = static_cast<std::int8_t>(c.arguments[1] & 0xFF);
        std::vector<float> values(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
          values[i] = std::ldexp(f143_to_f32(bytes[i]), scale);
        write_f16(c.tile, *output, values);
      } else if (op == "add_bias_f16_c16" && shape.size() == 2 && inputs.size() == 2) {
        const std::size_t rows = shape[0], columns = shape[1];
        // The block is read from the first input and stored at the output's home, so the update is
        // in place when both resolve to the same address.
        auto block = read_f16(c.tile, inputs[0], rows * columns);
        const auto bias = read_f16(c.tile, inputs[1], columns);
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t k = 0; k < columns; ++k) block[r * columns + k] += bias[k];
        }
        write_f16(c.tile, *output, block);
      } else {
        // Also reached by a known operation whose shape, argument or input count does not fit its
        // branch.
        problems.push_back(fmt::format("phase {}: no reference effect for {}", p, op));
      }
    }
  }
  return problems;
}

}  // namespace nuv_compiler::testing
