#pragma once
// A whole file mapped read-only into memory. The operating system pages in only what is
// touched, so large weight files cost nothing until a tensor is read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "platform/error.hpp"

namespace nuv_platform {

class MappedFile {
 public:
  // Maps the whole file; the file handle is closed again before returning, the mapping stays
  // valid. An empty file gives an empty mapping.
  static std::expected<MappedFile, IoError> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Gives the whole pages of `bytes`, part of a read-only file mapping, back to the system: they
// leave this process's resident memory and are read from the file again if touched. For mapped
// data that has been copied out, so that a large file read once does not stay resident.
void release_mapped_pages(std::span<const std::byte> bytes) noexcept;

}  // namespace nuv_platform
