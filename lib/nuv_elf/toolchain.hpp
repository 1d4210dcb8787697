#pragma once
// Driving the SDK's kernel compiler and object-dump tool, and checking what they produce.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_elf/error.hpp"
#include "platform/subprocess.hpp"

namespace nuv_elf {

// What an object holds, by name.
struct ObjectSummary {
  std::string architecture;                     // always "Vorlanth"
  std::vector<std::string> sections;            // section-table order; unreadable names left out
  std::vector<std::string> defined_symbols;     // sorted by bytes
  std::vector<std::string> undefined_symbols;   // sorted by bytes
  std::vector<std::uint32_t> relocation_types;  // sorted, each once
  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// The three products of one kernel build.
struct KernelArtifact {
  std::filesystem::path gp;        // the compiler's output
  std::filesystem::path object;    // the relocatable ELF object
  std::filesystem::path metadata;  // the dump tool's JSON, never read here

  std::expected<ObjectSummary, ElfError> inspect() const;
};

struct Toolchain {
  std::filesystem::path ombc;
  std::filesystem::path omb_objdump;
  std::string target;

  // The SDK's tools under sdk/bin; nothing is checked until `compile` runs them.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Builds `source` into output_dir/name.{gp,o,json}, one tool at a time, and checks the
  // object. Products written before a failure stay as they are.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source,
                                                  const std::filesystem::path& output_dir,
                                                  std::string_view name,
                                                  std::span<const std::string> flags) const;

  // The compiler's arguments: the target, "-O2" unless a flag begins with "-O", the flags in
  // order, the source, "-o" and the .gp path.
  std::vector<std::string> compiler_arguments(const std::filesystem::path& source,
                                              const std::filesystem::path& gp,
                                              std::span<const std::string> flags) const;
};

// Checks that the bytes are a little-endian ELF32 Vorlanth object and summarises it.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

// Runs a prepared tool command to its end; `name` names the tool in the failure text.
std::expected<void, ElfError> run(const nuv_platform::Command& command, std::string_view name);

}  // namespace nuv_elf
