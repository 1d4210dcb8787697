#pragma once
// The stand-in SDK's `.gp` container: what ombc writes and omb-objdump reads.
//
//   8 bytes  magic "OMBGP\0\0\1"
//   4 bytes  header length H (little-endian), then H bytes of JSON: target, metadata, faults
//   4 bytes  object length N, then the N bytes of the ELF object

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv_sdk {

struct Container {
  nlohmann::json header;  // {"target", "metadata", "faults"}
  std::vector<std::uint8_t> object;
};

std::vector<std::uint8_t> encode_container(const Container& container);
std::expected<Container, std::string> decode_container(const std::vector<std::uint8_t>& bytes);

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);
// Writes through a temporary file and a rename, so a reader never sees half a file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::vector<std::uint8_t>& bytes);

}  // namespace nuv_sdk
