// Files written here with the netCDF C API, in the classic and the netCDF-4
// form, read back through the helper; and the lock order that keeps netCDF
// and the HDF5 helper from running HDF5 at the same time.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "oxa/helper/hdf5.hpp"
#include "oxa/helper/netcdf.hpp"

namespace oxa::helper::netcdf {
namespace {

namespace fs = std::filesystem;

struct Form {
  const char* name;
  int mode;
};
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class NetcdfFiles : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("oxa_netcdf_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Dimensions a(2) b(3); variable v(a, b) as int, w(b) as float, and
  // attributes of each kind.
  std::string write() {
    const std::string path = (dir_ / (std::string(GetParam().name) + ".nc")).string();
    Lock lock;
    int nc = 0, a = 0, b = 0, v = 0, w = 0;
    EXPECT_EQ(nc_create(path.c_str(), NC_CLOBBER | GetParam().mode, &nc), NC_NOERR);
    nc_def_dim(nc, "a", 2, &a);
    nc_def_dim(nc, "b", 3, &b);
    const int dims[] = {a, b};
    nc_def_var(nc, "v", NC_INT, 2, dims, &v);
    nc_def_var(nc, "w", NC_FLOAT, 1, &b, &w);
    nc_put_att_text(nc, NC_GLOBAL, "title", 5, "grid\0");
    const short shorts[] = {-3, 4};
    nc_put_att_short(nc, v, "pair", NC_SHORT, 2, shorts);
    const float f = 0.5f;
    nc_put_att_float(nc, w, "half", NC_FLOAT, 1, &f);
    nc_enddef(nc);
    const int values[] = {0, 1, 2, 10, 11, 12};
    nc_put_var_int(nc, v, values);
    const float floats[] = {1.5f, 2.5f, 3.5f};
    nc_put_var_float(nc, w, floats);
    nc_close(nc);
    return path;
  }

  fs::path dir_;
};

TEST_P(NetcdfFiles, ReadsVariablesAttributesAndBlocks) {
  auto file = File::open_read_only(write());
  ASSERT_TRUE(file) << file.error().format();
  auto vars = file->variables();
  ASSERT_TRUE(vars) << vars.error().format();
  ASSERT_EQ(vars->size(), 2u);
  EXPECT_EQ((*vars)[0].name, "v");
  EXPECT_EQ((*vars)[0].type, type::Int);
  ASSERT_EQ((*vars)[0].dimensions.size(), 2u);
  EXPECT_EQ((*vars)[0].dimensions[1].name, "b");
  EXPECT_EQ((*vars)[0].element_count(), 6u);

  auto title = file->attribute(kGlobal, "title");
  ASSERT_TRUE(title && *title);
  EXPECT_EQ((*title)->single_text(), "grid");  // the trailing NUL is dropped
  auto pair = file->attribute((*vars)[0].id, "pair");
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>((*pair)->value), (std::vector<std::int64_t>{-3, 4}));
  EXPECT_EQ((*pair)->single_integer(), std::nullopt);
  auto half = file->attribute((*vars)[1].id, "half");
  ASSERT_TRUE(half && *half);
  EXPECT_EQ((*half)->single_float(), 0.5);
  auto absent = file->attribute(kGlobal, "nothing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(file->attribute((*vars)[0].id, "pair", 1)) << "more values than allowed";

  // The column b = 1 of v: a strided block.
  std::vector<std::int64_t> column(2);
  const std::size_t start[] = {0, 1};
  const std::size_t count[] = {2, 1};
  ASSERT_TRUE(file->read_block((*vars)[0], start, count, std::span(column)));
  EXPECT_EQ(column, (std::vector<std::int64_t>{1, 11}));
  auto all = file->read_all((*vars)[1], 3);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<double>{1.5, 2.5, 3.5}));
  EXPECT_FALSE(file->read_all((*vars)[1], 2)) << "more values than allowed";
  const std::size_t at[] = {1, 2};
  EXPECT_EQ(file->read_one((*vars)[0], at).value_or(-1), 12.0);
  const std::size_t outside[] = {2, 0};
  EXPECT_FALSE(file->read_one((*vars)[0], outside));

  auto found = file->find_variable("w");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, (*vars)[1].id);
  auto missing = file->find_variable("x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// netCDF-C reads the missing end of a classic-form file as zeros; the helper
// refuses such a file at the open.
TEST_P(NetcdfFiles, FilesCutShortAreRefused) {
  const std::string path = write();
  const auto size = fs::file_size(path);
  fs::resize_file(path, size - 4);
  auto file = File::open_read_only(path);
  ASSERT_FALSE(file);
  if (GetParam().mode != NC_NETCDF4) {
    const auto* cause = file.error().cause_as<NetcdfError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind, NetcdfError::Kind::Short) << file.error().format();
  }
}

