/*
 * Writes the small HDF5 files and EPC packages that the tests read back. Hdf5Writer puts arrays
 * into a file through write_dataset, taking the HDF5 library lock in each public call, and
 * finishes the file in its destructor. The string functions return XML fragments that nest:
 * references and arrays go into a geometry, that into a patch, and the whole becomes the content
 * of a Part. write_epc then wraps each content in a root element and zips it with a manifest and
 * relationships. Numbers passed as ids tie it together, since uuid() turns the same number into
 * the same UUID everywhere.
 */
#include "fixtures.hpp"

#include <hdf5.h>
#include <zip.h>

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "oxa/helper/hdf5.hpp"

namespace oxa::parsers::resqml::test {

namespace {

// Goes into the root tag of each part, so the fragments below can use the three prefixes without
// declaring them.
constexpr const char* kNamespaces =
    "xmlns:resqml2=\"http://www.energistics.org/energyml/data/resqmlv2\" "
    "xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" schemaVersion=\"2.0\"";

// Expects the caller to hold the library lock and keeps neither the file nor the creation list,
// which the caller closes. The data must cover the product of dims, because that is how many
// elements HDF5 reads from the pointer.
void write_dataset(hid_t f, const std::string& name, hid_t type, std::vector<hsize_t> dims, const void* data,
                   hid_t dcpl = H5P_DEFAULT) {
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  // Lets a name such as /a/b be created when the group /a does not exist yet.
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t d = H5Dcreate2(f, name.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT);
  if (d < 0) throw std::runtime_error("cannot create " + name);
  // The same type describes both memory and file, so the values are stored without conversion.
  H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
  H5Dclose(d);
  H5Pclose(lcpl);
  H5Sclose(space);
}

// An empty shape means a flat list: three values give {3}, while {1, 3} is taken as it is. The
// product of a given shape is not compared with n, so the caller has to make them agree.
std::vector<hsize_t> dims_of(std::vector<std::uint64_t> shape, std::size_t n) {
  if (shape.empty()) return {n};
  return {shape.begin(), shape.end()};
}

}  // namespace

// Pads the number to the twelve digits of the last group: 10 becomes 000000000010. Any
// non-negative int fits; a negative one would put a minus sign there and no longer form a UUID.
std::string uuid(int n) { return fmt::format("6a1c2e4f-8b3d-4e5f-9a7b-{:012d}", n); }

// With checksummed set, HDF5 is held to its latest file format, whose metadata structures carry
// checksums. An existing file at the path is replaced.
Hdf5Writer::Hdf5Writer(const std::filesystem::path& path, bool checksummed) {
  std::lock_guard guard(helper::hdf5::library_lock());
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  if (checksummed) H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
  // Released before the check, so it is not left open when the constructor throws.
  H5Pclose(access);
  if (file_ < 0) throw std::runtime_error("cannot create " + path.string());
}

// The file is complete for a reader only after this close, so tests put the writer in an inner
// block and open the file after it. The lock is taken here as well, because closing is a library
// call like the others.
Hdf5Writer::~Hdf5Writer() {
  std::lock_guard guard(helper::hdf5::library_lock());
  H5Fclose(file_);
}

// Values are laid out in row-major order, the last dimension running fastest. With blosc the
// dataset is chunked and filtered, otherwise it uses the default layout.
void Hdf5Writer::f64(const std::string& name, const std::vector<double>& values, std::vector<std::uint64_t> shape,
                     bool blosc) {
  std::lock_guard guard(helper::hdf5::library_lock());
  hid_t dcpl = H5P_DEFAULT;
  const auto dims = dims_of(shape, values.size());
  if (blosc) {
    dcpl = H5Pcreate(H5P_DATASET_CREATE);
    std::vector<hsize_t> chunk = dims;
    // Filters work only on chunked data. The first dimension is cut at 1024 rows and the others
    // are kept whole: 5000 x 3 gives chunks of 1024 x 3, and 10 x 3 gives 10 x 3. The lower bound
    // of 1 covers an empty array, as a chunk dimension may not be zero.
    chunk[0] = std::max<hsize_t>(1, std::min<hsize_t>(dims[0], 1024));
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    const unsigned cd[7] = {2, 2, 8, 0, 5, 1, 0};
    // 32001 is the registered id of the Blosc filter. As the filter is mandatory, a write fails
    // when it cannot be applied instead of storing the chunk unfiltered.
    H5Pset_filter(dcpl, 32001, H5Z_FLAG_MANDATORY, 7, cd);
  }
  write_dataset(file_, name, H5T_NATIVE_DOUBLE, dims, values.data(), dcpl);
  // H5P_DEFAULT is a constant and not a list made here, so there is something to close only in the
  // blosc case.
  if (blosc) H5Pclose(dcpl);
}

void Hdf5Writer::i64(const std::string& name, const std::vector<std::int64_t>& values,
                     std::vector<std::uint64_t> shape) {
  std::lock_guard guard(helper::hdf5::library_lock());
  write_dataset(file_, name, H5T_NATIVE_INT64, dims_of(shape, values.size()), values.data());
}

void Hdf5Writer::u8(const std::string& name, const std::vector<std::uint8_t>& values,
                    std::vector<std::uint64_t> shape) {
  std::lock_guard guard(helper::hdf5::library_lock());
  write_dataset(file_, name, H5T_NATIVE_UINT8, dims_of(shape, values.size()), values.data());
}

// Writes a flat array of fixed-width strings, which no number reader can convert; the tests use it
// for arrays that open but do not read.
void Hdf5Writer::text(const std::string& name, const std::vector<std::string>& values) {
  std::lock_guard guard(helper::hdf5::library_lock());
  constexpr std::size_t kWidth = 8;
  std::string packed;
  // Each value takes exactly 8 bytes, so the buffer is 8 times the number of values: "a" is
  // followed by seven NUL bytes, and a nine-letter word loses its last letter. The min keeps the
  // unsigned subtraction from wrapping for values longer than the width.
  for (const std::string& v : values) packed += v.substr(0, kWidth) + std::string(kWidth - std::min(kWidth, v.size()), '\0');
  // The predefined string type cannot be changed, so its size is set on a copy, which has to be
  // closed afterwards.
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, kWidth);
  write_dataset(file_, name, type, {values.size()}, packed.data());
  H5Tclose(type);
}

