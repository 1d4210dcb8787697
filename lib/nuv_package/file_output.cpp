#include "nuv_package/file_output.hpp"

#include "nuv_package/byte_file.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace nuv_package::detail {

namespace fs = std::filesystem;
using nuv_platform::IoError;
using nuv_platform::OutputFile;

CapnpError capnp_error(const kj::Exception& exception) {
  return CapnpError{kj::str(exception.getType()).cStr(), exception.getDescription().cStr()};
}

namespace {

std::unexpected<PackageError> io_failure(int error_number, std::string context) {
  return std::unexpected(PackageError::io(IoError::from_errno(error_number, context)));
}

// The descriptor `path` names when it is one of this process's descriptor links (an entry of
// /proc/self/fd, reached as /dev/fd/N, /dev/stdout or any other way). Such an entry is a link
// whose text is no path to follow ("pipe:[N]", or a file the descriptor's offset belongs to), so
// it is recognised by its directory, resolved, rather than by its text.
std::optional<int> own_descriptor(const fs::path& path) {
  const std::string name = path.filename().string();
  int fd = -1;
  const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
  if (name.empty() || parsed != std::errc() || end != name.data() + name.size() || fd < 0) {
    return std::nullopt;
  }
  std::error_code unresolved;
  const fs::path directory = fs::weakly_canonical(path.parent_path(), unresolved);
  if (unresolved) return std::nullopt;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    std::error_code missing;
    if (directory == fs::weakly_canonical(own, missing) && !missing) return fd;
  }
  return std::nullopt;
}

// The directory `target` is (to be) in.
fs::path directory_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The system follows at most this many symbolic links in a path; one more is a loop to it.
constexpr int kMaxLinks = 40;

// Where a write to `path` lands: symbolic links are followed, also to a target that does not
// exist yet, so that a link stays a link, up to one of this process's descriptor links, which
// is where the write goes. A loop is followed no further than the system follows links, and the
// system refuses it when `path` is opened, before the target is used.
struct WriteTarget {
  fs::path path;
  std::optional<int> descriptor;
  // A link of /proc on the way (another process's descriptor, say) leads to an open file rather
  // than to a name: the name it shows need not be that file's, nor its only one.
  bool through_proc = false;
};

bool in_proc(const fs::path& link) {
  struct statfs file_system {};
  return ::statfs(directory_of(link).c_str(), &file_system) == 0 &&
         file_system.f_type == PROC_SUPER_MAGIC;
}

WriteTarget write_target(const fs::path& path) {
  WriteTarget target{path, std::nullopt};
  for (int links = 0;; ++links) {
    target.descriptor = own_descriptor(target.path);
    if (target.descriptor) return target;
    std::error_code not_a_link;
    const fs::path next = fs::read_symlink(target.path, not_a_link);
    if (not_a_link || links == kMaxLinks) return target;
    target.through_proc = target.through_proc || in_proc(target.path);
    target.path = next.is_absolute() ? next : target.path.parent_path() / next;
  }
}

// Writes `fd` and closes it; the close is checked even after a failed write, but the write's
// own failure is the one reported.
std::expected<void, PackageError> write_and_close(int fd, const fs::path& shown,
                                                  const ContentWriter& write_contents) {
  auto written = write_contents(fd, shown);
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (!written) return written;
  if (close_error != 0)
    return io_failure(close_error, fmt::format("cannot close {}", shown.string()));
  return {};
}

// Opening a descriptor link opens its file afresh: a regular file then starts at offset 0 and
// without the append mode, so a profile sent to /dev/stdout while standard output goes to a log
// file (`> run.log`) would overwrite the log lines written before it, and the next lines would
// overwrite it; and a socket cannot be opened at all. A copy of the descriptor shares its
// offset and mode, so the contents follow what the process wrote there and what it writes next
// follows them. Nothing is truncated: the file is the process's own, already open.
std::expected<void, PackageError> write_through_descriptor(int descriptor, const fs::path& shown,
                                                           const ContentWriter& write_contents) {
  // What the process printed through its buffered streams goes before the contents.
  nuv_platform::log::flush();
  const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io_failure(errno, fmt::format("cannot open {}", shown.string()));
  return write_and_close(fd, shown, write_contents);
}

