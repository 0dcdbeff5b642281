// Reading datasets written here with the HDF5 C API: values in every element
// type, blocks of rows, and the files that must be refused (links and
// storage outside the file, virtual datasets, shapes out of proportion).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <hdf5.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "oxa/helper/hdf5.hpp"

namespace oxa::helper::hdf5 {
namespace {

namespace fs = std::filesystem;

class Hdf5Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised case's name holds a slash, which would leave the
    // folder above this one behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("oxa_hdf5_" + std::to_string(::getpid()) + "_" + name);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // The heap checks over `content` written to a file of its own.
  auto heap_check(const std::string& content) {
    std::ofstream(path("heap.h5"), std::ios::binary | std::ios::trunc) << content;
    const int fd = ::open(path("heap.h5").c_str(), O_RDONLY);
    auto r = check_structures(fd);
    ::close(fd);
    return r;
  }

  // A file with the datasets every test reads, plus what `extra` adds.
  std::string write(const std::string& name, const std::function<void(hid_t)>& extra = {}) {
    std::lock_guard guard(library_lock());
    const hid_t f = H5Fcreate(path(name).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<double> xyz(12);
    std::iota(xyz.begin(), xyz.end(), 0.5);
    write_dataset(f, "/points", H5T_NATIVE_DOUBLE, {4, 3}, xyz.data());
    const std::vector<std::int32_t> small{3, -1, 7};  // stored narrower than it is read
    write_dataset(f, "/ints", H5T_NATIVE_INT32, {3}, small.data());
    const std::vector<std::uint8_t> flags{0, 1, 1, 0};
    write_dataset(f, "/flags", H5T_NATIVE_UINT8, {4}, flags.data());
    if (extra) extra(f);
    H5Fclose(f);
    return path(name);
  }

  static void write_dataset(hid_t f, const char* name, hid_t type, std::vector<hsize_t> dims, const void* data,
                            hid_t dcpl = H5P_DEFAULT) {
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t d = H5Dcreate2(f, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (data) H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    H5Dclose(d);
    H5Sclose(space);
  }

  fs::path dir_;
};

TEST_F(Hdf5Files, ReadsWholeDatasetsAndBlocksOfRows) {
  auto file = File::open_read_only(write("a.h5"));
  ASSERT_TRUE(file) << file.error().format();
  auto points = file->dataset("/points");
  ASSERT_TRUE(points) << points.error().format();
  EXPECT_EQ(points->shape(), (std::vector<std::uint64_t>{4, 3}));
  EXPECT_EQ(points->element_count(), 12u);
  auto all = points->read_f64(100);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[11], 11.5);
  std::vector<double> block(6);
  ASSERT_TRUE(points->read_rows(2, block));
  EXPECT_EQ(block, (std::vector<double>{6.5, 7.5, 8.5, 9.5, 10.5, 11.5}));
  EXPECT_FALSE(points->read_rows(3, block)) << "rows past the end";
  auto ints = file->dataset("/ints")->read_i64(100);
  ASSERT_TRUE(ints);
  EXPECT_EQ(*ints, (std::vector<std::int64_t>{3, -1, 7}));
  auto bytes = file->dataset("/flags")->read_u8(100, false);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 1, 1, 0}));
  EXPECT_FALSE(file->dataset("/flags")->read_u8(100, true)) << "plain bytes have no conversion to the boolean enumeration";
  EXPECT_FALSE(file->dataset("/points")->read_f64(11)) << "more elements than the caller expects";
  auto missing = file->dataset("/nothing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Failed to open HDF5 dataset \"/nothing\""), std::string::npos);
}

// Blocks of rows end on chunk boundaries (unless a chunk holds millions of
// elements), and every block reads as the whole dataset holds it, converted
// from a narrower stored type, from contiguous and deflated chunks alike; a
// chunk larger than HDF5's own cache included.
TEST_F(Hdf5Files, BlocksOfRowsFollowTheChunks) {
  struct Case {
    const char* name;
    std::vector<hsize_t> dims;
    std::vector<hsize_t> chunk;  // empty: contiguous
    std::uint64_t block_rows;    // for blocks of about 65536 elements
  };
  const Case cases[] = {
      {"contiguous", {200000}, {}, 65536},
      {"chunks_of_1000", {200000}, {1000}, 65000},
      {"rows_of_3_in_chunks_of_7", {50000, 3}, {7, 3}, 21840},
      {"a_chunk_larger_than_a_block", {200000}, {100000}, 100000},
      {"a_chunk_larger_than_the_cache", {600000}, {300000}, 300000},
      {"a_chunk_of_millions", {5000000}, {5000000}, 65536},  // never written: its blocks alone
  };
  const auto p = write("blocks.h5", [&](hid_t f) {
    for (const Case& c : cases) {
      hsize_t n = 1;
      for (const hsize_t d : c.dims) n *= d;
      const bool written = n < 1000000;
      std::vector<std::int32_t> values(written ? n : 0);
      std::iota(values.begin(), values.end(), -7);
      hid_t dcpl = H5P_DEFAULT;
      if (!c.chunk.empty()) {
        dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, static_cast<int>(c.chunk.size()), c.chunk.data());
        H5Pset_deflate(dcpl, 1);
      }
      write_dataset(f, c.name, H5T_NATIVE_INT32, c.dims, written ? values.data() : nullptr, dcpl);
      if (dcpl != H5P_DEFAULT) H5Pclose(dcpl);
    }
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file) << file.error().format();
  for (const Case& c : cases) {
    auto d = file->dataset(std::string("/") + c.name);
    ASSERT_TRUE(d) << c.name << ": " << d.error().format();
    const std::uint64_t rows = d->block_rows(65536);
    EXPECT_EQ(rows, c.block_rows) << c.name;
    if (d->element_count() >= 1000000) continue;
    const std::uint64_t per_row = d->row_elements();
    std::vector<std::int64_t> block(rows * per_row);
    std::uint64_t checked = 0;
    for (std::uint64_t first = 0; first < d->shape()[0]; first += rows) {
      const std::uint64_t n = std::min(rows, d->shape()[0] - first);
      auto ok = d->read_rows_as(first, n, H5T_NATIVE_INT64, block.data());
      ASSERT_TRUE(ok) << c.name << ": " << ok.error().format();
      for (std::uint64_t k = 0; k < n * per_row; ++k, ++checked)
        ASSERT_EQ(block[k], static_cast<std::int64_t>(checked) - 7) << c.name << " at " << checked;
    }
    EXPECT_EQ(checked, d->element_count()) << c.name;
    EXPECT_FALSE(d->read_rows_as(d->shape()[0], 1, H5T_NATIVE_INT64, block.data())) << c.name << ": a row past the end";
  }
}