// Stores only the file name and the path inside it. HDF5 follows the link on access, so neither
// needs to exist here, and a broken link can be written on purpose.
void Hdf5Writer::external_link(const std::string& name, const std::string& file, const std::string& target) {
  std::lock_guard guard(helper::hdf5::library_lock());
  const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  H5Lcreate_external(file.c_str(), target.c_str(), file_, name.c_str(), lcpl, H5P_DEFAULT);
  H5Pclose(lcpl);
}

// Declares an array far larger than memory without writing it: 2^32 rows of 3 doubles are 2^32 *
// 24 bytes, or 96 GiB. Chunks of a chunked dataset take space only once they are written, so the
// file stays small.
void Hdf5Writer::huge(const std::string& name) {
  std::lock_guard guard(helper::hdf5::library_lock());
  const hsize_t dims[2] = {1ull << 32, 3};
  const hsize_t chunk[2] = {1024, 3};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 2, chunk);
  const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  // Created and closed in one step, since only the declared shape matters and no data follow.
  H5Dclose(H5Dcreate2(file_, name.c_str(), H5T_NATIVE_DOUBLE, space, lcpl, dcpl, H5P_DEFAULT));
  H5Pclose(lcpl);
  H5Pclose(dcpl);
  H5Sclose(space);
}

