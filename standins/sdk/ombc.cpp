// ombc: the stand-in SDK's kernel compiler.
//
//   ombc --target nuv21 [-O<level>] [-DNAME[=VALUE]]... SOURCE -o OUT.gp
//
// Preprocesses and assembles one device source into a Vorlanth ELF32 object wrapped in a .gp
// container. Diagnostics go to standard error; standard output stays untouched, since the
// caller's log shares it. Exit status: 0 success, 1 a bad source, 2 bad arguments.

#include <fmt/format.h>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assembler.hpp"
#include "container.hpp"

namespace {

constexpr const char* kUsage =
    "usage: ombc --target nuv21 [-O<level>] [-DNAME[=VALUE]]... SOURCE -o OUT.gp\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "ombc: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// The error_code overload keeps a failed removal from throwing, and a missing file is no error, so
// the failing paths below can call this whether or not an output exists and still return their own
// status.
void remove_output(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// An exit step with value 3 becomes {"action": "exit", "value": 3}. An action other than Exit or
// Signal becomes JSON null, so the key stays in the header without a step to carry out.
nlohmann::json step_json(const nuv_sdk::Faults::Step& step) {
  using Action = nuv_sdk::Faults::Action;
  if (step.action == Action::Exit) return {{"action", "exit"}, {"value", step.value}};
  if (step.action == Action::Signal) return {{"action", "signal"}, {"value", step.value}};
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> target;
  std::optional<std::string> output;
  std::optional<std::string> source;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, std::string>> defines;
  // Options and the source may come in any order. A repeated --target or -o replaces the earlier
  // value, while a second source is refused.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--target" || argument == "-o") {
      if (i + 1 >= argc) return usage(fmt::format("{} needs a value", argument));
      (argument == "-o" ? output : target) = argv[++i];
    } else if (argument == "--help") {
      std::fputs(kUsage, stderr);
      return 0;
    } else if (argument.starts_with("-O")) {
      // The level is not checked and does not reach the assembler; it is only recorded in the
      // container's metadata.
      flags.push_back(argument);
    } else if (argument.starts_with("-D")) {
      const std::string definition = argument.substr(2);
      const auto equals = definition.find('=');
      // Without an equals sign, find gives npos and substr takes the whole text. So -DROWS=4
      // defines ROWS as 4, -DROWS defines it as 1, and -DROWS= defines it as empty.
      const std::string name = definition.substr(0, equals);
      // The name must be a plain identifier. The cast matters because isdigit is undefined for
      // negative values, which a char above 127 can have.
      const bool valid_name =
          !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
          name.find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
              std::string::npos;
      if (!valid_name) return usage(fmt::format("bad macro definition {}", argument));
      defines.emplace_back(name, equals == std::string::npos ? "1" : definition.substr(equals + 1));
      flags.push_back(argument);
    } else if (argument.starts_with("-") && argument != "-") {
      return usage(fmt::format("unknown option {}", argument));
    } else if (source) {
      return usage("more than one source file");
    } else {
      // A lone "-" also lands here, since the option test above lets it through.
      source = argument;
    }
  }
  if (!target) return usage("missing --target");
  if (*target != "nuv21") return usage(fmt::format("unknown target {}", *target));
  if (!source) return usage("missing source file");
  if (!output) return usage("missing -o output");

  // Bad arguments return before the output path is touched. From here on, a source that cannot be
  // read or assembled also removes an earlier output, so a stale container cannot pass for this
  // build's result.
  const auto text = nuv_sdk::read_file(*source);
  if (!text) {
    std::fprintf(stderr, "ombc: error: %s\n", text.error().c_str());
    remove_output(*output);
    return 1;
  }
  auto assembled = nuv_sdk::assemble(*source, std::string(text->begin(), text->end()), defines);
  if (!assembled) {
    const auto& d = assembled.error();
    if (d.line > 0) {
      std::fprintf(stderr, "%s:%zu: error: %s\n", d.file.c_str(), d.line, d.text.c_str());
    } else {
      std::fprintf(stderr, "%s: error: %s\n", d.file.c_str(), d.text.c_str());
    }
    remove_output(*output);
    return 1;
  }

  using Action = nuv_sdk::Faults::Action;
  // The faults come out of the assembled source, so a source that does not assemble reports its
  // own error first. Only the compile step acts here; the extract and metadata steps travel in the
  // container header.
  const auto& fault = assembled->faults.compile;
  if (fault.action == Action::Exit) {
    std::fprintf(stderr, "ombc: injected failure, exit status %d\n", fault.value);
    remove_output(*output);
    return fault.value;
  }
  if (fault.action == Action::Signal) {
    remove_output(*output);
    // Death by signal skips the flush that a normal exit gives to stdio.
    std::fflush(stderr);
    // A requested death, not a crash: no core file, so the status reads as the plain signal.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::raise(fault.value);
    // Reached only when the signal does not end the process, for example one whose default action
    // is to be ignored.
    return 1;
  }
  if (fault.action == Action::NoOutput) {
    remove_output(*output);  // not even a stale .gp from an earlier build
    return 0;
  }

  // Starting from an object makes an empty list read as {} and not null. A repeated name keeps its
  // last value here, so -DN=1 -DN=2 gives {"N": "2"}, while the flags list keeps both.
  nlohmann::json defines_json = nlohmann::json::object();
  for (const auto& [name, value] : defines) defines_json[name] = value;
  nuv_sdk::Container container;
  container.header = {
      {"target", *target},
      {"metadata",
       {{"source", *source},
        {"target", *target},
        {"flags", flags},
        {"defines", defines_json},
        {"sections", assembled->sections},
        {"symbols", assembled->symbols}}},
      {"faults",
       {{"extract", step_json(assembled->faults.extract)},
        {"metadata", step_json(assembled->faults.metadata)}}},
  };
  // Only the object bytes are moved; the sections and symbols were read into the header above.
  container.object = std::move(assembled->object);
  if (auto written = nuv_sdk::write_file_atomically(*output, nuv_sdk::encode_container(container));
      !written) {
    std::fprintf(stderr, "ombc: error: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
