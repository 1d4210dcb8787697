/*
 * Builds toolchain errors that wrap a lower-level error and renders every kind as text, once for
 * display and once for debugging. Wrapped errors are boxed and asked for their own wording, while
 * the other kinds print their stored text.
 */
#include "nuv_elf/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_elf {

// Takes ownership of the error and leaves the text empty, so the wording comes from the wrapped
// error alone.
ElfError ElfError::io(nuv_platform::IoError error) {
  return {Kind::Io, {}, nuv_platform::BoxedError(std::move(error))};
}

ElfError ElfError::object(nuv_platform::Elf32Error error) {
  return {Kind::Object, {}, nuv_platform::BoxedError(std::move(error))};
}

namespace {

// Falls back to the text if an I/O or object error was built without a wrapped one.
std::string payload_text(const ElfError& error) {
  return error.inner ? error.inner->message() : error.text;
}

}  // namespace

std::string ElfError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", payload_text(*this));
    case Kind::Object:
      return fmt::format("object error: {}", payload_text(*this));
    case Kind::Tool:
      return fmt::format("tool failed: {}", text);
    case Kind::Link:
      return fmt::format("link error: {}", text);
  }
  // Reached only if the kind holds a value outside the enumeration.
  nuv_platform::internal_fault("nuv_elf", "ElfError::message of an unknown kind");
}

std::string ElfError::debug() const {
  switch (kind) {
    case Kind::Io:
      // The wrapped error's debug form goes in unquoted; only plain text is quoted.
      return fmt::format("Io({})", inner ? inner->debug() : nuv_platform::debug_quote(text));
    case Kind::Object:
      return fmt::format("Object({})", inner ? inner->debug() : nuv_platform::debug_quote(text));
    case Kind::Tool:
      return fmt::format("Tool({})", nuv_platform::debug_quote(text));
    case Kind::Link:
      return fmt::format("Link({})", nuv_platform::debug_quote(text));
  }
  nuv_platform::internal_fault("nuv_elf", "ElfError::debug of an unknown kind");
}

}  // namespace nuv_elf