// Writes the manifest first, then each part followed by its relationships. Parts are not checked
// against each other, so a package may refer to objects it does not hold.
void write_epc(const std::filesystem::path& path, const std::vector<Part>& parts) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("cannot create " + path.string());
  std::vector<std::string> keep;  // libzip reads the buffers when it closes
  // Room for the manifest and, for each part, its content and its relationships: 6 parts need at
  // most 13 strings. The reservation matters because growth would move the strings, and short ones
  // hold their text inside themselves, which would leave libzip with dangling pointers.
  keep.reserve(2 * parts.size() + 1);
  auto add = [&](const std::string& name, std::string content, bool sealed = false) {
    keep.push_back(std::move(content));
    // The last argument 0 leaves the buffer with the caller, so keep stays its owner and must live
    // until zip_close.
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    // With overwrite, a second entry of the same name replaces the first instead of being refused.
    const zip_int64_t at = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    // A negative index means the entry was not added, and it is tested first because the cast
    // would turn it into a huge number. A sealed entry stays listed in the archive, but opening it
    // without a password fails.
    if (sealed && (at < 0 || zip_file_set_encryption(z, static_cast<zip_uint64_t>(at), ZIP_EM_AES_256, "secret") != 0))
      throw std::runtime_error("cannot encrypt " + name);
  };
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  for (const Part& p : parts) {
    // The leading slash is written only here. The entry's name in the archive goes without it, so
    // a reader has to match /obj_20.xml with obj_20.xml.
    types += fmt::format("<Override PartName=\"{}{}obj_{}.xml\" ContentType=\"application/x-resqml+xml;version=2.0;type={}\"/>",
                         p.leading_slash ? "/" : "", p.folder, p.id, p.object_type);
  }
  types += "</Types>";
  add("[Content_Types].xml", types);
  for (const Part& p : parts) {
    // Drops the four characters of obj_: obj_PointSetRepresentation gives PointSetRepresentation.
    // A type shorter than that makes substr throw, and a part whose element is to differ from its
    // type sets root.
    const std::string root = p.root.empty() ? p.object_type.substr(4) : p.root;
    add(fmt::format("{}obj_{}.xml", p.folder, p.id),
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><resqml2:{0} {1} xsi:type=\"resqml2:{0}\" "
                    "uuid=\"{2}\">{3}</resqml2:{0}>",
                    root, kNamespaces, uuid(p.id), p.content));
    // Starts with the link to the HDF5 file, which every relationships part gets. The related
    // objects follow, with an underscore before the UUID because an XML id may not start with a
    // digit.
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"Hdf5File\" Target=\"model.h5\" Type=\"http://schemas.energistics.org/package/2012/relationships/externalResource\"/>";
    for (int r : p.related) {
      rels += fmt::format("<Relationship Id=\"_{}\" Target=\"obj_{}.xml\" "
                          "Type=\"http://schemas.energistics.org/package/2012/relationships/sourceObject\"/>",
                          uuid(r), r);
    }
    rels += "</Relationships>";
    // Leaves the part in the manifest and the archive but without relationships, which the reader
    // reports as orphaned.
    if (!p.rels) continue;
    // The two forms differ only when there is a folder: for a/ and id 7 they are
    // a/_rels/obj_7.xml.rels and _rels/a/obj_7.xml.rels.
    add(p.opc_rels ? fmt::format("{}_rels/obj_{}.xml.rels", p.folder, p.id)
                   : fmt::format("_rels/{}obj_{}.xml.rels", p.folder, p.id),
        rels, p.sealed_rels);
  }
  // libzip does its writing here, so errors in the entries' data show up only now. It must run
  // while keep is still alive.
  if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path.string());
}

// The title goes in as it is, without escaping, so a title with < or & would have to be escaped by
// the caller.
std::string citation(const std::string& title) {
  return "<eml:Citation><eml:Title>" + title +
         "</eml:Title><eml:Originator>test</eml:Originator><eml:Creation>2021-03-04T05:06:07Z</eml:Creation>"
         "</eml:Citation>";
}

// Points at an object by the UUID of its number. The object need not be in the package, which lets
// a test make a dangling reference.
std::string ref(const std::string& element, int id, const std::string& type) {
  return fmt::format("<{0}><eml:ContentType>application/x-resqml+xml;version=2.0;type={2}</eml:ContentType>"
                     "<eml:Title>ref</eml:Title><eml:UUID>{1}</eml:UUID></{0}>",
                     element, uuid(id), type);
}

