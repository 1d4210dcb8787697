// Whole runs of the built program as a child process, on the tiny fixture with the stand-in SDK:
// build-only and MAP-only runs, and a table of inputs that must stop the run. None reaches a card.
// The encoder road's schedule and host tensors are checked in-process, where they are visible.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "encoder_simulation.hpp"
#include "environment.hpp"
#include "fixture.hpp"
#include "nuv_package/digest.hpp"
#include "platform/log.hpp"
#include "program.hpp"
#include "siglip_simulation.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Variables = std::map<std::string, std::string>;

// A working directory holding the default reference's relative path, a private temporary
// directory for the kernel artifacts, and the program's three output files.
class E2eRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_ / "profiles" / "siglip");
    fs::create_directories(tmp_);
    fs::create_symlink(testing::tiny_fixture() / "reference-b1.safetensors", reference());
  }

  fs::path reference() const { return work_ / "profiles" / "siglip" / "reference-b1.safetensors"; }
  fs::path package() const { return work_ / "siglip.package"; }
  fs::path input() const { return work_ / "siglip.input"; }
  fs::path profile() const { return work_ / "siglip.memory-profile"; }

  // Asks for all three output files.
  Variables outputs() const {
    return {{"NUV_SIGLIP_PACKAGE_OUTPUT", package().string()},
            {"NUV_SIGLIP_INPUT_OUTPUT", input().string()},
            {"NUV_MEMORY_PROFILE_OUTPUT", profile().string()}};
  }

  // The program in the working directory with JSON logs, the stand-in SDK and `variables`; a
  // variable given as "-" is left unset.
  testing::ChildRun run(Variables variables) const {
    Variables all = {{"TMPDIR", tmp_.string()},
                     {"NUV_LOG_FORMAT", "json"},
                     {"OMBREL_SDK_ENABLED", testing::standin_sdk().string()}};
    for (auto& [name, value] : variables) all[name] = value;
    std::erase_if(all, [](const auto& entry) { return entry.second == "-"; });
    return testing::run_child(NUV_E2E_PROGRAM, work_, all);
  }

  // The same variables in this process, for an in-process build beside a child's.
  void set_in_process(const Variables& variables) {
    env_.set("TMPDIR", tmp_.string())
        .set("OMBREL_SDK_ENABLED", testing::standin_sdk().string())
        .set("NUV_SIGLIP_REFERENCE", reference().string());
    for (const auto& [name, value] : variables) env_.set(name, value);
  }

  void set_flag(const std::string& name, bool on) {
    env_.set(name, on ? std::optional<std::string>("") : std::nullopt);
  }

  // The objects of the run's kernel artifact directory.
  std::vector<std::string> objects() const {
    std::vector<std::string> names;
    for (const auto& directory : fs::directory_iterator(tmp_)) {
      for (const auto& file : fs::directory_iterator(directory)) {
        if (file.path().extension() == ".o") names.push_back(file.path().stem().string());
      }
    }
    std::ranges::sort(names);
    return names;
  }

  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  fs::path work_ = scratch_.path() / "work";
  fs::path tmp_ = scratch_.path() / "tmp";
};

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  const std::string text = testing::read_text(path);
  return {text.begin(), text.end()};
}

std::vector<std::string> binding_names(const std::vector<nuv_package::Binding>& bindings) {
  std::vector<std::string> names;
  for (const auto& binding : bindings) names.push_back(binding.name);
  return names;
}

using E2eBuildOnly = E2eRun;

