// Files written here with the netCDF C API, in the classic and the netCDF-4
// form, read back through the helper; and the lock order that keeps netCDF
// and the HDF5 helper from running HDF5 at the same time.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "oxa/helper/hdf5.hpp"
#include "oxa/helper/netcdf.hpp"
#include "oxa/testing/temp_dir.hpp"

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

// The classic forms and the netCDF-4 form (an HDF5 file) each have checks of
// their own.
class ClassicNetcdfFiles : public NetcdfFiles {};
class Netcdf4Files : public NetcdfFiles {};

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

// The bytes a stored array points at decode, in its byte order, to the
// values netCDF-C reads.
TEST_P(NetcdfFiles, StoredArraysHoldTheValuesTheLibraryReads) {
  const std::string path = write();
  auto file = File::open_read_only(path);
  ASSERT_TRUE(file) << file.error().format();
  auto vars = file->variables();
  ASSERT_TRUE(vars) << vars.error().format();
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  const auto decoded = [&](const StoredArray& a, std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t u = 0;
      for (std::size_t b = 0; b < 4; ++b) {
        const unsigned char byte = bytes.at(a.offset + 4 * i + (a.big_endian ? b : 3 - b));
        u = (u << 8) | byte;
      }
      out.push_back(u);
    }
    return out;
  };
  const bool classic = (GetParam().mode & NC_NETCDF4) == 0;
  for (const Variable& v : *vars) {
    auto stored = file->stored_array(v);
    ASSERT_TRUE(stored) << stored.error().format();
    ASSERT_TRUE(*stored) << v.name;
    EXPECT_EQ((*stored)->big_endian, classic) << v.name;
    EXPECT_EQ((*stored)->bytes, 4 * v.element_count()) << v.name;
    const auto got = decoded(**stored, v.element_count());
    if (v.name == "v") {
      EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 10, 11, 12}));
    } else {
      std::vector<std::uint32_t> floats;
      for (const float f : {1.5f, 2.5f, 3.5f}) floats.push_back(std::bit_cast<std::uint32_t>(f));
      EXPECT_EQ(got, floats);
    }
  }
}

