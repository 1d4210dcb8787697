/*
 * Turns a serialized package into an in-memory Application. read_package maps the file, copies it
 * into a word array and parses it there; application then walks the message, decoding the blobs
 * first and filling in the remaining fields before it compares the build digest. Errors travel
 * back as strings to which each caller adds its own context, so the final text names the package
 * and, where one is at fault, the blob. The message is freed when read_package returns, so
 * whatever goes into the result has to be copied out of it.
 */
#include "card/package_file.hpp"

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <kj/exception.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "nuv_package/schema/application.capnp.h"
#include "platform/mmap.hpp"

namespace nuv_card {
namespace {

namespace schema = nuv_package::application_capnp;
using nuv_package::Application;

// Copies the list out, because a Reader is only a view into the message buffer and is invalid once
// that buffer is gone.
std::vector<std::uint32_t> words(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (const std::uint32_t word : list) out.push_back(word);
  return out;
}

std::vector<nuv_package::Binding> bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<nuv_package::Binding> out;
  out.reserve(list.size());
  for (const auto binding : list) {
    // The entry goes in without slices and is filled through the reference, which stays valid
    // because `out` does not grow again until the next binding.
    auto& entry = out.emplace_back(
        nuv_package::Binding{binding.getName(), binding.getDtype(), words(binding.getShape()), {}});
    for (const auto slice : binding.getSlices()) {
      entry.slices.push_back(
          {slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()});
    }
  }
  return out;
}

std::vector<nuv_package::HostSlice> host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<nuv_package::HostSlice> out;
  out.reserve(list.size());
  for (const auto slice : list) {
    out.push_back({slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()});
  }
  return out;
}

// Yields exactly the number of bytes the blob declares, or an error. Any codec other than RAW is
// handled as zstd.
std::expected<std::vector<std::uint8_t>, std::string> blob_bytes(schema::Blob::Reader blob) {
  const auto data = blob.getData();
  const std::uint64_t size = blob.getUncompressedSize();
  if (blob.getCodec() == schema::BlobCodec::RAW) {
    if (data.size() != size) {
      return std::unexpected(fmt::format("raw blob of {} bytes declares {}", data.size(), size));
    }
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  // The buffer has exactly the declared size, so a longer stream makes ZSTD_decompress report an
  // error, and a shorter one is caught by comparing `decoded` with `size`.
  std::vector<std::uint8_t> bytes(size);
  const std::size_t decoded =
      ZSTD_decompress(bytes.data(), bytes.size(), data.begin(), data.size());
  if (ZSTD_isError(decoded)) return std::unexpected(std::string(ZSTD_getErrorName(decoded)));
  if (decoded != size) {
    return std::unexpected(fmt::format("zstd blob decodes to {} bytes, not {}", decoded, size));
  }
  return bytes;
}

std::expected<Application, std::string> application(schema::Application::Reader root) {
  Application app;
  app.compiler_version = root.getCompilerVersion();
  const auto blobs = root.getBlobs();
  for (unsigned i = 0; i < blobs.size(); ++i) {
    auto bytes = blob_bytes(blobs[i]);
    if (!bytes) return std::unexpected(fmt::format("blob {}: {}", i, bytes.error()));
    // Segments refer to blobs by index, so each blob must land at the index it has in the file. If
    // blob 3 comes back as index 1, the package is refused as repeating blob 1.
    if (const std::size_t index = app.add_blob(std::move(*bytes)); index != i) {
      return std::unexpected(fmt::format("blob {} repeats blob {}", i, index));
    }
    if (!std::ranges::equal(app.blobs[i].digest, blobs[i].getSha256())) {
      return std::unexpected(fmt::format("blob {} does not match its digest", i));
    }
  }
  for (const auto tile : root.getTiles()) {
    auto& image = app.tiles.emplace_back(nuv_package::TileImage{tile.getPhysicalTile(),
                                                                tile.getEntryPoint(),
                                                                tile.getCommandAddress(),
                                                                tile.getDiagnosticAddress(),
                                                                {}});
    for (const auto segment : tile.getSegments()) {
      image.segments.push_back({segment.getAddress(), segment.getMemorySize(),
                                segment.getBlobIndex(), segment.getBlobOffset(),
                                segment.getFileSize(), segment.getFlags()});
    }
  }
  app.inputs = bindings(root.getInputs());
  app.outputs = bindings(root.getOutputs());
  app.weights = bindings(root.getWeights());
  const auto exchange = root.getHostExchange();
  app.host_exchange.startup_mark = exchange.getStartupMark();
  app.host_exchange.command_page = exchange.getCommandPage();
  app.host_exchange.command_offset = exchange.getCommandOffset();
  for (const auto page : exchange.getPages()) {
    app.host_exchange.pages.push_back({page.getIndex(), page.getSize()});
  }
  app.host_exchange.attach_order = words(exchange.getAttachOrder());
  for (const auto call : exchange.getCalls()) {
    app.host_exchange.calls.push_back({call.getName(), call.getCommand(), call.getPhases(),
                                       host_slices(call.getInputs()),
                                       host_slices(call.getOutputs())});
  }
  for (const auto entry : root.getEntryPoints()) {
    app.entry_points.push_back({entry.getName(), entry.getCommand(), entry.getExternalSyncs()});
  }
  for (const auto write : root.getDeviceConfigWrites()) {
    app.device_config_writes.push_back({write.getOffset(), write.getValue()});
  }
  const auto digest = root.getBuildDigest();
  // The digest is taken over the rebuilt `app`, so this comparison has to stay after the last
  // field is filled in.
  if (!std::ranges::equal(app.build_digest(), digest)) {
    return std::unexpected(std::string("the application read back does not match its digest"));
  }
  return app;
}

}  // namespace

