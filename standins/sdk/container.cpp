/*
 * Packs a JSON header and an object's bytes into one length-prefixed byte vector, unpacks it
 * again, and moves byte vectors to and from disk. Encoder and decoder must walk the fields in the
 * same order, since only the lengths mark where each part ends. Decoding carries one offset
 * forward and checks each length against the bytes left before using it. The file functions know
 * nothing of the format; they and the decoder report failure as text in the returned
 * std::expected.
 */
#include "container.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nuv_sdk {

namespace {

constexpr std::uint8_t kMagic[8] = {'O', 'M', 'B', 'G', 'P', 0, 0, 1};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::optional<std::uint32_t> get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Testing the offset first keeps the unsigned subtraction from wrapping.
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

}  // namespace

std::vector<std::uint8_t> encode_container(const Container& container) {
  const std::string header = container.header.dump();
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  put_u32(out, static_cast<std::uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  put_u32(out, static_cast<std::uint32_t>(container.object.size()));
  out.insert(out.end(), container.object.begin(), container.object.end());
  return out;
}

std::expected<Container, std::string> decode_container(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected("not a .gp container");
  }
  std::size_t at = sizeof kMagic;
  const auto header_size = get_u32(bytes, at);
  // A successful get_u32 proves four bytes exist at this offset, so the subtraction cannot wrap.
  // With an 18-byte input and a 2-byte header, 18 - 8 - 4 leaves 6, which is enough.
  if (!header_size || bytes.size() - at - 4 < *header_size) {
    return std::unexpected("truncated .gp header");
  }
  at += 4;
  Container container;
  // The final false turns exceptions off, so bad JSON yields a discarded value, tested below.
  container.header =
      nlohmann::json::parse(bytes.begin() + at, bytes.begin() + at + *header_size, nullptr, false);
  if (container.header.is_discarded() || !container.header.is_object()) {
    return std::unexpected("malformed .gp header");
  }
  at += *header_size;
  const auto object_size = get_u32(bytes, at);
  // The object must fill the rest exactly, so trailing bytes are rejected as well as missing ones.
  if (!object_size || bytes.size() - at - 4 != *object_size) {
    return std::unexpected("truncated .gp object");
  }
  at += 4;
  container.object.assign(bytes.begin() + at, bytes.end());
  return container;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::vector<std::uint8_t>& bytes) {
  // The process id keeps concurrent writers apart, and staying in the target's directory lets the
  // rename replace it in one step.
  const auto temporary = path.string() + fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches late write errors, along with a
    // failed open.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return std::unexpected(fmt::format("cannot write {}", path.string()));
    }
  }
  std::error_code code;
  std::filesystem::rename(temporary, path, code);
  if (code) {
    std::filesystem::remove(temporary, code);
    return std::unexpected(fmt::format("cannot write {}", path.string()));
  }
  return {};
}

}  // namespace nuv_sdk
