#include "fixture.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>

#include "platform/random.hpp"
#include "platform/safetensors.hpp"

namespace siglip_fixture {

namespace {

// FNV-1a, so that each tensor's values depend only on the seed and its own name.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

class Draw {
 public:
  Draw(std::uint64_t seed, std::string_view name) : rng_(seed ^ name_hash(name)) {}
  // Uniform in [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(rng_.next_u64() >> 11) * 0x1.0p-53; }
  // Box-Muller; the generator's own, so that values are the same with every standard library.
  double normal() {
    const double u = 1.0 - uniform();  // (0, 1]
    const double v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }

 private:
  nuv_platform::Rng rng_;
};

std::size_t count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Matrices, biases and embeddings around N(0, 0.02); layer-norm scales uniform in 1 ± 0.1.
void fill(std::uint64_t seed, const std::string& name, bool scale, Tensor& t) {
  Draw draw(seed, name);
  t.values.resize(count(t.shape));
  for (float& v : t.values) {
    v = static_cast<float>(scale ? 1.0 + 0.2 * (draw.uniform() - 0.5) : 0.02 * draw.normal());
  }
}

std::span<const float> values(const TensorMap& map, const std::string& name) {
  return map.at(name).values;
}

Tensor to_tensor(const Matrix& m, std::vector<std::size_t> shape) {
  Tensor t{std::move(shape), std::vector<float>(m.values.size())};
  for (std::size_t i = 0; i < m.values.size(); ++i) t.values[i] = static_cast<float>(m.values[i]);
  return t;
}

}  // namespace

std::optional<Dimensions> preset(std::string_view name) {
  if (name == "tiny") return Dimensions{64, 32, 100, 1e-6f, 8, 3, 27, 6};
  if (name == "so400m") return Dimensions{1152, 384, 4304, 1e-6f, 16, 3, 27, 14};
  return std::nullopt;
}

TensorMap make_weights(const Dimensions& d, std::uint64_t seed) {
  const std::size_t h = d.hidden_size;
  const std::size_t inter = d.intermediate_size;
  TensorMap w;
  // Every tensor, with whether it is a layer-norm scale; filled once all are listed.
  std::vector<std::pair<TensorMap::value_type*, bool>> pending;
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, bool scale) {
    auto slot = w.emplace(name, Tensor{std::move(shape), {}}).first;
    pending.emplace_back(&*slot, scale);
  };
  auto normal = [&](const std::string& name, std::vector<std::size_t> shape) {
    add(name, std::move(shape), false);
  };
  auto norm = [&](const std::string& prefix) {
    add(prefix + ".weight", {h}, true);
    normal(prefix + ".bias", {h});
  };
  normal("vision_model.embeddings.patch_embedding.weight",
         {h, d.num_channels, d.patch_size, d.patch_size});
  normal("vision_model.embeddings.patch_embedding.bias", {h});
  normal("vision_model.embeddings.position_embedding.weight", {d.sequence_length(), h});
  for (std::size_t layer = 0; layer < d.num_hidden_layers; ++layer) {
    const std::string prefix = fmt::format("vision_model.encoder.layers.{}", layer);
    norm(prefix + ".layer_norm1");
    norm(prefix + ".layer_norm2");
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      normal(fmt::format("{}.self_attn.{}.weight", prefix, projection), {h, h});
      normal(fmt::format("{}.self_attn.{}.bias", prefix, projection), {h});
    }
    normal(prefix + ".mlp.fc1.weight", {inter, h});
    normal(prefix + ".mlp.fc1.bias", {inter});
    normal(prefix + ".mlp.fc2.weight", {h, inter});
    normal(prefix + ".mlp.fc2.bias", {h});
  }
  norm("vision_model.post_layernorm");
  normal("vision_model.head.probe", {1, 1, h});
  normal("vision_model.head.attention.in_proj_weight", {3 * h, h});
  normal("vision_model.head.attention.in_proj_bias", {3 * h});
  normal("vision_model.head.attention.out_proj.weight", {h, h});
  normal("vision_model.head.attention.out_proj.bias", {h});
  norm("vision_model.head.layernorm");
  normal("vision_model.head.mlp.fc1.weight", {inter, h});
  normal("vision_model.head.mlp.fc1.bias", {inter});
  normal("vision_model.head.mlp.fc2.weight", {h, inter});
  normal("vision_model.head.mlp.fc2.bias", {h});
  // Each tensor draws from its own stream, so filling them in parallel changes nothing.
  parallel_chunks(pending.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      auto& [name, tensor] = *pending[i].first;
      fill(seed, name, pending[i].second, tensor);
    }
  });
  return w;
}

