/*
 * Renders a CompileError as a readable message or a debug form, and hands out the exchange
 * encoder's error as its cause. Each method goes by `kind`, which tells whether `text` or
 * `exchange` carries the details.
 */
#include "nuv_compiler/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_compiler {

std::string CompileError::message() const {
  switch (kind) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", text);
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", text);
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", exchange.message());
  }
  // Reached only when `kind` holds none of the three enumerators, as every case returns.
  return text;
}

std::string CompileError::debug() const {
  switch (kind) {
    case Kind::Graph:
      return fmt::format("Graph({})", nuv_platform::debug_quote(text));
    case Kind::Memory:
      return fmt::format("Memory({})", nuv_platform::debug_quote(text));
    case Kind::Exchange:
      return fmt::format("Exchange({})", exchange.debug());
  }
  return "CompileError";
}

std::optional<nuv_platform::BoxedError> CompileError::cause() const {
  if (kind != Kind::Exchange) return std::nullopt;
  return nuv_platform::BoxedError(exchange);
}

}  // namespace nuv_compiler
