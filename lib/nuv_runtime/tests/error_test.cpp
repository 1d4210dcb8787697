#include "nuv_runtime/error.hpp"

#include <gtest/gtest.h>

#include "nuv_compiler/error.hpp"
#include "nuv_exchange/error.hpp"

namespace nuv_runtime {
namespace {

TEST(RuntimeError, ShowsAComponentErrorUnchangedAndKeepsItAsCause) {
  const nuv_compiler::CompileError inner = nuv_compiler::CompileError::graph("row block is zero");
  const RuntimeError error = inner;
  EXPECT_EQ(error.message(), inner.message());
  ASSERT_TRUE(error.cause().has_value());
  ASSERT_NE(error.get<nuv_compiler::CompileError>(), nullptr);
  EXPECT_EQ(*error.get<nuv_compiler::CompileError>(), inner);
  EXPECT_EQ(error.get<nuv_exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(error.debug(), "Component(" + inner.debug() + ")");
}

TEST(RuntimeError, OwnMessageHasNoCause) {
  const RuntimeError error = RuntimeError::message("unused compact compute run");
  EXPECT_EQ(error.message(), "unused compact compute run");
  EXPECT_FALSE(error.cause().has_value());
  EXPECT_EQ(error.debug(), "Message(\"unused compact compute run\")");
}

TEST(RuntimeError, MessageInContextKeepsTheComponentErrorAsCause) {
  const nuv_compiler::CompileError inner = nuv_compiler::CompileError::memory("tile 3 is full");
  const RuntimeError error = RuntimeError::in_context("host call graph: " + inner.message(), inner);
  EXPECT_EQ(error.message(), "host call graph: SRAM allocation failed: tile 3 is full");
  ASSERT_TRUE(error.cause().has_value());
  EXPECT_EQ(error.cause()->message(), inner.message());
  ASSERT_NE(error.get<nuv_compiler::CompileError>(), nullptr);
  EXPECT_EQ(error.debug(), "Context(\"host call graph: SRAM allocation failed: tile 3 is full\", " +
                               inner.debug() + ")");
}

}  // namespace
}  // namespace nuv_runtime
