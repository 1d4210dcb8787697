/*
 * Encodes an Application as a Cap'n Proto message and hands the bytes to a path or to an already
 * open file. Both public overloads go through one template, which validates, computes the build
 * digest, fills the message and then passes a content-writing callback to the chosen store. The
 * fill helpers each copy one part of the model into a list that their caller has already sized,
 * since a Cap'n Proto list cannot grow after it is initialised. Blobs are the part that is
 * transformed: each is compressed on trial and stored in the smaller form.
 */
#include <capnp/message.h>
#include <fmt/format.h>
#include <zstd.h>

#include <memory>
#include <span>

#include "nuv_package/application.hpp"
#include "nuv_package/file_output.hpp"
#include "nuv_package/internal.hpp"
#include "nuv_package/schema/application.capnp.h"
#include "platform/log.hpp"

namespace nuv_package {

namespace log = nuv_platform::log;
namespace schema = application_capnp;

namespace {

// The loop runs to the size of `out`, so `words` must hold at least that many elements. Callers
// meet this by initialising the list from the size of the same vector.
void fill_words(const std::vector<std::uint32_t>& words, capnp::List<std::uint32_t>::Builder out) {
  for (unsigned i = 0; i < out.size(); ++i) out.set(i, words[i]);
}

// This is a view and owns nothing: `bytes` has to live until the setter that receives the view
// returns. The setter copies the bytes into the message, so nothing needs to outlive that call.
capnp::Data::Reader as_data(std::span<const std::uint8_t> bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

struct ZstdContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// `code` must be a result for which ZSTD_isError is true, because zstd encodes its errors in the
// same size_t that otherwise carries a length.
std::unexpected<PackageError> zstd_failure(std::size_t code) {
  return std::unexpected(PackageError::io(nuv_platform::IoError::other(ZSTD_getErrorName(code))));
}

// The allocation is as large as the worst case, not as large as the frame. Only the first `size`
// bytes are initialised, so readers must take the length from `size`.
struct Frame {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// One zstd frame at level 3 with the library's default frame parameters, from a fresh context,
// so that the output depends on the bytes alone.
std::expected<Frame, PackageError> compress(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter> context(ZSTD_createCCtx());
  if (!context) {
    return std::unexpected(PackageError::io(
        nuv_platform::IoError::other("zstd compression context could not be created")));
  }
  if (std::size_t r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
      ZSTD_isError(r)) {
    return zstd_failure(r);
  }
  // A null dictionary of length 0 selects compression without a dictionary, so decoding a frame
  // needs nothing beyond the frame itself.
  if (std::size_t r = ZSTD_CCtx_loadDictionary(context.get(), nullptr, 0); ZSTD_isError(r)) {
    return zstd_failure(r);
  }
  // With a buffer of the worst-case size, ZSTD_compress2 finishes in one call and cannot run out
  // of room. The bound itself can be an error code when the input is too large, so it is checked
  // before it is used as an allocation size.
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  if (ZSTD_isError(bound)) return zstd_failure(bound);
  Frame frame{std::make_unique_for_overwrite<std::uint8_t[]>(bound), 0};
  // `size` briefly holds either a length or an error code; the check below has to come before the
  // frame is returned.
  frame.size = ZSTD_compress2(context.get(), frame.bytes.get(), bound, bytes.data(), bytes.size());
  if (ZSTD_isError(frame.size)) return zstd_failure(frame.size);
  return frame;
}

// Keeps the order of `blobs`, because segments refer to a blob by its position. A failure part way
// leaves the message half filled, which does no harm since the caller returns before storing it.
std::expected<void, PackageError> fill_blobs(const std::vector<Blob>& blobs,
                                             capnp::List<schema::Blob>::Builder out) {
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto entry = out[static_cast<unsigned>(i)];
    // Digest and uncompressed size describe the raw bytes whichever codec is chosen below, so
    // neither changes with the compression result.
    entry.setSha256(as_data(blob.digest));
    entry.setUncompressedSize(blob.bytes.size());
    auto frame = compress(blob.bytes);
    if (!frame) return std::unexpected(frame.error());
    NUV_DEBUG(detail::kLogTarget, "encoded package blob", log::field("blob", i),
              log::field("raw_bytes", blob.bytes.size()),
              log::field("compressed_bytes", frame->size));
    // Compression that saves nothing is not worth a decoder pass when the tile is loaded.
    if (frame->size < blob.bytes.size()) {
      entry.setCodec(schema::BlobCodec::ZSTD);
      entry.setData(as_data(std::span(frame->bytes.get(), frame->size)));
    } else {
      // A tie lands here: 100 raw bytes with a 100-byte frame are stored raw. So is an empty blob,
      // because a frame has a header and cannot be shorter than 0 bytes.
      entry.setCodec(schema::BlobCodec::RAW);
      entry.setData(as_data(blob.bytes));
    }
  }
  return {};
}

void fill_tiles(const std::vector<TileImage>& tiles, capnp::List<schema::TileImage>::Builder out) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto entry = out[i];
    entry.setPhysicalTile(tile.physical_tile);
    entry.setEntryPoint(tile.entry_point);
    entry.setCommandAddress(tile.command_address);
    entry.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = entry.initSegments(detail::list_size(tile.segments.size()));
    for (unsigned j = 0; j < segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto written = segments[j];
      written.setAddress(segment.address);
      written.setMemorySize(segment.memory_size);
      // The index counts into the blob list in the order fill_blobs writes it. The offset and file
      // size that follow select a range of that blob's uncompressed bytes, not of its stored
      // frame.
      written.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      written.setBlobOffset(segment.blob_offset);
      written.setFileSize(segment.file_size);
      written.setFlags(segment.flags);
    }
  }
}

// Serves inputs, outputs and weights alike; which of them a binding is shows only in the list it
// is written to.
void fill_bindings(const std::vector<Binding>& bindings,
                   capnp::List<schema::Binding>::Builder out) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const Binding& binding = bindings[i];
    auto entry = out[i];
    entry.setName(binding.name);
    entry.setDtype(binding.dtype);
    fill_words(binding.shape, entry.initShape(detail::list_size(binding.shape.size())));
    auto slices = entry.initSlices(detail::list_size(binding.slices.size()));
    for (unsigned j = 0; j < slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      slices[j].setTile(slice.tile);
      slices[j].setTileAddress(slice.tile_address);
      slices[j].setFileOffset(slice.file_offset);
      slices[j].setSize(slice.size);
    }
  }
}