std::expected<Application, std::string> read_package(const std::filesystem::path& path) {
  const auto file = nuv_platform::MappedFile::open(path);
  if (!file) {
    return std::unexpected(fmt::format("cannot read package {}: {}", path, file.error().message()));
  }
  // A message is a whole number of 8-byte words, so a file of 20 bytes is refused here, before
  // anything is parsed.
  if (file->size() == 0 || file->size() % sizeof(capnp::word) != 0) {
    return std::unexpected(
        fmt::format("package {} is not a whole message ({} bytes)", path, file->size()));
  }
  // The reader works on word-aligned storage, which this array provides. The size check above
  // makes the division exact, so the copy fills the array completely.
  auto message = kj::heapArray<capnp::word>(file->size() / sizeof(capnp::word));
  std::memcpy(message.begin(), file->bytes().data(), file->size());
  std::expected<Application, std::string> read;
  // The message library reports malformed input by exception; none leaves this function.
  kj::Maybe<kj::Exception> thrown = kj::runCatchingExceptions([&] {
    capnp::ReaderOptions options;
    // The limit counts words visited, and the library's default would stop a large package
    // partway. Dividing by 8 keeps the same limit, expressed in bytes, within 64 bits.
    options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max() / 8;
    capnp::FlatArrayMessageReader reader(message.asPtr(), options);
    if (reader.getEnd() != message.end()) {
      read = std::unexpected(std::string("bytes follow the message"));
      return;
    }
    // The walk has to happen inside the lambda: the accessors check the message as they follow it,
    // so they can throw well after the reader was built.
    read = application(reader.getRoot<schema::Application>());
  });
  KJ_IF_MAYBE (exception, thrown) {
    // `read` starts out holding a default Application, which would pass for success if an
    // exception did not replace it here.
    read = std::unexpected(std::string(exception->getDescription().cStr()));
  }
  if (!read) return std::unexpected(fmt::format("package {}: {}", path, read.error()));
  return read;
}

}  // namespace nuv_card
