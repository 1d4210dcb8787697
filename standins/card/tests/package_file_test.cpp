// Reading a package back: every field as written, and a clear refusal of a file that is not one.
#include "card/package_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card/applications.hpp"

namespace nuv_card {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Two loadable tiles (their images compress) over a raw blob of 16 distinct bytes, bindings of
// every kind, a host exchange with a call, an entry point and a configuration write.
nuv_package::Application written_application() {
  const std::uint32_t tiles[] = {7, 3};
  nuv_package::Application app = loadable_application(tiles, 4096);
  app.compiler_version = "9.8.7";
  std::vector<std::uint8_t> distinct(16);
  // The factor 37 is odd, so the 16 values differ. They begin 0, 37, 74, 111, the bytes that the
  // test of refusals searches for in the file.
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<std::uint8_t>(i * 37);
  // The segment below refers to the blob by this index.
  const std::size_t raw = app.add_blob(distinct);
  app.tiles[0].segments.push_back({0x60000, 32, raw, 0, 16, 3});
  app.tiles[1].command_address = 0x5C000;
  // The sizes agree with the shapes: 2 * 8 elements of two bytes are 32, held as 16 on tile 3 and
  // 16 on tile 7.
  app.inputs = {{"x", "f16", {2, 8}, {{3, 0x61000, 0, 16}, {7, 0x61000, 16, 16}}}};
  app.outputs = {{"y", "f16", {8}, {{7, 0x62000, 0, 16}}},
                 {"runtime-completion", "u32", {1}, {{3, 0x5C000, 0, 4}}}};
  app.weights = {{"w", "f8-f143", {4}, {{3, 0x63000, 0, 4}}}};
  app.host_exchange = {5,      1,
                       8,      {{0, 4096}, {1, 4096}},
                       {1, 0}, {{"graph", 0, 2, {{0, 64, 0, 32}}, {{0, 128, 0, 16}}}}};
  app.entry_points = {{"graph", 0, 1}};
  app.device_config_writes = {{0x4100, 9}};
  return app;
}

// The process id keeps test processes that run at once apart. Tests in one process share the path,
// so only one Scratch may exist at a time: the first destroyed removes the directory.
struct Scratch {
  fs::path directory =
      fs::temp_directory_path() / ("nuv-card-package-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(directory); }
  ~Scratch() { fs::remove_all(directory); }
};

std::vector<char> bytes_of(const fs::path& path) {
  // Binary mode and stream buffer iterators keep the bytes as they are, white space included.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void store(const fs::path& path, const std::vector<char>& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the caller reads it.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CardPackageFile, ReadsBackEveryFieldOfAWrittenPackage) {
  const Scratch scratch;
  const nuv_package::Application app = written_application();
  const fs::path path = scratch.directory / "app.package";
  ASSERT_TRUE(app.write(path));

  const auto read = read_package(path);
  ASSERT_TRUE(read) << read.error();
  // The build digest covers every field and every blob's content.
  EXPECT_EQ(read->build_digest(), app.build_digest());
  // Asserted before the loop, which uses one count to index both lists.
  ASSERT_EQ(read->blobs.size(), app.blobs.size());
  for (std::size_t i = 0; i < app.blobs.size(); ++i)
    EXPECT_EQ(read->blobs[i].bytes, app.blobs[i].bytes);
  // Goes beyond the stored bytes: the image rebuilt from the package that was read must match as
  // well.
  EXPECT_EQ(read->tile_image(7).value(), app.tile_image(7).value());
}

// Writes one good package and derives the bad files from its bytes, so each differs from a
// readable one in a known way.
TEST(CardPackageFile, RefusesWhatIsNotAWholePackage) {
  const Scratch scratch;
  const fs::path good = scratch.directory / "good.package";
  ASSERT_TRUE(written_application().write(good));
  const std::vector<char> file = bytes_of(good);
  // The raw blob's 16 distinct bytes lie in the file as they are: change one.
  std::vector<char> blob_changed = file;
  const char first_raw[] = {0, 37, 74, 111};
  // The result is a view into blob_changed, so writing through it changes the copy and leaves
  // `file` intact for the other cases.
  const auto at = std::ranges::search(blob_changed, first_raw);
  ASSERT_FALSE(at.empty());
  // Turns 111 into 112. The length stays the same and the damage lies in the blob's content, so
  // the digest is what reveals it.
  at[3] = 112;

  const struct {
    std::string name;
    std::vector<char> bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "is not a whole message (0 bytes)"},
      {"cut", {file.begin(), file.begin() + 64}, ""},
      {"trailing",
       [&] {
         auto more = file;
         more.resize(more.size() + 8);
         return more;
       }(),
       "bytes follow the message"},
      {"changed blob", blob_changed, "blob 2 does not match its digest"},
  };
  for (const auto& c : cases) {
    const fs::path path = scratch.directory / c.name;
    store(path, c.bytes);
    const auto read = read_package(path);
    // Must stop the test on success, since the lines below read the error.
    ASSERT_FALSE(read) << c.name;
    // The message names the file at fault, whatever the reason for the refusal.
    EXPECT_THAT(read.error(), HasSubstr(path.string())) << c.name;
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.name;
  }
  // Nothing was stored under this name: a file that cannot be opened comes back as an error like
  // the others.
  const auto missing = read_package(scratch.directory / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("cannot read package"));
}

}  // namespace
}  // namespace nuv_card
