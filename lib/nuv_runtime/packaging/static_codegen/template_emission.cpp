/*
 * Turns a template plan into machine words that read one instance's record, so a single body
 * serves every instance. The record cursor lives in the body's frame, not in a register, because
 * kernels and exchange routines run between steps: a step that needs record words loads the
 * cursor, takes them and stores it moved on. The words must be read in exactly the order planning
 * pushed them. The addresses of the shared routines have to be known before a body is emitted. A
 * failed append ends emission at once, and words already appended stay.
 */
#include "nuv_runtime/packaging/static_codegen/template_emission.hpp"

#include <algorithm>

#include "nuv_compiler/kernels.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_runtime/packaging/static_codegen/emit_try.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using Result = std::expected<void, RuntimeError>;

constexpr std::uint8_t kCondition = 0;  // m0: tested by brz
constexpr std::uint8_t kCursor = 1;     // m1: the record cursor
constexpr std::uint8_t kRecord = 2;     // m2: the record address on entry; a routine's cursor
constexpr std::uint8_t kSendWord = 3;   // m3: the instance's send word
constexpr std::uint8_t kScratch = 8;    // m8: plan, patch word or kernel address
constexpr std::uint8_t kLink = 9;       // m9: link of bodies and routines
constexpr std::uint8_t kKernelLink = 10;
constexpr std::uint8_t kStack = 11;
constexpr std::uint8_t kDelta = 15;
constexpr std::uint8_t kBarrierLink = 7;
// Eight operands fill m2 to m9 and so overwrite m8 and the link m9. With a kernel from the record
// planning allows six, up to m7, which keeps the kernel address in m8 intact.
constexpr std::uint8_t kFirstOperand = 2;  // operand k goes to m(2 + k)
constexpr std::int32_t kFrameBytes = 16;
constexpr std::uint16_t kFrameCursor = 0;  // frame word offsets
constexpr std::uint16_t kFrameReturn = 1;

// A branch or link target `words_ahead` words after the word about to be appended.
std::expected<std::uint32_t, RuntimeError> ahead(const TileCode& code, std::uint32_t base,
                                                 std::size_t words_ahead) {
  // Counts from the current end of the code, so it must be called just before the word counted as
  // 0 is appended: with 10 words present and 2 ahead, the target is word 12, at base + 48.
  return generated_address(base, code.words.size() + words_ahead);
}

// Writes the instance's send word into the shared stored row before the exchange, unless the
// instance has none (word 0).
Result emit_send_word_patch(TileCode& code, const StaticTemplateStep::Exchange& exchange,
                            std::uint32_t base) {
  // The record holds the patch address (only if instances differ in it), the send word, then the
  // plan address. The cursor is left on the plan address, which the shared routine reads and
  // passes.
  NUV_CODEGEN_TRY(code.ld32(kCursor, kStack, kDelta, kFrameCursor));
  if (exchange.dynamic_sender_offset) {
    NUV_CODEGEN_TRY(code.ld32(kScratch, kCursor, kDelta, 0));
    NUV_CODEGEN_TRY(code.ld32(kSendWord, kCursor, kDelta, 1));
    NUV_CODEGEN_TRY(code.add_immediate(kCursor, kCursor, 8));
  } else {
    NUV_CODEGEN_TRY(code.ld32(kSendWord, kCursor, kDelta, 0));
    NUV_CODEGEN_TRY(code.add_immediate(kCursor, kCursor, 4));
  }
  // Stored before the branch, so an instance without a send word moves on by the same amount.
  NUV_CODEGEN_TRY(code.st32(kCursor, kStack, kDelta, kFrameCursor));
  // The store is one word with the patch address in the record, else a load of the plan
  // address (the record's next word) and a store at the send word's offset in the row.
  const auto skip = ahead(code, base, exchange.dynamic_sender_offset ? 2 : 3);
  if (!skip) return std::unexpected(skip.error());
  NUV_CODEGEN_TRY(code.brz(kSendWord, *skip));
  if (exchange.dynamic_sender_offset) return code.st32(kSendWord, kScratch, kDelta, 0);
  // Reads the plan address without moving the cursor, since the shared routine needs it again.
  NUV_CODEGEN_TRY(code.ld32(kScratch, kCursor, kDelta, 0));
  return code.st32(kSendWord, kScratch, kDelta, *exchange.sender_word_offset);
}

