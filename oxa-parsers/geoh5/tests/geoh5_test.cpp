// geoh5 projects written by the tests: the header listing, each object kind
// read in both forms, stored values of every kind, and the files that must
// be refused or are damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>

#include "fixtures.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/geoh5/error.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/parsers/geoh5/helper.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/recording.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::geoh5 {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace fav = geometry::feature_attribute_value;
using geometry::FeatureAttributeKey;
using geometry::FeatureAttributeValue;
using geometry::FeaturePropertyKind;
using geometry::PropertyType;
using geometry::PropertyValue;
using test::ProjectWriter;
using test::Text;

// Expected attributes are compared with keys made from plain names through this shorthand.
FeatureAttributeKey key(const char* name) { return FeatureAttributeKey::from_attribute_name(name); }

// Binary mode keeps every byte as stored, which the damage tests need because they work with byte
// offsets. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces any existing content. The stream is a temporary, so it is flushed and closed at the end
// of the statement, and a reader may open the file right after the call.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test its own folder holding a freshly written sample in the older format.
class Sample : public ::testing::Test {
 protected:
  void SetUp() override { test::write_sample(dir_.path()); }
  oxa::testing::TempDir dir_;
};

// ---------------------------------------------------------------- listing

struct ListingCase {
  // Becomes the suffix of the test's name, so it must be unique in its suite and made of letters
  // and digits. The other case types here use `name` in the same way.
  const char* name;
  GeometryType requested;
  // Compared as a sequence, so the order of the listing counts as well as its members.
  std::vector<std::string> objects;
};

class Listing : public Sample, public ::testing::WithParamInterface<ListingCase> {};

// Only names are compared here; the content of an entry is checked by the tests on `Sample` below.
TEST_P(Listing, ListsTheObjectsThatFitTheRequestedKind) {
  auto entries = parse_header(dir_.path(), "sample.geoh5", GetParam().requested);
  ASSERT_TRUE(entries) << entries.error().format();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, GetParam().objects);
}

// Undefined asks for every kind that can be imported, so "Label" and "Blocks" stay out even then.
// The curve answers to both MultiLine and Profile, and a kind that no object has gives an empty
// list, not an error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Listing,
    ::testing::Values(ListingCase{"Any", GeometryType::Undefined, {"Wells", "Fault", "Horizon"}},
                      ListingCase{"PointSet", GeometryType::PointSet, {"Wells"}},
                      ListingCase{"MultiLine", GeometryType::MultiLine, {"Fault"}},
                      ListingCase{"Profile", GeometryType::Profile, {"Fault"}},
                      ListingCase{"Tin", GeometryType::Tin, {"Horizon"}},
                      ListingCase{"Voxet", GeometryType::Voxet, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Compares a complete entry, so a field added to the header must be given its expected value here
// too.
TEST_F(Sample, TheHeaderEntryOfAnObjectHoldsItsAttributesPropertiesAndIdentifier) {
  auto entries = parse_header(dir_.path(), "sample.geoh5", GeometryType::PointSet);
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  FileHeaderEntry expected;
  expected.name = "Wells";
  using K = HeaderAttributeKind;
  // Own attributes by name (the array "Pair" is no scalar), then the
  // object-level entries; big-endian and fixed-length values are read, and
  // "Blob" of unsupported type is left out.
  expected.attributes = {
      {"Count", fav::Integer{7}, K::Int},
      {"Depth", fav::Float{1250.5}, K::Float},
      {"ID", fav::String{"{obj-a-points}"}, K::String},
      {"Label", fav::String{"north"}, K::String},
      {"Name", fav::String{"Wells"}, K::String},
      {"Visible", fav::Bool{true}, K::Bool},
      {"Rank", fav::Integer{42}, K::Int},
      {"Site", fav::String{"quarry"}, K::String},
      {"Tint", fav::Color{geometry::Color{1, 0.25f, 0.5f, 0.75f}}, K::Color},
      {"Grid", fav::Integer{5}, K::Int},
  };
  using P = ParsedPropertyType;
  // Neither "colours" nor "empty" is listed: colours are offered as an object's attribute but not
  // as values per vertex, and the empty entry has no dataset. "flags" is listed as Bool, although
  // the import case for this object expects no such property.
  expected.properties = {
      {"i8", FeaturePropertyKind::Vertex, P::Int64},       {"u8", FeaturePropertyKind::Vertex, P::Int64},
      {"u64", FeaturePropertyKind::Vertex, P::Int64},      {"i32 big-endian", FeaturePropertyKind::Vertex, P::Int64},
      {"f32", FeaturePropertyKind::Vertex, P::Float32},    {"f64 big-endian", FeaturePropertyKind::Vertex, P::Float64},
      {"text", FeaturePropertyKind::Vertex, P::String},    {"fixed text", FeaturePropertyKind::Vertex, P::String},
      {"flags", FeaturePropertyKind::Vertex, P::Bool},
  };
  expected.object_path = test::kPoints;
  expected.geometry_type = GeometryType::PointSet;
  const FileHeaderEntry& got = (*entries)[0];
  // The two lists are compared on their own first, so that a mismatch prints the part that differs
  // before the whole entry is compared.
  EXPECT_EQ(got.attributes, expected.attributes);
  EXPECT_EQ(got.properties, expected.properties);
  EXPECT_EQ(got, expected);
}

// The association "Cell" in the file must come out as Primitive, and "Vertex" as Vertex, within
// one object.
TEST_F(Sample, CellDataIsListedAsPrimitiveData) {
  auto entries = parse_header(dir_.path(), "sample.geoh5", GeometryType::Tin);
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].properties,
            (std::vector<HeaderProperty>{{"z", FeaturePropertyKind::Vertex, ParsedPropertyType::Float32},
                                         {"dip", FeaturePropertyKind::Primitive, ParsedPropertyType::Float64},
                                         {"unit", FeaturePropertyKind::Primitive, ParsedPropertyType::String}}));
  EXPECT_EQ((*entries)[0].object_path, test::kSurface);
}

// ---------------------------------------------------------------- parsing

template <PropertyType K, class T>
std::vector<PropertyValue> values(std::initializer_list<T> items) {
  // Each item is first turned into the value type of `K`, then wrapped. `T` may therefore be a
  // plain type such as double while the result holds what a parsed property would.
  std::vector<PropertyValue> out;
  for (const T& v : items) out.push_back(PropertyValue::of<K>(geometry::PropertyValueType<K>(v)));
  return out;
}

// What one object of the sample must import as. `properties` is in the order expected from the
// reader, and each entry carries its kind, so vertex and cell data can be mixed.
struct ObjectCase {
  const char* name;
  std::string object;
  geometry::PartKind kind;
  std::vector<geometry::Point> vertices;
  std::vector<std::vector<std::uint64_t>> primitives;
  std::vector<kit::DecodedProperty> properties;
};

class Objects : public Sample, public ::testing::WithParamInterface<ObjectCase> {};

// The first check shows that the buffered and the upload form agree; comparing only the in-memory
// result with the literals below then covers both. The property counts are asserted equal before
// the loop, because it indexes the two lists together.
TEST_P(Objects, ImportEqualInBothFormsWithTheirValues) {
  const ObjectCase& c = GetParam();
  const Geoh5Parser reader(c.object);
  EXPECT_TRUE(kit::equal_in_both_forms(reader, dir_.path(), "sample.geoh5"));
  auto both = kit::run_both_forms(reader, dir_.path(), "sample.geoh5");
  ASSERT_TRUE(both) << both.error().format();
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  const kit::DecodedPart& part = both->from_memory.parts[0];
  EXPECT_EQ(part.kind, c.kind);
  EXPECT_EQ(part.vertices, c.vertices);
  EXPECT_EQ(part.primitives, c.primitives);
  ASSERT_EQ(part.properties.size(), c.properties.size());
  for (std::size_t i = 0; i < c.properties.size(); ++i) {
    EXPECT_EQ(part.properties[i], c.properties[i]) << c.properties[i].name;
  }
}

using P = PropertyType;
// Short names for the tables below; `C` marks values that the file associates with cells.
constexpr auto V = FeaturePropertyKind::Vertex;
constexpr auto C = FeaturePropertyKind::Primitive;

