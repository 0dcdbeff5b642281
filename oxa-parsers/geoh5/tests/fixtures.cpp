/*
 * Builds HDF5 project files on disk through the C API, so that a reader can be run against layouts
 * chosen down to the stored type. Free functions make the boolean, colour and string types; the
 * writer creates groups, attributes and datasets from them, and all of its typed writes end in
 * `dataset` or `attribute`. Identifiers that must outlive a call go through `keep`, whose list the
 * destructor releases before the file itself. Parents must be created before children: the
 * constructor makes the root groups, then come a workspace, its objects and their entries.
 */
#include "fixtures.hpp"

#include <cstring>
#include <limits>

#include "oxa/helper/hdf5.hpp"

namespace oxa::parsers::geoh5::test {

// The caller owns the returned type. H5Tenum_insert reads the member's value through the pointer
// during the call, so one variable can serve both members.
hid_t bool_type() {
  const hid_t t = H5Tenum_create(H5T_NATIVE_INT8);
  std::int8_t v = 0;
  H5Tenum_insert(t, "FALSE", &v);
  v = 1;
  H5Tenum_insert(t, "TRUE", &v);
  return t;
}

// Packs the four members without gaps in the order red, green, blue, alpha. With a 4-byte float
// they lie at 0, 4, 8 and 12 in 16 bytes, which is also the layout of a `float[4]`, so such an
// array can be written with this type as its memory type.
hid_t color_type(hid_t member_float) {
  const std::size_t size = H5Tget_size(member_float);
  const hid_t t = H5Tcreate(H5T_COMPOUND, 4 * size);
  const char* names[] = {"red", "green", "blue", "alpha"};
  for (std::size_t i = 0; i < 4; ++i) H5Tinsert(t, names[i], i * size, member_float);
  return t;
}

// `fixed_size` counts bytes, not characters, and is read only by the two fixed forms. These need
// at least 1, since HDF5 has no string of size 0; the default of 0 therefore suits the variable
// forms alone.
hid_t string_type(Text form, std::size_t fixed_size) {
  const hid_t t = H5Tcopy(H5T_C_S1);
  switch (form) {
    case Text::VariableUtf8:
      H5Tset_size(t, H5T_VARIABLE);
      H5Tset_cset(t, H5T_CSET_UTF8);
      break;
    case Text::VariableAscii: H5Tset_size(t, H5T_VARIABLE); break;
    case Text::FixedAscii:
      H5Tset_size(t, fixed_size);
      H5Tset_strpad(t, H5T_STR_NULLPAD);
      break;
    case Text::FixedUtf8Spaces:
      H5Tset_size(t, fixed_size);
      H5Tset_strpad(t, H5T_STR_SPACEPAD);
      H5Tset_cset(t, H5T_CSET_UTF8);
      break;
  }
  return t;
}

// The lock is the first member, so it is taken before any HDF5 call here and released only after
// the destructor's body has closed the file. An existing file at `path` is truncated, which lets a
// test write the same name twice.
ProjectWriter::ProjectWriter(const std::filesystem::path& path, bool checksummed)
    : guard_(helper::hdf5::library_lock()) {
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  if (checksummed) H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
  H5Pclose(access);
  const hid_t geoscience = keep(H5Gcreate2(file_, "GEOSCIENCE", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  keep(H5Gcreate2(geoscience, "Groups", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
}

// Releases in reverse order of creation, children before parents, and the file last. H5Idec_ref
// takes identifiers of every sort, so groups, types, dataspaces and property lists can share one
// list.
ProjectWriter::~ProjectWriter() {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) H5Idec_ref(*it);
  H5Fclose(file_);
}

// Passes `id` through so that a create call can be wrapped in place. A kept identifier must not be
// closed by the caller as well, since the destructor drops that reference.
hid_t ProjectWriter::keep(hid_t id) {
  open_.push_back(id);
  return id;
}

// `link` names the group and `id` fills its attribute, so the two may differ. HDF5 is not asked to
// create intermediate groups, so this relies on the constructor's "Groups".
hid_t ProjectWriter::workspace(const std::string& link, const std::string& id) {
  const hid_t g = keep(H5Gcreate2(file_, ("/GEOSCIENCE/Groups/" + link).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  text(g, "ID", id);
  return keep(H5Gcreate2(g, "Objects", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
}

hid_t ProjectWriter::object(hid_t objects, const std::string& id, const std::string& name, bool with_data) {
  const hid_t o = keep(H5Gcreate2(objects, id.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  text(o, "Name", name);
  text(o, "ID", id);
  if (with_data) keep(H5Gcreate2(o, "Data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  return o;
}

// Two compound types describe the same points: `stored` is the layout in the file, `memory` that
// of an array of three doubles. HDF5 matches members by name and converts between them. With a
// 4-byte `member` the stored offsets are 0, 4 and 8 in 12 bytes, while memory keeps 0, 8 and 16 in
// 24.
void ProjectWriter::vertices(hid_t object, const std::vector<std::array<double, 3>>& xyz, hid_t member) {
  const std::size_t m = H5Tget_size(member);
  const hid_t stored = keep(H5Tcreate(H5T_COMPOUND, 3 * m));
  H5Tinsert(stored, "x", 0, member);
  H5Tinsert(stored, "y", m, member);
  H5Tinsert(stored, "z", 2 * m, member);
  const hid_t memory = keep(H5Tcreate(H5T_COMPOUND, 24));
  H5Tinsert(memory, "x", 0, H5T_NATIVE_DOUBLE);
  H5Tinsert(memory, "y", 8, H5T_NATIVE_DOUBLE);
  H5Tinsert(memory, "z", 16, H5T_NATIVE_DOUBLE);
  dataset(object, "Vertices", stored, memory, {xyz.size()}, xyz.data());
}

// The row count is a whole division, so `entries` should hold full rows and `columns` must not be
// 0. Six entries in 2 columns make 3 rows; no entries make a dataset of 0 rows that still has its
// columns.
void ProjectWriter::cells(hid_t object, const std::vector<std::int64_t>& entries, hsize_t columns, hid_t stored) {
  dataset(object, "Cells", stored, H5T_NATIVE_INT64, {entries.size() / columns, columns}, entries.data());
}

// Needs the object's Data group, so an object made with `with_data` false cannot take entries. The
// result is a group; its values are a dataset "Data" that the caller adds, or leaves out.
hid_t ProjectWriter::entry(hid_t object, const std::string& id, const std::string& name,
                           const std::string& association) {
  const hid_t e = keep(H5Gcreate2(object, ("Data/" + id).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  text(e, "ID", id);
  text(e, "Name", name);
  text(e, "Association", association);
  return e;
}

// Empty `dims` mean a scalar, which holds one element, whereas {0} means a one-dimensional dataset
// with none.
void ProjectWriter::dataset(hid_t location, const std::string& name, hid_t stored, hid_t memory,
                            std::vector<hsize_t> dims, const void* data) {
  const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(location, name.c_str(), stored, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  // Null `data` or an extent of 0 elements leaves the dataset created but unwritten.
  if (data && H5Sget_simple_extent_npoints(space) > 0) H5Dwrite(d, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
  H5Dclose(d);
  H5Sclose(space);
}

// Unlike `dataset`, this always writes, so `data` must point to as many elements as `dims`
// describe, or to one for a scalar.
void ProjectWriter::attribute(hid_t location, const std::string& name, hid_t stored, hid_t memory, const void* data,
                              std::vector<hsize_t> dims) {
  const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t a = H5Acreate2(location, name.c_str(), stored, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, memory, data);
  H5Aclose(a);
  H5Sclose(space);
}

void ProjectWriter::text(hid_t location, const std::string& name, const std::string& value, Text form) {
  const bool fixed = form == Text::FixedAscii || form == Text::FixedUtf8Spaces;
  // An empty value gets size 1, as HDF5 refuses a fixed string of 0 bytes; the byte then written
  // is the terminator that std::string keeps after its characters.
  const hid_t t = keep(string_type(form, value.empty() ? 1 : value.size()));
  if (fixed) {
    attribute(location, name, t, t, value.data());
  } else {
    // An element of a variable-length string is a `char*` in memory, so HDF5 is given the address
    // of the pointer. The text ends at its first NUL, even if `value` goes on.
    const char* p = value.c_str();
    attribute(location, name, t, t, &p);
  }
}

// The writer is destroyed on return, so the caller gets a path to a closed, complete file.
std::filesystem::path write_sample(const std::filesystem::path& folder, bool checksummed) {
  const auto path = folder / "sample.geoh5";
  ProjectWriter w(path, checksummed);
  const hid_t objects = w.workspace("{ws}", "{ws}");
  const hid_t vlen = w.keep(string_type(Text::VariableUtf8));
  const hid_t colors = w.keep(color_type(H5T_NATIVE_FLOAT));
  const hid_t bools = w.keep(bool_type());

  // Points with values of every kind.
  const hid_t points = w.object(objects, "{obj-a-points}", "Wells");
  w.vertices(points, {{0, 0, 0}, {1, 0, -1}, {0, 1, -2}, {1, 1, -3}});
  const std::int8_t visible = 1;
  w.attribute(points, "Visible", bools, bools, &visible);
  const std::int32_t count = 7;
  w.attribute(points, "Count", H5T_STD_I32BE, H5T_NATIVE_INT32, &count);
  const double depth = 1250.5;
  w.attribute(points, "Depth", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, &depth);
  w.text(points, "Label", "north", Text::FixedAscii);
  const double pair[2] = {1, 2};
  w.attribute(points, "Pair", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, pair, {2});

  const std::int8_t i8[] = {-1, 0, 1, 2};
  w.dataset(w.entry(points, "{d-01-i8}", "i8", "Vertex"), "Data", H5T_STD_I8LE, H5T_NATIVE_INT8, {4}, i8);
  const std::uint8_t u8[] = {1, 255, 0, 7};
  w.dataset(w.entry(points, "{d-02-u8}", "u8", "Vertex"), "Data", H5T_STD_U8LE, H5T_NATIVE_UINT8, {4}, u8);
  const std::uint64_t u64[] = {std::numeric_limits<std::uint64_t>::max(), 0, 1, 2};
  w.dataset(w.entry(points, "{d-03-u64}", "u64", "Vertex"), "Data", H5T_STD_U64LE, H5T_NATIVE_UINT64, {4}, u64);
  const std::int32_t i32[] = {1, -2, 3, -4};
  w.dataset(w.entry(points, "{d-04-i32be}", "i32 big-endian", "Vertex"), "Data", H5T_STD_I32BE, H5T_NATIVE_INT32, {4}, i32);
  const float f32[] = {0.5f, 1.5f, 2.5f, 0.1f};
  w.dataset(w.entry(points, "{d-05-f32}", "f32", "Vertex"), "Data", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {4}, f32);
  const double f64[] = {-1.25, 0, 3e10, 4};
  w.dataset(w.entry(points, "{d-06-f64be}", "f64 big-endian", "Vertex"), "Data", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, {4}, f64);
  const char* strings[] = {"a", "b\xc3\xa9", "", "d"};
  w.dataset(w.entry(points, "{d-07-text}", "text", "Vertex"), "Data", vlen, vlen, {4}, strings);
  const hid_t fixed = w.keep(string_type(Text::FixedUtf8Spaces, 4));
  // Four elements of 4 bytes with no terminators: "ab", "cdef", "g" and "h", three of them filled
  // up with spaces and one using its full width.
  const char padded[] = "ab  cdefg   h   ";
  w.dataset(w.entry(points, "{d-08-fixed}", "fixed text", "Vertex"), "Data", fixed, fixed, {4}, padded);
  const std::int8_t flags[] = {1, 0, 0, 1};
  w.dataset(w.entry(points, "{d-09-bool}", "flags", "Vertex"), "Data", bools, bools, {4}, flags);
  const float rgba[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 0}};
  w.dataset(w.entry(points, "{d-10-color}", "colours", "Vertex"), "Data", colors, colors, {4}, rgba);
  w.entry(points, "{d-11-empty}", "empty", "Vertex");
  const std::int64_t rank[] = {42};
  w.dataset(w.entry(points, "{d-12-rank}", "Rank", "Object"), "Data", H5T_STD_I64LE, H5T_NATIVE_INT64, {1}, rank);
  const char* site = "quarry";
  w.dataset(w.entry(points, "{d-13-site}", "Site", "Object"), "Data", vlen, vlen, {}, &site);
  const float tint[4] = {0.25f, 0.5f, 0.75f, 1};
  w.dataset(w.entry(points, "{d-14-tint}", "Tint", "Object"), "Data", colors, colors, {}, tint);
  const std::int32_t grid[2][3] = {{5, 6, 7}, {8, 9, 10}};
  w.dataset(w.entry(points, "{d-15-grid}", "Grid", "Object"), "Data", H5T_STD_I32LE, H5T_NATIVE_INT32, {2, 3}, grid);
  const hid_t opaque = w.keep(H5Tcreate(H5T_OPAQUE, 4));
  const std::uint32_t blob = 0;
  w.dataset(w.entry(points, "{d-16-blob}", "Blob", "Object"), "Data", opaque, opaque, {}, &blob);

  // A curve: segments with vertex and cell data.
  const hid_t curve = w.object(objects, "{obj-b-curve}", "Fault");
  w.vertices(curve, {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, -5}}, H5T_IEEE_F32BE);
  w.cells(curve, {0, 1, 1, 2, 2, 3}, 2, H5T_STD_I32LE);
  const double throw_m[] = {1, 2, 3, 4};
  w.dataset(w.entry(curve, "{d-1-throw}", "throw", "Vertex"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {4}, throw_m);
  const std::int32_t segment[] = {10, 20, 30};
  w.dataset(w.entry(curve, "{d-2-segment}", "segment", "Cell"), "Data", H5T_STD_I32LE, H5T_NATIVE_INT32, {3}, segment);

  // A surface: triangles with vertex and cell data.
  const hid_t surface = w.object(objects, "{obj-c-surface}", "Horizon");
  w.vertices(surface, {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 4}});
  w.cells(surface, {0, 1, 2, 1, 3, 2}, 3, H5T_STD_U32LE);
  const float z[] = {1, 2, 3, 4};
  w.dataset(w.entry(surface, "{d-1-z}", "z", "Vertex"), "Data", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {4}, z);
  const double dip[] = {12.5, 80};
  w.dataset(w.entry(surface, "{d-2-dip}", "dip", "Cell"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2}, dip);
  const char* unit[] = {"upper", "lower"};
  w.dataset(w.entry(surface, "{d-3-unit}", "unit", "Cell"), "Data", vlen, vlen, {2}, unit);

  w.object(objects, "{obj-d-label}", "Label");
  const hid_t blocks = w.object(objects, "{obj-e-blocks}", "Blocks");
  w.vertices(blocks, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
  w.cells(blocks, {0, 1, 2, 3}, 4);
  return path;
}

}  // namespace oxa::parsers::geoh5::test
