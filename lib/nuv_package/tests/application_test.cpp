/*
 * Checks the in-memory side of the package model: hashing and hex text, blob deduplication,
 * default values, the extent of slices, and the wording of errors. Each test builds its own
 * values, so they share no state and can run in any order. The expected strings and numbers are
 * written out literally, which means a deliberate change to a default or a message has to be
 * repeated here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "nuv_package/application.hpp"
#include "support.hpp"

namespace nuv_package {
namespace {

using testing::counting_bytes;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(PackageSha256, MatchesTheStandardVectors) {
  EXPECT_EQ(hex_digest(Sha256::of({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest(Sha256::of(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fed in pieces, the running hash gives the one-shot result.
  Sha256 hash;
  hash.update(std::string_view("a"));
  // An empty piece between two others must leave the running hash as it was.
  hash.update(std::string_view(""));
  hash.update(std::string_view("bc"));
  EXPECT_EQ(hash.finish(), Sha256::of(bytes_of("abc")));
}

TEST(HexDigest, IsLowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_digest(Digest{}), std::string(64, '0'));
  Digest digest{};
  // The first and last bytes show the order: byte 31 lands at character 2 * 31 = 62. The value
  // 0x0F also shows that a leading zero digit is kept.
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  const std::string text = hex_digest(digest);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");
}

TEST(AddBlob, DeduplicatesByContentInOrderOfFirstAppearance) {
  Application app;
  EXPECT_EQ(app.add_blob(bytes_of("alpha")), 0u);
  EXPECT_EQ(app.add_blob(bytes_of("beta")), 1u);
  // A repeat returns the index of the first copy and stores nothing, so the five calls here leave
  // three blobs.
  EXPECT_EQ(app.add_blob(bytes_of("alpha")), 0u);
  EXPECT_EQ(app.add_blob(bytes_of("gamma")), 2u);
  EXPECT_EQ(app.add_blob(bytes_of("beta")), 1u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[1].bytes, bytes_of("beta"));
  EXPECT_EQ(app.blobs[1].digest, Sha256::of(bytes_of("beta")));
  EXPECT_EQ(app.blob_indices.size(), 3u);
  EXPECT_EQ(app.blob_indices.at(Sha256::of(bytes_of("gamma"))), 2u);
}

TEST(AddBlob, EmptyContentIsOneBlobWithTheEmptyDigest) {
  Application app;
  // Takes index 0 first, so that the 1 expected for the empty blob cannot be mistaken for a
  // default value.
  app.add_blob(counting_bytes(3));
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob({}), 1u);
  ASSERT_EQ(app.blobs.size(), 2u);
  EXPECT_TRUE(app.blobs[1].bytes.empty());
  EXPECT_EQ(hex_digest(app.blobs[1].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A digest hit is trusted only after the contents compare equal; different contents behind one
// digest (here planted by editing the stored bytes) stop the run rather than alias two blobs.
TEST(AddBlobDeathTest, DifferentContentBehindAKnownDigestStopsTheRun) {
  Application app;
  app.add_blob(bytes_of("alpha"));
  // Only the stored bytes change; the index still maps the digest of "alpha" to blob 0. The next
  // add therefore finds a hit and compares contents, which differ at offset 4, counted from 0.
  app.blobs[0].bytes = bytes_of("alphb");
  EXPECT_DEATH(app.add_blob(bytes_of("alpha")), "blob 0 .* share SHA-256 .* differ at byte 4");
}

TEST(ApplicationModel, DefaultsAreThoseOfAFreshBuild) {
  const Application app;
  // The digest test for an empty application spells out the same default, so the two change
  // together.
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.weights.empty() && app.entry_points.empty() && app.device_config_writes.empty() &&
              app.blob_indices.empty());
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
  EXPECT_TRUE(app.host_exchange.pages.empty() && app.host_exchange.attach_order.empty() &&
              app.host_exchange.calls.empty());
}

// The bytes slices address: the largest end in any order, 0 for none, nothing past 2^64 (an
// end of exactly 2^64 - 1 is still a length).
TEST(SlicesEnd, IsTheLargestEndAndRefusesOneBeyond64Bits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The file ranges end at 64 + 16 = 80, 0 + 100 = 100 and 96 + 0 = 96. The largest is in the
  // middle, so taking the first or last slice would fail.
  const std::vector<HostSlice> host = {{0, 0, 64, 16}, {1, 8, 0, 100}, {0, 32, 96, 0}};
  EXPECT_EQ(slices_end(std::span<const HostSlice>(host)), 100u);
  EXPECT_EQ(slices_end(std::span<const HostSlice>()), 0u);
  const std::vector<RegionSlice> last = {{3, 0x4C000, kMax - 4, 4}};
  EXPECT_EQ(slices_end(std::span<const RegionSlice>(last)), kMax);
  // The second end is (2^64 - 4) + 4 = 2^64, which wraps to 0 in 64 bits. An unchecked maximum
  // would then return 8 from the first slice; one overflow has to void the whole result.
  const std::vector<RegionSlice> beyond = {{3, 0x4C000, 0, 8}, {3, 0x4C010, kMax - 3, 4}};
  EXPECT_EQ(slices_end(std::span<const RegionSlice>(beyond)), std::nullopt);
}

TEST(PackageError, FormsEachVariantWithItsPrefixAndKeepsTheCause) {
  // The kind appears in the debug text and in the cause, while the message carries only the
  // description.
  const auto capnp = PackageError::capnp(CapnpError{"failed", "writev: No space left on device"});
  EXPECT_EQ(capnp.message(), "Cap'n Proto error: writev: No space left on device");
  EXPECT_EQ(capnp.debug(),
            "Capnp(Error { kind: failed, description: \"writev: No space left on device\" })");
  ASSERT_TRUE(capnp.cause().has_value());
  EXPECT_EQ(capnp.cause()->get<CapnpError>()->kind, "failed");

  const auto io = PackageError::io(nuv_platform::IoError::from_errno(2, "cannot create x"));
  EXPECT_EQ(io.message(), "I/O error: cannot create x: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(), "Io(\"cannot create x: No such file or directory (os error 2)\")");
  ASSERT_NE(io.cause()->get<nuv_platform::IoError>(), nullptr);

  EXPECT_EQ(PackageError::utf8(Utf8Error{3}).message(),
            "invalid UTF-8 text: invalid utf-8 sequence from index 3");
  EXPECT_EQ(PackageError::schema_enum(NotInSchema{7}).message(),
            "unknown schema enum value: enum value or union discriminant 7 was not present in the "
            "schema");
  EXPECT_EQ(PackageError::schema_enum(NotInSchema{7}).debug(), "SchemaEnum(NotInSchema(7))");

  // Unlike the wrapped errors above, this one carries just its own text, so there is no cause to
  // return.
  const auto invalid = PackageError::invalid("application has no tiles");
  EXPECT_EQ(invalid.kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(invalid.message(), "invalid package: application has no tiles");
  EXPECT_EQ(invalid.debug(), "Invalid(\"application has no tiles\")");
  EXPECT_FALSE(invalid.cause().has_value());
}

}  // namespace
}  // namespace nuv_package