// Values are expected as converted: the largest unsigned 64-bit integer keeps its bits and becomes
// -1, big-endian numbers read like the others, and space-padded text loses its padding, so "ab"
// and two spaces give "ab". The curve has 4 values of "throw" for its vertices but 3 of "segment"
// for its cells.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Objects,
    ::testing::Values(
        ObjectCase{"PointSet",
                   test::kPoints,
                   geometry::PartKind::PointSet,
                   {{0, 0, 0}, {1, 0, -1}, {0, 1, -2}, {1, 1, -3}},
                   {},
                   {{"i8", P::Int64, V, values<P::Int64, std::int64_t>({-1, 0, 1, 2})},
                    {"u8", P::Int64, V, values<P::Int64, std::int64_t>({1, 255, 0, 7})},
                    {"u64", P::Int64, V, values<P::Int64, std::int64_t>({-1, 0, 1, 2})},
                    {"i32 big-endian", P::Int64, V, values<P::Int64, std::int64_t>({1, -2, 3, -4})},
                    {"f32", P::Float32, V, values<P::Float32, float>({0.5f, 1.5f, 2.5f, 0.1f})},
                    {"f64 big-endian", P::Float64, V, values<P::Float64, double>({-1.25, 0, 3e10, 4})},
                    {"text", P::String, V, values<P::String, std::string>({"a", "b\xc3\xa9", "", "d"})},
                    {"fixed text", P::String, V, values<P::String, std::string>({"ab", "cdef", "g", "h"})}}},
        ObjectCase{"MultiLine",
                   test::kCurve,
                   geometry::PartKind::MultiLine,
                   {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, -5}},
                   {{0, 1}, {1, 2}, {2, 3}},
                   {{"throw", P::Float64, V, values<P::Float64, double>({1, 2, 3, 4})},
                    {"segment", P::Int64, C, values<P::Int64, std::int64_t>({10, 20, 30})}}},
        ObjectCase{"Tin",
                   test::kSurface,
                   geometry::PartKind::Tin,
                   {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 4}},
                   {{0, 1, 2}, {1, 3, 2}},
                   {{"z", P::Float32, V, values<P::Float32, float>({1, 2, 3, 4})},
                    {"dip", P::Float64, C, values<P::Float64, double>({12.5, 80})},
                    {"unit", P::String, C, values<P::String, std::string>({"upper", "lower"})}}}),
    [](const auto& p) { return std::string(p.param.name); });

// The listing drops "Blob", while the import keeps its key with an empty value. That makes 11
// attributes: the ten of the header entry and this one, which comes last because object-level
// entries follow the object's own attributes in the order of their links.
TEST_F(Sample, AnObjectLevelEntryOfUnsupportedTypeTravelsWithoutValue) {
  auto both = kit::run_both_forms(Geoh5Parser(test::kPoints), dir_.path(), "sample.geoh5");
  ASSERT_TRUE(both) << both.error().format();
  const auto& attributes = both->buffered.header.attributes;
  ASSERT_EQ(attributes.size(), 11u);
  EXPECT_EQ(attributes.back(), (geometry::FeatureAttribute{key("Blob"), FeatureAttributeValue{}}));
}

// The name is held twice, as the geometry's own name and as the attribute "Name".
TEST_F(Sample, TheGeometryCarriesTheNameAndObjectAttributes) {
  auto both = kit::run_both_forms(Geoh5Parser(test::kCurve), dir_.path(), "sample.geoh5");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_EQ(both->buffered.header.name, "Fault");
  EXPECT_EQ(both->buffered.header.attributes,
            (geometry::FeatureAttributeList{{key("ID"), fav::String{"{obj-b-curve}"}}, {key("Name"), fav::String{"Fault"}}}));
}

// ---------------------------------------------------------------- errors

// A project with one object "{o}" in workspace "{w}" made by `build`.
std::filesystem::path write_project(const std::filesystem::path& folder,
                                    const std::function<void(ProjectWriter&, hid_t)>& build) {
  const auto path = folder / "p.geoh5";
  // Leaving this function closes the file and gives up the HDF5 lock. `build` must not let
  // identifiers from the writer escape, as they are released here.
  ProjectWriter w(path);
  build(w, w.workspace("{w}", "{w}"));
  return path;
}
// Path of the object that the builders below create; it must match the names used in
// `write_project` and the link "{o}".
const std::string kObject = "/GEOSCIENCE/Groups/{w}/Objects/{o}";

// Three vertices and, by default, one triangle. `cells` is cut into rows of 3, so a longer list
// adds triangles, and an entry outside 0 to 2 makes a cell that refers to no vertex.
hid_t triangle_object(ProjectWriter& w, hid_t objects, std::vector<std::int64_t> cells = {0, 1, 2}) {
  const hid_t o = w.object(objects, "{o}", "tri");
  w.vertices(o, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  w.cells(o, cells, 3);
  return o;
}

// A strip of kStrip triangles over kStrip + 2 vertices, longer than the
// blocks the reader reads in; `damage` may change its cells first.
constexpr std::int64_t kStrip = 70000;
// Vertex k lies at (k / 2, k % 2, k / 2.0), the first by whole division: vertex 5 is (2, 1, 2.5).
// Every vertex is thus distinct, and a block read out of place would show. `damage` gets the flat
// entries, where cell t occupies 3t to 3t + 2.
hid_t strip_object(ProjectWriter& w, hid_t objects, const std::function<void(std::vector<std::int64_t>&)>& damage = {}) {
  const hid_t o = w.object(objects, "{o}", "strip");
  std::vector<std::array<double, 3>> xyz;
  for (std::int64_t k = 0; k < kStrip + 2; ++k) xyz.push_back({static_cast<double>(k / 2), static_cast<double>(k % 2), 0.5 * k});
  w.vertices(o, xyz);
  std::vector<std::int64_t> cells;
  for (std::int64_t t = 0; t < kStrip; ++t) cells.insert(cells.end(), {t, t + 1, t + 2});
  if (damage) damage(cells);
  w.cells(o, cells, 3);
  return o;
}

// `build` gets the workspace's Objects group and must create "{o}" in it, since that is the object
// the test parses.
struct ErrorCase {
  const char* name;
  std::function<void(ProjectWriter&, hid_t)> build;
  std::string message;  // the start of the parse's error
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// The error of each form, with its whole chain.
std::string buffered_error(const Geoh5Parser& reader, const std::filesystem::path& root, const std::string& file) {
  // The parser is bound to one base class to pick which form's `parse_file` is called;
  // `upload_error` does the same with the other base. Success gives the text "no error", so an
  // expectation on the message fails with a readable output.
  const BufferedParser& form = reader;
  auto parsed = form.parse_file(root, file).wait();
  return parsed ? std::string("no error") : parsed.error().format();
}
std::string upload_error(const Geoh5Parser& reader, const std::filesystem::path& root, const std::string& file) {
  auto client = std::make_shared<kit::RecordingClient>();
  // Hands the upload 64 identifiers, numbered from 1.
  std::vector<std::optional<std::int64_t>> ids(64);
  std::iota(ids.begin(), ids.end(), 1);
  network::sending_geometry::HeaderContext context;
  context.name = "object";
  const UploadParser& form = reader;
  // The sink exists only inside the upload, so the parse runs in the callback and is waited for
  // there. A parse error comes back through the upload's own result.
  auto created = network::sending_geometry::upload_feature(
      client, std::move(ids), std::move(context),
      [&](network::sending_geometry::UploadSink sink) { return form.parse_file(root, file, std::move(sink)).wait(); });
  return created ? std::string("no error") : created.error().format();
}

// The message is searched for anywhere in the formatted chain, because each form may put its own
// context around the reader's error.
TEST_P(ParseErrors, FailInBothFormsWithTheirMessage) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), GetParam().build);
  const Geoh5Parser reader(kObject);
  EXPECT_THAT(buffered_error(reader, dir.path(), "p.geoh5"), ::testing::HasSubstr(GetParam().message));
  EXPECT_THAT(upload_error(reader, dir.path(), "p.geoh5"), ::testing::HasSubstr(GetParam().message));
}

