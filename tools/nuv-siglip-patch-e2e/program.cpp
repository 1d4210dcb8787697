/*
 * Plans, packages, runs and checks either the encoder with its patch embedding or, when the
 * MAP-only flag is set, the post-norm and pooling head alone. Both roads open the same inputs,
 * plan a schedule together with its host tensors, compile the kernels, package the graph, run it
 * on the device unless only a build is wanted, and compare the returned bytes with reference
 * tensors. Each failing step becomes a Stop naming where it happened, which run_main reports. The
 * output bindings and the verification must agree on order and layout, because the device's
 * results come back as one run of bytes.
 */
#include "program.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "environment.hpp"
#include "kernel_build.hpp"
#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/texts.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_package/byte_file.hpp"
#include "nuv_runtime/host_run/host_run_options.hpp"
#include "nuv_runtime/packaging/memory_profile.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/builder_edit.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/encoder_layer.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "nuv_runtime/siglip/linear.hpp"
#include "nuv_runtime/siglip/map_head.hpp"
#include "nuv_runtime/tracing.hpp"
#include "platform/log.hpp"
#include "platform/mmap.hpp"
#include "platform/numbers.hpp"
#include "platform/utf8.hpp"

namespace nuv_siglip_patch_e2e {

namespace {

namespace log = nuv_platform::log;
namespace blocked = nuv_runtime::blocked_data;
namespace siglip = nuv_runtime::siglip;
using nuv_compiler::BlockPlacement;
using nuv_compiler::GemmDataType;
using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using nuv_runtime::RuntimeError;
using nuv_runtime::siglip::push_f16_blocks;

// The block size of every multiply, and of the matrices the program plans itself.
constexpr std::uint16_t kBlock = 64;
// The source activation of the MAP-only road, the last layer of a 27-layer checkpoint.
constexpr std::string_view kMapSource = "encoder_layer_26";

// A failed step's error as the Stop that ends the run at `where`.
std::unexpected<Stop> stop(std::string where, RuntimeError error) {
  return std::unexpected(Stop{std::move(where), std::move(error)});
}

// The value of a step, or its error as a Stop at `where`.
template <class T>
std::expected<T, Stop> at(std::string_view where, std::expected<T, RuntimeError> result) {
  // The place is copied into a string only on failure, so the many successful steps pay nothing
  // for their names.
  if (!result) return stop(std::string(where), std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Brings errors of the compiler, model, package and platform libraries to the one error type that
// the Stop helper accepts.
template <class T, class E>
std::expected<T, RuntimeError> runtime(std::expected<T, E> result) {
  return nuv_runtime::as_runtime(std::move(result));
}

// Bytes past `offset`, none when the buffer is shorter (the comparison then names the shortfall).
std::span<const std::uint8_t> from(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // An offset past the end is clamped to the size, since subspan may not start beyond the buffer.
  return bytes.subspan(std::min(offset, bytes.size()));
}

// Half-open ranges in hexadecimal, for the log line on the tile-memory policy; two arenas read as
// "[[0x100, 0x200), [0x300, 0x400))" with a closing square bracket after them.
std::string arena_list(const std::vector<nuv_compiler::MemoryArena>& arenas) {
  std::vector<std::string> shown;
  for (const auto& arena : arenas) {
    shown.push_back(fmt::format("[0x{:x}, 0x{:x})", arena.base, arena.limit));
  }
  return fmt::format("[{}]", fmt::join(shown, ", "));
}

// A diagnostic that was not compared shows as "none" in the logs, which keeps it apart from a
// measured error of 0.
std::string optional_error(std::optional<float> error) {
  return error ? nuv_platform::plain_decimal(*error) : std::string("none");
}

// The whole file at `path`, mapped.
std::expected<nuv_platform::MappedFile, RuntimeError> read_file(const std::filesystem::path& path) {
  return runtime(nuv_platform::MappedFile::open(path));
}

// A view into the mapping, so the mapped file has to outlive whatever reads the bytes.
std::span<const std::uint8_t> bytes_of(const nuv_platform::MappedFile& file) {
  const auto bytes = file.bytes();
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Writes the allocator memory profile when NUV_MEMORY_PROFILE_OUTPUT names a file.
std::expected<void, RuntimeError> write_memory_profile(const nuv_runtime::ExecutableGraph& graph) {
  // An unset variable is a success without any work, so callers can call this on each packaging
  // run.
  const auto path = env_path(variables::kMemoryProfileOutput);
  if (!path) return {};
  // Made and written one tile at a time: the whole profile of a large model is gigabytes.
  auto tiles = nuv_runtime::MemoryProfileTiles::prepare(graph);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  if (auto written = nuv_package::memory_profile::write(tiles->stream(), *path); !written) {
    return std::unexpected(RuntimeError(std::move(written.error())));
  }
  NUV_INFO(kLogTarget, "wrote SigLIP allocator memory profile",
           log::field("path", nuv_platform::utf8_lossy(path->native())),
           log::field("tiles", tiles->tile_count()));
  return {};
}

// Running totals of the schedule for the per-layer event, counted over new phases only.
struct ScheduleTotals {
  // The number of phases already included in the totals; it moves only forward, so phases counted
  // earlier must not be removed or reordered between calls.
  std::size_t counted_phases = 0;
  std::size_t compute_commands = 0;
  std::size_t transfers = 0;

  // Picks up where the previous call ended, so calling it after each layer costs time for that
  // layer's phases and not for the whole schedule again.
  void count(const Schedule& schedule) {
    for (; counted_phases < schedule.phases.size(); ++counted_phases) {
      const nuv_compiler::Phase& phase = schedule.phases[counted_phases];
      if (const auto* compute = phase.as_compute()) compute_commands += compute->commands.size();
      if (const auto* exchange = phase.as_exchange()) transfers += exchange->transfers.size();
    }
  }
};

// The patch multiply's schedule with the patch embedding appended: its host tensors packed, the
// adjustment phase, the output as row shards, the consumed tensors ended. Returns the shards.
std::expected<std::vector<RowShardPlacement>, Stop> patch_embedding(
    const Inputs& inputs, const PatchSizes& sizes, nuv_compiler::BlockedGemmPlan& plan,
    siglip::HostTensorSet& host) {
  const auto& model = inputs.model;
  const auto& config = model.config;
  constexpr std::string_view kReading = "reading the patch-embedding tensors";
  auto pixels = at(kReading, read_pixels(inputs.reference, config));
  if (!pixels) return std::unexpected(pixels.error());
  const std::size_t hidden = config.hidden_size;
  // The tensor must hold one flattened kernel per hidden unit: with 588 patch elements and a
  // hidden width of 1152 that is 677376 values.
  auto weights = at(
      kReading, siglip::read_sized_tensor(model, "vision_model.embeddings.patch_embedding.weight",
                                          hidden * sizes.patch_elements));
  if (!weights) return std::unexpected(weights.error());
  auto bias = at(kReading, siglip::read_sized_tensor(
                               model, "vision_model.embeddings.patch_embedding.bias", hidden));
  if (!bias) return std::unexpected(bias.error());
  // One learned vector for each patch row, so the checkpoint's grid must have as many positions as
  // the image gives patches.
  auto position = at(kReading, siglip::read_sized_tensor(
                                   model, "vision_model.embeddings.position_embedding.weight",
                                   std::size_t{sizes.rows} * hidden));
  if (!position) return std::unexpected(position.error());

  constexpr std::string_view kPacking = "packing the patch embedding";
  using blocked::BlockLayout;
  // The patch embedding is added whole or not at all.
  siglip::BuilderEdit edit(plan.schedule, host);
  // A matrix row is a patch and a matrix column a position inside it; columns past the patch
  // elements are filled with zeros by patch_value.
  auto patches = push_f16_blocks(host, "patches", sizes.rows, sizes.inner, plan.left,
                                 BlockLayout::AmpA16, [&](std::uint16_t row, std::uint16_t column) {
                                   return patch_value(*pixels, config, row, column);
                                 });
  if (!patches) return stop(std::string(kPacking), std::move(patches.error()));
  auto patch_weight =
      push_f16_blocks(host, "patch_weight", sizes.inner, sizes.columns, plan.right,
                      BlockLayout::AmpB16x16, [&](std::uint16_t row, std::uint16_t column) {
                        // The checkpoint stores the kernels one hidden unit after another, while
                        // the multiply wants patch elements as rows and hidden units as columns,
                        // so the indexes are swapped here. With 588 elements, row 3 of column 2
                        // reads value 2 x 588 + 3 = 1179. Rows from 588 up to the padded 640 are
                        // zero.
                        return row >= sizes.patch_elements
                                   ? 0.0f
                                   : (*weights)[std::size_t{column} * sizes.patch_elements + row];
                      });
  if (!patch_weight) return stop(std::string(kPacking), std::move(patch_weight.error()));
  Schedule& schedule = plan.schedule;
  // Has to precede the packing of the position and bias values, because the placements it returns
  // say where those values go.
  auto adjustment = at(kPacking, append_adjustment_phase(schedule, plan.output));
  if (!adjustment) return std::unexpected(adjustment.error());
  auto position_bias =
      push_f16_blocks(host, "position_bias", sizes.rows, sizes.columns, *adjustment,
                      BlockLayout::AmpC16F16, [&](std::uint16_t row, std::uint16_t column) {
                        // Summing the bias into the position embedding on the host lets one
                        // addition on the device apply both. The same bias value is used for a
                        // column in each row.
                        return (*position)[std::size_t{row} * hidden + column] + (*bias)[column];
                      });
  if (!position_bias) return stop(std::string(kPacking), std::move(position_bias.error()));

  // Read after the adjustment phase is appended, so the shards start above its tensors as well as
  // above the multiply's blocks.
  auto base = at(kPacking, transition_base(schedule));
  if (!base) return std::unexpected(base.error());
  auto shards = nuv_compiler::rowwise::append_c16_to_a16_row_shards(
      schedule, plan.output, {sizes.columns, *base, kPatchDataLimit});
  if (!shards) return stop(std::string(kPacking), std::move(shards.error()));
  // The left blocks and the multiply's output are no longer needed once the shards exist, so their
  // lifetimes are closed and later layers can use the room. This must follow the step that reads
  // the output into shards.
  auto ended =
      at(kPacking, runtime(nuv_compiler::rowwise::end_tensor_lifetimes(
                       schedule, nuv_compiler::rowwise::tensors_of(plan.left, plan.output))));
  if (!ended) return std::unexpected(ended.error());
  // The last step that can fail is behind us, so the edit may now be kept.
  edit.commit();
  return std::move(*shards);
}

// The automatic row block of a multiply of `rows` by the hidden width; the run stops without one.
std::expected<std::uint16_t, Stop> automatic_row_block(const PatchSizes& sizes) {
  // Asks for a row block that suits a square multiply of hidden width by hidden width, not the
  // patch multiply itself, and both roads use the same choice.
  const auto chosen = nuv_compiler::choose_gemm_row_block_for(
      sizes.rows, kBlock, sizes.columns, kBlock, kTileCount, GemmDataType::f16());
  if (!chosen) {
    return stop("choosing the row block",
                RuntimeError::message(fmt::format(
                    "no matrix-multiply row block fits {} rows by {} columns on {} tiles",
                    sizes.rows, sizes.columns, kTileCount)));
  }
  return *chosen;
}

// One comparison: `values` (of the reference tensor `name`), reordered into the device's output
// order by `reorder`, against the FP16 words of `actual`.
template <class Reorder>
std::expected<float, Stop> compare(std::string_view name, std::span<const float> values,
                                   std::span<const std::uint8_t> actual, Reorder&& reorder) {
  const std::string where = fmt::format("comparing {}", name);
  // The reference is brought into the device's order, rather than the device's bytes into the
  // reference's, so the comparison can walk both in a straight line.
  auto expected = at(where, reorder(values));
  if (!expected) return std::unexpected(expected.error());
  return at(where, blocked::verify_linear_f16(actual, *expected));
}

// The same for a reference tensor read now; a missing one stops the run.
template <class Reorder>
std::expected<float, Stop> compare_reference(const Inputs& inputs, std::string_view name,
                                             std::span<const std::uint8_t> actual,
                                             Reorder&& reorder) {
  // The tensor is loaded for this comparison and released when it returns, so the diagnostics do
  // not all sit in memory together.
  auto values = at(fmt::format("comparing {}", name), runtime(inputs.reference.tensor_f32(name)));
  if (!values) return std::unexpected(values.error());
  return compare(name, *values, actual, reorder);
}

}  // namespace

// Layers are numbered from zero with two digits: 27 layers give "encoder_layer_26" and a single
// one "encoder_layer_00". The count must be at least 1. The name serves both as the output
// binding's name and as the key of the reference tensor.
std::string EncoderOutputs::layer_output_name() const {
  return fmt::format("encoder_layer_{:02}", layer_count - 1);
}

// The order of these bindings is the order in which verify_run cuts up the returned bytes: layer
// norm 2, MLP GELU, then the layer output, with the first two present only for detailed
// diagnostics. A change to the order or to a layout here needs the same change there.
std::expected<std::vector<nuv_package::Binding>, RuntimeError> encoder_host_outputs(
    const EncoderOutputs& outputs) {
  std::vector<nuv_package::Binding> bindings;
  const std::uint16_t rows = outputs.sizes.rows;
  const std::uint16_t columns = outputs.sizes.columns;
  if (outputs.detailed_diagnostics) {
    auto norm2 = siglip::row_shard_binding("layer_norm2", rows, columns, outputs.norm2);
    if (!norm2) return std::unexpected(norm2.error());
    bindings.push_back(std::move(*norm2));
    auto gelu = blocked::block_binding_typed("mlp_gelu", rows, outputs.intermediate_columns,
                                             outputs.mlp_gelu, "f16", 2);
    if (!gelu) return std::unexpected(gelu.error());
    bindings.push_back(std::move(*gelu));
  }
  auto layer =
      siglip::row_shard_binding(outputs.layer_output_name(), rows, columns, outputs.layer_output);
  if (!layer) return std::unexpected(layer.error());
  bindings.push_back(std::move(*layer));
  return bindings;
}

// The checkpoint is opened before the reference, so when both are unusable the run reports the
// checkpoint.
std::expected<Inputs, Stop> open_inputs() {
  const auto directory = model_directory();
  const auto reference_file = reference_path();
  auto model = at("opening the checkpoint", runtime(nuv_models::SiglipWeights::open(directory)));
  if (!model) return std::unexpected(model.error());
  auto reference =
      at("opening the reference", runtime(nuv_models::TensorArchive::open(reference_file)));
  if (!reference) return std::unexpected(reference.error());
  return Inputs{std::move(*model), std::move(*reference)};
}

// Builds one growing schedule: the patch multiply's plan, the rest of the patch embedding, then
// the encoder layers, with the values the device needs gathered in the host tensor set beside it.
// The row shards returned by one stage are the input of the next. What later steps need, such as
// output placements, layer phase ranges and the attention plan, is collected on the way.
std::expected<PlannedEncoder, Stop> plan_encoder(const Inputs& inputs) {
  const auto& model = inputs.model;
  const auto& config = model.config;
  auto sizes = at("sizing the patch embedding", patch_sizes(config));
  if (!sizes) return std::unexpected(sizes.error());
  EncoderOutputs outputs{.sizes = *sizes};

  // The automatic choice is always made, so a problem without one stops even with an override.
  auto automatic = automatic_row_block(*sizes);
  if (!automatic) return std::unexpected(automatic.error());
  auto override_rows = at("choosing the row block", row_block_override());
  if (!override_rows) return std::unexpected(override_rows.error());
  // The same row block is used for the patch multiply here and for the encoder layers below, so an
  // override changes both.
  outputs.row_block_dimension = override_rows->value_or(*automatic);

  auto plan = at("planning the patch multiply",
                 runtime(nuv_compiler::plan_blocked_gemm(siglip::gemm_config(
                     sizes->rows, sizes->inner, sizes->columns, outputs.row_block_dimension,
                     kTileCount, kPatchDataBase, kPatchDataLimit, GemmDataType::f16()))));
  if (!plan) return std::unexpected(plan.error());
  // A reference into the plan, not a copy: the layers are appended to the patch multiply's own
  // schedule, which is why the plan is moved out only at the very end.
  Schedule& schedule = plan->schedule;

  siglip::HostTensorSet host;
  // From here on this holds the shards the next layer reads; it is replaced after each layer is
  // appended.
  auto current = patch_embedding(inputs, *sizes, *plan, host);
  if (!current) return std::unexpected(current.error());

  auto settings = at("reading the encoder settings",
                     read_encoder_settings(config.num_hidden_layers, kPatchDataLimit));
  if (!settings) return std::unexpected(settings.error());
  NUV_INFO(kLogTarget, "configured encoder tile-memory policy",
           log::debug_field("transient", arena_list(settings->memory.transient)),
           log::debug_field("resident", arena_list(settings->memory.resident)),
           log::field("weight_storage", siglip::storage_name(settings->weight_storage)));

  outputs.layer_count = settings->layer_count;
  // The intermediate tensors are checked only in a one-layer run, matching verify_run, which
  // compares them with the reference tensors of layer 00.
  outputs.detailed_diagnostics = settings->layer_count == 1;
  std::optional<siglip::SiglipEncoderLayer> last_layer;
  std::vector<nuv_runtime::IndexRange> layer_phases;
  ScheduleTotals totals;
  // Takes in the patch embedding's phases before the loop, so the totals logged for layer 0
  // already contain them.
  totals.count(schedule);
  const bool retain_profile_metadata = env_flag(variables::kRetainProfileMetadata);
  for (std::size_t layer = 0; layer < settings->layer_count; ++layer) {
    // Profiling texts discarded once the layer is appended are better not made at all.
    std::optional<nuv_compiler::WithoutProfileTexts> without_texts;
    if (!retain_profile_metadata) without_texts.emplace();
    // Marks where this layer's phases begin; together with the count after appending it gives the
    // half-open range used for discarding texts and for the packaging template.
    const std::size_t phase_start = schedule.phases.size();
    const std::size_t bytes_before = host.bytes.size();
    const siglip::SiglipEncoderLayerConfig layer_config{
        .layer = layer,
        .rows = sizes->rows,
        .columns = sizes->columns,
        .row_block_dimension = outputs.row_block_dimension,
        .tile_count = kTileCount,
        .memory = settings->memory,
        .weight_storage = settings->weight_storage,
        .retain_diagnostics = outputs.detailed_diagnostics && layer + 1 == settings->layer_count};
    auto appended =
        siglip::append_siglip_encoder_layer(schedule, *current, model, layer_config, host);
    if (!appended) {
      return stop(fmt::format("appending encoder layer {}", layer), std::move(appended.error()));
    }
    // Every layer adds tensors of the same sizes: after the first, the set takes room for all at
    // once instead of doubling (and copying) its way there.
    if (layer == 0) {
      // If layer 0 added 100 MB and there are 27 layers, this asks for the present size plus 26 x
      // 100 MB. With one layer the added part is zero.
      host.reserve(host.bytes.size() +
                   (host.bytes.size() - bytes_before) * (settings->layer_count - 1));
    }
    *current = appended->output;
    last_layer = std::move(*appended);
    const std::size_t phase_end = schedule.phases.size();
    if (!retain_profile_metadata) {
      // Limited to the phases just appended, so the patch embedding's own texts are left as they
      // are.
      nuv_compiler::discard_profile_metadata(schedule, phase_start, phase_end);
    }
    layer_phases.push_back({phase_start, phase_end});
    totals.count(schedule);
    NUV_INFO(kLogTarget, "accumulated SigLIP compiler state", log::field("layer", layer),
             log::field("phases", schedule.phases.size()),
             log::field("compute_commands", totals.compute_commands),
             log::field("transfers", totals.transfers),
             log::field("allocations", schedule.allocations.size()),
             log::field("host_bindings", host.bindings.size()),
             log::field("host_bytes", host.bytes.size()));
  }

  // Planning is over: its lookup index, hundreds of megabytes at many layers, goes before the
  // later stages add their own tables on top of it.
  schedule.forget_index();
  // Relies on the loop having run at least once: these placements, and the attention plan below,
  // come from the last layer appended.
  outputs.norm2 = std::move(last_layer->norm2);
  outputs.mlp_gelu = std::move(last_layer->mlp_gelu);
  outputs.layer_output = std::move(last_layer->output);
  // The device holds the MLP output with padded columns. The output binding needs that width, and
  // so does the comparison, which pads the reference to match.
  auto intermediate =
      at("sizing the MLP output", siglip::padded_mlp_columns(config.intermediate_size));
  if (!intermediate) return std::unexpected(intermediate.error());
  outputs.intermediate_columns = *intermediate;

  return PlannedEncoder{std::move(*plan), std::move(host), std::move(outputs),
                        std::move(layer_phases), std::move(last_layer->attention)};
}

// The kernels are built while the plan is still whole, since the other overload moves the schedule
// out of it.
std::expected<BuiltRun, Stop> package_encoder(PlannedEncoder planned) {
  auto objects = at("building kernels", compile_objects(planned.plan, planned.attention));
  if (!objects) return std::unexpected(objects.error());
  return package_encoder(std::move(planned), std::move(*objects));
}

// Takes finished kernel objects, so a plan can be packaged without running the toolchain. The
// objects must be in the order compile_objects returns them.
std::expected<BuiltRun, Stop> package_encoder(PlannedEncoder planned,
                                              std::vector<std::vector<std::uint8_t>> objects) {
  // Bindings are made first because they only read the placements; the outputs themselves stay in
  // the plan and travel on to the verification.
  auto host_outputs = at("binding the outputs", encoder_host_outputs(planned.outputs));
  if (!host_outputs) return std::unexpected(host_outputs.error());
  nuv_runtime::ExecutableGraph graph;
  graph.schedule = std::move(planned.plan.schedule);
  graph.host_inputs = std::move(planned.host.bindings);
  graph.host_outputs = std::move(*host_outputs);
  // The profile reads the finished graph and so has to be written before the graph is released
  // below.
  auto profiled = at("writing the memory profile", write_memory_profile(graph));
  if (!profiled) return std::unexpected(profiled.error());

  std::vector<nuv_runtime::StaticTemplateRegion> templates;
  // A template describes phases that repeat from layer to layer; with a single layer there is
  // nothing to repeat and the list stays empty.
  if (planned.layer_phases.size() > 1) {
    templates.push_back({"siglip_encoder_layer", std::move(planned.layer_phases)});
  }
  auto app = at("packaging", nuv_runtime::package_graph_with_templates(graph, objects, templates));
  if (!app) return std::unexpected(app.error());
  // The application holds all that is left to write or run.
  graph = {};
  objects = {};

  if (const auto path = env_path(variables::kPackageOutput)) {
    auto written = at("writing the package", runtime(app->write(*path)));
    if (!written) return std::unexpected(written.error());
  }
  // The dump is taken while the host bytes are still in the plan; they are moved into the result
  // right after and become the input sent to the device.
  if (const auto path = env_path(variables::kInputOutput)) {
    auto written = at("writing the input dump",
                      runtime(nuv_package::write_byte_file(*path, planned.host.bytes)));
    if (!written) return std::unexpected(written.error());
  }
  return BuiltRun{std::move(*app), std::move(planned.host.bytes), std::move(planned.outputs)};
}

std::expected<BuiltRun, Stop> build_run(const Inputs& inputs) {
  auto planned = plan_encoder(inputs);
  if (!planned) return std::unexpected(planned.error());
  return package_encoder(std::move(*planned));
}

// Gathers the SDK path, the configuration, the bootloader, the device path and the run options
// before touching the device, so a missing setting or file stops the run first. The two mapped
// files stay alive until the run returns, because it is given views into them.
std::expected<nuv_runtime::HostOutput, Stop> run_device(const nuv_package::Application& app,
                                                        std::span<const std::uint8_t> input,
                                                        const nuv_driver::SystemCalls& system) {
  constexpr std::string_view kWhere = "running on the device";
  auto sdk = at(kWhere, required_env(variables::kSdk));
  if (!sdk) return std::unexpected(sdk.error());
  auto configuration_path = at(kWhere, required_env(variables::kConfig));
  if (!configuration_path) return std::unexpected(configuration_path.error());
  auto configuration = at(kWhere, read_file(*configuration_path));
  if (!configuration) return std::unexpected(configuration.error());
  auto bootloader = at(kWhere, read_file(bootloader_path(*sdk)));
  if (!bootloader) return std::unexpected(bootloader.error());
  const std::string device = device_path();
  auto options = at(kWhere, nuv_runtime::HostRunOptions::from_environment());
  if (!options) return std::unexpected(options.error());
  return at(kWhere, nuv_runtime::run_host_impl(app, bytes_of(*bootloader), bytes_of(*configuration),
                                               device, input, *options, system));
}

// Checks in list order and stops at the first error above the limit; an error equal to the limit
// passes and an absent one is skipped. An error that is not a number fails too, since no
// comparison with it holds.
std::expected<void, RuntimeError> check_errors(std::span<const ErrorCheck> checks, float limit) {
  for (const ErrorCheck& check : checks) {
    // Written so that a limit that is not a number fails.
    if (!check.error || *check.error <= limit) continue;
    return std::unexpected(RuntimeError::message(fmt::format(
        "{} max error {} exceeds {}", check.label, nuv_platform::plain_decimal(*check.error),
        nuv_platform::plain_decimal(limit))));
  }
  return {};
}

// Cuts the returned bytes at offsets computed from the sizes, compares each part with its
// reference tensor, logs the errors and then applies the limit. The offsets follow the binding
// order of encoder_host_outputs.
std::expected<void, Stop> verify_run(const Inputs& inputs, const EncoderOutputs& outputs,
                                     std::span<const std::uint8_t> actual) {
  const std::size_t rows = outputs.sizes.rows;
  const std::size_t columns = outputs.sizes.columns;
  const std::size_t intermediate = inputs.model.config.intermediate_size;
  std::optional<float> norm2_error;
  std::optional<float> mlp_gelu_error;
  // Where the layer output starts; it stays 0 when no diagnostics were returned.
  std::size_t diagnostic_bytes = 0;
  if (outputs.detailed_diagnostics) {
    // Two bytes per FP16 value: 729 rows by 1152 columns take 1679616 bytes, and the GELU output
    // begins right after them.
    const std::size_t norm2_bytes = rows * columns * 2;
    // The length is clamped because taking more than the buffer holds is undefined; a short buffer
    // reaches the comparison as it is.
    auto norm2 = compare_reference(
        inputs, "encoder_layer_00_norm2", actual.first(std::min(norm2_bytes, actual.size())),
        [&](std::span<const float> values) {
          return blocked::serialize_a16_row_shards(values, rows, columns, outputs.norm2);
        });
    if (!norm2) return std::unexpected(norm2.error());
    norm2_error = *norm2;
    auto gelu = compare_reference(
        inputs, "encoder_layer_00_mlp_gelu", from(actual, norm2_bytes),
        [&](std::span<const float> values) -> std::expected<std::vector<float>, RuntimeError> {
          // The reference has the model's real MLP width, so its rows are widened to the device's
          // padded width before they are put into block order.
          auto padded =
              blocked::pad_columns(values, rows, intermediate, outputs.intermediate_columns);
          if (!padded) return padded;
          return blocked::serialize_a16_blocks(*padded, rows, outputs.intermediate_columns,
                                               outputs.mlp_gelu);
        });
    if (!gelu) return std::unexpected(gelu.error());
    mlp_gelu_error = *gelu;
    // Uses the padded width, because the padding columns are part of what the device returned.
    diagnostic_bytes = norm2_bytes + rows * outputs.intermediate_columns * 2;
  }
  const std::string layer_name = outputs.layer_output_name();
  auto layer = compare_reference(
      inputs, layer_name, from(actual, diagnostic_bytes), [&](std::span<const float> values) {
        return blocked::serialize_a16_row_shards(values, rows, columns, outputs.layer_output);
      });
  if (!layer) return std::unexpected(layer.error());

  auto limit = at("verifying outputs", env_f32(variables::kF16MaxError, kDefaultF16MaxError));
  if (!limit) return std::unexpected(limit.error());
  // Logged before the limit is applied, so the measured errors are on record even when the next
  // step stops the run.
  NUV_INFO(kLogTarget, "SigLIP verification results",
           log::debug_field("norm2_error", optional_error(norm2_error)),
           log::debug_field("mlp_gelu_error", optional_error(mlp_gelu_error)),
           log::field("layer_error", *layer), log::field("limit", *limit));
  // The labels end up in the failure message, and the order decides which failure is reported when
  // several exceed the limit.
  const ErrorCheck checks[] = {
      {"norm2", norm2_error}, {"MLP GeLU", mlp_gelu_error}, {"encoder layer", *layer}};
  auto checked = at("verifying outputs", check_errors(checks, *limit));
  if (!checked) return checked;

  const auto& config = inputs.model.config;
  NUV_INFO(kLogTarget, "SigLIP encoder prefix passed against Hugging Face",
           log::field("image_size", config.image_size), log::field("patch_size", config.patch_size),
           log::field("patch_grid", inputs.model.patch_grid()),
           log::field("discarded_pixels", outputs.sizes.discarded_pixels),
           log::field("rows", outputs.sizes.rows), log::field("inner", outputs.sizes.inner),
           log::field("columns", outputs.sizes.columns),
           log::field("intermediate_columns", outputs.intermediate_columns),
           log::field("row_block_dimension", outputs.row_block_dimension),
           log::field("layer_count", outputs.layer_count),
           log::debug_field("norm2_error", optional_error(norm2_error)),
           log::debug_field("mlp_gelu_error", optional_error(mlp_gelu_error)),
           log::field("layer_error", *layer));
  return {};
}

// Feeds the reference's last encoder activation straight into the post layer norm, and then into
// the pooling head unless only the norm is wanted, so this part can be checked without planning
// the encoder. The result carries the schedule, host tensors, kernel sizes, output placement and
// expected values that packaging and verification need.
std::expected<PlannedMap, Stop> plan_map_only(const Inputs& inputs) {
  const auto& model = inputs.model;
  const auto& config = model.config;
  constexpr std::string_view kPlanning = "planning the MAP road";
  auto sizes = at(kPlanning, patch_sizes(config));
  if (!sizes) return std::unexpected(sizes.error());
  const std::uint16_t rows = sizes->rows;
  const std::uint16_t columns = sizes->columns;
  auto row_block = automatic_row_block(*sizes);
  if (!row_block) return std::unexpected(row_block.error());
  // Planned only for the kernels' multiply sizes; its schedule is never packaged.
  auto sizing = at(kPlanning, runtime(nuv_compiler::plan_blocked_gemm(siglip::gemm_config(
                                  rows, columns, columns, *row_block, kTileCount, kPatchDataBase,
                                  kPatchDataLimit, GemmDataType::f16()))));
  if (!sizing) return std::unexpected(sizing.error());

  PlannedMap planned;
  planned.columns = columns;
  Schedule& schedule = planned.schedule;
  // This schedule starts out empty rather than coming from a multiply plan, so its tile count has
  // to be set by hand before anything is appended.
  schedule.tile_count = kTileCount;
  // A copy of the stored activation becomes a host input, which takes the place of the encoder's
  // output as the start of the graph.
  auto input_values = at(kPlanning, runtime(inputs.reference.tensor_f32(kMapSource)));
  if (!input_values) return std::unexpected(input_values.error());
  auto input = at(kPlanning, siglip::append_host_a16_matrix(
                                 schedule, "map.input", *input_values, rows, columns, *row_block,
                                 kPatchDataBase, kPatchDataLimit, planned.host));
  if (!input) return std::unexpected(input.error());
  // The shards are replaced by the normalized ones; from here on both branches work on the output
  // of the layer norm.
  input =
      at(kPlanning, siglip::append_siglip_post_layer_norm(schedule, *input, model, kPatchDataBase,
                                                          kPatchDataLimit, planned.host));
  if (!input) return std::unexpected(input.error());

  // Filled by either branch, since the kernel sizes below need an attention plan even when no
  // attention runs.
  nuv_compiler::attention::FlashAttentionPlan attention;
  if (env_flag(variables::kPostNormOnly)) {
    auto heads =
        at(kPlanning, runtime(nuv_platform::narrow<std::uint16_t>(config.num_attention_heads)));
    if (!heads) return std::unexpected(heads.error());
    // Planned only for the attention kernels' sizes.
    auto sizing_attention = at(kPlanning, runtime(nuv_compiler::attention::plan_flash_attention(
                                              {.batch_size = 1,
                                               .query_sequence_length = siglip::kMapQueryRows,
                                               .sequence_length = rows,
                                               .hidden_size = columns,
                                               .attention_heads = *heads,
                                               .query_block_rows = siglip::kMapQueryRows,
                                               .key_block_rows = 0,
                                               .tile_count = kTileCount,
                                               .data_base = kPatchDataBase,
                                               .data_limit = kPatchDataLimit})));
    if (!sizing_attention) return std::unexpected(sizing_attention.error());
    attention = std::move(*sizing_attention);
    auto reference = at(kPlanning, runtime(inputs.reference.tensor_f32("post_layernorm")));
    if (!reference) return std::unexpected(reference.error());
    planned.output_name = "post_layernorm";
    planned.expected = std::move(*reference);
    // The normalized shards are themselves the output here, with one row per patch and not one per
    // query.
    planned.output = std::move(*input);
    planned.output_rows = rows;
  } else {
    // The head reads the normalized shards and returns both its output placement and the attention
    // plan it was built from, so no separate sizing plan is needed on this branch.
    auto head = at(kPlanning, siglip::append_siglip_map_head(schedule, *input, model, rows,
                                                             *row_block, kTileCount, kPatchDataBase,
                                                             kPatchDataLimit, planned.host));
    if (!head) return std::unexpected(head.error());
    auto pooled = at(kPlanning, runtime(inputs.reference.tensor_f32("pooler_output")));
    if (!pooled) return std::unexpected(pooled.error());
    // The head computes the pooled vector once per query row.
    for (std::uint16_t row = 0; row < siglip::kMapQueryRows; ++row) {
      // Repeats the one reference vector so the expected values have as many rows as the output;
      // verify_map can then treat both branches alike.
      planned.expected.insert(planned.expected.end(), pooled->begin(), pooled->end());
    }
    planned.output_name = "pooler_output";
    planned.output = std::move(head->output);
    planned.output_rows = siglip::kMapQueryRows;
    attention = std::move(head->attention);
  }
  // The multiply sizes come from the sizing plan and not from the schedule being packaged, which
  // is why package_map_only checks the two against each other.
  auto kernels = at("building kernels", kernel_sizes(*sizing, attention));
  if (!kernels) return std::unexpected(kernels.error());
  planned.kernels = *kernels;
  return planned;
}

std::expected<nuv_package::Binding, RuntimeError> map_host_output(const PlannedMap& planned) {
  return siglip::row_shard_binding(planned.output_name, planned.output_rows, planned.columns,
                                   planned.output);
}

// This road returns a single output, so the comparison starts at the first byte and needs no
// offsets. The expected values were stored during planning, and the reference archive is not
// needed again.
std::expected<void, Stop> verify_map(const PlannedMap& planned,
                                     std::span<const std::uint8_t> actual) {
  auto error =
      compare(planned.output_name, planned.expected, actual, [&](std::span<const float> values) {
        return blocked::serialize_a16_row_shards(values, planned.output_rows, planned.columns,
                                                 planned.output);
      });
  if (!error) return std::unexpected(error.error());
  auto limit = at("verifying outputs", env_f32(variables::kF16MaxError, kDefaultF16MaxError));
  if (!limit) return std::unexpected(limit.error());
  NUV_INFO(kLogTarget, "SigLIP MAP verification result", log::field("error", *error),
           log::field("limit", *limit));
  const ErrorCheck checks[] = {{"MAP", *error}};
  return at("verifying outputs", check_errors(checks, *limit));
}

// Takes the plan by reference and moves only the schedule and the host bindings out of it. The
// host bytes, output placement and expected values remain, and run_map_only uses them afterwards
// to run and verify. The schedule is gone after this call, so it can be packaged once.
std::expected<nuv_package::Application, Stop> package_map_only(PlannedMap& planned) {
  // The head's multiplies must run on the rows the sizing plan built the kernels for.
  auto fits =
      at("building kernels", check_gemm_kernel_rows(planned.schedule, planned.kernels.gemm));
  if (!fits) return std::unexpected(fits.error());
  auto objects = at("building kernels", compile_objects(planned.kernels));
  if (!objects) return std::unexpected(objects.error());

  // Made before the schedule and bindings are moved, so a failure here leaves the plan intact.
  auto binding = at("binding the outputs", map_host_output(planned));
  if (!binding) return std::unexpected(binding.error());
  nuv_runtime::ExecutableGraph graph;
  graph.schedule = std::move(planned.schedule);
  graph.host_inputs = std::move(planned.host.bindings);
  graph.host_outputs.push_back(std::move(*binding));
  auto profiled = at("writing the memory profile", write_memory_profile(graph));
  if (!profiled) return std::unexpected(profiled.error());
  // Packaged without templates, as this graph has no run of repeated layers.
  return at("packaging", nuv_runtime::package_graph(graph, *objects));
}

std::expected<void, Stop> run_map_only(const Inputs& inputs,
                                       const nuv_driver::SystemCalls& system) {
  auto planned = plan_map_only(inputs);
  if (!planned) return std::unexpected(planned.error());
  auto app = package_map_only(*planned);
  if (!app) return std::unexpected(app.error());

  // The package is complete at this point, so a build-only run ends in success with nothing sent
  // to the device and nothing compared.
  if (env_flag(variables::kBuildOnly)) {
    NUV_INFO(kLogTarget, "SigLIP MAP executable built without device execution");
    return {};
  }
  auto actual = run_device(*app, planned->host.bytes, system);
  if (!actual) return std::unexpected(actual.error());
  return verify_map(*planned, *actual);
}

// The inputs are needed twice, for the weights while building and for the reference tensors while
// verifying, so they must stay open across the device run.
std::expected<void, Stop> run_encoder(const Inputs& inputs, const nuv_driver::SystemCalls& system) {
  auto built = build_run(inputs);
  if (!built) return std::unexpected(built.error());
  // The optional package and input dump have already been written by build_run, so a build-only
  // run still leaves them behind.
  if (env_flag(variables::kBuildOnly)) {
    NUV_INFO(kLogTarget, "SigLIP executable built without device execution",
             log::field("layer_count", built->outputs.layer_count));
    return {};
  }
  auto actual = run_device(built->app, built->host_input, system);
  if (!actual) return std::unexpected(actual.error());
  return verify_run(inputs, built->outputs, *actual);
}

// Tracing is set up before the first step so that messages from opening the inputs are not lost. A
// Stop from any step comes back here, and the value report_stop returns for it becomes this
// function's result; 0 means the chosen road finished.
int run_main(const nuv_driver::SystemCalls& system) {
  nuv_runtime::init_tracing();
  auto inputs = open_inputs();
  if (!inputs) return report_stop(inputs.error());
  const auto run =
      env_flag(variables::kMapOnly) ? run_map_only(*inputs, system) : run_encoder(*inputs, system);
  if (!run) return report_stop(run.error());
  return 0;
}

}  // namespace nuv_siglip_patch_e2e
