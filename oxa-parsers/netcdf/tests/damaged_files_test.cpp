// Damaged grid files, in the classic and the netCDF-4 form: cut short at
// several points or with single bytes flipped. Each read of a copy ends in an
// error whose text names its cause, or in a grid that both reader forms read
// alike; a file cut short is always an error, in the header listing too.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "grid_files.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::netcdf {
namespace {

namespace fx = fixtures;
namespace kit = oxa::testing::reader_kit;

// The texts a damaged copy may end in: the reader's own refusals, the
// checks in front of netCDF-C and HDF5, and netCDF-C's texts for what it
// found wrong. An error outside these (an empty text, HDF5's "unknown"
// error) names no cause.
constexpr std::string_view kCauses[] = {
    "netCDF file shorter than its header says",
    "Damaged netCDF header: ",
    "Damaged HDF5 file: ",
    "Failed to open HDF5 file: ",
    "HDF5 ",
    "netCDF value too large: ",
    "NetCDF: ",
    "No x coordinate found",
    "No y coordinate found",
    "No z coordinate found",
    "No grid name found",
    "Unnamed geometry",
    "Expect that there is exactly one dimension for all coordinates",
    "Expect at least 2 coordinates in each direction",
    "is not evenly spaced",
    "Only supports the order X/Y/Z",
    "do not match the coordinates",
    "holds more values than its file can store",
    "Parallel vectors are not valid to describe a Grid.",
    "unsupported property type combination",
};

bool names_a_cause(const std::string& message) {
  if (message.find("unknown HDF5 error") != std::string::npos) return false;
  for (const std::string_view cause : kCauses)
    if (message.find(cause) != std::string::npos) return true;
  return false;
}

// What a file cut short is refused for: its form no longer recognised, or
// its end missing.
constexpr std::string_view kCutCauses[] = {
    "netCDF file shorter than its header says",
    "NetCDF: Unknown file format",
    "Damaged HDF5 file: the superblock is cut off",
    "Damaged HDF5 file: the file is shorter than its superblock says",
};

bool names_the_cut(const std::string& message) {
  for (const std::string_view cause : kCutCauses)
    if (message.find(cause) != std::string::npos) return true;
  return false;
}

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

  // The header listing and both reader forms of the damaged copy.
  struct Outcome {
    helper::Result<std::vector<FileHeaderEntry>> header;
    helper::Result<kit::BothForms> both;
  };
  Outcome read_all_ways() {
    return {parse_header(dir_.path(), "damaged.nc"), kit::run_both_forms(reader_, dir_.path(), "damaged.nc")};
  }

  NetcdfParser reader_;
  oxa::testing::TempDir dir_{"oxa-netcdf-damaged-"};
  std::string bytes_;
};

TEST_P(DamagedFiles, FilesCutShortAreErrorsNamingTheCut) {
  const std::size_t n = bytes_.size();
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{40}, n / 8, n / 4,
                                 n / 2, 3 * n / 4, n - 100, n - 1}) {
    put(bytes_.substr(0, size));
    const Outcome o = read_all_ways();
    ASSERT_FALSE(o.both) << "cut at " << size << " of " << n;
    EXPECT_TRUE(names_the_cut(o.both.error().format())) << "cut at " << size << ": " << o.both.error().format();
    ASSERT_FALSE(o.header) << "cut at " << size << " of " << n;
    EXPECT_TRUE(names_the_cut(o.header.error().message())) << "cut at " << size << ": " << o.header.error().format();
  }
}

TEST_P(DamagedFiles, FlippedBytesGiveANamedErrorOrTheSameGridInBothForms) {
  const std::size_t n = bytes_.size();
  // Every byte of the first 512 (the classic header, the HDF5 superblock and
  // root objects), then spread over the rest.
  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p < std::min<std::size_t>(n, 512); ++p) positions.push_back(p);
  for (std::size_t p = 512; p < n; p += std::max<std::size_t>(1, n / 256)) positions.push_back(p);
  std::size_t read = 0, refused = 0;
  for (const std::size_t p : positions) {
    std::string damaged = bytes_;
    damaged[p] = static_cast<char>(damaged[p] ^ 0x5A);
    put(damaged);
    const Outcome o = read_all_ways();
    if (!o.header) {
      EXPECT_TRUE(names_a_cause(o.header.error().message())) << "byte " << p << ": " << o.header.error().format();
    }
    if (!o.both) {
      EXPECT_TRUE(names_a_cause(o.both.error().format())) << "byte " << p << ": " << o.both.error().format();
      ++refused;
      continue;
    }
    ++read;
    const auto differences = kit::differences(o.both->from_memory, o.both->from_upload);
    EXPECT_TRUE(differences.empty()) << "byte " << p << ": " << differences.front();
  }
  // Flips in the values and padding read; flips in the structure do not.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
}

// A flip inside the values of the classic form changes that one value and
// nothing else: the grid is the undamaged one but for that cell. (netCDF-4
// keeps its values where HDF5 places them, so it has no such last byte.)
class DamagedClassicFiles : public DamagedFiles {};

TEST_P(DamagedClassicFiles, AFlippedValueChangesThatCellAlone) {
  put(bytes_);
  const Outcome whole = read_all_ways();
  ASSERT_TRUE(whole.both) << whole.both.error().format();
  // "depth" is the last variable: its doubles end the file, big-endian; the
  // last one is cell (5, 4, 3). Flip the low byte of its mantissa.
  std::string damaged = bytes_;
  damaged[bytes_.size() - 1] = static_cast<char>(damaged[bytes_.size() - 1] ^ 0x01);
  put(damaged);
  const Outcome o = read_all_ways();
  ASSERT_TRUE(o.both) << o.both.error().format();
  const auto& before = whole.both->from_memory.parts.at(0);
  const auto& after = o.both->from_memory.parts.at(0);
  EXPECT_EQ(after.origin, before.origin);
  EXPECT_EQ(after.bound, before.bound);
  EXPECT_EQ(after.orientation, before.orientation);
  ASSERT_EQ(after.properties.size(), before.properties.size());
  for (std::size_t c = 0; c + 1 < after.properties.size(); ++c) EXPECT_EQ(after.properties[c], before.properties[c]);
  const auto& depth_before = before.properties.back().values;
  const auto& depth_after = o.both->from_memory.parts.at(0).properties.back().values;
  ASSERT_EQ(depth_after.size(), depth_before.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < depth_after.size(); ++i) changed += !(depth_after[i] == depth_before[i]);
  EXPECT_EQ(changed, 1u);
  EXPECT_FALSE(depth_after.back() == depth_before.back()) << "the last cell is the one flipped";
  EXPECT_TRUE(kit::differences(o.both->from_memory, o.both->from_upload).empty());
}

std::string damaged_form_name(const ::testing::TestParamInfo<fx::Form>& p) {
  return p.param == fx::Form::Classic ? "Classic" : "Netcdf4";
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedFiles, ::testing::Values(fx::Form::Classic, fx::Form::Netcdf4),
                         damaged_form_name);
INSTANTIATE_TEST_SUITE_P(Forms, DamagedClassicFiles, ::testing::Values(fx::Form::Classic), damaged_form_name);

}  // namespace
}  // namespace oxa::parsers::netcdf
