// The simulated card running whole packages of the end-to-end program on its emulator: the tiny
// fixture at 1 and 27 layers and the so400m shape at 1 layer (Release, one thread). This process
// builds each package as the program builds it and writes it with its host input; a child (this
// program again, "--run") reads them back as the card's side does, runs them through the host run
// on a card that emulates them and writes the host outputs, which this process judges with the
// program's verification. Per run: the child's wall time for the emulated run, its peak RSS
// against the bytes of the package's tile images (what the loader writes), and the
// instruction words and tile-steps (tiles x exchange steps) per second.
//
//   bench_card_emulation [so400m-checkpoint-directory]
//
// Without a directory it uses <build>/fixtures/siglip-so400m, generating it first with
// siglip-fixture when it is not there (a few minutes; timed separately).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "card/package_file.hpp"
#include "card/simulated_card.hpp"
#include "nuv_runtime/host_run/host_run.hpp"
#include "platform/process_usage.hpp"
#include "platform/subprocess.hpp"
#include "program.hpp"
#include "support/bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kConfiguration[] = {'N', 'U', 'V', 'C',  'F', 'G', '1', 0, 1, 0,
                                           0,   0,   0,   0x40, 0,   0,   5,   0, 0, 0};

double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// What the loader writes: every tile's image from its lowest segment to its highest end.
std::uint64_t image_bytes(const nuv_package::Application& app) {
  std::uint64_t total = 0;
  for (const auto& tile : app.tiles) {
    std::uint64_t low = UINT64_MAX, high = 0;
    for (const auto& segment : tile.segments) {
      low = std::min<std::uint64_t>(low, segment.address);
      high = std::max<std::uint64_t>(high, std::uint64_t{segment.address} + segment.memory_size);
    }
    if (high > low) total += high - low;
  }
  return total;
}

std::uint64_t bytes_of_mib(double mib) {
  return static_cast<std::uint64_t>(mib * 1024 * 1024);
}

// The child: runs the package on an emulating card and writes the outputs; prints one JSON line
// of what the card did. The child reads its own peak (VmHWM): wait4's for a spawned child starts
// from the parent's, which holds the build.
int run_child(const fs::path& package, const fs::path& input, const fs::path& output) {
  auto app = nuv_card::read_package(package);
  if (!app) nuv_bench::fail(app.error());
  const auto host_input = read_bytes(input);
  const std::uint64_t before = bytes_of_mib(nuv_platform::resident_mib());
  const auto bootloader = read_bytes(fs::path(NUV_SDK_ROOT) / "bin/nuv/tile_bootloader_nuv2.elf");
  const auto start = nuv_bench::Clock::now();
  nuv_card::SimulatedCard card;
  card.set_logging(false);
  card.emulate_application(*app);
  const auto outputs = nuv_runtime::run_host_impl(*app, bootloader, kConfiguration, "/dev/nuv0",
                                                  host_input, {}, card.system_calls());
  const double seconds = nuv_bench::seconds_since(start);
  if (outputs) write_bytes(output, *outputs);
  const auto figures = card.emulation().value_or(nuv_card::EmulationFigures{});
  nlohmann::json line = {{"seconds", seconds},
                         {"words", figures.words},
                         {"exchange_steps", figures.exchange_steps},
                         {"host_phases", figures.host_phases},
                         {"kernel_calls", figures.kernel_calls},
                         {"sram_pages", card.sram_chunks()},
                         {"resident_before", before},
                         {"peak", bytes_of_mib(nuv_platform::peak_resident_since_reset_mib())},
                         {"poisoned_tiles", card.poisoned_reads().size()},
                         {"violation", card.violations().empty() ? "" : card.violations().front()},
                         {"error", outputs ? "" : outputs.error().message().substr(0, 200)}};
  fmt::print("{}\n", line.dump());
  return outputs ? 0 : 1;
}

// Runs the child on run `name`'s files; its report.
nlohmann::json spawn_child(const fs::path& work, const std::string& name) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string package = (work / (name + ".package")).string();
  const std::string input = (work / (name + ".input")).string();
  const std::string output = (work / (name + ".output")).string();
  const std::string report = (work / (name + ".report")).string();
  std::string run = "--run";
  char* argv[] = {const_cast<char*>(self.c_str()),    run.data(),
                  const_cast<char*>(package.c_str()), const_cast<char*>(input.c_str()),
                  const_cast<char*>(output.c_str()),  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) nuv_bench::fail(fmt::format("{}: {}", self.string(), std::strerror(spawned)));
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) nuv_bench::fail(fmt::format("waitpid: {}", std::strerror(errno)));
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  auto figures = nlohmann::json::parse(line, nullptr, false);
  if (figures.is_discarded())
    nuv_bench::fail(fmt::format("{}: no report (status {})", name, status));
  return figures;
}

