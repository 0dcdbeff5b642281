/*
 * Turns one object of a RESQML package, picked by uuid, into geometry parts pushed to a sink. The
 * import functions refuse oversized grids or point counts that no array backs, start a geometry
 * with its property columns declared, push the shape of each part and then fill the columns.
 * Columns are matched by position: column k of a part is filled from entry k of the list built
 * when the geometry was started. Property values take the cheapest path open to them: a stored run
 * the part reads from the file itself, blocks streamed through one buffer, or an accessor read
 * element by element. Where the coordinate system has z growing downward, heights are negated, the
 * origin included.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "oxa/helper/hdf5.hpp"
#include "oxa/helper/page_memory.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/kernels.hpp"
#include "oxa/parsers/resqml/import/arrays.hpp"
#include "oxa/parsers/resqml/import/ijk_grid.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"

namespace oxa::parsers::resqml {

namespace {

using geometry::FeaturePropertyKind;
using geometry::PropertyType;
using helper::hdf5::File;

Report fail(std::string text) { return Report::msg(std::move(text)); }

template <class T>
Result<T> failed(Report r) {
  return std::unexpected(std::move(r));
}

// --- properties -------------------------------------------------------------

const Citation& citation_of(const ResqmlObject& o) {
  return std::visit(
      [](const auto& r) -> const Citation& {
        // The test is made at compile time for each alternative of the variant, so object types
        // without a citation still compile and yield an empty one.
        if constexpr (requires { r.citation; }) return r.citation;
        else {
          // Static, because the function returns a reference that must stay valid after the call.
          static const Citation none;
          return none;
        }
      },
      o);
}

// Expects one of the three property types. For other objects the final std::get throws
// std::bad_variant_access, so callers filter first, as collect_related_properties does.
const IndexableElement& element_of(const ResqmlObject& o) {
  if (const auto* c = std::get_if<ContinuousProperty>(&o)) return c->indexable_element;
  if (const auto* d = std::get_if<DiscreteProperty>(&o)) return d->indexable_element;
  return std::get<CategorialProperty>(o).indexable_element;
}

// Decides whether a categorical column holds text or plain codes. read_property_values makes the
// same lookup when it fills the column, and both must come to the same answer or its type check
// fails.
bool has_string_lookup(const CategorialProperty& p, const EpcPackage& objects) {
  return find_object<StringLookupTable>(objects, p.lookup.uuid) != nullptr;
}

// Fixes the type a column is declared with. The values pushed later must match it, so a change
// here needs the same change in read_property_values.
PropertyType column_type(const RelatedProperty& p, const EpcPackage& objects) {
  switch (p.value_kind) {
    case PropertyValueKind::Continuous: return PropertyType::Float64;
    case PropertyValueKind::Discrete: return PropertyType::Int64;
    case PropertyValueKind::Categorical:
      return has_string_lookup(std::get<CategorialProperty>(*p.property), objects) ? PropertyType::String
                                                                                  : PropertyType::Int64;
  }
  // Reached only when value_kind holds none of the listed enumerators.
  return PropertyType::Int64;
}

// A property paired with the type and alignment it was declared with. The property points into the
// package, so a column must not outlive the package it was collected from.
struct Column {
  RelatedProperty property;
  PropertyType type;
  FeaturePropertyKind kind;
};

// The element indices a property is read at, one per item, in push order.
struct Indices {
  // First element to read. Triangulated sets use it to skip the values that belong to earlier
  // patches, since one property array runs over all patches.
  std::uint64_t begin = 0;
  // Number of elements to read, those marked absent included.
  std::uint64_t count = 0;
  // Grids: the fastest extent (i) and, for three axes, the middle one (j),
  // so that arrays shaped (j, i), (0, j, i) or (k, j, i) are addressed as
  // well as flat ones.
  std::uint64_t ni = 0;
  // Zero means two axes when ni is set. With ni zero as well, the array is addressed by element
  // number alone.
  std::uint64_t nj = 0;
};

// Splits a running element number into axis indices, i fastest. With ni = 4 and nj = 3, element 17
// gives i = 1 and rest = 4, hence j = 1 and k = 1, and back again 1 * 12 + 1 * 4 + 1 = 17. An
// empty result means there is no value for that element, which callers turn into an error.
template <class T>
std::optional<T> value_at(const DatasetAccessor<T>& a, const Indices& ix, std::uint64_t n) {
  const std::uint64_t e = ix.begin + n;
  // Neither a flat range nor a constant needs the split into axes, and returning here also keeps a
  // zero ni out of the division below.
  if (ix.ni == 0 || a.is_constant()) return a.at(e);
  const std::uint64_t i = e % ix.ni, rest = e / ix.ni;
  const std::size_t rank = a.shape().size();
  if (ix.nj == 0) {
    // Two axes stored as a flat array: the running number already is the index.
    if (rank <= 1) return a.at(e);
    if (rank == 2) {
      const std::uint64_t index[2] = {rest, i};
      return a(index);
    }
    // A two-axis grid kept in an array of higher rank lies in its first layer, so the leading
    // index is zero.
    const std::uint64_t index[3] = {0, rest, i};
    return a(index);
  }
  const std::uint64_t index[3] = {rest / ix.nj, rest % ix.nj, i};
  return a(index);
}

// Values go to the part in runs of this many, through one reused buffer.
constexpr std::size_t kRun = 4096;

// What marks a value of a property absent: its null value or, for floats, NaN.
template <class T>
parsers::kernels::MissingValues<T> missing_values(std::optional<T> null_value) {
  return parsers::kernels::MissingValues<T>::of(null_value, std::is_same_v<T, double>);
}

// The path for arrays that stream_flat declines. Values are gathered one at a time and handed over
// in runs of kRun. The first element without a value ends the import with an error, though full
// runs before it have already been pushed.
template <class T>
Result<void> push_numeric(geometry::PartWriter& part, std::size_t column, const DatasetAccessor<T>& values,
                          std::optional<T> null_value, Indices indices) {
  const auto missing = missing_values(null_value);
  std::vector<T> run;
  std::vector<std::uint8_t> absent;
  run.reserve(kRun);
  auto flush = [&]() -> Result<void> {
    // The closing flush finds nothing to push when the count is zero or an exact multiple of kRun.
    if (run.empty()) return {};
    // The mask is built only for runs that hold an absent value. For the others an empty span
    // tells the part that the whole run is present.
    const bool any_absent = missing.any(run);
    if (any_absent) {
      // The last run may be shorter than those before it, so the mask is resized to keep one mark
      // per value.
      absent.resize(run.size());
      missing.mark(run.data(), absent.data(), run.size());
    }
    auto pushed = part.push_property_values(
        column, geometry::ValueRun(std::span<const T>(run), any_absent ? std::span<const std::uint8_t>(absent)
                                                                         : std::span<const std::uint8_t>()));
    // Clearing has to wait until the push has returned, since the pushed run is a view of this
    // buffer. The capacity stays for the next run.
    run.clear();
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
  };
  for (std::uint64_t n = 0; n < indices.count; ++n) {
    const auto v = value_at(values, indices, n);
    if (!v) return std::unexpected(fail(fmt::format("Property has no value for element {}", indices.begin + n)));
    run.push_back(*v);
    if (run.size() == kRun)
      if (auto ok = flush(); !ok) return ok;
  }
  return flush();
}

// Flat HDF5 arrays addressed by element number are read in blocks into one
// reused buffer and pushed as runs, never held whole. Yields false when the
// array is not of that kind, for the caller to read it whole.
constexpr std::uint64_t kBlock = 1 << 16;

// Elements [first, first + count) handed to a part that reads them from the
// file itself, when the file stores them as plain numbers it can take:
// whether it took them.
template <class T>
Result<bool> push_stored(const helper::hdf5::Dataset& ds, std::uint64_t first, std::uint64_t count,
                         const parsers::kernels::MissingValues<T>& missing, geometry::PartWriter& part,
                         std::size_t column) {
  // The column type follows from T, so the number stored in the file is checked against the type
  // the column will hold.
  constexpr PropertyType type = std::is_same_v<T, double> ? PropertyType::Float64 : PropertyType::Int64;
  geometry::StoredRunWriter* stored = part.stored_runs();
  // False leaves the values to the caller's block loop. An empty range has nothing for the part to
  // take.
  if (!stored || count == 0) return false;
  auto run = ds.stored_run();
  // The dataset must offer its values as a stored run, and the number type found there must
  // convert to the column's type. Otherwise the caller reads the values itself.
  if (!run || !geometry::stored_converts(run->number, type)) return false;
  // The offset counts bytes while first counts elements: starting at element 100 of 8-byte numbers
  // moves it by 800.
  run->offset += first * helper::stored_size(run->number);
  run->count = count;
  // The values do not pass through this code on this path, so the part is told what marks one as
  // absent: the keys to compare with and whether NaN counts.
  geometry::StoredMissing marks;
  marks.count = missing.count;
  for (std::size_t k = 0; k < missing.count; ++k) {
    if constexpr (std::is_same_v<T, double>) marks.float_keys[k] = missing.keys[k];
    else marks.int_keys[k] = missing.keys[k];
  }
  marks.nan = missing.nan;
  return stored->push_stored_values(column, type, *run, marks);
}

// True means all ix.count values were delivered. False is returned only before anything has been
// pushed, so the caller can start over at the first element with another method. An error may come
// after some values have already gone to the part.
template <class T>
Result<bool> stream_flat(const Dataset<T>& d, const File& file, Indices ix, geometry::PartWriter& part,
                         std::size_t column) {
  const auto* h = std::get_if<Hdf5Dataset>(&d.content);
  // Grids need indexing by axis, which a flat read cannot give, and boolean arrays are left to
  // read_i64_dataset.
  if (!h || ix.ni != 0 || d.tpe == "resqml2:BooleanHdf5Array") return false;
  auto ds = file.dataset(h->path_in_hdf_file);
  if (!ds) return std::unexpected(std::move(ds.error()));
  if (ds->shape().size() != 1) return false;
  const std::uint64_t length = ds->shape()[0];
  // Clips the range to the array: begin 10 and count 5 in an array of 12 leave 2. Testing begin
  // against the length first keeps the unsigned subtraction from wrapping. A shortfall is reported
  // at the end, once the values that do exist have been delivered.
  const std::uint64_t available = ix.begin >= length ? 0 : std::min(ix.count, length - ix.begin);
  const auto missing = missing_values(d.null_value);
  auto taken = push_stored(*ds, ix.begin, available, missing, part, column);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // Blocks end on chunk boundaries, so that no chunk is inflated twice.
  const std::uint64_t block_size = ds->block_rows(kBlock);
  // The block starts in its page where the file's values of a block do
  // (blocks after the first start on multiples of the block size, whole
  // pages apart when read from the file); one that is no whole number of
  // values into its page starts on a page.
  helper::PageOffsetBuffer storage;
  const std::size_t offset = ds->page_offset(ix.begin - ix.begin % block_size);
  // Room for one block is enough, as no read below exceeds block_size or the available count.
  // Nothing is needed when the part took the values itself. The storage owns the memory, so block
  // is valid only while storage lives.
  T* const block = reinterpret_cast<T*>(
      storage.room((*taken ? 0 : static_cast<std::size_t>(std::min(available, block_size))) * sizeof(T),
                   offset % sizeof(T) == 0 ? offset : 0));
  std::vector<std::uint8_t> absent;
  // When the part took the stored run, done starts at the end and the loop is skipped, yet the
  // length check after it still runs.
  for (std::uint64_t done = *taken ? available : 0; done < available;) {
    const std::uint64_t first = ix.begin + done;
    // The first block ends where a chunk does.
    const std::uint64_t until_boundary = block_size - first % block_size;
    // With a block size of 100 and a start at element 250, the first read takes 50 values up to
    // element 300, and later ones take 100 each until the rest is smaller.
    const std::size_t n = static_cast<std::size_t>(std::min(until_boundary, available - done));
    const std::span<T> values(block, n);
    if (auto ok = ds->read_rows(first, values); !ok) return std::unexpected(std::move(ok.error()));
    // As in push_numeric, a mask is passed only when the block holds an absent value.
    const bool any_absent = missing.any(values);
    if (any_absent) {
      absent.resize(n);
      missing.mark(values.data(), absent.data(), n);
    }
    auto pushed = part.push_property_values(
        column, geometry::ValueRun(std::span<const T>(values), any_absent ? std::span<const std::uint8_t>(absent.data(), n)
                                                                          : std::span<const std::uint8_t>()));
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    done += n;
  }
  // The array ended before the range did. The element named is the first one past its end.
  if (available < ix.count)
    return std::unexpected(fail(fmt::format("Property has no value for element {}", ix.begin + available)));
  return true;
}

// Guards against filling a column with another type than it was declared with, and names both
// types in the error.
Result<void> type_check(PropertyType column, PropertyType wanted, const char* wanted_name) {
  if (column == wanted) return {};
  return std::unexpected(fail(fmt::format("Invalid property type: Expected {} but got {}", wanted_name,
                                          geometry::property_type_name(column))));
}

// Fills one column of a part, where column is the index in the part and c the entry at the same
// index of the prepared list. Numeric kinds try stream_flat first and fall back to an accessor
// with push_numeric. Categorical codes go through an accessor and, when there is a lookup table,
// become text one at a time.
Result<void> read_property_values(const Column& c, geometry::PartWriter& part, std::size_t column, Indices indices,
                                  const File& file, const EpcPackage& objects) {
  const ResqmlObject& o = *c.property.property;
  switch (c.property.value_kind) {
    case PropertyValueKind::Discrete: {
      if (auto ok = type_check(c.type, PropertyType::Int64, "Integer"); !ok) return ok;
      const auto& values = std::get<DiscreteProperty>(o).patch_of_values.values;
      auto streamed = stream_flat(values, file, indices, part, column);
      if (!streamed) return std::unexpected(std::move(streamed.error()));
      // False guarantees that nothing was pushed, so the fallback below may begin at the first
      // element without doubling values.
      if (*streamed) return {};
      auto accessor = read_i64_dataset(values, file);
      if (!accessor) return std::unexpected(std::move(accessor.error()));
      return push_numeric<std::int64_t>(part, column, *accessor, values.null_value, indices);
    }
    case PropertyValueKind::Continuous: {
      if (auto ok = type_check(c.type, PropertyType::Float64, "Float64"); !ok) return ok;
      const auto& values = std::get<ContinuousProperty>(o).patch_of_values.values;
      auto streamed = stream_flat(values, file, indices, part, column);
      if (!streamed) return std::unexpected(std::move(streamed.error()));
      if (*streamed) return {};
      auto accessor = read_f64_dataset(values, file);
      if (!accessor) return std::unexpected(std::move(accessor.error()));
      return push_numeric<double>(part, column, *accessor, values.null_value, indices);
    }
    case PropertyValueKind::Categorical: {
      const auto& p = std::get<CategorialProperty>(o);
      const auto& values = p.patch_of_values.values;
      auto accessor = read_i64_dataset(values, file);
      if (!accessor) return std::unexpected(std::move(accessor.error()));
      const auto* table = find_object<StringLookupTable>(objects, p.lookup.uuid);
      // Without a table the codes themselves are the values, which is the case where column_type
      // chose Int64.
      if (!table) {
        if (auto ok = type_check(c.type, PropertyType::Int64, "Integer"); !ok) return ok;
        return push_numeric<std::int64_t>(part, column, *accessor, values.null_value, indices);
      }
      // A later entry with the same key wins.
      std::map<std::int64_t, const std::string*> lookup;
      // The map holds pointers into the table, so the strings are copied only when a value is
      // pushed.
      for (const auto& entry : table->value) lookup[entry.key] = &entry.value;
      if (auto ok = type_check(c.type, PropertyType::String, "String"); !ok) return ok;
      for (std::uint64_t n = 0; n < indices.count; ++n) {
        const auto code = value_at(*accessor, indices, n);
        if (!code) return std::unexpected(fail(fmt::format("Property has no value for element {}", indices.begin + n)));
        std::optional<std::string> text;
        // The null code is tested before the lookup, so the table need not list it. It leaves text
        // empty, which marks the element absent.
        if (!(values.null_value && *code == *values.null_value)) {
          const auto it = lookup.find(*code);
          // A code that is neither the null value nor in the table ends the import. It is not
          // treated as an absent value.
          if (it == lookup.end()) return std::unexpected(fail("Failed to get value via lookup table"));
          text = *it->second;
        }
        // Each push is waited for before the next one starts, so an error stops the loop at the
        // element that caused it.
        auto pushed = part.push_property_value(column, geometry::PropertyValue::of<PropertyType::String>(std::move(text))).wait();
        if (!pushed) return std::unexpected(std::move(pushed.error()));
      }
      return {};
    }
  }
  return {};
}

// --- sizes the XML alone declares --------------------------------------------

Report declared_too_large(std::string_view what, const Citation& citation, const Uuid& id, std::string_view size) {
  return fail(fmt::format("{} \"{}\" ({}) declares {} that no array holds, more than the {} allowed", what,
                          citation.title, id.to_string(), size, kMaxDeclaredElements));
}

// Points that no array holds (a lattice) are walked one by one, so their
// count is bounded before anything is started.
Result<void> check_declared_points(const PointDataset& points, const File& file, std::string_view what,
                                   const Citation& citation, const Uuid& id) {
  // Points held by an array are already limited by what that array contains, so only computed ones
  // need the bound.
  if (points_held_by_array(points)) return {};
  auto n = point_count(points, file);
  if (!n || *n <= kMaxDeclaredElements) return {};  // a failed count is reported where the import takes it
  return std::unexpected(declared_too_large(what, citation, id, fmt::format("{} points", *n)));
}

// Tells whether the values come from a single repeated constant, in which case no array limits how
// many get pushed. Like element_of, it expects a property object.
bool values_are_constant(const ResqmlObject& o) {
  if (const auto* c = std::get_if<ContinuousProperty>(&o))
    return std::holds_alternative<ConstantArray<double>>(c->patch_of_values.values.content);
  if (const auto* d = std::get_if<DiscreteProperty>(&o))
    return std::holds_alternative<ConstantArray<std::int64_t>>(d->patch_of_values.values.content);
  return std::holds_alternative<ConstantArray<std::int64_t>>(
      std::get<CategorialProperty>(o).patch_of_values.values.content);
}

// --- preparation ------------------------------------------------------------

struct Prepared {
  // Points to the geometry the sink started. Nothing here frees it.
  geometry::GeometryCollection* geometry = nullptr;
  // In the order the properties were declared to the sink. The import functions rely on index k
  // meaning the same column here and in the part.
  std::vector<Column> columns;
  // When set, the height of each pushed point has to be negated, as was already done for the
  // origin.
  bool z_increasing_downward = false;
};

// Looks for a depth system first and then for a time system. An id that matches neither counts as
// z growing upward, so heights stay as they are.
bool z_down(const EpcPackage& objects, const Uuid& crs) {
  if (const auto* d = find_object<LocalDepth3dCRS>(objects, crs)) return d->z_increasing_downward;
  if (const auto* t = find_object<LocalTime3dCRS>(objects, crs)) return t->z_increasing_downward;
  return false;
}

geometry::Point flip(geometry::Point p, bool z_down) {
  if (z_down) p.z = -p.z;
  return p;
}

// Builds the column list and the matching declarations, then starts the geometry. It is called
// once per import, before any part is created, because the columns have to be known when the
// geometry starts. The origin is passed as stored in the file and flipped here, so callers must
// not flip it themselves.
Result<Prepared> prepare_representation(const std::vector<Relationship>& relationships, geometry::Point origin,
                                        const EpcPackage& objects, const Uuid& crs_id, const std::string& name,
                                        GeometrySink& sink) {
  Prepared out;
  geometry::GeometryProperties declared;
  for (const auto& p : collect_related_properties(relationships, objects)) {
    const auto kind = element_alignment(element_of(*p.property));
    const PropertyType type = column_type(p, objects);
    // Dereferencing kind is valid because collect_related_properties drops properties whose
    // element kind has no alignment. Both lists grow by one entry per turn, which keeps their
    // indices equal.
    out.columns.push_back(Column{p, type, *kind});
    declared.push_back(geometry::GeometryProperty{
        *kind, geometry::BufferedProperty::create(type, citation_of(*p.property).title)});
  }
  out.z_increasing_downward = z_down(objects, crs_id);
  origin = flip(origin, out.z_increasing_downward);
  auto started = sink.start_geometry(geometry::GridDescription{name, {}, origin, false}, std::move(declared));
  if (!started) return failed<Prepared>(std::move(started.error()));
  out.geometry = *started;
  return out;
}

// --- kinds ------------------------------------------------------------------

Result<void> import_point_set(const PointSetRepresentation& rep, const EpcPackage& objects,
                              const std::vector<Relationship>& relationships, const File& file, GeometrySink& sink) {
  const auto& geometry = rep.node_patch.geometry;
  // Checked before the geometry is started, so a refused point set leaves nothing behind in the
  // sink.
  if (auto ok = check_declared_points(geometry.points, file, "Point set", rep.citation, rep.uuid); !ok) return ok;
  auto prepared = prepare_representation(relationships, {0, 0, 0}, objects, geometry.local_crs.uuid,
                                         rep.citation.title, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto part = prepared->geometry->create_pointset({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  auto n = point_count(geometry.points, file);
  if (!n) return std::unexpected(std::move(n.error()));
  // The part's stored-run writer is offered as well, next to the callback that takes points in
  // runs.
  auto pushed = push_point_runs(geometry.points, file, objects, *n, prepared->z_increasing_downward,
                                [&](std::span<const geometry::Point> run) { return (*part)->push_points(run); },
                                (*part)->stored_runs());
  if (!pushed) return pushed;
  // The loop is bounded by both counts, so it stays valid if the part holds fewer columns than
  // were declared.
  for (std::size_t k = 0; k < prepared->columns.size() && k < (*part)->property_count(); ++k) {
    // A point set has no elements besides its points, so every column is read with one value per
    // point, whatever its alignment.
    if (auto ok = read_property_values(prepared->columns[k], **part, k, Indices{0, *n}, file, objects); !ok) return ok;
  }
  return {};
}

Result<void> import_triangulated_set(const TriangulatedSetRepresentation& rep, const EpcPackage& objects,
                                     const std::vector<Relationship>& relationships, const File& file,
                                     GeometrySink& sink) {
  // The geometry is started with a single coordinate system, that of the first patch. The loop
  // below refuses a patch that uses another.
  const Uuid crs = rep.triangle_patches.front().geometry.local_crs.uuid;
  // All patches are checked before the geometry is started, so one oversized patch refuses the
  // whole set before any part exists.
  for (const TrianglePatch& patch : rep.triangle_patches)
    if (auto ok = check_declared_points(patch.geometry.points, file, "Triangulated set", rep.citation, rep.uuid); !ok)
      return ok;
  auto prepared = prepare_representation(relationships, {0, 0, 0}, objects, crs, rep.citation.title, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Nodes and triangles of the patches already imported. Both corner numbers and property arrays
  // count across all patches, and these totals turn them into positions within the current one.
  std::uint64_t node_offset = 0;
  std::uint64_t triangle_offset = 0;
  for (const TrianglePatch& patch : rep.triangle_patches) {
    if (patch.geometry.local_crs.uuid != crs) {
      return std::unexpected(fail(fmt::format(
          "All TrianglePatches must use the same crs (\"{}\"), but patch with index {} uses crs with uuid (\"{}\").",
          crs.to_string(), patch.patch_index, patch.geometry.local_crs.uuid.to_string())));
    }
    auto part = prepared->geometry->create_tin({}, std::nullopt);
    if (!part) return std::unexpected(std::move(part.error()));
    auto n = point_count(patch.geometry.points, file);
    if (!n) return std::unexpected(std::move(n.error()));
    // Each patch is a part of its own: its vertex k is node node_offset + k.
    auto vertices = push_point_runs(patch.geometry.points, file, objects, *n, prepared->z_increasing_downward,
                                  [&](std::span<const geometry::Point> run) { return (*part)->push_vertices(run); },
                                  (*part)->stored_runs());
    if (!vertices) return vertices;
    auto triangles = read_i64_dataset(patch.triangles, file);
    if (!triangles) return std::unexpected(std::move(triangles.error()));
    // The corners are read as a two-dimensional array, one row per triangle and one column per
    // corner.
    for (std::uint64_t t = 0; t < patch.count; ++t) {
      std::uint64_t corners[3];
      for (std::uint64_t c = 0; c < 3; ++c) {
        const std::uint64_t index[2] = {t, c};
        const auto v = (*triangles)(index);
        if (!v) return std::unexpected(fail("Out of bound triangle access"));
        // Node numbers count over all patches; this patch holds [offset, offset + n).
        if (*v < 0 || static_cast<std::uint64_t>(*v) < node_offset ||
            static_cast<std::uint64_t>(*v) - node_offset >= *n) {
          // The sign is tested before the casts, as a negative number would otherwise turn into a
          // huge node number. The upper bound compares a difference instead of a sum, which cannot
          // overflow once the corner is known to be at least node_offset.
          return std::unexpected(fail(fmt::format(
              "Triangle corner {} of patch with index {} is not a node of that patch", *v, patch.patch_index)));
        }
        // With 100 nodes in earlier patches, corner 105 becomes vertex 5 of this part.
        corners[c] = static_cast<std::uint64_t>(*v) - node_offset;
      }
      if (auto pushed = (*part)->push_triangle(corners[0], corners[1], corners[2]); !pushed)
        return std::unexpected(std::move(pushed.error()));
    }
    for (std::size_t k = 0; k < prepared->columns.size() && k < (*part)->property_count(); ++k) {
      // Primitive columns hold one value per triangle and the others one per node. If earlier
      // patches held 100 nodes and 180 triangles, this patch's values start at element 180 or 100
      // respectively.
      const bool per_triangle = prepared->columns[k].kind == FeaturePropertyKind::Primitive;
      const Indices indices = per_triangle ? Indices{triangle_offset, patch.count} : Indices{node_offset, *n};
      if (auto ok = read_property_values(prepared->columns[k], **part, k, indices, file, objects); !ok) return ok;
    }
    // Advanced only after the properties are read, since their ranges start at the old totals.
    node_offset += *n;
    triangle_offset += patch.count;
  }
  return {};
}

// All lines go into one part with shared vertex numbering. Vertices are pushed line by line, so
// the nodes of a line are consecutive and its segments can be derived from the running offset
// alone.
Result<void> import_polyline_set(const PolylineSetRepresentation& rep, const EpcPackage& objects,
                                 const std::vector<Relationship>& relationships, const File& file, GeometrySink& sink) {
  const LinePatch& patch = rep.line_patch;
  if (auto ok = check_declared_points(patch.geometry.points, file, "Polyline set", rep.citation, rep.uuid); !ok)
    return ok;
  auto prepared = prepare_representation(relationships, {0, 0, 0}, objects, patch.geometry.local_crs.uuid,
                                         rep.citation.title, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto part = prepared->geometry->create_multi_line({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  auto lines = dataset_len(patch.node_count_per_polyline, file);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto counts = read_i64_dataset(patch.node_count_per_polyline, file);
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto points = read_points(patch.geometry.points, file, objects);
  if (!points) return std::unexpected(std::move(points.error()));
  const bool closed = patch.closed_polylines.value;
  // Polylines without nodes add nothing; a constant count of them need not be walked.
  const std::uint64_t line_count = counts->is_constant() && counts->at(0) == 0 ? 0 : *lines;
  // Nodes pushed so far, which is also the number of the current line's first vertex. It never
  // exceeds the node count, because each line is checked against what remains, so the subtraction
  // in that check cannot wrap.
  std::uint64_t offset = 0;
  std::uint64_t segments = 0;
  std::vector<geometry::Point> buffer;
  auto nodes = point_count(patch.geometry.points, file);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  for (std::uint64_t k = 0; k < line_count; ++k) {
    const auto count = counts->at(k);
    if (!count) return std::unexpected(fail("Broken polyline: Wrong line count."));
    if (*count < 0) return std::unexpected(fail(fmt::format("Broken polyline: negative node count {}", *count)));
    // The cast is valid because negative counts were refused just above.
    const auto n = static_cast<std::uint64_t>(*count);
    // Node counts may not run past the points, constant ones included.
    if (n > *nodes - offset) return std::unexpected(fail("Out of bound point access"));
    auto vertices = push_point_runs(*points, offset, n, prepared->z_increasing_downward, buffer,
                                  [&](std::span<const geometry::Point> run) { return (*part)->push_vertices(run); });
    if (!vertices) return vertices;
    // Writing the condition as j + 1 < n keeps a line without nodes from wrapping below zero.
    // Three nodes at offset 5 give segments 5-6 and 6-7, and a closed line adds 7-5.
    for (std::uint64_t j = 0; j + 1 < n; ++j, ++segments)
      if (auto pushed = (*part)->push_segment(offset + j, offset + j + 1); !pushed)
        return std::unexpected(std::move(pushed.error()));
    if (closed && n > 0) {
      if (auto pushed = (*part)->push_segment(offset + n - 1, offset); !pushed)
        return std::unexpected(std::move(pushed.error()));
      // The closing segment comes last in its line, and per-segment property values are matched to
      // segments in this order.
      ++segments;
    }
    offset += n;
  }
  for (std::size_t k = 0; k < prepared->columns.size() && k < (*part)->property_count(); ++k) {
    const bool per_segment = prepared->columns[k].kind == FeaturePropertyKind::Primitive;
    // The counts are those of what was pushed, so points in the array that no line uses get no
    // property values.
    const Indices indices = per_segment ? Indices{0, segments} : Indices{0, offset};
    if (auto ok = read_property_values(prepared->columns[k], **part, k, indices, file, objects); !ok) return ok;
  }
  return {};
}

Result<void> import_grid2d(const Grid2dRepresentation& rep, const EpcPackage& objects,
                          const std::vector<Relationship>& relationships, const File& file, GeometrySink& sink) {
  const Grid2dPatch& patch = rep.grid2d_patch;
  if (!points_held_by_array(patch.geometry.points)) {
    // A product that overflows is refused like one that is too large. Without the overflow test a
    // wrapped product could look small enough to pass.
    std::uint64_t nodes = 0;
    if (__builtin_mul_overflow(patch.fastest_axis_count, patch.slowest_axis_count, &nodes) ||
        nodes > kMaxDeclaredElements)
      return std::unexpected(declared_too_large(
          "2D grid", rep.citation, rep.uuid,
          fmt::format("{} x {} nodes", patch.fastest_axis_count, patch.slowest_axis_count)));
  }
  auto points = read_points(patch.geometry.points, file, objects);
  if (!points) return std::unexpected(std::move(points.error()));
  // Nodes are addressed (n, j, i): a flat z array by node number n, a
  // two-dimensional one by (j, i).
  auto node = [&](std::uint64_t j, std::uint64_t i) {
    // In a grid with 4 nodes along the fast axis, node (j = 2, i = 1) has the flat number 2 * 4 +
    // 1 = 9. The flat number and the pair are passed together, so the caller need not know how the
    // z values are shaped.
    const std::uint64_t index[3] = {j * patch.fastest_axis_count + i, j, i};
    return (*points)(index);
  };
  auto origin = node(0, 0);
  if (!origin) return std::unexpected(std::move(origin.error()));
  // The origin is handed over unflipped, since prepare_representation negates its height when
  // needed.
  auto prepared = prepare_representation(relationships, *origin, objects, patch.geometry.local_crs.uuid,
                                         rep.citation.title, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::uint64_t f = patch.fastest_axis_count, s = patch.slowest_axis_count;
  auto n = point_count(patch.geometry.points, file);
  if (!n) return std::unexpected(std::move(n.error()));
  // Dividing the maximum by s shows whether f * s would overflow before it is computed. A zero s
  // is let through first to avoid dividing by it.
  const bool fits = s == 0 || f <= std::numeric_limits<std::uint64_t>::max() / s;
  if (!fits || f * s != *n)
    return std::unexpected(
        fail(fmt::format("Broken elevation grid: Point count is {} but grid size is ({}, {}, 1)", *n, f, s)));
  // The bound below takes signed counts. The product check does not cover this, because a zero on
  // one axis lets the other be of any size.
  if (f > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fail("Broken elevation grid: axis counts out of range"));
  auto p1 = node(1, 0);
  if (!p1) return std::unexpected(std::move(p1.error()));
  auto p2 = node(0, 1);
  if (!p2) return std::unexpected(std::move(p2.error()));
  const geometry::Vec3 u{p2->x - origin->x, p2->y - origin->y, p2->z - origin->z};
  const geometry::Vec3 v{p1->x - origin->x, p1->y - origin->y, p1->z - origin->z};
  const geometry::Vec3 w{0, 0, prepared->z_increasing_downward ? -1.0 : 1.0};
  auto orientation = geometry::GridOrientation::create(u, v, w);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  // The extents are node counts, with a single layer in the third direction.
  const geometry::GridBound bound{{0, 0, 0}, {static_cast<std::int64_t>(f), static_cast<std::int64_t>(s), 1}};
  auto part = prepared->geometry->create_elevation_grid(bound, *orientation, std::nullopt,
                                                        geometry::NullableColumn<double>(), {}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  // Heights are pushed row by row with i fastest, the same order in which node properties are read
  // below.
  for (std::uint64_t j = 0; j < s; ++j) {
    for (std::uint64_t i = 0; i < f; ++i) {
      auto p = node(j, i);
      if (!p) return std::unexpected(std::move(p.error()));
      const double z = prepared->z_increasing_downward ? -p->z : p->z;
      // A NaN height is a node without a value.
      if (auto pushed = (*part)->push_elevation(std::isnan(z) ? std::nullopt : std::optional(z)); !pushed)
        return std::unexpected(std::move(pushed.error()));
    }
  }
  for (std::size_t k = 0; k < prepared->columns.size() && k < (*part)->property_count(); ++k) {
    // Per-cell columns have one element fewer along each axis. A grid of 4 x 3 nodes has 3 x 2 = 6
    // cells, so the range is 6 long with ni = 3, and cell 4 is read at j = 1, i = 1. Node columns
    // use all 12 with ni = 4. The tests for zero keep the unsigned subtraction from wrapping on an
    // empty axis.
    const bool per_cell = prepared->columns[k].kind == FeaturePropertyKind::Primitive;
    const Indices indices = per_cell ? Indices{0, (f > 0 ? f - 1 : 0) * (s > 0 ? s - 1 : 0), f > 0 ? f - 1 : 0, 0}
                                     : Indices{0, *n, f, 0};
    if (auto ok = read_property_values(prepared->columns[k], **part, k, indices, file, objects); !ok) return ok;
  }
  return {};
}

// Reduces the grid to an origin, one step vector per axis and a count of cells. The points supply
// the origin, the steps and the node count that is checked, but they are not pushed themselves.
// Only property values are.
Result<void> import_ijk_grid_as_voxet(const IjkGridRepresentation& grid, const EpcPackage& objects,
                                      const std::vector<Relationship>& relationships, const File& file,
                                      GeometrySink& sink) {
  if (auto ok = check_voxet_compatible(grid, objects, relationships); !ok) return ok;
  const auto& points_record = grid.geometry.points;
  // A constant property is pushed once per cell: unless the points are an
  // array, that count is the XML's word alone.
  if (!points_held_by_array(points_record)) {
    bool constant = false;
    for (const RelatedProperty& p : collect_related_properties(relationships, objects))
      constant = constant || values_are_constant(*p.property);
    // The product is built in two steps, each tested for overflow, and is needed only when at
    // least one property is constant. Other properties are limited by the arrays they are read
    // from.
    std::uint64_t count = 0;
    if (constant && (__builtin_mul_overflow(grid.ni, grid.nj, &count) ||
                     __builtin_mul_overflow(count, grid.nk, &count) || count > kMaxDeclaredElements))
      return std::unexpected(declared_too_large("IJK grid", grid.citation, grid.uuid,
                                                fmt::format("{} x {} x {} cells", grid.ni, grid.nj, grid.nk)));
  }
  auto n = point_count(points_record, file);
  if (!n) return std::unexpected(std::move(n.error()));
  auto points = read_points(points_record, file, objects);
  if (!points) return std::unexpected(std::move(points.error()));
  // Takes the slowest axis first, so the neighbour along i differs from the origin in the last
  // index.
  auto at = [&](std::uint64_t k, std::uint64_t j, std::uint64_t i) {
    const std::uint64_t index[3] = {k, j, i};
    return (*points)(index);
  };
  // Four nodes give the origin and the step along each axis. A failed access to any of them ends
  // the import before a geometry is started.
  auto p0 = at(0, 0, 0);
  if (!p0) return std::unexpected(std::move(p0.error()));
  auto pi = at(0, 0, 1);
  if (!pi) return std::unexpected(std::move(pi.error()));
  auto pj = at(0, 1, 0);
  if (!pj) return std::unexpected(std::move(pj.error()));
  auto pk = at(1, 0, 0);
  if (!pk) return std::unexpected(std::move(pk.error()));
  geometry::Vec3 u{pi->x - p0->x, pi->y - p0->y, pi->z - p0->z};
  geometry::Vec3 v{pj->x - p0->x, pj->y - p0->y, pj->z - p0->z};
  geometry::Vec3 w{pk->x - p0->x, pk->y - p0->y, pk->z - p0->z};
  auto prepared = prepare_representation(relationships, *p0, objects, grid.geometry.local_crs.uuid,
                                         grid.citation.title, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The steps were taken between points as stored, so their vertical parts are negated here to
  // agree with the origin that prepare_representation flipped.
  if (prepared->z_increasing_downward) {
    u.w = -u.w;
    v.w = -v.w;
    w.w = -w.w;
  }
  const std::uint64_t ni = grid.ni, nj = grid.nj, nk = grid.nk;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t nodes = 0;
  std::uint64_t cells = 0;
  // A grid has one more node than cells along each axis: 2 x 3 x 4 cells need 3 x 4 x 5 = 60 nodes
  // for 24 cells. Keeping the axis counts below kMax makes the additions and the later signed
  // casts valid. When an early test fails, cells may be left incomplete, but then the import
  // stops.
  const bool fits = ni < kMax && nj < kMax && nk < kMax &&
                    !__builtin_mul_overflow(ni + 1, nj + 1, &nodes) && !__builtin_mul_overflow(nodes, nk + 1, &nodes) &&
                    !__builtin_mul_overflow(ni, nj, &cells) && !__builtin_mul_overflow(cells, nk, &cells);
  if (!fits || nodes != *n)
    return std::unexpected(
        fail(fmt::format("Broken voxet: Point count is {} but grid size is ({}, {}, {})", *n, ni, nj, nk)));
  auto orientation = geometry::GridOrientation::create(u, v, w);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  // The extents count cells, unlike those of the elevation grid, which count nodes.
  const geometry::GridBound bound{
      {0, 0, 0}, {static_cast<std::int64_t>(ni), static_cast<std::int64_t>(nj), static_cast<std::int64_t>(nk)}};
  auto part = prepared->geometry->create_voxet(bound, *orientation, std::nullopt, std::nullopt, {}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  // A voxet holds one value per cell index, its node properties too: a
  // node property is read at the nodes (k, j, i) below (Nk, Nj, Ni), so
  // that every column fits the part.
  for (std::size_t m = 0; m < prepared->columns.size() && m < (*part)->property_count(); ++m)
    if (auto ok = read_property_values(prepared->columns[m], **part, m, Indices{0, cells, ni, nj}, file, objects); !ok)
      return ok;
  return {};
}

// An absent type and one without a counterpart here both become Undefined. That is not an error:
// parse compares the kind with Voxet alone, and only for IJK grids.
GeometryType geometry_kind_of(const std::optional<network::FeatureType>& t) {
  using F = network::FeatureType;
  if (!t) return GeometryType::Undefined;
  switch (*t) {
    case F::PointSet: return GeometryType::PointSet;
    case F::Tin: return GeometryType::Tin;
    case F::MultiLine: return GeometryType::MultiLine;
    case F::Tetrahedral: return GeometryType::Tetrahedral;
    case F::Voxet: return GeometryType::Voxet;
    case F::SGrid: return GeometryType::SGrid;
    case F::Profile: return GeometryType::Profile;
    case F::ElevationGrid: return GeometryType::ElevationGrid;
    case F::Segy2d: return GeometryType::Segy2D;
    case F::Segy3d: return GeometryType::Segy3D;
    default: return GeometryType::Undefined;
  }
}

}  // namespace

// Maps the element a property is attached to onto what a part can hold: one value per cell or
// triangle, or one per node. The error for other kinds is what makes collect_related_properties
// leave such a property out.
Result<FeaturePropertyKind> element_alignment(const IndexableElement& e) {
  switch (e.kind) {
    case IndexableElement::Kind::Cells:
    case IndexableElement::Kind::Triangles: return FeaturePropertyKind::Primitive;
    case IndexableElement::Kind::Nodes: return FeaturePropertyKind::Vertex;
    default: return failed<FeaturePropertyKind>(fail("Unknown alignment type for element type: " + debug(e)));
  }
}

std::string citation_of_property(const ResqmlObject& property) { return citation_of(property).title; }

geometry::FeaturePropertyKind alignment_of_property(const ResqmlObject& property) {
  // The Vertex fallback applies only to properties attached to an unsupported element, which
  // collect_related_properties does not return.
  return element_alignment(element_of(property)).value_or(FeaturePropertyKind::Vertex);
}

// Gives code outside this unit the same type decision that prepare_representation uses, so both
// declare equal columns.
geometry::PropertyType column_type_of(const RelatedProperty& property, const EpcPackage& objects) {
  return column_type(property, objects);
}

// Selects the properties among an object's relationships, in relationship order, and that order
// becomes the column order. A property related twice yields two entries. Entries point into
// objects, which must outlive the result.
std::vector<RelatedProperty> collect_related_properties(const std::vector<Relationship>& relationships,
                                                        const EpcPackage& objects) {
  std::vector<RelatedProperty> out;
  for (const Relationship& r : relationships) {
    if (r.id.form == RelationshipId::Form::Hdf5File) continue;
    const auto it = objects.find(r.id.uuid);
    // A relationship to an object that the package does not hold is passed over without an error.
    if (it == objects.end()) continue;
    const ResqmlObject& o = it->second.object;
    PropertyValueKind kind;
    if (std::holds_alternative<ContinuousProperty>(o)) kind = PropertyValueKind::Continuous;
    else if (std::holds_alternative<CategorialProperty>(o)) kind = PropertyValueKind::Categorical;
    else if (std::holds_alternative<DiscreteProperty>(o)) kind = PropertyValueKind::Discrete;
    else continue;
    // Only properties with a known alignment get through, which lets prepare_representation
    // dereference the alignment without testing it.
    if (!element_alignment(element_of(o))) continue;
    out.push_back(RelatedProperty{kind, &o});
  }
  return out;
}

// Builds the declarations alone, for callers that already hold the related properties. Entry k
// describes related[k], so values must be pushed with the same indices.
geometry::GeometryProperties declare_properties(const std::vector<RelatedProperty>& related,
                                                const EpcPackage& objects) {
  geometry::GeometryProperties out;
  out.reserve(related.size());
  for (const auto& p : related) {
    out.push_back(geometry::GeometryProperty{
        alignment_of_property(*p.property),
        geometry::BufferedProperty::create(column_type(p, objects), citation_of(*p.property).title)});
  }
  return out;
}

// A voxet is a regular box of cells, so a grid is refused if it has gaps between layers, split
// coordinate lines or split faces. Gaps are reported first and by themselves, while the two kinds
// of splits are named together in one message.
Result<void> check_voxet_compatible(const IjkGridRepresentation& grid, const EpcPackage& objects,
                                    const std::vector<Relationship>& relationships) {
  if (grid.k_gaps) return std::unexpected(fail("IJK grid contains K-gaps: This grid cannot be parsed as a voxet."));
  const bool split_nodes = grid.geometry.split_coordinate_lines.has_value();
  bool split_faces = false;
  for (const Relationship& r : relationships) {
    if (r.id.form == RelationshipId::Form::Hdf5File) continue;
    const auto* sub = find_object<SubRepresentation>(objects, r.id.uuid);
    // Split faces show up as a related sub-representation that indexes pillars. One is enough, so
    // the search stops there.
    if (sub && sub->sub_representation_patch.element_indices.indexable_element.kind == IndexableElement::Kind::Pillars) {
      split_faces = true;
      break;
    }
  }
  if (!split_nodes && !split_faces) return {};
  const char* filler = split_nodes && split_faces ? "has split nodes and split faces"
                       : split_nodes              ? "has split nodes"
                                                  : "has split faces";
  return std::unexpected(fail(fmt::format("The geometry {} and cannot be parsed as voxet (try parsing as sgrid).", filler)));
}

// Derives the HDF5 file that lies beside the package by replacing the last extension:
// dir/model.epc gives dir/model.h5, and a.b.epc gives a.b.h5.
Result<std::string> hdf5_file_name(std::string_view package_file) {
  const std::filesystem::path file(package_file);
  const std::filesystem::path name = file.filename();
  // A path that ends in a separator has an empty file name, and the dot names stand for
  // directories, so none of them has a stem to use.
  if (name.empty() || name == "." || name == "..") return std::unexpected(fail("Failed to extract file stem"));
  const std::string text = name.string();
  const auto dot = text.rfind('.');
  // A leading dot belongs to the name and does not start an extension, so .epc becomes .epc.h5. A
  // name without a dot just gets the ending added.
  const std::string stem = dot == std::string::npos || dot == 0 ? text : text.substr(0, dot);
  return (file.parent_path() / (stem + ".h5")).string();
}

// The uuid is required because a package may hold many objects and parse imports exactly one. A
// missing geometry type is accepted and matters only for IJK grids.
Result<ResqmlParser> ResqmlParser::from_options(const FileParsingOptions& options) {
  if (!options.subfeature_id) return std::unexpected(fail("Uuid is obligatory for RESQML parser."));
  auto uuid = parse_uuid(*options.subfeature_id);
  if (!uuid) return std::unexpected(fail(uuid.error()));
  return ResqmlParser(geometry_kind_of(options.fc_geometry_type), *uuid);
}

// Opens the HDF5 file first, then reads the package, finds the object by uuid and hands it to the
// import function for its type. A failure to open the HDF5 file therefore ends the call before the
// package is read.
helper::Result<void> ResqmlParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                         GeometrySink& sink) const {
  namespace tracing = helper::tracing;
  // Lives until the function returns, so it covers the early error returns as well as the import.
  const tracing::Span span(tracing::Level::Info, "oxa_parsers::resqml", "parse_file");
  auto h5_name = hdf5_file_name(file_name);
  if (!h5_name) return std::unexpected(std::move(h5_name.error()));
  // Through the root-folder check; HDF5 gets the descriptor's path.
  auto checked = open_for_library(root, *h5_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Runs on the open descriptor before the HDF5 library gets the file, so a file that fails this
  // check is not opened as HDF5 at all.
  if (auto heaps = helper::hdf5::check_structures(checked->fd()); !heaps) return std::unexpected(std::move(heaps.error()));
  // The path belongs to the descriptor held by checked, so checked has to stay in scope while the
  // file is being opened.
  auto file = File::open_read_only(checked->path());
  if (!file) return std::unexpected(std::move(file.error()));
  // Replaces the descriptor's path with the name derived from the package.
  file->set_name(*h5_name);
  auto package = read_epc_package(root, file_name);
  if (!package) return std::unexpected(std::move(package.error()));
  const auto it = package->find(subfeature_id);
  if (it == package->end()) return std::unexpected(fail("Feature with given subfeature id not found"));
  // The entry and its relationships are references into package, which stays alive until the
  // chosen import returns.
  const PackageEntry& entry = it->second;
  const auto& rels = entry.relationships;
  if (const auto* grid = std::get_if<IjkGridRepresentation>(&entry.object)) {
    // Only an explicit request for a voxet takes this path. Any other kind, Undefined included,
    // imports the grid as an SGrid.
    if (geometry_kind == GeometryType::Voxet) {
      // The detailed reason from the check is replaced by advice to use the other form. The import
      // function repeats the check for itself.
      if (!check_voxet_compatible(*grid, *package, rels))
        return std::unexpected(fail("Cannot parse IjkGrid as voxet. Try parsing as SGrid."));
      return import_ijk_grid_as_voxet(*grid, *package, rels, *file, sink);
    }
    return parse_ijk_grid_as_sgrid(*grid, *package, rels, *file, sink);
  }
  // From here on the object's own type decides the result, and the requested geometry kind is not
  // consulted.
  if (const auto* tin = std::get_if<TriangulatedSetRepresentation>(&entry.object))
    return import_triangulated_set(*tin, *package, rels, *file, sink);
  if (const auto* lines = std::get_if<PolylineSetRepresentation>(&entry.object))
    return import_polyline_set(*lines, *package, rels, *file, sink);
  if (const auto* points = std::get_if<PointSetRepresentation>(&entry.object))
    return import_point_set(*points, *package, rels, *file, sink);
  if (const auto* grid2d = std::get_if<Grid2dRepresentation>(&entry.object))
    return import_grid2d(*grid2d, *package, rels, *file, sink);
  // Also reached when the uuid names an object that is no geometry, such as a property or a
  // coordinate system.
  return std::unexpected(fail("Unsupported geometry type"));
}

}  // namespace oxa::parsers::resqml