TEST_F(E2eBuildOnly, OneLayerWritesWhatTheInProcessBuildMakes) {
  Variables variables = outputs();
  variables["NUV_SIGLIP_BUILD_ONLY"] = "";
  const auto child = run(variables);
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  const auto built = child.with_message("SigLIP executable built without device execution");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["layer_count"], 1);
  const auto state = child.with_message("accumulated SigLIP compiler state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["layer"], 0);
  EXPECT_EQ(state[0]["host_bindings"], 13);
  EXPECT_EQ(state[0]["host_bytes"], fs::file_size(input()));
  const auto profiled = child.with_message("wrote SigLIP allocator memory profile");
  ASSERT_EQ(profiled.size(), 1u);
  EXPECT_EQ(profiled[0]["tiles"], 1472);
  EXPECT_EQ(profiled[0]["path"], profile().string());
  // Byte for byte the profile that was written as one whole message before it was streamed.
  EXPECT_EQ(nuv_package::hex_digest(nuv_package::Sha256::of(file_bytes(profile()))),
            "9b5ea36378b37b5583204418af0845609864695d1286b71f56f270f18d295297");
  const auto packaged = child.with_message("packaged static executable graph");
  ASSERT_EQ(packaged.size(), 1u);
  EXPECT_EQ(packaged[0]["host_outputs"], 3);
  EXPECT_TRUE(child.with_message("largest generated tile program uses static templates").empty());
  const auto written = child.with_message("application package written");
  ASSERT_EQ(written.size(), 1u);

  // The same build in this process gives the same package and input, byte for byte.
  set_in_process({});
  auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value()) << inputs.error().error.message();
  auto planned = plan_encoder(*inputs);
  ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
  EXPECT_THAT(binding_names(*encoder_host_outputs(planned->outputs)),
              ElementsAre("layer_norm2", "mlp_gelu", "encoder_layer_00"));
  EXPECT_EQ(state[0]["phases"], planned->plan.schedule.phases.size());
  EXPECT_EQ(state[0]["allocations"], planned->plan.schedule.allocations.size());
  EXPECT_EQ(state[0]["host_bytes"], planned->host.bytes.size());
  auto in_process = package_encoder(std::move(*planned));
  ASSERT_TRUE(in_process.has_value()) << in_process.error().error.message();
  EXPECT_EQ(written[0]["digest"], nuv_package::hex_digest(in_process->app.build_digest()));
  EXPECT_EQ(in_process->host_input, file_bytes(input()));
  std::vector<std::string> first_inputs;
  for (std::size_t i = 0; i < 4; ++i) first_inputs.push_back(in_process->app.inputs[i].name);
  EXPECT_THAT(first_inputs, ElementsAre("patches", "patch_weight", "position_bias",
                                        "encoder_layer_00.layer_norm1.affine"));
  const fs::path again = scratch_.path() / "again.package";
  ASSERT_TRUE(in_process->app.write(again).has_value());
  EXPECT_EQ(file_bytes(again), file_bytes(package()));
}

TEST_F(E2eBuildOnly, LayersShareOneTemplateAndTheLastLayerIsTheOutput) {
  struct Case {
    std::string layers;
    std::string storage;  // "-": the default, 8-bit weights
    std::size_t objects;
  };
  for (const Case& c : std::vector<Case>{{"2", "f16", 17}, {"27", "-", 19}}) {
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    const auto child = run({{"NUV_SIGLIP_BUILD_ONLY", "1"},
                            {"NUV_SIGLIP_LAYER_COUNT", c.layers},
                            {"NUV_SIGLIP_WEIGHT_STORAGE", c.storage}});
    ASSERT_EQ(child.status, 0) << child.err;
    const auto layers = std::stoul(c.layers);
    const auto built = child.with_message("SigLIP executable built without device execution");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]["layer_count"], layers);
    // Running totals, one event per layer.
    const auto state = child.with_message("accumulated SigLIP compiler state");
    ASSERT_EQ(state.size(), layers);
    for (std::size_t layer = 1; layer < layers; ++layer) {
      EXPECT_EQ(state[layer]["layer"], layer);
      for (const char* total : {"phases", "compute_commands", "transfers", "host_bindings"}) {
        EXPECT_GT(state[layer][total], state[layer - 1][total]) << total;
      }
    }
    const auto templates =
        child.with_message("largest generated tile program uses static templates");
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0]["template_names"], "[\"siglip_encoder_layer\"]");
    EXPECT_EQ(templates[0]["template_instances"], layers);
    EXPECT_EQ(child.with_message("packaged static executable graph")[0]["host_outputs"], 1);
    EXPECT_TRUE(child.with_message("wrote SigLIP allocator memory profile").empty());
    EXPECT_EQ(objects().size(), c.objects) << c.layers;
  }
}

