#include "fixture.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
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

// Most tensors are drawn from N(0, 0.02). At that scale a query-key score has a standard
// deviation of about 0.02² × hidden (0.03 at hidden 64), so every token would attend almost
// evenly to every other and the attention pattern would leave no trace in any activation.
// The query and key projections are therefore drawn with sd 1.2 / √hidden, which puts the
// scores' spread near 1.2² whatever the width, and the probe from N(0, 1), like a normalised
// token, so that the pooling head's query is of the same size. The head's value and output
// projections get sd 1 / √hidden so that the pooled vector is of order one and carries its
// attention into `pooler_output` (at 0.02 it would be ~0.04, below any useful comparison
// limit). The encoder's value, output and MLP projections stay at 0.02: what 8-bit weights
// round there adds up over 27 layers, and peaked attention already spends part of that error
// budget (wider query and key weights round to larger score errors).
constexpr double kWeightSd = 0.02;

struct Spreads {
  double attention;  // query and key projections
  double value;      // the head's value and output projections
  double probe = 1.0;

  explicit Spreads(std::size_t hidden)
      : attention(1.2 / std::sqrt(static_cast<double>(hidden))),
        value(1.0 / std::sqrt(static_cast<double>(hidden))) {}
};

// How one tensor's values are drawn: from N(0, sd), with one standard deviation per equal
// share of the values (the head's packed in-projection has three: its query, key and value
// rows); with none, as a layer-norm scale, uniformly in 1 ± 0.1.
using Law = std::vector<double>;
const Law kLayerNormScale{};

void fill(std::uint64_t seed, const std::string& name, const Law& sd, Tensor& t) {
  Draw draw(seed, name);
  t.values.resize(count(t.shape));
  const std::size_t n = t.values.size();
  for (std::size_t i = 0; i < n; ++i) {
    t.values[i] = static_cast<float>(sd.empty() ? 1.0 + 0.2 * (draw.uniform() - 0.5)
                                                : sd[i * sd.size() / n] * draw.normal());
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
  const Spreads spread(h);
  TensorMap w;
  // Every tensor with its law; filled once all are listed.
  std::vector<std::pair<TensorMap::value_type*, Law>> pending;
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, Law law) {
    auto slot = w.emplace(name, Tensor{std::move(shape), {}}).first;
    pending.emplace_back(&*slot, std::move(law));
  };
  auto normal = [&](const std::string& name, std::vector<std::size_t> shape,
                    double sd = kWeightSd) { add(name, std::move(shape), Law{sd}); };
  auto norm = [&](const std::string& prefix) {
    add(prefix + ".weight", {h}, kLayerNormScale);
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
      const bool scores = projection[0] == 'q' || projection[0] == 'k';
      normal(fmt::format("{}.self_attn.{}.weight", prefix, projection), {h, h},
             scores ? spread.attention : kWeightSd);
      normal(fmt::format("{}.self_attn.{}.bias", prefix, projection), {h});
    }
    normal(prefix + ".mlp.fc1.weight", {inter, h});
    normal(prefix + ".mlp.fc1.bias", {inter});
    normal(prefix + ".mlp.fc2.weight", {h, inter});
    normal(prefix + ".mlp.fc2.bias", {h});
  }
  norm("vision_model.post_layernorm");
  normal("vision_model.head.probe", {1, 1, h}, spread.probe);
  add("vision_model.head.attention.in_proj_weight", {3 * h, h},
      Law{spread.attention, spread.attention, spread.value});
  normal("vision_model.head.attention.in_proj_bias", {3 * h});
  normal("vision_model.head.attention.out_proj.weight", {h, h}, spread.value);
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

Matrix embed(const Dimensions& d, const TensorMap& w, std::span<const float> pixels) {
  // The stride-p convolution as a patch-matrix multiply, plus positions.
  const ImageShape image{d.num_channels, d.image_size, d.patch_size};
  Matrix x =
      linear(patch_rows(pixels, image), values(w, "vision_model.embeddings.patch_embedding.weight"),
             values(w, "vision_model.embeddings.patch_embedding.bias"), d.hidden_size);
  const auto position = values(w, "vision_model.embeddings.position_embedding.weight");
  for (std::size_t i = 0; i < x.values.size(); ++i) x.values[i] += position[i];
  return x;
}

std::expected<TensorMap, std::string> forward(const Dimensions& d, const TensorMap& w,
                                              const std::vector<float>& pixels) {
  const std::size_t h = d.hidden_size;
  const std::size_t s = d.sequence_length();
  const double eps = d.layer_norm_eps;
  TensorMap out;
  out.emplace("pixel_values", Tensor{{1, d.num_channels, d.image_size, d.image_size}, pixels});

  Matrix x = embed(d, w, pixels);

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

  if (auto bad = first_outside_f16(out)) return std::unexpected(std::move(*bad));
  return out;
}

std::optional<std::string> first_outside_f16(const TensorMap& tensors) {
  // The device holds weights and activations as FP16, whose largest finite value is 65504.
  constexpr float kLargestHalf = 65504.0f;
  for (const auto& [name, tensor] : tensors) {
    for (float value : tensor.values) {
      if (!(std::abs(value) <= kLargestHalf)) {
        return fmt::format("{} holds {}, which is not a finite FP16 value", name, value);
      }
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

// Writes through `<path>.partial`, renamed into place once complete, so that a reader never
// sees a half-written file.
template <class Writer>
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, Writer write) {
  const auto temporary = std::filesystem::path(path.string() + ".partial");
  std::error_code ignored;
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    write(file);
    file.flush();
    if (!file) {
      std::filesystem::remove(temporary, ignored);
      return std::unexpected(fmt::format("cannot write {}", temporary.string()));
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, ignored);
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
  return write_atomically(path, [&](std::ofstream& file) {
    const std::string header = nuv_platform::safetensors_header(entries, {{"format", "pt"}});
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const auto& entry : entries) {
      file.write(reinterpret_cast<const char*>(entry.data.data()),
                 static_cast<std::streamsize>(entry.data.size()));
    }
  });
}

std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text) {
  return write_atomically(path, [&](std::ofstream& file) {
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  });
}

}  // namespace siglip_fixture
