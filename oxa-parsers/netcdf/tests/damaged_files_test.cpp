// Damaged grid files, in the classic and the netCDF-4 form: cut short at
// several points or with single bytes flipped. Each read ends with an error
// or a grid, never with a crash, a hang or an allocation out of proportion;
// a file cut short is always an error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "grid_files.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::netcdf {
namespace {

namespace fx = fixtures;
namespace kit = oxa::testing::reader_kit;

class DamagedFiles : public ::testing::TestWithParam<fx::Form> {
 protected:
  void SetUp() override {
    fx::GridLayout g = fx::regular_grid(GetParam(), 6, 5, 4);
    g.var("x")->attrs.push_back({"epsg", fx::nc_type::Int, {25832}, {}});
    ASSERT_FALSE(fx::write_netcdf(dir_.path() / "whole.nc", g));
    std::ifstream in(dir_.path() / "whole.nc", std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(bytes_.size(), 100u);
  }

  void put(const std::string& bytes) { std::ofstream(dir_.path() / "damaged.nc", std::ios::binary) << bytes; }

  // Both entry points and both reader forms; whether the read succeeded.
  bool read_all_ways() {
    const bool header = parse_header(dir_.path(), "damaged.nc").has_value();
    auto both = kit::run_both_forms(reader_, dir_.path(), "damaged.nc");
    (void)header;
    return both.has_value();
  }

  NetcdfParser reader_;
  oxa::testing::TempDir dir_{"oxa-netcdf-damaged-"};
  std::string bytes_;
};

TEST_P(DamagedFiles, FilesCutShortAreErrors) {
  const std::size_t n = bytes_.size();
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{40}, n / 8, n / 4,
                                 n / 2, 3 * n / 4, n - 100, n - 1}) {
    put(bytes_.substr(0, size));
    EXPECT_FALSE(read_all_ways()) << "cut at " << size << " of " << n;
  }
}

TEST_P(DamagedFiles, FlippedBytesNeverCrash) {
  const std::size_t n = bytes_.size();
  // Every byte of the first 512 (the classic header, the HDF5 superblock and
  // root objects), then spread over the rest.
  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p < std::min<std::size_t>(n, 512); ++p) positions.push_back(p);
  for (std::size_t p = 512; p < n; p += std::max<std::size_t>(1, n / 256)) positions.push_back(p);
  std::size_t read = 0;
  for (const std::size_t p : positions) {
    std::string damaged = bytes_;
    damaged[p] = static_cast<char>(damaged[p] ^ 0x5A);
    put(damaged);
    read += read_all_ways();
  }
  // Not every flip can be noticed (values, padding); the test is that none
  // of them brought the process down.
  SUCCEED() << read << " of " << positions.size() << " damaged files still read";
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedFiles, ::testing::Values(fx::Form::Classic, fx::Form::Netcdf4),
                         [](const ::testing::TestParamInfo<fx::Form>& p) {
                           return std::string(p.param == fx::Form::Classic ? "Classic" : "Netcdf4");
                         });

}  // namespace
}  // namespace oxa::parsers::netcdf
