/*
 * Builds a kernel by running the SDK compiler and then its dump tool twice, and checks that the
 * object they yield is one for the expected machine. Control runs one way through compile: the
 * compiler writes the .gp file, both dumps read it, and the extracted object is mapped and parsed
 * last. Each step depends on a file from an earlier one, so the order is fixed and the first
 * failure ends the build. Errors keep their origin apart: I/O, a tool's exit status, a wrong kind
 * of object, or a failed parse.
 */
#include "nuv_elf/toolchain.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/elf32.hpp"
#include "platform/log.hpp"
#include "platform/mmap.hpp"

namespace nuv_elf {

namespace {

// Compared with the two-byte machine field at offset 18 of the ELF header, which must therefore
// read F8 00.
constexpr std::uint16_t kVorlanthMachine = 0xF8;

}  // namespace

// The fields are filled by position, so this order has to follow the member order of Toolchain.
Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "ombc", sdk / "bin" / "omb-objdump", "nuv21"};
}

std::vector<std::string> Toolchain::compiler_arguments(const std::filesystem::path& source,
                                                       const std::filesystem::path& gp,
                                                       std::span<const std::string> flags) const {
  std::vector<std::string> arguments = {"--target", target};
  const bool has_optimisation = std::any_of(
      flags.begin(), flags.end(), [](const std::string& f) { return f.starts_with("-O"); });
  // The default goes ahead of the caller's flags. Flags of just "-g" give --target, the target,
  // -O2, -g, the source, -o and the .gp path, while "-O0" or "-Os" suppresses -O2.
  if (!has_optimisation) arguments.emplace_back("-O2");
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  arguments.push_back(source.string());
  arguments.emplace_back("-o");
  arguments.push_back(gp.string());
  return arguments;
}

// Tells two failures apart: no status could be obtained, which is an I/O error, or the tool ran
// and ended without success, which is a tool error carrying its name and status.
std::expected<void, ElfError> run(const nuv_platform::Command& command, std::string_view name) {
  const auto status = command.status();
  if (!status) return std::unexpected(ElfError::io(status.error()));
  if (!status->success()) {
    return std::unexpected(
        ElfError::tool(fmt::format("{} exited with {}", name, status->to_string())));
  }
  return {};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, const std::filesystem::path& output_dir,
    std::string_view name, std::span<const std::string> flags) const {
  NUV_INFO("nuv_elf", "compiling kernel", nuv_platform::log::field("source", source.string()),
           nuv_platform::log::field("name", name), nuv_platform::log::field("target", target));

  std::error_code code;
  // A directory that already exists is no error here, and the error_code overload reports failure
  // through code instead of throwing.
  std::filesystem::create_directories(output_dir, code);
  if (code) {
    return std::unexpected(
        ElfError::io(nuv_platform::IoError::from_errno(code.value(), output_dir.string())));
  }

  // The paths depend only on directory and name, so a second build with the same pair reuses the
  // same three files.
  KernelArtifact artifact{output_dir / fmt::format("{}.gp", name),
                          output_dir / fmt::format("{}.o", name),
                          output_dir / fmt::format("{}.json", name)};

  if (auto compiled = run({ombc, compiler_arguments(source, artifact.gp, flags)}, "ombc");
      !compiled) {
    return std::unexpected(compiled.error());
  }
  struct Dump {
    const char* mode;
    // Points into artifact, which has to stay in place until the loop is done.
    const std::filesystem::path* output;
    const char* tool;
  };
  for (const Dump& dump : {Dump{"extract", &artifact.object, "omb-objdump extract"},
                           Dump{"metadata", &artifact.metadata, "omb-objdump metadata"}}) {
    auto file = nuv_platform::OutputFile::create(*dump.output);
    if (!file) return std::unexpected(ElfError::io(file.error()));
    // The command holds a pointer to the output file, so file is declared first and outlives the
    // run. Each pass makes its own pair.
    const nuv_platform::Command command{
        omb_objdump, {dump.mode, target, artifact.gp.string()}, &*file};
    if (auto dumped = run(command, dump.tool); !dumped) return std::unexpected(dumped.error());
  }

  // Only success matters here and the summary is dropped. Both output file objects have left scope
  // before the object is opened again for reading.
  if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());
  NUV_INFO("nuv_elf", "kernel artifact created",
           nuv_platform::log::field("object", artifact.object.string()),
           nuv_platform::log::field("metadata", artifact.metadata.string()));
  return artifact;
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  // A directory or an unreadable file is an I/O error with its cause, never an empty object.
  const auto file = nuv_platform::MappedFile::open(object);
  if (!file) return std::unexpected(ElfError::io(file.error()));
  const auto bytes = file->bytes();
  // The span is a view into the mapping, valid only while file lives. The summary owns its
  // strings, so it can outlast both.
  return inspect_object(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // The length test comes first because it guards each index below, up to byte 19. Class and byte
  // order are settled before the machine field is read, since its decoding assumes little-endian.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F' || bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  // The low byte comes first: F8 00 gives 0xF8, and 3E 00 gives 0x3E, which is refused by number
  // before the full parse.
  const auto machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
  if (machine != kVorlanthMachine) {
    return std::unexpected(
        ElfError::link(fmt::format("ELF machine 0x{:x} is not Vorlanth", machine)));
  }
  auto file = nuv_platform::Elf32File::parse(bytes);
  if (!file) return std::unexpected(ElfError::object(std::move(file.error())));

  ObjectSummary summary;
  summary.architecture = "Vorlanth";
  for (const auto& symbol : file->symbols()) {
    // STT_FILE symbols name a source file, not code or data, so they would only clutter the lists.
    if (!symbol.name || symbol.name->empty() || symbol.type == STT_FILE) continue;
    // A symbol that is neither undefined nor a definition lands in no list. Repeated names are
    // kept, unlike relocation types.
    if (symbol.is_undefined()) {
      summary.undefined_symbols.push_back(*symbol.name);
    } else if (symbol.is_definition()) {
      summary.defined_symbols.push_back(*symbol.name);
    }
  }
  std::ranges::sort(summary.defined_symbols);
  std::ranges::sort(summary.undefined_symbols);
  for (const auto& section : file->sections()) {
    for (const auto& relocation : file->relocations(section.index)) {
      summary.relocation_types.push_back(relocation.type);
    }
    // Comes after the relocation loop, so a section without a readable name still contributes its
    // relocation types.
    if (section.name) summary.sections.push_back(*section.name);
  }
  // std::unique removes only neighbouring repeats, so sorting has to come first: 5, 2, 5 becomes
  // 2, 5, 5 and then 2, 5.
  std::ranges::sort(summary.relocation_types);
  // Not `std::ranges::unique`: its subrange does not compile with the clang of the fuzz build.
  summary.relocation_types.erase(
      std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
      summary.relocation_types.end());
  return summary;
}

}  // namespace nuv_elf