// Each case damages one aspect of an otherwise readable object, so the expected message can only
// come from that aspect. Messages that name a cell, a count or a path also check that the reader
// reports the right one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrors,
    ::testing::Values(
        ErrorCase{"NoVertices", [](ProjectWriter& w, hid_t objects) { w.object(objects, "{o}", "bare"); },
                  "Could not determine geometry type for \"bare\"."},
        ErrorCase{"CellBeyondTheVertices",
                  [](ProjectWriter& w, hid_t objects) { triangle_object(w, objects, {0, 1, 2, 1, 2, 3}); },
                  "Cell index out of range: cell 1 refers to vertex 3, but the object has 3 vertices"},
        ErrorCase{"NegativeCell", [](ProjectWriter& w, hid_t objects) { triangle_object(w, objects, {0, -1, 2}); },
                  "Cell index out of range: cell 0 refers to vertex -1"},
        ErrorCase{"CellBeyondTheVerticesInALaterBlock",
                  [](ProjectWriter& w, hid_t objects) {
                    // Changes the last entry of cell 69000 to 70002. The vertices run from 0 to
                    // 70001, so this is the first index past them.
                    strip_object(w, objects, [](std::vector<std::int64_t>& c) { c[3 * 69000 + 2] = kStrip + 2; });
                  },
                  "Cell index out of range: cell 69000 refers to vertex 70002, but the object has 70002 vertices"},
        ErrorCase{"NegativeCellFirstInALaterBlock",
                  [](ProjectWriter& w, hid_t objects) {
                    strip_object(w, objects, [](std::vector<std::int64_t>& c) {
                      // Two cells are wrong, 65536 with a negative entry and 65537 with one past
                      // the end. The report must name the earlier, so checking for the two faults
                      // in separate passes must not change which cell is found first.
                      c[3 * 65536 + 1] = -5;
                      c[3 * 65537] = kStrip + 9;
                    });
                  },
                  "Cell index out of range: cell 65536 refers to vertex -5, but"},
        ErrorCase{"VerticesAsPlainArray",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = w.object(objects, "{o}", "plain");
                    // Two rows of three plain doubles hold the same numbers as two points but lack
                    // the x, y, z members; the reader stops at the number of dimensions.
                    const double xyz[2][3] = {{0, 0, 0}, {1, 1, 1}};
                    w.dataset(o, "Vertices", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2, 3}, xyz);
                  },
                  "Failed to read the shape of an HDF5 dataset: a dataset of 2 dimensions where one is expected"},
        // Six vertices declared in one chunk of 2^25: HDF5 would set aside
        // the whole chunk to read them.
        ErrorCase{"VerticesInAChunkFarBeyondThem",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = w.object(objects, "{o}", "wide");
                    const hid_t stored = w.keep(H5Tcreate(H5T_COMPOUND, 24));
                    H5Tinsert(stored, "x", 0, H5T_IEEE_F64LE);
                    H5Tinsert(stored, "y", 8, H5T_IEEE_F64LE);
                    H5Tinsert(stored, "z", 16, H5T_IEEE_F64LE);
                    // One chunk takes 2^25 elements of 24 bytes, 805306368 bytes, while six
                    // elements need 144. The unlimited maximum is needed because HDF5 refuses a
                    // chunk larger than a fixed extent. Nothing is written, so the chunk takes no
                    // space in the file.
                    const hsize_t n = 6, unlimited = H5S_UNLIMITED, chunk = hsize_t{1} << 25;
                    const hid_t space = w.keep(H5Screate_simple(1, &n, &unlimited));
                    const hid_t dcpl = w.keep(H5Pcreate(H5P_DATASET_CREATE));
                    H5Pset_chunk(dcpl, 1, &chunk);
                    w.keep(H5Dcreate2(o, "Vertices", stored, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  },
                  "is stored in chunks of 805306368 bytes for 144 bytes of data"},
        ErrorCase{"NoDataGroup",
                  [](ProjectWriter& w, hid_t objects) {
                    // A point set with vertices but no Data group is an error, not an object
                    // without properties.
                    const hid_t o = w.object(objects, "{o}", "no data", false);
                    w.vertices(o, {{0, 0, 0}});
                  },
                  "Failed to open HDF5 group \"/GEOSCIENCE/Groups/{w}/Objects/{o}/Data\""},
        ErrorCase{"EntryIdUnlikeItsLink",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = w.object(objects, "{o}", "renamed");
                    w.vertices(o, {{0, 0, 0}});
                    const hid_t e = w.entry(o, "{link}", "v", "Vertex");
                    // `entry` has already written an ID equal to the link, and an attribute cannot
                    // be created twice, so it is deleted first. The expected path ends in
                    // "{other}", which shows that the reader looks an entry up by its ID and not
                    // by the link it found.
                    H5Adelete(e, "ID");
                    w.text(e, "ID", "{other}");
                    const double v = 1;
                    w.dataset(e, "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1}, &v);
                  },
                  "Failed to open HDF5 group \"/GEOSCIENCE/Groups/{w}/Objects/{o}/Data/{other}\""},
        ErrorCase{"EmptyObjectLevelEntry",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = triangle_object(w, objects);
                    // An extent of {0} gives a dataset that exists but has no first element to
                    // take as the attribute's value.
                    w.dataset(w.entry(o, "{e}", "nothing", "Object"), "Data", H5T_STD_I32LE, H5T_NATIVE_INT32, {0},
                              nullptr);
                  },
                  "Empty attribute container."},
        ErrorCase{"VertexDataOfAnotherLength",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = triangle_object(w, objects);
                    const double v[] = {1, 2};
                    w.dataset(w.entry(o, "{e}", "short", "Vertex"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2}, v);
                  },
                  "Property value count does not match: \"short\" holds 2 values for 3 vertices"},
        // Cell data has one value per cell and never lands on the vertices.
        ErrorCase{"CellDataWithOneValuePerVertex",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = triangle_object(w, objects);
                    // Three values would fit the three vertices, but the object has a single
                    // triangle.
                    const std::int32_t v[] = {1, 2, 3};
                    w.dataset(w.entry(o, "{e}", "per cell", "Cell"), "Data", H5T_STD_I32LE, H5T_NATIVE_INT32, {3}, v);
                  },
                  "Property value count does not match: \"per cell\" holds 3 values for 1 cells"},
        ErrorCase{"TwoDimensionalProperty",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = triangle_object(w, objects);
                    // The 3 by 1 array has the right number of values for the vertices; it is
                    // refused for its shape alone.
                    const double v[3][1] = {{1}, {2}, {3}};
                    w.dataset(w.entry(o, "{e}", "column", "Vertex"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3, 1}, v);
                  },
                  "Failed to read the shape of an HDF5 dataset: a dataset of 2 dimensions where one is expected"},
        // A point set has no cells: whatever association an entry names,
        // its values belong to the vertices.
        ErrorCase{"PointSetCellDataOfAnotherLength",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = w.object(objects, "{o}", "points");
                    w.vertices(o, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
                    const double v[] = {1, 2};
                    w.dataset(w.entry(o, "{e}", "short", "Cell"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2}, v);
                  },
                  "Property value count does not match: \"short\" holds 2 values for 3 vertices"},
        ErrorCase{"ExternalLinkToAnObjectPart",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = w.object(objects, "{o}", "linked");
                    // Only the link is recorded here, and its target need not exist. The expected
                    // message shows that the reader stops at the link and does not report a file
                    // it could not open.
                    H5Lcreate_external("/etc/elsewhere.h5", "/Vertices", o, "Vertices", H5P_DEFAULT, H5P_DEFAULT);
                  },
                  "HDF5 external links are not followed"},
        ErrorCase{"VerticesInAnExternalFile",
                  [](ProjectWriter& w, hid_t objects) {
                    const hid_t o = w.object(objects, "{o}", "outside");
                    const hid_t dcpl = w.keep(H5Pcreate(H5P_DATASET_CREATE));
                    // The 240 bytes are 10 elements of 24, the full extent below, because HDF5
                    // requires the external segments to cover the whole dataset.
                    H5Pset_external(dcpl, "/etc/passwd", 0, 240);
                    const hid_t tp = w.keep(H5Tcreate(H5T_COMPOUND, 24));
                    H5Tinsert(tp, "x", 0, H5T_NATIVE_DOUBLE);
                    H5Tinsert(tp, "y", 8, H5T_NATIVE_DOUBLE);
                    H5Tinsert(tp, "z", 16, H5T_NATIVE_DOUBLE);
                    const hsize_t n = 10;
                    const hid_t space = w.keep(H5Screate_simple(1, &n, nullptr));
                    w.keep(H5Dcreate2(o, "Vertices", tp, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
                  },
                  "HDF5 datasets with external storage are refused"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each name fails for another reason: a link that leads out of the root, an absolute path, a step
// to the parent folder, no such file, and a file that is not HDF5. The listing and both forms must
// answer with the same "Invalid path: " text.
TEST(ProjectFiles, OutsideTheRootFolderOrMissingAreInvalidPaths) {
  oxa::testing::TempDir outside;
  test::write_sample(outside.path());
  oxa::testing::TempDir root;
  // The link itself lies inside the root and its target is a valid project, so only following it
  // shows that the file is outside.
  std::filesystem::create_symlink(outside.path() / "sample.geoh5", root.path() / "link.geoh5");
  write_file(root.path() / "text.geoh5", "not an HDF5 file\n");
  for (const std::string& name : {std::string("link.geoh5"), (outside.path() / "sample.geoh5").string(),
                                 std::string("../sample.geoh5"), std::string("missing.geoh5"), std::string("text.geoh5")}) {
    auto header = parse_header(root.path(), name, GeometryType::Undefined);
    ASSERT_FALSE(header) << name;
    // A result of 0 from `rfind` with start 0 means that the message begins with the prefix.
    EXPECT_EQ(header.error().message().rfind("Invalid path: ", 0), 0u) << header.error().message();
    EXPECT_THAT(buffered_error(Geoh5Parser(test::kPoints), root.path(), name), ::testing::StartsWith("Invalid path: "));
    EXPECT_THAT(upload_error(Geoh5Parser(test::kPoints), root.path(), name), ::testing::HasSubstr("Invalid path: "));
  }
}

// One external link makes the whole listing fail; it is not passed over like an object that does
// not fit. The message carries the full path of the link.
TEST(ProjectFiles, AnExternalLinkAmongTheObjectsIsRefused) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter&, hid_t objects) {
    H5Lcreate_external("/etc/elsewhere.h5", "/object", objects, "{far}", H5P_DEFAULT, H5P_DEFAULT);
  });
  auto header = parse_header(dir.path(), "p.geoh5", GeometryType::Undefined);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "HDF5 external links are not followed: /GEOSCIENCE/Groups/{w}/Objects/{far}");
}

