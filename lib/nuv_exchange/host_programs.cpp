/*
 * Builds the short instruction sequences a tile runs for a host transfer, together with the header
 * words those instructions send. The assemblers obtain a request bitmap or a list of planned
 * chunks and return instructions ending in the return word, plus packet words laid out for the
 * packet address they were given. The wrap functions then take such a sequence, drop its return
 * and enclose it between a mux selection and a mux release. Errors from planning and encoding are
 * passed up unchanged. Special registers are written through register 8, so its earlier content is
 * lost.
 */
#include "nuv_exchange/host_programs.hpp"

#include "nuv_exchange/instructions.hpp"
#include "platform/checked.hpp"

namespace nuv_exchange {
namespace {

// Every send of a host program goes in direction 3.
constexpr std::uint32_t kHostDirection = 3;

// Request bitmap bits exist for rows 0..27: word 0 bits 0..23, word 1 bits 0..31.
constexpr std::uint32_t kBitmapRows = 28;

// Misaligned addresses, out-of-range tiles and address overflow share this one error, so it does
// not tell which check failed.
std::unexpected<ExchangeError> host_packet_error() {
  return std::unexpected(ExchangeError::host_packet());
}

// Sends `count` words from a byte address.
std::expected<std::uint32_t, ExchangeError> send_words(std::uint32_t count,
                                                       std::uint32_t byte_address) {
  // The send field holds the count minus one. A count of 0 wraps to 0xFFFFFFFF and is refused by
  // encode_send, as is a count above 64. The division drops the low two address bits, so alignment
  // has to be settled by the caller.
  return encode_send(count - 1, kHostDirection, byte_address / 4);
}

// Loads register 8 and moves it into a special register.
void put_special(std::vector<std::uint32_t>& words, std::uint8_t special, std::uint32_t value) {
  // setzi_m does not mask its immediate, so the value must stay below 0x100000 or it would spill
  // into the register field. The mux values and the count of 1 passed here are far below that.
  words.push_back(setzi_m(8, value));
  words.push_back(put_special_from_m8(special));
}

// The mux release and return that close every wrapped operation.
void close_wrap(std::vector<std::uint32_t>& words) {
  // The sync word comes before the release, so the mux stays selected until the sync has been
  // passed. The return has to be last, since words after it would not be reached.
  words.push_back(kHostTargetSyncWord);
  put_special(words, kHostMuxSpecial, kHostMuxRelease);
  words.push_back(kReturnWord);
}

// The empty test must come first because back() on an empty span is undefined. Only the last word
// is looked at; an earlier return word goes unnoticed.
bool ends_with_return(std::span<const std::uint32_t> operation) {
  return !operation.empty() && operation.back() == kReturnWord;
}

}  // namespace

std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address) {
  if (target_physical_tile > kMaxHostTile || packet_address % 8 != 0) return host_packet_error();
  const std::uint32_t row = target_physical_tile >> 6;
  // Row 28 starts at tile 1792, so higher tiles are refused here even when they pass the
  // kMaxHostTile test. Without this, bit could reach 56 and the shift by bit - 24 would be 32,
  // which is undefined for a 32-bit value.
  if (row >= kBitmapRows) return host_packet_error();
  // Each row owns two neighbouring bits, chosen by bit 1 of the tile id. Tile 835 is in row 13
  // with that bit set, giving bit 27, which lands in word 1 as bit 3.
  const std::uint32_t bit = 2 * row + ((target_physical_tile >> 1) & 1u);
  const auto send = send_words(2, packet_address);
  if (!send) return std::unexpected(send.error());

  TileToHostProgram program;
  program.instructions = {*send, kReturnWord};
  program.packet_words = bit < 24 ? std::vector<std::uint32_t>{1u << bit, 0}
                                  : std::vector<std::uint32_t>{0, 1u << (bit - 24)};
  return program;
}

// Only headers are sent by this program. Three chunks give seven instructions (two for the word
// count, three sends, close, return) and six packet words.
std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (packet_address % 8 != 0) return host_packet_error();
  // The count covers the whole transfer, not one chunk: 4096 bytes give 1024 words. The validating
  // encoder is needed because the size comes from the caller and the field holds only 20 bits.
  const auto word_count = encode_setzi_m(8, bytes / 4);
  if (!word_count) return std::unexpected(word_count.error());
  const auto first_send = send_words(2, packet_address);
  if (!first_send) return std::unexpected(first_send.error());

  TileToHostProgram program;
  // The word count must occupy exactly the first two instructions, because
  // wrap_combined_host_operation inserts its request after them.
  program.instructions = {*word_count, put_special_from_m8(kHostWordCountSpecial), *first_send};
  // Each later header continues from where the previous send stopped.
  for (std::size_t i = 1; i < chunks->size(); ++i) {
    program.instructions.push_back(send_off(1, kHostDirection, 0));
  }
  program.instructions.push_back(kHostTargetCloseWord);
  program.instructions.push_back(kReturnWord);

  program.packet_words.reserve(2 * chunks->size());
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    // Only the last header keeps bits 26 and 27.
    const bool last = i + 1 == chunks->size();
    // The mask clears just those two bits: a word 0 of 0x0C008000 would be stored as 0x00008000 in
    // every position but the last.
    program.packet_words.push_back(last ? header.word0 : header.word0 & 0xF3FFFFFFu);
    program.packet_words.push_back(header.word1);
  }
  return program;
}

