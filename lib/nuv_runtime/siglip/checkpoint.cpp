#include "nuv_runtime/siglip/checkpoint.hpp"

#include <fmt/format.h>

#include "platform/checked.hpp"

namespace nuv_runtime::siglip {

std::expected<std::vector<float>, RuntimeError> read_tensor(const nuv_models::SiglipWeights& model,
                                                            std::string_view name) {
  return as_runtime(model.tensor_f32(name));
}

std::expected<std::vector<float>, RuntimeError> read_sized_tensor(
    const nuv_models::SiglipWeights& model, std::string_view name, std::size_t count) {
  auto values = read_tensor(model, name);
  if (!values) return values;
  if (values->size() != count) {
    return std::unexpected(RuntimeError::message(
        fmt::format("{} holds {} values where the graph needs {}", name, values->size(), count)));
  }
  return std::move(*values);
}

std::expected<std::uint16_t, RuntimeError> padded_mlp_columns(std::size_t intermediate_size) {
  const auto blocks = nuv_platform::narrow<std::uint16_t>(intermediate_size / 64 +
                                                          (intermediate_size % 64 != 0 ? 1 : 0));
  if (!blocks) return std::unexpected(RuntimeError(blocks.error()));
  auto columns = nuv_platform::narrow<std::uint16_t>(std::uint32_t{*blocks} * 64);
  if (!columns) return std::unexpected(RuntimeError(columns.error()));
  return *columns;
}

}  // namespace nuv_runtime::siglip
