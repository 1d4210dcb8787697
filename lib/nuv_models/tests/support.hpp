/*
 * Builds small checkpoints on disk for the tests. One set of dimensions feeds both the
 * configuration text and the tensor map, so the two agree unless a test changes one of them on
 * purpose. The map goes through the tensor writer, which turns it into safetensors bytes and
 * writes them under a temporary directory that lives as long as its owner. A separate lookup finds
 * the fixture made by the build through an environment variable.
 */
#pragma once
// Checkpoint directories made on the fly for the model weights tests.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/safetensors.hpp"

namespace nuv_models::testing {

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    // The process id separates test processes running at once, and the counter separates several
    // directories within one process.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("nuv-models-test-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload taking an error code reports failure through it instead of throwing, which
    // matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // directory under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be opened straight afterwards.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct TensorEntry {
  nuv_platform::Dtype dtype = nuv_platform::Dtype::F32;
  std::vector<std::size_t> shape;
  std::vector<float> values;  // F32 only; zeros when empty
};

// Writes a safetensors file; tensors without values are zero-filled.
inline void write_tensors(const std::filesystem::path& path,
                          const std::map<std::string, TensorEntry>& tensors) {
  std::vector<std::vector<std::byte>> storage;
  std::vector<nuv_platform::TensorToWrite> entries;
  // With room for one buffer per tensor, push_back does not reallocate, so references to earlier
  // buffers stay valid while entries is filled.
  storage.reserve(tensors.size());
  for (const auto& [name, entry] : tensors) {
    // Starting from 1 gives a scalar with an empty shape one element, and a zero dimension gives
    // no bytes at all. An F32 tensor of shape {4, 16} takes 64 × 4 = 256 bytes.
    std::size_t count = 1;
    for (std::size_t d : entry.shape) count *= d;
    std::vector<std::byte> bytes(count * nuv_platform::dtype_size(entry.dtype));
    // The floats are copied as raw bytes without conversion. The smaller of the two sizes bounds
    // the copy, so surplus values are dropped and missing ones stay zero.
    if (!entry.values.empty()) {
      std::memcpy(bytes.data(), entry.values.data(),
                  std::min(bytes.size(), entry.values.size() * 4));
    }
    storage.push_back(std::move(bytes));
    entries.push_back({name, entry.dtype, entry.shape, storage.back()});
  }
  write_bytes(path, nuv_platform::serialize_safetensors(entries));
}

struct Dims {
  std::size_t hidden = 16;
  std::size_t image = 8;
  std::size_t intermediate = 24;
  std::size_t heads = 2;
  std::size_t channels = 3;
  std::size_t layers = 2;
  std::size_t patch = 4;
};

inline std::string config_text(const Dims& d) {
  // Doubled braces are fmt's escape for a literal brace. No layer norm epsilon is written, so a
  // reader has to supply its own.
  return fmt::format(
      R"({{"vision_config": {{"hidden_size": {}, "image_size": {}, "intermediate_size": {},)"
      R"( "num_attention_heads": {}, "num_channels": {}, "num_hidden_layers": {},)"
      R"( "patch_size": {}}}}})",
      d.hidden, d.image, d.intermediate, d.heads, d.channels, d.layers, d.patch);
}

// Every tensor the checkpoint validation reads, with the shapes it requires.
inline std::map<std::string, TensorEntry> checkpoint_tensors(const Dims& d) {
  const std::size_t h = d.hidden;
  // The patch size must not be zero here. The default 8 / 4 gives a grid of 2 and so 4 position
  // rows.
  const std::size_t grid = d.image / d.patch;
  std::map<std::string, TensorEntry> t;
  auto add = [&](const std::string& name, std::vector<std::size_t> shape) {
    t[name] = TensorEntry{nuv_platform::Dtype::F32, std::move(shape), {}};
  };
  add("vision_model.embeddings.patch_embedding.weight", {h, d.channels, d.patch, d.patch});
  add("vision_model.embeddings.patch_embedding.bias", {h});
  add("vision_model.embeddings.position_embedding.weight", {grid * grid, h});
  for (std::size_t layer = 0; layer < d.layers; ++layer) {
    // The prefix ends in a dot, so the suffixes below start without one.
    const std::string p = fmt::format("vision_model.encoder.layers.{}.", layer);
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      add(p + norm + ".weight", {h});
      add(p + norm + ".bias", {h});
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      add(p + "self_attn." + proj + ".weight", {h, h});
      add(p + "self_attn." + proj + ".bias", {h});
    }
    add(p + "mlp.fc1.weight", {d.intermediate, h});
    add(p + "mlp.fc1.bias", {d.intermediate});
    add(p + "mlp.fc2.weight", {h, d.intermediate});
    add(p + "mlp.fc2.bias", {h});
  }
  add("vision_model.post_layernorm.weight", {h});
  add("vision_model.post_layernorm.bias", {h});
  add("vision_model.head.probe", {1, 1, h});
  // Query, key and value projections share one matrix, hence three times the hidden size in rows:
  // 48 × 16 with the defaults.
  add("vision_model.head.attention.in_proj_weight", {3 * h, h});
  add("vision_model.head.attention.in_proj_bias", {3 * h});
  add("vision_model.head.attention.out_proj.weight", {h, h});
  add("vision_model.head.attention.out_proj.bias", {h});
  add("vision_model.head.layernorm.weight", {h});
  add("vision_model.head.layernorm.bias", {h});
  add("vision_model.head.mlp.fc1.weight", {d.intermediate, h});
  add("vision_model.head.mlp.fc1.bias", {d.intermediate});
  add("vision_model.head.mlp.fc2.weight", {h, d.intermediate});
  add("vision_model.head.mlp.fc2.bias", {h});
  return t;
}

// The build's tiny fixture directory ($NUV_BUILD_DIR/fixtures/siglip-tiny), or empty when the
// tests run outside CTest.
inline std::filesystem::path tiny_fixture() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  // Callers test for the empty path and skip.
  if (build == nullptr) return {};
  return std::filesystem::path(build) / "fixtures" / "siglip-tiny";
}

}  // namespace nuv_models::testing
