#pragma once
// Writing package and profile files: the Cap'n Proto boundary and whole-file replacement.
// Not part of the component's interface.

#include <capnp/message.h>
#include <kj/debug.h>
#include <kj/exception.h>
#include <sys/types.h>

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "nuv_package/error.hpp"
#include "platform/subprocess.hpp"

namespace nuv_package::detail {

CapnpError capnp_error(const kj::Exception& exception);

// Runs `body`, turning any exception the Cap'n Proto library throws into PackageError::Capnp so
// that none leaves the component.
template <class F>
auto capnp_boundary(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::capnp(capnp_error(exception)));
  } catch (const std::exception& exception) {
    return std::unexpected(PackageError::capnp(CapnpError{"failed", exception.what()}));
  }
}

// A list length for the message builder; a list longer than Cap'n Proto can hold is refused like
// any other library failure (inside `capnp_boundary`).
inline unsigned list_size(std::size_t size) {
  KJ_REQUIRE(size <= capnp::MAX_LIST_ELEMENTS, "list is too long for a Cap'n Proto message", size);
  return static_cast<unsigned>(size);
}

using ContentWriter =
    std::function<std::expected<void, PackageError>(int fd, const std::filesystem::path& path)>;

// Writes `path` through `write_contents`, keeping what creating or truncating the file would
// keep. A path that does not exist yet, or a regular file with no other name, is written to a
// fresh file in the same directory that takes the old file's mode, owner and group, is flushed
// to disk and only then put in `path`'s place, so readers see either the old file or
// the whole new one, and neither a failure nor a run that dies on the way leaves a partial file
// behind. A path that truncation would refuse (no write permission, a loop of links) is refused
// with the same error, and nothing is written. Anything else is written in place: a regular file
// that the fresh file cannot stand in for (one with other names or reached through another
// process's descriptor, one in a directory that takes no new file, or one whose owner or group
// this process cannot give away) is truncated and written; a device, pipe or FIFO is opened as it
// is; and one of this process's descriptor links (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is
// written through that descriptor, from its offset and in its mode, whatever file it is open on.
// Failures to open, flush, close or rename are PackageError::Io; `write_contents` reports its own.
std::expected<void, PackageError> write_file(const std::filesystem::path& path,
                                             const ContentWriter& write_contents);

// A new file in `directory`, open for reading and writing with `mode` (less the umask): unnamed
// where the file system has unnamed files, so that nothing is left behind whatever becomes of
// the run; else under a fresh hidden name made from `stem`. The system's errno on failure.
struct NewFile {
  nuv_platform::OutputFile file;
  std::optional<std::filesystem::path> name;  // set for a named file
};
std::expected<NewFile, int> create_new_file(const std::filesystem::path& directory,
                                            std::string_view stem, mode_t mode);

// Writes an open file the caller created through `write_contents` and closes it, whatever the
// outcome. `shown` names the file in messages. A failure to close is PackageError::Io: a write
// error that the system reports only at close must not pass for success.
std::expected<void, PackageError> write_open_file(nuv_platform::OutputFile output,
                                                  const std::filesystem::path& shown,
                                                  const ContentWriter& write_contents);

// Serialises a finished message to `fd` in the standard unpacked stream framing. A failed write
// is PackageError::Capnp, as any serialiser failure, naming `path` and the system's reason.
std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message,
                                                const std::filesystem::path& path);

// Writes part of a message that the caller serialised itself, reporting a failure as
// `write_message` does.
std::expected<void, PackageError> write_message_bytes(int fd, std::span<const std::uint8_t> bytes,
                                                      const std::filesystem::path& path);

}  // namespace nuv_package::detail
