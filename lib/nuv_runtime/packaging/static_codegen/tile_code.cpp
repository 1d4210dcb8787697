/*
 * Appends encoded instruction words to one growing buffer and finally turns that buffer into
 * bytes. Each single-word emitter passes its operands to an encoder and hands the result to one
 * shared helper, which either stores the word or converts the encoder's error. Call order is
 * program order, since words are only added at the end.
 */
#include "nuv_runtime/packaging/static_codegen/tile_code.hpp"

#include "nuv_exchange/instructions.hpp"

namespace nuv_runtime::static_codegen {
namespace {

// Takes the encoder's result whole, so the buffer is touched only after the error check and a
// failed emitter leaves it as it was.
std::expected<void, RuntimeError> append(
    std::vector<std::uint32_t>& words,
    std::expected<std::uint32_t, nuv_exchange::ExchangeError> word) {
  if (!word) return std::unexpected(RuntimeError(word.error()));
  words.push_back(*word);
  return {};
}

}  // namespace

std::expected<void, RuntimeError> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  return append(words, nuv_exchange::encode_setzi_m(reg, immediate));
}

std::expected<void, RuntimeError> TileCode::ld32(std::uint8_t destination, std::uint8_t base,
                                                 std::uint8_t delta, std::uint16_t offset) {
  return append(words, nuv_exchange::encode_ld32_m_immediate(destination, base, delta, offset));
}

std::expected<void, RuntimeError> TileCode::st32(std::uint8_t source, std::uint8_t base,
                                                 std::uint8_t delta, std::uint16_t offset) {
  return append(words, nuv_exchange::encode_st32_m_immediate(source, base, delta, offset));
}

std::expected<void, RuntimeError> TileCode::add_immediate(std::uint8_t destination,
                                                          std::uint8_t source,
                                                          std::int32_t immediate) {
  return append(words, nuv_exchange::encode_add_m_immediate(destination, source, immediate));
}

std::expected<void, RuntimeError> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(words, nuv_exchange::encode_put_special_m(special, reg));
}

// The encoder takes the link register first and the target second, the reverse of this method's
// parameters.
std::expected<void, RuntimeError> TileCode::call(std::uint32_t target,
                                                 std::uint8_t return_register) {
  return append(words, nuv_exchange::encode_call_m_immediate(return_register, target));
}

std::expected<void, RuntimeError> TileCode::branch(std::uint8_t reg) {
  return append(words, nuv_exchange::encode_br_m(reg));
}

std::expected<void, RuntimeError> TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  return append(words, nuv_exchange::encode_brz_m_immediate(reg, target));
}

// Overwrites m0, so a value held there is lost across the jump.
std::expected<void, RuntimeError> TileCode::jump(std::uint32_t target) {
  // Only the target can fail, and then nothing is appended.
  const auto set = nuv_exchange::encode_setzi_m(0, target);
  if (!set) return std::unexpected(RuntimeError(set.error()));
  words.push_back(*set);
  words.push_back(nuv_exchange::br_m(0));
  return {};
}

std::vector<std::uint8_t> TileCode::bytes() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    // Shifts of 0, 8, 16 and 24 put the lowest byte first: 0x43A00000 becomes 00 00 A0 43.
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  return bytes;
}

}  // namespace nuv_runtime::static_codegen
