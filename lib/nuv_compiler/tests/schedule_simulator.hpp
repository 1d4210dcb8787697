#pragma once
// Test helper: runs a schedule on the host with reference effects of the device kernels, so
// that planner tests can check that a plan computes what it should, not only that it is well
// formed.
//
// Tile memory is sparse (4 KiB pages, created on first write, zero when never written).
// Exchange phases copy every transfer's bytes from where the source tile holds the tensor (a
// live staged copy of an earlier phase, else its home) into the destination's landing buffer of
// the phase; all reads of a phase happen before its writes. Compute phases run each command
// with its operands resolved as the lowering resolves them.
//
// Reference effects (element orders inside blocks are the kernels' own business; here every
// block is row-major):
// - "copy_u64": arguments[0] 8-byte units from the first input to the output;
// - "gemm_f16_*" / "gemm_f32_*" with shape [rows, inner, columns]: init stores left x right into
//   the output, accumulate adds it; FP16 values are summed in float and stored as FP16;
// - "expand_f8_f143_to_f16": arguments [count, scale]: count 8-bit 1-4-3 floats become FP16
//   times 2^scale (scale as a signed 8-bit pattern);
// - "add_bias_f16_c16" with arguments[0] rows and shape [rows, columns]: the one-row bias (second
//   input) is added to every row of the output block in place.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::testing {

// The 8-bit 1-4-3 float (sign, 4 exponent bits with bias 8, 3 mantissa bits) as a float;
// 0x80 is NaN.
float f143_to_f32(std::uint8_t bits);

class ScheduleSimulator {
 public:
  explicit ScheduleSimulator(const Schedule& schedule) : schedule_(schedule) {}

  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> read(std::uint16_t tile, std::uint32_t address,
                                 std::uint32_t size) const;

  void write_f16(std::uint16_t tile, std::uint32_t address, std::span<const float> values);
  std::vector<float> read_f16(std::uint16_t tile, std::uint32_t address, std::size_t count) const;
  void write_f32(std::uint16_t tile, std::uint32_t address, std::span<const float> values);
  std::vector<float> read_f32(std::uint16_t tile, std::uint32_t address, std::size_t count) const;

  // Runs every phase in order; returns the problems met (unknown operations, missing
  // allocations), empty when the run went through.
  std::vector<std::string> run();

 private:
  static constexpr std::uint32_t kPage = 4096;
  std::uint8_t* byte(std::uint16_t tile, std::uint32_t address);

  const Schedule& schedule_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> pages_;
};

}  // namespace nuv_compiler::testing
