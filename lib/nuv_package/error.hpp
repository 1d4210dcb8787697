#pragma once
// The one error type of the application package.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace nuv_package {

// A failure reported by the Cap'n Proto library (message building or serialisation), in its own
// words; for a failed write the description carries the operating system's message.
struct CapnpError {
  std::string kind;  // the library's exception type: "failed", "overloaded", ...
  std::string description;

  std::string message() const { return description; }
  std::string debug() const;
  friend bool operator==(const CapnpError&, const CapnpError&) = default;
};

// Text that is not valid UTF-8, at a byte offset.
struct Utf8Error {
  std::size_t valid_up_to = 0;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// An enumerant or union discriminant that the schema does not declare.
struct NotInSchema {
  std::uint16_t value = 0;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const NotInSchema&, const NotInSchema&) = default;
};

class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  static PackageError capnp(CapnpError error) { return {Kind::Capnp, std::move(error), {}}; }
  static PackageError io(nuv_platform::IoError error) { return {Kind::Io, std::move(error), {}}; }
  static PackageError utf8(Utf8Error error) { return {Kind::Utf8, std::move(error), {}}; }
  static PackageError schema_enum(NotInSchema error) {
    return {Kind::SchemaEnum, std::move(error), {}};
  }
  static PackageError invalid(std::string text) {
    return {Kind::Invalid, std::nullopt, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The checks' own text; empty for the variants that carry an inner error.
  const std::string& text() const { return text_; }

  std::string message() const;
  std::string debug() const;
  std::optional<nuv_platform::BoxedError> cause() const { return cause_; }

 private:
  PackageError(Kind kind, std::optional<nuv_platform::BoxedError> cause, std::string text)
      : kind_(kind), cause_(std::move(cause)), text_(std::move(text)) {}

  Kind kind_;
  std::optional<nuv_platform::BoxedError> cause_;
  std::string text_;
};

}  // namespace nuv_package
