#pragma once
// The scale (gamma) and bias (beta) of every affine layer norm of the graph: the layer-norm
// planner reserves their rows and leaves them empty; these fill them as one FP16 host tensor of
// shape [2, columns] (row 0 the scale, row 1 the bias) and pin the rows in SRAM for the whole
// program.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::siglip {

// Adds the tensor `name` with one slice per placement and makes the placements resident.
// Refused with "{} affine dimensions do not match {} columns" (a vector without exactly `columns`
// values), "layer norm affine row {} is outside scale/bias" (a placement reaching past row 1), the
// binding's and the push's errors and the lifetime edit's; any refusal leaves the schedule and
// the host tensor set as they were.
std::expected<void, RuntimeError> push_named_layer_norm_affine(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, std::string name, std::uint16_t columns,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> placements,
    std::span<const float> weight, std::span<const float> bias);

// The encoder layer's form: reads "{norm}.weight" and "{norm}.bias" of the layer from the
// checkpoint (its errors pass unchanged) and adds them as "encoder_layer_{:02}.{norm}.affine",
// with the same refusals.
std::expected<void, RuntimeError> push_layer_norm_affine(
    nuv_compiler::Schedule& schedule, HostTensorSet& host, const nuv_models::SiglipWeights& model,
    std::size_t layer, std::string_view norm, std::uint16_t columns,
    std::span<const nuv_compiler::rowwise::RowShardPlacement> placements);

}  // namespace nuv_runtime::siglip