// The null value, when given, comes before the values; an empty string leaves its element out. The
// proxy is always object 99, a part that write_epc does not add by itself.
std::string hdf_array(const std::string& element, const std::string& path, const std::string& type,
                      const std::string& null_value) {
  std::string null = null_value.empty() ? "" : "<resqml2:NullValue>" + null_value + "</resqml2:NullValue>";
  return fmt::format("<{0} xsi:type=\"{1}\">{3}<resqml2:Values><eml:PathInHdfFile>{2}</eml:PathInHdfFile>{4}"
                     "</resqml2:Values></{0}>",
                     element, type, path, null, ref("eml:HdfProxy", 99, "obj_EpcExternalPartReference"));
}

// Value and count are texts and are not checked, so a test can also write something that is not a
// number.
std::string constant_array(const std::string& element, const std::string& value, const std::string& count,
                           const std::string& type) {
  return fmt::format("<{0} xsi:type=\"{3}\"><resqml2:Value>{1}</resqml2:Value><resqml2:Count>{2}</resqml2:Count></{0}>",
                     element, value, count, type);
}

// The array at the path should have three coordinates to a point, such as {1, 3} for a single one.
std::string coordinates(const std::string& path) {
  return fmt::format("<resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\"><resqml2:Coordinates "
                     "xsi:type=\"eml:Hdf5Dataset\"><eml:PathInHdfFile>{}</eml:PathInHdfFile>{}</resqml2:Coordinates>"
                     "</resqml2:Points>",
                     path, ref("eml:HdfProxy", 99, "obj_EpcExternalPartReference"));
}

std::string geometry(int crs, const std::string& points) {
  return "<resqml2:Geometry xsi:type=\"resqml2:PointGeometry\">" + ref("resqml2:LocalCrs", crs) + points +
         "</resqml2:Geometry>";
}

// Offsets and rotation are zero and both units are metres, so the direction of z is the one thing
// a test can vary here.
std::string depth_crs(bool z_down) {
  return citation("crs") +
         "<resqml2:XOffset>0</resqml2:XOffset><resqml2:YOffset>0</resqml2:YOffset>"
         "<resqml2:ZOffset>0</resqml2:ZOffset><resqml2:ArealRotation uom=\"dega\">0</resqml2:ArealRotation>"
         "<resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>"
         "<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>"
         "<resqml2:VerticalCrs xsi:type=\"eml:VerticalUnknownCrs\"><eml:Unknown>x</eml:Unknown></resqml2:VerticalCrs>"
         "<resqml2:ZIncreasingDownward>" +
         std::string(z_down ? "true" : "false") +
         "</resqml2:ZIncreasingDownward><resqml2:ProjectedCrs xsi:type=\"eml:ProjectedCrsEpsgCode\">"
         "<eml:EpsgCode>23031</eml:EpsgCode></resqml2:ProjectedCrs>";
}

// One patch, whose count is fixed at 1 whatever number of points the geometry has.
std::string point_set(const std::string& title, int crs, const std::string& points) {
  return citation(title) + "<resqml2:NodePatch><resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>1</resqml2:Count>" +
         geometry(crs, points) + "</resqml2:NodePatch>";
}

// Gives a patch alone, without a citation, so several can be joined behind one title. NodeCount is
// always written as 0, and count is taken from the caller without looking at the triangles.
std::string triangle_patch(int index, std::uint64_t count, int crs, const std::string& triangles_path,
                           const std::string& points) {
  return fmt::format("<resqml2:TrianglePatch><resqml2:PatchIndex>{}</resqml2:PatchIndex><resqml2:Count>{}</resqml2:Count>"
                     "<resqml2:NodeCount>0</resqml2:NodeCount>",
                     index, count) +
         hdf_array("resqml2:Triangles", triangles_path, "resqml2:IntegerHdf5Array") + geometry(crs, points) +
         "</resqml2:TrianglePatch>";
}

// The closed flag is a constant array of count 1, whatever number of lines counts describes.
// counts is a finished XML element, so a test can choose its array type.
std::string polyline_set(const std::string& title, bool closed, const std::string& counts, int crs,
                         const std::string& points) {
  return citation(title) + "<resqml2:LinePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>" +
         constant_array("resqml2:ClosedPolylines", closed ? "true" : "false", "1", "resqml2:BooleanConstantArray") +
         counts + geometry(crs, points) + "</resqml2:LinePatch>";
}

