/*
 * Reads the geometry of an IJK grid and the records that hang below it: gaps between layers, split
 * coordinate lines and the jagged array they use. Each reader maps table positions to members and
 * descends through nested until it meets a Dataset, which holds an HDF5 reference or a constant,
 * not the loaded values. Lengths and counts are therefore taken as written, with no comparison
 * between them at this stage.
 */
#include "element_readers.hpp"

namespace oxa::parsers::resqml::detail {
namespace {

// Accepts exactly "up" and "down" in small letters. Any other text, "Up" included, becomes
// UnsupportedKDirection and is moved into the error so that the message can show it.
Read<KDirection> k_direction_of(const Item& item) {
  auto text = text_of(item);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "up") return KDirection::Up;
  if (*text == "down") return KDirection::Down;
  return fail(ReadError::Kind::UnsupportedKDirection, std::move(*text));
}

}  // namespace

// The case numbers are positions in the table, so table and switch must change together. The two
// datasets of flags may be constants, which lets a grid state "defined everywhere" with one value
// and a count.
template <>
Read<IjkGridGeometry> read_element<IjkGridGeometry>(xml::Element element) {
  static constexpr Field fields[] = {{"GridIsRighthanded", Presence::Optional},
                                     {"KDirection"},
                                     {"PillarGeometryIsDefined", Presence::Optional},
                                     {"PillarShape", Presence::Optional},
                                     {"CellGeometryIsDefined", Presence::Optional},
                                     {"SplitCoordinateLines", Presence::Optional},
                                     {"Points"},
                                     {"LocalCrs"}};
  IjkGridGeometry g;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(g.grid_is_righthanded, bool_of(it));
      case 1: return assign(g.k_direction, k_direction_of(it));
      case 2: return assign(g.pillar_geometry_is_defined, nested<Dataset<bool>>(it));
      case 3: return assign(g.pillar_shape, text_of(it));
      case 4: return assign(g.cell_geometry_is_defined, nested<Dataset<bool>>(it));
      case 5:
        return assign(g.split_coordinate_lines, nested<ColumnLayerSplitCoordinateLines>(it));
      case 6: return assign(g.points, nested<PointDataset>(it));
      // The last entry is the default case, so that the callback returns on every path; an entry
      // added to the table without its own case would land here.
      default: return assign(g.local_crs, nested<DataObjectReference>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return g;
}

// The count is kept beside the flag dataset because the flags may sit in HDF5, where their number
// cannot be seen from the element.
template <>
Read<KGaps> read_element<KGaps>(xml::Element element) {
  static constexpr Field fields[] = {{"Count"}, {"GapAfterLayer"}};
  KGaps k;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(k.count, u64_of(it));
    return assign(k.gap_after_layer, nested<Dataset<bool>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return k;
}

// Pillar indices form a flat dataset, while the columns are a jagged array, whose rows may differ
// in length.
template <>
Read<ColumnLayerSplitCoordinateLines> read_element<ColumnLayerSplitCoordinateLines>(
    xml::Element element) {
  static constexpr Field fields[] = {
      {"Count"}, {"PillarIndices"}, {"ColumnsPerSplitCoordinateLine"}};
  ColumnLayerSplitCoordinateLines s;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(s.count, u64_of(it));
      case 1: return assign(s.pillar_indices, nested<Dataset<std::int64_t>>(it));
      default: return assign(s.columns_per_split_coordinate_line, nested<ResqmlJaggedArray>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return s;
}

// Holds a list of lists as two flat integer datasets. Both go through the same Dataset reader, so
// either may be an HDF5 reference or a constant, independently of the other.
template <>
Read<ResqmlJaggedArray> read_element<ResqmlJaggedArray>(xml::Element element) {
  static constexpr Field fields[] = {{"Elements"}, {"CumulativeLength"}};
  ResqmlJaggedArray j;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(j.elements, nested<Dataset<std::int64_t>>(it));
    return assign(j.cumulative_length, nested<Dataset<std::int64_t>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return j;
}

}  // namespace oxa::parsers::resqml::detail
