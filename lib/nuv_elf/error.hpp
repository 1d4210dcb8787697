#pragma once
// The one error type of the kernel toolchain and the tile-image linker.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/elf32.hpp"
#include "platform/error.hpp"

namespace nuv_elf {

struct ElfError {
  enum class Kind : std::uint8_t {
    Io,      // an operating-system error: files, starting or waiting for a tool
    Object,  // the ELF reader refused an object
    Tool,    // a tool ended unsuccessfully
    Link,    // the object check, the linker and the relocation encoder
  };

  Kind kind;
  std::string text;                               // Tool and Link: the payload's display text
  std::optional<nuv_platform::BoxedError> inner;  // Io and Object: the wrapped error, shown from
                                                  // there alone

  static ElfError io(nuv_platform::IoError error);
  static ElfError object(nuv_platform::Elf32Error error);
  static ElfError tool(std::string text) { return {Kind::Tool, std::move(text), std::nullopt}; }
  static ElfError link(std::string text) { return {Kind::Link, std::move(text), std::nullopt}; }

  // "I/O error: {}", "object error: {}", "tool failed: {}", "link error: {}".
  std::string message() const;
  // The variant name with its payload in parentheses.
  std::string debug() const;
  std::optional<nuv_platform::BoxedError> cause() const { return inner; }
};

}  // namespace nuv_elf