std::vector<float> make_pixels(const Dimensions& d, std::uint64_t seed) {
  Draw draw(seed, "pixel_values");
  std::vector<float> pixels(d.num_channels * d.image_size * d.image_size);
  for (float& v : pixels) v = static_cast<float>(2.0 * draw.uniform() - 1.0);
  return pixels;
}

std::expected<TensorMap, std::string> forward(const Dimensions& d, const TensorMap& w,
                                              const std::vector<float>& pixels) {
  const std::size_t h = d.hidden_size;
  const std::size_t s = d.sequence_length();
  const double eps = d.layer_norm_eps;
  TensorMap out;
  out.emplace("pixel_values", Tensor{{1, d.num_channels, d.image_size, d.image_size}, pixels});

  // Patch embedding: the stride-p convolution as a patch-matrix multiply, plus positions.
  const ImageShape image{d.num_channels, d.image_size, d.patch_size};
  Matrix x =
      linear(patch_rows(pixels, image), values(w, "vision_model.embeddings.patch_embedding.weight"),
             values(w, "vision_model.embeddings.patch_embedding.bias"), h);
  const auto position = values(w, "vision_model.embeddings.position_embedding.weight");
  for (std::size_t i = 0; i < x.values.size(); ++i) x.values[i] += position[i];

  for (std::size_t layer = 0; layer < d.num_hidden_layers; ++layer) {
    const std::string p = fmt::format("vision_model.encoder.layers.{}.", layer);
    auto v = [&](const char* suffix) { return values(w, p + suffix); };
    const Matrix n1 = layer_norm(x, v("layer_norm1.weight"), v("layer_norm1.bias"), eps);
    const Matrix q = linear(n1, v("self_attn.q_proj.weight"), v("self_attn.q_proj.bias"), h);
    const Matrix k = linear(n1, v("self_attn.k_proj.weight"), v("self_attn.k_proj.bias"), h);
    const Matrix vv = linear(n1, v("self_attn.v_proj.weight"), v("self_attn.v_proj.bias"), h);
    const Matrix mixed = attention(q, k, vv, d.num_attention_heads);
    const Matrix x1 =
        add(x, linear(mixed, v("self_attn.out_proj.weight"), v("self_attn.out_proj.bias"), h));
    const Matrix n2 = layer_norm(x1, v("layer_norm2.weight"), v("layer_norm2.bias"), eps);
    const Matrix up =
        gelu_tanh(linear(n2, v("mlp.fc1.weight"), v("mlp.fc1.bias"), d.intermediate_size));
    x = add(x1, linear(up, v("mlp.fc2.weight"), v("mlp.fc2.bias"), h));
    if (layer == 0) {
      out.emplace("encoder_layer_00_norm2", to_tensor(n2, {1, s, h}));
      out.emplace("encoder_layer_00_mlp_gelu", to_tensor(up, {1, s, d.intermediate_size}));
    }
    out.emplace(fmt::format("encoder_layer_{:02}", layer), to_tensor(x, {1, s, h}));
  }
  if (!out.contains("encoder_layer_26")) {
    // The MAP-only road starts from this name whatever the depth.
    out.emplace("encoder_layer_26", to_tensor(x, {1, s, h}));
  }

  const Matrix post = layer_norm(x, values(w, "vision_model.post_layernorm.weight"),
                                 values(w, "vision_model.post_layernorm.bias"), eps);
  out.emplace("post_layernorm", to_tensor(post, {1, s, h}));

  // Attention-pooling head: the probe attends over every token through the packed
  // in-projection (rows: query, key, value), then out-projection, residual, norm and MLP.
  const auto in_weight = values(w, "vision_model.head.attention.in_proj_weight");
  const auto in_bias = values(w, "vision_model.head.attention.in_proj_bias");
  Matrix probe(1, h);
  const auto probe_values = values(w, "vision_model.head.probe");
  for (std::size_t c = 0; c < h; ++c) probe.at(0, c) = probe_values[c];
  const Matrix q = linear(probe, in_weight.subspan(0, h * h), in_bias.subspan(0, h), h);
  const Matrix k = linear(post, in_weight.subspan(h * h, h * h), in_bias.subspan(h, h), h);
  const Matrix vv = linear(post, in_weight.subspan(2 * h * h, h * h), in_bias.subspan(2 * h, h), h);
  const Matrix pooled = linear(attention(q, k, vv, d.num_attention_heads),
                               values(w, "vision_model.head.attention.out_proj.weight"),
                               values(w, "vision_model.head.attention.out_proj.bias"), h);
  const Matrix normed = layer_norm(pooled, values(w, "vision_model.head.layernorm.weight"),
                                   values(w, "vision_model.head.layernorm.bias"), eps);
  const Matrix mlp =
      linear(gelu_tanh(linear(normed, values(w, "vision_model.head.mlp.fc1.weight"),
                              values(w, "vision_model.head.mlp.fc1.bias"), d.intermediate_size)),
             values(w, "vision_model.head.mlp.fc2.weight"),
             values(w, "vision_model.head.mlp.fc2.bias"), h);
  out.emplace("pooler_output", to_tensor(add(pooled, mlp), {1, h}));

  for (const auto& [name, tensor] : out) {
    for (float value : tensor.values) {
      if (!std::isfinite(value))
        return std::unexpected(fmt::format("{} holds a non-finite value", name));
    }
  }
  return out;
}

