#pragma once
// Emission is long runs of fallible one-word steps; this passes the first failure on.

#include <expected>
#include <utility>

// Evaluates an expression giving std::expected<void, E>; on failure returns its error from
// the enclosing function.
#define NUV_CODEGEN_TRY(expression)                                      \
  do {                                                                   \
    if (auto nuv_codegen_result_ = (expression); !nuv_codegen_result_) { \
      return std::unexpected(std::move(nuv_codegen_result_.error()));    \
    }                                                                    \
  } while (false)
