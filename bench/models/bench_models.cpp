// Opening and validating a SigLIP checkpoint of the so400m shape (27 layers, hidden 1152,
// about 1.7 GB of F32 weights), reading the reference activations the MAP-only road needs,
// looking every weight up, and reading every weight once.
//
//   bench_models [checkpoint-directory]
//
// Without an argument it uses <build>/fixtures/siglip-so400m, generating it first with
// siglip-fixture when it is not there (a few minutes on two cores; timed separately). The
// reference file is the directory's reference-b1.safetensors.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "nuv_models/weights.hpp"
#include "platform/process_usage.hpp"
#include "platform/subprocess.hpp"
#include "support/measure.hpp"

namespace {

using nuv_bench::Clock;
using nuv_bench::seconds_since;

int fail(const std::string& text) {
  fmt::print(stderr, "bench_models: {}\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory = argc > 1
                                        ? std::filesystem::path(argv[1])
                                        : std::filesystem::path(NUV_FIXTURES_DIR) / "siglip-so400m";
  const auto reference_path = directory / "reference-b1.safetensors";

  if (argc <= 1 && !(std::filesystem::exists(directory / "model.safetensors") &&
                     std::filesystem::exists(reference_path))) {
    const auto start = Clock::now();
    const nuv_platform::Command generate{
        NUV_SIGLIP_FIXTURE_PROGRAM, {"--shape", "so400m", "--output", directory.string()}, nullptr};
    auto status = generate.status();
    if (!status) return fail(status.error().message());
    if (!status->success()) return fail("siglip-fixture: " + status->to_string());
    fmt::print("generate so400m fixture: {:.2f} s wall, peak RSS {:.0f} MiB (generator)\n",
               seconds_since(start), nuv_platform::peak_children_resident_mib());
  }

  auto start = Clock::now();
  auto weights = nuv_models::SiglipWeights::open(directory);
  if (!weights) return fail(weights.error().message());
  const double open_seconds = seconds_since(start);
  fmt::print("open and validate {} ({} layers, hidden {}): {:.3f} s wall\n", directory.string(),
             weights->config.num_hidden_layers, weights->config.hidden_size, open_seconds);

  start = Clock::now();
  auto reference = nuv_models::TensorArchive::open(reference_path);
  if (!reference) return fail(reference.error().message());
  auto pixels = reference->tensor_f32("pixel_values");
  auto last_layer = reference->tensor_f32("encoder_layer_26");
  if (!pixels) return fail(pixels.error().message());
  if (!last_layer) return fail(last_layer.error().message());
  fmt::print("open reference, read pixel_values and encoder_layer_26 ({} + {} values): {:.3f} s\n",
             pixels->size(), last_layer->size(), seconds_since(start));

  // Every lookup parses the archive's header again; shapes read no tensor data, so this stage
  // is the lookups' own cost.
  start = Clock::now();
  auto header = weights->tensors.header();
  if (!header) return fail(header.error().message());
  for (const auto& [name, info] : header->tensors()) {
    auto shape = weights->tensor_shape(name);
    if (!shape) return fail(shape.error().message());
  }
  const double lookups = seconds_since(start);
  fmt::print("look up the shape of all {} weight tensors: {:.3f} s ({:.3f} ms each)\n",
             header->tensors().size(), lookups, lookups * 1e3 / header->tensors().size());

  start = Clock::now();
  std::size_t values = 0;
  for (const auto& [name, info] : header->tensors()) {
    auto tensor = weights->tensor_f32(name);
    if (!tensor) return fail(tensor.error().message());
    values += tensor->size();
  }
  const double sweep = seconds_since(start);
  fmt::print("read all {} weight tensors ({} values, {:.0f} MB/s): {:.3f} s\n",
             header->tensors().size(), values, values * 4.0 / 1e6 / sweep, sweep);
  fmt::print("peak RSS {:.0f} MiB\n", nuv_platform::peak_resident_mib());
  return 0;
}