namespace {
// The outer Offset holds the pair, the inner one the direction, which has no z part. The count is
// in steps, one less than the nodes along the axis.
std::string axis(double x, double y, const std::string& spacing, std::uint64_t count) {
  return fmt::format("<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>{}</resqml2:Coordinate1>"
                     "<resqml2:Coordinate2>{}</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>"
                     "</resqml2:Offset>",
                     x, y) +
         constant_array("resqml2:Spacing", spacing, std::to_string(count), "resqml2:DoubleConstantArray") +
         "</resqml2:Offset>";
}
}  // namespace

namespace {
// The supporting geometry gives x and y and must come before the Z values; both arrive as finished
// elements.
std::string grid2d_patch(const std::string& title, int crs, std::uint64_t f, std::uint64_t s,
                         const std::string& supporting, const std::string& z_values) {
  return citation(title) +
         fmt::format("<resqml2:Grid2dPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
                     "<resqml2:FastestAxisCount>{}</resqml2:FastestAxisCount>"
                     "<resqml2:SlowestAxisCount>{}</resqml2:SlowestAxisCount>",
                     f, s) +
         "<resqml2:Geometry xsi:type=\"resqml2:PointGeometry\">" + ref("resqml2:LocalCrs", crs) +
         "<resqml2:Points xsi:type=\"resqml2:Point3dZValueArray\">" + supporting + z_values +
         "</resqml2:Points></resqml2:Geometry></resqml2:Grid2dPatch>";
}
}  // namespace

std::string grid2d(const std::string& title, int crs, std::uint64_t f, std::uint64_t s, const std::string& z_path) {
  return grid2d_with_z(title, crs, f, s, hdf_array("resqml2:ZValues", z_path));
}

// A row of f nodes has f - 1 steps. With f = 4 and s = 3, x runs from 100 to 100 + 3 * 25 = 175
// and y from 200 to 200 + 2 * 50 = 300. Neither count may be 0, as the unsigned subtraction would
// wrap. The fast axis is written first.
std::string grid2d_with_z(const std::string& title, int crs, std::uint64_t f, std::uint64_t s,
                          const std::string& z_values) {
  return grid2d_patch(title, crs, f, s,
                      "<resqml2:SupportingGeometry xsi:type=\"resqml2:Point3dLatticeArray\">"
                      "<resqml2:Origin><resqml2:Coordinate1>100</resqml2:Coordinate1>"
                      "<resqml2:Coordinate2>200</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>"
                      "</resqml2:Origin>" +
                          axis(1, 0, "25", f - 1) + axis(0, 1, "50", s - 1) + "</resqml2:SupportingGeometry>",
                      z_values);
}

// The same origin and steps as in grid2d_with_z, but the lattice itself is the points and there
// are no Z values. Such a grid can serve as the supporting object of grid2d_window.
std::string grid2d_lattice(const std::string& title, int crs, std::uint64_t f, std::uint64_t s) {
  return citation(title) +
         fmt::format("<resqml2:Grid2dPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
                     "<resqml2:FastestAxisCount>{}</resqml2:FastestAxisCount>"
                     "<resqml2:SlowestAxisCount>{}</resqml2:SlowestAxisCount>",
                     f, s) +
         "<resqml2:Geometry xsi:type=\"resqml2:PointGeometry\">" + ref("resqml2:LocalCrs", crs) +
         "<resqml2:Points xsi:type=\"resqml2:Point3dLatticeArray\">"
         "<resqml2:Origin><resqml2:Coordinate1>100</resqml2:Coordinate1>"
         "<resqml2:Coordinate2>200</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>"
         "</resqml2:Origin>" +
         axis(1, 0, "25", f - 1) + axis(0, 1, "50", s - 1) +
         "</resqml2:Points></resqml2:Geometry></resqml2:Grid2dPatch>";
}

