#pragma once
// How the encoder's matrix-multiply weights travel to the card: FP16, or 8-bit 1-4-3 floats
// with one power-of-two scale per tensor that the device expands to FP16 just before each
// multiply (the default). `push_gemm_weight` packs one weight tensor in the chosen format and
// adds it to the host tensor set.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "nuv_compiler/gemm.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::siglip {

enum class SiglipWeightStorage : std::uint8_t { F16 = 0, F143 = 1 };

// "F16" or "F143", as log fields show it.
std::string_view storage_name(SiglipWeightStorage storage);

// The multiply's data type for weights stored this way: F16, or F16F8Weights with the scale
// that fits the values. A fused multiply passes each of its weight tensors, so that they share
// one scale without being joined.
nuv_compiler::GemmDataType gemm_data_type(SiglipWeightStorage storage,
                                          std::span<const float> values);
nuv_compiler::GemmDataType gemm_data_type(SiglipWeightStorage storage,
                                          std::initializer_list<std::span<const float>> tensors);

// Packs the weight blocks in AmpB16x16 order (FP16 with dtype "f16", or 8-bit 1-4-3 with dtype
// "f8-f143" for F16F8Weights, divided by 2^scale) and adds the tensor [rows, columns] with one
// slice per block. F32 fails with "SigLIP weights require FP16 graph operands" before anything is
// packed; nothing is added on any failure.
template <blocked_data::ValueFunction Value>
std::expected<void, RuntimeError> push_gemm_weight(
    HostTensorSet& host, std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const nuv_compiler::BlockPlacement> placements, nuv_compiler::GemmDataType data_type,
    Value&& value) {
  using Kind = nuv_compiler::GemmDataType::Kind;
  if (data_type.kind == Kind::F32) {
    return std::unexpected(RuntimeError::message("SigLIP weights require FP16 graph operands"));
  }
  constexpr auto kLayout = blocked_data::BlockLayout::AmpB16x16;
  // The values come from output-major checkpoint weights: read down their columns.
  constexpr auto kVisit = blocked_data::BlockVisit::ColumnBands;
  const bool f8 = data_type.kind == Kind::F16F8Weights;
  auto binding = blocked_data::block_binding_typed(std::move(name), rows, columns, placements,
                                                   f8 ? "f8-f143" : "f16",
                                                   f8 ? data_type.weight_element_bytes() : 2);
  if (!binding) return std::unexpected(binding.error());
  const auto size = blocked_data::packed_size(placements, kLayout, f8 ? 1 : 2);
  if (!size) return std::unexpected(size.error());
  // Packed in place: the weights are most of the set's bytes.
  return host.push_written(std::move(*binding), *size, [&](std::span<std::uint8_t> out) {
    return f8 ? blocked_data::blocked_matrix_f8_f143_into(out, placements, kLayout, data_type.scale,
                                                          value, kVisit)
              : blocked_data::blocked_matrix_f16_into(out, placements, kLayout, value, kVisit);
  });
}

}  // namespace nuv_runtime::siglip
