#pragma once
// The one error type of the graph compiler and of the row-wise and attention planners.

#include <cstdint>
#include <optional>
#include <string>

#include "nuv_exchange/error.hpp"
#include "platform/error.hpp"

namespace nuv_compiler {

struct CompileError {
  enum class Kind : std::uint8_t {
    Graph,     // a request the planners cannot express
    Memory,    // SRAM placement failed, or a planned size or address left 32 bits
    Exchange,  // an exchange encoder refused, carried unchanged
  };

  Kind kind = Kind::Graph;
  std::string text;                           // Graph and Memory
  nuv_exchange::ExchangeError exchange = {};  // Exchange only

  static CompileError graph(std::string text) { return {Kind::Graph, std::move(text), {}}; }
  static CompileError memory(std::string text) { return {Kind::Memory, std::move(text), {}}; }

  CompileError() = default;
  CompileError(Kind kind, std::string text, nuv_exchange::ExchangeError exchange)
      : kind(kind), text(std::move(text)), exchange(exchange) {}
  // An encoder's failure passes through compiler operations as their own error.
  CompileError(nuv_exchange::ExchangeError error)  // NOLINT: implicit on purpose
      : kind(Kind::Exchange), exchange(error) {}

  bool is_graph() const { return kind == Kind::Graph; }
  bool is_memory() const { return kind == Kind::Memory; }
  bool is_exchange() const { return kind == Kind::Exchange; }

  std::string message() const;
  std::string debug() const;
  // Only an exchange error has a cause: the encoder's error itself.
  std::optional<nuv_platform::BoxedError> cause() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;
};

}  // namespace nuv_compiler
