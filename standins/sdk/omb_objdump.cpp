// omb-objdump: the stand-in SDK's object-dump tool.
//
//   omb-objdump extract nuv21 X.gp    the ELF object, raw, on standard output
//   omb-objdump metadata nuv21 X.gp   the build's metadata as JSON on standard output
//
// Exit status: 0 success, 1 an unreadable or foreign container, 2 bad arguments.

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "container.hpp"

namespace {

int usage() {
  std::fputs("usage: omb-objdump extract|metadata nuv21 FILE.gp\n", stderr);
  return 2;
}

bool write_stdout(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string mode = argv[1];
  const std::string target = argv[2];
  if (mode != "extract" && mode != "metadata") return usage();

  const auto bytes = nuv_sdk::read_file(argv[3]);
  if (!bytes) {
    std::fprintf(stderr, "omb-objdump: %s\n", bytes.error().c_str());
    return 1;
  }
  const auto container = nuv_sdk::decode_container(*bytes);
  if (!container) {
    std::fprintf(stderr, "omb-objdump: %s: %s\n", argv[3], container.error().c_str());
    return 1;
  }
  if (container->header.value("target", "") != target) {
    std::fprintf(stderr, "omb-objdump: %s was built for another target\n", argv[3]);
    return 1;
  }
  const auto faults = container->header.value("faults", nlohmann::json::object());
  if (const auto fault = faults.value(mode, nlohmann::json()); fault.is_object()) {
    const int value = fault.value("value", 1);
    if (fault.value("action", "") == "signal") {
      std::fflush(stderr);
      // A requested death, not a crash: no core file, so the status reads as the plain signal.
      ::prctl(PR_SET_DUMPABLE, 0);
      std::raise(value);
    }
    std::fprintf(stderr, "omb-objdump: injected failure, exit status %d\n", value);
    return value;
  }

  if (mode == "extract") {
    if (!write_stdout(container->object.data(), container->object.size())) return 1;
    return 0;
  }
  const std::string text =
      container->header.value("metadata", nlohmann::json::object()).dump(2) + "\n";
  return write_stdout(text.data(), text.size()) ? 0 : 1;
}