// The same file is listed twice. As Tin, neither object fits, so the absent Data groups go
// unnoticed and the list is empty; as PointSet, "{o}" fits and its absent group becomes an error.
TEST(ProjectFiles, ObjectsThatDoNotFitAreSkippedBeforeTheirDataIsRead) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    const hid_t o = w.object(objects, "{o}", "points without data", false);
    w.vertices(o, {{0, 0, 0}});
    w.object(objects, "{p}", "no vertices", false);
  });
  auto tins = parse_header(dir.path(), "p.geoh5", GeometryType::Tin);
  ASSERT_TRUE(tins) << tins.error().format();
  EXPECT_TRUE(tins->empty());
  EXPECT_FALSE(parse_header(dir.path(), "p.geoh5", GeometryType::PointSet)) << "a fitting object needs its Data group";
}

TEST(ProjectFiles, AnEmptyPointSetAndAnEmptySurfaceImport) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    // No vertices and an entry with no values agree in length, so this is a valid point set.
    const hid_t o = w.object(objects, "{o}", "nothing yet");
    w.vertices(o, {});
    w.dataset(w.entry(o, "{e}", "v", "Vertex"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {0}, nullptr);
    const hid_t s = w.object(objects, "{s}", "no triangles");
    w.vertices(s, {{0, 0, 0}});
    // A Cells dataset of 0 rows still has 3 columns, which is what makes this object a surface and
    // not a point set.
    w.cells(s, {}, 3);
  });
  // Each import must still yield one part, though it has no primitives.
  for (const std::string& object : {kObject, std::string("/GEOSCIENCE/Groups/{w}/Objects/{s}")}) {
    auto both = kit::run_both_forms(Geoh5Parser(object), dir.path(), "p.geoh5");
    ASSERT_TRUE(both) << both.error().format();
    ASSERT_EQ(both->from_memory.parts.size(), 1u);
    EXPECT_TRUE(both->from_memory.parts[0].primitives.empty());
    EXPECT_TRUE(kit::equal_in_both_forms(Geoh5Parser(object), dir.path(), "p.geoh5"));
  }
}

// Vertices, cells and values longer than a block arrive whole and in order,
// the values widened from their stored types.
TEST(ProjectFiles, LongMeshesAndTheirValuesAreReadInBlocks) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    const hid_t o = strip_object(w, objects);
    std::vector<float> depth(kStrip + 2);
    // Multiples of 0.25 up to 17500.25 are exact in a float, so the check further down can compare
    // for equality.
    for (std::size_t k = 0; k < depth.size(); ++k) depth[k] = 0.25f * static_cast<float>(k);
    w.dataset(w.entry(o, "{d}", "depth", "Vertex"), "Data", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {depth.size()}, depth.data());
    std::vector<std::uint16_t> zone(kStrip);
    // The values run from 60000 to 64999. They fit 16 unsigned bits but exceed the signed range,
    // so a widening that took them as signed would give negative numbers.
    for (std::size_t k = 0; k < zone.size(); ++k) zone[k] = static_cast<std::uint16_t>(60000 + k % 5000);
    w.dataset(w.entry(o, "{z}", "zone", "Cell"), "Data", H5T_STD_U16LE, H5T_NATIVE_UINT16, {zone.size()}, zone.data());
  });
  auto both = kit::run_both_forms(Geoh5Parser(kObject), dir.path(), "p.geoh5");
  ASSERT_TRUE(both) << both.error().format();
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  const auto& part = both->from_memory.parts[0];
  ASSERT_EQ(part.vertices.size(), static_cast<std::size_t>(kStrip + 2));
  ASSERT_EQ(part.primitives.size(), static_cast<std::size_t>(kStrip));
  ASSERT_EQ(part.properties.size(), 2u);
  ASSERT_EQ(part.properties[0].values.size(), part.vertices.size());
  ASSERT_EQ(part.properties[1].values.size(), part.primitives.size());
  // Samples the first index, the two on either side of 2^16, and 69999, which is the last cell.
  // All of them are valid for vertices, cells and both properties.
  for (const std::uint64_t k : {0u, 65535u, 65536u, 69999u}) {
    const double d = static_cast<double>(k);
    EXPECT_EQ(part.vertices[k], (geometry::Point{static_cast<double>(k / 2), static_cast<double>(k % 2), 0.5 * d})) << k;
    EXPECT_EQ(part.primitives[k], (std::vector<std::uint64_t>{k, k + 1, k + 2})) << k;
    EXPECT_EQ(part.properties[0].values[k], PropertyValue::of<PropertyType::Float32>(std::optional<float>(0.25f * static_cast<float>(k))))
        << k;
    EXPECT_EQ(part.properties[1].values[k],
              PropertyValue::of<PropertyType::Int64>(std::optional<std::int64_t>(60000 + static_cast<std::int64_t>(k % 5000))))
        << k;
  }
  // Vertex 70001, the last one: 70001 / 2 is 35000, the remainder is 1 and half of it is 35000.5.
  // The loop above does not reach it, since there are two more vertices than cells.
  EXPECT_EQ(part.vertices.back(), (geometry::Point{35000, 1, 35000.5}));
  EXPECT_TRUE(kit::equal_in_both_forms(Geoh5Parser(kObject), dir.path(), "p.geoh5"));
}

// Cells of every integer width are read as signed 64-bit integers, in
// blocks long enough for whole vector steps and a rest: each reads whole,
// and an entry past the vertices (its largest value, or a negative one) is
// refused with the value as stored, early or in the rest.
struct CellTypeCase {
  const char* name;
  // The type in the file; `cells` always passes 64-bit integers, and HDF5 converts them on
  // writing. `refused` must therefore be representable in this type, or another value would be
  // stored.
  hid_t stored;
  std::int64_t refused;  // an entry no vertex has
};

class CellTypes : public ::testing::TestWithParam<CellTypeCase> {};

TEST_P(CellTypes, ReadAsTheirValuesAndRefusePastTheVertices) {
  // 41 triangles make 123 entries, an odd number, so reading in steps of any even width leaves a
  // rest. The largest index is 42, which still fits a signed byte.
  constexpr std::int64_t kTriangles = 41, kVertices = kTriangles + 2;
  // Returns a builder for `write_project`; with an index given, that one flat entry is replaced by
  // the refused value.
  auto strip = [&](std::optional<std::size_t> damaged) {
    return [this, damaged](ProjectWriter& w, hid_t objects) {
      const hid_t o = w.object(objects, "{o}", "strip");
      std::vector<std::array<double, 3>> xyz;
      for (std::int64_t k = 0; k < kVertices; ++k) xyz.push_back({static_cast<double>(k), 0, 0});
      w.vertices(o, xyz);
      std::vector<std::int64_t> cells;
      // The second and third corner are swapped against ascending order, so a reader that sorted
      // or reordered a cell would be noticed.
      for (std::int64_t t = 0; t < kTriangles; ++t) cells.insert(cells.end(), {t, t + 2, t + 1});
      if (damaged) cells[*damaged] = GetParam().refused;
      w.cells(o, cells, 3, GetParam().stored);
    };
  };
  {
    oxa::testing::TempDir dir;
    write_project(dir.path(), strip(std::nullopt));
    auto both = kit::run_both_forms(Geoh5Parser(kObject), dir.path(), "p.geoh5");
    ASSERT_TRUE(both) << both.error().format();
    ASSERT_EQ(both->from_memory.parts.size(), 1u);
    const auto& primitives = both->from_memory.parts[0].primitives;
    ASSERT_EQ(primitives.size(), static_cast<std::size_t>(kTriangles));
    for (std::uint64_t t = 0; t < kTriangles; ++t) EXPECT_EQ(primitives[t], (std::vector<std::uint64_t>{t, t + 2, t + 1}));
    EXPECT_TRUE(kit::equal_in_both_forms(Geoh5Parser(kObject), dir.path(), "p.geoh5"));
  }
  // Entry 4 belongs to cell 1 and lies near the start; entry 122 is the last corner of cell 40,
  // the final one. Dividing the index by 3 gives the cell that the message must name.
  for (const std::size_t at : {std::size_t{4}, std::size_t{3 * kTriangles - 1}}) {
    oxa::testing::TempDir dir;
    write_project(dir.path(), strip(at));
    const std::string message = "Cell index out of range: cell " + std::to_string(at / 3) + " refers to vertex " +
                                std::to_string(GetParam().refused) + ", but the object has " +
                                std::to_string(kVertices) + " vertices";
    const Geoh5Parser reader(kObject);
    EXPECT_THAT(buffered_error(reader, dir.path(), "p.geoh5"), ::testing::HasSubstr(message)) << at;
    EXPECT_THAT(upload_error(reader, dir.path(), "p.geoh5"), ::testing::HasSubstr(message)) << at;
  }
}

