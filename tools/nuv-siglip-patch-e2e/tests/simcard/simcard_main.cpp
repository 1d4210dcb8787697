// nuv-siglip-patch-e2e-simcard: the program's whole run, the same entry, with a simulated card
// behind the driver's system-call seam instead of Linux. For tests only. The card runs the tiles'
// programs: it loads the images the program sends, runs every tile's code from its entry over its
// own SRAM, moves words between tiles and host pages as the programs say and computes with the
// kernel-effect library, so a passing run shows that the package the program wrote computes
// what it should. With NUV_SIMCARD_OUTPUT the card instead answers the "graph" call with
// scripted bytes: such a run proves the plumbing, never the numbers.
//
// Its own variables:
//   NUV_SIMCARD_OUTPUT   scripted outputs: the bytes the card returns as the call's host outputs,
//                        in host-output binding order;
//   NUV_SIMCARD_RECORD   where to write, when the run ends, what the card saw: "device {path}",
//                        "tiles {loaded}", one "violation {text}" per broken rule, one "poisoned
//                        tile {tile} loads {n} first 0x{address} {reader}" per tile whose
//                        programs read unwritten SRAM, then "input {n}" and the n input bytes the
//                        tiles received (scripted runs only; 0 otherwise);
//   NUV_SIMCARD_PACKAGE  the package a scripted run plays; NUV_SIGLIP_PACKAGE_OUTPUT when absent.
//
// A card that runs the tiles' programs knows the application only through what the driver gives
// it: the images the loader writes, the pages the session attaches and its acknowledgements. It
// reads no package, so every road runs without one. A scripted card has no programs to run: it
// takes the bindings it answers with and the host-exchange protocol from the package file, the
// build's own artefact on disk (never the program's memory: by the time the device node is opened
// the program has written its package), and when loading ends it checks, through what the seam
// delivered, that the tiles it was loaded with are exactly that package's images, so it cannot
// answer for another application than the one loaded.
//
// A run the card objected to (a broken rule, or a program's read of unwritten SRAM) fails: after
// the program's own report the wrapper says how many it saw and exits with status 101.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "card/package_file.hpp"
#include "card/simulated_card.hpp"
#include "nuv_driver/system_calls.hpp"
#include "platform/checked.hpp"
#include "platform/mmap.hpp"
#include "program.hpp"
#include "stop.hpp"