// Values the file does not hold as one array of their own are left to the
// library: record variables, chunked and unwritten netCDF-4 ones. A
// netCDF-4 variable named like a dimension that is not its only one lies
// where netCDF-C stored it under another name.
TEST(NetcdfStoredArrays, OnlyValuesStoredAsOneArrayAreFound) {
  struct Case {
    const char* name;
    int mode;
    bool unlimited, chunked, written, named_like_a_dimension;
    bool found;
  };
  const Case cases[] = {
      {"ClassicRecordVariable", 0, true, false, true, false, false},
      {"Netcdf4Chunked", NC_NETCDF4, false, true, true, false, false},
      {"Netcdf4Unwritten", NC_NETCDF4, false, false, false, false, false},
      {"Netcdf4NamedLikeADimension", NC_NETCDF4, false, false, true, true, true},
      {"ClassicNamedLikeADimension", 0, false, false, true, true, true},
  };
  const fs::path dir = fs::temp_directory_path() / ("oxa_netcdf_stored_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    const std::string path = (dir / (std::string(c.name) + ".nc")).string();
    {
      Lock lock;
      int nc = 0, a = 0, b = 0, v = 0;
      ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | c.mode, &nc), NC_NOERR) << c.name;
      nc_def_dim(nc, "a", c.unlimited ? NC_UNLIMITED : 2, &a);
      nc_def_dim(nc, "b", 3, &b);
      const int dims[] = {a, b};
      ASSERT_EQ(nc_def_var(nc, c.named_like_a_dimension ? "b" : "v", NC_INT, 2, dims, &v), NC_NOERR) << c.name;
      if (c.chunked) {
        const std::size_t chunks[] = {1, 3};
        ASSERT_EQ(nc_def_var_chunking(nc, v, NC_CHUNKED, chunks), NC_NOERR) << c.name;
      }
      nc_enddef(nc);
      const int values[] = {5, 6, 7, 8, 9, 10};
      const std::size_t start[] = {0, 0}, count[] = {2, 3};
      if (c.written) {
        ASSERT_EQ(nc_put_vara_int(nc, v, start, count, values), NC_NOERR) << c.name;
      }
      nc_close(nc);
    }
    auto file = File::open_read_only(path);
    ASSERT_TRUE(file) << c.name << ": " << file.error().format();
    auto vars = file->variables();
    ASSERT_TRUE(vars && vars->size() == 1) << c.name;
    auto stored = file->stored_array(vars->front());
    ASSERT_TRUE(stored) << c.name;
    ASSERT_EQ(stored->has_value(), c.found) << c.name;
    if (!c.found) continue;
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_LE((*stored)->offset + 24, bytes.size()) << c.name;
    for (std::size_t i = 0; i < 6; ++i) {
      const unsigned char* p = bytes.data() + (*stored)->offset + 4 * i;
      const std::uint32_t u = (*stored)->big_endian ? (p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3])
                                                    : (p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]);
      EXPECT_EQ(u, 5 + i) << c.name << " value " << i;
    }
  }
  fs::remove_all(dir);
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
TEST_P(ClassicNetcdfFiles, ClassicHeadersWithCountsOutOfRangeAreRefused) {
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
TEST_P(Netcdf4Files, ReadsBesideTheHdf5HelperOnAnotherThread) {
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
TEST_P(Netcdf4Files, RefusedDamagedFilesLeaveNoHdf5FileOpen) {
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

constexpr Form kClassicForms[] = {{"Classic", 0}, {"Offset64", NC_64BIT_OFFSET}, {"Cdf5", NC_64BIT_DATA}};
constexpr Form kNetcdf4Form{"Netcdf4", NC_NETCDF4};
std::string form_name(const ::testing::TestParamInfo<Form>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Forms, NetcdfFiles,
                         ::testing::Values(kClassicForms[0], kClassicForms[1], kClassicForms[2], kNetcdf4Form),
                         form_name);
INSTANTIATE_TEST_SUITE_P(Forms, ClassicNetcdfFiles, ::testing::ValuesIn(kClassicForms), form_name);
INSTANTIATE_TEST_SUITE_P(Forms, Netcdf4Files, ::testing::Values(kNetcdf4Form), form_name);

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

// ---------------------------------------------------------------- hostile netCDF-4 files

// A netCDF-4 file written by netCDF-C, to which HDF5 adds what netCDF-C would
// follow as it opens or reads it: links and storage in other files, groups
// that lead back to where they hang, chunks out of all proportion. Each is
// refused before netCDF-C opens the file; what hung or grew without bound
// runs in a child process with a memory cap and an alarm.
struct HostileCase {
  const char* name;
  std::function<void(hid_t file, const std::string& dir)> add;
  const char* message;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileNetcdf4 : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("oxa_netcdf_hostile_" + std::to_string(::getpid()) + "_" + GetParam().name);
    fs::create_directories(dir_);
    // Outside files the hostile entries name: plain bytes, an HDF5 file
    // and a FIFO, which blocks whoever opens it for reading.
    std::ofstream(dir_ / "secret.bin", std::ios::binary) << std::string(4096, 'S');
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    Lock lock;
    const hid_t secret = H5Fcreate((dir_ / "secret.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t n = 24;
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    H5Dclose(H5Dcreate2(secret, "/inside", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Gclose(H5Gcreate2(secret, "/group", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Sclose(space);
    H5Fclose(secret);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write() {
    const std::string path = (dir_ / "hostile.nc").string();
    Lock lock;
    int nc = 0, x = 0, v = 0, g = 0;
    EXPECT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc), NC_NOERR);
    nc_def_dim(nc, "x", 3, &x);
    nc_def_var(nc, "v", NC_DOUBLE, 1, &x, &v);
    nc_def_grp(nc, "sub", &g);
    nc_put_att_text(nc, NC_GLOBAL, "title", 4, "grid");
    nc_enddef(nc);
    const double values[] = {1, 2, 3};
    nc_put_var_double(nc, v, values);
    EXPECT_EQ(nc_close(nc), NC_NOERR);
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    EXPECT_GE(f, 0);
    GetParam().add(f, dir_.string());
    H5Fclose(f);
    return path;
  }

  // The death test's child runs the fixture again and ends by _Exit: its
  // folder goes in here.
  oxa::testing::TempDirForChildren children_;
  fs::path dir_;
};

// Without its check, netCDF-C blocks on a FIFO or recurses without end: the
// open runs in a child with 1 GiB of address space and 30 s, and the child
// exits 0 only when the open was refused with the case's text.
[[noreturn]] void open_bounded(const std::string& path, const std::string& expected) {
  ::alarm(30);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve their shadow memory far beyond this cap.
  const rlimit limit{1u << 30, 1u << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
  auto file = File::open_read_only(path);
  const std::string message = file ? std::string("<opened>") : file.error().message();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::_Exit(message.find(expected) != std::string::npos ? 0 : 1);
}

TEST_P(HostileNetcdf4, AreRefusedBeforeNetcdfReadsThem) {
  const std::string path = write();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_bounded(path, GetParam().message), ::testing::ExitedWithCode(0), "");
}

hid_t dataset_creation() { return H5Pcreate(H5P_DATASET_CREATE); }

void add_dataset(hid_t f, const char* name, hid_t dcpl, hsize_t n, const hsize_t* max = nullptr) {
  const hid_t space = H5Screate_simple(1, &n, max);
  H5Dclose(H5Dcreate2(f, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
  H5Sclose(space);
  H5Pclose(dcpl);
}

void add_external_storage(hid_t f, const char* name, const std::string& target) {
  const hid_t dcpl = dataset_creation();
  H5Pset_external(dcpl, target.c_str(), 0, 24 * 8);
  add_dataset(f, name, dcpl, 24);
}

void add_virtual(hid_t f, const char* name, const std::string& source, const char* dataset) {
  const hsize_t n = 24;
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t dcpl = dataset_creation();
  H5Pset_virtual(dcpl, space, source.c_str(), dataset, space);
  H5Sclose(space);
  add_dataset(f, name, dcpl, 24);
}

const HostileCase kHostileCases[] = {
    {"ExternalLinkInTheRoot",
     [](hid_t f, const std::string& dir) {
       H5Lcreate_external((dir + "/secret.h5").c_str(), "/inside", f, "far", H5P_DEFAULT, H5P_DEFAULT);
     },
     "HDF5 external links are not followed: /far"},
    {"ExternalLinkToAGroupInAGroup",
     [](hid_t f, const std::string& dir) {
       H5Lcreate_external((dir + "/secret.h5").c_str(), "/group", f, "/sub/far", H5P_DEFAULT, H5P_DEFAULT);
     },
     "HDF5 external links are not followed: /sub/far"},
    {"ExternalLinkToAFifo",
     [](hid_t f, const std::string& dir) {
       H5Lcreate_external((dir + "/fifo").c_str(), "/inside", f, "far", H5P_DEFAULT, H5P_DEFAULT);
     },
     "HDF5 external links are not followed: /far"},
    {"ExternalStorage", [](hid_t f, const std::string& dir) { add_external_storage(f, "/leak", dir + "/secret.bin"); },
     "HDF5 datasets with external storage are refused: /leak"},
    {"ExternalStorageInAFifo", [](hid_t f, const std::string& dir) { add_external_storage(f, "/sub/leak", dir + "/fifo"); },
     "HDF5 datasets with external storage are refused: /sub/leak"},
    {"VirtualDataset",
     [](hid_t f, const std::string& dir) { add_virtual(f, "/sub/view", dir + "/secret.h5", "/inside"); },
     "HDF5 virtual datasets are refused: /sub/view"},
    {"VirtualDatasetOverAFifo", [](hid_t f, const std::string& dir) { add_virtual(f, "/view", dir + "/fifo", "/inside"); },
     "HDF5 virtual datasets are refused: /view"},
    {"GroupHardLinkedToTheRoot",
     [](hid_t f, const std::string&) { H5Lcreate_hard(f, "/", f, "/sub/loop", H5P_DEFAULT, H5P_DEFAULT); },
     "Damaged HDF5 file: the group /sub/loop is reached by more than one link"},
    {"GroupHardLinkedToItself",
     [](hid_t f, const std::string&) { H5Lcreate_hard(f, "/sub", f, "/sub/again", H5P_DEFAULT, H5P_DEFAULT); },
     "Damaged HDF5 file: the group /sub is reached by more than one link"},
    {"GroupSoftLinkedToTheRoot",
     [](hid_t f, const std::string&) { H5Lcreate_soft("/", f, "/sub/up", H5P_DEFAULT, H5P_DEFAULT); },
     "Damaged HDF5 file: the group /sub/up is reached by more than one link"},
    {"ChunkFarBeyondItsData",
     [](hid_t f, const std::string&) {
       const hsize_t chunk = hsize_t{1} << 27, unlimited = H5S_UNLIMITED;
       const hid_t dcpl = dataset_creation();
       H5Pset_chunk(dcpl, 1, &chunk);
       add_dataset(f, "/sub/wide", dcpl, 6, &unlimited);
     },
     "HDF5 chunk too large: \"/sub/wide\" is stored in chunks of 1073741824 bytes for 48 bytes of data"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileNetcdf4, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.name); });

// The same file without the hostile entry opens, and a soft link to a
// variable (no group) is no cycle.
TEST(NetcdfOpen, ANetcdf4FileWithASoftLinkToAVariableOpens) {
  const fs::path dir = fs::temp_directory_path() / ("oxa_netcdf_soft_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "soft.nc").string();
  {
    Lock lock;
    int nc = 0, x = 0, v = 0;
    ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &nc), NC_NOERR);
    nc_def_dim(nc, "x", 3, &x);
    nc_def_var(nc, "v", NC_DOUBLE, 1, &x, &v);
    nc_enddef(nc);
    const double values[] = {1, 2, 3};
    nc_put_var_double(nc, v, values);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Lcreate_soft("/v", f, "/alias", H5P_DEFAULT, H5P_DEFAULT);
    H5Fclose(f);
  }
  auto file = File::open_read_only(path);
  EXPECT_TRUE(file) << file.error().format();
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

namespace oxa::helper::netcdf {
namespace {

// A block holds the chunks it touches up to a bound, so that a variable of
// many small compressed chunks cannot make its cache hold the variable whole,
// while one chunk larger than the bound is still held once.
TEST(ChunkCache, HoldsTheChunksABlockTouchesUpToABoundOrOneChunk) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t one_chunk, touched, held;
  };
  for (const Case c : {Case{MiB, 8, 8 * MiB},                                        // within the bound
                       Case{MiB, 400, kMostChunkCache},                             // a block across many chunks
                       Case{290 * MiB, 1, 290 * MiB},                               // one chunk above the bound
                       Case{290 * MiB, 3, 290 * MiB},                               // held one at a time
                       Case{std::uint64_t{1} << 40, std::uint64_t{1} << 40, std::uint64_t{1} << 40}})  // no overflow
    EXPECT_EQ(chunk_cache_bytes(c.one_chunk, c.touched), c.held) << c.one_chunk << " x " << c.touched;
}

}  // namespace
}  // namespace oxa::helper::netcdf
