#pragma once
// A fresh folder (mode 0700) under the system's temporary directory,
// removed with everything in it when the object goes. For tests and
// benchmarks.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace oxa::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "oxa-test-") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// For its lifetime the temporary directory (TMPDIR) is a fresh folder of
// this process, removed with the object, so that whatever child processes
// put in the temporary directory goes with it. Death tests need it: a child
// of the "threadsafe" style runs the test again from its start, fixture
// included, and ends by exit, _Exit or a signal, so its own folders and
// files are never removed. It sets the environment: make it before the
// test starts threads of its own.
class TempDirForChildren {
 public:
  explicit TempDirForChildren(std::string_view prefix = "oxa-test-children-") : dir_(prefix) {
    if (const char* before = ::getenv("TMPDIR")) before_ = before;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempDirForChildren() {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempDirForChildren(const TempDirForChildren&) = delete;
  TempDirForChildren& operator=(const TempDirForChildren&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> before_;
};

}  // namespace oxa::testing
