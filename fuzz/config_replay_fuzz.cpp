// Replays arbitrary bytes as a configuration image on the simulated card. The card must see
// exactly the register writes the image asks for, in order, up to the first entry the driver
// refuses, then the clearing of the host-sync marks; nothing at all when the image's size is
// wrong; and no descriptor or mapping left behind.
//
// What the writes themselves do to the card's engines is the image's business: a captured image
// may well write a debug or autoloader register out of turn, so the card's violations are not
// the driver's here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "card/simulated_card.hpp"
#include "nuv_driver/device.hpp"

namespace {

struct Write {
  std::uint32_t offset;
  std::uint32_t value;
  friend bool operator==(const Write&, const Write&) = default;
};

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The writes an image asks for, read independently of the driver: none unless it is a whole
// image, and none past an entry whose offset is unaligned or beyond the window (`complete` is
// then false).
struct Expected {
  bool complete = false;
  std::vector<Write> writes;
};

Expected expected_writes(std::span<const std::uint8_t> image) {
  Expected expected;
  if (image.size() < 12 || std::memcmp(image.data(), "NUVCFG1", 8) != 0) return expected;
  if (image.size() != 12 + std::uint64_t{8} * word_at(image, 8)) return expected;
  for (std::size_t at = 12; at < image.size(); at += 8) {
    const Write write{word_at(image, at), word_at(image, at + 4)};
    if (write.offset == nuv_driver::reg::kGs1 || write.offset == nuv_driver::reg::kGs2) continue;
    if (write.offset % 4 != 0 || write.offset > nuv_driver::kLastConfigOffset) return expected;
    expected.writes.push_back(write);
  }
  expected.complete = true;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const Expected expected = expected_writes(image);
  nuv_card::SimulatedCard card;
  {
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) std::abort();
    card.clear_log();
    const bool replayed = device->replay_configuration(image).has_value();

    std::vector<Write> seen;
    for (const auto& entry : card.log()) {
      if (entry.call == nuv_card::Call::Write32) {
        seen.push_back({entry.offset, static_cast<std::uint32_t>(entry.value)});
      }
    }
    if (replayed && !expected.complete) std::abort();
    if (seen.size() < expected.writes.size() ||
        !std::equal(expected.writes.begin(), expected.writes.end(), seen.begin())) {
      std::abort();
    }
    // After the image's own writes, only the clearing of GS1 and then GS2, and both of them
    // when the replay succeeded.
    const std::vector<Write> clearing = {{nuv_driver::reg::kGs1, 0}, {nuv_driver::reg::kGs2, 0}};
    const std::size_t rest = seen.size() - expected.writes.size();
    if (rest > (expected.complete ? clearing.size() : 0) || (replayed && rest != clearing.size()) ||
        !std::equal(seen.begin() + expected.writes.size(), seen.end(), clearing.begin())) {
      std::abort();
    }
  }
  if (card.open_descriptors() != 0 || card.live_mappings() != 0) std::abort();
  return 0;
}
