#pragma once
// Where this program's passing files go.

#include <filesystem>

namespace nuv_platform {

// TMPDIR, or /tmp when it is unset or empty. An empty TMPDIR names no directory; taking it as
// the working directory, or as a failure, would not be what the shell's tools do with it.
std::filesystem::path temporary_directory();

}  // namespace nuv_platform
