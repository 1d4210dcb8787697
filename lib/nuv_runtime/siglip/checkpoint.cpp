/*
 * Reads named float tensors from a SigLIP checkpoint and refuses those whose element count does
 * not match the graph. The sized reads share one helper that takes the reader as a parameter, so
 * the count check and its message are the same for a single tensor and for a linear layer's weight
 * and bias. A separate helper rounds the MLP width up to the column count used for blocks.
 */
#include "nuv_runtime/siglip/checkpoint.hpp"

#include <fmt/format.h>

#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

std::expected<std::vector<float>, RuntimeError> read_tensor(const nuv_models::SiglipWeights& model,
                                                            std::string_view name) {
  return as_runtime(model.tensor_f32(name));
}

namespace {

// The tensor `name` read by `read`, refused unless it holds exactly `count` values.
template <class Read>
auto read_sized(const nuv_models::SiglipWeights& model, std::string_view name, std::size_t count,
                Read&& read)
    -> std::expected<typename decltype(read(model, name))::value_type, RuntimeError> {
  // The return type follows the reader's own value type, so one check serves readers that return
  // different containers.
  auto values = as_runtime(read(model, name));
  if (!values) return std::unexpected(values.error());
  if (values->size() != count) {
    return std::unexpected(RuntimeError::message(
        fmt::format("{} holds {} values where the graph needs {}", name, values->size(), count)));
  }
  return std::move(*values);
}

}  // namespace

std::expected<std::vector<float>, RuntimeError> read_sized_tensor(
    const nuv_models::SiglipWeights& model, std::string_view name, std::size_t count) {
  return read_sized(model, name, count, [](const auto& weights, std::string_view tensor) {
    return weights.tensor_f32(tensor);
  });
}

std::expected<CheckpointLinear, RuntimeError> read_linear(const nuv_models::SiglipWeights& model,
                                                          std::string_view weight,
                                                          std::string_view bias,
                                                          std::size_t outputs, std::size_t inputs) {
  // The product is checked because a wrapped count could match a tensor of the wrong size.
  const auto weight_count = nuv_platform::checked_mul(outputs, inputs);
  if (!weight_count) return std::unexpected(RuntimeError(nuv_platform::ConversionError{}));
  const auto in_place = [](const nuv_models::SiglipWeights& weights, std::string_view tensor) {
    return weights.tensor_f32_in_place(tensor);
  };
  auto weights = read_sized(model, weight, *weight_count, in_place);
  if (!weights) return std::unexpected(weights.error());
  // One bias per output, so the count is `outputs` alone; a failure here drops the weights already
  // read and returns no partial layer.
  auto biases = read_sized(model, bias, outputs, in_place);
  if (!biases) return std::unexpected(biases.error());
  return CheckpointLinear{.weight = std::move(*weights), .bias = std::move(*biases)};
}

// Rounds up to whole groups of 64 columns: 4304 gives 67 full groups and a remainder of 16, so 68
// groups and 4352 columns. Zero stays zero.
std::expected<std::uint16_t, RuntimeError> padded_mlp_columns(std::size_t intermediate_size) {
  const auto blocks = nuv_platform::narrow<std::uint16_t>(intermediate_size / 64 +
                                                          (intermediate_size % 64 != 0 ? 1 : 0));
  if (!blocks) return std::unexpected(RuntimeError(blocks.error()));
  // The group count fits 16 bits, so the 32-bit product cannot overflow, but it can still exceed
  // 16 bits: 65472 is the largest size accepted, while 65473 needs 1024 groups, or 65536 columns,
  // and gives the conversion error.
  auto columns = nuv_platform::narrow<std::uint16_t>(std::uint32_t{*blocks} * 64);
  if (!columns) return std::unexpected(RuntimeError(columns.error()));
  return *columns;
}

}  // namespace nuv_runtime::siglip
