#pragma once
// Shared by the SigLIP tests: placements made by hand, the tiny checkpoint, and the road between
// host tensors and the kernel simulator (bindings name physical tiles, the simulator logical
// ones).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::testing {

inline nuv_compiler::BlockPlacement block(std::uint16_t tile, std::uint32_t address,
                                          std::uint16_t rows, std::uint16_t columns,
                                          std::uint16_t row_start = 0,
                                          std::uint16_t column_start = 0,
                                          nuv_compiler::TensorId tensor = 0) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .block_row = 0,
          .block_column = 0,
          .row_start = row_start,
          .rows = rows,
          .column_start = column_start,
          .columns = columns};
}

inline nuv_compiler::rowwise::RowShardPlacement shard(std::uint16_t tile, std::uint32_t address,
                                                      std::uint16_t row_start, std::uint16_t rows,
                                                      std::uint16_t columns,
                                                      nuv_compiler::TensorId tensor = 0) {
  return {.tile = tile,
          .row_start = row_start,
          .rows = rows,
          .columns = columns,
          .tensor = tensor,
          .address = address};
}

// The build's tiny checkpoint ($NUV_BUILD_DIR/fixtures/siglip-tiny), or none outside CTest.
inline std::optional<nuv_models::SiglipWeights> tiny_model() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  if (build == nullptr) return std::nullopt;
  auto model =
      nuv_models::SiglipWeights::open(std::filesystem::path(build) / "fixtures" / "siglip-tiny");
  EXPECT_TRUE(model.has_value()) << model.error().message();
  if (!model) return std::nullopt;
  return std::move(*model);
}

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
  EXPECT_EQ(tensor_start, host.bytes.size());
}

// A binding's bytes gathered from the tiles in file order, as the host reads an output back.
inline std::vector<std::uint8_t> read_binding(
    const nuv_compiler::testing::ScheduleSimulator& simulator,
    const nuv_package::Binding& binding) {
  const auto logical = logical_tiles();
  std::vector<std::uint8_t> bytes;
  for (const nuv_package::RegionSlice& slice : binding.slices) {
    EXPECT_EQ(slice.file_offset, bytes.size()) << binding.name;
    const auto piece = simulator.read(logical.at(slice.tile), slice.tile_address,
                                      static_cast<std::uint32_t>(slice.size));
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

}  // namespace nuv_runtime::testing