// Takes its nodes from another grid by index: node (i, j) is start + i * fast_step + j *
// slow_step. On a grid with 4 nodes to a row, start 5 with steps 1 and 4 and a 2 x 2 window picks
// nodes 5, 6, 9 and 10. The window is not checked against the size of the supporting grid.
std::string grid2d_window(const std::string& title, int crs, std::uint64_t f, std::uint64_t s, int supporting,
                          std::uint64_t start, std::uint64_t fast_step, std::uint64_t slow_step,
                          const std::string& z_path) {
  const auto step = [](std::uint64_t value, std::uint64_t count) {
    return fmt::format("<resqml2:Offset xsi:type=\"resqml2:IntegerConstantArray\"><resqml2:Value>{}</resqml2:Value>"
                       "<resqml2:Count>{}</resqml2:Count></resqml2:Offset>",
                       value, count);
  };
  // As above, each offset counts steps, so f and s have to be at least 1.
  return grid2d_patch(
      title, crs, f, s,
      "<resqml2:SupportingGeometry xsi:type=\"resqml2:Point3dFromRepresentationLatticeArray\">"
      "<resqml2:NodeIndicesOnSupportingRepresentation xsi:type=\"resqml2:IntegerLatticeArray\">" +
          fmt::format("<resqml2:StartValue>{}</resqml2:StartValue>", start) + step(fast_step, f - 1) +
          step(slow_step, s - 1) + "</resqml2:NodeIndicesOnSupportingRepresentation>" +
          ref("resqml2:SupportingRepresentation", supporting, "obj_Grid2dRepresentation") +
          "</resqml2:SupportingGeometry>",
      hdf_array("resqml2:ZValues", z_path));
}

// Here the sizes are cells, and n cells need n steps, so nothing is subtracted. A grid of 2 x 3 x
// 4 reaches x = 20, y = 60 and z = 20 and has 3 * 4 * 5 = 60 nodes. extra goes inside the
// geometry, for instance split lines, and after goes behind it, for instance K-gaps.
std::string ijk_grid(const std::string& title, int crs, std::uint64_t ni, std::uint64_t nj, std::uint64_t nk,
                     const std::string& extra, const std::string& after) {
  auto axis3 = [](double x, double y, double z, std::uint64_t count) {
    return fmt::format("<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>{}</resqml2:Coordinate1>"
                       "<resqml2:Coordinate2>{}</resqml2:Coordinate2><resqml2:Coordinate3>{}</resqml2:Coordinate3>"
                       "</resqml2:Offset>",
                       x, y, z) +
           constant_array("resqml2:Spacing", "1", std::to_string(count), "resqml2:DoubleConstantArray") +
           "</resqml2:Offset>";
  };
  return citation(title) +
         fmt::format("<resqml2:Ni>{}</resqml2:Ni><resqml2:Nj>{}</resqml2:Nj><resqml2:Nk>{}</resqml2:Nk>", ni, nj, nk) +
         "<resqml2:Geometry xsi:type=\"resqml2:IjkGridGeometry\">" + ref("resqml2:LocalCrs", crs) +
         "<resqml2:Points xsi:type=\"resqml2:Point3dLatticeArray\"><resqml2:Origin>"
         "<resqml2:Coordinate1>0</resqml2:Coordinate1><resqml2:Coordinate2>0</resqml2:Coordinate2>"
         "<resqml2:Coordinate3>0</resqml2:Coordinate3></resqml2:Origin>" +
         axis3(10, 0, 0, ni) + axis3(0, 20, 0, nj) + axis3(0, 0, 5, nk) +
         "</resqml2:Points><resqml2:GridIsRighthanded>true</resqml2:GridIsRighthanded>"
         "<resqml2:PillarShape>vertical</resqml2:PillarShape><resqml2:KDirection>down</resqml2:KDirection>" +
         extra + "</resqml2:Geometry>" + after;
}

