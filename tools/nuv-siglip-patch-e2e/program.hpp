#pragma once
// The program's whole run, from the environment to the verdict, split at the points where a test
// wants to step in: the build of the encoder road up to its optional writes, the device run, the
// verification, and the MAP-only road with its own build, run and check. Each returns its value
// or the Stop that ends the run; `run_main` strings them together and turns a Stop into the
// report on standard error and exit status 101.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_build.hpp"
#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_driver/system_calls.hpp"
#include "nuv_models/archive.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/host_run/host_run.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/static_template_region.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "patch_embedding.hpp"
#include "stop.hpp"

namespace nuv_siglip_patch_e2e {

// The checkpoint and the reference activations, open for the whole run.
struct Inputs {
  nuv_models::SiglipWeights model;
  nuv_models::TensorArchive reference;
};

// Opens the checkpoint (NUV_SIGLIP_MODEL, else the built-in directory), then the reference
// (NUV_SIGLIP_REFERENCE, else the relative default).
std::expected<Inputs, Stop> open_inputs();

// What the encoder road's verification needs of the built graph: the sizes, and where the host
// outputs came from, in output order ("layer_norm2" and "mlp_gelu" with one layer only, then the
// last layer's output).
struct EncoderOutputs {
  PatchSizes sizes = {};
  std::uint16_t row_block_dimension = 0;
  std::uint16_t intermediate_columns = 0;
  std::size_t layer_count = 0;
  bool detailed_diagnostics = false;  // exactly one layer
  std::vector<nuv_compiler::rowwise::RowShardPlacement> norm2 = {};
  std::vector<nuv_compiler::BlockPlacement> mlp_gelu = {};
  std::vector<nuv_compiler::rowwise::RowShardPlacement> layer_output = {};

  // "encoder_layer_" and the last layer's index, at least two digits: the output's name and
  // its reference tensor's.
  std::string layer_output_name() const;
};

// The packaged encoder road, ready for the device.
struct BuiltRun {
  nuv_package::Application app;
  std::vector<std::uint8_t> host_input;  // every host tensor's bytes, in push order
  EncoderOutputs outputs;
};

// The encoder road's graph before the kernels: the patch multiply's plan, whose schedule holds
// the patch embedding and every encoder layer, the host tensors, and what packaging and
// verification need besides.
struct PlannedEncoder {
  nuv_compiler::BlockedGemmPlan plan;
  nuv_runtime::siglip::HostTensorSet host;
  EncoderOutputs outputs;
  std::vector<nuv_runtime::IndexRange> layer_phases;      // one phase range per layer
  nuv_compiler::attention::FlashAttentionPlan attention;  // the last layer's
};

// Sizes and row block, the patch embedding, the encoder settings and the encoder layers, each
// variable read at its own step.
std::expected<PlannedEncoder, Stop> plan_encoder(const Inputs& inputs);

// The host-output bindings of the encoder road, in output order.
std::expected<std::vector<nuv_package::Binding>, nuv_runtime::RuntimeError> encoder_host_outputs(
    const EncoderOutputs& outputs);

// The kernels, the memory profile, packaging (with one template region over the layers when
// there are several), then the package file and the input dump when asked for.
std::expected<BuiltRun, Stop> package_encoder(PlannedEncoder planned);
// The same with the kernels already built, one object per entry of the build list.
std::expected<BuiltRun, Stop> package_encoder(PlannedEncoder planned,
                                              std::vector<std::vector<std::uint8_t>> objects);

// Both, in order: the encoder road up to its optional writes.
std::expected<BuiltRun, Stop> build_run(const Inputs& inputs);

// The device run of either road: OMBREL_SDK_ENABLED and NUV_CONFIG (both required), the
// bootloader, the device node and the host-run options, then the host run through `system`.
// Returns the host outputs' bytes in binding order.
std::expected<nuv_runtime::HostOutput, Stop> run_device(const nuv_package::Application& app,
                                                        std::span<const std::uint8_t> input,
                                                        const nuv_driver::SystemCalls& system);

// One error of a verification: shown as "{label} max error {error} exceeds {limit}".
struct ErrorCheck {
  std::string_view label;
  std::optional<float> error;  // none: not compared in this run
};

// Judges the errors in order against the limit: each passes when it is at most the limit (so a
// limit that is not a number fails the first). Numbers show in plain decimal.
std::expected<void, nuv_runtime::RuntimeError> check_errors(std::span<const ErrorCheck> checks,
                                                            float limit);

// Compares every output with its reordered reference first, then reads NUV_F16_MAX_ERROR, logs
// the results and judges them; success logs the passing event.
std::expected<void, Stop> verify_run(const Inputs& inputs, const EncoderOutputs& outputs,
                                     std::span<const std::uint8_t> actual);

// The MAP-only road's graph before the kernels: the post layer norm and the attention-pooling
// head (or, with NUV_SIGLIP_POST_NORM_ONLY, the norm alone) over the reference "encoder_layer_26"
// fed from the host, with its one output and that output's expected values (row-major, read
// before any kernel is built), and the kernel sizes from a multiply of the hidden width planned
// for sizing only and from the head's attention plan (or one planned for sizing only).
struct PlannedMap {
  nuv_compiler::Schedule schedule;
  nuv_runtime::siglip::HostTensorSet host;
  KernelSizes kernels;
  std::string output_name;  // "pooler_output" or "post_layernorm"
  std::uint16_t output_rows = 0;
  std::uint16_t columns = 0;
  std::vector<nuv_compiler::rowwise::RowShardPlacement> output = {};
  std::vector<float> expected = {};
};
std::expected<PlannedMap, Stop> plan_map_only(const Inputs& inputs);

// The one host output's binding.
std::expected<nuv_package::Binding, nuv_runtime::RuntimeError> map_host_output(
    const PlannedMap& planned);

// Compares the output with its reordered expected values, then reads NUV_F16_MAX_ERROR, logs the
// result and judges it ("MAP max error {} exceeds {}").
std::expected<void, Stop> verify_map(const PlannedMap& planned,
                                     std::span<const std::uint8_t> actual);

// The MAP-only road's package: its multiplies' rows checked against the kernels' (the head's
// 12-row multiplies may not match a sizing plan of more rows), the kernels built, the memory
// profile written, packaged without templates. Takes the schedule and the host bindings out of
// `planned`; the host bytes and what `verify_map` reads stay.
std::expected<nuv_package::Application, Stop> package_map_only(PlannedMap& planned);

// The MAP-only road: planned, packaged as above without package or input files, and unless
// NUV_SIGLIP_BUILD_ONLY is set, run through `system` and checked.
std::expected<void, Stop> run_map_only(const Inputs& inputs, const nuv_driver::SystemCalls& system);

// The encoder road after the inputs are open: build, then the build-only ending or the device
// run through `system` and the verification.
std::expected<void, Stop> run_encoder(const Inputs& inputs, const nuv_driver::SystemCalls& system);

// The whole run: starts logging, opens the inputs, takes the MAP-only road or the encoder road.
// Returns 0 on success, else reports the stop and returns 101.
int run_main(const nuv_driver::SystemCalls& system);

}  // namespace nuv_siglip_patch_e2e
