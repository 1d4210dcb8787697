#include "nuv_runtime/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nuv_compiler/error.hpp"
#include "nuv_driver/error.hpp"
#include "nuv_exchange/error.hpp"

namespace nuv_runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RuntimeError, PassesAComponentErrorOnWholeAndCanGiveItBackByType) {
  const nuv_compiler::CompileError inner = nuv_compiler::CompileError::graph("row block is zero");
  const RuntimeError error = inner;
  EXPECT_EQ(error.message(), "invalid graph: row block is zero");
  ASSERT_NE(error.get<nuv_compiler::CompileError>(), nullptr);
  EXPECT_EQ(*error.get<nuv_compiler::CompileError>(), inner);
  EXPECT_EQ(error.get<nuv_exchange::ExchangeError>(), nullptr);
  ASSERT_TRUE(error.cause().has_value());
  EXPECT_EQ(error.cause()->message(), inner.message());
  // The diagnostic form shows the component's own, whatever wraps it.
  EXPECT_THAT(error.debug(), HasSubstr(inner.debug()));

  const RuntimeError own = RuntimeError::message("unused compact compute run");
  EXPECT_EQ(own.message(), "unused compact compute run");
  EXPECT_FALSE(own.cause().has_value());
  EXPECT_THAT(own.debug(), HasSubstr("\"unused compact compute run\""));
}

// A message around a component's error shows that error once, where the message puts it, and
// keeps it, with its own kind, only as the cause.
TEST(RuntimeError, MessageAroundAComponentErrorShowsItOnceAndKeepsItAsTheCause) {
  const nuv_driver::DriverError stalled = nuv_driver::DriverError::timeout_in_step(
      "host call graph phase 1/3",
      nuv_driver::DriverError::timeout("HSP register 0x3030: expected 0, observed 1"));
  const RuntimeError error = RuntimeError::around("generated host call graph", stalled,
                                                  "; supervisor states: []; device outputs: []");
  EXPECT_EQ(error.message(),
            "generated host call graph: device timeout: host call graph phase 1/3: device "
            "timeout: HSP register 0x3030: expected 0, observed 1; supervisor states: []; device "
            "outputs: []");
  ASSERT_NE(error.get<nuv_driver::DriverError>(), nullptr);
  EXPECT_EQ(error.get<nuv_driver::DriverError>()->kind(), nuv_driver::DriverError::Kind::Timeout);
  // Nothing the runtime holds of its own repeats the cause's text.
  EXPECT_THAT(error.text, Not(HasSubstr("HSP register")));
  EXPECT_THAT(*error.after_component, Not(HasSubstr("HSP register")));
  EXPECT_THAT(error.debug(), HasSubstr(stalled.debug()));

  // A context that does not show the cause still keeps it.
  const nuv_compiler::CompileError full = nuv_compiler::CompileError::memory("tile 3 is full");
  const RuntimeError context = RuntimeError::in_context("cannot place the host objects", full);
  EXPECT_EQ(context.message(), "cannot place the host objects");
  ASSERT_NE(context.get<nuv_compiler::CompileError>(), nullptr);
  EXPECT_EQ(*context.get<nuv_compiler::CompileError>(), full);
}

}  // namespace
}  // namespace nuv_runtime