// Differs from ijk_grid in taking the points from the caller and marking pillars as defined. An
// unsplit grid has (ni + 1) * (nj + 1) pillars, so 2 x 3 cells need 12; the function does not work
// this out itself.
std::string ijk_sgrid(const std::string& title, int crs, std::uint64_t ni, std::uint64_t nj, std::uint64_t nk,
                      std::uint64_t pillars, const std::string& points, const std::string& extra,
                      const std::string& after) {
  return citation(title) +
         fmt::format("<resqml2:Ni>{}</resqml2:Ni><resqml2:Nj>{}</resqml2:Nj><resqml2:Nk>{}</resqml2:Nk>", ni, nj, nk) +
         "<resqml2:Geometry xsi:type=\"resqml2:IjkGridGeometry\">" + ref("resqml2:LocalCrs", crs) + points +
         "<resqml2:GridIsRighthanded>true</resqml2:GridIsRighthanded>"
         "<resqml2:PillarShape>vertical</resqml2:PillarShape><resqml2:KDirection>down</resqml2:KDirection>" +
         constant_array("resqml2:PillarGeometryIsDefined", "true", std::to_string(pillars),
                        "resqml2:BooleanConstantArray") +
         extra + "</resqml2:Geometry>" + after;
}

// The second argument is a finished array element, which is expected to have one flag for each
// boundary between layers.
std::string k_gaps(std::uint64_t count, const std::string& gap_after_layer) {
  return fmt::format("<resqml2:KGaps><resqml2:Count>{}</resqml2:Count>{}</resqml2:KGaps>", count, gap_after_layer);
}

// Declares a single split line. The columns form a jagged array: Elements lists them one after
// another and CumulativeLength says where each line's list ends, so {2} gives the line the first
// two elements.
std::string split_lines(const std::string& pillars_path, const std::string& elements_path,
                        const std::string& cumulative_path) {
  return "<resqml2:SplitCoordinateLines><resqml2:Count>1</resqml2:Count>" +
         hdf_array("resqml2:PillarIndices", pillars_path, "resqml2:IntegerHdf5Array") +
         "<resqml2:ColumnsPerSplitCoordinateLine>" +
         hdf_array("resqml2:Elements", elements_path, "resqml2:IntegerHdf5Array") +
         hdf_array("resqml2:CumulativeLength", cumulative_path, "resqml2:IntegerHdf5Array") +
         "</resqml2:ColumnsPerSplitCoordinateLine></resqml2:SplitCoordinateLines>";
}

// element is the name of the indexable element, such as pillars or cells, and indices a finished
// array element. The reference names an IJK grid whatever object the number stands for.
std::string sub_representation(const std::string& title, int representation, const std::string& element,
                                const std::string& indices) {
  return citation(title) + ref("resqml2:SupportingRepresentation", representation, "obj_IjkGridRepresentation") +
         "<resqml2:SubRepresentationPatch><resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>1</resqml2:Count>"
         "<resqml2:ElementIndices><resqml2:IndexableElement>" +
         element + "</resqml2:IndexableElement>" + indices +
         "</resqml2:ElementIndices></resqml2:SubRepresentationPatch>";
}

// A lookup of 0 means none, so object 0 cannot serve as a table. The kind is always porosity, also
// for values that go through a lookup.
std::string property(const std::string& title, const std::string& element, int representation,
                     const std::string& values, int lookup) {
  return citation(title) + "<resqml2:Count>1</resqml2:Count><resqml2:IndexableElement>" + element +
         "</resqml2:IndexableElement>" + ref("resqml2:SupportingRepresentation", representation) +
         "<resqml2:PropertyKind xsi:type=\"resqml2:StandardPropertyKind\"><resqml2:Kind>porosity</resqml2:Kind>"
         "</resqml2:PropertyKind><resqml2:PatchOfValues><resqml2:RepresentationPatchIndex>0"
         "</resqml2:RepresentationPatchIndex>" +
         values + "</resqml2:PatchOfValues>" + (lookup ? ref("resqml2:Lookup", lookup, "obj_StringTableLookup") : "");
}

// Entries keep the order given and repeated keys are written twice. An empty list leaves only the
// citation, a table without values.
std::string lookup_table(const std::vector<std::pair<int, std::string>>& entries) {
  std::string out = citation("facies");
  for (const auto& [key, text] : entries)
    out += fmt::format("<resqml2:Value><resqml2:Key>{}</resqml2:Key><resqml2:Value>{}</resqml2:Value></resqml2:Value>",
                       key, text);
  return out;
}

}  // namespace oxa::parsers::resqml::test
