/*
 * Reads point data and decides which of several forms an element describes. The element readers
 * first collect optional children into a loose proxy, since field checks alone cannot tell which
 * combinations belong together. point_dataset_from_proxy then turns the proxy into one form of
 * PointDataset, or into an error for what is wanting. It moves the arrays out of the proxy, which
 * is spent afterwards.
 */
#include "element_readers.hpp"

namespace oxa::parsers::resqml {

// Forms are tried in a fixed order: lattice, coordinates, parameters, and last z values over a
// supporting geometry. The first that fits wins and leftover fields are ignored, so coordinates
// beside parameters give a CoordinateArray. An origin without offsets is no lattice and falls
// through to the next form.
std::expected<PointDataset, ReadError> point_dataset_from_proxy(PointDatasetProxy proxy) {
  using K = ReadError::Kind;
  if (proxy.origin && proxy.offsets)
    return Point3dLatticeArray{*proxy.origin, std::move(*proxy.offsets)};
  if (proxy.coordinates) return CoordinateArray{std::move(*proxy.coordinates)};
  if (proxy.parameters) {
    // Parameters settle the choice: absent lines are an error, not a reason to try the supporting
    // geometry.
    if (!proxy.parametric_lines) return detail::fail(K::ExpectParametricLines);
    return ParametricArray{std::move(*proxy.parameters), std::move(*proxy.parametric_lines)};
  }
  // An empty proxy gets here too, so a dataset with none of the known children reports
  // ExpectSupportingGeometry.
  if (!proxy.supporting_geometry) return detail::fail(K::ExpectSupportingGeometry);
  SupportingGeometry& g = *proxy.supporting_geometry;
  std::variant<Point3dLatticeArray, NodeIndexLattice> supporting;
  // Two flags, because with only an origin or only offsets both are false and the geometry ends in
  // InvalidSupportingGeometries. So does one with a lattice and node indices together, or with
  // neither.
  const bool lattice = g.origin && g.offsets;
  const bool no_lattice = !g.origin && !g.offsets;
  if (lattice && !g.node_indices_on_supporting_representation) {
    supporting = Point3dLatticeArray{*g.origin, std::move(*g.offsets)};
  } else if (no_lattice && g.node_indices_on_supporting_representation) {
    // Only node indices need the representation; one given beside a lattice is dropped without an
    // error.
    if (!g.supporting_representation) return detail::fail(K::ExpectSupportingRepresentation);
    std::optional<std::uint64_t> start;
    std::vector<IntegerOffset> offsets;
    // The first start value counts and later ones are skipped, while offsets keep their order:
    // start 5, offset A, start 9, offset B gives start 5 with A and B, which passes both checks
    // below.
    for (const auto& entry : g.node_indices_on_supporting_representation->entries) {
      if (const auto* s = std::get_if<StartValue>(&entry)) {
        if (!start) start = s->value;
      } else {
        offsets.push_back(std::get<IntegerOffset>(entry));
      }
    }
    if (!start) return detail::fail(K::NoOffsetFound);
    if (offsets.size() < 2) return detail::fail(K::TooFewOffsets);
    supporting = NodeIndexLattice{std::move(*g.supporting_representation), *start, std::move(offsets)};
  } else {
    return detail::fail(K::InvalidSupportingGeometries);
  }
  // Checked last, so a faulty supporting geometry is reported ahead of absent z values.
  if (!proxy.z_values) return detail::fail(K::ExpectZValues);
  return ZValueArray{std::move(*proxy.z_values), std::move(supporting)};
}

namespace detail {

template <>
Read<ParametricLineArray> read_element<ParametricLineArray>(xml::Element element) {
  static constexpr Field fields[] = {
      {"ControlPointParameters"}, {"ControlPoints"}, {"KnotCount"}, {"LineKindIndices"}};
  ParametricLineArray p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: {
        // nested yields a wrapper of which only the values are kept. assign would move the whole
        // result, so the error is passed on by hand.
        auto a = nested<DoubleHdf5Array>(it);
        if (!a) return std::unexpected(std::move(a.error()));
        p.control_point_parameters = std::move(a->values);
        return {};
      }
      case 1: {
        auto a = nested<Point3dHdf5Array>(it);
        if (!a) return std::unexpected(std::move(a.error()));
        p.control_points = std::move(a->coordinates);
        return {};
      }
      case 2: return assign(p.knot_count, i64_of(it));
      default: return assign(p.line_kind_indices, nested<Dataset<std::int64_t>>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

template <>
Read<SupportingGeometry> read_element<SupportingGeometry>(xml::Element element) {
  // Nothing is required at this level: an empty element reads without error and is refused later
  // by point_dataset_from_proxy.
  static constexpr Field fields[] = {{"Origin", Presence::Optional},
                                     {"Offset", Presence::OptionalList},
                                     {"NodeIndicesOnSupportingRepresentation", Presence::Optional},
                                     {"SupportingRepresentation", Presence::Optional}};
  SupportingGeometry g;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(g.origin, nested<Point3d>(it));
      case 1: {
        auto o = nested<Offset>(it);
        if (!o) return std::unexpected(std::move(o.error()));
        // Made with the first item, so offsets that are set hold at least one entry, and unset
        // means there was no Offset child.
        if (!g.offsets) g.offsets.emplace();
        g.offsets->push_back(std::move(*o));
        return {};
      }
      case 2:
        return assign(g.node_indices_on_supporting_representation,
                      nested<IntegerLatticeArrayIntermediate>(it));
      default: return assign(g.supporting_representation, nested<DataObjectReference>(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return g;
}

template <>
Read<PointDataset> read_element<PointDataset>(xml::Element element) {
  static constexpr Field fields[] = {{"Coordinates", Presence::Optional},
                                     {"SupportingGeometry", Presence::Optional},
                                     {"ZValues", Presence::Optional},
                                     {"Parameters", Presence::Optional},
                                     {"ParametricLines", Presence::Optional},
                                     {"Origin", Presence::Optional},
                                     {"Offset", Presence::OptionalList}};
  PointDatasetProxy p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.coordinates, nested<Dataset<double>>(it));
      case 1: return assign(p.supporting_geometry, nested<SupportingGeometry>(it));
      case 2: return assign(p.z_values, nested<Dataset<double>>(it));
      case 3: {
        auto a = nested<DoubleHdf5Array>(it);
        if (!a) return std::unexpected(std::move(a.error()));
        p.parameters = std::move(a->values);
        return {};
      }
      case 4: return assign(p.parametric_lines, nested<ParametricLineArray>(it));
      case 5: return assign(p.origin, nested<Point3d>(it));
      default: {
        auto o = nested<Offset>(it);
        if (!o) return std::unexpected(std::move(o.error()));
        if (!p.offsets) p.offsets.emplace();
        p.offsets->push_back(std::move(*o));
        return {};
      }
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  // The choice waits until the whole element is read, so child order does not matter: Coordinates
  // followed by Origin and Offset still gives the lattice.
  return point_dataset_from_proxy(std::move(p));
}

}  // namespace detail
}  // namespace oxa::parsers::resqml