// netCDF-C 4.9 trusts the counts of a classic-form header and crashes on a
// dimension count far beyond the file; such headers are refused first.
TEST_P(NetcdfFiles, ClassicHeadersWithCountsOutOfRangeAreRefused) {
  if (GetParam().mode == NC_NETCDF4) GTEST_SKIP() << "an HDF5 file";
  const std::string path = write();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // After the magic and the record count comes the dimension list's tag,
  // then its count: its highest byte made 0x5A.
  const std::size_t count_at = GetParam().mode == NC_64BIT_DATA ? 16 : 12;
  bytes[count_at] = 0x5A;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto file = File::open_read_only(path);
  ASSERT_FALSE(file);
  const auto* cause = file.error().cause_as<NetcdfError>();
  ASSERT_NE(cause, nullptr) << file.error().format();
  EXPECT_EQ(cause->kind, NetcdfError::Kind::Damaged) << file.error().format();
}

// A netCDF-4 file is an HDF5 file: netCDF reads of it on one thread and HDF5
// helper reads of the same file on another finish without deadlock, each
// with its values.
TEST_P(NetcdfFiles, ReadsBesideTheHdf5HelperOnAnotherThread) {
  if (GetParam().mode != NC_NETCDF4) GTEST_SKIP() << "not an HDF5 file";
  const std::string path = write();
  std::atomic<int> failures{0};
  std::thread hdf5_reader([&] {
    for (int n = 0; n < 200; ++n) {
      auto file = hdf5::File::open_read_only(path);
      auto set = file ? file->dataset("/w") : Result<hdf5::Dataset>(std::unexpected(file.error()));
      auto values = set ? set->read_f64(3) : Result<std::vector<double>>(std::unexpected(set.error()));
      if (!values || *values != std::vector<double>{1.5, 2.5, 3.5}) ++failures;
    }
  });
  for (int n = 0; n < 200; ++n) {
    auto file = File::open_read_only(path);
    auto w = file ? file->find_variable("w") : Result<std::optional<Variable>>(std::unexpected(file.error()));
    auto values = w && *w ? file->read_all(**w, 3) : Result<std::vector<double>>(std::vector<double>{});
    if (!values || *values != std::vector<double>{1.5, 2.5, 3.5}) ++failures;
  }
  hdf5_reader.join();
  EXPECT_EQ(failures, 0);
}

// netCDF-C 4.9 fails to open many a damaged netCDF-4 file after HDF5 has
// opened it, and leaves it open; the helper closes what was left, so no
// descriptor stays behind a refused file.
TEST_P(NetcdfFiles, RefusedDamagedFilesLeaveNoHdf5FileOpen) {
  if (GetParam().mode != NC_NETCDF4) GTEST_SKIP() << "not an HDF5 file";
  const std::string path = write();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string damaged = (dir_ / "damaged.nc").string();
  int refused = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(~flipped[at]);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << flipped;
    if (!File::open_read_only(damaged)) ++refused;
    Lock lock;
    ASSERT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << "after the byte at " << at << " was flipped";
  }
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, NetcdfFiles,
                         ::testing::Values(Form{"Classic", 0}, Form{"Offset64", NC_64BIT_OFFSET},
                                           Form{"Cdf5", NC_64BIT_DATA}, Form{"Netcdf4", NC_NETCDF4}),
                         [](const ::testing::TestParamInfo<Form>& p) { return std::string(p.param.name); });

TEST(NetcdfOpen, AMissingOrForeignFileFailsWithTheLibrarysText) {
  const fs::path dir = fs::temp_directory_path() / ("oxa_netcdf_open_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string text = (dir / "text.nc").string();
  { std::FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not a netCDF file\n", f); std::fclose(f); }
  for (const std::string& path : {(dir / "none.nc").string(), text}) {
    auto file = File::open_read_only(path);
    ASSERT_FALSE(file) << path;
    EXPECT_TRUE(file.error().is<NetcdfError>()) << file.error().format();
    EXPECT_FALSE(file.error().message().empty());
  }
  fs::remove_all(dir);
}

// While a netCDF call holds its locks, the HDF5 helper cannot enter HDF5.
TEST(NetcdfLock, HoldsTheHdf5LockToo) {
  std::atomic<bool> hdf5_free{true};
  {
    Lock lock;
    std::thread other([&] {
      std::unique_lock try_hdf5(hdf5::library_lock(), std::try_to_lock);
      hdf5_free = try_hdf5.owns_lock();
    });
    other.join();
  }
  EXPECT_FALSE(hdf5_free);
}

}  // namespace
}  // namespace oxa::helper::netcdf
