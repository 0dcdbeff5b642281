// The program's reading of the runs a confined reader names where the file
// stores them: taken from the file's pages where they lie in this
// machine's byte order and alignment, read into a buffer where not, and
// converted alike either way; a file cut short while its run is read has
// changed, whichever way the run was read.
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/testing/temp_dir.hpp"
#include "stored_reads.hpp"

namespace oxa::parsers::confined::wire {
namespace {

using helper::StoredNumber;
using helper::StoredRun;

// A file of `count` numbers from `offset` on, the numbers i * 3 - 7 (as
// the type holds them, negative ones wrapped in an unsigned one) in the byte order asked for, zeros before them.
template <class S>
void write_numbers(const std::filesystem::path& path, std::uint64_t offset, std::size_t count, bool big_endian) {
  std::vector<char> bytes(offset + count * sizeof(S));
  for (std::size_t i = 0; i < count; ++i) {
    S v = static_cast<S>(static_cast<std::int64_t>(i) * 3 - 7);
    if constexpr (sizeof(S) > 1) {
      using U = std::conditional_t<sizeof(S) == 2, std::uint16_t, std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>;
      U u = std::bit_cast<U>(v);
      if (big_endian != (std::endian::native == std::endian::big)) u = std::byteswap(u);
      std::memcpy(bytes.data() + offset + i * sizeof(S), &u, sizeof u);
    } else {
      std::memcpy(bytes.data() + offset + i, &v, 1);
    }
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The reads of one file named as the reader would name it.
struct Reads {
  RunPlace place;
  StoredReads stored{&place};

  Reads(const std::filesystem::path& folder, const std::string& file) : place{folder, file} {
    struct stat st {};
    EXPECT_EQ(::stat((folder / file).c_str(), &st), 0);
    EXPECT_FALSE(stored.add_file(file, st.st_dev, st.st_ino));
  }
};

template <class S, class T>
std::optional<std::string> read_all(StoredReads& stored, const StoredRun& run) {
  for (std::uint64_t done = 0; done < run.count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRunBlockItems, run.count - done));
    const T* values = nullptr;
    if (auto refused = stored.numbers(0, run, done, n, values)) return refused->report->message();
    for (std::size_t k = 0; k < n; ++k) {
      const T expected = static_cast<T>(static_cast<S>(static_cast<std::int64_t>(done + k) * 3 - 7));
      if (values[k] != expected) return "number " + std::to_string(done + k) + " is " + std::to_string(values[k]);
    }
    if (auto refused = stored.held()) return refused->report->message();
    done += n;
  }
  return std::nullopt;
}

struct NumberCase {
  const char* name;
  StoredNumber number;
  bool big_endian;
  std::uint64_t offset;
};

StoredRun run_of(const NumberCase& c, std::uint64_t count) {
  StoredRun run;
  run.offset = c.offset;
  run.count = count;
  run.number = c.number;
  run.big_endian = c.big_endian;
  return run;
}

template <class S, class T>
void expect_read_alike(const NumberCase& c) {
  oxa::testing::TempDir dir("oxa-stored-reads-");
  // Several blocks, and more than one window of the file for the widest.
  constexpr std::size_t kCount = 3 * kRunBlockItems + 1234;
  write_numbers<S>(dir.path() / "numbers.bin", c.offset, kCount, c.big_endian);
  Reads reads(dir.path(), "numbers.bin");
  const StoredRun run = run_of(c, kCount);
  ASSERT_FALSE(reads.stored.check(0, run, 1)) << c.name;
  const auto failed = read_all<S, T>(reads.stored, run);
  EXPECT_FALSE(failed) << c.name << ": " << failed.value_or("");
}

TEST(StoredReads, NumbersReadAlikeWhereverAndHoweverTheFileStoresThem) {
  const NumberCase cases[] = {
      {"doubles where they lie", StoredNumber::Float64, false, 4096},
      {"doubles off their alignment", StoredNumber::Float64, false, 4100},
      {"big-endian doubles", StoredNumber::Float64, true, 4096},
      {"floats widened", StoredNumber::Float32, false, 8},
      {"floats off their alignment", StoredNumber::Float32, false, 9},
      {"32-bit integers widened", StoredNumber::Int32, false, 12},
      {"big-endian 32-bit integers", StoredNumber::Int32, true, 12},
      {"unsigned 16-bit integers", StoredNumber::UInt16, false, 6},
      {"signed bytes", StoredNumber::Int8, false, 3},
      {"64-bit integers where they lie", StoredNumber::Int64, false, 4104},
  };
  for (const auto& c : cases) {
    switch (c.number) {
      case StoredNumber::Float64: expect_read_alike<double, double>(c); break;
      case StoredNumber::Float32: expect_read_alike<float, double>(c); break;
      case StoredNumber::Int32: expect_read_alike<std::int32_t, std::int64_t>(c); break;
      case StoredNumber::UInt16: expect_read_alike<std::uint16_t, std::int64_t>(c); break;
      case StoredNumber::Int8: expect_read_alike<std::int8_t, std::int64_t>(c); break;
      default: expect_read_alike<std::int64_t, std::int64_t>(c); break;
    }
  }
}

// Cut short after its run was checked and its first block read, the file
// has changed by the time the next block is handed on: the numbers past
// the cut are never taken for the file's.
TEST(StoredReads, AFileCutShortWhileItsRunIsReadHasChanged) {
  const std::string changed = "The file \"numbers.bin\" changed while it was read";
  for (const auto& c : {NumberCase{"doubles where they lie", StoredNumber::Float64, false, 4096},
                        NumberCase{"big-endian doubles", StoredNumber::Float64, true, 4096},
                        NumberCase{"32-bit vertex numbers widened", StoredNumber::Int32, false, 4096}}) {
    oxa::testing::TempDir dir("oxa-stored-reads-");
    constexpr std::size_t kCount = 3 * kRunBlockItems;
    const bool vertices = c.number == StoredNumber::Int32;
    if (vertices) write_numbers<std::int32_t>(dir.path() / "numbers.bin", c.offset, kCount, false);
    else write_numbers<double>(dir.path() / "numbers.bin", c.offset, kCount, c.big_endian);
    Reads reads(dir.path(), "numbers.bin");
    const StoredRun run = run_of(c, kCount);
    ASSERT_FALSE(reads.stored.check(0, run, 1)) << c.name;
    std::optional<RunRefusal> refused;
    for (std::uint64_t done = 0; done < kCount && !refused; done += kRunBlockItems) {
      if (done == kRunBlockItems) {
        // Inside the second block.
        const std::size_t size = vertices ? 4 : 8;
        ASSERT_EQ(::truncate((dir.path() / "numbers.bin").c_str(),
                             static_cast<off_t>(c.offset + (done + 100) * size)), 0);
      }
      double sum = 0;
      if (vertices) {
        const std::uint64_t* numbers = nullptr;
        bool below = false;
        refused = reads.stored.vertex_numbers(0, run, done, kRunBlockItems, UINT64_MAX, numbers, below);
        for (std::size_t k = 0; !refused && k < kRunBlockItems; ++k) sum += static_cast<double>(numbers[k]);
      } else {
        const double* values = nullptr;
        refused = reads.stored.numbers(0, run, done, kRunBlockItems, values);
        for (std::size_t k = 0; !refused && k < kRunBlockItems; ++k) sum += values[k];
      }
      if (!refused) refused = reads.stored.held();
      if (done == 0) {
        ASSERT_FALSE(refused) << c.name;
      }
    }
    ASSERT_TRUE(refused) << c.name;
    EXPECT_FALSE(refused->damage) << c.name;
    ASSERT_TRUE(refused->report) << c.name;
    EXPECT_EQ(refused->report->message(), changed) << c.name;
  }
}

}  // namespace
}  // namespace oxa::parsers::confined::wire
