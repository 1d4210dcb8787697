// The package and profile schemas against their wire layout: every struct's section sizes and
// every field's ordinal, type and place, as the schema compiler lays them out.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One field as the schema compiler places it. The defaulted comparison covers all four members, so
// a renamed, renumbered, retyped or moved field makes the test fail.
struct Field {
  int ordinal;
  std::string name;  // as in the model, lower snake case
  std::string type;
  // The bit is named just for fields one bit wide. For wider fields the width follows from the
  // type.
  std::string place;  // "data byte N", "data byte N, bit B" or "pointer N"
  friend bool operator==(const Field&, const Field&) = default;
};

// A struct's section sizes and fields. data_words counts 8-byte words, and the fields are compared
// in the order in which they are listed.
struct Struct {
  std::string name;
  int data_words;
  int pointers;
  std::vector<Field> fields;
  friend bool operator==(const Struct&, const Struct&) = default;
};

// Lets GoogleTest print readable layouts when a comparison fails, where it would otherwise dump
// raw bytes. A struct starts as "Blob (2, 2)", followed by lines such as "@0 sha256 :Data pointer
// 0".
std::ostream& operator<<(std::ostream& out, const Struct& s) {
  out << s.name << " (" << s.data_words << ", " << s.pointers << ")";
  for (const Field& f : s.fields) {
    out << "\n  @" << f.ordinal << " " << f.name << " :" << f.type << " " << f.place;
  }
  return out;
}

