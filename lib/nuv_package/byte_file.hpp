#pragma once
// A file of raw bytes (a dump of the host input, say) written the way package files are: a
// regular file is replaced whole, so a failed write leaves no partial file and whatever was there
// untouched; a device or pipe is written in place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "nuv_package/error.hpp"

namespace nuv_package {

// Failures to create, write, flush, close or rename are PackageError::Io naming the file.
std::expected<void, PackageError> write_byte_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace nuv_package
