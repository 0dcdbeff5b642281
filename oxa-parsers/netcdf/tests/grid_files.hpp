#pragma once
// netCDF grid files written with the netCDF C API for the tests and the
// benchmark: dimensions, variables with values and attributes, in the
// classic or the netCDF-4 form.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxa::parsers::netcdf::fixtures {

// netCDF-C's type numbers, so that tests need not include its header.
namespace nc_type {
inline constexpr int Byte = 1, Char = 2, Short = 3, Int = 4, Float = 5, Double = 6, UByte = 7, UShort = 8,
                     UInt = 9, Int64 = 10, UInt64 = 11, String = 12;
}  // namespace nc_type

struct Attr {
  std::string name;
  int type = nc_type::Double;  // Char or String: `text`; else `numbers`
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

struct Var {
  std::string name;
  int type = nc_type::Double;
  std::vector<std::string> dims;
  std::vector<double> values;  // in the file's order (last dimension fastest); empty: not written
  std::vector<Attr> attrs;
  bool variable_length = false;  // a variable-length type of `type`
  std::vector<std::size_t> chunks = {};  // netCDF-4 chunk sizes; empty: the library's choice
  bool big_endian = false;               // netCDF-4: stored big-endian (classic files always are)
  int deflate_level = 0;                 // netCDF-4: deflated at this level; 0: not
};

enum class Form { Classic, Netcdf4 };

struct GridLayout {
  Form form = Form::Classic;
  std::vector<std::pair<std::string, std::size_t>> dims;
  std::vector<Var> vars;
  std::vector<Attr> globals;

  Var* var(const std::string& name);
};

// Writes the file; the netCDF-C error text on failure, else nothing.
std::optional<std::string> write_netcdf(const std::filesystem::path& path, const GridLayout& layout);

// A regular grid: dimensions and coordinate variables x, y, z from the
// origin and the steps, the global "title" "grid", and the data variables
// "amp" (float, missing_value -1), "count" (int, missing_value -9999) and
// "depth" (double), each (x, y, z) with value(i, j, k) = value_at(i, j, k),
// except that every seventh cell holds the variable's missing value.
GridLayout regular_grid(Form form, std::size_t nx, std::size_t ny, std::size_t nz);
// The regular grid of 3 x 2 x 2 with auxiliary longitude "lon" = 7 + 0.5 i +
// 0.125 j and latitude "lat" = 47 + 0.0625 i + 0.25 j over (x, y), or over
// (y, x) when `transposed`, named by every data variable's "coordinates";
// "lon" has the units `first_units`.
GridLayout auxiliary_grid(Form form, bool transposed, const char* first_units = "degrees_east",
                        const char* coordinates = "lon lat");
// A netCDF-4 grid as netCDF4 writes one asked for a chunk the size of its
// array: coordinates x, y, z with steps of 1, the title "one chunk", and the
// float variable "amp" (x, y, z), every value `value`, in one zlib chunk
// (deflate level `level`, no shuffle).
std::optional<std::string> write_one_chunk_grid(const std::filesystem::path& path, std::size_t nx, std::size_t ny,
                                                std::size_t nz, float value, int level = 1);
double value_at(std::size_t i, std::size_t j, std::size_t k);
bool is_hole(std::size_t i, std::size_t j, std::size_t k);

}  // namespace oxa::parsers::netcdf::fixtures
