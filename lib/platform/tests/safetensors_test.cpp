/*
 * Exercises reading and writing safetensors files held in memory, with inputs that come either
 * from serialize_safetensors or from a header typed by hand and framed by file_of. Good files are
 * checked for a faithful round trip and for agreement between a whole parse and a lookup by name.
 * Bad files sit in two tables: the first pins the error kind and some of the texts, the second
 * pins the full text and requires parse, check and find to fail alike. The last tests cover
 * unusual but legal headers and files cut short at each possible length.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/safetensors.hpp"

namespace nuv_platform {
namespace {

using Kind = SafeTensorsError::Kind;

// A file from a hand-written header (length prefix added) and raw data bytes.
std::vector<std::byte> file_of(const std::string& header, std::size_t data_bytes = 0) {
  // The whole buffer starts as 0x5A and the prefix and header then overwrite its front, so what
  // stays 0x5A is the data section. A header of `{}` with one data byte gives 8 + 2 + 1 = 11
  // bytes.
  std::vector<std::byte> out(8 + header.size() + data_bytes, std::byte{0x5A});
  const std::uint64_t length = header.size();
  // The length goes in lowest byte first, whatever the byte order of the host: 57 becomes 0x39
  // followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
  std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}

// The raw bytes of the values in the host's own representation, four per float, so six values give
// 24 bytes. The callers use them as tensor data and compare them byte for byte.
std::vector<std::byte> floats(std::initializer_list<float> values) {
  std::vector<std::byte> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Round trip through the writer and the reader: what was handed in as names, types, shapes and
// bytes must come back from the bytes alone.
TEST(SafeTensors, WrittenFileReadsBack) {
  const auto a = floats({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  const std::vector<std::byte> b(4, std::byte{0x3C});
  // Four shapes of entry that take different paths through the size arithmetic: 2 x 3 floats is 24
  // bytes, two half floats are 4 bytes, a zero dimension makes 0 bytes whatever the other
  // dimension is, and an empty shape is a scalar of one element, so 4 bytes rather than none.
  const std::vector<TensorToWrite> tensors{
      {"weight", Dtype::F32, {2, 3}, a},
      {"half", Dtype::F16, {2}, b},
      {"empty", Dtype::F32, {0, 7}, {}},
      {"scalar", Dtype::F32, {}, std::span(a).first(4)},
  };
  const auto file = serialize_safetensors(tensors, {{"format", "pt"}});
  // The header text begins right after the 8-byte length and must open with the brace itself,
  // since the reader refuses a leading blank.
  EXPECT_EQ(std::memcmp(file.data() + 8, "{", 1), 0);
  // Taking away the 8-byte prefix and the data (24 + 4 + 4 bytes, the empty tensor adding nothing)
  // leaves the header length, padding included. A remainder of zero means the data section starts
  // at a multiple of 8.
  EXPECT_EQ((file.size() - 8 - 6 * 4 - 4 - 4) % 8, 0u) << "header is padded to 8 bytes";

  auto parsed = SafeTensors::parse(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The metadata has its own map, so the count of four on the next line covers the tensors alone
  // and `__metadata__` is not among them.
  EXPECT_EQ(parsed->metadata().at("format"), "pt");
  EXPECT_EQ(parsed->tensors().size(), 4u);

  auto weight = parsed->tensor("weight");
  ASSERT_TRUE(weight.has_value());
  EXPECT_EQ(weight->dtype, Dtype::F32);
  EXPECT_EQ(weight->shape, (std::vector<std::size_t>{2, 3}));
  // The size has to be settled with an assertion that stops the test, because the memcmp below
  // reads 24 bytes from the view.
  ASSERT_EQ(weight->data.size(), 24u);
  EXPECT_EQ(std::memcmp(weight->data.data(), a.data(), 24), 0);

  auto half = parsed->tensor("half");
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->dtype, Dtype::F16);
  EXPECT_EQ(half->data.size(), 4u);
  // An empty tensor is still found by name and yields a view of no bytes, which differs from a
  // name that is not in the file.
  EXPECT_EQ(parsed->tensor("empty")->data.size(), 0u);
  EXPECT_TRUE(parsed->tensor("scalar")->shape.empty());
  EXPECT_EQ(parsed->tensor("scalar")->data.size(), 4u);

  // Names match exactly: a different case, a trailing blank and the empty name are all misses.
  // `__metadata__` is a key of the header but no tensor, so asking for it gives the same not-found
  // error.
  for (const char* missing : {"Weight", "weight ", "", "__metadata__"}) {
    auto lookup = parsed->tensor(missing);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error().kind, Kind::TensorNotFound);
    EXPECT_EQ(lookup.error().message(), "tensor `" + std::string(missing) + "` not found");
  }
}

// A lookup keeps only its own entry, yet finds exactly what a whole parse finds, whether the
// header is plain text or needs the JSON library (escapes, non-ASCII names).
TEST(SafeTensors, FindSeesWhatParseSees) {
  const auto a = floats({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  const std::vector<std::byte> b(4, std::byte{0x3C});
  const std::vector<TensorToWrite> plain{
      {"weight", Dtype::F32, {2, 3}, a},
      {"half", Dtype::F16, {2}, b},
      {"empty", Dtype::F32, {0, 7}, {}},
      {"scalar", Dtype::F32, {}, std::span(a).first(4)},
  };
  // The same four tensors plus one whose name holds the two-byte UTF-8 sequence C3 BC, so this
  // header is no longer pure ASCII while the expectations for the shared names stay the same.
  std::vector<TensorToWrite> unicode = plain;
  unicode.push_back({"gewicht_\xC3\xBC", Dtype::U8, {4}, b});
  const std::vector<std::vector<std::byte>> files{
      serialize_safetensors(plain, {{"format", "pt"}}),
      serialize_safetensors(unicode),
      // A name written with an escape is the name it spells.
      file_of(R"({"b": {"dtype": "U8", "shape": [1, 2], "data_offsets": [2, 4]},)"
              R"( "w\u0065ight": {"dtype": "U8", "shape": [2], "data_offsets": [0, 2]}})",
              4),
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    auto parsed = SafeTensors::parse(file);
    ASSERT_TRUE(parsed.has_value()) << i << ": " << parsed.error().message();
    // Each of the three files has a tensor of this name. In the third it proves that the escape
    // was decoded before the name became a key, and it keeps the loop below from passing over an
    // empty map.
    ASSERT_TRUE(parsed->tensors().contains("weight")) << i;
    for (const auto& [name, info] : parsed->tensors()) {
      // The whole parse is the reference here. The names come from its own map, so they are in
      // decoded form and this lookup has a result to dereference.
      const auto expected = parsed->tensor(name);
      const auto found = SafeTensors::find(file, name);
      ASSERT_TRUE(found.has_value()) << i << ", " << name << ": " << found.error().message();
      EXPECT_EQ(found->dtype, expected->dtype) << i << ", " << name;
      EXPECT_EQ(found->shape, expected->shape) << i << ", " << name;
      // Comparing addresses is stricter than comparing bytes: both ways in must return a view into
      // the same file buffer at the same position, which a copy with equal contents would not
      // satisfy. It also pins where an empty tensor's view points.
      EXPECT_EQ(found->data.data(), expected->data.data()) << i << ", " << name;
      EXPECT_EQ(found->data.size(), expected->data.size()) << i << ", " << name;
    }
    // Besides the near misses in case and blanks, `weigh` is a prefix of a real name and `format`
    // is a key inside the first file's metadata. A search that matched loosely, or looked into
    // nested maps, would accept one of them.
    for (const char* missing : {"Weight", "weight ", "weigh", "", "__metadata__", "format"}) {
      const auto found = SafeTensors::find(file, missing);
      ASSERT_FALSE(found.has_value()) << i << ", " << missing;
      EXPECT_EQ(found.error().message(), "tensor `" + std::string(missing) + "` not found");
    }
    // The check that returns no tensors must accept the same files, so its verdict can stand in
    // for a parse on good input too.
    EXPECT_TRUE(SafeTensors::check(file).has_value()) << i;
  }
}

// The names are the spellings used in the header, not those of the enumerators: Bool is written
// `BOOL`. Sizes are in bytes per element.
TEST(SafeTensors, DtypeNamesAndSizes) {
  EXPECT_EQ(dtype_name(Dtype::BF16), "BF16");
  EXPECT_EQ(dtype_name(Dtype::Bool), "BOOL");
  EXPECT_EQ(dtype_from_name("F8_E4M3"), Dtype::F8_E4M3);
  // Type names are case-sensitive, and an unknown one gives an empty optional instead of an error.
  // The file reader is what turns it into UnknownDtype, naming the tensor.
  EXPECT_EQ(dtype_from_name("f32"), std::nullopt);
  EXPECT_EQ(dtype_size(Dtype::F64), 8u);
  EXPECT_EQ(dtype_size(Dtype::F16), 2u);
}

// One fault per row for the most part, each tied to the error kind a caller can branch on. The
// messages are compared where a row gives one.
TEST(SafeTensors, MalformedFilesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::vector<std::byte> file;
    Kind kind;
    const char* message;  // exact text, or nullptr to check only the kind
  };
  // Claims any header length regardless of how many bytes are there, which file_of cannot do. The
  // fill of `{` gives the header a valid first byte, so only the length is at fault. With a total
  // of 64, 56 bytes follow the prefix and a claim of 57 is too long by exactly one. The total must
  // be at least 8, as the prefix is written unconditionally.
  auto raw_length = [](std::uint64_t length, std::size_t total) {
    std::vector<std::byte> out(total, std::byte{'{'});
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    return out;
  };
  // One header member named `t`, without the outer braces so that a row can join two of them.
  // Shape and offsets are pasted in as JSON text, not as numbers, which lets a row write `[-1]`,
  // `[1.0]` or three offsets.
  const auto entry = [](const char* dtype, const char* shape, const char* offsets) {
    return std::string(R"("t": {"dtype": ")") + dtype + R"(", "shape": )" + shape +
           R"(, "data_offsets": )" + offsets + "}";
  };
  // Several rows sit on a boundary. 4294967296 is 2^32, so two such dimensions multiply to 2^64
  // and the element count itself overflows. 2305843009213693952 is 2^61, which fits as a count but
  // reaches 2^64 once multiplied by the 8 bytes of F64. The largest length must be refused by the
  // limit, since adding the 8-byte prefix to it would wrap round. The NUL row passes its length of
  // 3 explicitly, because a plain string literal would end at the NUL. Shape `[2, 2]` of F32 needs
  // 16 bytes against a range of 12.
  const Case cases[] = {
      {"empty file",
       {},
       Kind::HeaderTooSmall,
       "file of 0 bytes is too short for the 8-byte header length"},
      {"seven bytes", std::vector<std::byte>(7), Kind::HeaderTooSmall, nullptr},
      {"header above the limit", raw_length(kMaxSafeTensorsHeader + 1, 64), Kind::HeaderTooLarge,
       "header length 100000001 exceeds the limit of 100000000 bytes"},
      {"header length beyond the file", raw_length(57, 64), Kind::InvalidHeaderLength,
       "header length 57 runs past the end of the file (56 bytes follow it)"},
      {"largest length", raw_length(~std::uint64_t{0}, 16), Kind::HeaderTooLarge, nullptr},
      {"header not a map", file_of("[]"), Kind::InvalidHeader, "header does not start with `{`"},
      {"leading blank", file_of(" {}"), Kind::InvalidHeader, nullptr},
      {"invalid JSON", file_of(R"({"t": })"), Kind::InvalidHeaderJson, nullptr},
      {"trailing content", file_of("{} {}"), Kind::InvalidHeaderJson, nullptr},
      {"nul in the header", file_of(std::string("{}\0", 3)), Kind::InvalidHeaderJson, nullptr},
      {"repeated tensor name",
       file_of("{" + entry("U8", "[1]", "[0, 1]") + ", " + entry("U8", "[1]", "[1, 2]") + "}", 2),
       Kind::InvalidHeaderJson, "invalid header: duplicate field `t` at the top level"},
      {"unknown dtype", file_of("{" + entry("F4", "[2]", "[0, 1]") + "}", 1), Kind::UnknownDtype,
       "tensor `t` has unknown dtype `F4`"},
      {"entry not a map", file_of(R"({"t": 3})"), Kind::InvalidTensorEntry,
       "invalid header entry for tensor `t`: expected a map, found integer `3`"},
      {"missing dtype", file_of(R"({"t": {"shape": [], "data_offsets": [0, 0]}})"),
       Kind::InvalidTensorEntry, "invalid header entry for tensor `t`: missing `dtype`"},
      {"missing shape", file_of(R"({"t": {"dtype": "U8", "data_offsets": [0, 0]}})"),
       Kind::InvalidTensorEntry, nullptr},
      {"missing offsets", file_of(R"({"t": {"dtype": "U8", "shape": [0]}})"),
       Kind::InvalidTensorEntry, nullptr},
      {"negative dimension", file_of("{" + entry("U8", "[-1]", "[0, 0]") + "}"),
       Kind::InvalidTensorEntry,
       "invalid header entry for tensor `t`: `shape` holds integer `-1`, expected an unsigned "
       "integer"},
      {"fractional dimension", file_of("{" + entry("U8", "[1.0]", "[0, 1]") + "}", 1),
       Kind::InvalidTensorEntry, nullptr},
      {"three offsets", file_of("{" + entry("U8", "[1]", "[0, 1, 1]") + "}", 1),
       Kind::InvalidTensorEntry, nullptr},
      {"offsets backwards", file_of("{" + entry("U8", "[0]", "[4, 0]") + "}", 4),
       Kind::InvalidOffset, "tensor `t` has data offsets [4, 0] that run backwards"},
      {"element count overflows",
       file_of("{" + entry("F32", "[4294967296, 4294967296]", "[0, 4]") + "}", 4),
       Kind::ValidationOverflow, "byte size of tensor `t` overflows"},
      {"byte size overflows only with the dtype",
       file_of("{" + entry("F64", "[2305843009213693952]", "[0, 8]") + "}", 8),
       Kind::ValidationOverflow, nullptr},
      {"range shorter than the shape", file_of("{" + entry("F32", "[2, 2]", "[0, 12]") + "}", 12),
       Kind::TensorInvalidInfo, "tensor `t` spans 12 bytes but its shape needs 16 bytes of F32"},
      {"offsets beyond the data", file_of("{" + entry("U8", "[16]", "[0, 16]") + "}", 8),
       Kind::IncompleteBuffer, "tensor data ends at byte 16 but the data section holds 8 bytes"},
      {"data beyond the last tensor", file_of("{" + entry("U8", "[4]", "[0, 4]") + "}", 8),
       Kind::IncompleteBuffer, nullptr},
      {"data but no tensors", file_of("{}", 1), Kind::IncompleteBuffer, nullptr},
      {"overlapping tensors",
       file_of(R"({"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]},)"
               R"( "b": {"dtype": "U8", "shape": [4], "data_offsets": [2, 6]}})",
               6),
       Kind::InvalidOffset,
       "data of tensor `b` starts at byte 2 of the data section, expected 4 (tensors overlap or "
       "leave a gap)"},
      {"same range twice",
       file_of(R"({"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]},)"
               R"( "b": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}})",
               4),
       Kind::InvalidOffset, nullptr},
      {"gap between tensors",
       file_of(R"({"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]},)"
               R"( "b": {"dtype": "U8", "shape": [2], "data_offsets": [6, 8]}})",
               8),
       Kind::InvalidOffset, nullptr},
      {"data not starting at zero", file_of("{" + entry("U8", "[2]", "[2, 4]") + "}", 4),
       Kind::InvalidOffset, nullptr},
      {"metadata value not a string", file_of(R"({"__metadata__": {"a": 1}})"),
       Kind::InvalidHeaderJson,
       "invalid header: metadata value `a` must be a string, found integer `1`"},
      {"metadata not a map", file_of(R"({"__metadata__": []})"), Kind::InvalidHeaderJson, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = SafeTensors::parse(c.file);
    // Stops the test if a bad file is accepted, since there would be no error to read below. The
    // label tells which row it was.
    ASSERT_FALSE(parsed.has_value()) << c.what;
    // A wrong kind does not end the loop, so one run shows each row that differs, with the message
    // it actually produced.
    EXPECT_EQ(parsed.error().kind, c.kind) << c.what << ": " << parsed.error().message();
    if (c.message != nullptr) {
      EXPECT_EQ(parsed.error().message(), c.message) << c.what;
    }
  }
}

// Every refusal with its exact text, through every way in: a lookup of any name, present or
// not, fails with the error a whole parse fails with. Where a header has two faults, the one
// reported is fixed: the framing, then the JSON text in document order (a NUL byte anywhere
// first), then the entries in name order (each one's fields in a fixed order), then the ranges
// in byte order, then the end of the data.
TEST(SafeTensors, RefusalsReadTheSameAtEveryLookup) {
  // Like the entry builder of the test above, but with the name as a parameter, as many rows need
  // two tensors. Doubled braces are how fmt writes a literal brace. Shape and offsets are again
  // raw JSON text.
  const auto tensor = [](const char* name, const char* dtype, const char* shape,
                         const char* offsets) {
    return fmt::format(R"("{}": {{"dtype": "{}", "shape": {}, "data_offsets": {}}})", name, dtype,
                       shape, offsets);
  };
  // Joins members into a header object, with a comma before each one except the first: the text is
  // longer than its opening brace once a member is in. Members are not checked, so a row can pass
  // `}` as a member to get `, }}` and with it a syntax error after a complete entry.
  const auto header = [](std::initializer_list<std::string> entries, std::size_t data_bytes = 0) {
    std::string text = "{";
    for (const auto& entry : entries) text += (text.size() > 1 ? ", " : "") + entry;
    return file_of(text + "}", data_bytes);
  };
  // The fill is chosen by the row here. Filling with `[` adds a second fault, a header that is no
  // map, and the expected texts show that the length is judged before the first byte of the
  // header.
  const auto raw_length = [](std::uint64_t length, std::size_t total, char fill) {
    std::vector<std::byte> out(total, static_cast<std::byte>(fill));
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    return out;
  };
  // A sound one-byte tensor, used as the good half of the rows about repeated names.
  const std::string u8_1 = tensor("a", "U8", "[1]", "[0, 1]");
  struct Case {
    const char* what;
    std::vector<std::byte> file;
    // Required in this table, unlike the one above: each row states the full text.
    const char* message;
  };
  // Name order is byte order: `Z` (0x5A) sorts before `_` (0x5F) and `_` before `a` (0x61), so
  // `__metadata__` is judged after a tensor `Z` but before a tensor `a`. Ranges sort by start: [1,
  // 3] of `b` comes before [5, 7] of `a`, so `b` is blamed for not starting at 0. With equal
  // ranges the name decides: `a` takes [0, 4] and `b` is expected at 4, even when `b` is written
  // first. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it is
  // reported as floating point.
  const Case cases[] = {
      // The framing.
      {"empty file", {}, "file of 0 bytes is too short for the 8-byte header length"},
      {"header above the limit and no map", raw_length(kMaxSafeTensorsHeader + 1, 64, '['),
       "header length 100000001 exceeds the limit of 100000000 bytes"},
      {"header beyond the file and no map", raw_length(57, 64, '['),
       "header length 57 runs past the end of the file (56 bytes follow it)"},
      {"header not a map", file_of(R"(["a"])"), "header does not start with `{`"},

      // The JSON text, in document order, before any entry is judged.
      {"syntax error", header({R"("t": })"}),
       "invalid header: parse error at line 1, column 7: syntax error while parsing value - "
       "unexpected '}'; expected '[', '{', or a literal"},
      {"trailing content", file_of("{} {}"),
       "invalid header: parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"invalid UTF-8 in a name", file_of("{\"\xff\": 1}"),
       "invalid header: parse error at line 1, column 3: syntax error while parsing object key "
       "- invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'; expected string literal"},
      {"lone surrogate escape in a name", file_of(R"({"\ud800": 1})"),
       "invalid header: parse error at line 1, column 9: syntax error while parsing object key - "
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
       "'\"\\ud800\"'; expected string literal"},
      {"repeated tensor name", header({u8_1, tensor("a", "U8", "[1]", "[1, 2]")}, 2),
       "invalid header: duplicate field `a` at the top level"},
      {"repeated field in an entry",
       header({R"("t": {"dtype": "U8", "dtype": "U8", "shape": [0], "data_offsets": [0, 0]})"}),
       "invalid header: duplicate field `dtype` at `t`"},
      {"repeated key deep in a field the reader ignores",
       header({R"("t": {"dtype": "U8", "shape": [0], "data_offsets": [0, 0],)"
               R"( "note": [1, {"x": {"y": 1, "y": 2}}]})"}),
       "invalid header: duplicate field `y` at `t.note[1].x`"},
      {"repeated metadata key", header({R"("__metadata__": {"k": "1", "k": "2"})"}),
       "invalid header: duplicate field `k` at `__metadata__`"},
      {"NUL after a syntax error", file_of(std::string(R"({"t": } )") + '\0'),
       "invalid header: parse error: NUL byte at offset 8"},
      {"syntax error after an entry fault", header({tensor("a", "F4", "[1]", "[0, 1]"), "}"}, 1),
       "invalid header: parse error at line 1, column 62: syntax error while parsing object key "
       "- unexpected '}'; expected string literal"},
      {"repeated name after an entry fault", header({tensor("a", "F4", "[1]", "[0, 1]"), u8_1}, 1),
       "invalid header: duplicate field `a` at the top level"},

      // An entry's own fields, in a fixed order whatever order the entry writes them in.
      {"entry an integer", header({R"("t": 3)"}),
       "invalid header entry for tensor `t`: expected a map, found integer `3`"},
      {"entry a list", header({R"("t": [{"dtype": "U8"}])"}),
       "invalid header entry for tensor `t`: expected a map, found sequence"},
      {"entry a string", header({R"("t": "U8")"}),
       "invalid header entry for tensor `t`: expected a map, found string \"U8\""},
      {"entry null", header({R"("t": null)"}),
       "invalid header entry for tensor `t`: expected a map, found null"},
      {"missing dtype", header({R"("t": {"shape": [-1], "data_offsets": [0]})"}),
       "invalid header entry for tensor `t`: missing `dtype`"},
      {"dtype a list", header({R"("t": {"dtype": ["U8"], "shape": [0], "data_offsets": [0, 0]})"}),
       "invalid header entry for tensor `t`: `dtype` must be a string, found sequence"},
      {"unknown dtype before a bad shape and offsets written first",
       header({R"("t": {"data_offsets": [0, 1, 2], "shape": [-1], "dtype": "F4"})"}),
       "tensor `t` has unknown dtype `F4`"},
      {"missing shape", header({R"("t": {"data_offsets": [0], "dtype": "U8"})"}),
       "invalid header entry for tensor `t`: missing `shape`"},
      {"shape a map", header({R"("t": {"dtype": "U8", "shape": {"0": 1}, "data_offsets": [0]})"}),
       "invalid header entry for tensor `t`: `shape` must be a list, found map"},
      {"first of two bad dimensions", header({tensor("t", "U8", "[2, 1.5, -1]", "[0]")}),
       "invalid header entry for tensor `t`: `shape` holds floating point `1.5`, expected an "
       "unsigned integer"},
      {"negative dimension", header({tensor("t", "U8", "[-1]", "[0, 0]")}),
       "invalid header entry for tensor `t`: `shape` holds integer `-1`, expected an unsigned "
       "integer"},
      {"dimension a list", header({tensor("t", "U8", "[[1]]", "[0, 1]")}, 1),
       "invalid header entry for tensor `t`: `shape` holds sequence, expected an unsigned "
       "integer"},
      {"dimension past 64 bits", header({tensor("t", "U8", "[18446744073709551616]", "[0, 1]")}),
       "invalid header entry for tensor `t`: `shape` holds floating point "
       "`1.8446744073709552e+19`, expected an unsigned integer"},
      {"missing offsets", header({R"("t": {"dtype": "U8", "shape": [0]})"}),
       "invalid header entry for tensor `t`: missing `data_offsets`"},
      {"offsets a string", header({tensor("t", "U8", "[0]", R"("0-0")")}),
       "invalid header entry for tensor `t`: `data_offsets` must be a list of two offsets"},
      {"three offsets", header({tensor("t", "U8", "[1]", "[0, 1, 1]")}, 1),
       "invalid header entry for tensor `t`: `data_offsets` must be a list of two offsets"},
      {"an offset a list", header({tensor("t", "U8", "[1]", "[0, [1]]")}, 1),
       "invalid header entry for tensor `t`: `data_offsets` must hold unsigned integers"},
      {"a negative offset", header({tensor("t", "U8", "[1]", "[-1, 0]")}, 1),
       "invalid header entry for tensor `t`: `data_offsets` must hold unsigned integers"},
      {"offsets backwards and too short for the shape",
       header({tensor("t", "U8", "[8]", "[4, 0]")}, 4),
       "tensor `t` has data offsets [4, 0] that run backwards"},
      {"element count overflows",
       header({tensor("t", "F32", "[4294967296, 4294967296]", "[0, 4]")}, 4),
       "byte size of tensor `t` overflows"},
      {"byte size overflows only with the dtype",
       header({tensor("t", "F64", "[2305843009213693952]", "[0, 8]")}, 8),
       "byte size of tensor `t` overflows"},
      {"range shorter than the shape", header({tensor("t", "F32", "[2, 2]", "[0, 12]")}, 12),
       "tensor `t` spans 12 bytes but its shape needs 16 bytes of F32"},

      // Entries in name order, not in the order the header writes them.
      {"two faulty entries",
       header({tensor("b", "F4", "[1]", "[0, 1]"), R"("a": {"dtype": "U8"})"}, 1),
       "invalid header entry for tensor `a`: missing `shape`"},
      {"a faulty entry after the name that misplaces its range",
       header({tensor("a", "U8", "[1]", "[5, 6]"), tensor("z", "F4", "[1]", "[0, 1]")}, 1),
       "tensor `z` has unknown dtype `F4`"},
      {"metadata before a faulty lower-case name",
       header({tensor("a", "F4", "[1]", "[0, 1]"), R"("__metadata__": {"k": 1})"}, 1),
       "invalid header: metadata value `k` must be a string, found integer `1`"},
      {"an upper-case name before the metadata",
       header({R"("__metadata__": [])", tensor("Z", "F4", "[1]", "[0, 1]")}, 1),
       "tensor `Z` has unknown dtype `F4`"},

      // The ranges, once every entry is sound.
      {"offsets beyond the data", header({tensor("t", "U8", "[16]", "[0, 16]")}, 8),
       "tensor data ends at byte 16 but the data section holds 8 bytes"},
      {"data beyond the last tensor", header({tensor("t", "U8", "[4]", "[0, 4]")}, 8),
       "tensor data ends at byte 4 but the data section holds 8 bytes"},
      {"data but no tensors", file_of("{}", 1),
       "tensor data ends at byte 0 but the data section holds 1 bytes"},
      {"overlap before data beyond the last tensor",
       header({tensor("b", "U8", "[4]", "[2, 6]"), tensor("a", "U8", "[4]", "[0, 4]")}, 9),
       "data of tensor `b` starts at byte 2 of the data section, expected 4 (tensors overlap or "
       "leave a gap)"},
      {"the same range twice",
       header({tensor("b", "U8", "[4]", "[0, 4]"), tensor("a", "U8", "[4]", "[0, 4]")}, 4),
       "data of tensor `b` starts at byte 0 of the data section, expected 4 (tensors overlap or "
       "leave a gap)"},
      {"gap between tensors",
       header({tensor("a", "U8", "[4]", "[0, 4]"), tensor("b", "U8", "[2]", "[6, 8]")}, 8),
       "data of tensor `b` starts at byte 6 of the data section, expected 4 (tensors overlap or "
       "leave a gap)"},
      {"the first range in byte order misplaced, not in name order",
       header({tensor("a", "U8", "[2]", "[5, 7]"), tensor("b", "U8", "[2]", "[1, 3]")}, 7),
       "data of tensor `b` starts at byte 1 of the data section, expected 0 (tensors overlap or "
       "leave a gap)"},

      // The metadata map.
      {"metadata a list", header({R"("__metadata__": ["a"])"}),
       "invalid header: `__metadata__` must be a map of strings, found sequence"},
      {"metadata a string", header({R"("__metadata__": "a")"}),
       "invalid header: `__metadata__` must be a map of strings, found string \"a\""},
      {"first of two metadata values that are no strings, in key order",
       header({R"("__metadata__": {"b": 1, "ok": "x", "a": {"c": "d"}})"}),
       "invalid header: metadata value `a` must be a string, found map"},
  };
  // Parse is the reference: its text is held against the table, and the other two ways in are then
  // held against its error.
  for (const auto& c : cases) {
    auto parsed = SafeTensors::parse(c.file);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error().message(), c.message) << c.what;
    auto checked = SafeTensors::check(c.file);
    ASSERT_FALSE(checked.has_value()) << c.what;
    // Compares the error objects with their own equality and not just the text, so a row needs no
    // column for the kind.
    EXPECT_EQ(checked.error(), parsed.error()) << c.what;
    // The rows name their tensors mostly `a`, `b` and `t`, so for many files one of these is
    // present and the rest are not. A lookup must report a fault anywhere in the file even if the
    // entry asked for is sound: in the row with data beyond the last tensor, `t` itself is fine
    // and finding it still fails. An absent name must give the file's fault and not
    // TensorNotFound.
    for (const char* name : {"a", "b", "t", "absent", "__metadata__"}) {
      auto found = SafeTensors::find(c.file, name);
      ASSERT_FALSE(found.has_value()) << c.what << ", " << name;
      EXPECT_EQ(found.error(), parsed.error()) << c.what << ", " << name;
    }
  }
}

// The counterpart of the refusals: unusual headers that a stricter reader might reject by mistake.
TEST(SafeTensors, AcceptsWhatTheFormatAllows) {
  // No tensors at all; a null metadata entry; unknown keys in an entry; empty tensors sharing
  // an offset with a full one.
  EXPECT_TRUE(SafeTensors::parse(file_of("{}")));
  // Null counts as no metadata, whereas a list in the same place is refused.
  EXPECT_TRUE(SafeTensors::parse(file_of(R"({"__metadata__": null})")));
  EXPECT_TRUE(SafeTensors::parse(
      file_of(R"({"t": {"dtype": "U8", "shape": [2], "data_offsets": [0, 2], "note": [1]}})", 2)));
  // The ranges must tile the 3 data bytes without gap or overlap, and empty ranges fit in at
  // either end. `a` covers [0, 0] and leaves the next expected start at 0, `b` takes [0, 3], and
  // `c` covers [3, 3] at the very end. Sharing offset 0 is therefore no overlap.
  auto parsed = SafeTensors::parse(
      file_of(R"({"a": {"dtype": "F32", "shape": [0], "data_offsets": [0, 0]},)"
              R"( "b": {"dtype": "U8", "shape": [3], "data_offsets": [0, 3]},)"
              R"( "c": {"dtype": "I64", "shape": [2, 0], "data_offsets": [3, 3]}})",
              3));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The shape is kept as written although the tensor has no elements; it is not reduced to an
  // empty list, which would mean a scalar.
  EXPECT_EQ(parsed->tensor("c")->shape, (std::vector<std::size_t>{2, 0}));
}

// The cuts pass through each region in turn: lengths 0 to 7 break the prefix, the following ones
// break the header, and the last 32 leave the header whole but the data short.
TEST(SafeTensors, EveryTruncationOfAValidFileFailsCleanly) {
  const auto values = floats({1, 2, 3, 4, 5, 6, 7, 8});
  // Each tensor takes half of the 32 bytes, so some cuts remove part of `b` alone and others reach
  // into `a`.
  const std::vector<TensorToWrite> tensors{{"a", Dtype::F32, {2, 2}, std::span(values).first(16)},
                                           {"b", Dtype::F32, {4}, std::span(values).last(16)}};
  const auto file = serialize_safetensors(tensors);
  // The full file has to parse first; otherwise the failures below could come from something other
  // than the cut.
  ASSERT_TRUE(SafeTensors::parse(file));
  for (std::size_t length = 0; length < file.size(); ++length) {
    // A fresh copy of exactly `length` bytes, so that the sanitizer sees any read past it.
    const std::vector<std::byte> prefix(file.begin(), file.begin() + length);
    // The length is printed on failure, which tells the region of the file whose check let the cut
    // through.
    EXPECT_FALSE(SafeTensors::parse(prefix).has_value()) << length;
  }
}

}  // namespace
}  // namespace nuv_platform