// Most entries are extremes of their type, where a wrong sign or byte order gives another number:
// 255 read as a signed byte would be reported as -1, and 2147483648 as a negative 32-bit value. 43
// is the first index past the 43 vertices. U64 stops at the signed maximum, because the entries
// are passed as signed 64-bit integers.
INSTANTIATE_TEST_SUITE_P(
    Widths, CellTypes,
    ::testing::Values(CellTypeCase{"I8", H5T_STD_I8LE, -128}, CellTypeCase{"U8", H5T_STD_U8LE, 255},
                      CellTypeCase{"I16BigEndian", H5T_STD_I16BE, -1}, CellTypeCase{"U16", H5T_STD_U16LE, 65535},
                      CellTypeCase{"I32", H5T_STD_I32LE, std::numeric_limits<std::int32_t>::min()},
                      CellTypeCase{"I32Past", H5T_STD_I32LE, 43},
                      CellTypeCase{"U32", H5T_STD_U32LE, std::numeric_limits<std::uint32_t>::max()},
                      CellTypeCase{"U32BigEndian", H5T_STD_U32BE, 2147483648},
                      CellTypeCase{"I64", H5T_STD_I64LE, std::numeric_limits<std::int64_t>::min()},
                      CellTypeCase{"U64", H5T_STD_U64LE, std::numeric_limits<std::int64_t>::max()}),
    [](const auto& p) { return std::string(p.param.name); });

// Integer values of every width, longer than a vector step, widened to
// signed 64 bits (unsigned 64-bit ones keep their bits).
struct IntegerValueCase {
  const char* name;
  std::function<void(ProjectWriter&, hid_t, std::size_t)> write;  // writes n values into entry group "e"
  std::function<std::int64_t(std::size_t)> expected;                // of value k
};

// Builds a case whose written and expected values come from the same function, so they cannot
// drift apart. `T` must be the C++ type that `memory` describes, as the vector's bytes are handed
// to HDF5 under that type.
template <class T>
IntegerValueCase integers(const char* name, hid_t stored, hid_t memory) {
  // The extremes first and last, a ramp between.
  auto value = [](std::size_t k, std::size_t n) -> T {
    if (k == 0) return std::numeric_limits<T>::min();
    if (k + 1 == n) return std::numeric_limits<T>::max();
    // The ramp wraps in the 8-bit types: k = 19 gives 133, which is -123 in a signed byte and
    // stays 133 in an unsigned one. Written and expected values wrap alike.
    return static_cast<T>(k * 7);
  };
  return IntegerValueCase{
      name,
      [=](ProjectWriter& w, hid_t e, std::size_t n) {
        std::vector<T> v(n);
        for (std::size_t k = 0; k < n; ++k) v[k] = value(k, n);
        w.dataset(e, "Data", stored, memory, {n}, v.data());
      },
      [=](std::size_t k) {
        // The 37 must equal `kCount` in the test below, because it decides which index holds the
        // maximum. With another count the last value would be expected in the wrong place.
        const T v = value(k, 37);
        // The unsigned 64-bit maximum has no signed counterpart, so its bits are kept and -1 is
        // expected. The narrower types all fit and are converted by value.
        if constexpr (std::is_same_v<T, std::uint64_t>) return std::bit_cast<std::int64_t>(v);
        else return static_cast<std::int64_t>(v);
      }};
}

class IntegerValues : public ::testing::TestWithParam<IntegerValueCase> {};

TEST_P(IntegerValues, AreWidenedFromTheirStoredType) {
  constexpr std::size_t kCount = 37;
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    const hid_t o = w.object(objects, "{o}", "points");
    // All points lie at the origin; only their number matters, since it must equal the number of
    // values.
    std::vector<std::array<double, 3>> xyz(kCount);
    w.vertices(o, xyz);
    GetParam().write(w, w.entry(o, "{e}", "e", "Vertex"), kCount);
  });
  auto both = kit::run_both_forms(Geoh5Parser(kObject), dir.path(), "p.geoh5");
  ASSERT_TRUE(both) << both.error().format();
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  ASSERT_EQ(both->from_memory.parts[0].properties.size(), 1u);
  const auto& got = both->from_memory.parts[0].properties[0].values;
  ASSERT_EQ(got.size(), kCount);
  for (std::size_t k = 0; k < kCount; ++k)
    EXPECT_EQ(got[k], PropertyValue::of<PropertyType::Int64>(std::optional<std::int64_t>(GetParam().expected(k)))) << k;
  EXPECT_TRUE(kit::equal_in_both_forms(Geoh5Parser(kObject), dir.path(), "p.geoh5"));
}

// Covers each width signed and unsigned, with two of them stored big-endian, so that swapping
// bytes and widening are also tested together.
INSTANTIATE_TEST_SUITE_P(
    Widths, IntegerValues,
    ::testing::Values(integers<std::int8_t>("I8", H5T_STD_I8LE, H5T_NATIVE_INT8),
                      integers<std::uint8_t>("U8", H5T_STD_U8LE, H5T_NATIVE_UINT8),
                      integers<std::int16_t>("I16", H5T_STD_I16LE, H5T_NATIVE_INT16),
                      integers<std::uint16_t>("U16BigEndian", H5T_STD_U16BE, H5T_NATIVE_UINT16),
                      integers<std::int32_t>("I32", H5T_STD_I32LE, H5T_NATIVE_INT32),
                      integers<std::uint32_t>("U32", H5T_STD_U32LE, H5T_NATIVE_UINT32),
                      integers<std::int64_t>("I64BigEndian", H5T_STD_I64BE, H5T_NATIVE_INT64),
                      integers<std::uint64_t>("U64", H5T_STD_U64LE, H5T_NATIVE_UINT64)),
    [](const auto& p) { return std::string(p.param.name); });

// The part exists before the vertices are read: a failed read leaves the
// started geometry with its empty part, whatever kind the object has.
TEST(ProjectFiles, ThePartIsCreatedBeforeTheVerticesAreRead) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    // Plain two-dimensional vertices are what makes the read fail. The kind of an object can still
    // be told, as it depends on whether Vertices exists and on the shape of Cells.
    const double xyz[2][3] = {{0, 0, 0}, {1, 1, 1}};
    const hid_t p = w.object(objects, "{o}", "points");
    w.dataset(p, "Vertices", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2, 3}, xyz);
    const hid_t s = w.object(objects, "{s}", "surface");
    w.dataset(s, "Vertices", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2, 3}, xyz);
    // A single row of 3 columns makes this object a surface; its corners are never reached, since
    // the vertices fail first.
    w.cells(s, {0, 1, 1}, 3);
  });
  const std::pair<std::string, geometry::PartKind> objects[] = {
      {kObject, geometry::PartKind::PointSet},
      {"/GEOSCIENCE/Groups/{w}/Objects/{s}", geometry::PartKind::Tin}};
  for (const auto& [object, kind] : objects) {
    // The sink is held here and passed to `parse` directly, so what it had collected can still be
    // taken after the failure. The wrappers used elsewhere would return only the error.
    BufferedGeometrySink sink;
    auto parsed = Geoh5Parser(object).parse(dir.path(), "p.geoh5", sink);
    ASSERT_FALSE(parsed) << object;
    EXPECT_THAT(parsed.error().message(), ::testing::HasSubstr("dimensions where one is expected"));
    auto geometry = std::move(sink).take();
    ASSERT_TRUE(geometry) << geometry.error().format();
    ASSERT_EQ(geometry->parts.size(), 1u) << object;
    EXPECT_EQ(geometry->parts[0].kind, kind);
  }
}

// Neither "Cell" nor "Face" has a meaning for an object without cells, so both must import as
// vertex values, three for three vertices.
TEST(ProjectFiles, PointSetDataOfAnyAssociationHoldsOneValuePerVertex) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    const hid_t o = w.object(objects, "{o}", "points");
    w.vertices(o, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    const double v[] = {1, 2, 3};
    w.dataset(w.entry(o, "{c}", "per cell", "Cell"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3}, v);
    w.dataset(w.entry(o, "{f}", "per face", "Face"), "Data", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3}, v);
  });
  const Geoh5Parser reader(kObject);
  EXPECT_TRUE(kit::equal_in_both_forms(reader, dir.path(), "p.geoh5"));
  auto both = kit::run_both_forms(reader, dir.path(), "p.geoh5");
  ASSERT_TRUE(both) << both.error().format();
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  const auto expected = values<P::Float64, double>({1, 2, 3});
  const std::vector<kit::DecodedProperty> properties{{"per cell", P::Float64, V, expected},
                                                     {"per face", P::Float64, V, expected}};
  ASSERT_EQ(both->from_memory.parts[0].properties.size(), properties.size());
  for (std::size_t i = 0; i < properties.size(); ++i)
    EXPECT_EQ(both->from_memory.parts[0].properties[i], properties[i]) << properties[i].name;
  // The listing offers them as the import stores them.
  auto entries = parse_header(dir.path(), "p.geoh5", GeometryType::PointSet);
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].properties,
            (std::vector<HeaderProperty>{{"per cell", FeaturePropertyKind::Vertex, ParsedPropertyType::Float64},
                                         {"per face", FeaturePropertyKind::Vertex, ParsedPropertyType::Float64}}));
}

