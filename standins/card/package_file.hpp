#pragma once
// Reads an application package file back into the in-memory application, so that the card can
// play the application a program wrote: its tile images to check what was loaded, its bindings
// and host-exchange protocol for the application model. The program itself never reads
// packages; only the card's side does.

#include <expected>
#include <filesystem>
#include <string>

#include "nuv_package/application.hpp"

namespace nuv_card {

// The whole application of the package at `path`: every blob decoded and checked against its
// digest, and the application checked against the file's build digest, so that nothing read
// back differs from what was written. A failure names the file and what is wrong with it.
std::expected<nuv_package::Application, std::string> read_package(
    const std::filesystem::path& path);

}  // namespace nuv_card
