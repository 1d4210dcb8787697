#pragma once
// Running an external program to its end.
//
// The child shares this process's standard input and error; its standard output is either
// shared too or sent into a file the caller opened. A program that cannot be started at all
// (missing, not executable) is an I/O error of the spawn itself, never a child that exits 127.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace nuv_platform {

// How a child process ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;  // exit code when Exited, signal number when Signaled
  bool core_dumped = false;

  bool success() const { return kind == Kind::Exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A file open for writing, closed when it goes: `create` creates or truncates one by name.
class OutputFile {
 public:
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& path);
  // Takes over `fd`, a descriptor of a file opened elsewhere (-1: none).
  static OutputFile adopt(int fd) { return OutputFile(fd); }
  OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who then closes it (and can check that close); the file
  // object is left empty.
  int release() { return std::exchange(fd_, -1); }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct Command {
  // A path; a bare name without '/' is looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  // Where standard output goes; shared with this process when null. Not owned.
  const OutputFile* stdout_file = nullptr;

  // Starts the program and waits for it. Flushes the logger first, so that log lines and the
  // child's output appear in order on a shared stream.
  std::expected<ExitStatus, IoError> status() const;
};

}  // namespace nuv_platform
