#include "oxa/parsers/mapped_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "oxa/parsers/error.hpp"

namespace oxa::parsers {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("oxa_parsers_mapped_" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MappedFileTest, MapsWholeFilesAndOutlivesTheDescriptor) {
  std::string large(3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {{"empty.bin", ""}, {"small.ts", "GOCAD TSurf 1\n"}, {"pages.bin", large}};
  for (const auto& c : cases) {
    std::ofstream(root_ / c.name, std::ios::binary) << c.content;
    auto file = open_file_in_root(root_, c.name);
    ASSERT_TRUE(file) << c.name;
    auto mapped = MappedFile::map(**file);
    ASSERT_TRUE(mapped) << c.name << ": " << mapped.error().format();
    file->reset();  // the mapping stays readable without the descriptor
    MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.size(), c.content.size()) << c.name;
    EXPECT_EQ(moved.text(), c.content) << c.name;
    EXPECT_EQ(moved.bytes().size(), c.content.size()) << c.name;
  }
}

TEST_F(MappedFileTest, RefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const int pipe = ::open((root_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  const int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const int fd : {pipe, folder}) {
    auto mapped = MappedFile::map(fd);
    ASSERT_FALSE(mapped) << fd;
    ASSERT_NE(mapped.error().cause_as<ParserError>(), nullptr);
    EXPECT_EQ(mapped.error().message(), "invalid file : '/proc/self/fd/" + std::to_string(fd) + "'");
  }
  ::close(pipe);
  ::close(folder);
  auto closed = MappedFile::map(-1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<IoError>());
}

}  // namespace
}  // namespace oxa::parsers
