// Replays arbitrary bytes as a configuration image on the simulated card: no crash, no
// violation of the card's rules, and no register written unless the image's size was right.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "card/simulated_card.hpp"
#include "nuv_driver/device.hpp"

namespace {

// Whether the image passed the checks that come before the first write.
bool well_sized(std::span<const std::uint8_t> image) {
  if (image.size() < 12 || std::memcmp(image.data(), "NUVCFG1", 8) != 0) return false;
  const std::uint64_t count =
      image[8] | image[9] << 8 | image[10] << 16 | static_cast<std::uint64_t>(image[11]) << 24;
  return image.size() == 12 + 8 * count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  nuv_card::SimulatedCard card;
  {
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) std::abort();
    card.clear_log();
    const auto replayed = device->replay_configuration(image);
    bool wrote = false;
    for (const auto& entry : card.log()) wrote |= entry.call == nuv_card::Call::Write32;
    if ((wrote || replayed) && !well_sized(image)) std::abort();
  }
  if (!card.violations().empty() || card.open_descriptors() != 0 || card.live_mappings() != 0) {
    std::abort();
  }
  return 0;
}
