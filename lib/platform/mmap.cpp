#include "platform/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace nuv_platform {

namespace {

// Closes the descriptor on every exit path of `open`.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<MappedFile, IoError> MappedFile::open(const std::filesystem::path& path) {
  const std::string context = path.string();
  // Non-blocking so that a named pipe in place of a file is refused below instead of waiting
  // for a writer; the flag changes nothing for a regular file.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(IoError::from_errno(errno, context));

  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return std::unexpected(IoError::from_errno(errno, context));
  if (!S_ISREG(status.st_mode)) {
    // Directories and devices cannot be mapped as a file of bytes; say so in the system's words.
    return std::unexpected(IoError::from_errno(S_ISDIR(status.st_mode) ? EISDIR : ENODEV, context));
  }
  if (status.st_size == 0) return MappedFile(nullptr, 0);

  const auto size = static_cast<std::size_t>(status.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (address == MAP_FAILED) return std::unexpected(IoError::from_errno(errno, context));
  return MappedFile(static_cast<const std::byte*>(address), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

void release_mapped_pages(std::span<const std::byte> bytes) noexcept {
  if (bytes.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t start = (first + page - 1) / page * page;
  const std::uintptr_t end = (first + bytes.size()) / page * page;
  // Only an advice: a failure leaves the pages resident, which is what happened without it.
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace nuv_platform
