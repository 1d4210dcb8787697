/*
 * Runs an external program to its end with posix_spawn and waitpid, and turns the wait status into
 * an exit code or a signal. Failures on the way come back as an IoError carrying the error number
 * and the program's name. Control goes in one line: build the argument vector, describe the
 * child's standard output, flush this process's buffers, spawn, wait, decode. An OutputFile owns
 * the descriptor the child may write to, and Command only borrows it for the call.
 */
#include "platform/subprocess.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.hpp"

extern char** environ;

namespace nuv_platform {

std::string ExitStatus::to_string() const {
  if (kind == Kind::Exited) return fmt::format("exit status: {}", code);
  // Gives the name without its "SIG" prefix, and null for a number it has no name for; then only
  // the number is printed.
  const char* name = sigabbrev_np(code);
  std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", code, name)
                                     : fmt::format("signal: {}", code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path) {
  // O_CLOEXEC keeps this descriptor out of spawned programs; a child gets it only through the dup2
  // in Command::status.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  return OutputFile(fd);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// posix_spawn's file actions, destroyed on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  // Set only after a successful init, since destroying uninitialized actions is undefined.
  bool live = false;
  ~SpawnActions() {
    if (live) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::expected<ExitStatus, IoError> Command::status() const {
  const std::string program_text = program.string();
  std::vector<std::string> argv_storage;
  argv_storage.reserve(arguments.size() + 1);
  argv_storage.push_back(program_text);
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  // Pointers are taken once argv_storage is full: a reallocation would move short strings and
  // leave these dangling.
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  if (int error = posix_spawn_file_actions_init(&actions.actions); error != 0) {
    return std::unexpected(IoError::from_errno(error, program_text));
  }
  actions.live = true;
  if (stdout_file != nullptr) {
    // dup2 onto descriptor 1 clears close-on-exec for the child's copy only.
    if (int error = posix_spawn_file_actions_adddup2(&actions.actions, stdout_file->fd(), 1);
        error != 0) {
      return std::unexpected(IoError::from_errno(error, program_text));
    }
  }

  // Text still buffered here would otherwise come out after the child's own output.
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);

  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec as its own result, so a missing program is an
  // error here rather than a child that exits 127.
  const bool search = program_text.find('/') == std::string::npos;
  const int error = search ? posix_spawnp(&pid, program_text.c_str(), &actions.actions, nullptr,
                                          argv.data(), environ)
                           : posix_spawn(&pid, program_text.c_str(), &actions.actions, nullptr,
                                         argv.data(), environ);
  if (error != 0) return std::unexpected(IoError::from_errno(error, program_text));

  int wait_status = 0;
  // A signal handler can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(
          IoError::from_errno(errno, fmt::format("waiting for {}", program_text)));
    }
  }
  if (WIFEXITED(wait_status)) {
    return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(wait_status), false};
  }
  if (WIFSIGNALED(wait_status)) {
    return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(wait_status),
                      static_cast<bool>(WCOREDUMP(wait_status))};
  }
  return std::unexpected(IoError::other(fmt::format("{} ended in an unknown state", program_text)));
}

}  // namespace nuv_platform
