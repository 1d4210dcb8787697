// Runs arbitrary words on the simulated card's emulator: a package of two tiles (physical 0 and
// 2), each holding the entry stub into its program at 0x4D000 and the static runtime's described
// routines, with the input's words written over them. Whatever the words, the card must end the
// call or say why it cannot: once the host is done with it every tile has halted and the card saw
// no broken rule, or it recorded at least one; it never crashes and never stalls without a
// reason.
//
// Input: records until the bytes run out, each a tile byte (bit 0: tile 2, else tile 0), a
// 32-bit little-endian tile address, a 16-bit word count and that many 32-bit words. A package
// whose segments break the application's rules is no input for the card (the driver refuses it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "card/applications.hpp"
#include "card/simulated_card.hpp"
#include "kernel_effects/description.hpp"
#include "nuv_driver/buffers.hpp"
#include "nuv_driver/device.hpp"
#include "nuv_package/application.hpp"

namespace {

constexpr std::uint32_t kTiles[] = {0, 2};
constexpr std::uint32_t kStub = nuv_card::kImageAddress;
constexpr std::uint32_t kProgram = 0x4D000;
constexpr std::uint32_t kGs2 = 0x3030;
constexpr std::uint32_t kPageBytes = 4096;

using Memory = std::map<std::uint32_t, std::uint32_t>;  // words by address

std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

void put(Memory& memory, std::uint32_t address, std::span<const std::uint32_t> words) {
  for (const std::uint32_t word : words) {
    memory[address] = word;
    address += 4;
  }
}

void put_description(Memory& memory, std::uint32_t address, std::string_view operation) {
  const auto text = nuv_kernel_effects::description_text(operation, {});
  if (!text) std::abort();
  std::vector<std::uint32_t> words = {nuv_kernel_effects::kDescriptionMarker, 0,
                                      static_cast<std::uint32_t>(text->size())};
  for (std::size_t i = 0; i < text->size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4 && i + k < text->size(); ++k) {
      word |= std::uint32_t{static_cast<std::uint8_t>((*text)[i + k])} << (8 * k);
    }
    words.push_back(word);
  }
  put(memory, address, words);
}

// The runtime every tile starts with: the stub into the program, the worker barrier, the
// described routines and kernel, and a program that halts.
Memory base_memory() {
  Memory memory;
  const std::uint32_t stub[] = {0x19000000 | kProgram, 0x43000000};  // setzi m0; br m0
  put(memory, kStub, stub);
  const std::uint32_t barrier[] = {0x43700000};  // br m7
  put(memory, 0x4C080, barrier);
  put_description(memory, 0x4C100, "static_halt");
  put_description(memory, 0x4C200, "static_host_run");
  put_description(memory, 0x4C300, "static_repeat_call");
  put_description(memory, 0x4C400, "static_exchange_compute_run");
  put_description(memory, 0x4C500, "copy_u64");
  const std::uint32_t halt[] = {0x19000000 | 0x4C100, 0x43000000};
  put(memory, kProgram, halt);
  return memory;
}

nuv_package::Application application(std::span<const std::uint8_t> input) {
  std::map<std::uint32_t, Memory> tiles;
  for (const std::uint32_t tile : kTiles) tiles[tile] = base_memory();
  for (std::size_t at = 0; at + 7 <= input.size();) {
    const std::uint32_t tile = kTiles[input[at] & 1];
    const std::uint32_t address = read_le(input, at + 1, 4) & ~3u;
    const std::uint32_t count = read_le(input, at + 5, 2);
    at += 7;
    std::vector<std::uint32_t> words;
    for (; words.size() < count && at + 4 <= input.size(); at += 4) {
      words.push_back(read_le(input, at, 4));
    }
    put(tiles[tile], address, words);
  }
  // A call needs its command page; the harness attaches it as the host session would.
  return nuv_card::application_of_words(
      tiles, {23, 0, 0, {{0, kPageBytes}}, {0}, {{"graph", 0, 0, {}, {}}}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input would be refused below, and the card never run, if the package the input's
  // words go into were not valid on its own.
  static const bool base_valid = application({}).validate().has_value();
  if (!base_valid) std::abort();
  const nuv_package::Application app = application(std::span(data, size));
  if (!app.validate()) return 0;
  nuv_card::SimulatedCard card;
  card.set_logging(false);
  card.set_tile_count(3);
  card.emulate_application(app, {.word_limit = 20000});
  card.install_images(app);
  if (!card.violations().empty()) std::abort();
  {
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) std::abort();
    auto page = nuv_driver::HostBuffer::create(kPageBytes, card.system_calls());
    if (!page) std::abort();
    auto attached = nuv_driver::BufferAttachment::create(*device, 0, page->data(), page->size());
    if (!attached) std::abort();
    // The start-up acknowledgement starts the call; the next two let the tiles run host phase 0
    // (the card learns a call's phases from the acknowledgements alone). Like the host, the
    // harness stops acknowledging once the call has completed.
    for (int acknowledgement = 0; acknowledgement < 3; ++acknowledgement) {
      if (!device->write_sync_mark(kGs2, 1)) break;
      if (!device->wait_mark(kGs2, 0, std::chrono::milliseconds(10))) break;
      if (card.emulation() && card.emulation()->complete) break;
    }
  }
  card.end_emulation();
  const auto figures = card.emulation();
  if (!figures) std::abort();
  if (figures->complete == !card.violations().empty()) std::abort();
  return 0;
}
