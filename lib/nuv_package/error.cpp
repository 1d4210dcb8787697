/*
 * Renders the package's errors in two forms: message gives a readable sentence, debug a structured
 * form that names the variant. PackageError picks a prefix or wrapper by its kind and delegates
 * the rest to the boxed inner error, or uses its own text for Invalid.
 */
#include "nuv_package/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_package {

std::string CapnpError::debug() const {
  return fmt::format("Error {{ kind: {}, description: {} }}", kind,
                     nuv_platform::debug_quote(description));
}

std::string Utf8Error::message() const {
  return fmt::format("invalid utf-8 sequence from index {}", valid_up_to);
}

std::string Utf8Error::debug() const {
  return fmt::format("Utf8Error {{ valid_up_to: {} }}", valid_up_to);
}

std::string NotInSchema::message() const {
  return fmt::format("enum value or union discriminant {} was not present in the schema", value);
}

std::string NotInSchema::debug() const {
  return fmt::format("NotInSchema({})", value);
}

// Dereferencing `cause_` relies on the factories: the constructor is private, and each factory
// except `invalid` supplies a cause. A new kind needs a case both here and in debug.
std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Capnp:
      return fmt::format("Cap'n Proto error: {}", cause_->message());
    case Kind::Io:
      return fmt::format("I/O error: {}", cause_->message());
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", cause_->message());
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", cause_->message());
    case Kind::Invalid:
      return fmt::format("invalid package: {}", text_);
  }
  // Reached only when `kind_` holds a value outside the enumeration, since each declared kind
  // returns above.
  nuv_platform::internal_fault("nuv_package", "PackageError::message of an unknown kind");
}

std::string PackageError::debug() const {
  switch (kind_) {
    case Kind::Capnp:
      return fmt::format("Capnp({})", cause_->debug());
    case Kind::Io:
      // The I/O cause is shown as its quoted message, unlike the other inner errors, which supply
      // their own debug form.
      return fmt::format("Io({})", nuv_platform::debug_quote(cause_->message()));
    case Kind::Utf8:
      return fmt::format("Utf8({})", cause_->debug());
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", cause_->debug());
    case Kind::Invalid:
      return fmt::format("Invalid({})", nuv_platform::debug_quote(text_));
  }
  nuv_platform::internal_fault("nuv_package", "PackageError::debug of an unknown kind");
}

}  // namespace nuv_package
