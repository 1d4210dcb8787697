#pragma once
// Environment edits and scratch directories for the program's tests. Each test case runs in its
// own process, and every edit is undone when its guard goes, so cases never see each other's.

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("nuv-e2e-test-{}-{}", ::getpid(), info->name());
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
