#pragma once
// The stand-in kernel compiler's front end: a small preprocessor and an assembler for the
// directive dialect of the device sources, producing a Vorlanth ELF32 relocatable object.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv_sdk {

// Test hooks requested by `#pragma ombc fault ...` in a source.
struct Faults {
  enum class Action : std::uint8_t { None, Exit, Signal, NoOutput };
  struct Step {
    Action action = Action::None;
    int value = 0;
  };
  Step compile;   // ombc itself
  Step extract;   // omb-objdump extract
  Step metadata;  // omb-objdump metadata
  // A malformed object instead of the real one: "", "elf64", "big-endian", "truncated",
  // "machine", "corrupt".
  std::string object;
  std::uint16_t machine = 0;  // for "machine"
};

struct Diagnostic {
  std::string file;
  std::size_t line = 0;
  std::string text;
};

struct Assembled {
  std::vector<std::uint8_t> object;  // the ELF bytes (possibly deliberately malformed)
  nlohmann::json sections;           // name, type, flags, alignment, size
  nlohmann::json symbols;            // name, binding, type, section, value
  Faults faults;
};

// `defines` are the command line's -D macros, in order.
std::expected<Assembled, Diagnostic> assemble(
    const std::string& path, const std::string& text,
    const std::vector<std::pair<std::string, std::string>>& defines);

}  // namespace nuv_sdk