Result emit_template_call(TileCode& code, const StaticTemplateStep::Compute& call,
                          const SymbolTable& symbols, std::uint32_t base) {
  if (call.dynamic_operands.size() != call.operands.size()) {
    return std::unexpected(
        RuntimeError::message("static template call has no dynamic flag for every operand"));
  }
  // Counts the record words this call takes. With a condition, a fixed kernel and two dynamic
  // operands that is 3: offsets 0, 1 and 2 are read and the cursor moves 12 bytes.
  const std::size_t loaded =
      static_cast<std::size_t>(std::ranges::count(call.dynamic_operands, true)) +
      (call.conditional ? 1 : 0) + (call.dynamic_kernel ? 1 : 0);
  if (loaded > 0) NUV_CODEGEN_TRY(code.ld32(kCursor, kStack, kDelta, kFrameCursor));
  std::uint16_t word = 0;
  if (call.conditional) NUV_CODEGEN_TRY(code.ld32(kCondition, kCursor, kDelta, word++));
  if (call.dynamic_kernel) NUV_CODEGEN_TRY(code.ld32(kScratch, kCursor, kDelta, word++));
  for (std::size_t k = 0; k < call.operands.size(); ++k) {
    const auto reg = static_cast<std::uint8_t>(kFirstOperand + k);
    if (call.dynamic_operands[k]) {
      NUV_CODEGEN_TRY(code.ld32(reg, kCursor, kDelta, word++));
    } else {
      NUV_CODEGEN_TRY(code.setzi(reg, call.operands[k]));
    }
  }
  if (loaded > 0) {
    // The cursor moves past all the words even if the call is then skipped, as planning also gives
    // operand words to an instance that lacks the call.
    NUV_CODEGEN_TRY(code.add_immediate(kCursor, kCursor, static_cast<std::int32_t>(4 * loaded)));
    NUV_CODEGEN_TRY(code.st32(kCursor, kStack, kDelta, kFrameCursor));
  }
  if (call.conditional) {
    // The distance counts the branch itself and the words it jumps over: setzi and branch for a
    // kernel from the record, one call word for a fixed kernel.
    const auto skip = ahead(code, base, call.dynamic_kernel ? 3 : 2);
    if (!skip) return std::unexpected(skip.error());
    NUV_CODEGEN_TRY(code.brz(kCondition, *skip));
  }
  if (call.dynamic_kernel) {
    // A plain branch sets no link, so m10 is given the address after the two words emitted here.
    const auto back = ahead(code, base, 2);
    if (!back) return std::unexpected(back.error());
    NUV_CODEGEN_TRY(code.setzi(kKernelLink, *back));
    return code.branch(kScratch);
  }
  const auto kernel = symbol(symbols, nuv_compiler::kernels::kernel_symbol(call.operation));
  if (!kernel) return std::unexpected(kernel.error());
  return code.call(*kernel, kKernelLink);
}

}  // namespace

std::expected<void, RuntimeError> emit_static_template_exchange(TileCode& code,
                                                                std::uint32_t worker_barrier,
                                                                std::uint32_t generated_base,
                                                                std::optional<bool> active) {
  // The routine saves m9 nowhere: its final branch relies on the barrier and the plan leaving it
  // unchanged.
  NUV_CODEGEN_TRY(code.ld32(kRecord, kStack, kDelta, kFrameCursor));
  NUV_CODEGEN_TRY(code.ld32(kScratch, kRecord, kDelta, 0));
  if (active) {
    // A constant takes the place of the load, so all three variants have the same length and
    // branch distances.
    NUV_CODEGEN_TRY(code.setzi(kCondition, *active ? 1 : 0));
  } else {
    NUV_CODEGEN_TRY(code.ld32(kCondition, kRecord, kDelta, 1));
  }
  NUV_CODEGEN_TRY(code.add_immediate(kRecord, kRecord, active ? 4 : 8));
  NUV_CODEGEN_TRY(code.st32(kRecord, kStack, kDelta, kFrameCursor));
  code.instruction(nuv_exchange::kEntryWord);
  // Activity 0 jumps over the one-word barrier call straight to the plan call.
  const auto after_barrier = ahead(code, generated_base, 2);
  if (!after_barrier) return std::unexpected(after_barrier.error());
  NUV_CODEGEN_TRY(code.brz(kCondition, *after_barrier));
  NUV_CODEGEN_TRY(code.call(worker_barrier, kBarrierLink));
  // The plan returns through m10 to the final branch back to the body.
  const auto back = ahead(code, generated_base, 2);
  if (!back) return std::unexpected(back.error());
  NUV_CODEGEN_TRY(code.setzi(kKernelLink, *back));
  NUV_CODEGEN_TRY(code.branch(kScratch));
  return code.branch(kLink);
}

std::expected<void, RuntimeError> emit_static_template_body(TileCode& code,
                                                            const StaticTemplatePlan& plan,
                                                            const SymbolTable& symbols,
                                                            const TemplateExchanges& exchanges,
                                                            std::uint32_t generated_base) {
  // The frame is filled before any step, as operand 0 overwrites m2 and each exchange call
  // overwrites m9.
  NUV_CODEGEN_TRY(code.add_immediate(kStack, kStack, -kFrameBytes));
  NUV_CODEGEN_TRY(code.st32(kRecord, kStack, kDelta, kFrameCursor));
  NUV_CODEGEN_TRY(code.st32(kLink, kStack, kDelta, kFrameReturn));
  for (const StaticTemplateStep& step : plan.steps) {
    if (const auto* exchange = step.as_exchange()) {
      // Without an offset no instance has a patch, and the records hold no send word to read.
      if (exchange->sender_word_offset) {
        NUV_CODEGEN_TRY(emit_send_word_patch(code, *exchange, generated_base));
      }
      // The choice must match the record: only from_record takes an activity word, and another
      // routine would leave the cursor on it.
      const std::uint32_t routine = exchange->dynamic_active ? exchanges.from_record
                                    : exchange->active       ? exchanges.active
                                                             : exchanges.inactive;
      NUV_CODEGEN_TRY(code.call(routine, kLink));
    } else if (const auto* call = step.as_compute()) {
      NUV_CODEGEN_TRY(emit_template_call(code, *call, symbols, generated_base));
    }
  }
  NUV_CODEGEN_TRY(code.ld32(kLink, kStack, kDelta, kFrameReturn));
  NUV_CODEGEN_TRY(code.add_immediate(kStack, kStack, kFrameBytes));
  return code.branch(kLink);
}

}  // namespace nuv_runtime::static_codegen
