/*
 * Writes application models to package files in a scratch directory and checks what lands on disk.
 * The usual path is to build a model with small_application or rich_application, write it, load
 * the bytes through MessageFile and let expect_package_of compare the message with the model.
 * Other tests look at the raw bytes, the captured log events, the exact error kinds and messages,
 * and the state of files, links and descriptors after success or failure. The helpers in the first
 * half turn Cap'n Proto readers into plain values that the assertions can compare and print.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <csignal>
#include <cstring>

#include "nuv_package/application.hpp"
#include "nuv_package/schema/application.capnp.h"
#include "platform/log.hpp"
#include "support.hpp"

namespace nuv_package {
namespace {

namespace schema = application_capnp;
using testing::read_file;
using testing::small_application;

// Copies the bytes out, because a Data reader is just a view into the message and does not own its
// storage.
std::vector<std::uint8_t> to_vector(capnp::Data::Reader data) {
  return {data.begin(), data.end()};
}

std::vector<std::uint32_t> to_vector(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  for (std::uint32_t value : list) values.push_back(value);
  return values;
}

// A wrong length is recorded as a failure but does not stop the test. The copy is clamped to the
// shorter of the two sizes, so long data cannot overrun the digest and short data leaves zeros at
// its end.
Digest to_digest(capnp::Data::Reader data) {
  Digest digest{};
  EXPECT_EQ(data.size(), digest.size());
  std::memcpy(digest.data(), data.begin(), std::min(data.size(), digest.size()));
  return digest;
}

std::vector<std::uint8_t> decompress(capnp::Data::Reader frame) {
  // The output buffer is sized from the frame header, so a frame must record its content size. A
  // frame without it, or data that is no frame, gives one of the two special values checked here.
  const unsigned long long size = ZSTD_getFrameContentSize(frame.begin(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::vector<std::uint8_t> bytes(size);
  const std::size_t written =
      ZSTD_decompress(bytes.data(), bytes.size(), frame.begin(), frame.size());
  EXPECT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
  bytes.resize(written);
  return bytes;
}

// The frame the plain one-shot call makes at level 3 with default parameters.
std::vector<std::uint8_t> level3_frame(const std::vector<std::uint8_t>& bytes) {
  // ZSTD_compressBound is the worst-case frame size for this input, so the call cannot run out of
  // room. The buffer is cut down to the real size afterwards, since callers compare whole vectors.
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  frame.resize(size);
  return frame;
}

// Gives the original bytes whichever way the blob is stored. Any codec other than ZSTD is taken as
// raw and copied unchanged.
std::vector<std::uint8_t> blob_bytes(schema::Blob::Reader blob) {
  return blob.getCodec() == schema::BlobCodec::ZSTD ? decompress(blob.getData())
                                                    : to_vector(blob.getData());
}

void expect_bindings(const std::vector<Binding>& expected,
                     capnp::List<schema::Binding>::Reader actual) {
  // The sizes must agree before the loop uses one index for both lists. A failed ASSERT returns
  // from this helper alone, so the caller still goes on to its next check.
  ASSERT_EQ(actual.size(), expected.size());
  for (unsigned i = 0; i < actual.size(); ++i) {
    const Binding& binding = expected[i];
    EXPECT_EQ(actual[i].getName().cStr(), binding.name);
    EXPECT_EQ(actual[i].getDtype().cStr(), binding.dtype);
    // The getter of a null list pointer also returns an empty list, so the comparison below cannot
    // tell null from empty. The has-check is what tells them apart.
    EXPECT_TRUE(actual[i].hasShape());
    EXPECT_EQ(to_vector(actual[i].getShape()), binding.shape);
    EXPECT_TRUE(actual[i].hasSlices());
    ASSERT_EQ(actual[i].getSlices().size(), binding.slices.size());
    for (unsigned j = 0; j < binding.slices.size(); ++j) {
      const auto slice = actual[i].getSlices()[j];
      EXPECT_EQ(slice.getTile(), binding.slices[j].tile);
      EXPECT_EQ(slice.getTileAddress(), binding.slices[j].tile_address);
      EXPECT_EQ(slice.getFileOffset(), binding.slices[j].file_offset);
      EXPECT_EQ(slice.getSize(), binding.slices[j].size);
    }
  }
}

void expect_host_slices(const std::vector<HostSlice>& expected,
                        capnp::List<schema::HostSlice>::Reader actual) {
  // Guards the shared index of the loop in the same way as in expect_bindings.
  ASSERT_EQ(actual.size(), expected.size());
  for (unsigned i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].getPage(), expected[i].page);
    EXPECT_EQ(actual[i].getPageOffset(), expected[i].page_offset);
    EXPECT_EQ(actual[i].getFileOffset(), expected[i].file_offset);
    EXPECT_EQ(actual[i].getSize(), expected[i].size);
  }
}

// Every field of the file equals the application's, every list and text is present (an empty
// one as an empty list, not a null pointer), and blob data decodes to the blob's bytes.
void expect_package_of(const Application& app, schema::Application::Reader root) {
  // The schema version, target and tile memory range are constants of the format here, not values
  // taken from the model. The range runs from 0x4C000 to 0x4C000 + 0x9C000 = 0xE8000, so the
  // diagnostic address 0xE7FFC in rich_application is its last 4-byte word.
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(root.getCompilerVersion().cStr(), app.compiler_version);
  // Both sides would be C strings without the std::string, and EXPECT_EQ would then compare the
  // pointers instead of the text.
  EXPECT_EQ(std::string(root.getTarget().cStr()), "nuv21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9C000u);
  EXPECT_EQ(to_digest(root.getBuildDigest()), app.build_digest());
  EXPECT_TRUE(root.hasCompilerVersion() && root.hasTarget() && root.hasBlobs() && root.hasTiles() &&
              root.hasInputs() && root.hasOutputs() && root.hasWeights() &&
              root.hasHostExchange() && root.hasEntryPoints() && root.hasBuildDigest() &&
              root.hasDeviceConfigWrites());

  // Blobs are compared index by index because segments refer to them by position. A writer that
  // reordered or merged them would break the blob indices checked further down.
  ASSERT_EQ(root.getBlobs().size(), app.blobs.size());
  for (unsigned i = 0; i < app.blobs.size(); ++i) {
    const auto blob = root.getBlobs()[i];
    EXPECT_TRUE(blob.hasSha256() && blob.hasData());
    // The stored digest must match the model here and the hash of the decoded bytes below. It
    // therefore covers the uncompressed content and does not change with the codec.
    EXPECT_EQ(to_digest(blob.getSha256()), app.blobs[i].digest);
    EXPECT_EQ(blob.getUncompressedSize(), app.blobs[i].bytes.size());
    const auto bytes = blob_bytes(blob);
    EXPECT_EQ(bytes, app.blobs[i].bytes);
    EXPECT_EQ(Sha256::of(bytes), to_digest(blob.getSha256()));
  }

  ASSERT_EQ(root.getTiles().size(), app.tiles.size());
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    const auto written = root.getTiles()[i];
    EXPECT_EQ(written.getPhysicalTile(), tile.physical_tile);
    EXPECT_EQ(written.getEntryPoint(), tile.entry_point);
    EXPECT_EQ(written.getCommandAddress(), tile.command_address);
    EXPECT_EQ(written.getDiagnosticAddress(), tile.diagnostic_address);
    EXPECT_TRUE(written.hasSegments());
    // Segments are expected in the model's order. rich_application lists 0x60000 before 0x4C000,
    // so sorting them by address would fail here.
    ASSERT_EQ(written.getSegments().size(), tile.segments.size());
    for (unsigned j = 0; j < tile.segments.size(); ++j) {
      const auto segment = written.getSegments()[j];
      EXPECT_EQ(segment.getAddress(), tile.segments[j].address);
      EXPECT_EQ(segment.getMemorySize(), tile.segments[j].memory_size);
      EXPECT_EQ(segment.getBlobIndex(), tile.segments[j].blob);
      EXPECT_EQ(segment.getBlobOffset(), tile.segments[j].blob_offset);
      EXPECT_EQ(segment.getFileSize(), tile.segments[j].file_size);
      EXPECT_EQ(segment.getFlags(), tile.segments[j].flags);
    }
  }

  expect_bindings(app.inputs, root.getInputs());
  expect_bindings(app.outputs, root.getOutputs());
  expect_bindings(app.weights, root.getWeights());

  const HostExchange& exchange = app.host_exchange;
  const auto written = root.getHostExchange();
  EXPECT_EQ(written.getStartupMark(), exchange.startup_mark);
  EXPECT_EQ(written.getCommandPage(), exchange.command_page);
  EXPECT_EQ(written.getCommandOffset(), exchange.command_offset);
  EXPECT_TRUE(written.hasPages() && written.hasAttachOrder() && written.hasCalls());
  ASSERT_EQ(written.getPages().size(), exchange.pages.size());
  for (unsigned i = 0; i < exchange.pages.size(); ++i) {
    EXPECT_EQ(written.getPages()[i].getIndex(), exchange.pages[i].index);
    EXPECT_EQ(written.getPages()[i].getSize(), exchange.pages[i].size);
  }
  // The attach order is a sequence, so the position of each value counts, not just the set of
  // pages.
  EXPECT_EQ(to_vector(written.getAttachOrder()), exchange.attach_order);
  ASSERT_EQ(written.getCalls().size(), exchange.calls.size());
  for (unsigned i = 0; i < exchange.calls.size(); ++i) {
    const auto call = written.getCalls()[i];
    EXPECT_EQ(call.getName().cStr(), exchange.calls[i].name);
    EXPECT_EQ(call.getCommand(), exchange.calls[i].command);
    EXPECT_EQ(call.getPhases(), exchange.calls[i].phases);
    EXPECT_TRUE(call.hasInputs() && call.hasOutputs());
    expect_host_slices(exchange.calls[i].inputs, call.getInputs());
    expect_host_slices(exchange.calls[i].outputs, call.getOutputs());
  }

  ASSERT_EQ(root.getEntryPoints().size(), app.entry_points.size());
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    EXPECT_EQ(root.getEntryPoints()[i].getName().cStr(), app.entry_points[i].name);
    EXPECT_EQ(root.getEntryPoints()[i].getCommand(), app.entry_points[i].command);
    EXPECT_EQ(root.getEntryPoints()[i].getExternalSyncs(), app.entry_points[i].external_syncs);
  }
  ASSERT_EQ(root.getDeviceConfigWrites().size(), app.device_config_writes.size());
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    EXPECT_EQ(root.getDeviceConfigWrites()[i].getOffset(), app.device_config_writes[i].offset);
    EXPECT_EQ(root.getDeviceConfigWrites()[i].getValue(), app.device_config_writes[i].value);
  }
}

// Every model list holds at least two entries, with distinct values in every field.
Application rich_application() {
  // Starts from the small model, which brings one tile and one blob, and appends a second entry to
  // those lists and others. The additions lean on edge cases: empty lists, zero sizes, ranges that
  // end exactly at a limit and entries out of ascending order.
  Application app = small_application();
  app.compiler_version = "nuv 9.8.7";
  // add_blob returns the index that a segment stores to name its bytes. The first segment below
  // takes the whole 0x2000 bytes of this blob, while the second has no size in memory or in the
  // file.
  const std::size_t code = app.add_blob(std::vector<std::uint8_t>(0x2000, 0x5A));
  app.tiles.push_back(TileImage{.physical_tile = 1471,
                                .entry_point = 0x4C014,
                                .command_address = 0x4C008,
                                .diagnostic_address = 0xE7FFC,
                                .segments = {Segment{0x60000, 0x2000, code, 0, 0x2000, 7},
                                             Segment{0x4C000, 0, 0, 64, 0, 0}}});
  app.inputs.push_back(Binding{"y", "f8-f143", {}, {}});
  // The shape has a zero dimension, and the slices go from tile 1471 to tile 2. Their file offsets
  // still run on: the first covers 0 to 0x2000 and the second starts at 0x2000.
  app.weights.push_back(
      Binding{"w",
              "f16",
              {4, 0},
              {RegionSlice{1471, 0x60000, 0, 0x2000}, RegionSlice{2, 0x4C300, 0x2000, 8}}});
  app.host_exchange.pages.push_back(HostPage{9, 0x10000});
  // The output slice ends exactly at the end of page 9: offset 0xFF00 plus size 0x100 is 0x10000,
  // the size of the page added above. The call has no inputs, which covers an empty slice list.
  app.host_exchange.calls.push_back(HostCall{"aux", 5, 1, {}, {HostSlice{9, 0xFF00, 4, 0x100}}});
  app.entry_points.push_back(EntryPoint{"aux", 5, 0});
  // The offsets descend, so the file must keep the order of the writes. The value 0xFFFFFFFF needs
  // all 32 bits.
  app.device_config_writes = {DeviceConfigWrite{0x3030, 1}, DeviceConfigWrite{0, 0xFFFFFFFF}};
  return app;
}

// The base class supplies the scratch directory through path(), entries() and directory_.
class PackageFile : public testing::ScratchDirectory {};

TEST_F(PackageFile, ReadsBackFieldForField) {
  // Both models go to the same path, so the second pass also shows that a larger package replaces
  // an earlier one completely.
  for (const Application& app : {small_application(), rich_application()}) {
    ASSERT_TRUE(app.write(path("app.nuvpkg")).has_value());
    testing::MessageFile reader(read_file(path("app.nuvpkg")));
    expect_package_of(app, reader.root<schema::Application>());
  }
  // A temporary file left behind by either write would show up as an extra entry.
  EXPECT_EQ(entries(), std::vector<std::string>{"app.nuvpkg"});
}

// Covers empty lists at both levels: top-level ones such as the blobs and entry points, and nested
// ones in a tile, a binding and a call. The nested lists need a parent element, which is why one
// of each is added.
TEST_F(PackageFile, EmptyListsAreWrittenAsEmptyLists) {
  Application app;
  app.tiles.push_back(TileImage{.physical_tile = 0, .segments = {}});
  app.inputs.push_back(Binding{"e", "f16", {}, {}});
  app.host_exchange.calls.push_back(HostCall{"c", 0, 0, {}, {}});
  app.host_exchange.pages.push_back(HostPage{0, 4});
  ASSERT_TRUE(app.write(path("empty.nuvpkg")).has_value());
  testing::MessageFile reader(read_file(path("empty.nuvpkg")));
  const auto root = reader.root<schema::Application>();
  expect_package_of(app, root);
  EXPECT_TRUE(root.getTiles()[0].hasSegments());
  EXPECT_EQ(root.getEntryPoints().size(), 0u);
  EXPECT_EQ(root.getDeviceConfigWrites().size(), 0u);
  EXPECT_EQ(root.getBlobs().size(), 0u);
}

TEST_F(PackageFile, StoresEachBlobInItsSmallerForm) {
  // The sink must exist before the write to receive its events. The debug level is needed because
  // the event for an encoded blob is logged at that level.
  nuv_platform::log::CaptureSink capture("nuv_package=debug");
  Application app = small_application();
  // The indices returned by add_blob are used later to address both the blobs in the file and the
  // log events.
  const std::size_t zeros = app.add_blob(std::vector<std::uint8_t>(4096, 0));
  // Sixteen random bytes cannot be compressed, and the frame adds a header, so the raw form is the
  // smaller one. The fixed seed keeps the bytes the same from run to run.
  std::vector<std::uint8_t> random(16);
  nuv_platform::Rng rng(42);
  for (auto& byte : random) byte = static_cast<std::uint8_t>(rng.next_u64());
  const std::size_t noise = app.add_blob(random);
  // Even a frame of no bytes has a header, so raw wins with 0 bytes.
  const std::size_t empty = app.add_blob({});
  // Text-like bytes, whose frame differs from one compression level to the next.
  std::vector<std::uint8_t> words;
  // Picks from 64 made-up words of 3 to 11 letters. Word 10, for example, has 3 + 10 % 9 = 4
  // letters, starts at (10 * 7) % 26 = 18 and steps by 3, which gives "svyb". The last word may
  // run up to 10 bytes past 16384.
  while (words.size() < 16384) {
    const std::uint64_t word = rng.next_u64() % 64;
    for (std::uint64_t j = 0; j < 3 + word % 9; ++j) {
      words.push_back(static_cast<std::uint8_t>('a' + (word * 7 + j * 3) % 26));
    }
  }
  const std::size_t text = app.add_blob(words);
  ASSERT_TRUE(app.write(path("blobs.nuvpkg")).has_value());

  testing::MessageFile reader(read_file(path("blobs.nuvpkg")));
  const auto blobs = reader.root<schema::Application>().getBlobs();
  // One blob comes from small_application and four were added above.
  ASSERT_EQ(blobs.size(), 5u);
  EXPECT_EQ(blobs[zeros].getCodec(), schema::BlobCodec::ZSTD);
  EXPECT_LT(blobs[zeros].getData().size(), 4096u);
  // Level 3 and the library's default frame parameters: byte for byte the standard frame.
  EXPECT_EQ(to_vector(blobs[zeros].getData()), level3_frame(app.blobs[zeros].bytes));
  EXPECT_EQ(blobs[text].getCodec(), schema::BlobCodec::ZSTD);
  EXPECT_EQ(to_vector(blobs[text].getData()), level3_frame(words));
  EXPECT_EQ(blobs[noise].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(to_vector(blobs[noise].getData()), random);
  EXPECT_EQ(blobs[empty].getCodec(), schema::BlobCodec::RAW);
  EXPECT_TRUE(blobs[empty].hasData());
  EXPECT_EQ(blobs[empty].getData().size(), 0u);
  EXPECT_EQ(blobs[empty].getUncompressedSize(), 0u);
  // Whatever the codec, decoding must give back the recorded size and digest.
  for (const auto blob : blobs) {
    const auto bytes = blob_bytes(blob);
    EXPECT_EQ(bytes.size(), blob.getUncompressedSize());
    EXPECT_EQ(Sha256::of(bytes), to_digest(blob.getSha256()));
  }

  // One event is expected per blob, in blob order and including the blobs stored raw, so a blob's
  // index also finds its event.
  const auto encoded = capture.with_message("encoded package blob");
  ASSERT_EQ(encoded.size(), 5u);
  EXPECT_EQ(encoded[zeros].level, nuv_platform::log::Level::Debug);
  EXPECT_EQ(encoded[zeros].field("blob"), std::to_string(zeros));
  EXPECT_EQ(encoded[zeros].field("raw_bytes"), "4096");
  EXPECT_EQ(encoded[zeros].field("compressed_bytes"),
            std::to_string(blobs[zeros].getData().size()));
  EXPECT_EQ(encoded[noise].field("raw_bytes"), "16");
  // The event reports the size of the frame that was tried, even though this blob was stored raw.
  // A frame larger than 16 bytes is the reason the raw form was chosen.
  EXPECT_GT(std::stoul(*encoded[noise].field("compressed_bytes")), 16u);
}

TEST_F(PackageFile, LogsTheWriteWithItsDigest) {
  // At info level the debug events for single blobs are filtered out, which leaves just the start
  // and end events.
  nuv_platform::log::CaptureSink capture("nuv_package=info");
  const Application app = rich_application();
  ASSERT_TRUE(app.write(path("log.nuvpkg")).has_value());
  // Asserted before the events are indexed. The two tiles and two blobs expected below are one of
  // each from small_application and one of each added by rich_application.
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "writing application package");
  EXPECT_EQ(capture.events()[0].level, nuv_platform::log::Level::Info);
  EXPECT_EQ(capture.events()[1].level, nuv_platform::log::Level::Info);
  EXPECT_EQ(capture.events()[0].field("tiles"), "2");
  EXPECT_EQ(capture.events()[0].field("blobs"), "2");
  EXPECT_EQ(capture.events()[1].message, "application package written");
  EXPECT_EQ(capture.events()[1].field("digest"), hex_digest(app.build_digest()));
}

// The bytes may depend on neither the path nor a file already at that path, so nothing like a
// timestamp or file name can go into the package.
TEST_F(PackageFile, SameApplicationGivesTheSameBytes) {
  const Application app = rich_application();
  ASSERT_TRUE(app.write(path("a.nuvpkg")).has_value());
  ASSERT_TRUE(app.write(path("b.nuvpkg")).has_value());
  ASSERT_TRUE(app.write(path("a.nuvpkg")).has_value());  // replaces the first
  EXPECT_EQ(read_file(path("a.nuvpkg")), read_file(path("b.nuvpkg")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.nuvpkg", "b.nuvpkg"}));
}

// Reads a little-endian value whatever the host's byte order, starting from the most significant
// byte at offset + 3. The bytes 05 01 00 00 give 0x105 = 261. Reading past the end throws through
// at(), which fails the test.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | bytes.at(offset + static_cast<std::size_t>(i));
  return value;
}

// The standard stream framing: segment count - 1, each segment's size in words, padding to a
// word, then the segments; the root pointer opens the first segment.
TEST_F(PackageFile, UsesTheUnpackedStreamFraming) {
  Application app = rich_application();
  // Enough data for the builder to need more than one segment.
  std::vector<std::uint8_t> big(200000);
  nuv_platform::Rng rng(7);
  for (auto& byte : big) byte = static_cast<std::uint8_t>(rng.next_u64());
  app.add_blob(std::move(big));
  ASSERT_TRUE(app.write(path("framed.nuvpkg")).has_value());
  const auto file = read_file(path("framed.nuvpkg"));

  // The file stores the segment count minus one. Adding a std::size_t makes the sum 64 bits wide
  // on a 64-bit host, so a stored 0xFFFFFFFF does not wrap to zero.
  const std::size_t segments = u32_at(file, 0) + std::size_t{1};
  EXPECT_GT(segments, 1u);
  std::size_t header = 4 + 4 * segments;
  // The header is a multiple of 4, so the remainder is 0 or 4, and adding it rounds up to a full
  // word. Two segments give 12 + 4 = 16 bytes, and three give 16 + 0.
  header += header % 8;
  std::size_t words = 0;
  for (std::size_t i = 0; i < segments; ++i) words += u32_at(file, 4 + 4 * i);
  // An exact match means that nothing follows the last segment.
  ASSERT_EQ(file.size(), header + 8 * words);
  // An even segment count leaves the size table 4 bytes short of a word. With two segments the
  // padding is at bytes 12 to 15.
  if (segments % 2 == 0) {
    EXPECT_EQ(u32_at(file, header - 4), 0u);  // the padding word
  }

  // Root: a struct pointer (kind 0) with 2 data words and 11 pointers.
  const std::uint32_t low = u32_at(file, header);
  // The upper half of a struct pointer holds the data words in its low 16 bits and the pointer
  // count in its high 16 bits, so 0x000B0002 is expected. These are the sizes that the schema
  // layout test lists for Application.
  const std::uint32_t high = u32_at(file, header + 4);
  EXPECT_EQ(low & 3u, 0u);
  EXPECT_EQ(high & 0xFFFFu, 2u);
  EXPECT_EQ(high >> 16, 11u);

  testing::MessageFile reader(file);
  expect_package_of(app, reader.root<schema::Application>());
}

TEST_F(PackageFile, InvalidApplicationWritesNothing) {
  {
    // The inner scope closes the stream, so "old" is on disk before the write is tried.
    std::ofstream existing(path("kept.nuvpkg"));
    existing << "old";
  }
  Application app = small_application();
  // The model has a single blob, so index 5 is out of range. The write must refuse it before
  // touching the destination, whether that file exists or not. The message names tile 2 although
  // the list index is 0.
  app.tiles[0].segments[0].blob = 5;
  for (const char* name : {"kept.nuvpkg", "new.nuvpkg"}) {
    const auto result = app.write(path(name));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid package: invalid segment on tile 2");
  }
  EXPECT_EQ(read_file(path("kept.nuvpkg")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(entries(), std::vector<std::string>{"kept.nuvpkg"});
}

TEST_F(PackageFile, WriteErrorOfADeviceIsReported) {
  // /dev/full on Linux opens normally but fails writes with ENOSPC. The error therefore comes from
  // the writing stage and has kind Capnp, unlike failures to create or open the destination, which
  // have kind Io.
  const auto result = small_application().write("/dev/full");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(result.error().message(),
            "Cap'n Proto error: cannot write /dev/full: No space left on device (os error 28)");
}

// A write that fails part-way leaves neither a partial file nor a temporary one, and the file
// that was there before stays whole.
TEST_F(PackageFile, FailedWriteLeavesThePreviousFileWhole) {
  const Application app = rich_application();
  ASSERT_TRUE(app.write(path("app.nuvpkg")).has_value());
  const auto before = read_file(path("app.nuvpkg"));

  Application larger = app;
  // The extra blob makes the new package differ from the old one, so the final comparison would
  // notice if the file had been replaced.
  larger.add_blob(std::vector<std::uint8_t>(64, 0xEE));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write call fails with EFBIG instead, which is the error 27 expected below.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Just the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again.
  limited.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto result = larger.write(path("app.nuvpkg"));
  // The limit and the handler are restored before the result is checked, because a failed ASSERT
  // would leave the test with the limit still in force for later tests in this process.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
  // The message names the requested destination, not a temporary file.
  EXPECT_EQ(result.error().message(), "Cap'n Proto error: cannot write " +
                                          path("app.nuvpkg").string() +
                                          ": File too large (os error 27)");
  EXPECT_EQ(read_file(path("app.nuvpkg")), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"app.nuvpkg"});
}

TEST_F(PackageFile, UnwritablePlacesAreIoErrors) {
  // The missing parent directory makes creation fail, and the writer does not create it.
  const auto missing = small_application().write(path("no-such-dir") / "app.nuvpkg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "I/O error: cannot create " +
                                           (path("no-such-dir") / "app.nuvpkg").string() +
                                           ": No such file or directory (os error 2)");

  // The empty path names no file, and nothing is left behind in the working directory.
  const auto before = std::filesystem::current_path();
  // The working directory is moved to the scratch directory so that entries() would reveal a stray
  // file made for the empty path. It is set back before the assertions, which may return early.
  std::filesystem::current_path(directory_);
  const auto empty = small_application().write("");
  std::filesystem::current_path(before);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(),
            "I/O error: cannot create : No such file or directory (os error 2)");
  EXPECT_TRUE(entries().empty());

  // A directory as destination fails with "cannot open", whereas the two cases above fail with
  // "cannot create".
  const auto directory = small_application().write(directory_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(),
            "I/O error: cannot open " + directory_.string() + ": Is a directory (os error 21)");
}

// F_GETFD changes nothing and fails for a closed descriptor. Call this before anything else is
// opened, since the system hands out freed numbers again and a reused one would look open.
bool descriptor_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// The caller creates the file and hands it over; the writer closes it on every outcome.
TEST_F(PackageFile, WritesIntoAFileTheCallerOpened) {
  const Application app = rich_application();
  ASSERT_TRUE(app.write(path("by-path.nuvpkg")).has_value());

  auto opened = nuv_platform::OutputFile::create(path("opened.nuvpkg"));
  ASSERT_TRUE(opened.has_value());
  // The number is noted before the move, because the OutputFile belongs to the writer afterwards.
  const int fd = opened->fd();
  const auto written = app.write(std::move(*opened));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_FALSE(descriptor_is_open(fd));
  // Writing through an open file must give the same bytes as writing by path.
  EXPECT_EQ(read_file(path("opened.nuvpkg")), read_file(path("by-path.nuvpkg")));

  // An invalid application leaves the file as the caller left it, and still closes it.
  auto kept = nuv_platform::OutputFile::create(path("kept.nuvpkg"));
  ASSERT_TRUE(kept.has_value());
  // Puts content in through the descriptor itself, so truncation or a partial write by the refused
  // call would show up in the comparison below.
  ASSERT_EQ(::write(kept->fd(), "old", 3), 3);
  const int kept_fd = kept->fd();
  Application invalid = app;
  invalid.host_exchange.command_page = 77;
  const auto refused = invalid.write(std::move(*kept));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid package: invalid host startup protocol");
  EXPECT_FALSE(descriptor_is_open(kept_fd));
  EXPECT_EQ(read_file(path("kept.nuvpkg")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

  auto full = nuv_platform::OutputFile::create("/dev/full");
  ASSERT_TRUE(full.has_value());
  const int full_fd = full->fd();
  const auto failed = app.write(std::move(*full));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), PackageError::Kind::Capnp);
  // The writer was given no path here, so the message says "package file" where the write by path
  // names /dev/full.
  EXPECT_EQ(failed.error().message(),
            "Cap'n Proto error: cannot write package file: No space left on device (os error 28)");
  EXPECT_FALSE(descriptor_is_open(full_fd));
}

// Whether the link's target exists yet or not, and through a chain of links: the package lands
// in the final target and every link stays.
TEST_F(PackageFile, SymbolicLinkStaysALink) {
  ASSERT_TRUE(small_application().write(path("target.nuvpkg")).has_value());
  // The link targets are relative, so they resolve against the directory that holds the link.
  // link.nuvpkg points at an existing file, while chain.nuvpkg goes through dangling.nuvpkg to
  // absent.nuvpkg, which does not exist yet.
  std::filesystem::create_symlink("target.nuvpkg", path("link.nuvpkg"));
  std::filesystem::create_symlink("absent.nuvpkg", path("dangling.nuvpkg"));
  std::filesystem::create_symlink("dangling.nuvpkg", path("chain.nuvpkg"));
  const Application app = rich_application();
  for (const char* link : {"link.nuvpkg", "chain.nuvpkg"}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(app.write(path(link)).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(path(link)));
  }
  // The middle link of the chain must not be replaced by the package either.
  EXPECT_TRUE(std::filesystem::is_symlink(path("dangling.nuvpkg")));
  // target.nuvpkg held the small model before, so finding the rich one shows that its content was
  // replaced through the link.
  for (const char* target : {"target.nuvpkg", "absent.nuvpkg"}) {
    SCOPED_TRACE(target);
    testing::MessageFile reader(read_file(path(target)));
    expect_package_of(app, reader.root<schema::Application>());
  }
}

}  // namespace
}  // namespace nuv_package
