/*
 * Gives a test its own directory tree and points the environment at it. TempHome owns a TempDir,
 * which is built before SetUp sets the variables and removed with the fixture, and the free
 * functions read, write and inspect files. SetUp names home, config and data without creating
 * them; write_text makes the parents it needs.
 */
#pragma once
// A private HOME and XDG_CONFIG_HOME for one test, so the real user's files
// are never touched, and helpers on top.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ can be set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back write permission a test may have taken away, then remove.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Runs before increment descends into this directory; a locked one could not be listed
      // otherwise.
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::filesystem::path config_file() const { return dir_.path() / "config" / "oxa_mass_importer" / "credentials.toml"; }
  TempDir dir_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a path that stat cannot reach yields mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace tarnwell::testing
