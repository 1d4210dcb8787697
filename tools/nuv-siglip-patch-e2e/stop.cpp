/*
 * Turns a failure into text on standard error and the exit status, by one path that builds the
 * whole message as a string and another that writes it piece by piece.
 */
#include "stop.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace nuv_siglip_patch_e2e {

// A broken invariant ends a run like any other failure.
static_assert(kStopExitStatus == nuv_platform::kInternalFaultStatus);

namespace {

void write_stderr(const std::string& text) {
  nuv_platform::log::flush();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string stop_text(std::string_view where, const nuv_platform::BoxedError& error) {
  std::string previous = error.message();
  std::string text = fmt::format("{}: {}: {}\n", kProgramName, where, previous);
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    std::string line = cause->message();
    // With "read: disk full" above it, a cause "disk full" adds no line; nor does an empty
    // message.
    if (!previous.contains(line)) text += fmt::format("caused by: {}\n", line);
    // Moves on even when the line was left out, so each cause is compared with its direct wrapper.
    previous = std::move(line);
  }
  return text;
}

int report_stop(const Stop& stop) {
  write_stderr(stop_text(stop.where, stop.error));
  return kStopExitStatus;
}

int report_internal(const char* what) noexcept {
  nuv_platform::log::flush();
  // Written by length, since a string_view promises no terminating null.
  std::fwrite(kProgramName.data(), 1, kProgramName.size(), stderr);
  std::fputs(": internal: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return kStopExitStatus;
}

}  // namespace nuv_siglip_patch_e2e
