/*
 * Reads the environment at each call, so a later change of TMPDIR is seen.
 */
#include "platform/temporary_directory.hpp"

#include <cstdlib>

namespace nuv_platform {

std::filesystem::path temporary_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

}  // namespace nuv_platform
