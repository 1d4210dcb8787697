#pragma once
// Shared by the SigLIP tests: placements made by hand, the tiny checkpoint and checkpoints
// written for a test, the road between host tensors and the kernel simulator (bindings name
// physical tiles, the simulator logical ones), and host tensors and outputs read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fixture.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_models/archive.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "platform/half.hpp"
#include "siglip_simulation.hpp"

namespace nuv_runtime::testing {

// The tile data arena that the SigLIP stages place their buffers in.
inline constexpr std::uint32_t kDataBase = 0x88000;
inline constexpr std::uint32_t kDataLimit = 0xE8000;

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

// The build's tiny checkpoint directory, or none outside CTest.
inline std::optional<std::filesystem::path> tiny_directory() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  if (build == nullptr) return std::nullopt;
  return std::filesystem::path(build) / "fixtures" / "siglip-tiny";
}

// An archive that must open: the tiny fixture's reference file, for one.
inline nuv_models::TensorArchive open_archive(const std::filesystem::path& path) {
  auto archive = nuv_models::TensorArchive::open(path);
  EXPECT_TRUE(archive.has_value()) << archive.error().message();
  return std::move(*archive);
}

// A tensor that must be there.
template <class Source>
std::vector<float> must_read(const Source& source, std::string_view name) {
  auto values = source.tensor_f32(name);
  EXPECT_TRUE(values.has_value()) << values.error().message();
  return values ? std::move(*values) : std::vector<float>{};
}

// A checkpoint written by the fixture generator into a fresh temporary directory, removed with
// it.
class TemporaryCheckpoint {
 public:
  TemporaryCheckpoint(const siglip_fixture::Dimensions& dimensions,
                      const siglip_fixture::TensorMap& weights) {
    static std::atomic<int> counter{0};
    directory_ = std::filesystem::temp_directory_path() /
                 fmt::format("nuv-siglip-test-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(directory_);
    auto config = siglip_fixture::write_text(directory_ / "config.json",
                                             siglip_fixture::config_json(dimensions));
    EXPECT_TRUE(config.has_value()) << config.error();
    auto tensors = siglip_fixture::write_safetensors(directory_ / "model.safetensors", weights);
    EXPECT_TRUE(tensors.has_value()) << tensors.error();
  }
  ~TemporaryCheckpoint() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  TemporaryCheckpoint(const TemporaryCheckpoint&) = delete;
  TemporaryCheckpoint& operator=(const TemporaryCheckpoint&) = delete;

  // Opened and validated as the program opens a checkpoint.
  nuv_models::SiglipWeights open() const {
    auto model = nuv_models::SiglipWeights::open(directory_);
    EXPECT_TRUE(model.has_value()) << model.error().message();
    return std::move(*model);
  }
  // Opened without validation, for a checkpoint the validation would refuse.
  nuv_models::SiglipWeights open_unchecked() const {
    auto config = nuv_models::read_config_file(directory_ / "config.json");
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return {.tensors = open_archive(directory_ / "model.safetensors"),
            .config = config->vision_config};
  }

 private:
  std::filesystem::path directory_;
};

// The fixture's shapes with one encoder layer.
inline siglip_fixture::Dimensions one_layer(std::string_view preset) {
  auto dimensions = *siglip_fixture::preset(preset);
  dimensions.num_hidden_layers = 1;
  return dimensions;
}

// The bytes of the host tensor `name`.
inline std::span<const std::uint8_t> host_tensor_bytes(const siglip::HostTensorSet& host,
                                                       std::string_view name) {
  std::size_t start = 0;
  for (const nuv_package::Binding& binding : host.bindings) {
    std::size_t size = 0;
    for (const auto& slice : binding.slices) size += slice.size;
    if (binding.name == name) return std::span(host.bytes).subspan(start, size);
    start += size;
  }
  ADD_FAILURE() << "no host tensor " << name;
  return {};
}

// Element (row, column) of a multiply's weight tensor [rows, columns], held as 64 x 64 blocks in
// block-row order (the multiplies' order of their weight blocks), each in B16x16 order: its FP16
// bits or, with one byte an element, its 1-4-3 code.
inline std::uint16_t weight_word(const siglip::HostTensorSet& host, std::string_view name,
                                 std::size_t columns, std::size_t element_bytes, std::size_t row,
                                 std::size_t column) {
  const std::size_t block = (row / 64) * (columns / 64) + column / 64;
  const std::size_t within = nuv_compiler::testing::block_element_index(
      nuv_compiler::testing::BlockOrder::B16x16, 64, 64, row % 64, column % 64);
  const auto bytes = host_tensor_bytes(host, name);
  std::uint16_t word = 0;
  std::memcpy(&word, &bytes[(block * 4096 + within) * element_bytes], element_bytes);
  return word;
}

// Column `column` of a bias tensor [n, 64]: one C16 row per 64 columns.
inline float bias_value(const siglip::HostTensorSet& host, std::string_view name,
                        std::size_t column) {
  const std::size_t at =
      (column / 64) * 64 + nuv_compiler::testing::block_element_index(
                               nuv_compiler::testing::BlockOrder::C16, 1, 64, 0, column % 64);
  std::uint16_t bits = 0;
  std::memcpy(&bits, &host_tensor_bytes(host, name)[at * 2], 2);
  return nuv_platform::f16_bits_to_f32(bits);
}

// The largest error of the FP16 words from `offset` on against a reference already in the
// device's order; infinity (and a failure) when the comparison fails.
inline float max_error(std::span<const std::uint8_t> outputs, std::size_t offset,
                       const std::expected<std::vector<float>, RuntimeError>& expected) {
  auto error = output_error(outputs, offset, expected);
  EXPECT_TRUE(error.has_value()) << error.error().message();
  return error ? *error : INFINITY;
}

}  // namespace nuv_runtime::testing
