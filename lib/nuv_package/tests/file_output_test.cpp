// Whole-file replacement: failures after the contents were handed over are reported, not lost,
// a run that dies leaves nothing behind, and what is not a regular file is written in place.

#include "nuv_package/file_output.hpp"

#include "nuv_package/byte_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "nuv_package/memory_profile.hpp"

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

std::string text_of(const std::filesystem::path& file) {
  const auto bytes = nuv_package::testing::read_file(file);
  return {bytes.begin(), bytes.end()};
}

// Each place the profile may be sent other than a regular file by its name, as a process meets
// it: the child writes a log line to `log`, the profile to `path`, another log line, and exits;
// what arrived must be the log lines around the bytes a regular file gets. Every output stays far
// below a pipe's capacity, so the child never waits for the reader.
TEST_F(FileOutput, WhatIsNotARegularFileIsWrittenInPlace) {
  // Larger than the message's first segment, so that its words do not all go out in order.
  memory_profile::MemoryProfile profile{
      .memory_base = 0x4C000, .memory_size = 0x9C000, .tiles = {}};
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    profile.tiles.push_back({tile, static_cast<std::uint16_t>(tile + 3), {}});
    for (std::uint32_t region = 0; region < 40; ++region) {
      profile.tiles.back().regions.push_back({0x4C000 + region * 0x100, 0x100, "home",
                                              "tensor " + std::to_string(region), region, 0, 9});
    }
  }
  ASSERT_TRUE(profile.write(path("regular")).has_value());
  const std::string regular = text_of(path("regular"));
  ASSERT_GT(regular.size(), capnp::SUGGESTED_FIRST_SEGMENT_WORDS * sizeof(capnp::word));
  const std::string before = "log line before the profile\n";
  const std::string after = "log line after it\n";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  struct Output {
    std::string name;
    std::string path;            // where the profile is written
    int stdout_from;             // the child's standard output, if it changes
    int log;                     // where the child's log lines go, if anywhere
    int read_end;                // a pipe or FIFO that the parent reads once the child is done
    std::filesystem::path file;  // a file that the parent reads then
    std::string expected;
  };
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Read once the writer is done, holding everything it wrote: the read ends where that does.
  ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
  const int fifo = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const auto open_log = [&](const char* name, int flags) {
    const int fd = ::open(path(name).c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return fd;
  };
  // As the shell's `>`, `<>` and `>>` open them; the last holds a line already.
  const int redirected = open_log("run.log", O_WRONLY | O_TRUNC);
  const int read_write = open_log("read-write.log", O_RDWR | O_TRUNC);
  const int appending = open_log("appending.log", O_RDWR | O_APPEND);
  const std::string earlier = "an earlier run\n";
  ASSERT_EQ(::write(appending, earlier.data(), earlier.size()), ssize_t(earlier.size()));
  const std::string logged = before + regular + after;
  // A file another process reads: it must read the new contents, not keep a file gone from
  // the directory.
  std::ofstream(path("held-open")) << "an older profile";
  const int held_open = ::open(path("held-open").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_open, 0);
  const std::vector<Output> outputs = {
      {"standard output into a pipe", "/dev/stdout", pipe_ends[1], 1, pipe_ends[0], {}, logged},
      {"standard output into a regular file", "/dev/stdout", redirected, 1, -1, path("run.log"),
       logged},
      {"/dev/fd/N open for reading and writing", "/dev/fd/" + std::to_string(read_write), -1,
       read_write, -1, path("read-write.log"), logged},
      {"/proc/self/fd/N appending", "/proc/self/fd/" + std::to_string(appending), -1, appending, -1,
       path("appending.log"), earlier + logged},
      {"a FIFO", path("fifo").string(), -1, -1, fifo, {}, regular},
      // The child writes through its parent's descriptors, which are no descriptors of its own.
      {"another process's /proc/<pid>/fd/N of a pipe",
       fmt::format("/proc/{}/fd/{}", ::getpid(), pipe_ends[1]),
       -1,
       -1,
       pipe_ends[0],
       {},
       regular},
      {"another process's /proc/<pid>/fd/N of a regular file",
       fmt::format("/proc/{}/fd/{}", ::getpid(), held_open),
       -1,
       -1,
       held_open,
       {},
       regular},
  };
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.name);
    const int status = testing::run_child([&](int) -> std::string {
                         if (output.stdout_from >= 0 && ::dup2(output.stdout_from, 1) != 1)
                           ::_exit(2);
                         const auto log = [&](const std::string& line) {
                           if (output.log >= 0 && ::write(output.log, line.data(), line.size()) !=
                                                      ssize_t(line.size()))
                             ::_exit(3);
                         };
                         log(before);
                         const auto written = profile.write(output.path);
                         if (!written) {
                           std::fprintf(stderr, "%s\n", written.error().message().c_str());
                           ::_exit(1);
                         }
                         log(after);
                         return {};
                       }).status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string arrived =
        output.read_end >= 0 ? testing::read_all(output.read_end) : text_of(output.file);
    EXPECT_EQ(arrived, output.expected);
  }
  for (int fd : {pipe_ends[0], pipe_ends[1], fifo, redirected, read_write, appending, held_open}) {
    ::close(fd);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"appending.log", "fifo", "held-open",
                                                 "read-write.log", "regular", "run.log"}));
}

