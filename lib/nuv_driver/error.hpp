#pragma once
// The one error type of the device driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nuv_driver/system_calls.hpp"
#include "nuv_package/error.hpp"
#include "platform/elf32.hpp"
#include "platform/error.hpp"

namespace nuv_driver {

class DriverError {
 public:
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf };

  static DriverError invalid(std::string text) { return {Kind::Invalid, {}, std::move(text), {}}; }
  static DriverError timeout(std::string text) { return {Kind::Timeout, {}, std::move(text), {}}; }
  // A step of a handshake that ended on `inner` (a stalled wait or a failed register access): a
  // timeout whose text is "{step}: " and the inner error's full text. The inner error is kept
  // whole, with its own kind, as the cause, and only there: the text shows it from the cause.
  static DriverError timeout_in_step(std::string_view step, DriverError inner);
  static DriverError package(nuv_package::PackageError error);
  static DriverError elf(nuv_platform::Elf32Error error);

  Kind kind() const { return kind_; }
  // Io: the failed step ("open NUV device", ...); empty for the other variants.
  const std::string& operation() const { return operation_; }
  // Invalid and Timeout: their text; empty for the variants that carry an inner error.
  std::string text() const;

  // "{operation}: {os text}", "invalid device data: {}", "device timeout: {}",
  // "package error: {}", "ELF error: {}".
  std::string message() const;
  // The variant with its fields.
  std::string debug() const;
  // Io: the operating-system error; Package and Elf: the error they keep; a step's timeout: the
  // error that ended the step, whose kind stays its own (an I/O error is no timeout).
  std::optional<nuv_platform::BoxedError> cause() const { return cause_; }

 private:
  friend DriverError io_error(std::string_view operation, nuv_platform::IoError source);

  DriverError(Kind kind, std::string operation, std::string text,
              std::optional<nuv_platform::BoxedError> cause)
      : kind_(kind),
        operation_(std::move(operation)),
        text_(std::move(text)),
        cause_(std::move(cause)) {}

  Kind kind_;
  std::string operation_;
  std::string text_;  // a step's timeout: the step alone
  std::optional<nuv_platform::BoxedError> cause_;
};

// A failed system call: what the driver was doing, and the operating system's words. Every
// system-call failure of the driver becomes its error here, from the error number the call
// reported.
DriverError io_error(std::string_view operation, ErrorNumber error);
// The same for a call that failed without an error number (an ioctl's positive result).
DriverError io_error(std::string_view operation, nuv_platform::IoError source);

}  // namespace nuv_driver
