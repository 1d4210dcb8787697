#pragma once
// Fixtures shared by the package tests: a small valid application, scratch directories and
// child processes.

#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nuv_package/application.hpp"
#include "platform/random.hpp"

namespace nuv_package::testing {

inline std::vector<std::uint8_t> counting_bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// One tile with two segments over one 64-byte blob, an input, an output, two host pages with one
// call, and an entry point: every list of the model holds something except weights and writes.
inline Application small_application() {
  Application app;
  const std::size_t blob = app.add_blob(counting_bytes(64, 1));
  app.tiles.push_back(TileImage{
      .physical_tile = 2,
      .entry_point = 0x4C010,
      .command_address = 0,
      .diagnostic_address = 0x4C400,
      .segments = {Segment{0x4C010, 0x20, blob, 0, 0x10, 1},
                   Segment{0x4C100, 0x30, blob, 0x10, 0x30, 2}},
  });
  app.inputs.push_back(Binding{"x", "f16", {2, 8}, {RegionSlice{2, 0x4C200, 0, 32}}});
  app.outputs.push_back(Binding{"runtime-completion", "u32", {1}, {RegionSlice{2, 0x4C400, 0, 4}}});
  app.host_exchange = HostExchange{
      .startup_mark = 23,
      .command_page = 0,
      .command_offset = 8,
      .pages = {HostPage{0, 4096}, HostPage{1, 4096}},
      .attach_order = {1, 0},
      .calls = {HostCall{"graph", 0, 2, {HostSlice{1, 0, 0, 32}}, {HostSlice{1, 64, 0, 4}}}},
  };
  app.entry_points.push_back(EntryPoint{"graph", 0, 1});
  return app;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything `fd` gives until its end, or until it has nothing more now (non-blocking).
inline std::string read_all(int fd) {
  std::string bytes;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

// What a child process did: how it ended, as waitpid reports it; every byte it wrote to the pipe
// it was given; and the text its body returned.
struct ChildRun {
  int status = -1;
  std::string output;
  std::string report;
};

// Runs `body(fd)` in a child process, `fd` the write end of a pipe that is read while the child
// runs, so that it may write more than the pipe holds. The child ends with status 0 after the
// body, unless the body ends it otherwise.
template <class Body>
ChildRun run_child(Body&& body) {
  int output[2];
  int report[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(output[0]);
    ::close(report[0]);
    const std::string text = body(output[1]);
    ::close(output[1]);
    const bool reported = ::write(report[1], text.data(), text.size()) == ssize_t(text.size());
    ::_exit(reported ? 0 : 120);
  }
  ::close(output[1]);
  ::close(report[1]);
  ChildRun run;
  run.output = read_all(output[0]);
  run.report = read_all(report[0]);
  ::close(output[0]);
  ::close(report[0]);
  if (child < 0 || ::waitpid(child, &run.status, 0) != child) ADD_FAILURE() << "no child process";
  return run;
}

// Makes the system refuse unnamed files (O_TMPFILE) to this process from now on, in the way a
// file system without them does; for a child process, as it cannot be undone. False where the
// system filters no system calls.
inline bool refuse_unnamed_files() {
#ifdef SYS_open
  constexpr std::uint32_t kOpen = SYS_open;
#else
  constexpr std::uint32_t kOpen = 0xFFFFFFFF;  // matches no call
#endif
  constexpr auto kNumber = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
  const auto flags_of = [](int argument) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument);
  };
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpen, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_of(2)),  // openat's flags
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_of(1)),  // open's
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A whole message file read back with the standard reader, whatever its size; the file must
// hold exactly one message.
class MessageFile {
 public:
  explicit MessageFile(const std::vector<std::uint8_t>& file)
      : words_(kj::heapArray<capnp::word>(file.size() / sizeof(capnp::word))) {
    EXPECT_EQ(file.size() % sizeof(capnp::word), 0u);
    // An empty file (a write that went elsewhere) has no buffer to copy from.
    if (words_.size() != 0) {
      std::memcpy(words_.begin(), file.data(), words_.size() * sizeof(capnp::word));
    }
    capnp::ReaderOptions options;
    options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max() / 8;
    reader_.emplace(words_.asPtr(), options);
    EXPECT_EQ(reader_->getEnd(), words_.end()) << "bytes after the message";
  }
  template <class Root>
  typename Root::Reader root() {
    return reader_->getRoot<Root>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// A fresh directory per test, removed afterwards.
class ScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("nuv-package-test-" + std::to_string(nuv_platform::process_random_u64()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path path(const std::string& name) const { return directory_ / name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  std::filesystem::path directory_;
};

}  // namespace nuv_package::testing
