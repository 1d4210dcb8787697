#include "nuv_package/file_output.hpp"

#include "nuv_package/byte_file.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace nuv_package::detail {

namespace fs = std::filesystem;
using nuv_platform::IoError;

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

// Where a write to `path` lands: symbolic links are followed, also to a target that does not
// exist yet, so that a link stays a link, up to one of this process's descriptor links, which
// is where the write goes. A loop of links is followed only as far as the system's own limit of
// 40; the link reached there is replaced.
struct WriteTarget {
  fs::path path;
  std::optional<int> descriptor;
};

WriteTarget write_target(const fs::path& path) {
  fs::path target = path;
  for (int links = 0;; ++links) {
    if (const auto descriptor = own_descriptor(target)) return {target, descriptor};
    if (links == 40) break;
    std::error_code not_a_link;
    const fs::path next = fs::read_symlink(target, not_a_link);
    if (not_a_link) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return {target, std::nullopt};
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

// A pipe, FIFO, device or socket is written as it is: there is nothing to replace.
std::expected<void, PackageError> write_in_place(const fs::path& path,
                                                 const ContentWriter& write_contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return io_failure(errno, fmt::format("cannot open {}", path.string()));
  return write_and_close(fd, path, write_contents);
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

// The directory `target` is (to be) in.
fs::path directory_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// A hidden name beside `target` for its next contents.
fs::path temporary_name(const fs::path& target) {
  return directory_of(target) / fmt::format(".{}.{:016x}.tmp", target.filename().string(),
                                            nuv_platform::process_random_u64());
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

// A new file for `target`'s contents in its directory (so that it can take `target`'s place):
// unnamed where the file system can, so that a run that dies while writing leaves nothing behind;
// else under a hidden name, which only a run that dies leaves behind.
struct Temporary {
  int fd = -1;
  std::optional<fs::path> name;  // set for a named file
};

std::expected<Temporary, PackageError> create_temporary(const fs::path& target) {
  // Readable too: a writer may read back what it wrote to move it.
  const int fd = ::open(directory_of(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return Temporary{fd, std::nullopt};
  // The file systems without unnamed files refuse them in one of these ways.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return io_failure(errno, fmt::format("cannot create {}", target.string()));
  }
  fs::path name = temporary_name(target);
  const int named = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (named < 0) return io_failure(errno, fmt::format("cannot create {}", target.string()));
  return Temporary{named, std::move(name)};
}

}  // namespace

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
  const fs::path& target = destination.path;
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return write_in_place(target, write_contents);
  }

  auto temporary = create_temporary(target);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  std::expected<void, PackageError> result = write_contents(temporary->fd, target);
  if (result && ::fsync(temporary->fd) != 0) {
    result = io_failure(errno, fmt::format("cannot flush {}", target.string()));
  }
  // The whole file gets a name only now. Where no file has `target` yet, that is the name;
  // otherwise a link cannot replace it, so the file is linked under a hidden name and renamed
  // over `target`. A run that dies between the two leaves that name behind: the window is two
  // system calls (and the close), against the whole write for a named temporary.
  std::optional<fs::path> named = std::move(temporary->name);
  if (result && !named) {
    int link_error = link_unnamed(temporary->fd, target) == 0 ? 0 : errno;
    if (link_error == 0) {
      named = target;
    } else if (link_error == EEXIST) {
      fs::path hidden = temporary_name(target);
      link_error = link_unnamed(temporary->fd, hidden) == 0 ? 0 : errno;
      if (link_error == 0) named = std::move(hidden);
    }
    if (link_error != 0) {
      result = io_failure(link_error, fmt::format("cannot replace {}", target.string()));
    }
  }
  // A delayed write error may only show when the file is closed.
  if (::close(temporary->fd) != 0 && result) {
    result = io_failure(errno, fmt::format("cannot close {}", target.string()));
  }
  if (result && named && *named != target && ::rename(named->c_str(), target.c_str()) != 0) {
    result = io_failure(errno, fmt::format("cannot replace {}", target.string()));
  }
  if (!result && named) ::unlink(named->c_str());
  return result;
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