std::optional<std::string> first_non_finite(const TensorMap& tensors) {
  for (const auto& [name, tensor] : tensors) {
    for (float value : tensor.values) {
      if (!std::isfinite(value)) return fmt::format("{} holds a non-finite value", name);
    }
  }
  return std::nullopt;
}

std::string config_json(const Dimensions& d) {
  nlohmann::ordered_json vision = {
      {"hidden_size", d.hidden_size},
      {"image_size", d.image_size},
      {"intermediate_size", d.intermediate_size},
      // The shortest decimal that reads back as the 32-bit epsilon: 1e-06, not 9.99...e-07.
      {"layer_norm_eps", std::stod(fmt::format("{}", d.layer_norm_eps))},
      {"model_type", "siglip_vision_model"},
      {"num_attention_heads", d.num_attention_heads},
      {"num_channels", d.num_channels},
      {"num_hidden_layers", d.num_hidden_layers},
      {"patch_size", d.patch_size},
  };
  nlohmann::ordered_json config = {
      {"architectures", nlohmann::ordered_json::array({"SiglipModel"})},
      {"model_type", "siglip"},
      {"text_config", {{"hidden_size", d.hidden_size}, {"model_type", "siglip_text_model"}}},
      {"vision_config", vision},
  };
  return config.dump(2) + "\n";
}

namespace {

std::expected<void, std::string> replace_with(const std::filesystem::path& temporary,
                                              const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return std::unexpected(
        fmt::format("cannot move {} into place: {}", path.string(), error.message()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_safetensors(const std::filesystem::path& path,
                                                   const TensorMap& tensors) {
  std::vector<nuv_platform::TensorToWrite> entries;
  for (const auto& [name, tensor] : tensors) {
    entries.push_back(
        {name, nuv_platform::Dtype::F32, tensor.shape, std::as_bytes(std::span(tensor.values))});
  }
  const auto temporary = std::filesystem::path(path.string() + ".partial");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    const std::string header = nuv_platform::safetensors_header(entries, {{"format", "pt"}});
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const auto& entry : entries) {
      file.write(reinterpret_cast<const char*>(entry.data.data()),
                 static_cast<std::streamsize>(entry.data.size()));
    }
    file.flush();
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return std::unexpected(fmt::format("cannot write {}", temporary.string()));
    }
  }
  return replace_with(temporary, path);
}

std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text) {
  const auto temporary = std::filesystem::path(path.string() + ".partial");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return std::unexpected(fmt::format("cannot write {}", temporary.string()));
    }
  }
  return replace_with(temporary, path);
}

}  // namespace siglip_fixture