// Each chunk becomes a header send followed by its data send, so n chunks give 2n + 6 words. The
// headers must lie back to back from packet_address in chunk order, and the closing header at
// close_address.
std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  if (chunks.empty() || packet_address % 8 != 0) return host_packet_error();
  std::vector<std::uint32_t> words;
  words.reserve(2 * chunks.size() + 6);
  put_special(words, kHostWordCountSpecial, 1);
  std::uint32_t header_address = packet_address;
  for (const HostTransferChunk& chunk : chunks) {
    const auto header = send_words(2, header_address);
    if (!header) return std::unexpected(header.error());
    // Tile-to-host chunks hold at most 256 bytes, one send of up to 64 words.
    if (chunk.bytes < 4) return host_packet_error();
    // The count is in words: 256 bytes give 64, the largest count one send can encode, and a
    // bigger chunk fails here.
    const auto data = send_words(chunk.bytes / 4, chunk.tile_address);
    if (!data) return std::unexpected(data.error());
    words.push_back(*header);
    words.push_back(*data);
    // A header is two words, hence the step of 8. The checked addition stops the address from
    // wrapping round to low memory.
    const auto next = nuv_platform::checked_add(header_address, 8u);
    if (!next) return host_packet_error();
    header_address = *next;
  }
  const auto close = send_words(2, close_address);
  if (!close) return std::unexpected(close.error());
  // A field value of 1 makes this a two-cycle wait between the last data send and the closing
  // header.
  words.push_back(delay(1));
  words.push_back(*close);
  words.push_back(kHostTargetCloseWord);
  words.push_back(kReturnWord);
  return words;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (packet_address % 8 != 0) return host_packet_error();

  TileToHostProgram program;
  program.packet_words.reserve(2 * chunks->size() + 2);
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // This must be computed before the closing words are appended, while the vector holds chunk
  // headers only. Two chunks at packet address 0x1000 take 16 bytes, so the closing header sits at
  // 0x1010.
  const auto header_bytes =
      nuv_platform::checked_mul<std::uint64_t>(program.packet_words.size(), 4);
  const auto close_address =
      header_bytes ? nuv_platform::checked_add<std::uint64_t>(packet_address, *header_bytes)
                   : std::nullopt;
  if (!close_address || *close_address > UINT32_MAX) return host_packet_error();
  const auto closing = zero_byte_read_packet(physical_tile, command_address);
  if (!closing) return std::unexpected(closing.error());
  program.packet_words.push_back(closing->word0);
  program.packet_words.push_back(closing->word1);

  auto instructions = tile_to_host_target_instructions(*chunks, packet_address,
                                                       static_cast<std::uint32_t>(*close_address));
  if (!instructions) return std::unexpected(instructions.error());
  program.instructions = std::move(*instructions);
  return program;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync) {
  if (!ends_with_return(operation)) {
    return std::unexpected(ExchangeError::schedule("host target operation return"));
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  std::vector<std::uint32_t> words;
  words.reserve(operation.size() + 7);
  put_special(words, kHostMuxSpecial, *mux);
  words.push_back(entry_sync);
  // The operation's own return is left out; if it stayed, the tile would return before the mux
  // release that close_wrap appends.
  words.insert(words.end(), operation.begin(), operation.end() - 1);
  close_wrap(words);
  return words;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kHostXreqSyncWord);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kHostTargetSyncWord);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (!ends_with_return(operation)) {
    return std::unexpected(ExchangeError::schedule("local host operation return"));
  }
  const std::span<const std::uint32_t> body = operation.first(operation.size() - 1);
  // The body is split after its second word below, so a shorter one would put the iterators out of
  // range.
  if (body.size() < 2 || xreq_packet_address % 8 != 0) {
    return std::unexpected(ExchangeError::schedule("local host operation prefix"));
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  // The target programs open by setting the word count; the request goes out right after.
  const auto request = send_words(2, xreq_packet_address);
  if (!request) return std::unexpected(request.error());
  std::vector<std::uint32_t> words;
  words.reserve(operation.size() + 8);
  put_special(words, kHostMuxSpecial, *mux);
  words.push_back(kHostXreqSyncWord);
  // The first two words go ahead of the request so that the word count is already set when the
  // request is sent. The remaining body, starting with the first header send, follows it.
  words.insert(words.end(), body.begin(), body.begin() + 2);
  words.push_back(*request);
  words.insert(words.end(), body.begin() + 2, body.end());
  close_wrap(words);
  return words;
}

}  // namespace nuv_exchange