// The schedule and the host tensors as the encoder road leaves them, in-process.
TEST_F(E2eBuildOnly, LayersLoseTheirProfilingDataUnlessItIsRetained) {
  set_in_process({{"NUV_SIGLIP_LAYER_COUNT", "2"}});
  const auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value());
  for (const bool retain : {false, true}) {
    set_flag("NUV_SIGLIP_RETAIN_PROFILE_METADATA", retain);
    const auto planned = plan_encoder(*inputs);
    ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
    const auto& phases = planned->plan.schedule.phases;
    ASSERT_EQ(planned->layer_phases.size(), 2u);
    EXPECT_EQ(planned->layer_phases[0].end, planned->layer_phases[1].start);
    EXPECT_EQ(planned->layer_phases[1].end, phases.size());
    EXPECT_THAT(binding_names(*encoder_host_outputs(planned->outputs)),
                ElementsAre("encoder_layer_01"));
    EXPECT_EQ(EncoderOutputs{.layer_count = 27}.layer_output_name(), "encoder_layer_26");
    EXPECT_EQ(planned->host.bindings[0].name, "patches");
    EXPECT_EQ(planned->host.bindings.back().name, "encoder_layer_01.mlp_down.bias");

    // Commands keeping a shape, a role or metadata, before the layers and in them.
    std::size_t profiled_patch = 0, profiled_layers = 0, layer_commands = 0;
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
      const auto* compute = phases[phase].as_compute();
      if (compute == nullptr) continue;
      const bool in_layers = phase >= planned->layer_phases[0].start;
      for (const auto& command : compute->commands) {
        const bool profiled = !command.specialization.shape.empty() ||
                              !command.specialization.role.empty() || !command.metadata.empty();
        (in_layers ? profiled_layers : profiled_patch) += profiled ? 1 : 0;
        layer_commands += in_layers ? 1 : 0;
      }
    }
    EXPECT_GT(profiled_patch, 0u);
    EXPECT_EQ(profiled_layers, retain ? layer_commands : 0) << retain;
  }
}

// The encoder road's graph on the kernel simulator, its outputs read back through the program's
// own bindings and judged by the program's own verification: the patch embedding's host tensors
// and the layer give the reference activations within the default limit.
TEST_F(E2eBuildOnly, TheBuiltGraphComputesTheReferenceOnTheKernelSimulator) {
  // The simulator sizes each kernel call from its shape, as the device's kernels are sized when
  // they are built.
  set_in_process({{"NUV_SIGLIP_RETAIN_PROFILE_METADATA", ""}});
  const auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value());
  const auto planned = plan_encoder(*inputs);
  ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
  const auto actual = testing::simulated_encoder_outputs(*planned);
  ASSERT_TRUE(actual.has_value()) << actual.error();
  nuv_platform::log::CaptureSink log("info");
  const auto verified = verify_run(*inputs, planned->outputs, *actual);
  EXPECT_TRUE(verified.has_value()) << verified.error().error.message();
  const auto results = log.with_message("SigLIP verification results");
  ASSERT_EQ(results.size(), 1u);
  for (const char* error : {"norm2_error", "mlp_gelu_error", "layer_error"}) {
    EXPECT_LT(std::stof(results[0].field(error).value_or("1")), 0.05f) << error;
  }
}

using E2eMapOnly = E2eRun;

