/*
 * Checks how a failed step becomes the text a user reads and the status the process ends with. A
 * table of errors from several components goes through stop_text, which puts the program and step
 * names in front and adds "caused by" lines only for causes not yet shown. The other tests capture
 * standard error around report_stop and run_guarded, where a stop or an escaped exception must
 * give one line and status 101.
 */
#include "stop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "nuv_compiler/error.hpp"
#include "nuv_driver/error.hpp"
#include "nuv_elf/error.hpp"
#include "nuv_exchange/error.hpp"
#include "nuv_models/error.hpp"
#include "nuv_package/error.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

using nuv_runtime::RuntimeError;

TEST(E2eStop, ShowsWhereAndWhyWithEveryDistinctCause) {
  struct Case {
    // Rows are given as component errors and convert to RuntimeError here, so the table covers
    // those conversions as well as the text.
    RuntimeError error;
    std::string expected;
  };
  const nuv_platform::IoError missing = nuv_platform::IoError::other("bin/ombc: No such file");
  const auto exchange = nuv_exchange::ExchangeError::tile(1472);
  // For example, "tool failed: ombc" already stands inside the "3 objects built" message, so no
  // cause line follows. "cannot write the kernel list" lacks its cause's text, so that cause gets
  // a line, but the bare "bin/ombc: No such file" beneath it does not.
  const std::vector<Case> cases = {
      // The general error shows the toolchain's error unchanged and keeps it as its cause.
      {nuv_elf::ElfError::tool("ombc exited with exit status: 3"),
       "nuv-siglip-patch-e2e: building kernels: tool failed: ombc exited with exit status: 3\n"},
      // Every component's error shows the error it keeps in its own text: each once.
      {nuv_elf::ElfError::io(missing),
       "nuv-siglip-patch-e2e: building kernels: I/O error: bin/ombc: No such file\n"},
      {nuv_models::ModelError::io(missing),
       "nuv-siglip-patch-e2e: building kernels: I/O error: bin/ombc: No such file\n"},
      {nuv_package::PackageError::io(missing),
       "nuv-siglip-patch-e2e: building kernels: I/O error: bin/ombc: No such file\n"},
      {nuv_driver::io_error("open NUV device", ENOENT),
       "nuv-siglip-patch-e2e: building kernels: open NUV device: No such file or directory (os "
       "error 2)\n"},
      {nuv_driver::DriverError::package(nuv_package::PackageError::io(missing)),
       "nuv-siglip-patch-e2e: building kernels: package error: I/O error: bin/ombc: No such "
       "file\n"},
      {nuv_compiler::CompileError(exchange),
       "nuv-siglip-patch-e2e: building kernels: exchange lowering failed: logical tile 1472 is "
       "out of range\n"},
      {RuntimeError::in_context("kernel list: tool failed: ombc; 3 objects built",
                                nuv_elf::ElfError::tool("ombc")),
       "nuv-siglip-patch-e2e: building kernels: kernel list: tool failed: ombc; 3 objects built\n"},
      // A cause the error does not show is printed, and below it only what it does not show.
      {RuntimeError::in_context("cannot write the kernel list", nuv_elf::ElfError::io(missing)),
       "nuv-siglip-patch-e2e: building kernels: cannot write the kernel list\n"
       "caused by: I/O error: bin/ombc: No such file\n"},
      {RuntimeError::message("OMBREL_SDK_ENABLED must be set"),
       "nuv-siglip-patch-e2e: building kernels: OMBREL_SDK_ENABLED must be set\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_text("building kernels", c.error), c.expected);
}

TEST(E2eStop, ReportGoesToStandardErrorWithStatus101) {
  ::testing::internal::CaptureStderr();
  // Runs before the captured text is read, since GetCapturedStderr also ends the capture.
  const int status =
      report_stop({"opening the checkpoint", RuntimeError::message("config.json is missing")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nuv-siglip-patch-e2e: opening the checkpoint: config.json is missing\n");
  EXPECT_EQ(status, 101);
}

TEST(E2eStop, AnExceptionLeavingTheRunIsAnInternalStop) {
  // A step that holds a handle and then runs out of memory, as a too large buffer would.
  bool released = false;
  struct Handle {
    bool& released;
    // Sets the outer flag through the reference, which shows that the stack was unwound before
    // run_guarded returned.
    ~Handle() { released = true; }
  };
  // The return type is spelled out because a body that only throws would deduce void.
  const auto out_of_memory = [&]() -> int {
    Handle handle{released};
    throw std::bad_alloc();
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_guarded(out_of_memory), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nuv-siglip-patch-e2e: internal: std::bad_alloc\n");
  EXPECT_TRUE(released);

  // An int has no what(), hence the fixed text. The statement runs in a child process, where
  // std::exit turns the returned 101 into a real exit status; an uncaught throw would end in a
  // signal and fail the match.
  EXPECT_EXIT(std::exit(run_guarded([]() -> int { throw 7; })), ::testing::ExitedWithCode(101),
              "^nuv-siglip-patch-e2e: internal: unknown exception\n$");
  ::testing::internal::CaptureStderr();
  // A normal return passes its status through and prints nothing.
  EXPECT_EQ(run_guarded([] { return 0; }), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