// A run killed while writing, new file or replacement, leaves the directory as it was.
TEST_F(FileOutput, ARunThatDiesWhileWritingLeavesNothingBehind) {
  const int unnamed = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed < 0) GTEST_SKIP() << "this file system has no unnamed files";
  ::close(unnamed);
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacing a file" : "a new file");
    if (exists) {
      ASSERT_TRUE(write_byte_file(path("out.bin"), std::vector<std::uint8_t>{7}).has_value());
    }
    const auto before = entries();
    const int status =
        testing::run_child([&](int) -> std::string {
          (void)write_file(path("out.bin"), [](int fd, const std::filesystem::path&) {
            if (!write_text(fd, "partial")) ::_exit(1);
            ::raise(SIGKILL);
            return std::expected<void, PackageError>();
          });
          return {};
        }).status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(entries(), before);
    if (exists) {
      EXPECT_EQ(nuv_package::testing::read_file(path("out.bin")), std::vector<std::uint8_t>{7});
    }
  }
}

// A name as lstat shows it, with the file's contents or the link's text.
struct FileState {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  nlink_t links = 0;
  std::string contents;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& state, std::ostream* out) {
  *out << fmt::format("mode {:o}, owner {}:{}, {} links, \"{}\"", state.mode, state.owner,
                      state.group, state.links, state.contents);
}

FileState state_of(const std::filesystem::path& name) {
  struct stat status {};
  if (::lstat(name.c_str(), &status) != 0) return {};
  return {status.st_mode, status.st_uid, status.st_gid, status.st_nlink,
          S_ISLNK(status.st_mode) ? std::filesystem::read_symlink(name).string() : text_of(name)};
}

// Who the permission cases run as where the tests run as root.
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

// The child's ways of saying that it could not set up its case.
constexpr int kNoFilter = 77;
constexpr int kOutOfReach = 78;
constexpr int kNoDrop = 79;

