/*
 * Turns RESQML patch elements into records. The readers pair a table of child names with a
 * callback: read_fields walks the element and passes the callback a name's position in the table,
 * and the callback stores the value in the matching member. Children with structure of their own
 * go through nested, so a patch pulls in its geometry, and that geometry its points. The first
 * error ends the read and is handed up.
 */
#include "element_readers.hpp"

namespace oxa::parsers::resqml::detail {

Read<IndexableElement> indexable_element_of(const Item& item);

namespace {

// Shared by PointGeometry and Geometry, which are separate types filled from the same two
// children. G needs members local_crs and points that accept these values.
template <class G>
Read<G> read_point_geometry(xml::Element element) {
  // The position in this table is the index on_item receives, so table and callback must change
  // together. Both fields are Required by the default of Field, so leaving either out ends in
  // MissingField.
  static constexpr Field fields[] = {{"LocalCrs"}, {"Points"}};
  G g;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(g.local_crs, nested<DataObjectReference>(it));
    return assign(g.points, nested<PointDataset>(it));
  };
  // Missing children are found only after the walk, so g may be partly filled when this fails; it
  // is dropped and only the error leaves.
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return g;
}

template <class T>
Read<PatchOfValues<T>> read_patch_of_values(xml::Element element) {
  // When RepresentationPatchIndex is missing or nil, on_item is not called for 0 and the member
  // keeps its initial state.
  static constexpr Field fields[] = {{"RepresentationPatchIndex", Presence::Optional}, {"Values"}};
  PatchOfValues<T> p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(p.representation_patch_index, u64_of(it));
    return assign(p.values, nested<Dataset<T>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

}  // namespace

template <>
Read<PointGeometry> read_element<PointGeometry>(xml::Element element) {
  return read_point_geometry<PointGeometry>(element);
}

template <>
Read<Geometry> read_element<Geometry>(xml::Element element) {
  return read_point_geometry<Geometry>(element);
}

template <>
Read<NodePatch> read_element<NodePatch>(xml::Element element) {
  static constexpr Field fields[] = {{"PatchIndex"}, {"Count"}, {"Geometry"}};
  NodePatch p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      // u64_of refuses a minus sign, so -1 gives InvalidType and does not wrap to a huge index.
      case 0: return assign(p.patch_index, u64_of(it));
      case 1: return assign(p.count, u64_of(it));
      // Geometry is the only index left after 0 and 1. A fourth field needs its own case, or its
      // item would be read as a PointGeometry too.
      default: return assign(p.geometry, nested<PointGeometry>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

template <>
Read<Grid2dPatch> read_element<Grid2dPatch>(xml::Element element) {
  // Names are matched, not positions in the XML: a SlowestAxisCount ahead of FastestAxisCount
  // still arrives as index 2.
  static constexpr Field fields[] = {
      {"PatchIndex"}, {"FastestAxisCount"}, {"SlowestAxisCount"}, {"Geometry"}};
  Grid2dPatch p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.patch_index, u64_of(it));
      case 1: return assign(p.fastest_axis_count, u64_of(it));
      case 2: return assign(p.slowest_axis_count, u64_of(it));
      default: return assign(p.geometry, nested<PointGeometry>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

template <>
Read<LinePatch> read_element<LinePatch>(xml::Element element) {
  static constexpr Field fields[] = {
      {"PatchIndex"}, {"ClosedPolylines"}, {"NodeCountPerPolyline"}, {"Geometry"}};
  LinePatch p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.patch_index, u64_of(it));
      case 1: return assign(p.closed_polylines, nested<ClosedPolylines>(it));
      case 2: return assign(p.node_count_per_polyline, nested<Dataset<std::int64_t>>(it));
      // Line and triangle patches read a Geometry where node and grid patches read a
      // PointGeometry; both expect the same children.
      default: return assign(p.geometry, nested<Geometry>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

template <>
Read<TrianglePatch> read_element<TrianglePatch>(xml::Element element) {
  // All five are required, and the first gap in table order is the one reported: without Count and
  // Triangles the error names Count.
  static constexpr Field fields[] = {
      {"PatchIndex"}, {"Count"}, {"NodeCount"}, {"Triangles"}, {"Geometry"}};
  TrianglePatch p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.patch_index, u64_of(it));
      case 1: return assign(p.count, u64_of(it));
      case 2: return assign(p.node_count, u64_of(it));
      case 3: return assign(p.triangles, nested<Dataset<std::int64_t>>(it));
      default: return assign(p.geometry, nested<Geometry>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

template <>
Read<ElementIndices> read_element<ElementIndices>(xml::Element element) {
  static constexpr Field fields[] = {{"IndexableElement"}, {"Indices"}};
  ElementIndices e;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(e.indexable_element, indexable_element_of(it));
    return assign(e.indices, nested<Dataset<std::int64_t>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return e;
}

template <>
Read<SubRepresentationPatch> read_element<SubRepresentationPatch>(xml::Element element) {
  // A second ElementIndices child is a DuplicateField, so a patch holds one set of indices.
  static constexpr Field fields[] = {{"PatchIndex"}, {"Count"}, {"ElementIndices"}};
  SubRepresentationPatch p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.patch_index, u64_of(it));
      case 1: return assign(p.count, u64_of(it));
      default: return assign(p.element_indices, nested<ElementIndices>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

// T selects the Dataset that Values is read into: double here, int64 in the specialization below.
template <>
Read<PatchOfValues<double>> read_element<PatchOfValues<double>>(xml::Element element) {
  return read_patch_of_values<double>(element);
}

template <>
Read<PatchOfValues<std::int64_t>> read_element<PatchOfValues<std::int64_t>>(
    xml::Element element) {
  return read_patch_of_values<std::int64_t>(element);
}

}  // namespace oxa::parsers::resqml::detail