void fill_host_slices(const std::vector<HostSlice>& slices,
                      capnp::List<schema::HostSlice>::Builder out) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setPage(slices[i].page);
    out[i].setPageOffset(slices[i].page_offset);
    out[i].setFileOffset(slices[i].file_offset);
    out[i].setSize(slices[i].size);
  }
}

void fill_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(detail::list_size(exchange.pages.size()));
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  fill_words(exchange.attach_order,
             out.initAttachOrder(detail::list_size(exchange.attach_order.size())));
  auto calls = out.initCalls(detail::list_size(exchange.calls.size()));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    calls[i].setName(call.name);
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    fill_host_slices(call.inputs, calls[i].initInputs(detail::list_size(call.inputs.size())));
    fill_host_slices(call.outputs, calls[i].initOutputs(detail::list_size(call.outputs.size())));
  }
}

// Blob compression reports its failure as a return value; the other steps return nothing, and an
// exception from the library has to be caught by the caller's capnp_boundary.
std::expected<void, PackageError> fill_application(const Application& application,
                                                   const Digest& digest,
                                                   schema::Application::Builder root) {
  root.setSchemaVersion(kPackageSchemaVersion);
  root.setCompilerVersion(application.compiler_version);
  // kj::StringPtr takes a length but still requires a NUL directly after the text, so `kTarget`
  // must view a NUL-terminated string.
  root.setTarget(kj::StringPtr(kTarget.data(), kTarget.size()));
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  if (auto blobs = fill_blobs(application.blobs,
                              root.initBlobs(detail::list_size(application.blobs.size())));
      !blobs) {
    return blobs;
  }
  // Objects take their place in the message in the order they are initialised. Reordering these
  // calls changes the bytes of the file, though a reader still finds the same values.
  fill_tiles(application.tiles, root.initTiles(detail::list_size(application.tiles.size())));
  fill_bindings(application.inputs, root.initInputs(detail::list_size(application.inputs.size())));
  fill_bindings(application.outputs,
                root.initOutputs(detail::list_size(application.outputs.size())));
  fill_bindings(application.weights,
                root.initWeights(detail::list_size(application.weights.size())));
  fill_host_exchange(application.host_exchange, root.initHostExchange());
  auto entries = root.initEntryPoints(detail::list_size(application.entry_points.size()));
  for (unsigned i = 0; i < entries.size(); ++i) {
    const EntryPoint& entry = application.entry_points[i];
    entries[i].setName(entry.name);
    entries[i].setCommand(entry.command);
    entries[i].setExternalSyncs(entry.external_syncs);
  }
  // The digest was computed from the Application, not from this message, so the choice between a
  // zstd frame and raw bytes does not affect it.
  root.setBuildDigest(as_data(digest));
  auto writes =
      root.initDeviceConfigWrites(detail::list_size(application.device_config_writes.size()));
  for (unsigned i = 0; i < writes.size(); ++i) {
    writes[i].setOffset(application.device_config_writes[i].offset);
    writes[i].setValue(application.device_config_writes[i].value);
  }
  return {};
}

// Validates and builds the whole message before `store` opens or touches any file, so that an
// application that fails validation or encoding writes nothing.
template <class Store>
std::expected<void, PackageError> write_package(const Application& application, Store&& store) {
  if (auto valid = application.validate(); !valid) return valid;
  NUV_INFO(detail::kLogTarget, "writing application package",
           log::field("tiles", application.tiles.size()),
           log::field("blobs", application.blobs.size()));

  const Digest digest = application.build_digest();
  // Must outlive the call to `store`, because the callback given to it refers to this message by
  // reference.
  capnp::MallocMessageBuilder message;
  auto filled = detail::capnp_boundary([&]() -> std::expected<void, PackageError> {
    return fill_application(application, digest, message.initRoot<schema::Application>());
  });
  if (!filled) return filled;

  // The store decides when to call back, with which descriptor and under which name for error
  // texts; the message is serialised only at that point.
  if (auto written = store(detail::ContentWriter([&](int fd, const std::filesystem::path& shown) {
        return detail::write_message(fd, message, shown);
      }));
      !written) {
    return written;
  }
  NUV_INFO(detail::kLogTarget, "application package written",
           log::field("digest", hex_digest(digest)));
  return {};
}

}  // namespace

// The file at `path` is replaced as a whole, so a failed write does not leave a partial package
// under that name.
std::expected<void, PackageError> Application::write(const std::filesystem::path& path) const {
  return write_package(*this, [&](const detail::ContentWriter& write_contents) {
    return detail::write_file(path, write_contents);
  });
}

// Takes over the caller's file. The move inside the lambda means it can run only once, which holds
// because write_package calls its store at most once. An open file has no path here, so "package
// file" stands in its error messages, and bytes written before a failure stay in it.
std::expected<void, PackageError> Application::write(nuv_platform::OutputFile output) const {
  return write_package(*this, [&](const detail::ContentWriter& write_contents) {
    return detail::write_open_file(std::move(output), "package file", write_contents);
  });
}

}  // namespace nuv_package
