#include "stop.hpp"

#include <gtest/gtest.h>

#include "nuv_compiler/error.hpp"
#include "nuv_elf/error.hpp"
#include "nuv_exchange/error.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

using nuv_runtime::RuntimeError;

TEST(E2eStop, ShowsWhereAndWhyWithEveryDistinctCause) {
  struct Case {
    RuntimeError error;
    std::string expected;
  };
  const auto exchange = nuv_exchange::ExchangeError::tile(1472);
  const std::vector<Case> cases = {
      // The general error shows the toolchain's error unchanged and keeps it as its cause.
      {nuv_elf::ElfError::tool("ombc exited with exit status: 3"),
       "nuv-siglip-patch-e2e: building kernels: tool failed: ombc exited with exit status: 3\n"},
      {nuv_elf::ElfError::io(nuv_platform::IoError::other("bin/ombc: No such file")),
       "nuv-siglip-patch-e2e: building kernels: I/O error: bin/ombc: No such file\n"
       "caused by: bin/ombc: No such file\n"},
      {nuv_compiler::CompileError(exchange),
       "nuv-siglip-patch-e2e: building kernels: exchange lowering failed: logical tile 1472 is "
       "out of range\n"
       "caused by: logical tile 1472 is out of range\n"},
      {RuntimeError::message("OMBREL_SDK_ENABLED must be set"),
       "nuv-siglip-patch-e2e: building kernels: OMBREL_SDK_ENABLED must be set\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_text("building kernels", c.error), c.expected);
}

TEST(E2eStop, ReportGoesToStandardErrorWithStatus101) {
  ::testing::internal::CaptureStderr();
  const int status =
      report_stop({"opening the checkpoint", RuntimeError::message("config.json is missing")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nuv-siglip-patch-e2e: opening the checkpoint: config.json is missing\n");
  EXPECT_EQ(status, 101);
  EXPECT_EXIT(internal_fault("lost block"), ::testing::ExitedWithCode(101),
              "^nuv-siglip-patch-e2e: internal fault: lost block\n$");
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
