#include "nuv_package/memory_profile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>

#include "nuv_package/schema/memory_profile.capnp.h"
#include "support.hpp"

namespace nuv_package::memory_profile {
namespace {

namespace schema = memory_profile_capnp;
using nuv_package::testing::MessageFile;
using nuv_package::testing::read_file;

class MemoryProfileFile : public nuv_package::testing::ScratchDirectory {};

constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

TEST_F(MemoryProfileFile, WritesEveryRegionUnchanged) {
  const MemoryProfile profile{
      .memory_base = 0x4C000,
      .memory_size = 0x9C000,
      .tiles = {TileMemory{0,
                           0,
                           {MemoryRegion{0x88000, 0x2000, "home", "patches", 0, 0, kForever},
                            MemoryRegion{0x50000, 0x400, "exchange_staging", "staging", {}, 3, 4},
                            MemoryRegion{0x4C100, 0x10, "home", "tensor 17", 17, 2, 9}}},
                TileMemory{1471, 1400, {}}},
  };
  ASSERT_TRUE(profile.write(path("profile.capnp")).has_value());

  MessageFile file(read_file(path("profile.capnp")));
  const auto root = file.root<schema::MemoryProfile>();
  EXPECT_EQ(root.getSchemaVersion(), 1u);
  EXPECT_EQ(root.getMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getMemorySize(), 0x9C000u);
  ASSERT_EQ(root.getTiles().size(), 2u);
  EXPECT_EQ(root.getTiles()[1].getLogicalTile(), 1471u);
  EXPECT_EQ(root.getTiles()[1].getPhysicalTile(), 1400u);
  EXPECT_TRUE(root.getTiles()[1].hasRegions());
  EXPECT_EQ(root.getTiles()[1].getRegions().size(), 0u);

  const auto regions = root.getTiles()[0].getRegions();
  ASSERT_EQ(regions.size(), 3u);
  for (unsigned i = 0; i < regions.size(); ++i) {
    const MemoryRegion& expected = profile.tiles[0].regions[i];
    EXPECT_EQ(regions[i].getAddress(), expected.address);
    EXPECT_EQ(regions[i].getSize(), expected.size);
    EXPECT_EQ(regions[i].getCategory().cStr(), expected.category);
    EXPECT_EQ(regions[i].getName().cStr(), expected.name);
    EXPECT_EQ(regions[i].getLiveFrom(), expected.live_from);
    EXPECT_EQ(regions[i].getLiveUntil(), expected.live_until);
  }
  // Tensor 0 and no tensor differ only in has_tensor.
  EXPECT_TRUE(regions[0].getHasTensor());
  EXPECT_EQ(regions[0].getTensor(), 0u);
  EXPECT_FALSE(regions[1].getHasTensor());
  EXPECT_EQ(regions[1].getTensor(), 0u);
  EXPECT_TRUE(regions[2].getHasTensor());
  EXPECT_EQ(regions[2].getTensor(), 17u);
  EXPECT_EQ(regions[0].getLiveUntil(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(MemoryProfileFile, ProfileWithoutTilesHasAnEmptyList) {
  ASSERT_TRUE(MemoryProfile{}.write(path("empty.capnp")).has_value());
  MessageFile file(read_file(path("empty.capnp")));
  const auto root = file.root<schema::MemoryProfile>();
  EXPECT_EQ(root.getSchemaVersion(), 1u);
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST_F(MemoryProfileFile, FailuresAreReportedAndLeaveNothing) {
  const MemoryProfile profile{0x4C000, 0x9C000, {TileMemory{0, 0, {}}}};
  const auto full = profile.write("/dev/full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(full.error().message(),
            "Cap'n Proto error: cannot write /dev/full: No space left on device (os error 28)");

  const auto missing = profile.write(path("missing") / "profile.capnp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
  EXPECT_TRUE(entries().empty());

  auto opened_full = nuv_platform::OutputFile::create("/dev/full");
  ASSERT_TRUE(opened_full.has_value());
  const auto handed_over = profile.write(std::move(*opened_full));
  ASSERT_FALSE(handed_over.has_value());
  EXPECT_EQ(handed_over.error().message(),
            "Cap'n Proto error: cannot write memory profile file: No space left on device (os "
            "error 28)");
}

TEST_F(MemoryProfileFile, WritesIntoAFileTheCallerOpened) {
  const MemoryProfile profile{
      0x4C000, 0x9C000, {TileMemory{3, 7, {MemoryRegion{0x4C000, 8, "home", "t", 5, 1, 2}}}}};
  ASSERT_TRUE(profile.write(path("by-path.capnp")).has_value());
  auto opened = nuv_platform::OutputFile::create(path("opened.capnp"));
  ASSERT_TRUE(opened.has_value());
  const int fd = opened->fd();
  ASSERT_TRUE(profile.write(std::move(*opened)).has_value());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(read_file(path("opened.capnp")), read_file(path("by-path.capnp")));
}

}  // namespace
}  // namespace nuv_package::memory_profile
