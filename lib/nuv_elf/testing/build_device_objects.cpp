// Builds the device objects of the test table once per build tree:
//   nuv_build_device_objects <directory> <sdk root>

#include <cstdio>

#include "nuv_elf/testing/device_kernels.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nuv_build_device_objects <directory> <sdk root>\n");
    return 2;
  }
  const auto objects = nuv_elf::testing::build_device_objects(argv[1], argv[2]);
  if (!objects) {
    std::fprintf(stderr, "%s\n", objects.error().message().c_str());
    return 1;
  }
  return 0;
}
