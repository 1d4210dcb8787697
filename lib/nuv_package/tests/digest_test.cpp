/*
 * Fixes the exact byte stream behind build_digest and shows that the fields described by an
 * application take part in it. Stream writes the expected bytes independently of the code under
 * test, and two tests compare its SHA-256 with the digest of a small and of an empty application.
 * A table of single edits to a fresh sample application then looks for fields that are left out or
 * that can be confused with one another. Changing the order, width or count of anything hashed
 * breaks the stream tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "nuv_package/application.hpp"
#include "support.hpp"

namespace nuv_package {
namespace {

using testing::small_application;

// The canonical stream, spelled out byte by byte for a tiny application.
class Stream {
 public:
  // The writers return the stream itself, so a chain of calls reads from left to right in the
  // order of the bytes.
  Stream& u32(std::uint32_t v) { return le(v, 4); }
  Stream& u64(std::uint64_t v) { return le(v, 8); }
  Stream& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // The 8-byte length in front keeps neighbouring strings apart: "ab" then "c" and "a" then "bc"
  // would otherwise give the same bytes.
  Stream& text(std::string_view text) { return u64(text.size()).raw(text); }
  // A digest has a fixed length of 32 bytes, so it needs no length in front.
  Stream& raw(const Digest& digest) {
    bytes_.insert(bytes_.end(), digest.begin(), digest.end());
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Lowest byte first: 0x0102 with width 4 gives 02 01 00 00. `width` may be at most 8, since a
  // shift by 64 is undefined.
  Stream& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

TEST(BuildDigest, HashStringFeedsLengthThenBytes) {
  Sha256 hash;
  hash_string(hash, "abc");
  const std::vector<std::uint8_t> expected = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(hash.finish(), Sha256::of(expected));

  Sha256 length;
  // Eight different bytes make the order visible: the lowest, 08, has to come first.
  hash_len(length, 0x0102030405060708ull);
  EXPECT_EQ(length.finish(), Sha256::of(std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(BuildDigest, EqualsTheSha256OfTheCanonicalStream) {
  Application app;
  app.compiler_version = "t1";
  app.add_blob({0xAA, 0xBB});
  // The fields carry mostly different values, so that two of them hashed in the wrong order would
  // change the stream.
  app.tiles.push_back(TileImage{7, 0x4C010, 0x11, 0x22, {Segment{0x4C000, 0x40, 0, 1, 1, 5}}});
  app.inputs.push_back(Binding{"in", "f16", {3}, {RegionSlice{7, 0x4C100, 0x10, 6}}});
  // With neither dimensions nor slices, this binding contributes two zero counts after its name
  // and dtype.
  app.weights.push_back(Binding{"w", "u32", {}, {}});
  app.host_exchange = HostExchange{
      23, 1, 0x30, {HostPage{1, 0x1000}}, {1}, {HostCall{"go", 9, 2, {HostSlice{1, 4, 5, 6}}, {}}}};
  // One entry without external syncs and one with 2 cover both forms an entry point takes in the
  // stream.
  app.entry_points = {EntryPoint{"a", 3, 0}, EntryPoint{"b", 4, 2}};
  app.device_config_writes = {DeviceConfigWrite{0x10, 0xDEADBEEF}};

  Stream s;
  // What precedes "t1" is identical in the empty application's stream below, so it does not come
  // from the fields set here.
  s.u32(2).text("nuv21").u32(0x4C000).u32(0x9C000).text("t1");
  // A list starts with its 8-byte count. The blob then adds only its digest, not its length or
  // contents.
  s.u64(1).raw(Sha256::of(std::vector<std::uint8_t>{0xAA, 0xBB}));
  s.u64(1).u32(7).u32(0x4C010).u32(0x11).u32(0x22);
  // The segment in field order: address, memory size, blob index, blob offset, file size, flags.
  // The blob index takes 8 bytes here, although the package file stores it in 32 bits.
  s.u64(1).u32(0x4C000).u32(0x40).u64(0).u64(1).u32(1).u32(5);
  s.u64(1).text("in").text("f16").u64(1).u32(3).u64(1).u32(7).u32(0x4C100).u64(0x10).u64(6);
  // An empty list still writes its zero count. Without it, a binding moved from inputs to outputs
  // would leave the stream unchanged.
  s.u64(0);                                      // outputs
  s.u64(1).text("w").text("u32").u64(0).u64(0);  // weights
  s.u32(23).u32(1).u64(0x30);                    // host exchange
  s.u64(1).u32(1).u64(0x1000);                   // pages
  s.u64(1).u32(1);                               // attach order
  s.u64(1).text("go").u32(9).u32(2);             // calls
  s.u64(1).u32(1).u64(4).u64(5).u64(6).u64(0);   // call inputs, outputs
  // Entry "a" has no external syncs and adds nothing after its command. Entry "b" adds the tag,
  // without a length, and then the number 2.
  s.u64(2).text("a").u32(3).text("b").u32(4).raw("external-syncs").u32(2);
  s.u64(1).u32(0x10).u32(0xDEADBEEF);

  EXPECT_EQ(app.build_digest(), Sha256::of(s.bytes()));
}

TEST(BuildDigest, ExistsWithoutTilesAndIgnoresWhatIsNotDescribed) {
  const Application empty;
  Stream s;
  s.u32(2).text("nuv21").u32(0x4C000).u32(0x9C000).text("0.1.0");
  s.u64(0).u64(0).u64(0).u64(0).u64(0);  // blobs, tiles, inputs, outputs, weights
  // Startup mark, command page and command offset, then the zero counts of pages, attach order and
  // calls.
  s.u32(0).u32(0).u64(0).u64(0).u64(0).u64(0);
  s.u64(0).u64(0);  // entry points, writes
  EXPECT_EQ(empty.build_digest(), Sha256::of(s.bytes()));

  // Blob contents enter only through their digests; the index is memory only.
  Application app = small_application();
  const Digest digest = app.build_digest();
  app.blob_indices.clear();
  // The blob keeps its stored `digest`, which build_digest reads instead of hashing the contents
  // again.
  app.blobs[0].bytes.clear();
  EXPECT_EQ(app.build_digest(), digest);
}

TEST(BuildDigest, EveryDescribedFieldChangesIt) {
  using Change = std::function<void(Application&)>;
  // Each edit must set a value that differs from the one in small_application, and may index only
  // elements that exist there, such as a second segment or a second page. A change to that sample
  // can therefore require a change here.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"compiler_version", [](Application& a) { a.compiler_version = "0.1.1"; }},
      {"blob added", [](Application& a) { a.add_blob({1}); }},
      {"blob digest", [](Application& a) { a.blobs[0].digest[31] ^= 1; }},
      {"physical_tile", [](Application& a) { a.tiles[0].physical_tile = 3; }},
      {"entry_point", [](Application& a) { a.tiles[0].entry_point += 4; }},
      {"command_address", [](Application& a) { a.tiles[0].command_address = 1; }},
      {"diagnostic_address", [](Application& a) { a.tiles[0].diagnostic_address += 4; }},
      {"segment address", [](Application& a) { a.tiles[0].segments[0].address += 4; }},
      {"segment memory_size", [](Application& a) { a.tiles[0].segments[0].memory_size += 4; }},
      {"segment blob", [](Application& a) { a.tiles[0].segments[0].blob = 1; }},
      {"segment blob_offset", [](Application& a) { a.tiles[0].segments[0].blob_offset = 1; }},
      {"segment file_size", [](Application& a) { a.tiles[0].segments[0].file_size = 1; }},
      {"segment flags", [](Application& a) { a.tiles[0].segments[0].flags = 9; }},
      {"segment order",
       [](Application& a) { std::swap(a.tiles[0].segments[0], a.tiles[0].segments[1]); }},
      {"binding name", [](Application& a) { a.inputs[0].name = "renamed"; }},
      {"binding dtype", [](Application& a) { a.inputs[0].dtype = "f8-f143"; }},
      {"binding shape", [](Application& a) { a.inputs[0].shape[1] = 9; }},
      {"empty shape", [](Application& a) { a.outputs[0].shape = {}; }},
      {"shape [0]", [](Application& a) { a.outputs[0].shape = {0}; }},
      {"slice tile", [](Application& a) { a.inputs[0].slices[0].tile = 4; }},
      {"slice tile_address", [](Application& a) { a.inputs[0].slices[0].tile_address += 4; }},
      {"slice file_offset", [](Application& a) { a.inputs[0].slices[0].file_offset = 2; }},
      {"slice size", [](Application& a) { a.inputs[0].slices[0].size = 2; }},
      {"binding order",
       [](Application& a) {
         // The output is copied before its list is cleared, which also gives inputs a second
         // element to swap with.
         a.inputs.push_back(a.outputs[0]);
         a.outputs.clear();
         std::swap(a.inputs[0], a.inputs[1]);
       }},
      {"input moved to outputs",
       [](Application& a) {
         // The binding's own bytes stay the same; only the list counts around it show that it
         // moved.
         a.outputs.push_back(a.inputs[0]);
         a.inputs.clear();
       }},
      {"output moved to weights",
       [](Application& a) {
         a.weights.push_back(a.outputs[0]);
         a.outputs.clear();
       }},
      {"startup_mark", [](Application& a) { a.host_exchange.startup_mark = 24; }},
      {"command_page", [](Application& a) { a.host_exchange.command_page = 1; }},
      {"command_offset", [](Application& a) { a.host_exchange.command_offset = 12; }},
      {"page index", [](Application& a) { a.host_exchange.pages[1].index = 5; }},
      {"page size", [](Application& a) { a.host_exchange.pages[1].size = 8192; }},
      {"attach_order",
       [](Application& a) {
         a.host_exchange.attach_order = {0, 1};
       }},
      {"call name", [](Application& a) { a.host_exchange.calls[0].name = "grapH"; }},
      {"call command", [](Application& a) { a.host_exchange.calls[0].command = 1; }},
      {"call phases", [](Application& a) { a.host_exchange.calls[0].phases = 3; }},
      {"call input page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 0; }},
      {"call input page_offset",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].page_offset = 8; }},
      {"call input file_offset",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].file_offset = 8; }},
      {"call input size", [](Application& a) { a.host_exchange.calls[0].inputs[0].size = 8; }},
      {"call output size", [](Application& a) { a.host_exchange.calls[0].outputs[0].size = 8; }},
      {"call slice moved to outputs",
       [](Application& a) {
         auto& call = a.host_exchange.calls[0];
         // Inserted in front, the slice still comes before the existing outputs as it did before
         // the move, so the counts have to tell the two layouts apart.
         call.outputs.insert(call.outputs.begin(), call.inputs[0]);
         call.inputs.clear();
       }},
      {"entry name", [](Application& a) { a.entry_points[0].name = "main"; }},
      {"entry command", [](Application& a) { a.entry_points[0].command = 1; }},
      {"entry external_syncs", [](Application& a) { a.entry_points[0].external_syncs = 2; }},
      {"entry without external syncs",
       [](Application& a) { a.entry_points[0].external_syncs = 0; }},
      {"config write offset",
       [](Application& a) {
         // This pair and the next put a nonzero number in one field each, so an offset and a value
         // cannot stand in for each other.
         a.device_config_writes = {{4, 0}};
       }},
      {"config write value",
       [](Application& a) {
         a.device_config_writes = {{0, 1}};
       }},
  };

  const Digest base = small_application().build_digest();
  // Starting with the base digest makes an edit without effect fail the insertion as well.
  std::set<Digest> seen = {base};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh application for each edit keeps the changes from adding up.
    Application app = small_application();
    change(app);
    const Digest digest = app.build_digest();
    EXPECT_NE(digest, base);
    // Differing from the base is not enough: two edits must not meet in one digest either. An
    // empty shape gives the count 0, while the shape [0] gives the count 1 and then a 0.
    EXPECT_TRUE(seen.insert(digest).second) << "same digest as an earlier change";
  }
}

}  // namespace
}  // namespace nuv_package
