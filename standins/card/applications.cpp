/*
 * Builds applications in memory in two ways: loadable_application gives each tile one segment of
 * pattern bytes, while application_of_words cuts sparse words into segments. In both, add_blob
 * stores the bytes in the application first, and the segment then refers to them by the number it
 * returns.
 */
#include "card/applications.hpp"

namespace nuv_card {

// The sum is cut to 8 bits. `index * 7` alone repeats every 256 bytes; `index / 251` shifts later
// stretches, so a misplaced block shows. Tile 2, index 251: 1757 + 1 + 26 + 1 = 1785, stored as
// 249.
std::uint8_t image_byte(std::uint32_t tile, std::size_t index) {
  return static_cast<std::uint8_t>(index * 7 + index / 251 + tile * 13 + 1);
}

std::vector<std::uint8_t> image_bytes(std::uint32_t tile, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = image_byte(tile, i);
  return bytes;
}

void add_loadable_tile(nuv_package::Application& app, std::uint32_t tile, std::size_t size) {
  const auto bytes = static_cast<std::uint32_t>(size);
  const std::size_t blob = app.add_blob(image_bytes(tile, size));
  app.tiles.push_back({tile, kImageAddress, 0, 0, {{kImageAddress, bytes, blob, 0, bytes, 0}}});
}

nuv_package::Application loadable_application(std::span<const std::uint32_t> tiles,
                                              std::size_t size) {
  nuv_package::Application app;
  for (const std::uint32_t tile : tiles) add_loadable_tile(app, tile, size);
  return app;
}

nuv_package::Application application_of_words(const TileWords& tiles,
                                              nuv_package::HostExchange protocol) {
  nuv_package::Application app;
  for (const auto& [tile, words] : tiles) {
    nuv_package::TileImage image{tile, kImageAddress, 0, 0, {}};
    for (auto it = words.begin(); it != words.end();) {
      const std::uint32_t start = it->first;
      std::vector<std::uint8_t> bytes;
      // A run ends at the first gap: words at 0x4C010, 0x4C014 and 0x4C020 give segments of 8 and
      // 4 bytes. `at` has 64 bits so that it cannot wrap after the last 32-bit address.
      for (std::uint64_t at = start; it != words.end() && it->first == at; ++it, at += 4) {
        for (int k = 0; k < 4; ++k)
          bytes.push_back(static_cast<std::uint8_t>(it->second >> (8 * k)));
      }
      // Taken before `bytes` is moved into the blob, since the segment needs it twice.
      const auto size = static_cast<std::uint32_t>(bytes.size());
      image.segments.push_back({start, size, app.add_blob(std::move(bytes)), 0, size, 5});
    }
    app.tiles.push_back(std::move(image));
  }
  app.host_exchange = std::move(protocol);
  return app;
}

}  // namespace nuv_card
