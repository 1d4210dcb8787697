// Whole SigLIP encoder layers at the so400m shape (729 tokens, hidden 1152, 16 heads of 72, MLP
// 4304 padded to 4352), weights packed into host tensors, appended as the end-to-end program
// appends them: after the patch-embedding multiply and its row shards, with the default
// tile-memory policy, each layer's profiling data discarded once it is appended. First with
// 8-bit 1-4-3 weights, then with FP16 weights until SRAM runs out. Then layer 0 on the kernel
// simulator from its host tensors, with either storage, its outputs against the reference
// activations.
//
//   bench_siglip_layers [layers] [f143|f16|both] [checkpoint-directory]   (default 27, both)
//
// Without a directory it uses <build>/fixtures/siglip-so400m, generating it first with
// siglip-fixture when it is not there (a few minutes; timed separately). Times are the process's
// CPU time.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "environment.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_models/archive.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/encoder_layer.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/linear.hpp"
#include "patch_embedding.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "platform/subprocess.hpp"
#include "siglip_simulation.hpp"

namespace {

using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_platform::peak_resident_mib;
using nuv_platform::process_cpu_seconds;
using nuv_platform::resident_mib;
using nuv_runtime::siglip::SiglipWeightStorage;

// The patch plan, the row-block choice, the layer configs and the simulated schedule all take
// their tile count from here, so they cannot disagree about where shards may lie.
constexpr std::uint16_t kTiles = 1472;

// Ends the process with status 1, while main returns 2 for bad arguments. Being noreturn, it lets
// callers use a result straight after the check without another branch.
[[noreturn]] void fail(const std::string& what, const std::string& error) {
  fmt::print(stderr, "bench_siglip_layers: {}: {}\n", what, error);
  std::exit(1);
}

// Unwraps a result or ends the program with the error's message under the given label. The result
// is taken by value, so its content can be moved out. For a void result the return is compiled
// away, which lets the same helper wrap calls that only report success.
template <class T, class E>
T must(std::expected<T, E> result, const char* what) {
  if (!result) fail(what, result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

nuv_compiler::MemoryPolicy default_policy() {
  using Region = nuv_compiler::Nuv21MemoryRegion;
  // Both lists name the same three regions in different orders: the first begins with
  // OrdinaryHigh, the second puts it last. The order is part of the policy, so changing it changes
  // what the bench measures.
  return must(nuv_compiler::MemoryPolicy::nuv21(
                  nuv_siglip_patch_e2e::kOrdinaryLowBase, nuv_exchange::kTileMemoryLimit,
                  {Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved},
                  {Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryHigh}),
              "memory policy");
}

struct Sizes {
  nuv_siglip_patch_e2e::PatchSizes patch;
  // Stays 0 until main has chosen it, which needs the patch sizes first. The functions below pass
  // it on unchecked, so it must be set before any of them runs.
  std::uint16_t row_block = 0;
};

// The patch-embedding multiply with its adjustment phase, its output as row shards and its
// tensors ended, as the program builds it; the one schedule the layers are appended to.
Schedule patch_embedding(const Sizes& sizes, std::vector<RowShardPlacement>& shards) {
  const auto& p = sizes.patch;
  auto plan = must(
      nuv_compiler::plan_blocked_gemm(nuv_runtime::siglip::gemm_config(
          p.rows, p.inner, p.columns, sizes.row_block, kTiles, nuv_siglip_patch_e2e::kPatchDataBase,
          nuv_siglip_patch_e2e::kPatchDataLimit, nuv_compiler::GemmDataType::f16())),
      "patch embedding plan");
  // Only the schedule is moved out of the plan; its left and output placements are still read by
  // the calls below.
  Schedule schedule = std::move(plan.schedule);
  must(nuv_siglip_patch_e2e::append_adjustment_phase(schedule, plan.output), "adjustment phase");
  // Computed from the schedule as it stands after the adjustment phase, so it has to follow that
  // append. It becomes the lower bound for the row shards, with kPatchDataLimit as the upper one.
  const auto base = must(nuv_siglip_patch_e2e::transition_base(schedule), "transition base");
  shards =
      must(nuv_compiler::rowwise::append_c16_to_a16_row_shards(
               schedule, plan.output, {p.columns, base, nuv_siglip_patch_e2e::kPatchDataLimit}),
           "patch row shards");
  // This comes after the shard conversion because that still reads plan.output. From here on only
  // the shards carry the activations into the first layer.
  must(nuv_compiler::rowwise::end_tensor_lifetimes(
           schedule, nuv_compiler::rowwise::tensors_of(plan.left, plan.output)),
       "patch lifetimes");
  return schedule;
}

// Both uses of a layer share this configuration and differ in retain: the timed run passes false,
// the simulator run passes true because its comparison looks at activations inside the layer as
// well as at the output.
nuv_runtime::siglip::SiglipEncoderLayerConfig layer_config(const Sizes& sizes, std::size_t layer,
                                                           SiglipWeightStorage storage,
                                                           bool retain) {
  return {.layer = layer,
          .rows = sizes.patch.rows,
          .columns = sizes.patch.columns,
          .row_block_dimension = sizes.row_block,
          .tile_count = kTiles,
          .memory = default_policy(),
          .weight_storage = storage,
          .retain_diagnostics = retain};
}

// Three things grow or move from layer to layer: the schedule, the host tensor set, and the hidden
// shards, where each layer's output is the next one's input. A layer that cannot be appended is an
// expected result here: it is reported, the loop stops and the function returns normally.
void append_layers(const nuv_models::SiglipWeights& model, const Sizes& sizes, long layers,
                   SiglipWeightStorage storage) {
  fmt::print("{} weights:\n", nuv_runtime::siglip::storage_name(storage));
  double start = process_cpu_seconds();
  std::vector<RowShardPlacement> hidden;
  Schedule schedule = patch_embedding(sizes, hidden);
  fmt::print("  patch embedding and row shards: {:.2f} s, {} phases, {} allocations\n",
             process_cpu_seconds() - start, schedule.phases.size(), schedule.allocations.size());
  nuv_runtime::siglip::HostTensorSet host;
  double total = 0;
  for (long layer = 0; layer < layers; ++layer) {
    // Marks where this layer's phases begin, so that the discard below covers only [first, size).
    // Earlier layers have already been handled, and the patch-embedding phases before layer 0 keep
    // their metadata.
    const std::size_t first = schedule.phases.size();
    const std::size_t bytes_before = host.bytes.size();
    start = process_cpu_seconds();
    // The layer's stage events say where a failure came.
    const nuv_platform::log::CaptureSink stages("info");
    auto appended = nuv_runtime::siglip::append_siglip_encoder_layer(
        schedule, hidden, model,
        layer_config(sizes, static_cast<std::size_t>(layer), storage, false), host);
    if (!appended) {
      // The sink is new for each layer, so the last planning event is the stage under way when the
      // error came. It prints "none" if the failure came before any stage was logged, and "?" if
      // the event has no stage field.
      const auto planning = stages.with_message("planning SigLIP encoder stage");
      fmt::print("  layer {}: not appended after {:.2f} s, in stage {}: {}\n", layer,
                 process_cpu_seconds() - start,
                 planning.empty() ? "none" : planning.back().field("stage").value_or("?"),
                 appended.error().message());
      // Leaves before the total is updated, so the closing sum counts only layers that were
      // appended.
      break;
    }
    // Done before the clock is read, so the cost of discarding is part of the layer's time.
    nuv_compiler::discard_profile_metadata(schedule, first, schedule.phases.size());
    const double seconds = process_cpu_seconds() - start;
    total += seconds;
    // Replaces the input shards only after a successful append; the next iteration plans from
    // these.
    hidden = std::move(appended->output);
    // The peak RSS belongs to the whole process and never falls. When both storages run, the FP16
    // lines therefore start from the peak the 1-4-3 run reached.
    fmt::print(
        "  layer {:2}: {:6.2f} s, {:6} phases, {:8} allocations, host {:6.1f} MiB (+{:.1f}), "
        "RSS {:.0f} MiB, peak RSS {:.0f} MiB\n",
        layer, seconds, schedule.phases.size(), schedule.allocations.size(),
        static_cast<double>(host.bytes.size()) / (1 << 20),
        static_cast<double>(host.bytes.size() - bytes_before) / (1 << 20), resident_mib(),
        peak_resident_mib());
    // Shows each layer as it finishes even when stdout is a pipe, and keeps the lines if a later
    // layer ends the process abruptly.
    std::fflush(stdout);
  }
  fmt::print("  appending: {:.2f} s in all\n", total);
}

// Layer 0 with its diagnostics from the fixture's encoder input, on the kernel simulator.
void check_layer_zero(const nuv_models::SiglipWeights& model,
                      const nuv_models::TensorArchive& reference, const Sizes& sizes,
                      SiglipWeightStorage storage) {
  const auto& p = sizes.patch;
  const auto intermediate =
      static_cast<std::uint16_t>(model.config.intermediate_size);  // validated: 4304
  // The comparison needs both widths: at this shape 4304 real columns and 4352 padded ones, a
  // difference of 48.
  const auto padded = must(nuv_runtime::siglip::padded_mlp_columns(intermediate), "MLP width");
  Schedule schedule;
  // Set by hand because this schedule starts empty; in append_layers it arrives with the
  // patch-embedding plan.
  schedule.tile_count = kTiles;
  nuv_runtime::siglip::HostTensorSet host;
  double start = process_cpu_seconds();
  // The input comes from the checkpoint and the reference archive, not from a simulated patch
  // embedding, so the errors printed below are those of this one layer.
  const auto input = must(nuv_runtime::testing::encoder_input(model, reference), "encoder input");
  // The input matrix goes into the same host set as the layer's weights, so a single load gives
  // the simulator everything.
  const auto shards =
      must(nuv_runtime::siglip::append_host_a16_matrix(
               schedule, "encoder_input", input, p.rows, p.columns, sizes.row_block,
               nuv_runtime::siglip::kEncoderDataBase, nuv_runtime::siglip::kEncoderDataLimit, host),
           "encoder input matrix");
  const auto layer = must(nuv_runtime::siglip::append_siglip_encoder_layer(
                              schedule, shards, model, layer_config(sizes, 0, storage, true), host),
                          "layer 0");
  fmt::print("layer 0 with diagnostics ({}) for the simulator: {:.2f} s\n",
             nuv_runtime::siglip::storage_name(storage), process_cpu_seconds() - start);

  start = process_cpu_seconds();
  // The schedule must be complete by now, and the host tensors must be loaded before the run that
  // reads them.
  nuv_compiler::testing::ScheduleSimulator simulator(schedule);
  nuv_runtime::testing::load_host_tensors(simulator, host);
  // Problems are counted and the first is printed, but they do not stop the comparison or change
  // the exit status.
  const auto problems = simulator.run();
  fmt::print("simulated: {:.2f} s, RSS {:.0f} MiB, peak RSS {:.0f} MiB, {} problems{}\n",
             process_cpu_seconds() - start, resident_mib(), peak_resident_mib(), problems.size(),
             problems.empty() ? "" : ", the first: " + problems.front());
  const auto errors =
      must(nuv_runtime::testing::one_layer_errors(simulator, layer, reference, p.rows, p.columns,
                                                  intermediate, padded),
           "comparison");
  fmt::print("max abs error: layer_norm2 {:.4f}, mlp_gelu {:.4f}, encoder_layer_00 {:.4f}\n",
             errors.norm2, errors.mlp_gelu, errors.layer);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is refused by the check below; trailing characters
  // are ignored, so "12x" means 12.
  const long layers = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 27;
  const std::string storages = argc > 2 ? argv[2] : "both";
  if (layers < 1 || (storages != "f143" && storages != "f16" && storages != "both")) {
    fmt::print(stderr,
               "usage: bench_siglip_layers [layers >= 1] [f143|f16|both] "
               "[checkpoint-directory]\n");
    return 2;
  }
  const std::filesystem::path directory =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::path(NUV_FIXTURES_DIR) / "siglip-so400m";
  const auto reference_path = directory / "reference-b1.safetensors";
  // Only the default directory is ever generated, when either file is missing. A directory named
  // by the user is left alone, and a missing file there shows up as an open error.
  if (argc <= 3 && !(std::filesystem::exists(directory / "model.safetensors") &&
                     std::filesystem::exists(reference_path))) {
    const double start = process_cpu_seconds();
    const nuv_platform::Command generate{
        NUV_SIGLIP_FIXTURE_PROGRAM, {"--shape", "so400m", "--output", directory.string()}, nullptr};
    const auto status = must(generate.status(), "siglip-fixture");
    // A status only says that the generator was run; its own exit code has to be checked
    // separately.
    if (!status.success()) fail("siglip-fixture", status.to_string());
    fmt::print("generated the so400m fixture: {:.1f} s CPU (generator {:.1f} s)\n",
               process_cpu_seconds() - start, nuv_platform::children_cpu_seconds());
  }

  const auto model = must(nuv_models::SiglipWeights::open(directory), "checkpoint");
  const auto reference = must(nuv_models::TensorArchive::open(reference_path), "reference");
  Sizes sizes{.patch = must(nuv_siglip_patch_e2e::patch_sizes(model.config), "sizes")};
  // Chosen once, for FP16, and used for both storages, so their runs share the same row blocks.
  const auto row_block = nuv_compiler::choose_gemm_row_block_for(
      sizes.patch.rows, 64, sizes.patch.columns, 64, kTiles, nuv_compiler::GemmDataType::f16());
  if (!row_block) fail("row block", "no row block fits");
  sizes.row_block = *row_block;
  fmt::print("{}: {} tokens, hidden {}, row block {}\n", directory.string(), sizes.patch.rows,
             sizes.patch.columns, sizes.row_block);

  std::vector<SiglipWeightStorage> chosen;
  // Each test excludes the other storage's name, so "both" passes the two of them, with 1-4-3
  // first.
  if (storages != "f16") chosen.push_back(SiglipWeightStorage::F143);
  if (storages != "f143") chosen.push_back(SiglipWeightStorage::F16);
  // All appending is finished before any simulation, so the simulator's memory does not enter the
  // RSS figures printed per layer.
  for (const auto storage : chosen) append_layers(model, sizes, layers, storage);
  for (const auto storage : chosen) check_layer_zero(model, reference, sizes, storage);
  return 0;
}
