#pragma once
// Environment edits and scratch directories for the program's tests. Each test case runs in its
// own process, and every edit is undone when its guard goes, so cases never see each other's.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nuv_runtime/error.hpp"

namespace nuv_siglip_patch_e2e::testing {

// Sets (or, with no value, removes) variables and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory named after the running test, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A case of a table is named "test/case": one directory all the same.
    std::string name = info->name();
    std::ranges::replace(name, '/', '-');
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("nuv-e2e-test-{}-{}", ::getpid(), name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path build_dir() {
  const char* build = std::getenv("NUV_BUILD_DIR");
  return build != nullptr ? build : "build";
}

inline std::filesystem::path standin_sdk() {
  return std::filesystem::absolute(build_dir() / "standins" / "sdk");
}

inline std::filesystem::path tiny_fixture() {
  return std::filesystem::absolute(build_dir() / "fixtures" / "siglip-tiny");
}

inline std::string read_text(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// An SDK whose tools append "tool arguments..." to `log`, run `before` (shell text), then run the
// stand-in tool, so that a test sees what reached the SDK.
inline void write_logging_tool(const std::filesystem::path& sdk, const std::string& tool,
                               const std::filesystem::path& log, const std::string& before = "") {
  const std::filesystem::path path = sdk / "bin" / tool;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << fmt::format(
      "#!/bin/sh\n"
      "printf '%s' '{0}' >> '{1}'\n"
      "for argument in \"$@\"; do printf ' %s' \"$argument\" >> '{1}'; done\n"
      "printf '\\n' >> '{1}'\n"
      "{2}\n"
      "exec '{3}' \"$@\"\n",
      tool, log.string(), before, (standin_sdk() / "bin" / tool).string());
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline void write_logging_sdk(const std::filesystem::path& sdk, const std::filesystem::path& log) {
  write_logging_tool(sdk, "ombc", log);
  write_logging_tool(sdk, "omb-objdump", log);
}

// A finished child process: its exit status (-1 when it did not exit) and what it wrote.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;

  // Its JSON log lines, in order; other lines are skipped.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> result;
    for (const std::string& line : lines(out)) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.contains("fields")) result.push_back(std::move(event));
    }
    return result;
  }
  // The fields of every event with this message, in order.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::vector<nlohmann::json> result;
    for (auto& event : events()) {
      if (event["fields"].value("message", "") == message) result.push_back(event["fields"]);
    }
    return result;
  }
};

// Runs `program` without arguments in `directory`, with this process's environment minus every
// NUV_* and OMBREL_* variable, plus `variables`.
inline ChildRun run_child(const std::filesystem::path& program,
                          const std::filesystem::path& directory,
                          const std::map<std::string, std::string>& variables) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("NUV_") || text.starts_with("OMBREL_")) continue;
    if (variables.contains(std::string(text.substr(0, text.find('='))))) continue;
    environment.emplace_back(text);
  }
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  const int out = ::memfd_create("child-stdout", MFD_CLOEXEC);
  const int err = ::memfd_create("child-stderr", MFD_CLOEXEC);
  ChildRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  auto drain = [](int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fd);
    return text;
  };
  run.out = drain(out);
  run.err = drain(err);
  return run;
}

// A result as one comparable line: the value's own rendering, or "error: {message}".
template <class T, class Render>
requires(!std::is_void_v<T>) std::string
    outcome(const std::expected<T, nuv_runtime::RuntimeError>& result, Render render) {
  if (!result) return "error: " + result.error().message();
  return render(*result);
}

inline std::string outcome(const std::expected<void, nuv_runtime::RuntimeError>& result,
                           std::string done) {
  return result ? done : "error: " + result.error().message();
}

}  // namespace nuv_siglip_patch_e2e::testing
