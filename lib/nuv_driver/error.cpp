/*
 * Builds the driver's errors and renders them as text. The factories fill only the fields their
 * kind uses, and `message` and `debug` pick fields by kind, so the two sides must change together.
 * Wrapped errors are boxed as the cause and rendered on demand.
 */
#include "nuv_driver/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace nuv_driver {

DriverError io_error(std::string_view operation, nuv_platform::IoError source) {
  return {DriverError::Kind::Io,
          std::string(operation),
          {},
          nuv_platform::BoxedError(std::move(source))};
}

// Delegates to the overload above, the one that is a friend of `DriverError` and can reach its
// private constructor.
DriverError io_error(std::string_view operation, ErrorNumber error) {
  return io_error(operation, nuv_platform::IoError::from_errno(error, ""));
}

DriverError DriverError::timeout_in_step(std::string_view step, DriverError inner) {
  return {Kind::Timeout, {}, std::string(step), nuv_platform::BoxedError(std::move(inner))};
}

std::string DriverError::text() const {
  // Only `timeout_in_step` gives a timeout a cause. A step "A" ended by a timeout "B" reads "A:
  // device timeout: B"; a plain timeout returns its own text.
  if (kind_ == Kind::Timeout && cause_) return fmt::format("{}: {}", text_, cause_->message());
  return text_;
}

DriverError DriverError::package(nuv_package::PackageError error) {
  return {Kind::Package, {}, {}, nuv_platform::BoxedError(std::move(error))};
}

DriverError DriverError::elf(nuv_platform::Elf32Error error) {
  return {Kind::Elf, {}, {}, nuv_platform::BoxedError(std::move(error))};
}

// The Io, Package and Elf cases dereference `cause_` untested, so a factory for these kinds has to
// set it.
std::string DriverError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", operation_, cause_->message());
    case Kind::Invalid:
      return fmt::format("invalid device data: {}", text_);
    case Kind::Timeout:
      return fmt::format("device timeout: {}", text());
    case Kind::Package:
      return fmt::format("package error: {}", cause_->message());
    case Kind::Elf:
      return fmt::format("ELF error: {}", cause_->message());
  }
  nuv_platform::internal_fault("nuv_driver", "DriverError::message of an unknown kind");
}

std::string DriverError::debug() const {
  using nuv_platform::debug_quote;
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io {{ operation: {}, source: {} }}", debug_quote(operation_),
                         cause_->debug());
    case Kind::Invalid:
      return fmt::format("Invalid({})", debug_quote(text_));
    case Kind::Timeout:
      return fmt::format("Timeout({})", debug_quote(text()));
    case Kind::Package:
      return fmt::format("Package({})", cause_->debug());
    case Kind::Elf:
      return fmt::format("Elf({})", cause_->debug());
  }
  nuv_platform::internal_fault("nuv_driver", "DriverError::debug of an unknown kind");
}

}  // namespace nuv_driver
