// Packing SigLIP weights into host tensors at the so400m shape (hidden 1152, MLP 4304 padded to
// 4352): the FP16 and 8-bit 1-4-3 packers on the MLP's [1152, 4352] and [4352, 1152] weights
// (pack, bind and push into a set), the 1-4-3 scale over 5 M values, the peak RSS of a set of
// all 27 layers' 1-4-3 weights (about 414 MB), and the fast 1-4-3 conversion checked against
// its defining formula on every 32-bit float.
//
//   bench_siglip_tensors [--no-exhaustive | --all-f16]
//
// Times are the process's CPU time; the packers' are the best of 3 runs.
//
// --no-exhaustive skips the conversion checks; --all-f16 checks the FP16 conversion on every
// float too (several minutes) instead of one float in 97.

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"
#include "platform/half.hpp"
#include "platform/process_usage.hpp"
#include "support/measure.hpp"

namespace {

using nuv_compiler::BlockPlacement;
using nuv_compiler::GemmDataType;
using nuv_runtime::siglip::HostTensorSet;

constexpr std::uint16_t kHidden = 1152;
constexpr std::uint16_t kIntermediate = 4304;
constexpr std::uint16_t kPaddedIntermediate = 4352;

template <class T>
T must(std::expected<T, nuv_runtime::RuntimeError> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Checkpoint-like weights: `outputs` x `inner`, output-major, uniform in about [-0.1, 0.1).
std::vector<float> checkpoint(std::size_t outputs, std::size_t inner, std::uint64_t seed) {
  std::vector<float> values(outputs * inner);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& v : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<float>(static_cast<std::int32_t>(state >> 32)) * (0.1f / 2147483648.0f);
  }
  return values;
}

// The weight blocks of a [rows, columns] multiply as the planner lists them: inner block by
// inner block, each across the column blocks, spread over the card's tiles.
std::vector<BlockPlacement> weight_blocks(std::uint16_t rows, std::uint16_t columns) {
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t b = 0; b < rows / 64; ++b) {
    for (std::uint16_t c = 0; c < columns / 64; ++c) {
      blocks.push_back({.tensor = blocks.size() + 1,
                        .tile = static_cast<std::uint16_t>(blocks.size() % 1472),
                        .address = 0xA0000,
                        .block_row = b,
                        .block_column = c,
                        .row_start = static_cast<std::uint16_t>(64 * b),
                        .rows = 64,
                        .column_start = static_cast<std::uint16_t>(64 * c),
                        .columns = 64});
    }
  }
  return blocks;
}

// One checkpoint weight read as the padded [inner, outputs] right operand, zero outside it.
struct Weight {
  std::uint16_t rows, columns;  // padded
  std::uint16_t actual_inner, actual_outputs;
  std::vector<float> values;  // actual_outputs x actual_inner
  std::vector<BlockPlacement> blocks;

  Weight(std::uint16_t rows, std::uint16_t columns, std::uint16_t inner, std::uint16_t outputs,
         std::uint64_t seed)
      : rows(rows),
        columns(columns),
        actual_inner(inner),
        actual_outputs(outputs),
        values(checkpoint(outputs, inner, seed)),
        blocks(weight_blocks(rows, columns)) {}

  float operator()(std::uint16_t row, std::uint16_t column) const {
    return row < actual_inner && column < actual_outputs
               ? values[std::size_t{actual_inner} * column + row]
               : 0.0f;
  }

  void push(HostTensorSet& host, GemmDataType type, const std::string& name) const {
    must(nuv_runtime::siglip::push_gemm_weight(host, name, rows, columns, blocks, type, *this),
         "push_gemm_weight");
  }
};

template <class F>
double best_of_three(F&& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double start = nuv_platform::process_cpu_seconds();
    run();
    best = std::min(best, nuv_bench::cpu_seconds_since(start));
  }
  return best;
}