// Each existing output is replaced keeping what truncating it would keep, and what truncation
// refuses is refused, whether the new file is unnamed on its way or named.
TEST_F(FileOutput, ReplacingAnOutputKeepsWhatTruncationKeeps) {
  const std::string written = "the new contents";
  // Longer than the new contents, so that what is not truncated shows.
  const std::string old = "the old contents, longer than the new";
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kUnprivilegedUser : ::getuid();
  const gid_t group = root ? kUnprivilegedGroup : ::getgid();
  std::filesystem::permissions(directory_, std::filesystem::perms(0755));

  const auto make_file = [&](const std::filesystem::path& name, mode_t mode,
                             std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt) {
    std::ofstream(name, std::ios::binary) << old;
    if (owner) {
      EXPECT_EQ(::chown(name.c_str(), owner->first, owner->second), 0);
    }
    EXPECT_EQ(::chmod(name.c_str(), mode), 0);
  };
  struct Case {
    std::string name;
    bool unprivileged;  // written by a user without privileges
    bool needs_root;    // to set up, or to write
    // Makes the files in `dir`, the writer's directory; the name written, then the others seen.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& dir)> make;
    std::string refusal;  // the system's reason; none when written
  };
  const std::vector<Case> cases = {
      {"a 0600 file", false, false,
       [&](const auto& dir) {
         make_file(dir / "out", 0600);
         return std::vector{dir / "out"};
       },
       ""},
      {"a 0640 file of another user and group", false, true,
       [&](const auto& dir) {
         make_file(dir / "out", 0640, std::pair{kUnprivilegedUser, kUnprivilegedGroup});
         return std::vector{dir / "out"};
       },
       ""},
      // A change of owner clears the set-group-id bit.
      {"a set-group-id 02750 file of another user and group", false, true,
       [&](const auto& dir) {
         make_file(dir / "out", 02750, std::pair{kUnprivilegedUser, kUnprivilegedGroup});
         return std::vector{dir / "out"};
       },
       ""},
      {"a 0444 file of the writer's own", true, false,
       [&](const auto& dir) {
         make_file(dir / "out", 0444, std::pair{user, group});
         return std::vector{dir / "out"};
       },
       "Permission denied (os error 13)"},
      {"a writable file in a directory the writer cannot write", true, false,
       [&](const auto& dir) {
         std::filesystem::create_directory(dir / "locked");
         make_file(dir / "locked" / "out", 0644, std::pair{user, group});
         std::filesystem::permissions(dir / "locked", std::filesystem::perms(0555));
         return std::vector{dir / "locked" / "out"};
       },
       ""},
      {"a 0666 file of another user", true, true,
       [&](const auto& dir) {
         make_file(dir / "out", 0666, std::pair<uid_t, gid_t>{0, 0});
         return std::vector{dir / "out"};
       },
       ""},
      {"a file with a second hard link", false, false,
       [&](const auto& dir) {
         make_file(dir / "out", 0644);
         std::filesystem::create_hard_link(dir / "out", dir / "second name");
         return std::vector{dir / "out", dir / "second name"};
       },
       ""},
      {"a name in a symbolic link loop", false, false,
       [&](const auto& dir) {
         std::filesystem::create_symlink("loop-b", dir / "loop-a");
         std::filesystem::create_symlink("loop-a", dir / "loop-b");
         return std::vector{dir / "loop-a", dir / "loop-b"};
       },
       "Too many levels of symbolic links (os error 40)"},
  };

  std::set<std::string> not_run;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "through an unnamed file" : "through a named file");
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const Case& c = cases[index];
      SCOPED_TRACE(c.name);
      if (c.needs_root && !root) {
        not_run.insert(c.name + ": only root gives a file to another user");
        continue;
      }
      const auto dir = path(fmt::format("{}-{}", unnamed ? "unnamed" : "named", index));
      std::filesystem::create_directory(dir);
      if (c.unprivileged) {
        ASSERT_EQ(::chown(dir.c_str(), user, group), 0);
      }
      const std::vector<std::filesystem::path> names = c.make(dir);
      std::vector<FileState> expected;
      for (const auto& name : names) {
        FileState state = state_of(name);
        if (c.refusal.empty() && S_ISREG(state.mode)) state.contents = written;
        expected.push_back(state);
      }
      const auto everything = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
          found.push_back(entry.path().string());
        }
        std::ranges::sort(found);
        return found;
      };
      const auto before = everything();

      const auto run = testing::run_child([&](int) -> std::string {
        if (!unnamed && !testing::refuse_unnamed_files()) ::_exit(kNoFilter);
        if (c.unprivileged && root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)) {
          ::_exit(kNoDrop);
        }
        if (::access(dir.c_str(), W_OK | X_OK) != 0) ::_exit(kOutOfReach);
        const auto result = write_byte_file(
            names.front(),
            std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
        return result ? std::string() : result.error().message();
      });
      const int ended = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
      if (ended == kNoFilter) {
        not_run.insert("named files: the system filters no system calls here");
        continue;
      }
      if (ended == kOutOfReach) {
        not_run.insert(c.name + ": the test directory is out of an unprivileged user's reach");
        continue;
      }
      EXPECT_EQ(ended, 0) << run.status;
      EXPECT_EQ(run.report, c.refusal.empty() ? ""
                                              : "I/O error: cannot open " + names.front().string() +
                                                    ": " + c.refusal);
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(state_of(names[i]), expected[i]) << names[i];
      }
      EXPECT_EQ(everything(), before);
      std::error_code unlocked;  // for the directory that cannot be written, where there is one
      std::filesystem::permissions(dir / "locked", std::filesystem::perms(0755), unlocked);
    }
  }
  if (!not_run.empty()) {
    std::string reasons;
    for (const std::string& reason : not_run) reasons += "\n  " + reason;
    GTEST_SKIP() << "not run:" << reasons;
  }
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