void bench(const fs::path& work, const std::string& label, const fs::path& checkpoint, int layers) {
  ::setenv("NUV_SIGLIP_MODEL", checkpoint.c_str(), 1);
  ::setenv("NUV_SIGLIP_REFERENCE", (checkpoint / "reference-b1.safetensors").c_str(), 1);
  ::setenv("NUV_SIGLIP_LAYER_COUNT", std::to_string(layers).c_str(), 1);
  const std::string name = fmt::format("run{}", layers) + checkpoint.filename().string();
  const auto build_start = nuv_bench::Clock::now();
  auto inputs = nuv_siglip_patch_e2e::open_inputs();
  if (!inputs) nuv_bench::fail(label + ": " + inputs.error().error.message());
  auto built = nuv_siglip_patch_e2e::build_run(*inputs);
  if (!built) nuv_bench::fail(label + ": " + built.error().error.message());
  const double build_seconds = nuv_bench::seconds_since(build_start);
  if (!built->app.write(work / (name + ".package"))) nuv_bench::fail(label + ": package");
  write_bytes(work / (name + ".input"), built->host_input);
  const std::uint64_t images = image_bytes(built->app);
  const std::uint64_t tiles = built->app.tiles.size();

  const nlohmann::json f = spawn_child(work, name);
  std::string verdict;
  if (!f["error"].get<std::string>().empty()) {
    verdict = "failed: " + f["violation"].get<std::string>() + " " + f["error"].get<std::string>();
  } else {
    const auto outputs = read_bytes(work / (name + ".output"));
    const auto verified = nuv_siglip_patch_e2e::verify_run(*inputs, built->outputs, outputs);
    verdict = verified ? "verified" : "verification: " + verified.error().error.message();
    if (f["poisoned_tiles"].get<std::size_t>() != 0) {
      verdict +=
          fmt::format(", {} tiles read unwritten SRAM", f["poisoned_tiles"].get<std::size_t>());
    }
  }
  const double seconds = f["seconds"].get<double>();
  const auto peak = f["peak"].get<std::uint64_t>();
  const auto words = f["words"].get<std::uint64_t>();
  const auto steps = f["exchange_steps"].get<std::uint64_t>();
  fmt::print(
      "{}: build {:.1f} s; emulated run {:.2f} s: {} exchange steps, {} host phases, {} kernel "
      "calls, {:.1f} M words/s, {:.2f} M tile-steps/s; peak RSS {:.0f} MiB ({:.0f} MiB with the "
      "package and input read) for {:.0f} MiB of tile images ({:.2f}x), {:.0f} MiB of SRAM "
      "pages; {}\n",
      label, build_seconds, seconds, steps, f["host_phases"].get<std::uint64_t>(),
      f["kernel_calls"].get<std::uint64_t>(), static_cast<double>(words) / seconds / 1e6,
      static_cast<double>(tiles * steps) / seconds / 1e6, mib(peak),
      mib(f["resident_before"].get<std::uint64_t>()), mib(images), mib(peak) / mib(images),
      mib(f["sram_pages"].get<std::uint64_t>() * 4096), verdict);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--run")
    return run_child(argv[2], argv[3], argv[4]);
  const fs::path so400m =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(NUV_FIXTURES_DIR) / "siglip-so400m");
  if (argc <= 1 && !(fs::exists(so400m / "model.safetensors") &&
                     fs::exists(so400m / "reference-b1.safetensors"))) {
    const auto start = nuv_bench::Clock::now();
    const nuv_platform::Command generate{
        NUV_SIGLIP_FIXTURE_PROGRAM, {"--shape", "so400m", "--output", so400m.string()}, nullptr};
    const auto status = nuv_bench::value_or_exit(generate.status(), "siglip-fixture");
    if (!status.success()) nuv_bench::fail("siglip-fixture: " + status.to_string());
    fmt::print("generated the so400m fixture: {:.1f} s\n", nuv_bench::seconds_since(start));
  }
  // A private directory for the kernels and the runs' files.
  const fs::path work = fs::temp_directory_path() / fmt::format("nuv-bench-card-{}", ::getpid());
  fs::create_directories(work);
  ::setenv("OMBREL_SDK_ENABLED", NUV_SDK_ROOT, 1);
  ::setenv("TMPDIR", work.c_str(), 1);

  const fs::path tiny = fs::path(NUV_FIXTURES_DIR) / "siglip-tiny";
  bench(work, "tiny, 1 layer", tiny, 1);
  bench(work, "tiny, 27 layers", tiny, 27);
  bench(work, "so400m, 1 layer", so400m, 1);
  fs::remove_all(work);
  return 0;
}