// Small datasets convert in rows through a buffer of their own size: one
// narrow element widened, big-endian integers, and compounds of floats read
// as doubles (which HDF5 converts through a background buffer), row by row;
// a dataset read narrow first and then wider gets a buffer for the wider.
TEST_F(Hdf5Files, SmallDatasetsConvertRowByRow) {
  const auto p = write("small.h5", [&](hid_t f) {
    const std::int8_t one = -3;
    write_dataset(f, "/one", H5T_NATIVE_INT8, {1}, &one);
    const hid_t big_endian = H5Tcopy(H5T_STD_I32BE);
    const std::int32_t ints[] = {5, -6, 70000};
    const hid_t space = H5Screate_simple(1, std::array<hsize_t, 1>{3}.data(), nullptr);
    const hid_t d = H5Dcreate2(f, "/big_endian", big_endian, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, ints);
    H5Dclose(d);
    H5Sclose(space);
    H5Tclose(big_endian);
    const hid_t xyz = H5Tcreate(H5T_COMPOUND, 12);
    H5Tinsert(xyz, "x", 0, H5T_NATIVE_FLOAT);
    H5Tinsert(xyz, "y", 4, H5T_NATIVE_FLOAT);
    H5Tinsert(xyz, "z", 8, H5T_NATIVE_FLOAT);
    const float points[2][3] = {{0.5f, 1.5f, 2.5f}, {-1, -2, -3}};
    write_dataset(f, "/points_f32", xyz, {2}, points);
    H5Tclose(xyz);
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file) << file.error().format();
  std::lock_guard guard(library_lock());
  struct IntCase {
    const char* name;
    std::vector<std::int64_t> values;
  };
  for (const IntCase& c : {IntCase{"/one", {-3}}, IntCase{"/big_endian", {5, -6, 70000}}}) {
    auto d = file->dataset(c.name);
    ASSERT_TRUE(d) << c.name << ": " << d.error().format();
    for (std::uint64_t row = 0; row < c.values.size(); ++row) {
      std::int64_t value = 0;
      auto ok = d->read_rows_as(row, 1, H5T_NATIVE_INT64, &value);
      ASSERT_TRUE(ok) << c.name << " row " << row << ": " << ok.error().format();
      EXPECT_EQ(value, c.values[row]) << c.name << " row " << row;
    }
  }
  const hid_t doubles = H5Tcreate(H5T_COMPOUND, 24);
  H5Tinsert(doubles, "x", 0, H5T_NATIVE_DOUBLE);
  H5Tinsert(doubles, "y", 8, H5T_NATIVE_DOUBLE);
  H5Tinsert(doubles, "z", 16, H5T_NATIVE_DOUBLE);
  auto points = file->dataset("/points_f32");
  ASSERT_TRUE(points) << points.error().format();
  const double expected[2][3] = {{0.5, 1.5, 2.5}, {-1, -2, -3}};
  for (std::uint64_t row = 0; row < 2; ++row) {
    double point[3] = {};
    auto ok = points->read_rows_as(row, 1, doubles, point);
    ASSERT_TRUE(ok) << "point " << row << ": " << ok.error().format();
    EXPECT_EQ(std::vector<double>(point, point + 3), std::vector<double>(expected[row], expected[row] + 3)) << row;
  }
  H5Tclose(doubles);
  auto one = file->dataset("/one");
  ASSERT_TRUE(one);
  std::int8_t narrow = 0;
  ASSERT_TRUE(one->read_rows_as(0, 1, H5T_NATIVE_INT8, &narrow));
  EXPECT_EQ(narrow, -3);
  std::int64_t wide = 0;
  auto ok = one->read_rows_as(0, 1, H5T_NATIVE_INT64, &wide);
  ASSERT_TRUE(ok) << ok.error().format();
  EXPECT_EQ(wide, -3);
}

// Blocks of rows of contiguous data read as stored come straight from the
// file; they read as HDF5 reads the whole dataset, and so do those HDF5
// converts, fills (never written) or reads from a user block's file.
TEST_F(Hdf5Files, BlocksOfRowsReadAsTheWholeDataset) {
  struct Case {
    const char* name;
    hid_t stored;
    std::vector<hsize_t> dims;
    bool written;
  };
  const Case cases[] = {
      {"doubles", H5T_IEEE_F64LE, {10007}, true},
      {"rows_of_three", H5T_IEEE_F64LE, {3001, 3}, true},
      {"big_endian", H5T_IEEE_F64BE, {5003}, true},
      {"singles", H5T_IEEE_F32LE, {5003}, true},
      {"never_written", H5T_IEEE_F64LE, {4099}, false},
      {"integers", H5T_STD_I64LE, {6007}, true},
      {"narrow_integers", H5T_STD_I16LE, {6007}, true},
  };
  for (const hsize_t user_block : {hsize_t{0}, hsize_t{1024}}) {
    std::string p;
    {
      std::lock_guard guard(library_lock());
      p = path("rows_" + std::to_string(user_block) + ".h5");
      const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
      if (user_block) H5Pset_userblock(fcpl, user_block);
      const hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
      H5Pclose(fcpl);
      for (const Case& c : cases) {
        hsize_t n = 1;
        for (const hsize_t d : c.dims) n *= d;
        std::vector<double> values(n);
        for (hsize_t i = 0; i < n; ++i) values[i] = static_cast<double>(i % 3000) - 1000.5 * static_cast<double>(i % 2);
        if (c.stored == H5T_STD_I64LE || c.stored == H5T_STD_I16LE)
          for (double& v : values) v = std::floor(v);
        const hid_t space = H5Screate_simple(static_cast<int>(c.dims.size()), c.dims.data(), nullptr);
        const hid_t d = H5Dcreate2(f, c.name, c.stored, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (c.written) H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Dclose(d);
        H5Sclose(space);
      }
      H5Fclose(f);
    }
    auto file = File::open_read_only(p);
    ASSERT_TRUE(file) << file.error().format();
    for (const Case& c : cases) {
      const std::string where = std::string(c.name) + (user_block ? " after a user block" : "");
      auto d = file->dataset(c.name);
      ASSERT_TRUE(d) << where << ": " << d.error().format();
      const auto whole_f64 = d->read_f64(d->element_count());
      const auto whole_i64 = d->read_i64(d->element_count());
      ASSERT_TRUE(whole_f64 && whole_i64) << where;
      const std::uint64_t per_row = d->row_elements();
      {
        // Where row 5 starts in its page of the file, for data the file holds.
        std::lock_guard guard(library_lock());
        const std::uint64_t offset = c.written ? H5Dget_offset(d->id()) + 5 * per_row * H5Tget_size(c.stored) : 0;
        EXPECT_EQ(d->page_offset(5), offset % 4096) << where;
      }
      for (const std::uint64_t rows : {std::uint64_t{1000}, std::uint64_t{777}}) {
        std::vector<double> block_f64(rows * per_row);
        std::vector<std::int64_t> block_i64(rows * per_row);
        for (std::uint64_t first = 0; first < d->shape()[0]; first += rows) {
          const std::uint64_t n = std::min(rows, d->shape()[0] - first) * per_row;
          ASSERT_TRUE(d->read_rows(first, std::span<double>(block_f64.data(), n))) << where;
          ASSERT_TRUE(d->read_rows(first, std::span<std::int64_t>(block_i64.data(), n))) << where;
          for (std::uint64_t k = 0; k < n; ++k) {
            ASSERT_EQ(block_f64[k], (*whole_f64)[first * per_row + k]) << where << " at " << first * per_row + k;
            ASSERT_EQ(block_i64[k], (*whole_i64)[first * per_row + k]) << where << " at " << first * per_row + k;
          }
        }
      }
    }
  }
}

TEST_F(Hdf5Files, ReadsBloscCompressedChunks) {
  std::vector<double> values(10000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 97) * 0.25;
  const auto p = write("blosc.h5", [&](hid_t f) {
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk = 1000;
    H5Pset_chunk(dcpl, 1, &chunk);
    const unsigned cd[7] = {2, 2, 8, 8000, 5, 1, 0};  // level 5, shuffle, blosclz
    ASSERT_GE(H5Pset_filter(dcpl, 32001, H5Z_FLAG_OPTIONAL, 7, cd), 0);
    write_dataset(f, "/blosc", H5T_NATIVE_DOUBLE, {values.size()}, values.data(), dcpl);
    H5Pclose(dcpl);
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto d = file->dataset("/blosc");
  ASSERT_TRUE(d) << d.error().format();
  EXPECT_LT(d->storage_size(), values.size() * 8) << "the data is stored compressed";
  auto read = d->read_f64(values.size());
  ASSERT_TRUE(read) << read.error().format();
  EXPECT_EQ(*read, values);
}

TEST_F(Hdf5Files, GroupsListTheirMemberGroupsAndAttributes) {
  const auto p = write("groups.h5", [&](hid_t f) {
    const hid_t g = H5Gcreate2(f, "/g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    for (const char* name : {"b", "a", "c"}) H5Gclose(H5Gcreate2(g, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    const double v = 1;
    write_dataset(g, "data", H5T_NATIVE_DOUBLE, {1}, &v);
    H5Lcreate_soft("/g/a", g, "soft", H5P_DEFAULT, H5P_DEFAULT);
    H5Lcreate_soft("/nowhere", g, "dangling", H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Screate(H5S_SCALAR);
    for (const char* name : {"zeta", "alpha", "mid"})
      H5Aclose(H5Acreate2(g, name, H5T_NATIVE_INT32, space, H5P_DEFAULT, H5P_DEFAULT));
    H5Sclose(space);
    H5Gclose(g);
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto g = file->group("/g");
  ASSERT_TRUE(g) << g.error().format();
  auto members = g->member_groups();
  ASSERT_TRUE(members) << members.error().format();
  EXPECT_EQ(*members, (std::vector<std::string>{"a", "b", "c", "soft"})) << "the dataset and the dangling link are no groups";
  auto attributes = g->attribute_names();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(*attributes, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  auto a = g->group("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path(), "/g/a");
  auto data = g->dataset("data");
  ASSERT_TRUE(data) << data.error().format();
  EXPECT_EQ(*data->read_f64(1), std::vector<double>{1});
  auto missing = g->group("nothing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Failed to open HDF5 group \"/g/nothing\""), std::string::npos);
}

TEST_F(Hdf5Files, GroupsBehindExternalLinksAreRefused) {
  write("secret.h5", [](hid_t f) { H5Gclose(H5Gcreate2(f, "/inside", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)); });
  const auto p = write("links.h5", [&](hid_t f) {
    const hid_t g = H5Gcreate2(f, "/g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Lcreate_external(path("secret.h5").c_str(), "/inside", g, "far", H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(g);
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto far = file->group("/g/far");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "HDF5 external links are not followed: /g/far");
  auto members = file->group("/g")->member_groups();
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().message(), "HDF5 external links are not followed: /g/far");
}

// Variable-length strings live in global heap collections, whose recorded
// object sizes HDF5 trusts; a damaged one is refused before HDF5 reads it.
TEST_F(Hdf5Files, DamagedGlobalHeapsAreRefused) {
  const auto p = write("strings.h5", [&](hid_t f) {
    const hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    const char* texts[] = {"first", "second"};
    write_dataset(f, "/texts", t, {2}, texts);
    H5Tclose(t);
  });
  const std::string bytes = read_bytes(p);
  const auto gcol = bytes.find("GCOL");
  ASSERT_NE(gcol, std::string::npos);
  EXPECT_TRUE(heap_check(bytes));
  std::string grown = bytes;
  grown[gcol + 16 + 8 + 5] = 0x5a;  // the first object's size, far beyond its collection
  auto refused = heap_check(grown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Damaged HDF5 file: ", 0), 0u) << refused.error().message();
  EXPECT_FALSE(heap_check(bytes.substr(0, gcol + 100))) << "a collection cut off by the end of the file";
}

// The names of an old-style group live in a local heap, whose data segment
// HDF5 allocates at the size the heap records.
TEST_F(Hdf5Files, LocalHeapLargerThanTheFileIsRefused) {
  const auto p = write("groups.h5");
  const std::string bytes = read_bytes(p);
  const auto heap = bytes.find("HEAP");
  ASSERT_NE(heap, std::string::npos);
  EXPECT_TRUE(heap_check(bytes));
  std::string grown = bytes;
  grown.replace(heap + 8, 8, std::string("\x60\x00\xff\xff\xff\xff\xfa\x00", 8));  // the size a damaged file gave
  auto refused = heap_check(grown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Damaged HDF5 file: ", 0), 0u) << refused.error().message();
}

// What HDF5 reads on trust from object headers, damaged the way the fuzzer
// found it: each is refused before HDF5 opens the file.
struct HeaderDamage {
  const char* name;
  // Changes the bytes of a file whose root group has the attributes "pairs"
  // (4 integers), "label" (a variable-length string) and "record" (a
  // compound of a 64-bit integer and a variable-length string, at 8), the
  // dataset "names" of variable-length strings ("first", "second"), the
  // dataset "visible" of 8-bit booleans (an enumeration FALSE, TRUE) and the
  // dataset "xyz" of two points (a compound of doubles x, y, z).
  std::function<void(std::string&)> damage;
  const char* message;
};

class DamagedObjectHeaders : public Hdf5Files, public ::testing::WithParamInterface<HeaderDamage> {};

std::uint64_t get(const std::string& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void put(std::string& b, std::size_t at, std::size_t n, std::uint64_t v) {
  for (std::size_t i = 0; i < n; ++i, v >>= 8) b[at + i] = static_cast<char>(v & 0xff);
}

// Heaps are found wherever they start, up to the last bytes of the file; a
// damaged collection is reported before a damaged local heap, wherever each
// lies. (No superblock at the start: only the heap scan looks at these.)
TEST_F(Hdf5Files, HeapsAreFoundAtEveryPosition) {
  auto collection = [](std::uint64_t object_size) {
    std::string c("GCOL\x01\0\0\0", 8);
    std::string word(8, '\0');
    put(word, 0, 8, 4096);
    c += word;
    put(word, 0, 8, 1);  // object 1, then its reference count and reserved bytes
    c += word;
    put(word, 0, 8, object_size);
    c += word + std::string(8, 'v');
    // Free space (index 0) over the rest, its header included.
    put(word, 0, 8, 4096 - c.size());
    c += std::string(8, '\0') + word;
    return c + std::string(4096 - c.size(), '\0');
  };
  auto local_heap = [](std::uint64_t segment) {
    std::string h("HEAP\0\0\0\0", 8);
    std::string word(8, '\0');
    put(word, 0, 8, segment);
    return h + word;
  };
  const std::string sound = collection(8), damaged = collection(1u << 20);
  for (std::size_t shift = 1; shift < 40; ++shift) {
    const std::string pad(shift, 'x');
    EXPECT_TRUE(heap_check(pad + sound + pad)) << shift;
    auto refused = heap_check(pad + damaged + pad);
    ASSERT_FALSE(refused) << shift;
    EXPECT_EQ(refused.error().message(), "Damaged HDF5 file: object 1 of the global heap at " + std::to_string(shift) +
                                             " does not fit it");
    // A local heap in the last 16 bytes of the file.
    refused = heap_check(pad + sound + local_heap(1u << 30));
    ASSERT_FALSE(refused) << shift;
    EXPECT_EQ(refused.error().message(),
              "Damaged HDF5 file: local heap at " + std::to_string(shift + 4096) + " is larger than the file");
    refused = heap_check(pad + local_heap(1u << 30) + pad + damaged);
    ASSERT_FALSE(refused) << shift;
    EXPECT_EQ(refused.error().message(), "Damaged HDF5 file: object 1 of the global heap at " +
                                             std::to_string(2 * shift + 16) + " does not fit it");
  }
}

// Each collection is read whole: collections made to overlap, thousands of
// headers each leading (by a first object that spans the others) into one
// long run of empty objects, would take time of the square of the file's
// size, and are refused; collections nested in the objects of others, each
// sound, are not.
TEST_F(Hdf5Files, CollectionsOverlappingBeyondNestingAreRefused) {
  auto object = [](std::uint64_t index, std::uint64_t size) {
    std::string o(16, '\0');
    put(o, 0, 2, index);
    put(o, 8, 8, size);
    return o;
  };
  auto collection = [&](const std::string& data) {
    std::string c("GCOL\x01\0\0\0", 8);
    const std::uint64_t size = std::max<std::uint64_t>(4096, 16 + 16 + ((data.size() + 7) & ~std::size_t{7}) + 16);
    c += std::string(8, '\0');
    put(c, 8, 8, size);
    c += object(1, data.size()) + data;
    c.resize((c.size() + 7) & ~std::size_t{7}, '\0');
    c += object(0, size - c.size());  // free space over the rest
    return c + std::string(size - c.size(), '\0');
  };
  std::string nested = collection("value");
  for (int depth = 0; depth < 3; ++depth) nested = collection(nested);
  EXPECT_TRUE(heap_check(nested + nested)) << "nested collections";

  constexpr std::size_t kHeaders = 8000, kRun = 32000;
  const std::size_t run = 32 * kHeaders, size = run + 16 * kRun;
  std::string overlapping;
  for (std::size_t k = 0; k < kHeaders; ++k) {
    std::string header("GCOL\x01\0\0\0\0\0\0\0\0\0\0\0", 16);
    put(header, 8, 8, size - overlapping.size());
    overlapping += header + object(1, run - overlapping.size() - 32);
  }
  for (std::size_t i = 0; i < kRun; ++i) overlapping += object(1, 0);
  auto refused = heap_check(overlapping);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Damaged HDF5 file: global heap at ")) << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with(" overlaps other heaps too often")) << refused.error().message();
}

// The start of a version 1 attribute message's data (name right after 8
// bytes), and where its datatype, dataspace and value begin.
struct AttributeAt {
  std::size_t data, type, space, value;
};
// The data of the root group's symbol table message: the B-tree and heap
// addresses that the superblock's root entry also keeps (from 80).
std::size_t root_symbol_table(const std::string& b) { return b.find(b.substr(80, 16), 96); }
AttributeAt attribute_at(const std::string& b, const std::string& name) {
  const std::size_t data = b.find(name + '\0') - 8;
  auto align = [](std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; };
  const std::size_t type = data + 8 + align(get(b, data + 2, 2));
  const std::size_t space = type + align(get(b, data + 4, 2));
  return {data, type, space, space + align(get(b, data + 6, 2))};
}

TEST_P(DamagedObjectHeaders, AreRefused) {
  const auto p = write("attributes.h5", [](hid_t f) {
    const hsize_t four = 4;
    const hid_t pairs_space = H5Screate_simple(1, &four, nullptr);
    const std::int32_t values[] = {1, 2, 3, 4};
    const hid_t pairs = H5Acreate2(f, "pairs", H5T_STD_I32LE, pairs_space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(pairs, H5T_NATIVE_INT32, values);
    H5Aclose(pairs);
    H5Sclose(pairs_space);
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, H5T_VARIABLE);
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t label = H5Acreate2(f, "label", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
    const char* project = "project";
    H5Awrite(label, text, &project);
    H5Aclose(label);
    struct Record {
      std::int64_t id;
      const char* name;
    };
    const hid_t record_type = H5Tcreate(H5T_COMPOUND, sizeof(Record));
    H5Tinsert(record_type, "id", HOFFSET(Record, id), H5T_NATIVE_INT64);
    H5Tinsert(record_type, "name", HOFFSET(Record, name), text);
    const Record one{7, "northwest"};
    const hid_t record = H5Acreate2(f, "record", record_type, scalar, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(record, record_type, &one);
    H5Aclose(record);
    H5Tclose(record_type);
    H5Sclose(scalar);
    const char* names[] = {"first", "second"};
    write_dataset(f, "/names", text, {2}, names);
    H5Tclose(text);
    const hid_t boolean = H5Tenum_create(H5T_STD_I8LE);
    for (signed char v = 0; v < 2; ++v) H5Tenum_insert(boolean, v == 0 ? "FALSE" : "TRUE", &v);
    const signed char visible[] = {1, 0};
    write_dataset(f, "/visible", boolean, {2}, visible);
    H5Tclose(boolean);
    const hid_t point = H5Tcreate(H5T_COMPOUND, 3 * sizeof(double));
    H5Tinsert(point, "x", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(point, "y", sizeof(double), H5T_NATIVE_DOUBLE);
    H5Tinsert(point, "z", 2 * sizeof(double), H5T_NATIVE_DOUBLE);
    const double xyz[] = {1, 2, 3, 4, 5, 6};
    write_dataset(f, "/xyz", point, {2}, xyz);
    H5Tclose(point);
  });
  const std::string bytes = read_bytes(p);
  ASSERT_EQ(bytes[8], 0) << "a version 0 superblock";
  ASSERT_TRUE(heap_check(bytes));
  std::string damaged = bytes;
  GetParam().damage(damaged);
  auto refused = heap_check(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Damaged HDF5 file: ", 0), 0u) << refused.error().message();
  EXPECT_NE(refused.error().message().find(GetParam().message), std::string::npos) << refused.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    All, DamagedObjectHeaders,
    ::testing::Values(
        // The root's object header (its address in the superblock's root
        // entry at 64) declares a first chunk of almost 4 GiB.
        HeaderDamage{"chunk_past_the_end",
                     [](std::string& b) { put(b, get(b, 64, 8) + 8, 4, 0xfffffff0u); },
                     "runs past the end of the file"},
        HeaderDamage{"attribute_value_past_its_message",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").space + 8, 8, 400); },
                     "its value runs past its message"},
        // A variable-length value: length (4), collection address (8), index (4).
        HeaderDamage{"string_longer_than_the_file",
                     [](std::string& b) { put(b, attribute_at(b, "label").value, 4, 0x7fffffff); },
                     "longer than the file"},
        HeaderDamage{"string_of_a_missing_heap_object",
                     [](std::string& b) { put(b, attribute_at(b, "label").value + 12, 4, 4000); },
                     "names no fitting global heap object"},
        HeaderDamage{"string_longer_than_its_heap_object",
                     [](std::string& b) { put(b, attribute_at(b, "label").value, 4, 9); },
                     "names no fitting global heap object"},
        // The dataset's first value, stored in the file as it is: 5, then
        // the address of the one collection.
        HeaderDamage{"dataset_string_longer_than_the_file",
                     [](std::string& b) {
                       std::string first(12, '\0');
                       put(first, 0, 4, 5);
                       put(first, 4, 8, b.find("GCOL"));
                       put(b, b.find(first), 4, 0x7fffffff);
                     },
                     "dataset at"},
        // Messages HDF5 reads whole whatever size they record: a
        // continuation (the fuzzer's, of no bytes, made HDF5 allocate a
        // chunk of petabytes) and the root's symbol table.
        HeaderDamage{"continuation_message_cut_short",
                     [](std::string& b) {
                       const std::size_t message = b.find(std::string("\x10\x00\x10\x00\x00\x00\x00\x00", 8), get(b, 64, 8));
                       ASSERT_NE(message, std::string::npos);
                       put(b, message + 2, 2, 0);
                     },
                     "continuation at"},
        HeaderDamage{"symbol_table_message_cut_short",
                     [](std::string& b) { put(b, root_symbol_table(b) - 6, 2, 8); },
                     "symbol table message at"},
        HeaderDamage{"group_heap_at_an_undefined_address",
                     [](std::string& b) { put(b, root_symbol_table(b) + 8, 8, ~std::uint64_t{0}); },
                     "symbol table lies outside the file"},
        // Attribute messages HDF5 fails to decode, which it then lists
        // through a table it releases unsoundly. The fuzzer's: a name of
        // zero bytes where 6 are recorded.
        HeaderDamage{"attribute_name_of_zero_bytes",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").data + 8, 5, 0); },
                     "its name is not of its recorded length"},
        HeaderDamage{"attribute_name_longer_than_recorded",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").data + 2, 2, 3); },
                     "its name is not of its recorded length"},
        HeaderDamage{"attribute_of_an_unknown_version",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").data, 1, 4); },
                     "its version is unknown"},
        // The datatype: class and version (4 bits each), flags, size.
        HeaderDamage{"attribute_type_of_an_unknown_class",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").type, 1, 0x1b); },
                     "its datatype has an unknown class"},
        HeaderDamage{"attribute_type_longer_than_recorded",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").data + 4, 2, 4); },
                     "its datatype runs past its part of the message"},
        HeaderDamage{"attribute_type_of_no_size",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").type + 4, 4, 0); },
                     "its datatype has no size"},
        // The string's base type, 8 bytes into the variable-length type.
        HeaderDamage{"string_base_type_of_an_unknown_version",
                     [](std::string& b) { put(b, attribute_at(b, "label").type + 8, 1, 0x70); },
                     "its datatype has an unknown version"},
        HeaderDamage{"attribute_shape_of_an_unknown_version",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").space, 1, 3); },
                     "its dataspace has an unknown version"},
        HeaderDamage{"compound_member_string_longer_than_the_file",
                     [](std::string& b) { put(b, attribute_at(b, "record").value + 8, 4, 0x7fffffff); },
                     "longer than the file"},
        HeaderDamage{"compound_member_string_of_a_missing_heap_object",
                     [](std::string& b) { put(b, attribute_at(b, "record").value + 8 + 12, 4, 4000); },
                     "names no fitting global heap object"},
        // A dataset's enumeration (version 1, 2 members, 1 byte, then its
        // base type) whose base is 4 GiB wide: HDF5 allocates the values
        // at that size as it decodes the type.
        HeaderDamage{"dataset_enumeration_of_a_huge_base",
                     [](std::string& b) {
                       const std::size_t type = b.find(std::string("\x18\x02\x00\x00\x01\x00\x00\x00\x10", 9));
                       ASSERT_NE(type, std::string::npos);
                       put(b, type + 12, 4, 0xff000001u);
                     },
                     "datatype at"},
        // The same enumeration (2 members of 1 byte) said to be 254 bytes
        // wide: HDF5 keeps 2 bytes of values and copies 508 (the fuzzer's).
        HeaderDamage{"dataset_enumeration_wider_than_its_base",
                     [](std::string& b) {
                       const std::size_t type = b.find(std::string("\x18\x02\x00\x00\x01\x00\x00\x00\x10", 9));
                       ASSERT_NE(type, std::string::npos);
                       put(b, type + 4, 4, 254);
                     },
                     "its enumeration is not of its base type's size"},
        // A version 1 compound member: its name padded to 8 bytes, its
        // offset (4). HDF5 1.10 takes an offset past the compound's size
        // and, converting the values, moves the member from past the
        // buffer it gave them (the fuzzer's: z of a point at 82 of 12).
        HeaderDamage{"dataset_compound_member_outside_its_elements",
                     [](std::string& b) {
                       const std::size_t type = b.find(std::string("\x16\x03\x00\x00\x18\x00\x00\x00", 8));
                       ASSERT_NE(type, std::string::npos);
                       const std::size_t z = b.find(std::string("z\0\0\0\0\0\0\0", 8), type);
                       ASSERT_NE(z, std::string::npos);
                       put(b, z + 8, 4, 20);
                     },
                     "its compound member lies outside its elements"},
        HeaderDamage{"attribute_compound_member_outside_its_elements",
                     [](std::string& b) {
                       const std::size_t name = b.find(std::string("name\0\0\0\0", 8), attribute_at(b, "record").type);
                       ASSERT_NE(name, std::string::npos);
                       put(b, name + 8, 4, 12);
                     },
                     "its compound member lies outside its elements"},
        HeaderDamage{"attribute_shape_of_too_many_dimensions",
                     [](std::string& b) { put(b, attribute_at(b, "pairs").space + 1, 1, 33); },
                     "its dataspace has too many dimensions"}),
    [](const auto& p) { return std::string(p.param.name); });

// The other side of the attribute checks: attributes of every kind HDF5
// writes, in the oldest format and the newest (where names are not padded,
// compound offsets are packed and a group of many attributes keeps them in
// dense storage), pass and are listed; so do the variable-length strings of
// a compound's members, looked up where the compound keeps them.
class AttributeFormats : public Hdf5Files, public ::testing::WithParamInterface<H5F_libver_t> {};

TEST_P(AttributeFormats, EveryKindOfAttributePasses) {
  const std::string p = path("kinds.h5");
  {
    std::lock_guard guard(library_lock());
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, GetParam(), H5F_LIBVER_LATEST);
    const hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    const hid_t g = H5Gcreate2(f, "/g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t dims[2] = {2, 3};
    const hid_t matrix = H5Screate_simple(2, dims, nullptr);
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t null = H5Screate(H5S_NULL);
    const hsize_t two = 2;
    const hid_t matrix_row = H5Screate_simple(1, &two, nullptr);
    const hid_t row = H5Tarray_create2(H5T_NATIVE_INT, 1, dims + 1);
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, 5);
    const hid_t inner = H5Tcreate(H5T_COMPOUND, 16);
    H5Tinsert(inner, "x", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(inner, "y", 8, H5T_NATIVE_DOUBLE);
    const hid_t compound = H5Tcreate(H5T_COMPOUND, 300);
    H5Tinsert(compound, "a member with a long name", 0, H5T_NATIVE_INT);
    H5Tinsert(compound, "row", 4, row);
    H5Tinsert(compound, "text", 16, text);
    H5Tinsert(compound, "point", 280, inner);
    const hid_t colour = H5Tenum_create(H5T_NATIVE_SHORT);
    const char* colours[] = {"red", "a long green name", "b"};
    for (short v = 0; v < 3; ++v) H5Tenum_insert(colour, colours[v], &v);
    const hid_t opaque = H5Tcreate(H5T_OPAQUE, 3);
    H5Tset_tag(opaque, "a tag of some length");
    const hid_t sequence = H5Tvlen_create(H5T_NATIVE_INT);
    const hid_t string = H5Tcopy(H5T_C_S1);
    H5Tset_size(string, H5T_VARIABLE);
    const hid_t bits = H5Tcopy(H5T_STD_B16LE);
    const std::vector<char> zeros(4096, 0);
    auto add = [&](hid_t at, const char* name, hid_t type, hid_t space, const void* value) {
      const hid_t a = H5Acreate2(at, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
      ASSERT_GE(a, 0) << name;
      ASSERT_GE(H5Awrite(a, type, value), 0) << name;
      H5Aclose(a);
    };
    const int one[2] = {1, 7};
    const hvl_t numbers{2, const_cast<int*>(one)};
    const char* word = "word";
    hobj_ref_t ref{};
    H5Rcreate(&ref, f, "/g", H5R_OBJECT, -1);
    add(f, "matrix", H5T_IEEE_F64BE, matrix, zeros.data());
    add(f, "compound", compound, scalar, zeros.data());
    add(f, "colour", colour, scalar, zeros.data());
    add(f, "opaque", opaque, scalar, zeros.data());
    add(f, "sequence", sequence, scalar, &numbers);
    add(f, "string", string, scalar, &word);
    struct Named {
      double value;
      const char* name;
    };
    const hid_t named_type = H5Tcreate(H5T_COMPOUND, sizeof(Named));
    H5Tinsert(named_type, "value", HOFFSET(Named, value), H5T_NATIVE_DOUBLE);
    H5Tinsert(named_type, "name", HOFFSET(Named, name), string);
    const Named named[2] = {{1.5, "first"}, {2.5, "the second"}};
    const hid_t c = H5Gcreate2(f, "/c", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    add(c, "named", named_type, matrix_row, named);
    H5Gclose(c);
    H5Tclose(named_type);
    add(f, "reference", H5T_STD_REF_OBJ, scalar, &ref);
    add(f, "nothing", H5T_NATIVE_INT, null, zeros.data());
    for (int i = 0; i < 12; ++i) add(g, ("bits " + std::to_string(i)).c_str(), bits, matrix, zeros.data());
    for (hid_t id : {bits, string, sequence, opaque, colour, compound, inner, text, row})
      H5Tclose(id);
    for (hid_t id : {matrix_row, null, scalar, matrix}) H5Sclose(id);
    H5Gclose(g);
    H5Fclose(f);
  }
  const int fd = ::open(p.c_str(), O_RDONLY);
  auto checked = check_structures(fd);
  ::close(fd);
  ASSERT_TRUE(checked) << checked.error().format();
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto root = file->group("/")->attribute_names();
  ASSERT_TRUE(root) << root.error().format();
  EXPECT_EQ(*root, (std::vector<std::string>{"colour", "compound", "matrix", "nothing", "opaque", "reference", "sequence", "string"}));
  auto many = file->group("/g")->attribute_names();
  ASSERT_TRUE(many) << many.error().format();
  EXPECT_EQ(many->size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(All, AttributeFormats, ::testing::Values(H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST),
                         [](const auto& p) { return std::string(p.param == H5F_LIBVER_EARLIEST ? "oldest" : "newest"); });

// Listing the attributes of an object whose fourth attribute message does not
// decode: HDF5's own listing then releases a table entry it never filled,
// which holds what the listing of another object left there (a crash); the
// listing reports the damage instead.
TEST_F(Hdf5Files, ListingADamagedAttributeIsAnError) {
  const auto p = write("listed.h5", [](hid_t f) {
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const int v = 5;
    for (const char* group : {"/whole", "/g"}) {
      const hid_t g = H5Gcreate2(f, group, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      for (const char* name : {"first", "second", "third", group[1] == 'g' ? "fourth" : "other"}) {
        const hid_t a = H5Acreate2(g, name, H5T_NATIVE_INT, scalar, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(a, H5T_NATIVE_INT, &v);
        H5Aclose(a);
      }
      H5Gclose(g);
    }
    H5Sclose(scalar);
  });
  std::string bytes = read_bytes(p);
  const auto fourth = bytes.find(std::string("fourth", 7));
  ASSERT_NE(fourth, std::string::npos);
  bytes.replace(fourth, 6, 6, '\0');
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  const int fd = ::open(p.c_str(), O_RDONLY);
  auto checked = check_structures(fd);
  ::close(fd);
  EXPECT_FALSE(checked);
  // Opened without the check, as a caller that skips it would.
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto whole = file->group("/whole")->attribute_names();
  ASSERT_TRUE(whole) << whole.error().format();
  EXPECT_EQ(whole->size(), 4u);
  auto g = file->group("/g");
  ASSERT_TRUE(g);
  auto names = g->attribute_names();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message().rfind("Failed to read HDF5 attributes: \"/g\"", 0), 0u) << names.error().message();
}

// Deflate packs constant data a little over 1000:1; such a dataset, larger
// than what is always read, is genuine and must not pass for a bomb.
TEST_F(Hdf5Files, GzipCompressedConstantDataIsRead) {
  constexpr hsize_t kCount = hsize_t{10} << 20;  // 80 MiB of doubles
  const auto p = write("constant.h5", [&](hid_t f) {
    const std::vector<double> zeros(kCount, 0.0);
    const hsize_t chunk = hsize_t{1} << 20;
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, &chunk);
    H5Pset_deflate(dcpl, 9);
    write_dataset(f, "/constant", H5T_NATIVE_DOUBLE, {kCount}, zeros.data(), dcpl);
    H5Pclose(dcpl);
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto d = file->dataset("/constant");
  ASSERT_TRUE(d);
  ASSERT_GT(kCount * sizeof(double) / d->storage_size(), 1024u) << "not packed as tightly as deflate can";
  auto values = d->read_f64(kCount);
  ASSERT_TRUE(values) << values.error().format();
  EXPECT_EQ(values->size(), kCount);
  EXPECT_EQ(std::count(values->begin(), values->end(), 0.0), static_cast<std::ptrdiff_t>(kCount));
}

// Raw data may hold the bytes that open a collection; with a recorded size
// below the smallest collection HDF5 writes, they are data, not a heap.
TEST_F(Hdf5Files, RawDataThatReadsLikeAHeapIsNoHeap) {
  std::vector<std::uint8_t> raw(64, 0xee);
  const unsigned char look_alike[16] = {'G', 'C', 'O', 'L', 1, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
  std::copy(std::begin(look_alike), std::end(look_alike), raw.begin() + 8);
  raw[8 + 16 + 8] = 0x7f;  // an "object" far larger than the 64 bytes recorded
  const auto p = write("raw.h5", [&](hid_t f) { write_dataset(f, "/raw", H5T_NATIVE_UINT8, {raw.size()}, raw.data()); });
  const int fd = ::open(p.c_str(), O_RDONLY);
  auto checked = check_structures(fd);
  ::close(fd);
  ASSERT_TRUE(checked) << checked.error().format();
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto d = file->dataset("/raw");
  ASSERT_TRUE(d);
  auto values = d->read_u8(raw.size(), false);
  ASSERT_TRUE(values) << values.error().format();
  EXPECT_EQ(*values, raw);
}

// A damaged collection inside the values of a dataset is no heap HDF5 reads
// unless something in the file may name it: the file is scanned for heaps
// whenever it holds a variable-length value the structure walk does not
// decode (chunked, nested in another or in an array), a region reference,
// an object reference to an object the walk does not reach, a virtual
// dataset or an external file list, or anything the walk cannot follow
// (dense storage, shared messages, a superblock extension), in either file
// format. Strings and object references (alone, in compounds or in
// variable-length lists, as dimension scales keep them) of attributes and
// of compact or contiguous datasets, and their fill values, name only the
// collections and objects the walk checked.
struct HeapReader {
  const char* name;
  std::function<void(hid_t)> add;  // nothing: HDF5 reads no global heap
  std::function<void(hid_t)> file_settings = {};
  bool values_decoded = false;  // every value naming a heap object is checked by the walk
};

class HeapsInValues : public Hdf5Files, public ::testing::WithParamInterface<std::tuple<HeapReader, H5F_libver_t>> {};

// Raw data holding what reads as a damaged collection, which only the scan
// looks at: "GCOL", version 1, a size of 4096, then object 1 declaring 1 MiB.
const std::string kLookAlike("GCOL\x01\0\0\0\0\x10\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 24);
std::vector<std::uint8_t> values_holding_a_look_alike() {
  std::vector<std::uint8_t> values(8192, 0);
  std::copy(kLookAlike.begin(), kLookAlike.end(), values.begin() + 1024);
  values[1024 + 24 + 2] = 0x10;
  return values;
}

TEST_P(HeapsInValues, AreRefusedOnlyWhereHdf5MayReadThem) {
  const auto& [reader, format] = GetParam();
  const std::vector<std::uint8_t> values = values_holding_a_look_alike();
  std::string p;
  {
    std::lock_guard guard(library_lock());
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, format, H5F_LIBVER_LATEST);
    p = path("values.h5");
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    if (reader.file_settings) reader.file_settings(fcpl);
    const hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    ASSERT_GE(f, 0);
    H5Pclose(fcpl);
    H5Pclose(fapl);
    const hid_t g = H5Gcreate2(f, "/group", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_dataset(g, "values", H5T_NATIVE_UINT8, {values.size()}, values.data());
    H5Gclose(g);
    if (reader.add) reader.add(f);
    H5Fclose(f);
  }
  const std::string bytes = read_bytes(p);
  const auto at = bytes.find(kLookAlike);
  ASSERT_NE(at, std::string::npos);
  auto checked = heap_check(bytes);
  if (!reader.add || reader.values_decoded) {
    ASSERT_TRUE(checked) << checked.error().format();
    auto read = File::open_read_only(p)->dataset("/group/values")->read_u8(values.size(), false);
    ASSERT_TRUE(read) << read.error().format();
    EXPECT_EQ(*read, values);
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "Damaged HDF5 file: object 1 of the global heap at " + std::to_string(at) + " does not fit it");
}

hid_t string_type() {
  const hid_t t = H5Tcopy(H5T_C_S1);
  H5Tset_size(t, H5T_VARIABLE);
  return t;
}

void add_attribute(hid_t object, const char* name, hid_t type, const void* value) {
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t a = H5Acreate2(object, name, type, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, type, value);
  H5Aclose(a);
  H5Sclose(scalar);
}

// Two strings in a dataset made with `dcpl` (closed here).
void add_strings(hid_t f, const char* name, hid_t dcpl) {
  const hid_t t = string_type();
  const char* texts[] = {"a", "b"};
  const hsize_t two = 2;
  const hid_t space = H5Screate_simple(1, &two, nullptr);
  const hid_t d = H5Dcreate2(f, name, t, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Dwrite(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, texts);
  H5Dclose(d);
  H5Sclose(space);
  H5Tclose(t);
  if (dcpl != H5P_DEFAULT) H5Pclose(dcpl);
}

// A compound of an integer and a string, the string `nesting` compounds deep.
struct Labelled {
  std::int64_t id;
  const char* name;
};
hid_t labelled_type(int nesting) {
  const hid_t text = string_type();
  hid_t inner = text;
  for (int i = 0; i < nesting; ++i) {
    const hid_t wrapper = H5Tcreate(H5T_COMPOUND, sizeof(const char*));
    H5Tinsert(wrapper, "text", 0, inner);
    H5Tclose(inner);
    inner = wrapper;
  }
  const hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Labelled));
  H5Tinsert(t, "id", HOFFSET(Labelled, id), H5T_NATIVE_INT64);
  H5Tinsert(t, "name", HOFFSET(Labelled, name), inner);
  H5Tclose(inner);
  return t;
}

// A string attribute "label" on the root group.
void add_label(hid_t f) {
  const hid_t t = string_type();
  const char* text = "text";
  add_attribute(f, "label", t, &text);
  H5Tclose(t);
}

// A `labelled_type(nesting)` attribute "record" on the root group.
void add_record(hid_t f, int nesting) {
  const hid_t t = labelled_type(nesting);
  const Labelled value{7, "northwest"};
  add_attribute(f, "record", t, &value);
  H5Tclose(t);
}

// A dataset creation list for compact storage, closed by add_strings.
hid_t compact_layout() {
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_layout(dcpl, H5D_COMPACT);
  return dcpl;
}

// A dataset creation list with the fill value "none", closed by add_strings.
hid_t fill_value_layout() {
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  const hid_t fill_type = string_type();
  const char* fill = "none";
  H5Pset_fill_value(dcpl, fill_type, &fill);
  H5Tclose(fill_type);
  return dcpl;
}

// The attributes that tie a dimension scale to the datasets it measures:
// on the dataset `measured`, "DIMENSION_LIST", a variable-length list of
// object references per dimension (here one, naming `scale`); on the
// scale, "REFERENCE_LIST", a compound of a reference to the dataset and
// the dimension's number.
void add_dimension_lists(hid_t measured, hid_t scale) {
  const hid_t lists_type = H5Tvlen_create(H5T_STD_REF_OBJ);
  hobj_ref_t to_scale{};
  H5Rcreate(&to_scale, scale, ".", H5R_OBJECT, -1);
  const hvl_t list{1, &to_scale};
  add_attribute(measured, "DIMENSION_LIST", lists_type, &list);
  H5Tclose(lists_type);
  struct Measured {
    hobj_ref_t dataset;
    int dimension;
  };
  const hid_t measured_type = H5Tcreate(H5T_COMPOUND, sizeof(Measured));
  H5Tinsert(measured_type, "dataset", HOFFSET(Measured, dataset), H5T_STD_REF_OBJ);
  H5Tinsert(measured_type, "dimension", HOFFSET(Measured, dimension), H5T_NATIVE_INT);
  Measured back{};
  H5Rcreate(&back.dataset, measured, ".", H5R_OBJECT, -1);
  add_attribute(scale, "REFERENCE_LIST", measured_type, &back);
  H5Tclose(measured_type);
}
// The same for the dataset at `measured` and a scale made for it.
void add_dimension_lists(hid_t f, const char* measured) {
  const hid_t d = H5Oopen(f, measured, H5P_DEFAULT);
  const hid_t scale = H5Gcreate2(f, "/scale", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  add_dimension_lists(d, scale);
  H5Gclose(scale);
  H5Oclose(d);
}

// A dataset of a few numbers that no link leads to (closed by the caller).
hid_t unlinked_dataset(hid_t f) {
  const hsize_t three = 3;
  const hid_t space = H5Screate_simple(1, &three, nullptr);
  const hid_t d = H5Dcreate_anon(f, H5T_NATIVE_INT32, space, H5P_DEFAULT, H5P_DEFAULT);
  const std::int32_t values[] = {1, 2, 3};
  H5Dwrite(d, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
  H5Sclose(space);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    All, HeapsInValues,
    ::testing::Combine(
        ::testing::Values(
            HeapReader{"numbers_only", {}},
            HeapReader{"string_attribute", add_label, {}, true},
            HeapReader{"string_dataset_in_a_group", [](hid_t f) { add_strings(f, "/group/names", H5P_DEFAULT); }, {}, true},
            HeapReader{"compact_string_dataset", [](hid_t f) { add_strings(f, "/group/names", compact_layout()); }, {},
                       true},
            HeapReader{"string_member_of_a_compound_attribute", [](hid_t f) { add_record(f, 0); }, {}, true},
            // Chunks may be filtered: the walk does not decode their values.
            HeapReader{"chunked_string_dataset",
                       [](hid_t f) {
                         const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                         const hsize_t one = 1;
                         H5Pset_chunk(dcpl, 1, &one);
                         add_strings(f, "/group/names", dcpl);
                       }},
            HeapReader{"string_dataset_with_a_fill_value",
                       [](hid_t f) { add_strings(f, "/group/names", fill_value_layout()); }, {}, true},
            HeapReader{"strings_of_strings",
                       [](hid_t f) {
                         const hid_t text = string_type();
                         const hid_t lists_type = H5Tvlen_create(text);
                         const char* texts[] = {"a", "b"};
                         const hvl_t value{2, texts};
                         add_attribute(f, "lists", lists_type, &value);
                         H5Tclose(lists_type);
                         H5Tclose(text);
                       }},
            HeapReader{"array_of_strings",
                       [](hid_t f) {
                         const hid_t text = string_type();
                         const hsize_t two = 2;
                         const hid_t pair_type = H5Tarray_create2(text, 1, &two);
                         const char* texts[] = {"a", "b"};
                         add_attribute(f, "pair", pair_type, texts);
                         H5Tclose(pair_type);
                         H5Tclose(text);
                       }},
            HeapReader{"string_in_a_nested_compound", [](hid_t f) { add_record(f, 1); }},
            HeapReader{"object_reference",
                       [](hid_t f) {
                         hobj_ref_t ref{};
                         H5Rcreate(&ref, f, "/group", H5R_OBJECT, -1);
                         add_attribute(f, "target", H5T_STD_REF_OBJ, &ref);
                       },
                       {}, true},
            HeapReader{"dimension_lists", [](hid_t f) { add_dimension_lists(f, "/group/values"); }, {}, true},
            HeapReader{"dataset_of_object_references",
                       [](hid_t f) {
                         hobj_ref_t refs[2] = {};
                         H5Rcreate(&refs[0], f, "/group", H5R_OBJECT, -1);
                         H5Rcreate(&refs[1], f, "/group/values", H5R_OBJECT, -1);
                         const hsize_t two = 2;
                         const hid_t space = H5Screate_simple(1, &two, nullptr);
                         const hid_t d = H5Dcreate2(f, "/targets", H5T_STD_REF_OBJ, space, H5P_DEFAULT, H5P_DEFAULT,
                                                    H5P_DEFAULT);
                         H5Dwrite(d, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, refs);
                         H5Dclose(d);
                         H5Sclose(space);
                       },
                       {}, true},
            // HDF5 opens what a reference names wherever it lies; the walk
            // reaches only what links lead to.
            HeapReader{"object_reference_to_an_unlinked_dataset",
                       [](hid_t f) {
                         const hid_t d = unlinked_dataset(f);
                         hobj_ref_t ref{};
                         H5Rcreate(&ref, d, ".", H5R_OBJECT, -1);
                         add_attribute(f, "target", H5T_STD_REF_OBJ, &ref);
                         H5Dclose(d);
                       }},
            HeapReader{"dimension_list_naming_an_unlinked_dataset",
                       [](hid_t f) {
                         const hid_t d = unlinked_dataset(f);
                         add_dimension_lists(f, d);
                         H5Dclose(d);
                       }},
            // A region reference names a heap object of its own form.
            HeapReader{"region_reference",
                       [](hid_t f) {
                         const hid_t d = H5Dopen2(f, "/group/values", H5P_DEFAULT);
                         const hid_t space = H5Dget_space(d);
                         H5Sselect_all(space);
                         hdset_reg_ref_t ref{};
                         H5Rcreate(&ref, f, "/group/values", H5R_DATASET_REGION, space);
                         add_attribute(f, "region", H5T_STD_REF_DSETREG, &ref);
                         H5Sclose(space);
                         H5Dclose(d);
                       }},
            HeapReader{"committed_datatype",
                       [](hid_t f) {
                         const hid_t kind = H5Tcopy(H5T_NATIVE_INT32);
                         H5Tcommit2(f, "/kind", kind, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
                         const std::int32_t one = 1;
                         add_attribute(f, "counted", kind, &one);
                         H5Tclose(kind);
                       }},
            HeapReader{"dense_attributes",
                       [](hid_t f) {
                         const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
                         // Tracking the creation order makes a new-style group in either format.
                         H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
                         H5Pset_attr_phase_change(gcpl, 0, 0);
                         const hid_t g = H5Gcreate2(f, "/dense", H5P_DEFAULT, gcpl, H5P_DEFAULT);
                         const std::int32_t one = 1;
                         add_attribute(g, "one", H5T_NATIVE_INT32, &one);
                         H5Gclose(g);
                         H5Pclose(gcpl);
                       }},
            HeapReader{"dense_links",
                       [](hid_t f) {
                         const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
                         H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
                         H5Pset_link_phase_change(gcpl, 0, 0);
                         const hid_t g = H5Gcreate2(f, "/many", H5P_DEFAULT, gcpl, H5P_DEFAULT);
                         H5Gclose(H5Gcreate2(g, "inner", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                         H5Gclose(g);
                         H5Pclose(gcpl);
                       }},
            HeapReader{"external_file_list",
                       [](hid_t f) {
                         const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                         H5Pset_external(dcpl, "elsewhere.bin", 0, 64);
                         const hsize_t eight = 8;
                         const hid_t space = H5Screate_simple(1, &eight, nullptr);
                         H5Dclose(H5Dcreate2(f, "/outside", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                         H5Sclose(space);
                         H5Pclose(dcpl);
                       }},
            // Free space kept in the file is recorded in a superblock extension.
            HeapReader{"superblock_extension", [](hid_t) {},
                       [](hid_t fcpl) { H5Pset_file_space_strategy(fcpl, H5F_FSPACE_STRATEGY_FSM_AGGR, 1, 1); }}),
        ::testing::Values(H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST)),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) +
             (std::get<1>(p.param) == H5F_LIBVER_EARLIEST ? "_oldest" : "_newest");
    });

// A file whose strings all lie where the structure walk decodes them is
// not scanned for heaps, but each collection a string names is checked
// whole: one whose object or whose own size does not fit is refused as the
// scan refuses it, wherever the naming string lies.
struct NamingValue {
  const char* name;
  std::function<void(hid_t)> add;  // one value, naming the file's one collection
};
struct CollectionDamage {
  const char* name;
  std::size_t field;  // from the collection's start
  std::uint64_t value;
  const char* message;  // @ for the collection's position
};

class NamedCollections
    : public Hdf5Files,
      public ::testing::WithParamInterface<std::tuple<NamingValue, CollectionDamage, H5F_libver_t>> {};

TEST_P(NamedCollections, AreCheckedWhole) {
  const auto& [naming, damage, format] = GetParam();
  const std::string p = path("named.h5");
  {
    std::lock_guard guard(library_lock());
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, format, H5F_LIBVER_LATEST);
    const hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    ASSERT_GE(f, 0);
    H5Pclose(fapl);
    naming.add(f);
    H5Fclose(f);
  }
  const std::string bytes = read_bytes(p);
  const auto at = bytes.find("GCOL");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find("GCOL", at + 1), std::string::npos) << "one collection";
  auto sound = heap_check(bytes);
  ASSERT_TRUE(sound) << sound.error().format();
  std::string damaged = bytes;
  for (std::size_t i = 0; i < 8; ++i) damaged[at + damage.field + i] = static_cast<char>(damage.value >> (8 * i));
  auto refused = heap_check(damaged);
  ASSERT_FALSE(refused);
  std::string expected = std::string("Damaged HDF5 file: ") + damage.message;
  expected.replace(expected.find('@'), 1, std::to_string(at));
  EXPECT_EQ(refused.error().message(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, NamedCollections,
    ::testing::Combine(
        ::testing::Values(NamingValue{"attribute", add_label},
                          NamingValue{"compound_member_of_an_attribute", [](hid_t f) { add_record(f, 0); }},
                          NamingValue{"contiguous_dataset", [](hid_t f) { add_strings(f, "/names", H5P_DEFAULT); }},
                          NamingValue{"compact_dataset", [](hid_t f) { add_strings(f, "/names", compact_layout()); }},
                          NamingValue{"dimension_list",
                                      [](hid_t f) {
                                        const hid_t scale = H5Gcreate2(f, "/scale", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
                                        add_dimension_lists(f, scale);
                                        H5Gclose(scale);
                                      }},
                          // Of no element: its fill value alone names the collection.
                          NamingValue{"fill_value_of_an_empty_dataset",
                                      [](hid_t f) {
                                        const hid_t text = string_type();
                                        const hsize_t none = 0;
                                        const hid_t space = H5Screate_simple(1, &none, nullptr);
                                        const hid_t dcpl = fill_value_layout();
                                        H5Dclose(H5Dcreate2(f, "/names", text, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                                        H5Pclose(dcpl);
                                        H5Sclose(space);
                                        H5Tclose(text);
                                      }}),
        // "GCOL", version, 3 reserved bytes, the size (8); then object 1:
        // index (2), references (2), reserved (4), its size (8).
        ::testing::Values(CollectionDamage{"object_past_its_collection", 16 + 8, 1u << 20,
                                           "object 1 of the global heap at @ does not fit it"},
                          CollectionDamage{"collection_past_the_file", 8, std::uint64_t{1} << 40,
                                           "global heap at @ does not fit the file"}),
        ::testing::Values(H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST)),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name +
             (std::get<2>(p.param) == H5F_LIBVER_EARLIEST ? "_oldest" : "_newest");
    });

// netCDF-4 files as netCDF-C writes them by default (netCDF4-python
// included): dimension scales tied to their variables by dimension and
// reference lists, strings, groups. Each is opened without the scan, which
// a look-alike of a damaged collection among a variable's values shows;
// the collections their values name (those of the dimension lists among
// them) are checked all the same, and a damaged one is refused as the scan
// refuses it.
struct NetcdfLayout {
  const char* name;
  bool coordinates;  // a variable of each dimension's name
  bool strings;      // a string attribute and a string variable
  bool unlimited;    // the first dimension grows (chunked variables)
  bool group;        // a group with a dimension and variables of its own
  int mode;          // more of nc_create's flags
};

class NetcdfFiles : public Hdf5Files, public ::testing::WithParamInterface<NetcdfLayout> {
 protected:
  // Nothing when it was written, else netCDF-C's message.
  std::string write_netcdf(const std::string& p) const {
    const NetcdfLayout& l = GetParam();
    std::lock_guard guard(library_lock());
    int nc = 0;
    int status = nc_create(p.c_str(), NC_CLOBBER | NC_NETCDF4 | l.mode, &nc);
    if (status != NC_NOERR) return nc_strerror(status);
    auto put = [&](int s) {
      if (status == NC_NOERR) status = s;
    };
    const char* names[3] = {"x", "y", "z"};
    const std::size_t sizes[3] = {5, 4, 3};
    int dims[3] = {}, axes[3] = {}, amp = 0, raw_dim = 0, raw = 0;
    for (int i = 0; i < 3; ++i) {
      put(nc_def_dim(nc, names[i], l.unlimited && i == 0 ? NC_UNLIMITED : sizes[i], &dims[i]));
      if (!l.coordinates) continue;
      put(nc_def_var(nc, names[i], NC_DOUBLE, 1, &dims[i], &axes[i]));
      put(nc_put_att_text(nc, axes[i], "units", 1, "m"));
    }
    put(nc_def_var(nc, "amp", NC_FLOAT, 3, dims, &amp));
    const float missing = -1;
    put(nc_put_att_float(nc, amp, "missing_value", NC_FLOAT, 1, &missing));
    put(nc_put_att_text(nc, NC_GLOBAL, "title", 4, "grid"));
    const std::vector<std::uint8_t> values = values_holding_a_look_alike();
    put(nc_def_dim(nc, "bytes", values.size(), &raw_dim));
    put(nc_def_var(nc, "raw", NC_BYTE, 1, &raw_dim, &raw));  // of the classic model's types
    const char* texts[2] = {"a", "bc"};
    int labels_dim = 0, labels = 0;
    if (l.strings) {
      put(nc_put_att_string(nc, NC_GLOBAL, "labels", 2, texts));
      put(nc_def_dim(nc, "label", 2, &labels_dim));
      put(nc_def_var(nc, "labels", NC_STRING, 1, &labels_dim, &labels));
    }
    if (l.group) {
      int g = 0, own = 0, v = 0;
      put(nc_def_grp(nc, "sub", &g));
      put(nc_def_dim(g, "w", 2, &own));
      put(nc_def_var(g, "w", NC_INT, 1, &own, &v));
      put(nc_def_var(g, "amp", NC_FLOAT, 3, dims, &v));
    }
    put(nc_enddef(nc));
    std::vector<float> grid(5 * 4 * 3);
    std::iota(grid.begin(), grid.end(), 0.0f);
    const std::size_t start[3] = {}, count[3] = {5, 4, 3};
    put(nc_put_vara_float(nc, amp, start, count, grid.data()));
    const double steps[5] = {0, 1, 2, 3, 4};
    for (int i = 0; i < 3 && l.coordinates; ++i) put(nc_put_vara_double(nc, axes[i], start, count + i, steps));
    put(nc_put_var_uchar(nc, raw, values.data()));
    if (l.strings) put(nc_put_var_string(nc, labels, texts));
    const int closed = nc_close(nc);
    if (status == NC_NOERR) status = closed;
    return status == NC_NOERR ? std::string() : nc_strerror(status);
  }
};

// A file holding a look-alike of a damaged collection among its values
// (kLookAlike) passes the check, so it was not scanned; yet its first real
// collection, damaged, is refused with the scan's own text.
void expect_checked_without_scan(std::string bytes, const std::function<Result<void>(const std::string&)>& heap_check) {
  const auto look_alike = bytes.find(kLookAlike);
  ASSERT_NE(look_alike, std::string::npos);
  auto checked = heap_check(bytes);
  ASSERT_TRUE(checked) << checked.error().format();
  // Without the look-alike, the first object of the collection the values
  // name (its index (2), references (2), reserved (4), then its size)
  // declares 1 MiB.
  bytes[look_alike] = 'g';
  const auto at = bytes.find("GCOL");
  ASSERT_NE(at, std::string::npos);
  const std::uint64_t index = get(bytes, at + 16, 2);
  ASSERT_NE(index, 0u) << "an object, not free space";
  put(bytes, at + 24, 8, 1u << 20);
  auto refused = heap_check(bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Damaged HDF5 file: object " + std::to_string(index) + " of the global heap at " +
                                           std::to_string(at) + " does not fit it");
}

TEST_P(NetcdfFiles, AreNotScannedYetTheirCollectionsAreChecked) {
  const std::string p = path("grid.nc");
  const std::string failed = write_netcdf(p);
  ASSERT_EQ(failed, "");
  expect_checked_without_scan(read_bytes(p), [this](const std::string& b) { return heap_check(b); });
}

INSTANTIATE_TEST_SUITE_P(
    All, NetcdfFiles,
    ::testing::Values(NetcdfLayout{"coordinate_variables", true, false, false, false, 0},
                      NetcdfLayout{"dimensions_without_variables", false, false, false, false, 0},
                      NetcdfLayout{"strings", true, true, false, false, 0},
                      NetcdfLayout{"unlimited_dimension", true, false, true, false, 0},
                      NetcdfLayout{"groups", true, false, false, true, 0},
                      NetcdfLayout{"classic_model", true, false, false, false, NC_CLASSIC_MODEL}),
    [](const auto& p) { return std::string(p.param.name); });

// The same for files as netCDF4-python and h5py write them
// (write_with_python.py): netCDF-4 with dimensions, strings and a group;
// string attributes; dimension scales, whose dimension lists alone name a
// collection.
class PythonWrittenFiles : public Hdf5Files, public ::testing::WithParamInterface<const char*> {};

TEST_P(PythonWrittenFiles, AreNotScannedYetTheirCollectionsAreChecked) {
  const std::string script = "/usr/bin/python3 -W ignore " OXA_WRITE_WITH_PYTHON_SCRIPT " '" + path("") + "'";
  ASSERT_EQ(std::system(script.c_str()), 0) << "netCDF4-python or h5py did not write the files";
  expect_checked_without_scan(read_bytes(path(GetParam())), [this](const std::string& b) { return heap_check(b); });
}

INSTANTIATE_TEST_SUITE_P(All, PythonWrittenFiles,
                         ::testing::Values("netcdf4_python.nc", "h5py_strings.h5", "h5py_scales.h5"),
                         [](const auto& p) {
                           std::string name = p.param;
                           return name.substr(0, name.find('.'));
                         });

struct Hostile {
  const char* name;
  std::function<void(hid_t, const std::string& dir)> add;
  const char* message;
};

class HostileDatasets : public Hdf5Files, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileDatasets, AreRefusedBeforeAnythingIsRead) {
  const Hostile& h = GetParam();
  // A file outside, whose data the hostile dataset would pull in.
  {
    std::ofstream secret(path("secret.bin"), std::ios::binary);
    secret << std::string(64, 'S');
  }
  write("secret.h5");
  const auto p = write("hostile.h5", [&](hid_t f) { h.add(f, dir_.string()); });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  auto d = file->dataset("/hostile");
  Result<std::vector<double>> values = d ? d->read_f64(1u << 30) : Result<std::vector<double>>(std::unexpected(d.error()));
  ASSERT_FALSE(values);
  EXPECT_NE(values.error().message().find(h.message), std::string::npos) << values.error().format();
}

INSTANTIATE_TEST_SUITE_P(
    All, HostileDatasets,
    ::testing::Values(
        Hostile{"external_link",
                [](hid_t f, const std::string& dir) {
                  H5Lcreate_external((dir + "/secret.h5").c_str(), "/points", f, "/hostile", H5P_DEFAULT, H5P_DEFAULT);
                },
                "external links are not followed"},
        Hostile{"external_storage",
                [](hid_t f, const std::string& dir) {
                  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                  H5Pset_external(dcpl, (dir + "/secret.bin").c_str(), 0, 64);
                  const hsize_t n = 8;
                  const hid_t space = H5Screate_simple(1, &n, nullptr);
                  H5Dclose(H5Dcreate2(f, "/hostile", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  H5Sclose(space);
                  H5Pclose(dcpl);
                },
                "external storage"},
        Hostile{"virtual_dataset",
                [](hid_t f, const std::string& dir) {
                  const hsize_t n = 12;
                  const hid_t space = H5Screate_simple(1, &n, nullptr);
                  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                  H5Pset_virtual(dcpl, space, (dir + "/secret.h5").c_str(), "/flags", space);
                  H5Dclose(H5Dcreate2(f, "/hostile", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  H5Pclose(dcpl);
                  H5Sclose(space);
                },
                "virtual datasets are refused"},
        Hostile{"huge_declared_shape",
                [](hid_t f, const std::string&) {
                  const hsize_t n[2] = {1ull << 20, 1ull << 20};
                  const hsize_t chunk[2] = {64, 64};
                  const hid_t space = H5Screate_simple(2, n, nullptr);
                  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                  H5Pset_chunk(dcpl, 2, chunk);
                  H5Dclose(H5Dcreate2(f, "/hostile", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  H5Pclose(dcpl);
                  H5Sclose(space);
                },
                "too large"},
        // HDF5 allocates one stored element to convert it, whatever its size.
        Hostile{"huge_stored_element",
                [](hid_t f, const std::string&) {
                  const hid_t type = H5Tcreate(H5T_OPAQUE, 1u << 20);
                  const hsize_t n = 1;
                  const hid_t space = H5Screate_simple(1, &n, nullptr);
                  H5Dclose(H5Dcreate2(f, "/hostile", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                  H5Sclose(space);
                  H5Tclose(type);
                },
                "too large"},
        // An extendible dataset of six elements whose chunk holds 2^27.
        Hostile{"chunk_far_beyond_its_data",
                [](hid_t f, const std::string&) {
                  const hsize_t n = 6, unlimited = H5S_UNLIMITED, chunk = hsize_t{1} << 27;
                  const hid_t space = H5Screate_simple(1, &n, &unlimited);
                  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                  H5Pset_chunk(dcpl, 1, &chunk);
                  H5Dclose(H5Dcreate2(f, "/hostile", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  H5Pclose(dcpl);
                  H5Sclose(space);
                },
                "\"/hostile\" is stored in chunks of 1073741824 bytes for 48 bytes of data"},
        // A chunk of its dataset's own size opens whatever its size (here
        // 512 MiB); what it never stored is not read.
        Hostile{"whole_chunk_storing_nothing",
                [](hid_t f, const std::string&) {
                  const hsize_t n[2] = {1u << 13, 1u << 13}, chunk[2] = {1u << 13, 1u << 13};
                  const hid_t space = H5Screate_simple(2, n, nullptr);
                  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                  H5Pset_chunk(dcpl, 2, chunk);
                  H5Dclose(H5Dcreate2(f, "/hostile", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  H5Pclose(dcpl);
                  H5Sclose(space);
                },
                "declares 536870912 bytes but stores only 0"}),
    [](const auto& p) { return std::string(p.param.name); });

// Chunks a little past their data, as extendible datasets and chunks of
// rounded sizes have them, are read.
TEST_F(Hdf5Files, ChunksWithinTheirMarginAreRead) {
  struct Case {
    const char* name;
    hsize_t count, chunk;
    bool extendible;
  };
  const Case cases[] = {
      {"/small_extendible", 6, 1u << 20, true},       // 8 MiB for 48 bytes: inside the absolute margin
      {"/rounded_up", 3'000'000, 1u << 22, true},    // 32 MiB for 24 MB of data
      {"/whole", 1u << 22, 1u << 22, false},         // one chunk of 32 MiB
  };
  const auto p = write("margins.h5", [&](hid_t f) {
    for (const Case& c : cases) {
      const hsize_t unlimited = H5S_UNLIMITED;
      const hsize_t chunk = c.chunk;
      const hid_t space = H5Screate_simple(1, &c.count, c.extendible ? &unlimited : nullptr);
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(dcpl, 1, &chunk);
      H5Pset_deflate(dcpl, 1);
      std::vector<double> values(c.count);
      std::iota(values.begin(), values.end(), 0.0);
      const hid_t d = H5Dcreate2(f, c.name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
      H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      H5Dclose(d);
      H5Pclose(dcpl);
      H5Sclose(space);
    }
  });
  auto file = File::open_read_only(p);
  ASSERT_TRUE(file);
  for (const Case& c : cases) {
    auto d = file->dataset(c.name);
    ASSERT_TRUE(d) << c.name << ": " << d.error().format();
    auto values = d->read_f64(c.count);
    ASSERT_TRUE(values) << c.name << ": " << values.error().format();
    EXPECT_EQ(values->back(), static_cast<double>(c.count - 1)) << c.name;
  }
}

// A version 0 superblock may point at a driver information block, whose
// recorded size HDF5 allocates and reads.
TEST_F(Hdf5Files, DriverInformationLargerThanTheFileIsRefused) {
  const std::string bytes = read_bytes(write("whole.h5"));
  ASSERT_EQ(bytes[8], 0) << "a version 0 superblock";
  const auto with_block = [&](std::uint32_t size) {
    std::string patched = bytes;
    const std::uint64_t at = patched.size();
    for (int i = 0; i < 8; ++i) patched[24 + 3 * 8 + i] = static_cast<char>(at >> (8 * i));
    std::string block(16, '\0');
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<char>(size >> (8 * i));
    block.replace(8, 8, "NCSAmult");
    patched += block;
    patched += std::string(64, '\0');  // room for a small block's information
    return patched;
  };
  auto refused = heap_check(with_block(0xFFFFFF00u));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Damaged HDF5 file: the superblock's driver information does not fit the file");
  EXPECT_FALSE(heap_check(with_block(65))) << "one byte past the end";
  EXPECT_TRUE(heap_check(with_block(64)));
}

// A file cut short is named so before HDF5 reads it: its superblock cut off,
// or its end before the end the superblock records.
TEST_F(Hdf5Files, FilesCutShortAreRefusedByTheirSuperblock) {
  const std::string bytes = read_bytes(write("whole.h5"));
  struct Cut {
    std::size_t size;
    const char* message;
  };
  const Cut cuts[] = {
      {8, "Damaged HDF5 file: the superblock is cut off"},
      {40, "Damaged HDF5 file: the superblock is cut off"},
      {bytes.size() / 2, "Damaged HDF5 file: the file is shorter than its superblock says"},
      {bytes.size() - 1, "Damaged HDF5 file: the file is shorter than its superblock says"},
  };
  for (const Cut& c : cuts) {
    auto refused = heap_check(bytes.substr(0, c.size));
    ASSERT_FALSE(refused) << c.size;
    EXPECT_EQ(refused.error().message().rfind(c.message, 0), 0u) << c.size << ": " << refused.error().message();
  }
  EXPECT_TRUE(heap_check(bytes + std::string(100, '\0'))) << "a file may be longer than its superblock says";

  // Behind a user block the superblock's addresses count from its own start.
  {
    std::lock_guard guard(library_lock());
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_userblock(fcpl, 512);
    const hid_t f = H5Fcreate(path("user.h5").c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
    const double v[3] = {1, 2, 3};
    write_dataset(f, "/v", H5T_NATIVE_DOUBLE, {3}, v);
    H5Fclose(f);
    H5Pclose(fcpl);
  }
  const std::string user = read_bytes(path("user.h5"));
  ASSERT_EQ(user.substr(513, 3), "HDF");
  EXPECT_TRUE(heap_check(user)) << heap_check(user).error().format();
  auto cut = heap_check(user.substr(0, user.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().rfind("Damaged HDF5 file: the file is shorter than its superblock says", 0), 0u);
}

TEST_F(Hdf5Files, DamagedFilesGiveErrorsNotCrashes) {
  const auto p = write("whole.h5");
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string damaged = path("damaged.h5");
  auto read_everything = [&] {
    auto file = File::open_read_only(damaged);
    if (!file) return;
    for (const char* name : {"/points", "/ints", "/flags"}) {
      auto d = file->dataset(name);
      if (d) (void)d->read_f64(1000);
    }
  };
  for (std::size_t cut : {std::size_t{0}, std::size_t{8}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    read_everything();
  }
  for (std::size_t at = 0; at < bytes.size(); at += 13) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(~flipped[at]);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << flipped;
    read_everything();
  }
}

}  // namespace
}  // namespace oxa::helper::hdf5
