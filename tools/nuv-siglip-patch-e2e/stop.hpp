#pragma once
// How a run ends on a failure: every step returns its error value up to the program's entry,
// which reports where the run stopped and why on standard error and exits with status 101.
// Unwinding first lets the device, the host session and the mapped files release what they
// hold before the process ends.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "nuv_runtime/error.hpp"
#include "platform/error.hpp"

namespace nuv_siglip_patch_e2e {

// The program's name in messages and the target of its log events.
inline constexpr std::string_view kProgramName = "nuv-siglip-patch-e2e";
inline constexpr std::string_view kLogTarget = "nuv_siglip_patch_e2e";
inline constexpr int kStopExitStatus = 101;

// A failed step: where the run stopped (a short phrase such as "building kernels") and why.
struct Stop {
  std::string where;
  nuv_runtime::RuntimeError error;
};

// "nuv-siglip-patch-e2e: {where}: {message}" and one "caused by: {message}" line per inner
// error, each line ending in a newline. A cause whose text the error it wraps already shows is
// left out: errors display their cause inside their own text ("I/O error: {}", "{operation}:
// {}", a general error showing a component's error unchanged) and also keep it as their cause.
std::string stop_text(std::string_view where, const nuv_platform::BoxedError& error);

// Writes the stop text to standard error (after flushing the log, which shares the terminal)
// and returns the exit status for the program's entry to return.
int report_stop(const Stop& stop);

// Ends a run that an exception left: "nuv-siglip-patch-e2e: internal: {what}" on standard error;
// returns the stop's exit status. It allocates nothing, since the exception may be the lack of
// memory.
int report_internal(const char* what) noexcept;

// A program entry's whole body. No error value escapes as an exception, but the standard library
// and the libraries below may still throw (an allocation failure, say): such an exception ends
// the run like a stop, after unwinding has let every handle release what it holds.
template <class Body>
int run_guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& error) {
    return report_internal(error.what());
  } catch (...) {
    return report_internal("unknown exception");
  }
}

}  // namespace nuv_siglip_patch_e2e
