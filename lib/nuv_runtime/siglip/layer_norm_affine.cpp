/*
 * Packs the scale and bias vectors of a layer norm as FP16 bytes and registers them as one two-row
 * host tensor whose placements become resident. The checkpoint form looks up both vectors by layer
 * and norm name, then hands them to the named form, which does the checks, the packing and the
 * edits. Dimension checks, packing and the binding use only local data, so the schedule and host
 * set are first touched once all of them have succeeded.
 */
#include "nuv_runtime/siglip/layer_norm_affine.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_runtime/siglip/builder_edit.hpp"
#include "platform/half.hpp"

namespace nuv_runtime::siglip {

std::expected<void, RuntimeError> push_named_layer_norm_affine(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, std::string name, std::uint16_t columns,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> placements,
    std::span<const float> weight, std::span<const float> bias) {
  if (weight.size() != columns || bias.size() != columns) {
    return std::unexpected(RuntimeError::message(
        fmt::format("{} affine dimensions do not match {} columns", name, columns)));
  }
  std::vector<std::uint8_t> bytes;
  // Bytes are laid down in placement order, and the binding below is built from the same span, so
  // the two must keep the same order. A single placement with row_start 0 and 2 rows yields the
  // whole scale followed by the whole bias.
  for (const auto& placement : placements) {
    for (std::uint32_t row = placement.row_start;
         row < std::uint32_t{placement.row_start} + placement.rows; ++row) {
      if (row > 1) {
        return std::unexpected(RuntimeError::message(
            fmt::format("layer norm affine row {} is outside scale/bias", row)));
      }
      for (const float value : row == 0 ? weight : bias) {
        const std::uint16_t bits = nuv_platform::f32_to_f16_bits(value);
        // Low byte first: 1.0 is 0x3C00 in FP16 and is stored as 00 3C.
        bytes.push_back(static_cast<std::uint8_t>(bits));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
  }
  auto binding = row_shard_binding(std::move(name), 2, columns, placements);
  if (!binding) return std::unexpected(binding.error());
  // Opened before the push, so that a failure to make the rows resident also takes back the tensor
  // just added.
  BuilderEdit edit(schedule, host);
  if (auto pushed = host.push(std::move(*binding), std::move(bytes)); !pushed) {
    return std::unexpected(pushed.error());
  }
  if (auto resident = nuv_compiler::rowwise::make_tensors_resident(
          schedule, nuv_compiler::rowwise::tensors_of(placements));
      !resident) {
    return std::unexpected(RuntimeError(resident.error()));
  }
  edit.commit();
  return {};
}

std::expected<void, RuntimeError> push_layer_norm_affine(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, const nuv_models::SiglipWeights& model,
    std::size_t layer, std::string_view norm, std::uint16_t columns,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> placements) {
  std::vector<float> vectors[2];
  // The order matters: index 0 is passed on as the scale and index 1 as the bias.
  for (int i = 0; i < 2; ++i) {
    auto name = model.layer_name(layer, fmt::format("{}.{}", norm, i == 0 ? "weight" : "bias"));
    if (!name) return std::unexpected(RuntimeError(name.error()));
    auto values = model.tensor_f32(*name);
    if (!values) return std::unexpected(RuntimeError(values.error()));
    vectors[i] = std::move(*values);
  }
  return push_named_layer_norm_affine(schedule, host,
                                      fmt::format("encoder_layer_{:02}.{}.affine", layer, norm),
                                      columns, placements, vectors[0], vectors[1]);
}

}  // namespace nuv_runtime::siglip
