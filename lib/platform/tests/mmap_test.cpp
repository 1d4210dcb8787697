/*
 * Checks read-only access to whole files through a mapping: the bytes and size match what was
 * written, a move leaves the source empty, and an empty file is a success with no bytes. Failures
 * carry the path and the system's own error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mmap.hpp"

namespace nuv_platform {
namespace {

// The process id keeps runs at the same time apart. Only the directory is created, so the returned
// path names no file until a test makes one.
std::filesystem::path scratch(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("nuv-mmap-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(MappedFile, MapsTheWholeFile) {
  const auto path = scratch("content");
  // The length 11 keeps the NUL in the middle, and the temporary stream closes at the end of the
  // statement, before the file is opened.
  std::ofstream(path, std::ios::binary) << std::string("hello\0world", 11);
  auto file = MappedFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().text;
  ASSERT_EQ(file->size(), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->bytes().data()), 11),
            std::string("hello\0world", 11));

  // Moving hands the mapping over; the moved-from file holds nothing.
  MappedFile moved = std::move(*file);
  EXPECT_EQ(moved.size(), 11u);
  EXPECT_EQ(file->size(), 0u);  // NOLINT(bugprone-use-after-move)
  std::filesystem::remove_all(path.parent_path());
}

TEST(MappedFile, EmptyFileGivesEmptyBytes) {
  const auto path = scratch("empty");
  // Creates a file of length zero, which the system call itself refuses to map.
  std::ofstream(path, std::ios::binary).flush();
  auto file = MappedFile::open(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->bytes().empty());
  std::filesystem::remove_all(path.parent_path());
}

TEST(MappedFile, FailuresNameThePathAndTheSystemError) {
  const auto missing = scratch("missing");
  auto file = MappedFile::open(missing);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text, missing.string() + ": No such file or directory (os error 2)");

  // The directory exists, since `scratch` made it, so this failure concerns its kind.
  auto directory = MappedFile::open(missing.parent_path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text,
            missing.parent_path().string() + ": Is a directory (os error 21)");

  // A named pipe without a writer is refused at once rather than waited on.
  const auto pipe = scratch("pipe");
  // Without the pipe the open would fail for a missing file instead.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto fifo = MappedFile::open(pipe);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text, pipe.string() + ": No such device (os error 19)");
  std::filesystem::remove_all(missing.parent_path());
}

}  // namespace
}  // namespace nuv_platform