// Truncates the regular file open as `file` and writes it, as opening it with truncation would:
// every name and every open descriptor of the file sees the new contents, and the file keeps its
// owner, group and mode. Read and write where the file lets this process read it, so that the
// writer can read back what it wrote.
std::expected<void, PackageError> write_over(OutputFile file, const fs::path& shown,
                                             const ContentWriter& write_contents) {
  const std::string reopened = fmt::format("/proc/self/fd/{}", file.fd());
  OutputFile readable = OutputFile::adopt(::open(reopened.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  OutputFile& chosen = readable.fd() >= 0 ? readable : file;
  if (::ftruncate(chosen.fd(), 0) != 0) {
    return io_failure(errno, fmt::format("cannot truncate {}", shown.string()));
  }
  return write_and_close(chosen.release(), shown, write_contents);
}

// A hidden name in `directory` made from `stem`, for a file on its way.
fs::path hidden_name(const fs::path& directory, std::string_view stem) {
  return directory / fmt::format(".{}.{:016x}.tmp", stem, nuv_platform::process_random_u64());
}

// Gives the unnamed file `fd` the name `name`; -1 with errno set on failure.
int link_unnamed(int fd, const fs::path& name) {
  // Through /proc any process may link its own unnamed file; the descriptor itself
  // (AT_EMPTY_PATH) serves only the privileged, and is the way left where /proc is missing.
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
}

// Writes the new file `temporary` from `target`'s directory, flushes it to disk and only then
// puts it at `target`; on failure it is removed.
std::expected<void, PackageError> write_into_place(NewFile temporary, const fs::path& target,
                                                   const ContentWriter& write_contents) {
  const int fd = temporary.file.fd();
  std::expected<void, PackageError> result = write_contents(fd, target);
  if (result && ::fsync(fd) != 0) {
    result = io_failure(errno, fmt::format("cannot flush {}", target.string()));
  }
  // The whole file gets a name only now. Where no file has `target` yet, that is the name;
  // otherwise a link cannot replace it, so the file is linked under a hidden name and renamed
  // over `target`. A run that dies between the two leaves that name behind: the window is two
  // system calls (and the close), against the whole write for a named temporary.
  std::optional<fs::path> named = std::move(temporary.name);
  if (result && !named) {
    int link_error = link_unnamed(fd, target) == 0 ? 0 : errno;
    if (link_error == 0) {
      named = target;
    } else if (link_error == EEXIST) {
      fs::path hidden = hidden_name(directory_of(target), target.filename().string());
      link_error = link_unnamed(fd, hidden) == 0 ? 0 : errno;
      if (link_error == 0) named = std::move(hidden);
    }
    if (link_error != 0) {
      result = io_failure(link_error, fmt::format("cannot replace {}", target.string()));
    }
  }
  // A delayed write error may only show when the file is closed.
  if (::close(temporary.file.release()) != 0 && result) {
    result = io_failure(errno, fmt::format("cannot close {}", target.string()));
  }
  if (result && named && *named != target && ::rename(named->c_str(), target.c_str()) != 0) {
    result = io_failure(errno, fmt::format("cannot replace {}", target.string()));
  }
  if (!result && named) ::unlink(named->c_str());
  return result;
}

// A path that names nothing yet gets a new file, as creating it would make it.
std::expected<void, PackageError> create(const fs::path& target,
                                         const ContentWriter& write_contents) {
  auto temporary = create_new_file(directory_of(target), target.filename().string(), 0666);
  if (!temporary) {
    return io_failure(temporary.error(), fmt::format("cannot create {}", target.string()));
  }
  return write_into_place(std::move(*temporary), target, write_contents);
}

// Gives the new file `fd` what truncating `old` would have kept: its owner and group, then (a
// change of owner may clear the set-id bits) its mode. False where the system refuses any of it.
bool take_over_attributes(int fd, const struct stat& old) {
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) return false;
  constexpr auto kSameOwner = static_cast<uid_t>(-1);
  constexpr auto kSameGroup = static_cast<gid_t>(-1);
  const uid_t owner = fresh.st_uid == old.st_uid ? kSameOwner : old.st_uid;
  const gid_t group = fresh.st_gid == old.st_gid ? kSameGroup : old.st_gid;
  if ((owner != kSameOwner || group != kSameGroup) && ::fchown(fd, owner, group) != 0) {
    return false;
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// The regular file open as `file` (`old`), reached through `destination`, gets its new contents:
// a new file stands in for it where that keeps all that truncation keeps, else it is written
// over.
std::expected<void, PackageError> replace(OutputFile file, const struct stat& old,
                                          const WriteTarget& destination, const fs::path& path,
                                          const ContentWriter& write_contents) {
  const fs::path& target = destination.path;
  // Other names, and the descriptors that /proc links lead to, would keep the old file.
  struct stat named {};
  const bool only_name = !destination.through_proc && old.st_nlink == 1 &&
                         ::lstat(target.c_str(), &named) == 0 && named.st_dev == old.st_dev &&
                         named.st_ino == old.st_ino;
  if (!only_name) {
    return write_over(std::move(file), destination.through_proc ? path : target, write_contents);
  }
  // Private until it has the old file's mode: whoever opened it before would keep reading.
  auto temporary = create_new_file(directory_of(target), target.filename().string(), 0600);
  if (!temporary) {
    // A directory that takes no new file still lets its files be written.
    const int error = temporary.error();
    if (error == EACCES || error == EPERM || error == EROFS) {
      return write_over(std::move(file), target, write_contents);
    }
    return io_failure(error, fmt::format("cannot create {}", target.string()));
  }
  if (!take_over_attributes(temporary->file.fd(), old)) {
    if (temporary->name) ::unlink(temporary->name->c_str());
    return write_over(std::move(file), target, write_contents);
  }
  return write_into_place(std::move(*temporary), target, write_contents);
}

}  // namespace

std::expected<NewFile, int> create_new_file(const fs::path& directory, std::string_view stem,
                                            mode_t mode) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return NewFile{OutputFile::adopt(fd), std::nullopt};
  // The file systems without unnamed files refuse them in one of these ways.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  fs::path name = hidden_name(directory, stem);
  const int named = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (named < 0) return std::unexpected(errno);
  return NewFile{OutputFile::adopt(named), std::move(name)};
}

std::expected<void, PackageError> write_open_file(nuv_platform::OutputFile output,
                                                  const fs::path& shown,
                                                  const ContentWriter& write_contents) {
  const int fd = output.release();
  if (fd < 0) return io_failure(EBADF, fmt::format("cannot write {}", shown.string()));
  return write_and_close(fd, shown, write_contents);
}

std::expected<void, PackageError> write_file(const fs::path& path,
                                             const ContentWriter& write_contents) {
  // The empty path names no file; without this check the contents would be written in the
  // working directory before the failure to name them showed.
  if (path.empty()) return io_failure(ENOENT, "cannot create ");
  const WriteTarget destination = write_target(path);
  if (destination.descriptor) {
    return write_through_descriptor(*destination.descriptor, path, write_contents);
  }
  // Opened as truncation opens it, but not truncated yet: what the system would not let be
  // truncated (no permission to write, a loop of links, a directory) is refused with its error,
  // and a FIFO waits for its reader, before anything is written.
  OutputFile file = OutputFile::adopt(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (file.fd() < 0 && errno == ENOENT) return create(destination.path, write_contents);
  struct stat status {};
  if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0) {
    return io_failure(errno, fmt::format("cannot open {}", path.string()));
  }
  // A device, pipe, FIFO or socket has nothing to replace.
  if (!S_ISREG(status.st_mode)) return write_and_close(file.release(), path, write_contents);
  return replace(std::move(file), status, destination, path, write_contents);
}

namespace {

// Writes everything it is given to a file descriptor and keeps the first failure's errno, so that
// the error names the file and the system's reason rather than the library's internals.
class FdSink final : public kj::OutputStream {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void write(const void* buffer, std::size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (size > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      if (written == 0) {  // a file that takes nothing more would be asked forever
        error_ = EIO;
        continue;
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// The sink's failure, if any, as a failed message write.
std::expected<void, PackageError> message_sink_result(const FdSink& sink, const fs::path& path) {
  if (sink.error() != 0) {
    const IoError error =
        IoError::from_errno(sink.error(), fmt::format("cannot write {}", path.string()));
    return std::unexpected(PackageError::capnp(CapnpError{"failed", error.message()}));
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message,
                                                const fs::path& path) {
  FdSink sink(fd);
  auto written = capnp_boundary([&]() -> std::expected<void, PackageError> {
    capnp::writeMessage(sink, message);
    return {};
  });
  if (!written) return written;
  return message_sink_result(sink, path);
}

std::expected<void, PackageError> write_message_bytes(int fd, std::span<const std::uint8_t> bytes,
                                                      const fs::path& path) {
  FdSink sink(fd);
  sink.write(bytes.data(), bytes.size());
  return message_sink_result(sink, path);
}

}  // namespace nuv_package::detail

namespace nuv_package {

std::expected<void, PackageError> write_byte_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  return detail::write_file(
      path, [&](int fd, const std::filesystem::path& shown) -> std::expected<void, PackageError> {
        detail::FdSink sink(fd);
        sink.write(bytes.data(), bytes.size());
        if (sink.error() != 0) {
          return std::unexpected(PackageError::io(nuv_platform::IoError::from_errno(
              sink.error(), fmt::format("cannot write {}", shown.string()))));
        }
        return {};
      });
}

}  // namespace nuv_package
