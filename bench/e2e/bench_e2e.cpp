// The end-to-end program at the so400m shape, run the way its users run it: the Release
// nuv-siglip-patch-e2e as a child process, build-only, with the stand-in SDK, writing the
// package, the memory profile and the host input, logging JSON lines. Reports the child's wall
// and CPU time, its peak RSS (wait4), the outputs' bytes, the peak RSS against the bytes of the
// weights and the package, and the run's stages from the log's timestamps with the peak RSS
// reached by the end of each (sampled every 10 ms). That run has the caller's environment as a
// user's run has it; the same run follows with glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES,
// which gives glibc's heap transparent huge pages where the system allows them. Then the run
// without the memory profile, whose peak the profiled run's is set against; each stage's cost
// per layer at 2, 9 and the asked layer count; and the layers' host-tensor packing timed alone
// in this process, which splits the layers' stage into planning and packing.
//
//   bench_e2e [layers] [checkpoint-directory]   (default 17, the most layers that package)
//
// A run that fails (27 layers today) is reported up to the stage it reached, with the
// program's message, and nothing else is run. Without a directory it uses
// <build>/fixtures/siglip-so400m, generating it first with siglip-fixture when it is not there
// (a few minutes; timed separately). Each run's files, log (run.log) and messages (run.err)
// stay in <build>/bench/e2e/runs/L{layers}, L{layers}-huge-pages with the tunable and
// L{layers}-no-profile without the profile.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"
#include "platform/subprocess.hpp"
#include "support/bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Micros = std::int64_t;  // since the epoch, as the log's timestamps count

constexpr std::uint16_t kTiles = 1472;
// The most encoder layers an so400m-shaped build with 8-bit weights packages; past it each
// tile's exchange-plan rows outgrow their window.
constexpr long kLargestPackagingLayers = 17;
constexpr const char* kOutputs[] = {"siglip.package", "siglip.memory-profile", "siglip.input"};
constexpr std::string_view kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kHugePageHeap = "glibc.malloc.hugetlb=1";

Micros now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double mib(std::uintmax_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The largest resident memory the process has had so far (VmHWM), in MiB; none once it is gone.
std::optional<double> peak_mib_of(pid_t pid) {
  std::FILE* status = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (status == nullptr) return std::nullopt;
  char line[256];
  std::optional<double> peak;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long kib = 0;
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) {
      peak = static_cast<double>(kib) / 1024.0;
      break;
    }
  }
  std::fclose(status);
  return peak;
}

struct Sample {
  Micros time = 0;
  double peak_mib = 0;
};

// How the program is run: with or without the memory profile, and with the caller's
// GLIBC_TUNABLES as it is or with huge pages asked for the heap on top of it.
struct RunKind {
  bool profiled = true;
  bool huge_pages = false;
};

// One run of the program and what it used.
struct ProgramRun {
  fs::path directory;
  Micros start = 0;
  Micros end = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
  long page_faults = 0;         // minor and major
  std::vector<Sample> samples;  // in time order
  std::string failure;          // how the program ended, when it failed
  RunKind kind;
  std::optional<std::string> tunables;  // the program's GLIBC_TUNABLES

  double wall() const { return static_cast<double>(end - start) / 1e6; }
  // The peak RSS reached by `time`: the first sample at or after it, else the final peak. A
  // sample after the end may have read another process that took the id.
  double peak_by(Micros time) const {
    for (const Sample& sample : samples) {
      if (sample.time >= time && sample.time <= end) return sample.peak_mib;
    }
    return peak_mib;
  }
};

