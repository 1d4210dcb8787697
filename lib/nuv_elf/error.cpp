#include "nuv_elf/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_elf {

ElfError ElfError::io(nuv_platform::IoError error) {
  std::string text = error.message();
  return {Kind::Io, std::move(text), nuv_platform::BoxedError(std::move(error))};
}

ElfError ElfError::object(nuv_platform::Elf32Error error) {
  std::string text = error.message();
  return {Kind::Object, std::move(text), nuv_platform::BoxedError(std::move(error))};
}

std::string ElfError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", text);
    case Kind::Object:
      return fmt::format("object error: {}", text);
    case Kind::Tool:
      return fmt::format("tool failed: {}", text);
    case Kind::Link:
      return fmt::format("link error: {}", text);
  }
  return text;
}

std::string ElfError::debug() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Io({})", inner ? inner->debug() : nuv_platform::debug_quote(text));
    case Kind::Object:
      return fmt::format("Object({})", inner ? inner->debug() : nuv_platform::debug_quote(text));
    case Kind::Tool:
      return fmt::format("Tool({})", nuv_platform::debug_quote(text));
    case Kind::Link:
      return fmt::format("Link({})", nuv_platform::debug_quote(text));
  }
  return text;
}

}  // namespace nuv_elf
