#include "oxa/parsers/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "oxa/parsers/error.hpp"
#include "oxa/testing/reader_kit/changing_sink.hpp"

namespace oxa::parsers {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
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

// A file cut short while mapped: the bytes before the cut stay, those after
// it read as zeros instead of ending the program, and the mapping says so.
TEST_F(MappedFileTest, AFileCutShortReadsAsZerosPastTheCut) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string content(static_cast<std::size_t>(5 * page), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const auto pages = static_cast<std::size_t>(page);
  // The last cut falls inside the last page: nothing faults there.
  for (const std::size_t cut : {std::size_t{0}, pages + 100, 4 * pages, 4 * pages + 100}) {
    std::ofstream(root_ / "cut.txt", std::ios::binary) << content;
    std::ofstream(root_ / "whole.txt", std::ios::binary) << content;
    auto cut_file = open_file_in_root(root_, "cut.txt");
    auto whole_file = open_file_in_root(root_, "whole.txt");
    ASSERT_TRUE(cut_file && whole_file);
    auto cut_map = MappedFile::map(**cut_file);
    auto whole_map = MappedFile::map(**whole_file);
    ASSERT_TRUE(cut_map && whole_map);
    ASSERT_EQ(::truncate((root_ / "cut.txt").c_str(), static_cast<off_t>(cut)), 0);
    const std::string read(cut_map->text());  // every byte touched
    EXPECT_EQ(read.substr(0, cut), content.substr(0, cut)) << cut;
    EXPECT_EQ(read.substr(cut), std::string(read.size() - cut, '\0')) << cut;
    EXPECT_EQ(read.size(), content.size());
    EXPECT_FALSE(cut_map->intact()) << cut;
    auto refused = cut_map->checked(helper::Result<int>(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The file is incomplete");
    // Another mapping is untouched by it.
    EXPECT_EQ(whole_map->text(), content);
    EXPECT_TRUE(whole_map->intact());
    EXPECT_EQ(whole_map->checked(helper::Result<int>(1)).value(), 1);
  }
}

// A file another program writes while it is mapped: what was read after
// the write is the new bytes, so the mapping no longer vouches for it,
// whatever the write left in the file; an untouched file stays intact.
struct Change {
  const char* name;
  std::string content;  // the file before
  std::function<void(const fs::path&)> change;
  std::string message;  // of `checked`; empty: still intact
};

TEST_F(MappedFileTest, AFileWrittenWhileMappedIsNoLongerIntact) {
  namespace changes = oxa::testing::reader_kit::changes;
  const std::string text(3 * 4096 + 17, 'a');
  std::string other = text;
  other[5000] = 'b';
  const std::string changed = "The file \"data.txt\" changed while it was read";
  const Change cases[] = {
      {"Untouched", text, [](const fs::path&) {}, ""},
      {"OverwrittenInPlace", text, [&](const fs::path& f) { changes::overwrite_in_place(f, other); }, changed},
      {"TruncatedAndWrittenAgain", text, [&](const fs::path& f) { changes::truncate_and_write(f, text); }, changed},
      {"OnlyItsTimeMoved", text, [](const fs::path& f) { changes::touch(f); }, changed},
      {"Grown", text, [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }, changed},
      {"EmptyAndWritten", "", [](const fs::path& f) { changes::overwrite_in_place(f, "now"); }, changed},
      // A cut is told as one, whatever else moved.
      {"CutShort", text, [](const fs::path& f) { fs::resize_file(f, 100); }, "The file is incomplete"},
  };
  for (const auto& c : cases) {
    const fs::path path = root_ / "data.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    changes::backdate(path);
    auto file = open_file_in_root(root_, "data.txt");
    ASSERT_TRUE(file) << c.name;
    auto mapped = MappedFile::map(**file);
    ASSERT_TRUE(mapped) << c.name;
    file->reset();
    c.change(path);
    auto result = mapped->checked(helper::Result<int>(1));
    if (c.message.empty()) {
      EXPECT_TRUE(mapped->intact()) << c.name;
      ASSERT_TRUE(result) << c.name << ": " << result.error().format();
      continue;
    }
    EXPECT_FALSE(mapped->intact()) << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

// The mapping checks the file through a descriptor of its own: a process
// without a descriptor to spare fails to map rather than read unchecked.
TEST_F(MappedFileTest, WithoutADescriptorToCheckWithNothingIsMapped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors of their own";
#endif
  std::ofstream(root_ / "data.txt") << "some text";
  EXPECT_EXIT(
      {
        auto file = open_file_in_root(root_, "data.txt");
        if (!file) std::_Exit(2);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        auto mapped = MappedFile::map(**file);
        const bool told = !mapped && mapped.error().is<IoError>() && mapped.error().message() == "Too many open files";
        std::_Exit(told ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A window shows exactly its bytes wherever in a page it begins; cut or
// written while mapped, its file is no longer intact, and what it no longer
// holds reads as zeros.
TEST_F(MappedFileTest, WindowsShowTheirBytesAndAreCutAsWholeFilesAre) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string content(6 * page, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  struct Case {
    std::size_t offset, length;
    std::optional<std::size_t> cut;
    bool intact;
  };
  const Case cases[] = {
      {0, content.size(), std::nullopt, true},    {page + 13, 2 * page, std::nullopt, true},
      {4 * page + 1, 7, std::nullopt, true},      {page + 13, 2 * page, 3 * page + 13, false},
      {page + 13, 2 * page, 3 * page + 12, false}, {page + 13, 2 * page, 2 * page, false},
      {page + 13, 2 * page, 0, false},            {5 * page, 2 * page, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::ofstream(root_ / "window.bin", std::ios::binary) << content;
    auto file = open_file_in_root(root_, "window.bin");
    ASSERT_TRUE(file);
    auto window = MappedFile::map_window((*file)->fd(), c.offset, c.length);
    ASSERT_TRUE(window) << c.offset << ": " << window.error().format();
    if (c.cut) {
      ASSERT_EQ(::truncate((root_ / "window.bin").c_str(), static_cast<off_t>(*c.cut)), 0);
    }
    const std::string read(window->text());  // every byte touched
    ASSERT_EQ(read.size(), c.length);
    const std::size_t held = std::min(c.offset + c.length, c.cut.value_or(content.size()));
    const std::size_t kept = held > c.offset ? held - c.offset : 0;
    EXPECT_EQ(read.substr(0, kept), content.substr(c.offset, kept)) << c.offset << "+" << c.length;
    EXPECT_EQ(read.substr(kept), std::string(c.length - kept, '\0')) << c.offset << "+" << c.length;
    EXPECT_EQ(window->intact(), c.intact) << c.offset << "+" << c.length << " cut " << c.cut.value_or(0);
  }
}

// A fault in a mapping of someone else's still ends the program as before.
TEST_F(MappedFileTest, OtherBusErrorsStillEndTheProgram) {
  std::ofstream(root_ / "guarded.txt") << "some text";
  auto guarded_file = open_file_in_root(root_, "guarded.txt");
  ASSERT_TRUE(guarded_file);
  auto guarded = MappedFile::map(**guarded_file);  // the handler is in place
  ASSERT_TRUE(guarded);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ofstream(root_ / "other.bin", std::ios::binary) << std::string(static_cast<std::size_t>(3 * page), 'x');
  EXPECT_DEATH(
      {
        const int fd = ::open((root_ / "other.bin").c_str(), O_RDONLY | O_CLOEXEC);
        auto* p = static_cast<const volatile char*>(::mmap(nullptr, static_cast<std::size_t>(3 * page), PROT_READ,
                                                            MAP_PRIVATE, fd, 0));
        if (::ftruncate(::open((root_ / "other.bin").c_str(), O_WRONLY | O_CLOEXEC), 0) != 0) std::abort();
        static_cast<void>(p[2 * page]);
        std::fprintf(stderr, "read past the cut\n");
        std::exit(0);
      },
      "");
}

}  // namespace
}  // namespace oxa::parsers