// Runs the program build-only on `model` with `layers` layers in its own directory, with none of
// the caller's program or SDK settings, and waits for it while sampling its peak RSS.
ProgramRun run_program(const fs::path& model, std::size_t layers, RunKind kind = {}) {
  const bool profiled = kind.profiled;
  ProgramRun run;
  run.kind = kind;
  run.directory = fs::path(NUV_BENCH_RUN_DIR) / fmt::format("L{}{}{}", layers,
                                                            kind.huge_pages ? "-huge-pages" : "",
                                                            profiled ? "" : "-no-profile");
  fs::remove_all(run.directory);
  fs::create_directories(run.directory);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("NUV_") || text.starts_with("OMBREL_")) continue;
    if (text.starts_with(kTunables) && text.substr(kTunables.size()).starts_with('=')) {
      run.tunables = std::string(text.substr(kTunables.size() + 1));
      continue;
    }
    environment.emplace_back(text);
  }
  // Added last, so that it holds over a value the caller's own tunables give it.
  if (kind.huge_pages) {
    run.tunables = run.tunables && !run.tunables->empty()
                       ? fmt::format("{}:{}", *run.tunables, kHugePageHeap)
                       : std::string(kHugePageHeap);
  }
  if (run.tunables) environment.push_back(fmt::format("{}={}", kTunables, *run.tunables));
  for (const auto& [name, value] : {
           std::pair<std::string_view, std::string>{"OMBREL_SDK_ENABLED", NUV_SDK_ROOT},
           {"NUV_SIGLIP_MODEL", model.string()},
           {"NUV_SIGLIP_REFERENCE", (model / "reference-b1.safetensors").string()},
           {"NUV_SIGLIP_BUILD_ONLY", "1"},
           {"NUV_SIGLIP_LAYER_COUNT", std::to_string(layers)},
           {"NUV_SIGLIP_PACKAGE_OUTPUT", kOutputs[0]},
           {"NUV_MEMORY_PROFILE_OUTPUT", kOutputs[1]},
           {"NUV_SIGLIP_INPUT_OUTPUT", kOutputs[2]},
           {"NUV_LOG_FORMAT", "json"},
       }) {
    if (!profiled && name == "NUV_MEMORY_PROFILE_OUTPUT") continue;
    environment.push_back(fmt::format("{}={}", name, value));
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, run.directory.c_str());
  const std::string log = (run.directory / "run.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string messages = (run.directory / "run.err").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, messages.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(NUV_E2E_PROGRAM), nullptr};
  pid_t pid = 0;
  run.start = now_micros();
  const int spawned = posix_spawn(&pid, NUV_E2E_PROGRAM, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) nuv_bench::fail(fmt::format("{}: {}", NUV_E2E_PROGRAM, std::strerror(spawned)));

  // The samples are the sampler's alone until it is joined.
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      const Micros time = now_micros();
      if (const auto peak = peak_mib_of(pid)) run.samples.push_back({time, *peak});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  run.end = now_micros();
  done = true;
  sampler.join();
  if (waited < 0) nuv_bench::fail(fmt::format("wait4: {}", std::strerror(errno)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.failure = fmt::format("{} {}", WIFEXITED(status) ? "exit status" : "signal",
                              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.page_faults = usage.ru_minflt + usage.ru_majflt;
  return run;
}

struct LogEvent {
  Micros time = 0;
  std::string message;
};

// "2026-12-12T23:44:17.123456Z", UTC.
std::optional<Micros> parse_timestamp(const std::string& text) {
  std::tm utc{};
  long micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%6ldZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return Micros{timegm(&utc)} * 1000000 + micros;
}

std::vector<LogEvent> read_log(const fs::path& path) {
  std::ifstream in(path);
  std::vector<LogEvent> events;
  std::string line;
  while (std::getline(in, line)) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.contains("timestamp") || !json.contains("fields")) continue;
    const auto time = parse_timestamp(json["timestamp"].get<std::string>());
    const auto& fields = json["fields"];
    if (!time || !fields.contains("message")) continue;
    events.push_back({*time, fields["message"].get<std::string>()});
  }
  return events;
}

// A stage runs from the end of the one before (the program's start for the first) to an event:
// the first with its message after that point, or the last of them for a stage that repeats it.
struct Stage {
  const char* name;
  const char* until;
  bool last;
};
constexpr Stage kStages[] = {
    {"open", "loaded SigLIP vision weight index", false},
    {"patch stage", "configured encoder tile-memory policy", false},
    {"layers", "accumulated SigLIP compiler state", true},
    {"kernels", "kernel artifact created", true},
    {"profile", "wrote SigLIP allocator memory profile", false},
    {"lower", "lowered per-tile programs", false},
    {"host plans", "linking tile image", false},
    {"link", "tile image linked", true},
    {"assembly", "packaged static executable graph", false},
    {"package write", "application package written", false},
    {"input dump", "SigLIP executable built without device execution", false},
};

// Each stage's wall seconds, in the order of kStages; none for a stage whose event is missing.
using StageSeconds = std::vector<std::optional<double>>;

// Prints the stages and returns their wall seconds.
StageSeconds print_stages(const ProgramRun& run) {
  const auto events = read_log(run.directory / "run.log");
  fmt::print("  {:<14} {:>9} {:>7} {:>14}\n", "stage", "wall s", "share", "peak RSS MiB");
  const auto row = [&](std::string_view name, Micros from, Micros to) {
    const double wall = static_cast<double>(to - from) / 1e6;
    fmt::print("  {:<14} {:>9.3f} {:>6.1f}% {:>14.0f}\n", name, wall, 100 * wall / run.wall(),
               run.peak_by(to));
  };
  StageSeconds seconds;
  Micros from = run.start;
  std::size_t next = 0;
  for (const Stage& stage : kStages) {
    std::optional<std::size_t> found;
    for (std::size_t i = next; i < events.size(); ++i) {
      if (events[i].message != stage.until) continue;
      found = i;
      if (!stage.last) break;
    }
    if (!found) {
      fmt::print("  {:<14} (no \"{}\" event)\n", stage.name, stage.until);
      seconds.emplace_back();
      continue;
    }
    row(stage.name, from, events[*found].time);
    seconds.push_back(static_cast<double>(events[*found].time - from) / 1e6);
    from = events[*found].time;
    next = *found + 1;
  }
  row("to exit", from, run.end);
  return seconds;
}

// 64 x 64 blocks over an inner x columns weight matrix in the multiply's order (inner block by
// inner block); their tiles and addresses do not change the packing work.
std::vector<nuv_compiler::BlockPlacement> weight_blocks(std::uint16_t inner,
                                                        std::uint16_t columns) {
  std::vector<nuv_compiler::BlockPlacement> blocks;
  for (std::uint16_t row = 0; row < inner / 64; ++row) {
    for (std::uint16_t column = 0; column < columns / 64; ++column) {
      const auto tensor = static_cast<nuv_compiler::TensorId>(blocks.size());
      blocks.push_back({.tensor = tensor,
                        .tile = static_cast<std::uint16_t>(tensor % kTiles),
                        .address = 0,
                        .block_row = row,
                        .block_column = column,
                        .row_start = static_cast<std::uint16_t>(row * 64),
                        .rows = 64,
                        .column_start = static_cast<std::uint16_t>(column * 64),
                        .columns = 64});
    }
  }
  return blocks;
}

// The layers' host-tensor packing alone, as each layer does it with its default 8-bit 1-4-3
// weights: every projection's weights and biases read from the checkpoint, the weights' scale
// chosen and the weights packed into one host set. The biases' and layer norms' few kilobytes
// are left out. Returns wall seconds.
double time_packing(const nuv_models::SiglipWeights& model, std::size_t layers) {
  using nuv_runtime::siglip::SiglipWeightStorage;
  const std::size_t h = model.config.hidden_size;
  const std::size_t intermediate = model.config.intermediate_size;
  const auto hidden = static_cast<std::uint16_t>(h);
  const auto padded =
      nuv_bench::value_or_exit(nuv_runtime::siglip::padded_mlp_columns(intermediate), "MLP width");
  const auto fused = static_cast<std::uint16_t>(3 * h);
  const auto qkv_blocks = weight_blocks(hidden, fused);
  const auto out_blocks = weight_blocks(hidden, hidden);
  const auto up_blocks = weight_blocks(hidden, padded);
  const auto down_blocks = weight_blocks(padded, hidden);

  nuv_runtime::siglip::HostTensorSet host;
  host.reserve(layers * (h * 3 * h + h * h + 2 * h * padded));
  const auto start = nuv_bench::Clock::now();
  for (std::size_t layer = 0; layer < layers; ++layer) {
    // A linear layer "{name}" of `outputs` x `inputs` (output-major), read as the layers read it.
    const auto read = [&](std::string_view name, std::size_t outputs, std::size_t inputs) {
      const auto full = [&](std::string_view part) {
        return nuv_bench::value_or_exit(model.layer_name(layer, fmt::format("{}.{}", name, part)),
                                        "tensor name");
      };
      return nuv_bench::value_or_exit(
          nuv_runtime::siglip::read_linear(model, full("weight"), full("bias"), outputs, inputs),
          "tensor");
    };
    const auto push = [&](std::string_view name, std::uint16_t inner, std::uint16_t columns,
                          const std::vector<nuv_compiler::BlockPlacement>& blocks,
                          nuv_compiler::GemmDataType type, auto&& value) {
      nuv_bench::value_or_exit(
          nuv_runtime::siglip::push_gemm_weight(host, fmt::format("{}.{}", layer, name), inner,
                                                columns, blocks, type, value),
          "packing");
    };
    nuv_runtime::siglip::CheckpointLinear qkv[3];
    for (int p = 0; p < 3; ++p) {
      constexpr const char* kNames[3] = {"q_proj", "k_proj", "v_proj"};
      qkv[p] = read(fmt::format("self_attn.{}", kNames[p]), h, h);
    }
    push("qkv", hidden, fused, qkv_blocks,
         nuv_runtime::siglip::gemm_data_type(SiglipWeightStorage::F143,
                                             {qkv[0].weight, qkv[1].weight, qkv[2].weight}),
         [&](std::uint16_t r, std::uint16_t c) { return qkv[c / h].weight[(c % h) * h + r]; });
    // The linear layer "{name}", zero beyond its sizes.
    const auto linear = [&](std::string_view name, std::size_t outputs, std::size_t inputs,
                            std::uint16_t inner, std::uint16_t columns,
                            const std::vector<nuv_compiler::BlockPlacement>& blocks) {
      const auto tensors = read(name, outputs, inputs);
      const auto& weight = tensors.weight;
      push(name, inner, columns, blocks,
           nuv_runtime::siglip::gemm_data_type(SiglipWeightStorage::F143, weight),
           [&](std::uint16_t r, std::uint16_t c) {
             return r < inputs && c < outputs ? weight[std::size_t{c} * inputs + r] : 0.0f;
           });
    };
    linear("self_attn.out_proj", h, h, hidden, hidden, out_blocks);
    linear("mlp.fc1", intermediate, h, hidden, padded, up_blocks);
    linear("mlp.fc2", h, intermediate, padded, hidden, down_blocks);
  }
  return nuv_bench::seconds_since(start);
}

// The bytes of the package a run wrote, 0 when it wrote none.
std::uintmax_t package_bytes(const ProgramRun& run) {
  std::error_code missing;
  const auto bytes = fs::file_size(run.directory / kOutputs[0], missing);
  return missing ? 0 : bytes;
}

// Prints what a run used, its outputs, its stages and, for a failed run, the program's message;
// returns the stages' wall seconds. A failed run still shows how far it came and what it used on
// the way.
StageSeconds report(std::size_t layers, std::uintmax_t weights, const ProgramRun& run) {
  fmt::print("{} layer{}{}{}: wall {:.2f} s, CPU {:.2f} s, peak RSS {:.0f} MiB, {} page faults{}\n",
             layers, layers == 1 ? "" : "s", run.kind.profiled ? "" : " without the memory profile",
             run.tunables ? fmt::format(" with {}={}", kTunables, *run.tunables) : "", run.wall(),
             run.cpu_seconds, run.peak_mib, run.page_faults,
             run.failure.empty() ? ""
                                 : fmt::format(", FAILED with {} (its log: {})", run.failure,
                                               (run.directory / "run.log").string()));
  for (const char* output : kOutputs) {
    std::error_code missing;
    const auto bytes = fs::file_size(run.directory / output, missing);
    if (missing) {
      if (run.kind.profiled || output != kOutputs[1]) fmt::print("  {}: not written\n", output);
      continue;
    }
    fmt::print("  {}: {} bytes ({:.1f} MiB)\n", output, bytes, mib(bytes));
  }
  fmt::print("  peak RSS / (weights + package): {:.2f} (target: below 2)\n",
             run.peak_mib / mib(weights + package_bytes(run)));
  auto seconds = print_stages(run);
  if (!run.failure.empty()) {
    std::ifstream in(run.directory / "run.err");
    std::string line;
    while (std::getline(in, line)) fmt::print("  message: {}\n", line);
  }
  std::fflush(stdout);
  return seconds;
}

// Each stage's wall seconds per layer at each layer count measured.
void print_per_layer(const std::vector<std::pair<std::size_t, StageSeconds>>& runs) {
  fmt::print("seconds per layer\n  {:<14}", "stage");
  for (const auto& [layers, seconds] : runs) fmt::print(" {:>8}", fmt::format("L{}", layers));
  fmt::print("\n");
  for (std::size_t stage = 0; stage < std::size(kStages); ++stage) {
    fmt::print("  {:<14}", kStages[stage].name);
    for (const auto& [layers, seconds] : runs) {
      if (const auto wall = seconds.at(stage)) {
        fmt::print(" {:>8.3f}", *wall / static_cast<double>(layers));
      } else {
        fmt::print(" {:>8}", "-");
      }
    }
    fmt::print("\n");
  }
}

std::optional<double> stage_seconds(const StageSeconds& seconds, std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    if (kStages[i].name == name) return seconds.at(i);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const long layers = nuv_bench::count_argument(argc, argv, kLargestPackagingLayers, 1,
                                                "bench_e2e [layers >= 1] [checkpoint-directory]");
  // Absolute: the program runs in a directory of its own.
  const fs::path directory =
      fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(NUV_FIXTURES_DIR) / "siglip-so400m");
  if (argc <= 2 && !(fs::exists(directory / "model.safetensors") &&
                     fs::exists(directory / "reference-b1.safetensors"))) {
    const auto start = nuv_bench::Clock::now();
    const nuv_platform::Command generate{
        NUV_SIGLIP_FIXTURE_PROGRAM, {"--shape", "so400m", "--output", directory.string()}, nullptr};
    const auto status = nuv_bench::value_or_exit(generate.status(), "siglip-fixture");
    if (!status.success()) nuv_bench::fail("siglip-fixture: " + status.to_string());
    fmt::print("generated the so400m fixture: {:.1f} s\n", nuv_bench::seconds_since(start));
  }
  const auto weights = fs::file_size(directory / "model.safetensors");
  fmt::print("{}: {:.0f} MiB of weights; {} build-only, stand-in SDK, one thread\n",
             directory.string(), mib(weights), NUV_E2E_PROGRAM);
  std::fflush(stdout);

  const auto count = static_cast<std::size_t>(layers);
  const ProgramRun profiled = run_program(directory, count);
  const StageSeconds stages = report(count, weights, profiled);
  if (!profiled.failure.empty()) return 0;

  const ProgramRun huge_pages = run_program(directory, count, {.huge_pages = true});
  report(count, weights, huge_pages);
  if (huge_pages.failure.empty()) {
    fmt::print(
        "with huge pages for the heap / as run: wall {:.2f} / {:.2f} s, peak RSS {:.0f} / {:.0f} "
        "MiB, page faults {} / {}\n",
        huge_pages.wall(), profiled.wall(), huge_pages.peak_mib, profiled.peak_mib,
        huge_pages.page_faults, profiled.page_faults);
  }

  const ProgramRun unprofiled = run_program(directory, count, {.profiled = false});
  report(count, weights, unprofiled);
  fmt::print(
      "peak RSS with the memory profile / without it: {:.0f} / {:.0f} MiB = {:.2f} "
      "(target: at most 1.1)\n",
      profiled.peak_mib, unprofiled.peak_mib, profiled.peak_mib / unprofiled.peak_mib);

  std::vector<std::pair<std::size_t, StageSeconds>> per_layer;
  for (const std::size_t fewer : {std::size_t{2}, std::size_t{9}}) {
    if (fewer < count)
      per_layer.emplace_back(fewer, report(fewer, weights, run_program(directory, fewer)));
  }
  per_layer.emplace_back(count, stages);
  print_per_layer(per_layer);

  const auto model =
      nuv_bench::value_or_exit(nuv_models::SiglipWeights::open(directory), "checkpoint");
  const double packing = time_packing(model, count);
  fmt::print("host-tensor packing of {} layers alone (in this process): {:.2f} s\n", count,
             packing);
  if (const auto layer_stage = stage_seconds(stages, "layers")) {
    fmt::print("layers: {:.2f} s = planning {:.2f} s + packing {:.2f} s\n", *layer_stage,
               *layer_stage - packing, packing);
  }
  return 0;
}