TEST_F(E2eMapOnly, BuildsTheHeadWithoutReadingTheEncoderSettings) {
  struct Case {
    bool post_norm_only;
    std::vector<std::string> attention_flags;  // of the flash-attention codelet
  };
  const fs::path sdk = scratch_.path() / "sdk";
  const fs::path log = scratch_.path() / "tools.log";
  testing::write_logging_sdk(sdk, log);
  for (const Case& c :
       std::vector<Case>{{false, {}},
                         {true,
                          {"-DATTENTION_KEY_BLOCK_COLUMNS=32", "-DATTENTION_SMALL_QUERY_ROWS=12",
                           "-DATTENTION_LARGE_QUERY_ROWS=12", "-DATTENTION_SMALL_KEY_ROWS=25",
                           "-DATTENTION_LARGE_KEY_ROWS=25"}}}) {
    fs::remove(log);
    fs::remove(profile());
    Variables variables = outputs();
    variables.insert({{"NUV_SIGLIP_MAP_ONLY", ""},
                      {"NUV_SIGLIP_BUILD_ONLY", ""},
                      {"OMBREL_SDK_ENABLED", sdk.string()},
                      {"NUV_SIGLIP_LAYER_COUNT", "0"},
                      {"NUV_SIGLIP_WEIGHT_STORAGE", "F16"},
                      {"NUV_SIGLIP_ROW_BLOCK_ROWS", "0"},
                      {"NUV_SIGLIP_RESIDENT_ORDER", "nowhere"},
                      {"NUV_SIGLIP_RESIDENT_HEADROOM", "1472:8"}});
    if (c.post_norm_only) variables["NUV_SIGLIP_POST_NORM_ONLY"] = "";
    const auto child = run(variables);
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_TRUE(fs::exists(profile()));
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_FALSE(fs::exists(input()));
    const auto built = child.with_message("SigLIP MAP executable built without device execution");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0],
              json({{"message", "SigLIP MAP executable built without device execution"}}));
    EXPECT_EQ(child.with_message("packaged static executable graph")[0]["host_outputs"], 1);

    // Seventeen objects, never the 8-bit expansion pair.
    std::vector<std::string> compiled;
    for (const std::string& line : testing::lines(testing::read_text(log))) {
      if (!line.starts_with("ombc ")) continue;
      const auto gp = line.substr(line.rfind(' ') + 1);
      compiled.push_back(fs::path(gp).stem().string());
      if (!c.attention_flags.empty() && compiled.back() == "flash-attention-codelet") {
        for (const auto& flag : c.attention_flags) EXPECT_THAT(line, HasSubstr(flag));
      }
    }
    EXPECT_EQ(compiled.size(), 17u);
    EXPECT_THAT(compiled, ::testing::Not(::testing::Contains(HasSubstr("expand"))));
  }
}

// Both MAP graphs on the kernel simulator, judged by the program's own MAP check: the pooled
// vector on each of the 12 query rows, or the post layer norm of every token.
TEST_F(E2eMapOnly, TheBuiltGraphsComputeTheReferenceOnTheKernelSimulator) {
  set_in_process({{"NUV_SIGLIP_RETAIN_PROFILE_METADATA", ""}});
  const auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value());
  for (const bool post_norm_only : {false, true}) {
    set_flag("NUV_SIGLIP_POST_NORM_ONLY", post_norm_only);
    const auto planned = plan_map_only(*inputs);
    ASSERT_TRUE(planned.has_value()) << planned.error().error.message();
    EXPECT_EQ(planned->output_rows, post_norm_only ? 25 : 12);
    EXPECT_TRUE(check_gemm_kernel_rows(planned->schedule, planned->kernels.gemm).has_value());
    nuv_compiler::testing::ScheduleSimulator simulator(planned->schedule);
    nuv_runtime::testing::load_host_tensors(simulator, planned->host);
    EXPECT_THAT(simulator.run(), ElementsAre());
    const auto binding = map_host_output(*planned);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->name, post_norm_only ? "post_layernorm" : "pooler_output");
    const auto actual = nuv_runtime::testing::host_outputs(simulator, std::span(&*binding, 1));
    nuv_platform::log::CaptureSink log("info");
    const auto verified = verify_map(*planned, actual);
    EXPECT_TRUE(verified.has_value()) << verified.error().error.message();
    const auto result = log.with_message("SigLIP MAP verification result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_LT(std::stof(result[0].field("error").value_or("1")), 0.05f) << post_norm_only;
  }
}

