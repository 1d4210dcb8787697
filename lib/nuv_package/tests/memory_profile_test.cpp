/*
 * Checks that a memory profile is written, byte for byte, as Cap'n Proto's own builder would lay
 * it out, and that a failed write reports its error and leaves nothing behind. Generators make
 * profiles whose tiles are alike, random or very uneven in size; each is written to a file or
 * pipe, read back and compared through same_bytes with the message from built_by_the_library. The
 * tests enter by path, by an already open file, by a TileStream that hands over one tile at a
 * time, or by internal::write, which also takes limits and fills in statistics. Tests that change
 * TMPDIR, the file size limit or a signal action do so in a child process or put the old value
 * back before they check the result.
 */
#include "nuv_package/memory_profile.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "nuv_package/memory_profile_internal.hpp"
#include "nuv_package/schema/memory_profile.capnp.h"
#include "support.hpp"

namespace nuv_package::memory_profile {
namespace {

namespace schema = memory_profile_capnp;
using nuv_package::testing::MessageFile;
using nuv_package::testing::read_file;

// Names the suite and brings in path() for files in the test's directory and entries() for what is
// left there. GoogleTest builds a new fixture object for each test, so entries() can be compared
// with an exact list.
class MemoryProfileFile : public nuv_package::testing::ScratchDirectory {};

// Used as live_until. The first test expects it to be stored as the largest 64-bit value, which
// holds where std::size_t has 64 bits.
constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

TEST_F(MemoryProfileFile, WritesEveryRegionUnchanged) {
  // The regions cover tensor 0, no tensor and tensor 17, and their addresses fall from 0x88000 to
  // 0x4C100, so a writer that sorted them would fail the comparison by index. The second tile's
  // logical and physical numbers differ, so swapping the two would show.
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
  // A reader gives an empty list for a null pointer too, so the size alone can't tell whether the
  // list was written. hasRegions() is true only if the pointer was set, as initRegions(0) does in
  // the reference builder.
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
  // As with an empty region list, the pointer itself has to be set, which the size of 0 does not
  // prove.
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST_F(MemoryProfileFile, FailuresAreReportedAndLeaveNothing) {
  const MemoryProfile profile{0x4C000, 0x9C000, {TileMemory{0, 0, {}}}};
  // /dev/full can be opened but refuses each write with ENOSPC, so this error comes from writing
  // and has kind Capnp. The missing directory below already fails at opening and has kind Io.
  const auto full = profile.write("/dev/full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(full.error().message(),
            "Cap'n Proto error: cannot write /dev/full: No space left on device (os error 28)");

  const auto missing = profile.write(path("missing") / "profile.capnp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
  EXPECT_TRUE(entries().empty());

  // An open file comes without a path, so the message names "memory profile file" where the call
  // by path named /dev/full.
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
  // Read before the move, because the descriptor belongs to the writer afterwards.
  const int fd = opened->fd();
  ASSERT_TRUE(profile.write(std::move(*opened)).has_value());
  // F_GETFD gives -1 for a closed descriptor, which shows that write() took the file over and
  // closed it. The check has to come before read_file, whose own open could be given the same
  // number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(read_file(path("opened.capnp")), read_file(path("by-path.capnp")));
}

// The message as the library's builder makes it from the whole profile, fields set in schema
// order: the bytes the streamed writer must reproduce.
std::vector<std::uint8_t> built_by_the_library(const MemoryProfile& profile) {
  // The builder places objects in the order in which they are allocated, so the order of the init
  // and text set calls below decides the expected bytes. Moving one of them changes the reference,
  // not just its style.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::MemoryProfile>();
  // Taken from the constant, so the byte comparisons follow a change of version, while the tests
  // that read the field expect a literal 1 and need editing by hand.
  root.setSchemaVersion(kMemoryProfileSchemaVersion);
  root.setMemoryBase(profile.memory_base);
  root.setMemorySize(profile.memory_size);
  auto tiles = root.initTiles(static_cast<unsigned>(profile.tiles.size()));
  for (unsigned i = 0; i < tiles.size(); ++i) {
    tiles[i].setLogicalTile(profile.tiles[i].logical_tile);
    tiles[i].setPhysicalTile(profile.tiles[i].physical_tile);
    auto regions = tiles[i].initRegions(static_cast<unsigned>(profile.tiles[i].regions.size()));
    for (unsigned j = 0; j < regions.size(); ++j) {
      const MemoryRegion& region = profile.tiles[i].regions[j];
      regions[j].setAddress(region.address);
      regions[j].setSize(region.size);
      // Of these setters only the two for text allocate, so category must stay before name. The
      // numbers and the flag are stored inside the list element that initRegions already made, and
      // their order does not affect the bytes.
      regions[j].setCategory(region.category);
      regions[j].setName(region.name);
      regions[j].setHasTensor(region.tensor.has_value());
      regions[j].setTensor(region.tensor.value_or(0));
      regions[j].setLiveFrom(region.live_from);
      regions[j].setLiveUntil(region.live_until);
    }
  }
  kj::VectorOutputStream out;
  capnp::writeMessage(out, message);
  const auto bytes = out.getArray();
  // The array is a view of memory that the stream owns, so the bytes are copied out before the
  // stream is destroyed.
  return {bytes.begin(), bytes.end()};
}

// `tiles` tiles of pseudo-random regions: up to `max_regions` each (and now and then one tile of
// many more, which needs a segment of its own), names of up to `max_name` bytes, some empty.
MemoryProfile random_profile(std::size_t tiles, std::size_t max_regions, std::size_t max_name,
                             std::uint32_t seed) {
  // A fixed seed makes a failure repeatable with the same build. The standard leaves the
  // distribution's algorithm open, so another library may give other profiles; that does no harm,
  // as the expected bytes are built from the same profile.
  std::mt19937 random(seed);
  // The bound is included: below(1) gives 0 or 1, below(50) is 0 once in 51 draws, and 'a' +
  // below(25) reaches 'z'.
  const auto below = [&](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound)(random);
  };
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  for (std::size_t t = 0; t < tiles; ++t) {
    // Physical numbers run backwards, so with 12 tiles tile 0 gets 11 and tile 11 gets 0, and
    // mixing up the two fields changes the bytes.
    TileMemory tile{static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(tiles - 1 - t), {}};
    // With max_regions 30, an ordinary tile has 0 to 30 regions and the rare large one 90 to 4090.
    const std::size_t count = below(50) == 0 ? 3 * max_regions + below(4000) : below(max_regions);
    for (std::size_t r = 0; r < count; ++r) {
      const bool staging = below(1) == 0;
      tile.regions.push_back(MemoryRegion{
          .address = static_cast<std::uint32_t>(0x4C000 + 0x40 * below(4000)),
          .size = static_cast<std::uint32_t>(below(0x10000)),
          .category = staging ? "exchange_staging" : "home",
          .name = std::string(below(max_name), static_cast<char>('a' + below(25))),
          .tensor = below(7) == 0 ? std::nullopt : std::optional<std::size_t>(below(1u << 30)),
          .live_from = below(1000),
          .live_until = below(3) == 0 ? kForever : below(100000)});
    }
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

// Where two byte strings first differ, for a failure that does not print megabytes.
::testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& written,
                                      const std::vector<std::uint8_t>& expected) {
  // mismatch stops at the end of the shorter input, so the sizes are compared as well. If 8 bytes
  // were written, 16 expected and the first 8 agree, the result is a failure with the first
  // difference at byte 8.
  const auto [at, _] = std::ranges::mismatch(written, expected);
  if (written.size() == expected.size() && at == written.end()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << written.size() << " bytes written, " << expected.size()
         << " expected, first difference at byte " << (at - written.begin());
}

TEST_F(MemoryProfileFile, WritesTheBytesTheLibraryBuilds) {
  struct Case {
    const char* name;
    MemoryProfile profile;
  };
  // With its closing NUL the name takes 20001 bytes, or 2501 words of 8 bytes. That is more than
  // the 1024 words of the builder's default first segment, so the name forces another segment.
  const std::string long_name(20000, 'n');
  // Text is stored with a NUL and padded to whole words. "seven!!" has 7 bytes and so fills one
  // word exactly, while the empty name still takes a word for its NUL.
  const Case cases[] = {
      {"no tiles", MemoryProfile{}},
      {"tile without regions", MemoryProfile{1, 2, {TileMemory{5, 9, {}}}}},
      {"region without tensor, empty and long names",
       MemoryProfile{0x4C000,
                     0x9C000,
                     {TileMemory{0,
                                 0,
                                 {MemoryRegion{0x50000, 0x400, "exchange_staging", "", {}, 3, 4},
                                  MemoryRegion{0x88000, 8, "home", long_name, 0, 0, kForever},
                                  MemoryRegion{0x4C100, 16, "home", "seven!!", 17, 2, 9}}},
                      TileMemory{1471, 1400, {}}}}},
      // The tile list fits in the first segment, whose room later tiles' objects take.
      {"few tiles", random_profile(12, 200, 60, 1)},
      // The tile list needs a segment of its own with room left over.
      {"six hundred tiles", random_profile(600, 30, 90, 2)},
      {"every tile of the card", random_profile(1472, 40, 120, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so from the second on the write has to replace an existing file.
    ASSERT_TRUE(c.profile.write(path("profile")).has_value());
    EXPECT_TRUE(same_bytes(read_file(path("profile")), built_by_the_library(c.profile)));
  }
}

TEST_F(MemoryProfileFile, StreamsEachTileOnceInOrder) {
  // Enough tiles and regions that most words pass through the scratch file.
  const MemoryProfile profile = random_profile(300, 30, 40, 4);
  std::vector<std::size_t> asked;
  // The callback notes each index it is asked for. Its return type is spelled out because a lambda
  // would otherwise return a copy of the tile, not a reference into the profile.
  const TileStream stream{profile.memory_base, profile.memory_size, profile.tiles.size(),
                          [&](std::size_t i) -> const TileMemory& {
                            asked.push_back(i);
                            return profile.tiles[i];
                          }};
  ASSERT_TRUE(write(stream, path("streamed")).has_value());
  std::vector<std::size_t> in_order(profile.tiles.size());
  std::iota(in_order.begin(), in_order.end(), 0);
  // Equal to 0 to 299 only if no tile was skipped, asked for twice or taken out of order, so the
  // writer can't make a second pass over the tiles.
  EXPECT_EQ(asked, in_order);
  EXPECT_TRUE(same_bytes(read_file(path("streamed")), built_by_the_library(profile)));
  EXPECT_EQ(entries(), std::vector<std::string>{"streamed"});
}

// `tiles` tiles, the first `heavy` of one region named with `heavy_name` bytes, then
// `last_name` bytes for the last tile's region: words enough that where they go is predicted
// from the first tiles, and wrongly when the tiles differ.
MemoryProfile uneven_profile(std::size_t tiles, std::size_t heavy, std::size_t heavy_name,
                             std::size_t last_name) {
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  for (std::size_t t = 0; t < tiles; ++t) {
    TileMemory tile{static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(t), {}};
    // The heavy tiles are tested first, then the last one; tiles in between get 3 bytes.
    // uneven_profile(34, 33, 1 << 20, 40 << 20) thus has 33 names of 1 MiB, one of 40 MiB and none
    // of 3 bytes.
    const std::size_t name = t < heavy ? heavy_name : t + 1 == tiles ? last_name : 3;
    tile.regions.push_back(MemoryRegion{0x4C000, 8, "home", std::string(name, 'r'), t, 0, 1});
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

TEST_F(MemoryProfileFile, WritesTheLibrarysBytesWhenTheFrontIsMispredicted) {
  struct Case {
    const char* name;
    MemoryProfile profile;
  };
  // Carrying the first 40 tiles on over 1000 would suggest about 1000 MiB where there are some 40.
  // Carrying 33 tiles on over 34 would suggest about 34 MiB where there are some 73. The two cases
  // are wrong in opposite directions.
  const Case cases[] = {
      {"heavy first tiles, then light ones", uneven_profile(1000, 40, 1 << 20, 3)},
      {"light first tiles, then a heavy one", uneven_profile(34, 33, 1 << 20, 40 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.profile.write(path("profile")).has_value());
    EXPECT_TRUE(same_bytes(read_file(path("profile")), built_by_the_library(c.profile)));
    EXPECT_EQ(entries(), std::vector<std::string>{"profile"});
  }
}

// `tiles` tiles of one region each, named with `name_bytes(t)` bytes on tile t.
template <class NameBytes>
MemoryProfile named_profile(std::size_t tiles, NameBytes&& name_bytes) {
  // The name makes up nearly all of a large tile, so name_bytes sets how the message's size is
  // spread over the tiles. Each region also has its tile's index as tensor, so tiles in the wrong
  // order would change the bytes.
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  for (std::size_t t = 0; t < tiles; ++t) {
    TileMemory tile{static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(t), {}};
    tile.regions.push_back(
        MemoryRegion{0x4C000, 8, "home", std::string(name_bytes(t), 'r'), t, 0, 1});
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

// The stream keeps a reference to the profile and copies no tile, so the profile must outlive it.
TileStream stream_of_whole(const MemoryProfile& profile) {
  return {profile.memory_base, profile.memory_size, profile.tiles.size(),
          [&profile](std::size_t i) -> const TileMemory& { return profile.tiles[i]; }};
}

// Limits for profiles of a megabyte or two, as the defaults are for those of gigabytes.
constexpr internal::TailLimits kSmallLimits{.predict_after_bytes = std::size_t{32} << 10,
                                            .hold_at_most_bytes = std::size_t{1} << 20};

TEST_F(MemoryProfileFile, AFrontUnlikeTheRestCostsNoMoreThanTheBytesHeld) {
  struct Case {
    const char* name;
    MemoryProfile profile;
  };
  // In the second case, 30 names of 16000 bytes and 970 of 1000 make about 1.45 MB, while 1000
  // tiles like the first would make 16 MB.
  const Case cases[] = {
      {"every tile alike", named_profile(1000, [](std::size_t) { return 1000; })},
      // Told from the first tiles alone, the words would be ten times what they are.
      {"the first 30 tiles heavier",
       named_profile(1000, [](std::size_t t) { return t < 30 ? 16000 : 1000; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that no figure carries over from the case before.
    internal::TailStats stats;
    ASSERT_TRUE(internal::write(stream_of_whole(c.profile), path("profile"), kSmallLimits, stats));
    EXPECT_TRUE(same_bytes(read_file(path("profile")), built_by_the_library(c.profile)));
    EXPECT_LE(stats.moved_bytes, kSmallLimits.hold_at_most_bytes);
    // Placed before the last tile, and so written as the tiles came.
    EXPECT_GT(stats.placed_after_tiles, 0u);
    // The margin is larger than the heaviest tile here, whose name has 16000 bytes, so the peak
    // may pass the limit by one such tile but not by two.
    EXPECT_LT(stats.held_peak_bytes, kSmallLimits.hold_at_most_bytes + 20000);
  }
}

TEST_F(MemoryProfileFile, AHeavyLastTileMovesTheWordsPlacedBeforeIt) {
  // Placed early from light tiles; the last two then need more segments than they foretold.
  const MemoryProfile profile = named_profile(1000, [](std::size_t t) -> std::size_t {
    // Tile 998 gets 4 << 20 bytes, or 4 MiB, and tile 999 gets 4 << 21, or 8 MiB. The shift is
    // evaluated only from t = 998 on, so it stays at 20 or more.
    return t < 998 ? 1000 : std::size_t{4} << (20 + t - 998);
  });
  internal::TailStats stats;
  ASSERT_TRUE(internal::write(stream_of_whole(profile), path("profile"), kSmallLimits, stats));
  // These two checks prove that words were placed early and then moved. Without them the byte
  // comparison could pass on a run that never took that path.
  EXPECT_GT(stats.placed_after_tiles, 0u);
  EXPECT_GT(stats.moved_bytes, 0u);
  EXPECT_TRUE(same_bytes(read_file(path("profile")), built_by_the_library(profile)));
  EXPECT_EQ(entries(), std::vector<std::string>{"profile"});
}

// A regular file is written without the scratch file; anything else needs it.
TEST_F(MemoryProfileFile, WithoutRoomForTheScratchFileOnlyARegularFileIsWritten) {
  const MemoryProfile profile = random_profile(1472, 40, 60, 6);
  const char* saved = std::getenv("TMPDIR");
  // setenv may invalidate the string that getenv returned, so the value is copied first.
  // Afterwards the old pointer is only compared with null, to tell an unset variable from an empty
  // one.
  const std::string kept = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("TMPDIR", path("missing").c_str(), 1), 0);
  const auto regular = profile.write(path("profile"));
  // /dev/null accepts any bytes but is not a regular file, so the scratch file is the only thing
  // that can fail here.
  const auto device = profile.write("/dev/null");
  // Put back before the checks, because a failing ASSERT returns from the test at once and would
  // leave TMPDIR changed for later tests.
  if (saved != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(regular.has_value()) << regular.error().message();
  EXPECT_TRUE(same_bytes(read_file(path("profile")), built_by_the_library(profile)));
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind(), PackageError::Kind::Io);
  EXPECT_NE(device.error().message().find("cannot create memory profile scratch file"),
            std::string::npos)
      << device.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{"profile"});
}

// Into what is written in order, the words behind the front wait in the scratch file, which is
// made before anything goes out: the reader gets the whole profile or nothing.
TEST_F(MemoryProfileFile, APipeGetsTheWholeProfileOrNothing) {
  // Its words behind the front are held in memory, not yet in the scratch file, when the
  // front is ready to go out.
  const MemoryProfile profile = random_profile(300, 30, 40, 7);
  const std::vector<std::uint8_t> whole = built_by_the_library(profile);
  // Exit status by which the child says that it could not set up the refusal, so the parent does
  // not take this for a failed write.
  constexpr int kNoFilter = 77;
  struct Case {
    const char* name;
    std::string tmpdir;
    bool unnamed_refused;
    std::string error;  // none when written
  };
  // In the second case TMPDIR is the test's own directory, so a named scratch file left there
  // would show up in the entries() check after the loop.
  const Case cases[] = {
      {"TMPDIR empty, which means /tmp", "", false, ""},
      {"unnamed files refused", directory_.string(), true, ""},
      {"TMPDIR a missing directory", path("missing").string(), false,
       "I/O error: cannot create memory profile scratch file: No such file or directory (os "
       "error 2)"},
  };
  bool filtered = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child keeps its TMPDIR and the refusal of unnamed files to itself, so neither reaches
    // the next case or a later test.
    const auto run = testing::run_child([&](int pipe) -> std::string {
      ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
      if (c.unnamed_refused && !testing::refuse_unnamed_files()) ::_exit(kNoFilter);
      // Opening the pipe through /dev/fd uses the ordinary call by path on something that is not a
      // regular file and can't be rewritten once bytes have gone out.
      const auto written = profile.write("/dev/fd/" + std::to_string(pipe));
      return written ? std::string() : written.error().message();
    });
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNoFilter) {
      filtered = false;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.report, c.error);
    // After an error the pipe must have received no bytes at all, not the start of a message.
    EXPECT_TRUE(same_bytes({run.output.begin(), run.output.end()},
                           c.error.empty() ? whole : std::vector<std::uint8_t>{}));
  }
  // The named scratch file was gone as soon as it was made.
  EXPECT_TRUE(entries().empty());
  // Skipped only here, after the loop, so that the other cases have still been run and checked.
  if (!filtered) GTEST_SKIP() << "unnamed files refused: the system filters no system calls here";
}

TEST_F(MemoryProfileFile, AFailedWriteInTheMiddleLeavesNoFile) {
  const MemoryProfile profile = random_profile(1472, 40, 60, 5);
  // Makes sure that the message is larger than the limit set below; a smaller one would be written
  // without an error and test nothing.
  ASSERT_GT(built_by_the_library(profile).size(), 256u * 1024);
  // Past the size limit a write fails with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged process
  // could not raise it again and the soft limit has to go back up afterwards.
  limit = {256 * 1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto failed = profile.write(path("profile"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  // The limit and the signal action are already restored, so a failing check can return from here
  // without affecting later tests.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), PackageError::Kind::Capnp);
  EXPECT_NE(failed.error().message().find("File too large"), std::string::npos)
      << failed.error().message();
  // The first 256 KiB could still be written, so an empty directory means that the writer removed
  // its unfinished file.
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace nuv_package::memory_profile
