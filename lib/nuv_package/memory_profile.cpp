#include "nuv_package/memory_profile.hpp"

#include <capnp/message.h>

#include "nuv_package/file_output.hpp"
#include "nuv_package/schema/memory_profile.capnp.h"

namespace nuv_package::memory_profile {

namespace schema = memory_profile_capnp;

namespace {

void fill_region(const MemoryRegion& region, schema::MemoryRegion::Builder out) {
  out.setAddress(region.address);
  out.setSize(region.size);
  out.setCategory(region.category);
  out.setName(region.name);
  // Tensor 0 is a real tensor: only has_tensor tells it apart from a region without one.
  out.setHasTensor(region.tensor.has_value());
  out.setTensor(region.tensor.value_or(0));
  out.setLiveFrom(region.live_from);
  out.setLiveUntil(region.live_until);
}

// The whole message, built before any file is touched.
std::expected<void, PackageError> build_message(const MemoryProfile& profile,
                                                capnp::MessageBuilder& message) {
  return detail::capnp_boundary([&]() -> std::expected<void, PackageError> {
    auto root = message.initRoot<schema::MemoryProfile>();
    root.setSchemaVersion(kMemoryProfileSchemaVersion);
    root.setMemoryBase(profile.memory_base);
    root.setMemorySize(profile.memory_size);
    auto out_tiles = root.initTiles(detail::list_size(profile.tiles.size()));
    for (unsigned i = 0; i < out_tiles.size(); ++i) {
      const TileMemory& tile = profile.tiles[i];
      out_tiles[i].setLogicalTile(tile.logical_tile);
      out_tiles[i].setPhysicalTile(tile.physical_tile);
      auto regions = out_tiles[i].initRegions(detail::list_size(tile.regions.size()));
      for (unsigned j = 0; j < regions.size(); ++j) fill_region(tile.regions[j], regions[j]);
    }
    return {};
  });
}

}  // namespace

std::expected<void, PackageError> MemoryProfile::write(const std::filesystem::path& path) const {
  capnp::MallocMessageBuilder message;
  if (auto built = build_message(*this, message); !built) return built;
  return detail::write_file(path, [&](int fd, const std::filesystem::path& shown) {
    return detail::write_message(fd, message, shown);
  });
}

std::expected<void, PackageError> MemoryProfile::write(nuv_platform::OutputFile output) const {
  capnp::MallocMessageBuilder message;
  if (auto built = build_message(*this, message); !built) return built;
  return detail::write_open_file(std::move(output), "memory profile file",
                                 [&](int fd, const std::filesystem::path& shown) {
                                   return detail::write_message(fd, message, shown);
                                 });
}

}  // namespace nuv_package::memory_profile