void bench_packers() {
  namespace blocked = nuv_runtime::blocked_data;
  const Weight up(kHidden, kPaddedIntermediate, kHidden, kIntermediate, 1);
  const Weight down(kPaddedIntermediate, kHidden, kIntermediate, kHidden, 2);
  for (const Weight* weight : {&up, &down}) {
    const std::size_t elements = std::size_t{weight->rows} * weight->columns;
    for (const bool f8 : {false, true}) {
      const GemmDataType type =
          f8 ? GemmDataType::f16_f8_weights(blocked::f143_scale(weight->values))
             : GemmDataType::f16();
      // Packing alone, into memory already touched.
      std::vector<std::uint8_t> out(elements * type.weight_element_bytes(), 0);
      const double pack = best_of_three([&] {
        const auto layout = blocked::BlockLayout::AmpB16x16;
        must(f8 ? blocked::blocked_matrix_f8_f143_into(out, weight->blocks, layout, type.scale,
                                                       *weight)
                : blocked::blocked_matrix_f16_into(out, weight->blocks, layout, *weight),
             "packing");
      });
      // As the graph builders do it: bind, then pack into a set whose memory is new.
      const double push = best_of_three([&] {
                            HostTensorSet host;
                            weight->push(host, type, "w");
                            weight->push(host, type, "w2");  // one behind the other
                          }) /
                          2;
      fmt::print(
          "[{}, {}] {:<7}: pack {:5.0f} M weights/s ({:5.0f} MB/s); bind and push into a new "
          "set {:5.0f} M weights/s ({:.1f} ms per tensor)\n",
          weight->rows, weight->columns, f8 ? "f8-f143" : "f16", elements / pack / 1e6,
          out.size() / pack / 1e6, elements / push / 1e6, push * 1e3);
    }
  }
}

void bench_scale() {
  const std::vector<float> values = checkpoint(5000, 1000, 3);
  std::int8_t scale = 0;
  const double seconds =
      best_of_three([&] { scale = nuv_runtime::blocked_data::f143_scale(values); });
  fmt::print("f143_scale over {} M values: {:.2f} ms ({:.0f} M values/s), scale {}\n",
             values.size() / 1e6, seconds * 1e3, values.size() / seconds / 1e6, scale);
}

void bench_model_set(bool reserve) {
  const Weight query(kHidden, kHidden, kHidden, kHidden, 4);
  const Weight key(kHidden, kHidden, kHidden, kHidden, 5);
  const Weight value(kHidden, kHidden, kHidden, kHidden, 6);
  const Weight output(kHidden, kHidden, kHidden, kHidden, 7);
  const Weight up(kHidden, kPaddedIntermediate, kHidden, kIntermediate, 8);
  const Weight down(kPaddedIntermediate, kHidden, kIntermediate, kHidden, 9);
  const auto qkv_blocks = weight_blocks(kHidden, 3 * kHidden);
  const double rss_before = nuv_platform::peak_resident_mib();
  const double start = nuv_platform::process_cpu_seconds();
  HostTensorSet host;
  if (reserve) host.reserve(std::size_t{420} << 20);
  std::size_t weights = 0;
  for (int layer = 0; layer < 27; ++layer) {
    const std::string prefix = fmt::format("encoder_layer_{:02}.", layer);
    const GemmDataType qkv_type = nuv_runtime::siglip::gemm_data_type(
        nuv_runtime::siglip::SiglipWeightStorage::F143, {query.values, key.values, value.values});
    must(nuv_runtime::siglip::push_gemm_weight(
             host, prefix + "qkv.weight", kHidden, 3 * kHidden, qkv_blocks, qkv_type,
             [&](std::uint16_t row, std::uint16_t column) {
               const Weight& part = column < kHidden ? query : column < 2 * kHidden ? key : value;
               return part(row, static_cast<std::uint16_t>(column % kHidden));
             }),
         "push_gemm_weight");
    weights += std::size_t{kHidden} * 3 * kHidden;
    for (const auto& [weight, name] :
         {std::pair{&output, "attention_output.weight"}, std::pair{&up, "mlp_up.weight"},
          std::pair{&down, "mlp_down.weight"}}) {
      weight->push(host,
                   nuv_runtime::siglip::gemm_data_type(
                       nuv_runtime::siglip::SiglipWeightStorage::F143, weight->values),
                   prefix + name);
      weights += std::size_t{weight->rows} * weight->columns;
    }
  }
  const double seconds = nuv_bench::cpu_seconds_since(start);
  fmt::print(
      "27 layers of f8-f143 weights{}: {} tensors, {:.1f} M weights, {:.1f} MB set in {:.2f} s "
      "({:.0f} M weights/s); peak RSS {:.0f} MiB before, {:.0f} MiB after\n",
      reserve ? " (420 MiB reserved)" : "", host.bindings.size(), weights / 1e6,
      host.bytes.size() / 1e6, seconds, weights / seconds / 1e6, rss_before,
      nuv_platform::peak_resident_mib());
}

