// Damaged copies of good files: every reader ends with an error or a result,
// never a crash, a hang or an allocation beyond the file's size.
#include <gtest/gtest.h>

#include <functional>

#include "oxa/parsers/segy/readers.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

namespace kit = oxa::testing::reader_kit;

struct Damage {
  std::string name;
  std::function<void(std::vector<std::byte>&)> apply;
};

std::vector<Damage> damages(std::size_t size) {
  std::vector<Damage> out;
  for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{3200}, std::size_t{3599}, std::size_t{3700},
                          std::size_t{3840}, size / 2, size - 1}) {
    out.push_back({"cut at " + std::to_string(cut), [cut](std::vector<std::byte>& b) { b.resize(cut); }});
  }
  // Every byte of the binary header and of the first trace header, and a
  // sweep through the samples.
  for (std::size_t at = 3200; at < 3840 && at < size; ++at) {
    out.push_back({"flip " + std::to_string(at), [at](std::vector<std::byte>& b) { b[at] ^= std::byte{0xFF}; }});
  }
  for (std::size_t at = 3840; at < size; at += 97) {
    out.push_back({"flip " + std::to_string(at), [at](std::vector<std::byte>& b) { b[at] ^= std::byte{0x80}; }});
  }
  return out;
}

TEST(DamagedSegyFiles, EndInAnErrorOrAResult) {
  oxa::testing::TempDir dir;
  const auto good = testing::write_traces(testing::regular_volume(3, 4, 6));
  SEGYParser grid;
  SEGYPointParser points;
  SEGYLineParser line;
  const SinkReader* readers[] = {&grid, &points, &line};
  std::size_t failed = 0;
  for (const Damage& d : damages(good.size())) {
    auto bytes = good;
    d.apply(bytes);
    testing::write_file((dir.path() / "damaged.sgy").string(), bytes);
    for (const SinkReader* reader : readers) {
      SCOPED_TRACE(d.name);
      auto both = kit::run_both_forms(*reader, dir.path(), "damaged.sgy");
      if (!both) {
        ++failed;
        EXPECT_FALSE(both.error().message().empty());
      }
    }
  }
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace oxa::parsers::segy