// A checkpoint of 16 tokens (image 16, patch 4, hidden 64, 2 heads, one layer) with a reference
// of the tensors both roads read before their kernels.
void write_sixteen_token_checkpoint(const fs::path& directory) {
  const siglip_fixture::Dimensions dimensions{64, 16, 100, 1e-6f, 2, 3, 1, 4};
  ASSERT_TRUE(siglip_fixture::write_safetensors(directory / "model.safetensors",
                                                siglip_fixture::make_weights(dimensions, 1))
                  .has_value());
  ASSERT_TRUE(
      siglip_fixture::write_text(directory / "config.json", siglip_fixture::config_json(dimensions))
          .has_value());
  const siglip_fixture::TensorMap reference = {
      {"pixel_values", {{1, 3, 16, 16}, std::vector<float>(3 * 16 * 16, 0.25f)}},
      {"encoder_layer_26", {{16, 64}, std::vector<float>(16 * 64, 0.5f)}},
      {"post_layernorm", {{16, 64}, std::vector<float>(16 * 64, 0.0f)}},
      {"pooler_output", {{1, 64}, std::vector<float>(64, 0.0f)}}};
  ASSERT_TRUE(siglip_fixture::write_safetensors(directory / "reference.safetensors", reference)
                  .has_value());
}

using E2eProcess = E2eRun;

// The program runs as it was started: the SDK's tools inherit the caller's GLIBC_TUNABLES as it
// stood, unset or not, with nothing added for them or for the program itself.
TEST_F(E2eProcess, SdkToolsInheritTheCallersGlibcTunables) {
  const fs::path sdk = scratch_.path() / "sdk";
  const fs::path record = scratch_.path() / "tunables";
  // The first compile records what it inherited and stops the run there.
  testing::write_logging_tool(
      sdk, "ombc", scratch_.path() / "tools.log",
      fmt::format("printf '%s\\n' \"${{GLIBC_TUNABLES-(unset)}}\" >> '{}'; exit 1",
                  record.string()));
  for (const std::optional<std::string>& tunables :
       {std::optional<std::string>(), std::optional<std::string>("glibc.malloc.arena_max=2")}) {
    fs::remove(record);
    env_.set("GLIBC_TUNABLES", tunables);
    Variables variables = outputs();
    variables.insert({{"NUV_SIGLIP_MAP_ONLY", ""},
                      {"NUV_SIGLIP_BUILD_ONLY", ""},
                      {"OMBREL_SDK_ENABLED", sdk.string()}});
    const auto child = run(variables);
    EXPECT_EQ(child.status, 101) << child.err;
    EXPECT_THAT(testing::lines(testing::read_text(record)),
                ElementsAre(tunables.value_or("(unset)")))
        << child.err;
  }
}

using E2eFailures = E2eRun;

