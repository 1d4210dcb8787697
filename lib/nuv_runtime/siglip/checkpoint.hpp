#pragma once
// The checkpoint as the graph builders read it. The value functions that pack weights index a
// tensor by the graph's own sizes, so a tensor whose length disagrees with them is refused, named,
// before any index is taken.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "nuv_models/weights.hpp"
#include "nuv_runtime/error.hpp"

namespace nuv_runtime::siglip {

// The tensor `name` as floats; a failed read is the model error, unchanged.
std::expected<std::vector<float>, RuntimeError> read_tensor(const nuv_models::SiglipWeights& model,
                                                            std::string_view name);

// The same for a tensor whose length the graph fixes. A failed read is the model error, unchanged;
// a tensor without exactly `count` values is "{name} holds {} values where the graph needs {}".
std::expected<std::vector<float>, RuntimeError> read_sized_tensor(
    const nuv_models::SiglipWeights& model, std::string_view name, std::size_t count);

// A linear layer of the checkpoint: its weight (outputs x inputs, output-major) and its bias, read
// in place from the model's mapping, which they must not outlive. A layer's weights are packed
// once, so copying them first would only double the bytes the packing reads.
struct CheckpointLinear {
  nuv_models::F32Tensor weight;
  nuv_models::F32Tensor bias;
};

// The tensors `weight` and `bias` of a linear layer, each required to hold exactly the values of
// `outputs` x `inputs` and of `outputs` (as read_sized_tensor checks them, weight first).
std::expected<CheckpointLinear, RuntimeError> read_linear(const nuv_models::SiglipWeights& model,
                                                          std::string_view weight,
                                                          std::string_view bias,
                                                          std::size_t outputs, std::size_t inputs);

// The MLP width rounded up to whole 64-column blocks, which the device computes with zero
// columns; the integer-conversion error past 16 bits.
std::expected<std::uint16_t, RuntimeError> padded_mlp_columns(std::size_t intermediate_size);

}  // namespace nuv_runtime::siglip
