// Whole-file replacement: failures after the contents were handed over are reported, not lost.

#include "nuv_package/file_output.hpp"

#include "nuv_package/byte_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "support.hpp"

namespace nuv_package::detail {
namespace {

class FileOutput : public nuv_package::testing::ScratchDirectory {};

std::expected<void, PackageError> write_text(int fd, std::string_view text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(PackageError::invalid("short write"));
  }
  return {};
}

TEST_F(FileOutput, ReplacesARegularFileWhole) {
  const auto target = path("out.bin");
  for (std::string_view text : {"first contents", "second"}) {
    const auto result = write_file(target, [&](int fd, const std::filesystem::path& shown) {
      EXPECT_EQ(shown, target);
      return write_text(fd, text);
    });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto bytes = nuv_package::testing::read_file(target);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});
}

TEST_F(FileOutput, ByteFilesAreReplacedWholeToo) {
  const auto target = path("input.bin");
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF};
  for (std::size_t size : {bytes.size(), std::size_t{1}}) {
    const auto written = write_byte_file(target, std::span(bytes).first(size));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(nuv_package::testing::read_file(target),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"input.bin"});
  const auto missing = write_byte_file(path("missing/input.bin"), bytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
  EXPECT_EQ(entries(), std::vector<std::string>{"input.bin"});
}

TEST_F(FileOutput, WriterFailureRemovesTheTemporaryFile) {
  const auto result = write_file(path("out.bin"), [](int fd, const std::filesystem::path&) {
    EXPECT_TRUE(write_text(fd, "partial").has_value());
    return std::expected<void, PackageError>(std::unexpected(PackageError::invalid("stopped")));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid package: stopped");
  EXPECT_TRUE(entries().empty());
}

// A descriptor that is already unusable once the contents are written stands in for storage
// that reports its error only when the file is flushed or closed.
TEST_F(FileOutput, FailureToFlushOrCloseIsReported) {
  const auto lose_descriptor = [](int fd, const std::filesystem::path&) {
    ::close(fd);
    return std::expected<void, PackageError>();
  };
  const auto regular = write_file(path("out.bin"), lose_descriptor);
  ASSERT_FALSE(regular.has_value());
  EXPECT_EQ(regular.error().kind(), PackageError::Kind::Io);
  EXPECT_EQ(regular.error().message(), "I/O error: cannot flush " + path("out.bin").string() +
                                           ": Bad file descriptor (os error 9)");
  EXPECT_TRUE(entries().empty());

  const auto device = write_file("/dev/null", lose_descriptor);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(),
            "I/O error: cannot close /dev/null: Bad file descriptor (os error 9)");

  auto opened = nuv_platform::OutputFile::create(path("opened.bin"));
  ASSERT_TRUE(opened.has_value());
  const auto handed_over = write_open_file(std::move(*opened), "package file", lose_descriptor);
  ASSERT_FALSE(handed_over.has_value());
  EXPECT_EQ(handed_over.error().kind(), PackageError::Kind::Io);
  EXPECT_EQ(handed_over.error().message(),
            "I/O error: cannot close package file: Bad file descriptor (os error 9)");
}

TEST_F(FileOutput, OpenFileWriterReportsTheWritersOwnFailureFirst) {
  auto opened = nuv_platform::OutputFile::create(path("opened.bin"));
  ASSERT_TRUE(opened.has_value());
  const int fd = opened->fd();
  const auto result = write_open_file(
      std::move(*opened), "package file", [](int descriptor, const std::filesystem::path& shown) {
        EXPECT_EQ(shown, "package file");
        EXPECT_TRUE(write_text(descriptor, "partial").has_value());
        ::close(descriptor);  // the close fails too
        return std::expected<void, PackageError>(std::unexpected(PackageError::invalid("stopped")));
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid package: stopped");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // Unlike a path, a file the caller opened keeps what was written before the failure.
  const auto bytes = nuv_package::testing::read_file(path("opened.bin"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "partial");

  // A file object whose descriptor went elsewhere is refused without writing anything.
  auto emptied = nuv_platform::OutputFile::create(path("moved.bin"));
  ASSERT_TRUE(emptied.has_value());
  const nuv_platform::OutputFile owner = std::move(*emptied);
  const auto moved_from =
      write_open_file(std::move(*emptied), "package file", [](int, const std::filesystem::path&) {
        ADD_FAILURE() << "a moved-from file was written";
        return std::expected<void, PackageError>();
      });
  ASSERT_FALSE(moved_from.has_value());
  EXPECT_EQ(moved_from.error().message(),
            "I/O error: cannot write package file: Bad file descriptor (os error 9)");
}

TEST(CapnpBoundary, LibraryExceptionsBecomeCapnpErrors) {
  const auto failed = capnp_boundary(
      []() -> std::expected<void, PackageError> { KJ_FAIL_REQUIRE("list is too long"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(failed.error().cause()->get<CapnpError>()->kind, "failed");
  EXPECT_NE(failed.error().message().find("list is too long"), std::string::npos);

  const auto standard = capnp_boundary(
      []() -> std::expected<int, PackageError> { throw std::length_error("vector too long"); });
  ASSERT_FALSE(standard.has_value());
  EXPECT_EQ(standard.error().message(), "Cap'n Proto error: vector too long");
}

}  // namespace
}  // namespace nuv_package::detail