namespace {

using nuv_card::SimulatedCard;
using nuv_driver::SystemCalls;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class Simcard {
 public:
  Simcard() : card_calls_(card_.system_calls()) { card_.set_logging(false); }

  // The card's seam with the node's opening passed through this wrapper first.
  SystemCalls system_calls();

  // Writes NUV_SIMCARD_RECORD when it is set; false when it cannot be written.
  bool write_record() const;

  // The program is done with the card.
  void end() { card_.end_emulation(); }
  const std::vector<std::string>& violations() const { return card_.violations(); }
  std::vector<nuv_card::PoisonedReads> poisoned_reads() const { return card_.poisoned_reads(); }

 private:
  // Every entry but the node's opening goes straight to the card.
  template <class Entry>
  struct Forward;
  template <auto... Members>
  static void forward(SystemCalls& calls);

  static nuv_driver::SystemResult<int> open(void* context, const char* path, int flags);
  // Reads the package and the scripted outputs and lets the card play the application.
  bool model();
  void check_images();
  void answer_call();

  SimulatedCard card_;
  SystemCalls card_calls_;
  std::optional<nuv_package::Application> app_;
  std::vector<std::uint8_t> scripted_;
  std::optional<std::string> device_;
  bool modelled_ = false;
  std::vector<std::uint8_t> input_;
};

template <class R, class... A>
struct Simcard::Forward<R (*)(void*, A...)> {
  template <auto Member>
  static R call(void* context, A... arguments) {
    const SystemCalls& card = static_cast<Simcard*>(context)->card_calls_;
    return (card.*Member)(card.context, arguments...);
  }
};

template <auto... Members>
void Simcard::forward(SystemCalls& calls) {
  ((calls.*Members =
        &Forward<std::remove_reference_t<decltype(calls.*Members)>>::template call<Members>),
   ...);
}

SystemCalls Simcard::system_calls() {
  SystemCalls calls;
  calls.context = this;
  forward<&SystemCalls::close, &SystemCalls::map_window, &SystemCalls::map_pinned,
          &SystemCalls::unmap, &SystemCalls::ioctl_value, &SystemCalls::ioctl_pointer,
          &SystemCalls::read32, &SystemCalls::write32, &SystemCalls::fence, &SystemCalls::page_size,
          &SystemCalls::block_signals, &SystemCalls::now, &SystemCalls::sleep>(calls);
  calls.open = &Simcard::open;
  return calls;
}

nuv_driver::SystemResult<int> Simcard::open(void* context, const char* path, int flags) {
  auto& simcard = *static_cast<Simcard*>(context);
  if (!simcard.device_) simcard.device_ = path;
  if (!simcard.modelled_) {
    simcard.modelled_ = true;
    if (!simcard.model()) return std::unexpected(EIO);
  }
  return simcard.card_calls_.open(simcard.card_calls_.context, path, flags);
}

bool Simcard::model() {
  const auto output = variable("NUV_SIMCARD_OUTPUT");
  if (!output) {
    card_.emulate();
    return true;
  }
  const auto package =
      variable("NUV_SIMCARD_PACKAGE").or_else([] { return variable("NUV_SIGLIP_PACKAGE_OUTPUT"); });
  if (!package) {
    card_.add_violation(
        "a scripted card needs the package it answers for (NUV_SIMCARD_PACKAGE or "
        "NUV_SIGLIP_PACKAGE_OUTPUT)");
    return false;
  }
  auto app = nuv_card::read_package(*package);
  if (!app) {
    card_.add_violation(app.error());
    return false;
  }
  if (auto valid = app->validate(); !valid) {
    card_.add_violation(fmt::format("package {}: {}", *package, valid.error().message()));
    return false;
  }
  app_ = std::move(*app);
  card_.script_final_mark(nuv_card::MarkStep::doing({[this](SimulatedCard&) { check_images(); }}));
  const auto scripted = nuv_platform::MappedFile::open(*output);
  if (!scripted) {
    card_.add_violation(
        fmt::format("cannot read scripted outputs {}: {}", *output, scripted.error().message()));
    return false;
  }
  const auto bytes = scripted->bytes();
  scripted_.resize(bytes.size());
  std::ranges::transform(bytes, scripted_.begin(),
                         [](std::byte b) { return static_cast<std::uint8_t>(b); });
  // The graph has no device outputs: every output but the completion word is a host output.
  card_.model_application(*app_).compute = [this](SimulatedCard&) { answer_call(); };
  return true;
}

void Simcard::check_images() {
  std::vector<std::uint32_t> loaded = card_.loaded_tiles();
  std::ranges::sort(loaded);
  std::vector<std::uint32_t> packaged;
  for (const auto& tile : app_->tiles) packaged.push_back(tile.physical_tile);
  std::ranges::sort(packaged);
  if (loaded != packaged) {
    card_.add_violation(
        fmt::format("{} tiles were loaded, the package has {}", loaded.size(), packaged.size()));
  }
  for (const auto& tile : app_->tiles) {
    for (const auto& segment : tile.segments) {
      const auto& blob = app_->blobs.at(segment.blob).bytes;
      std::vector<std::uint8_t> expected(segment.memory_size, 0);
      const auto from = blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
      std::copy(from, from + segment.file_size, expected.begin());
      if (card_.read_sram(tile.physical_tile, segment.address, segment.memory_size) != expected) {
        card_.add_violation(fmt::format("tile {} holds other bytes than the package at 0x{:x}",
                                        tile.physical_tile, segment.address));
        return;
      }
    }
  }
}

// At the call's last phase: the inputs the card moved into SRAM are what the tiles received;
// the scripted bytes become the host outputs, binding after binding as the call lays them out.
void Simcard::answer_call() {
  // Where a binding ends in its direction's buffer, laid after the bindings before it: a
  // package whose bindings end past 2^64 is a violation, not a wrapped size.
  const auto extent = [&](const nuv_package::Binding& binding, std::uint64_t base) {
    const auto size = nuv_package::slices_end(binding.slices);
    const auto end = size ? nuv_platform::checked_add(base, *size) : std::nullopt;
    if (!end) card_.add_violation(fmt::format("binding {} ends beyond 64 bits", binding.name));
    return end;
  };
  std::uint64_t base = 0;
  for (const auto& binding : app_->inputs) {
    const auto end = extent(binding, base);
    if (!end) return;
    input_.resize(*end);
    for (const auto& slice : binding.slices) {
      const auto bytes = card_.read_sram(slice.tile, slice.tile_address, slice.size);
      std::ranges::copy(bytes,
                        input_.begin() + static_cast<std::ptrdiff_t>(base + slice.file_offset));
    }
    base = *end;
  }
  base = 0;
  for (const auto& binding : app_->outputs) {
    if (binding.name == nuv_package::kCompletionBinding) continue;
    const auto end = extent(binding, base);
    if (!end) return;
    for (const auto& slice : binding.slices) {
      const std::uint64_t start = base + slice.file_offset;
      if (start + slice.size <= scripted_.size()) {
        card_.write_sram(slice.tile, slice.tile_address,
                         std::span(scripted_).subspan(start, slice.size));
      }
    }
    base = *end;
  }
  if (base != scripted_.size()) {
    card_.add_violation(fmt::format("the scripted outputs hold {} bytes, the host outputs take {}",
                                    scripted_.size(), base));
  }
}

bool Simcard::write_record() const {
  const auto path = variable("NUV_SIMCARD_RECORD");
  if (!path) return true;
  std::string text;
  if (device_) text += fmt::format("device {}\n", *device_);
  text += fmt::format("tiles {}\n", card_.loaded_tiles().size());
  for (const std::string& violation : card_.violations()) {
    text += fmt::format("violation {}\n", violation);
  }
  for (const nuv_card::PoisonedReads& reads : card_.poisoned_reads()) {
    text += fmt::format("poisoned tile {} loads {} first 0x{:x} {}\n", reads.tile, reads.loads,
                        reads.first_address, reads.first_reader);
  }
  text += fmt::format("input {}\n", input_.size());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.write(reinterpret_cast<const char*>(input_.data()),
            static_cast<std::streamsize>(input_.size()));
  out.close();
  return out.good();
}

}  // namespace

