// siglip-fixture: writes a synthetic SigLIP checkpoint directory (config.json,
// model.safetensors) and its reference activations (reference-b1.safetensors) into one
// directory.
//
//   siglip-fixture --shape tiny|so400m --output DIR [--seed N]

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "platform/numbers.hpp"

namespace {

// Returns the exit status instead of exiting, so a caller has to return the result. Status 2 marks
// a bad command line, while fail gives 1 for work that could not be done.
int usage(std::string_view problem) {
  fmt::print(stderr,
             "siglip-fixture: {}\nusage: siglip-fixture --shape tiny|so400m --output DIR "
             "[--seed N]\n",
             problem);
  return 2;
}

int fail(std::string_view problem) {
  fmt::print(stderr, "siglip-fixture: {}\n", problem);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape_name;
  std::filesystem::path output;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // The value is demanded before the name is looked at, so an unknown option in last place is
    // also reported as needing a value.
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", option));
    const std::string_view value = argv[++i];
    if (option == "--shape") {
      shape_name = value;
    } else if (option == "--output") {
      output = value;
    } else if (option == "--seed") {
      auto parsed = nuv_platform::parse_u64(value);
      if (!parsed) return usage(fmt::format("--seed {}: {}", value, parsed.error().message()));
      seed = *parsed;
    } else {
      return usage(fmt::format("unknown option {}", option));
    }
  }
  // A missing --shape gets no check of its own: the empty name goes to preset and comes back as an
  // unknown shape.
  if (output.empty()) return usage("--output is required");
  auto dims = siglip_fixture::preset(shape_name);
  if (!dims) return usage(fmt::format("unknown shape \"{}\"", shape_name));

  const auto start = std::chrono::steady_clock::now();
  std::error_code error;
  // The error_code overload reports failure through error instead of throwing. A directory that
  // already exists is not an error.
  std::filesystem::create_directories(output, error);
  if (error) return fail(fmt::format("cannot create {}: {}", output.string(), error.message()));

  // Weights and activations are both computed and range-checked before the first write, so a value
  // FP16 cannot hold stops the run with no file written. The weights need the explicit check here
  // because forward reports on the reference tensors.
  const auto weights = siglip_fixture::make_weights(*dims, seed);
  if (auto bad = siglip_fixture::first_outside_f16(weights)) return fail(*bad);
  // The same seed feeds weights and pixels, so shape and seed together select the whole fixture.
  const auto pixels = siglip_fixture::make_pixels(*dims, seed);
  auto reference = siglip_fixture::forward(*dims, weights, pixels);
  if (!reference) return fail(reference.error());

  if (auto r =
          siglip_fixture::write_text(output / "config.json", siglip_fixture::config_json(*dims));
      !r) {
    return fail(r.error());
  }
  // Files are replaced one at a time, not as a set: if this write fails, the new config.json is
  // already in place.
  if (auto r = siglip_fixture::write_safetensors(output / "model.safetensors", weights); !r) {
    return fail(r.error());
  }
  if (auto r = siglip_fixture::write_safetensors(output / "reference-b1.safetensors", *reference);
      !r) {
    return fail(r.error());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("siglip-fixture: wrote {} ({} weight tensors, {} reference tensors) in {:.1f} s\n",
             output.string(), weights.size(), reference->size(), seconds);
  return 0;
}