TEST_F(E2eFailures, EachBadInputStopsWithItsMessageAndWritesNothing) {
  const fs::path sixteen = scratch_.path() / "sixteen";
  fs::create_directories(sixteen);
  write_sixteen_token_checkpoint(sixteen);
  auto pixels = [&](std::vector<std::size_t> shape) {
    const fs::path path = scratch_.path() / fmt::format("pixels-{}.safetensors", shape[3]);
    const std::size_t count = shape[0] * shape[1] * shape[2] * shape[3];
    EXPECT_TRUE(siglip_fixture::write_safetensors(
                    path, {{"pixel_values", {shape, std::vector<float>(count, 0.0f)}}})
                    .has_value());
    return path.string();
  };
  struct Case {
    Variables variables;
    std::string stderr_text;
    std::vector<fs::path> written = {};  // of the three outputs; the others must not exist
  };
  const std::string program = "nuv-siglip-patch-e2e: ";
  const fs::path unwritable = work_ / "missing" / "siglip.package";
  const std::vector<Case> cases = {
      {{{"NUV_SIGLIP_ROW_BLOCK_ROWS", "0"}},
       "planning the patch multiply: invalid graph: blocked GEMM requires a non-zero row block"},
      {{{"NUV_SIGLIP_ROW_BLOCK_ROWS", "5"}},
       "planning the patch multiply: invalid graph: blocked GEMM requires at least 12 rows in "
       "every balanced row shard"},
      {{{"NUV_SIGLIP_LAYER_COUNT", "0"}},
       "reading the encoder settings: NUV_SIGLIP_LAYER_COUNT 0 is outside 1..27"},
      {{{"NUV_SIGLIP_LAYER_COUNT", "28"}},
       "reading the encoder settings: NUV_SIGLIP_LAYER_COUNT 28 is outside 1..27"},
      {{{"NUV_SIGLIP_WEIGHT_STORAGE", "F16"}},
       "reading the encoder settings: unsupported SigLIP weight storage F16"},
      {{{"NUV_SIGLIP_RESIDENT_HEADROOM", "1472:8"}},
       "reading the encoder settings: resident headroom tile 1472 is not below 1472"},
      {{{"OMBREL_SDK_ENABLED", "-"}}, "building kernels: OMBREL_SDK_ENABLED must be set"},
      {{{"NUV_SIGLIP_REFERENCE", pixels({1, 32, 32, 3})}},
       "reading the patch-embedding tensors: reference pixel_values has shape [1, 32, 32, 3], "
       "expected [N, 3, 32, 32]"},
      {{{"NUV_SIGLIP_REFERENCE", pixels({1, 3, 64, 64})}},
       "reading the patch-embedding tensors: reference pixel_values has shape [1, 3, 64, 64], "
       "expected [N, 3, 32, 32]"},
      {{{"NUV_SIGLIP_MODEL", sixteen.string()},
        {"NUV_SIGLIP_REFERENCE", (sixteen / "reference.safetensors").string()},
        {"NUV_SIGLIP_MAP_ONLY", ""}},
       "building kernels: matrix multiply gemm_f16_init_small_rows on 12 rows cannot use the "
       "kernel built for 16 rows"},
      // Past the kernels: the profile stays when the package cannot be written.
      {{{"NUV_SIGLIP_PACKAGE_OUTPUT", unwritable.string()}},
       "writing the package: I/O error: cannot create " + unwritable.string() +
           ": No such file or directory (os error 2)",
       {profile()}},
  };
  for (const Case& c : cases) {
    Variables variables = outputs();
    for (const auto& [name, value] : c.variables) variables[name] = value;
    const auto child = run(variables);
    EXPECT_EQ(child.status, 101) << c.stderr_text;
    EXPECT_EQ(child.err, program + c.stderr_text + "\n");
    for (const auto& path : {package(), input(), profile()}) {
      EXPECT_EQ(fs::exists(path), std::ranges::count(c.written, path) == 1)
          << c.stderr_text << ": " << path;
    }
    fs::remove(profile());
  }
}

// The 16-token checkpoint in-process, without an SDK: the encoder road and the post layer norm
// alone plan up to the kernel build, where only the missing SDK stops them.
TEST_F(E2eFailures, SixteenTokensStopOnlyTheHeadsMultiplies) {
  const fs::path sixteen = scratch_.path() / "sixteen";
  fs::create_directories(sixteen);
  write_sixteen_token_checkpoint(sixteen);
  set_in_process({{"NUV_SIGLIP_MODEL", sixteen.string()},
                  {"NUV_SIGLIP_REFERENCE", (sixteen / "reference.safetensors").string()},
                  {"NUV_SIGLIP_POST_NORM_ONLY", ""}});
  env_.set("OMBREL_SDK_ENABLED", std::nullopt);
  auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value()) << inputs.error().error.message();
  auto where = [](const auto& result) {
    return result ? "built" : stop_text(result.error().where, result.error().error);
  };
  const std::string missing =
      "nuv-siglip-patch-e2e: building kernels: OMBREL_SDK_ENABLED must be set\n";
  EXPECT_EQ(where(run_map_only(*inputs, nuv_driver::linux_system_calls())), missing);
  EXPECT_EQ(where(build_run(*inputs)), missing);
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
