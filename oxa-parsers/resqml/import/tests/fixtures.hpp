#pragma once
// Packages written by the tests: an HDF5 file made with the C API and an EPC
// archive made with libzip, with XML parts built from small fragments.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace oxa::parsers::resqml::test {

// Uuids of the objects the fixtures write; "…-000000000001" and so on.
std::string uuid(int n);

class Hdf5Writer {
 public:
  // `checksummed`: in HDF5's newest file format, whose metadata carries
  // checksums; otherwise in the oldest.
  explicit Hdf5Writer(const std::filesystem::path& path, bool checksummed = false);
  ~Hdf5Writer();
  Hdf5Writer(const Hdf5Writer&) = delete;
  Hdf5Writer& operator=(const Hdf5Writer&) = delete;

  void f64(const std::string& name, const std::vector<double>& values, std::vector<std::uint64_t> shape = {},
           bool blosc = false);
  void i64(const std::string& name, const std::vector<std::int64_t>& values, std::vector<std::uint64_t> shape = {});
  // Booleans as bytes 0 and 1.
  void u8(const std::string& name, const std::vector<std::uint8_t>& values, std::vector<std::uint64_t> shape = {});
  // Fixed-length strings of 8 bytes, which convert to no number.
  void text(const std::string& name, const std::vector<std::string>& values);
  // A dataset in this file that is an external link to `target` in `file`.
  void external_link(const std::string& name, const std::string& file, const std::string& target);
  // A chunked dataset declaring a huge shape with nothing stored.
  void huge(const std::string& name);
  std::int64_t id() const { return file_; }

 private:
  std::int64_t file_;
};

struct Part {
  std::string object_type;  // "obj_PointSetRepresentation", ...
  int id;                   // uuid(id)
  std::string content;      // the root element's children
  std::vector<int> related; // uuids the part's relationships name
  std::string root = {};    // the root element's name, object_type without "obj_" when empty
  std::string folder = {};  // "sub/": the part is "sub/obj_<n>.xml"
  bool opc_rels = false;    // relationships at "sub/_rels/..." instead of "_rels/sub/..."
  bool leading_slash = true;  // the part name in the content-type list starts with "/"
  bool rels = true;           // false: the part has no relationships part
  bool sealed_rels = false;   // the relationships part is there, encrypted: it cannot be opened
};

// Writes the package; parts are named "obj_<n>.xml" and their relationships
// are kept at "_rels/obj_<n>.xml.rels".
void write_epc(const std::filesystem::path& path, const std::vector<Part>& parts);

// XML fragments.
std::string citation(const std::string& title);
std::string ref(const std::string& element, int id, const std::string& type = "obj_LocalDepth3dCrs");
std::string hdf_array(const std::string& element, const std::string& path,
                      const std::string& type = "resqml2:DoubleHdf5Array", const std::string& null_value = "");
std::string constant_array(const std::string& element, const std::string& value, const std::string& count,
                           const std::string& type = "resqml2:IntegerConstantArray");
// Points from an HDF5 array of (n, 3) coordinates.
std::string coordinates(const std::string& path);
std::string geometry(int crs, const std::string& points);
std::string depth_crs(bool z_down);
std::string point_set(const std::string& title, int crs, const std::string& points);
std::string triangle_patch(int index, std::uint64_t count, int crs, const std::string& triangles_path,
                           const std::string& points);
std::string polyline_set(const std::string& title, bool closed, const std::string& counts, int crs,
                         const std::string& points);
// A 2D grid of f x s nodes on a lattice with origin (100, 200, 0), steps of
// 25 along x (fast) and 50 along y (slow), heights from `z_path`.
std::string grid2d(const std::string& title, int crs, std::uint64_t f, std::uint64_t s, const std::string& z_path);
// The same lattice with `z_values` written as given (a constant array).
std::string grid2d_with_z(const std::string& title, int crs, std::uint64_t f, std::uint64_t s,
                          const std::string& z_values);
// A 2D grid of f x s nodes of the same lattice with no heights, as the
// lattice of a seismic survey is written.
std::string grid2d_lattice(const std::string& title, int crs, std::uint64_t f, std::uint64_t s);
// A 2D grid of f x s nodes whose heights lie on a window of the lattice of
// the 2D grid `supporting`: node (j, i) is its node start + j * slow_step +
// i * fast_step, counted along its fast axis first.
std::string grid2d_window(const std::string& title, int crs, std::uint64_t f, std::uint64_t s, int supporting,
                          std::uint64_t start, std::uint64_t fast_step, std::uint64_t slow_step,
                          const std::string& z_path);
// An IJK grid of ni x nj x nk cells on a lattice with origin (0, 0, 0) and
// steps 10 (i, along x), 20 (j, along y) and 5 (k, along z); `extra` is
// added to its geometry (split coordinate lines), `after` after it (K gaps).
std::string ijk_grid(const std::string& title, int crs, std::uint64_t ni, std::uint64_t nj, std::uint64_t nk,
                     const std::string& extra = "", const std::string& after = "");
// An IJK grid with its pillars defined (a constant array of `pillars`
// values), node points from `points` and `extra` added to its geometry
// (cell flags, split coordinate lines), `after` after it (K gaps).
std::string ijk_sgrid(const std::string& title, int crs, std::uint64_t ni, std::uint64_t nj, std::uint64_t nk,
                      std::uint64_t pillars, const std::string& points, const std::string& extra = "",
                      const std::string& after = "");
std::string k_gaps(std::uint64_t count, const std::string& gap_after_layer);
// Split coordinate lines from integer arrays in the HDF5 file.
std::string split_lines(const std::string& pillars_path, const std::string& elements_path,
                        const std::string& cumulative_path);
// A sub-representation of `element` ("pillars", "cells") selecting `indices`.
std::string sub_representation(const std::string& title, int representation, const std::string& element,
                                const std::string& indices);
// Property contents; `kind` is the root ("ContinuousProperty", ...).
std::string property(const std::string& title, const std::string& element, int representation,
                     const std::string& values, int lookup = 0);
std::string lookup_table(const std::vector<std::pair<int, std::string>>& entries);

}  // namespace oxa::parsers::resqml::test