// The 1-4-3 conversion exactly as defined: in 32-bit float arithmetic, with floor(log2(m)).
std::uint8_t f143_by_formula(std::int8_t scale, float value) {
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  // |value| x 2^-scale, rounded once; 2^128 is no float, so scale -128 scales by ldexp.
  const float factor = std::ldexp(1.0f, -scale);
  const float m =
      std::isinf(factor) ? std::ldexp(std::fabs(value), -scale) : std::fabs(value) * factor;
  if (std::isnan(m)) return 0x80;
  if (m == 0.0f) return 0x00;
  if (std::isinf(m) || m >= 240.0f) return sign | 0x7F;
  if (m < 0x1p-7f) {
    const int q = std::min(std::clamp(static_cast<int>(std::nearbyint(m * 1024.0f)), 0, 255), 8);
    return q == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(sign | q);
  }
  const float e = std::floor(std::log2(m));
  int biased = static_cast<int>(e) + 8;
  int mantissa =
      static_cast<int>(std::nearbyint((m / std::ldexp(1.0f, static_cast<int>(e)) - 1.0f) * 8.0f));
  if (mantissa == 8) {
    mantissa = 0;
    ++biased;
  }
  if (biased > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | biased << 3 | mantissa);
}

// The FP16 packer's conversion against the platform's (a library call per value, about 80 ns):
// every float takes several minutes, so by default one float in 97.
void check_f16_conversion(std::uint32_t stride) {
  const double start = nuv_platform::process_cpu_seconds();
  std::uint64_t checked = 0, mismatches = 0;
  std::uint32_t first_mismatch = 0;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += stride) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (nuv_runtime::blocked_data::f16_from_f32(value) != nuv_platform::f32_to_f16_bits(value)) {
      if (mismatches++ == 0) first_mismatch = static_cast<std::uint32_t>(bits);
    }
    ++checked;
  }
  fmt::print(
      "f16_from_f32 against the platform's conversion on {} floats{}: {} mismatches{} "
      "({:.1f} s)\n",
      checked, stride == 1 ? " (all of them)" : fmt::format(" (one in {})", stride), mismatches,
      mismatches ? fmt::format(", first 0x{:08x}", first_mismatch) : std::string(),
      nuv_bench::cpu_seconds_since(start));
  if (mismatches != 0) std::exit(1);
}

void check_f143_conversion() {
  struct Pass {
    std::int8_t scale;
    std::uint32_t stride;
  };
  // Every float at scale 0; at the other scales (which move the fast path's thresholds, up to
  // where they leave the float range) one float in 251.
  for (const Pass pass :
       {Pass{0, 1}, Pass{-128, 251}, Pass{-119, 251}, Pass{-118, 251}, Pass{-32, 251},
        Pass{-7, 251}, Pass{31, 251}, Pass{120, 251}, Pass{121, 251}, Pass{127, 251}}) {
    const double start = nuv_platform::process_cpu_seconds();
    std::uint64_t checked = 0, mismatches = 0;
    std::uint32_t first_mismatch = 0;
    const auto check = [&](std::uint32_t bits) {
      const float value = std::bit_cast<float>(bits);
      if (nuv_runtime::blocked_data::f143_from_f32(pass.scale, value) !=
          f143_by_formula(pass.scale, value)) {
        if (mismatches++ == 0) first_mismatch = bits;
      }
      ++checked;
    };
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += pass.stride) {
      check(static_cast<std::uint32_t>(bits));
    }
    if (pass.stride != 1) {
      // Zeros, the smallest subnormal and normal, the largest float, infinities and NaNs.
      for (const std::uint32_t special : {0x00000000u, 0x00000001u, 0x00800000u, 0x7F7FFFFFu,
                                          0x7F800000u, 0x7F800001u, 0x7FC00000u}) {
        check(special);
        check(special | 0x80000000u);
      }
    }
    fmt::print(
        "f143_from_f32 at scale {} against the formula on {} floats{}: {} mismatches{} "
        "({:.1f} s)\n",
        pass.scale, checked,
        pass.stride == 1 ? " (all of them)"
                         : fmt::format(" (one in {} and the special values)", pass.stride),
        mismatches, mismatches ? fmt::format(", first 0x{:08x}", first_mismatch) : std::string(),
        nuv_bench::cpu_seconds_since(start));
    if (mismatches != 0) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc > 1 ? argv[1] : "";
  const bool exhaustive = option != "--no-exhaustive";
  bench_packers();
  bench_scale();
  // Each set is built in a child of its own, so that each peak RSS is that set's alone.
  for (const bool reserve : {false, true}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      bench_model_set(reserve);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 1;
  }
  if (exhaustive) {
    check_f143_conversion();
    check_f16_conversion(option == "--all-f16" ? 1 : 97);
  }
  return 0;
}