// Puts an underscore before each capital and lowers it: blobIndex becomes blob_index, and sha256
// stays as it is. A leading capital would give a leading underscore, so this suits field names but
// not type names.
std::string snake_case(const std::string& camel) {
  std::string out;
  for (char c : camel) {
    // The cast is needed because isupper and tolower are undefined for negative char values.
    if (std::isupper(static_cast<unsigned char>(c))) {
      out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs the Cap'n Proto compiler on one schema and returns its text output, which carries the
// layout as comments. If the command cannot be started the result is empty, and the caller's
// comparison with the expected structs fails.
std::string compiled_schema(const std::string& file) {
  const std::string command =
      std::string(NUV_CAPNP_EXECUTABLE) + " compile -ocapnp " + NUV_PACKAGE_SCHEMA_DIR "/" + file;
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe has been read to its end by now, so the compiler is not cut off while writing. A
  // non-zero exit status is recorded as a failure, but the output is still returned.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return output;
}

// The structs of the compiler's canonical output, in declaration order; field names come back
// in lower snake case so that they compare with the model's.
std::vector<Struct> parse_structs(const std::string& text) {
  std::vector<Struct> structs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The scan widths of 127 leave room for the terminating null in these 128-byte buffers.
    char name[128];
    char type[128];
    int a = 0;
    int b = 0;
    int ordinal = 0;
    // The type id is matched but not stored, so three values count as a match. A line ending in "{
    // # 16 bytes, 2 ptrs" gives 16 / 8 = 2 data words and 2 pointers.
    if (std::sscanf(line.c_str(), "struct %127s @0x%*x {  # %d bytes, %d ptrs", name, &a, &b) ==
        3) {
      // Opens a new struct, to which the field lines that follow are added. Field lines before the
      // first struct are ignored. Enumerants such as "raw @0;" have no colon after the ordinal, so
      // they do not match the field pattern.
      structs.push_back(Struct{name, a / 8, b, {}});
    } else if (!structs.empty() &&
               std::sscanf(line.c_str(), "  %127s @%d :%127[^;];", name, &ordinal, type) == 3) {
      std::string place;
      // The type was read up to the semicolon, and the layout comment comes right after it. A
      // field without that comment is reported and left out of the result.
      const std::size_t comment = line.find(";  # ");
      if (comment == std::string::npos) {
        ADD_FAILURE() << "no layout comment: " << line;
        continue;
      }
      // Skips the five characters of ";  # " so that the layout text starts at "ptr[" or "bits[".
      const char* layout = line.c_str() + comment + 5;
      if (std::sscanf(layout, "ptr[%d]", &a) == 1) {
        place = "pointer " + std::to_string(a);
      } else if (std::sscanf(layout, "bits[%d, %d)", &a, &b) == 2) {
        // The compiler gives a half-open bit range. bits[64, 80) becomes "data byte 8", and
        // bits[64, 65) becomes "data byte 8, bit 0" because it is one bit wide.
        place = "data byte " + std::to_string(a / 8);
        if (b - a == 1) place += ", bit " + std::to_string(a % 8);
      } else {
        // The field is still added with an empty place, so it also shows up in the comparison.
        ADD_FAILURE() << "unknown layout: " << line;
      }
      structs.back().fields.push_back(Field{ordinal, snake_case(name), type, place});
    }
  }
  return structs;
}

TEST(PackageSchemaLayout, PackageSchemaMatchesTheWireLayout) {
  // Byte places do not simply follow the ordinals, because a later small field can fill an
  // alignment gap. In Segment, three UInt32 fields take bytes 0 to 11 and blob_offset is aligned
  // to byte 16, so file_size fits into bytes 12 to 15. flags then opens a fourth word at byte 24.
  const std::vector<Struct> expected = {
      {"Blob",
       2,
       2,
       {{0, "sha256", "Data", "pointer 0"},
        {1, "uncompressed_size", "UInt64", "data byte 0"},
        {2, "codec", "BlobCodec", "data byte 8"},
        {3, "data", "Data", "pointer 1"}}},
      {"Segment",
       4,
       0,
       {{0, "address", "UInt32", "data byte 0"},
        {1, "memory_size", "UInt32", "data byte 4"},
        {2, "blob_index", "UInt32", "data byte 8"},
        {3, "blob_offset", "UInt64", "data byte 16"},
        {4, "file_size", "UInt32", "data byte 12"},
        {5, "flags", "UInt32", "data byte 24"}}},
      {"TileImage",
       2,
       1,
       {{0, "physical_tile", "UInt32", "data byte 0"},
        {1, "entry_point", "UInt32", "data byte 4"},
        {2, "segments", "List(Segment)", "pointer 0"},
        {3, "command_address", "UInt32", "data byte 8"},
        {4, "diagnostic_address", "UInt32", "data byte 12"}}},
      {"RegionSlice",
       3,
       0,
       {{0, "tile", "UInt32", "data byte 0"},
        {1, "tile_address", "UInt32", "data byte 4"},
        {2, "file_offset", "UInt64", "data byte 8"},
        {3, "size", "UInt64", "data byte 16"}}},
      {"Binding",
       0,
       4,
       {{0, "name", "Text", "pointer 0"},
        {1, "dtype", "Text", "pointer 1"},
        {2, "shape", "List(UInt32)", "pointer 2"},
        {3, "slices", "List(RegionSlice)", "pointer 3"}}},
      {"HostPage",
       2,
       0,
       {{0, "index", "UInt32", "data byte 0"}, {1, "size", "UInt64", "data byte 8"}}},
      {"HostSlice",
       4,
       0,
       {{0, "page", "UInt32", "data byte 0"},
        {1, "page_offset", "UInt64", "data byte 8"},
        {2, "file_offset", "UInt64", "data byte 16"},
        {3, "size", "UInt64", "data byte 24"}}},
      {"HostCall",
       1,
       3,
       {{0, "name", "Text", "pointer 0"},
        {1, "command", "UInt32", "data byte 0"},
        {2, "phases", "UInt32", "data byte 4"},
        {3, "inputs", "List(HostSlice)", "pointer 1"},
        {4, "outputs", "List(HostSlice)", "pointer 2"}}},
      {"HostExchange",
       2,
       3,
       {{0, "startup_mark", "UInt32", "data byte 0"},
        {1, "command_page", "UInt32", "data byte 4"},
        {2, "command_offset", "UInt64", "data byte 8"},
        {3, "pages", "List(HostPage)", "pointer 0"},
        {4, "attach_order", "List(UInt32)", "pointer 1"},
        {5, "calls", "List(HostCall)", "pointer 2"}}},
      {"EntryPoint",
       1,
       1,
       {{0, "name", "Text", "pointer 0"},
        {1, "command", "UInt32", "data byte 0"},
        {2, "external_syncs", "UInt32", "data byte 4"}}},
      {"DeviceConfigWrite",
       1,
       0,
       {{0, "offset", "UInt32", "data byte 0"}, {1, "value", "UInt32", "data byte 4"}}},
      {"Application",
       2,
       11,
       {{0, "schema_version", "UInt32", "data byte 0"},
        {1, "compiler_version", "Text", "pointer 0"},
        {2, "target", "Text", "pointer 1"},
        {3, "tile_memory_base", "UInt32", "data byte 4"},
        {4, "tile_memory_size", "UInt32", "data byte 8"},
        {5, "blobs", "List(Blob)", "pointer 2"},
        {6, "tiles", "List(TileImage)", "pointer 3"},
        {7, "inputs", "List(Binding)", "pointer 4"},
        {8, "outputs", "List(Binding)", "pointer 5"},
        {9, "weights", "List(Binding)", "pointer 6"},
        {10, "host_exchange", "HostExchange", "pointer 7"},
        {11, "entry_points", "List(EntryPoint)", "pointer 8"},
        {12, "build_digest", "Data", "pointer 9"},
        {13, "device_config_writes", "List(DeviceConfigWrite)", "pointer 10"}}},
  };
  const std::string compiled = compiled_schema("application.capnp");
  EXPECT_EQ(parse_structs(compiled), expected);
  // parse_structs skips enums, so the codec is checked in the text itself. The closing brace in
  // the next pattern means that no value follows zstd.
  EXPECT_NE(compiled.find("enum BlobCodec @"), std::string::npos);
  EXPECT_NE(compiled.find("  raw @0;\n  zstd @1;\n}"), std::string::npos);
  // The package tests reach the generated C++ types through this namespace.
  EXPECT_NE(compiled.find("namespace(\"nuv_package::application_capnp\")"), std::string::npos);
  // No field carries a default value.
  EXPECT_EQ(compiled.find(" = "), std::string::npos);
}

TEST(PackageSchemaLayout, MemoryProfileSchemaMatchesTheWireLayout) {
  // address and size fill the first word, and has_tensor takes one bit of the second. tensor needs
  // 8-byte alignment, so it starts at byte 16, and live_until ends at byte 40, which makes five
  // words.
  const std::vector<Struct> expected = {
      {"MemoryRegion",
       5,
       2,
       {{0, "address", "UInt32", "data byte 0"},
        {1, "size", "UInt32", "data byte 4"},
        {2, "category", "Text", "pointer 0"},
        {3, "name", "Text", "pointer 1"},
        {4, "has_tensor", "Bool", "data byte 8, bit 0"},
        {5, "tensor", "UInt64", "data byte 16"},
        {6, "live_from", "UInt64", "data byte 24"},
        {7, "live_until", "UInt64", "data byte 32"}}},
      {"TileMemory",
       1,
       1,
       {{0, "logical_tile", "UInt32", "data byte 0"},
        {1, "physical_tile", "UInt32", "data byte 4"},
        {2, "regions", "List(MemoryRegion)", "pointer 0"}}},
      {"MemoryProfile",
       2,
       1,
       {{0, "schema_version", "UInt32", "data byte 0"},
        {1, "memory_base", "UInt32", "data byte 4"},
        {2, "memory_size", "UInt32", "data byte 8"},
        {3, "tiles", "List(TileMemory)", "pointer 0"}}},
  };
  const std::string compiled = compiled_schema("memory_profile.capnp");
  EXPECT_EQ(parse_structs(compiled), expected);
  // A default value would be printed after " = ". Cap'n Proto stores data fields XORed with their
  // default, so adding one would change the stored bits for the same value.
  EXPECT_EQ(compiled.find(" = "), std::string::npos);
}

}  // namespace
