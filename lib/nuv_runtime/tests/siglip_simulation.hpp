#pragma once
// The road between a SigLIP graph and the kernel simulator, for the tests and the benchmarks'
// numeric checks: host tensors loaded where their bindings put them (bindings name physical
// tiles, the simulator logical ones), host outputs read back through bindings as the program
// gives them, and compared with reference activations as the program compares them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_models/archive.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/encoder_layer.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::testing {

// The logical tile of every physical id of the card.
inline std::vector<std::uint16_t> logical_tiles() {
  const auto topology = nuv_exchange::Topology::k350();
  std::vector<std::uint16_t> logical(topology.tile_count());
  for (std::uint16_t tile = 0; tile < topology.tile_count(); ++tile) {
    logical.at(topology.logical_to_physical[tile]) = tile;
  }
  return logical;
}

// Writes every host tensor's bytes where its binding puts them, as the host call would.
inline void load_host_tensors(nuv_compiler::testing::ScheduleSimulator& simulator,
                              const siglip::HostTensorSet& host) {
  const auto logical = logical_tiles();
  std::size_t tensor_start = 0;
  for (const nuv_package::Binding& binding : host.bindings) {
    std::size_t tensor_bytes = 0;
    for (const nuv_package::RegionSlice& slice : binding.slices) {
      const auto bytes =
          std::span(host.bytes).subspan(tensor_start + slice.file_offset, slice.size);
      simulator.write(logical.at(slice.tile), slice.tile_address, bytes);
      tensor_bytes += slice.size;
    }
    tensor_start += tensor_bytes;
  }
}

// A binding's bytes gathered from the tiles in slice order, as the host reads an output back.
inline std::vector<std::uint8_t> read_binding(
    const nuv_compiler::testing::ScheduleSimulator& simulator,
    const nuv_package::Binding& binding) {
  const auto logical = logical_tiles();
  std::vector<std::uint8_t> bytes;
  for (const nuv_package::RegionSlice& slice : binding.slices) {
    const auto piece = simulator.read(logical.at(slice.tile), slice.tile_address,
                                      static_cast<std::uint32_t>(slice.size));
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

// The host output buffer: every binding's bytes gathered from the tiles, in binding order.
inline std::vector<std::uint8_t> host_outputs(
    const nuv_compiler::testing::ScheduleSimulator& simulator,
    std::span<const nuv_package::Binding> bindings) {
  std::vector<std::uint8_t> bytes;
  for (const nuv_package::Binding& binding : bindings) {
    const auto piece = read_binding(simulator, binding);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

// The largest error of the FP16 words from `offset` on against a reference already in the
// device's order.
inline std::expected<float, RuntimeError> output_error(
    std::span<const std::uint8_t> outputs, std::size_t offset,
    const std::expected<std::vector<float>, RuntimeError>& expected) {
  if (!expected) return std::unexpected(expected.error());
  if (offset > outputs.size()) {
    return std::unexpected(RuntimeError::message("output offset past the host outputs"));
  }
  return blocked_data::verify_linear_f16(outputs.subspan(offset), *expected);
}

// The encoder's input, as the fixture computes it: the patch embedding of the reference image
// plus the position embedding, row-major tokens x hidden.
inline std::expected<std::vector<float>, RuntimeError> encoder_input(
    const nuv_models::SiglipWeights& model, const nuv_models::TensorArchive& reference) {
  const auto& c = model.config;
  const siglip_fixture::Dimensions dimensions{
      c.hidden_size,         c.image_size,   c.intermediate_size, c.layer_norm_eps,
      c.num_attention_heads, c.num_channels, c.num_hidden_layers, c.patch_size};
  siglip_fixture::TensorMap embeddings;
  for (const char* name : {"vision_model.embeddings.patch_embedding.weight",
                           "vision_model.embeddings.patch_embedding.bias",
                           "vision_model.embeddings.position_embedding.weight"}) {
    auto values = model.tensor_f32(name);
    if (!values) return std::unexpected(RuntimeError(values.error()));
    embeddings[name].values = std::move(*values);
  }
  auto pixels = reference.tensor_f32("pixel_values");
  if (!pixels) return std::unexpected(RuntimeError(pixels.error()));
  const auto matrix = siglip_fixture::embed(dimensions, embeddings, *pixels);
  return std::vector<float>(matrix.values.begin(), matrix.values.end());
}

// The errors of the three outputs of a one-layer run.
struct LayerErrors {
  float norm2 = 0;
  float mlp_gelu = 0;
  float layer = 0;
};

// Binds the outputs of a one-layer run as the program does ("layer_norm2", "mlp_gelu" and
// "encoder_layer_00", in that order), reads them off the simulator as one buffer and compares
// each with its reference, the GeLU widened to the padded MLP width.
inline std::expected<LayerErrors, RuntimeError> one_layer_errors(
    const nuv_compiler::testing::ScheduleSimulator& simulator,
    const siglip::SiglipEncoderLayer& layer, const nuv_models::TensorArchive& reference,
    std::uint16_t rows, std::uint16_t columns, std::uint16_t intermediate,
    std::uint16_t padded_intermediate) {
  std::vector<nuv_package::Binding> bindings;
  for (auto binding :
       {siglip::row_shard_binding("layer_norm2", rows, columns, layer.norm2),
        blocked_data::block_binding_typed("mlp_gelu", rows, padded_intermediate, layer.mlp_gelu,
                                          "f16", 2),
        siglip::row_shard_binding("encoder_layer_00", rows, columns, layer.output)}) {
    if (!binding) return std::unexpected(binding.error());
    bindings.push_back(std::move(*binding));
  }
  const auto outputs = host_outputs(simulator, bindings);
  const auto read = [&](const char* name) -> std::expected<std::vector<float>, RuntimeError> {
    return as_runtime(reference.tensor_f32(name));
  };
  auto norm2 = read("encoder_layer_00_norm2");
  auto gelu = read("encoder_layer_00_mlp_gelu");
  auto output = read("encoder_layer_00");
  if (!norm2 || !gelu || !output) {
    return std::unexpected(!norm2 ? norm2.error() : !gelu ? gelu.error() : output.error());
  }
  auto padded_gelu = blocked_data::pad_columns(*gelu, rows, intermediate, padded_intermediate);
  if (!padded_gelu) return std::unexpected(padded_gelu.error());

  LayerErrors errors;
  std::size_t offset = 0;
  const auto compare = [&](float& error,
                           const std::expected<std::vector<float>, RuntimeError>& expected,
                           std::size_t values) -> std::expected<void, RuntimeError> {
    auto found = output_error(outputs, offset, expected);
    if (!found) return std::unexpected(found.error());
    error = *found;
    offset += values * 2;
    return {};
  };
  const std::size_t hidden_values = std::size_t{rows} * columns;
  for (auto done :
       {compare(errors.norm2,
                blocked_data::serialize_a16_row_shards(*norm2, rows, columns, layer.norm2),
                hidden_values),
        compare(errors.mlp_gelu,
                blocked_data::serialize_a16_blocks(*padded_gelu, rows, padded_intermediate,
                                                   layer.mlp_gelu),
                std::size_t{rows} * padded_intermediate),
        compare(errors.layer,
                blocked_data::serialize_a16_row_shards(*output, rows, columns, layer.output),
                hidden_values)}) {
    if (!done) return std::unexpected(done.error());
  }
  return errors;
}

}  // namespace nuv_runtime::testing