TEST(ProjectFiles, NamesInEveryStringFormAreReadAndArraysAreNoNames) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    int n = 0;
    for (Text form : {Text::VariableAscii, Text::FixedAscii, Text::FixedUtf8Spaces}) {
      // The counter rises after the link is named, so object "{o0}" gets "name 1" and so on up to
      // "{o2}" with "name 3".
      const hid_t o = w.object(objects, "{o" + std::to_string(n++) + "}", "placeholder");
      // `object` has already written the name in the variable UTF-8 form; the attribute must go
      // before one of the same name can be created in another form.
      H5Adelete(o, "Name");
      w.text(o, "Name", "name " + std::to_string(n), form);
      w.vertices(o, {{0, 0, 0}});
    }
  });
  auto entries = parse_header(dir.path(), "p.geoh5", GeometryType::PointSet);
  ASSERT_TRUE(entries) << entries.error().format();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name 1", "name 2", "name 3"}));

  // Writes the same file name again, which replaces the first project; `entries` was read in full
  // before.
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    const hid_t o = w.object(objects, "{o}", "placeholder");
    H5Adelete(o, "Name");
    const hid_t tp = w.keep(test::string_type(Text::VariableUtf8));
    const char* name = "in an array";
    // The extent {1} makes an array of one string. It is refused even though it holds a single
    // usable name.
    w.attribute(o, "Name", tp, tp, &name, {1});
    w.vertices(o, {{0, 0, 0}});
  });
  auto refused = parse_header(dir.path(), "p.geoh5", GeometryType::PointSet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to read HDF5 attributes: \"Name\" is not a scalar");
}

// The selected object comes from `subfeature_id`. Without one the factory gives an error, so no
// parser without an object comes out of it.
TEST(Factory, NeedsAnObject) {
  EXPECT_EQ(Geoh5Parser::from_options(FileParsingOptions{}).error().message(),
            "No object selected for parsing of Geoh5 archive.");
  FileParsingOptions o;
  o.subfeature_id = test::kCurve;
  EXPECT_EQ(Geoh5Parser::from_options(o)->object_path(), test::kCurve);
}

// ---------------------------------------------------------------- values

struct ValueCase {
  const char* name;
  std::function<void(ProjectWriter&, hid_t)> write;  // writes attribute "a" on the group
  // Three outcomes are told apart: a value, nothing for a kind of attribute that is passed over,
  // and an error, which fails the test in every case.
  std::optional<FeatureAttributeValue> expected;     // nothing: skipped without error
};

class AttributeValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(AttributeValues, DecodeByClassSizeSignAndCharacterSet) {
  oxa::testing::TempDir dir;
  {
    // The inner block ends the writer before the file is opened for reading, which closes the file
    // and releases the lock. The attribute sits on a group of its own, away from the project
    // groups the writer always creates.
    ProjectWriter w(dir.path() / "v.h5");
    const hid_t g = w.keep(H5Gcreate2(w.file(), "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    GetParam().write(w, g);
  }
  auto file = helper::hdf5::File::open_read_only((dir.path() / "v.h5").string());
  ASSERT_TRUE(file);
  auto group = file->group("g");
  ASSERT_TRUE(group);
  auto pair = read_attribute_value(*group, "a");
  ASSERT_TRUE(pair) << pair.error().format();
  // The read must succeed and hold no pair; an unsupported type is not an error at this level.
  if (!GetParam().expected) {
    EXPECT_FALSE(*pair);
    return;
  }
  ASSERT_TRUE(*pair);
  EXPECT_EQ((*pair)->first, key("a"));
  EXPECT_EQ((*pair)->second, *GetParam().expected);
}

template <class T>
std::function<void(ProjectWriter&, hid_t)> number(hid_t stored, hid_t memory, T value) {
  // `value` is captured by copy, so its address stays valid when the case runs, long after
  // `number` has returned. `T` must match `memory`.
  return [=](ProjectWriter& w, hid_t g) { w.attribute(g, "a", stored, memory, &value); };
}
std::function<void(ProjectWriter&, hid_t)> text(std::string value, Text form) {
  // Keeps its own copy of the string with its full length, which lets the "NulInside" case carry a
  // NUL within the text.
  return [=](ProjectWriter& w, hid_t g) { w.text(g, "a", value, form); };
}

// An attribute is decoded by what its stored type is: integers become Integer and floats a double,
// whatever their width or byte order, except the 16-bit float. Enumerations need the FALSE and
// TRUE members, and a colour needs float members; a value outside these is skipped.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AttributeValues,
    ::testing::Values(
        ValueCase{"U8", number<std::uint8_t>(H5T_STD_U8LE, H5T_NATIVE_UINT8, 255), fav::Integer{255}},
        ValueCase{"U16BigEndian", number<std::uint16_t>(H5T_STD_U16BE, H5T_NATIVE_UINT16, 65535), fav::Integer{65535}},
        ValueCase{"U64AllBits",
                  number<std::uint64_t>(H5T_STD_U64LE, H5T_NATIVE_UINT64, std::numeric_limits<std::uint64_t>::max()),
                  fav::Integer{-1}},
        ValueCase{"U64BigEndian",
                  number<std::uint64_t>(H5T_STD_U64BE, H5T_NATIVE_UINT64, std::numeric_limits<std::uint64_t>::max()),
                  fav::Integer{-1}},
        ValueCase{"I8", number<std::int8_t>(H5T_STD_I8LE, H5T_NATIVE_INT8, -1), fav::Integer{-1}},
        ValueCase{"I64BigEndian", number<std::int64_t>(H5T_STD_I64BE, H5T_NATIVE_INT64, -1234567890123),
                  fav::Integer{-1234567890123}},
        ValueCase{"F32", number<float>(H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, 0.1f), fav::Float{static_cast<double>(0.1f)}},
        ValueCase{"F64BigEndian", number<double>(H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, -2.5), fav::Float{-2.5}},
        // IEEE binary16: a sign bit, 5 exponent bits biased by 15, 10 mantissa bits.
        ValueCase{"HalfFloat",
                  [](ProjectWriter& w, hid_t g) {
                    const hid_t tp = w.keep(H5Tcopy(H5T_IEEE_F32LE));
                    // The bit fields are narrowed first, then the precision, then the size. HDF5
                    // refuses a precision or size that would no longer hold the fields, so the
                    // steps cannot be turned round.
                    H5Tset_fields(tp, 15, 10, 5, 0, 10);
                    H5Tset_precision(tp, 16);
                    H5Tset_ebias(tp, 15);
                    H5Tset_size(tp, 2);
                    ASSERT_EQ(H5Tget_class(tp), H5T_FLOAT);
                    ASSERT_EQ(H5Tget_size(tp), 2u);
                    // The exponent bits are 01111, which is 15; less the bias of 15 that leaves 0,
                    // and with an empty mantissa the value is 1.0.
                    const std::uint16_t one = 0x3C00;
                    float as_float = 0;
                    // H5Tconvert works in place, so the buffer must be as large as the wider type.
                    // The 2 bytes go to the front of a 4-byte float, which then holds the
                    // converted number.
                    std::memcpy(&as_float, &one, sizeof one);
                    ASSERT_GE(H5Tconvert(tp, H5T_NATIVE_FLOAT, 1, &as_float, nullptr, H5P_DEFAULT), 0);
                    ASSERT_EQ(as_float, 1.0f) << "the bits are 1.0 in 16 bits";
                    w.attribute(g, "a", tp, tp, &one);
                  },
                  std::nullopt},
        ValueCase{"Bool",
                  [](ProjectWriter& w, hid_t g) {
                    const hid_t tp = w.keep(test::bool_type());
                    const std::int8_t v = 1;
                    w.attribute(g, "a", tp, tp, &v);
                  },
                  fav::Bool{true}},
        ValueCase{"OtherEnumeration",
                  [](ProjectWriter& w, hid_t g) {
                    // Has the same base type and values as the boolean type and differs only in
                    // its labels, so it must not be taken for one.
                    const hid_t tp = w.keep(H5Tenum_create(H5T_NATIVE_INT8));
                    std::int8_t v = 0;
                    H5Tenum_insert(tp, "NO", &v);
                    v = 1;
                    H5Tenum_insert(tp, "YES", &v);
                    w.attribute(g, "a", tp, tp, &v);
                  },
                  std::nullopt},
        ValueCase{"VariableUtf8", text("abc", Text::VariableUtf8), fav::String{"abc"}},
        ValueCase{"VariableAscii", text("abc", Text::VariableAscii), fav::String{"abc"}},
        ValueCase{"NulInside", text(std::string("ab\0c", 4), Text::VariableUtf8), fav::String{"ab"}},
        ValueCase{"FixedAscii", text("abc", Text::FixedAscii), fav::String{"abc"}},
        ValueCase{"FixedUtf8SpacePadded",
                  [](ProjectWriter& w, hid_t g) {
                    const hid_t tp = w.keep(test::string_type(Text::FixedUtf8Spaces, 6));
                    // The 6 bytes are one letter, one letter of 2 bytes in UTF-8 and 3 spaces; the
                    // padding is dropped and the two-byte letter stays whole.
                    w.attribute(g, "a", tp, tp, "h\xc3\xa9   ");
                  },
                  fav::String{"h\xc3\xa9"}},
        ValueCase{"Color",
                  [](ProjectWriter& w, hid_t g) {
                    const hid_t tp = w.keep(test::color_type(H5T_NATIVE_FLOAT));
                    // Stored as red, green, blue, alpha, but the expected Color begins with alpha,
                    // so 0.4 comes first.
                    const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
                    w.attribute(g, "a", tp, tp, rgba);
                  },
                  fav::Color{geometry::Color{0.4f, 0.1f, 0.2f, 0.3f}}},
        ValueCase{"ColorBigEndian",
                  [](ProjectWriter& w, hid_t g) {
                    // The file holds big-endian members while the memory type is native; HDF5
                    // converts each member by name on writing, and the reader must undo it.
                    const hid_t stored = w.keep(test::color_type(H5T_IEEE_F32BE));
                    const hid_t memory = w.keep(test::color_type(H5T_NATIVE_FLOAT));
                    const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
                    w.attribute(g, "a", stored, memory, rgba);
                  },
                  fav::Color{geometry::Color{0.4f, 0.1f, 0.2f, 0.3f}}},
        ValueCase{"ColorOfDoubles",
                  [](ProjectWriter& w, hid_t g) {
                    const hid_t tp = w.keep(test::color_type(H5T_NATIVE_DOUBLE));
                    // Has the same member names as a colour, but they are doubles; that is enough
                    // for the attribute to be skipped.
                    const double rgba[4] = {0.1, 0.2, 0.3, 0.4};
                    w.attribute(g, "a", tp, tp, rgba);
                  },
                  std::nullopt},
        ValueCase{"OneElementArray",
                  [](ProjectWriter& w, hid_t g) {
                    const std::int32_t v = 3;
                    // The extent {1} holds one integer yet is an array, and only scalars are taken
                    // as attributes. For a dataset the rule differs: see the data containers
                    // below, where the first element is used.
                    w.attribute(g, "a", H5T_STD_I32LE, H5T_NATIVE_INT32, &v, {1});
                  },
                  std::nullopt},
        ValueCase{"Opaque",
                  [](ProjectWriter& w, hid_t g) {
                    const hid_t tp = w.keep(H5Tcreate(H5T_OPAQUE, 2));
                    const std::uint16_t v = 0;
                    w.attribute(g, "a", tp, tp, &v);
                  },
                  std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// An entry's dataset may have any extent, and its value is the first element in storage order;
// only an extent of 0 is an error. This is how "Grid" in the sample becomes 5.
TEST(DataContainers, GiveTheirFirstElement) {
  oxa::testing::TempDir dir;
  {
    ProjectWriter w(dir.path() / "v.h5");
    const std::int32_t one = 9, grid[2][3] = {{4, 5, 6}, {7, 8, 9}};
    w.dataset(w.file(), "scalar", H5T_STD_I32LE, H5T_NATIVE_INT32, {}, &one);
    w.dataset(w.file(), "one", H5T_STD_I32BE, H5T_NATIVE_INT32, {1}, &one);
    w.dataset(w.file(), "grid", H5T_STD_I32LE, H5T_NATIVE_INT32, {2, 3}, grid);
    w.dataset(w.file(), "empty", H5T_STD_I32LE, H5T_NATIVE_INT32, {0}, nullptr);
  }
  auto file = helper::hdf5::File::open_read_only((dir.path() / "v.h5").string());
  ASSERT_TRUE(file);
  auto decode = [&](const char* name) {
    auto d = file->dataset(name);
    EXPECT_TRUE(d);
    // Takes the library's lock for the direct HDF5 calls below, which bypass the helper's own
    // classes.
    std::lock_guard guard(helper::hdf5::library_lock());
    const helper::hdf5::Handle t(H5Dget_type(d->id()));
    // Two owners will release the same identifier, `d` and the handle built for the container. The
    // extra reference gives each its own; without it the second release would hit a closed
    // identifier.
    H5Iinc_ref(d->id());
    return decode_attribute_container(classify_hdf5_value_type(t.id()), Container{helper::hdf5::Handle(d->id()), false});
  };
  // The first dereference opens the result, the second the value inside it.
  EXPECT_EQ(**decode("scalar"), FeatureAttributeValue(fav::Integer{9}));
  EXPECT_EQ(**decode("one"), FeatureAttributeValue(fav::Integer{9}));
  EXPECT_EQ(**decode("grid"), FeatureAttributeValue(fav::Integer{4}));
  // Kept as a result and not dereferenced, because the error itself is what is checked.
  auto empty = decode("empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Empty attribute container.");
}

struct KindCase {
  const char* name;
  // Runs on an object that already has its Name, ID and Data group, so a case adds only Vertices
  // and Cells.
  std::function<void(ProjectWriter&, hid_t)> build;  // given the object group
  GeometryType kind;
};

class Kinds : public ::testing::TestWithParam<KindCase> {};

// Calls the detection directly. An object that cannot be imported gives Undefined as a successful
// answer, not an error.
TEST_P(Kinds, FollowVerticesAndTheShapeOfCells) {
  oxa::testing::TempDir dir;
  write_project(dir.path(), [](ProjectWriter& w, hid_t objects) { GetParam().build(w, w.object(objects, "{o}", "o")); });
  auto file = helper::hdf5::File::open_read_only((dir.path() / "p.geoh5").string());
  ASSERT_TRUE(file);
  auto object = file->group(kObject);
  ASSERT_TRUE(object);
  auto kind = detect_object_geometry_kind(*object);
  ASSERT_TRUE(kind) << kind.error().format();
  EXPECT_EQ(*kind, GetParam().kind);
}

const std::vector<std::array<double, 3>> kFour{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};

// Vertices alone make a point set; with Cells the number of columns decides, 2 for lines and 3 for
// triangles. Any other shape is Undefined and does not fall back to a point set.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Kinds,
    ::testing::Values(
        KindCase{"NoVertices", [](ProjectWriter&, hid_t) {}, GeometryType::Undefined},
        KindCase{"VerticesOnly", [](ProjectWriter& w, hid_t o) { w.vertices(o, kFour); }, GeometryType::PointSet},
        KindCase{"Segments", [](ProjectWriter& w, hid_t o) { w.vertices(o, kFour), w.cells(o, {0, 1}, 2); },
                 GeometryType::MultiLine},
        KindCase{"Triangles", [](ProjectWriter& w, hid_t o) { w.vertices(o, kFour), w.cells(o, {0, 1, 2}, 3); },
                 GeometryType::Tin},
        KindCase{"Quads", [](ProjectWriter& w, hid_t o) { w.vertices(o, kFour), w.cells(o, {0, 1, 2, 3}, 4); },
                 GeometryType::Undefined},
        KindCase{"FlatCells",
                 [](ProjectWriter& w, hid_t o) {
                   w.vertices(o, kFour);
                   // Three corners in a flat list would make one triangle, but without a second
                   // dimension there are no columns to count.
                   const std::int32_t c[] = {0, 1, 2};
                   w.dataset(o, "Cells", H5T_STD_I32LE, H5T_NATIVE_INT32, {3}, c);
                 },
                 GeometryType::Undefined}),
    [](const auto& p) { return std::string(p.param.name); });

// Cells that open but whose shape cannot be taken (here: more elements than
// can be counted) belong to a damaged mesh, which is not a point set.
TEST(CellShapes, CellsWithoutAShapeAreNoPointSet) {
  oxa::testing::TempDir dir;
  // Unusual numbers, so that their 8-byte patterns can be found in the file without matching
  // anything else.
  constexpr std::uint64_t kRows = 0x1234567, kColumns = 0x89abcd;
  const auto path = write_project(dir.path(), [](ProjectWriter& w, hid_t objects) {
    const hid_t o = w.object(objects, "{o}", "o");
    w.vertices(o, kFour);
    const hsize_t dims[] = {kRows, kColumns};
    // With chunks and no data written, the huge extent takes no space. The chunk sizes differ from
    // the searched numbers, so the replacement leaves them alone.
    const hsize_t chunk[] = {64, 64};
    const hid_t space = w.keep(H5Screate_simple(2, dims, nullptr));
    const hid_t dcpl = w.keep(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl, 2, chunk);
    w.keep(H5Dcreate2(o, "Cells", H5T_STD_I32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
  });
  // Both dimensions become 2^32 in the file: HDF5 opens it, the count overflows.
  std::string bytes = read_file(path);
  for (std::uint64_t from : {kRows, kColumns}) {
    // The pattern is the number's 8 bytes in the machine's order. HDF5 stores them little-endian,
    // so the search relies on a little-endian machine.
    const std::string old_bytes(reinterpret_cast<const char*>(&from), 8);
    const std::uint64_t to = std::uint64_t{1} << 32;
    const std::string new_bytes(reinterpret_cast<const char*>(&to), 8);
    std::size_t replaced = 0;
    // Replaces every occurrence, since an extent may be stored more than once, and moves on past
    // the 8 bytes just written. The older format is needed here: in the checksummed one the
    // changed header would be refused on opening.
    for (auto at = bytes.find(old_bytes); at != std::string::npos; at = bytes.find(old_bytes, at + 8), ++replaced)
      bytes.replace(at, 8, new_bytes);
    ASSERT_GT(replaced, 0u);
  }
  write_file(path, bytes);
  auto file = helper::hdf5::File::open_read_only(path.string());
  ASSERT_TRUE(file);
  auto object = file->group(kObject);
  ASSERT_TRUE(object);
  auto cells = object->dataset("Cells");
  // Checks the premise: 2^32 rows of 2^32 columns are 2^64 elements, one more than 64 bits can
  // count, so the dataset must fail to open through the helper.
  ASSERT_FALSE(cells) << "the shape must be out of count for this test";
  auto kind = detect_object_geometry_kind(*object);
  ASSERT_TRUE(kind) << kind.error().format();
  EXPECT_EQ(*kind, GeometryType::Undefined);
}

// ---------------------------------------------------------------- damage

// The byte ranges of a file that hold values rather than structure: the
// data of contiguous datasets and the global heaps of variable-length
// strings. HDF5 keeps no checksum of them, so a change there reads as other
// values; a change anywhere else is refused or changes nothing.
std::vector<std::pair<std::uint64_t, std::uint64_t>> value_ranges(const std::filesystem::path& path,
                                                                   const std::string& bytes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::lock_guard guard(helper::hdf5::library_lock());
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0);
  // The visitor is called from C, so it cannot capture; the vector reaches it through the `void*`
  // argument. Returning 0 lets the visit go on.
  auto visit = [](hid_t root, const char* name, const H5O_info_t* info, void* data) -> herr_t {
    if (info->type != H5O_TYPE_DATASET) return 0;
    const hid_t d = H5Dopen2(root, name, H5P_DEFAULT);
    const haddr_t at = H5Dget_offset(d);
    // The address is undefined for a dataset that has no single block in the file, such as a
    // chunked one or one without storage, and such a dataset adds no range.
    if (at != HADDR_UNDEF)
      static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(data)->emplace_back(at, at + H5Dget_storage_size(d));
    H5Dclose(d);
    return 0;
  };
  H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, visit, &out, H5O_INFO_BASIC);
  H5Fclose(file);
  // A global heap collection: "GCOL", version, three reserved bytes, its size.
  for (std::size_t at = bytes.find("GCOL"); at != std::string::npos; at = bytes.find("GCOL", at + 1)) {
    std::uint64_t size = 0;
    // The size follows 4 bytes of signature, 1 of version and 3 reserved, so it starts at offset
    // 8. If the header is cut off by the end of the file, the size stays 0 and the range is empty.
    if (at + 16 <= bytes.size()) std::memcpy(&size, bytes.data() + at + 8, sizeof size);
    out.emplace_back(at, at + size);
  }
  return out;
}

// A damaged file ends in the HDF5 layer's report with the library's own
// reason, or in one of the reader's own.
::testing::AssertionResult names_its_cause(const helper::Report& r) {
  // An HDF5 error anywhere in the chain is judged by its detail alone: an empty one or the
  // fallback text fails, even when the outer report is one of the reader's.
  if (const auto* e = r.cause_as<helper::hdf5::Hdf5Error>()) {
    if (!e->detail.empty() && e->detail.find("unknown HDF5 error") == std::string::npos)
      return ::testing::AssertionSuccess();
  } else if (r.is<Geoh5Error>()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no cause named: " << r.format();
}

// Every shortened copy of the sample is refused with the library's reason;
// every byte-flipped copy of it in the file format whose metadata carries
// checksums is refused likewise, or reads the same in both forms, and the
// same as the whole file unless the byte held values. (In the oldest format,
// HDF5 1.10 takes damaged object headers on trust; damaged heaps and object
// headers are refused before it reads them.)
TEST(DamagedProjects, AreRefusedWithTheirCauseOrReadAsTheWholeFile) {
  oxa::testing::TempDir dir;
  oxa::testing::TempDir scratch;
  const std::vector<std::string> objects{test::kPoints, test::kCurve, test::kSurface};
  for (bool checksummed : {false, true}) {
    // Both rounds write the same path; the second replaces the plain file by the checksummed one.
    const auto path = test::write_sample(dir.path(), checksummed);
    const std::string good = read_file(path);
    ASSERT_GT(good.size(), 1000u);
    // The whole file, read under the name the damaged copies take.
    write_file(scratch.path() / "d.geoh5", good);
    const auto header = parse_header(scratch.path(), "d.geoh5", GeometryType::Undefined);
    ASSERT_TRUE(header) << header.error().format();
    std::vector<kit::DecodedFeature> whole;
    for (const std::string& object : objects) {
      auto both = kit::run_both_forms(Geoh5Parser(object), scratch.path(), "d.geoh5");
      ASSERT_TRUE(both) << both.error().format();
      whole.push_back(both->from_memory);
    }
    // The cuts range from an empty file, over 8 bytes, the length of the HDF5 signature, to a file
    // that lacks only its last byte. All must be refused by the listing and by each object.
    for (std::size_t cut : {std::size_t{0}, std::size_t{8}, std::size_t{100}, good.size() / 3, good.size() / 2,
                            good.size() - 1}) {
      write_file(scratch.path() / "d.geoh5", good.substr(0, cut));
      auto listed = parse_header(scratch.path(), "d.geoh5", GeometryType::Undefined);
      ASSERT_FALSE(listed) << cut;
      EXPECT_TRUE(names_its_cause(listed.error())) << cut;
      for (const std::string& object : objects) {
        auto both = kit::run_both_forms(Geoh5Parser(object), scratch.path(), "d.geoh5");
        ASSERT_FALSE(both) << cut << " " << object;
        EXPECT_TRUE(names_its_cause(both.error())) << cut << " " << object;
      }
    }
    // Byte flips are tried only in the format with checksums, where a change in the metadata can
    // be detected.
    if (!checksummed) continue;
    const auto values = value_ranges(path, good);
    ASSERT_FALSE(values.empty());
    std::size_t refused = 0;
    // Tries every 97th byte to keep the run short. The step is odd, so the offsets do not settle
    // on one position within aligned fields.
    for (std::size_t at = 0; at < good.size(); at += 97) {
      std::string flipped = good;
      // The mask is not 0, so the byte is certain to change.
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      write_file(scratch.path() / "d.geoh5", flipped);
      // Marks a flip inside a range of stored values. There the content may differ from the whole
      // file, but the two forms must still agree with each other.
      const bool in_values =
          std::ranges::any_of(values, [&](const auto& r) { return at >= r.first && at < r.second; });
      auto listed = parse_header(scratch.path(), "d.geoh5", GeometryType::Undefined);
      if (!listed) {
        EXPECT_TRUE(names_its_cause(listed.error())) << at;
      } else if (!in_values) {
        EXPECT_EQ(*listed, *header) << at;
      }
      for (std::size_t k = 0; k < objects.size(); ++k) {
        auto both = kit::run_both_forms(Geoh5Parser(objects[k]), scratch.path(), "d.geoh5");
        if (!both) {
          EXPECT_TRUE(names_its_cause(both.error())) << at << " " << objects[k];
          ++refused;
          continue;
        }
        // Checked for every copy that can be read, value flips included, as both forms read the
        // same bytes.
        const auto diffs = kit::differences(both->from_memory, both->from_upload);
        EXPECT_TRUE(diffs.empty()) << at << " " << objects[k] << ": " << ::testing::PrintToString(diffs);
        if (in_values) continue;
        const auto changed = kit::differences(whole[k], both->from_memory);
        EXPECT_TRUE(changed.empty()) << at << " " << objects[k] << ": " << ::testing::PrintToString(changed);
      }
    }
    // Shows that the loop did meet refusals; if every flip had landed where it changes nothing,
    // the checks above would prove little.
    EXPECT_GT(refused, 0u) << "the flips reach the checksummed metadata";
  }
}

}  // namespace
}  // namespace oxa::parsers::geoh5
