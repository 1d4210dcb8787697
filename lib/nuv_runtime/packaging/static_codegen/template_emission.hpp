#pragma once
// The code of static templates: one body per template, called once per instance (link m9,
// record address in m2), and three shared exchange routines that the bodies call for each
// exchange step: for an inactive exchange, an active one, and one whose activity the record
// holds.
//
// A body keeps a 16-byte frame on the m11 stack: word 0 the record cursor, word 1 its return
// address. Each step reads its words from the cursor and moves it on: a templated exchange
// first writes the instance's send word into the shared stored row (unless the instance has
// none), then calls a shared routine, which reads the plan address (and the activity) and
// calls the plan; a call loads its dynamic operands, its kernel and its condition from the
// record and its fixed operands with setzi. Loads and stores use delta register m15.

#include <cstdint>
#include <expected>
#include <optional>

#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/static_codegen/emit.hpp"
#include "nuv_runtime/packaging/static_codegen/templates.hpp"
#include "nuv_runtime/packaging/static_codegen/tile_code.hpp"

namespace nuv_runtime::static_codegen {

// Addresses of the shared routines, in emission order.
struct TemplateExchanges {
  std::uint32_t inactive = 0;
  std::uint32_t active = 0;
  std::uint32_t from_record = 0;
};

// Appends one shared routine of 11 words, for an active or inactive exchange, or one whose
// activity is read from the record (absent). Its branch targets are addresses at
// `generated_base` + 4 * word index.
std::expected<void, RuntimeError> emit_static_template_exchange(TileCode& code,
                                                                std::uint32_t worker_barrier,
                                                                std::uint32_t generated_base,
                                                                std::optional<bool> active);

// Appends the template's body. Kernels of fixed calls are looked up in `symbols`.
std::expected<void, RuntimeError> emit_static_template_body(TileCode& code,
                                                            const StaticTemplatePlan& plan,
                                                            const SymbolTable& symbols,
                                                            const TemplateExchanges& exchanges,
                                                            std::uint32_t generated_base);

}  // namespace nuv_runtime::static_codegen