int main() {
  return nuv_siglip_patch_e2e::run_guarded([] {
    Simcard simcard;
    const int status = nuv_siglip_patch_e2e::run_main(simcard.system_calls());
    simcard.end();
    for (const std::string& violation : simcard.violations()) {
      std::fprintf(stderr, "nuv-siglip-patch-e2e-simcard: card: %s\n", violation.c_str());
    }
    for (const nuv_card::PoisonedReads& reads : simcard.poisoned_reads()) {
      std::fprintf(stderr,
                   "nuv-siglip-patch-e2e-simcard: card: tile %u read unwritten SRAM %llu times, "
                   "first at 0x%x (%s)\n",
                   reads.tile, static_cast<unsigned long long>(reads.loads), reads.first_address,
                   reads.first_reader.c_str());
    }
    if (!simcard.write_record()) {
      std::fprintf(stderr, "nuv-siglip-patch-e2e-simcard: cannot write the record\n");
      return nuv_siglip_patch_e2e::kStopExitStatus;
    }
    std::uint64_t unwritten_reads = 0;
    for (const nuv_card::PoisonedReads& reads : simcard.poisoned_reads()) {
      unwritten_reads += reads.loads;
    }
    if (simcard.violations().empty() && unwritten_reads == 0) return status;
    const std::string line =
        fmt::format("simulated card: {} violations, {} reads of unwritten SRAM (record: {})\n",
                    simcard.violations().size(), unwritten_reads,
                    variable("NUV_SIMCARD_RECORD").value_or("none"));
    std::fputs(line.c_str(), stderr);
    return nuv_siglip_patch_e2e::kStopExitStatus;
  });
}
