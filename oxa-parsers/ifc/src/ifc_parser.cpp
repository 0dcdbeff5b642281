/*
 * Turns the entities of an IFC text into geometry that is written to a sink. The text is indexed
 * once, then the requested type and the kinds of entity present decide whether triangles, curve
 * sets or alignments are built. Each builder starts one collection and adds parts to it, pushing
 * vertices before the triangles or segments that refer to them by number. Lengths are scaled to
 * metres on the way, and a vertex with a coordinate that is not finite ends the import with an
 * error. An error can therefore come after the collection has been started.
 */
#include "oxa/parsers/ifc/ifc_parser.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unordered_map>

#include "oxa/helper/floats.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/mapped_file.hpp"

namespace oxa::parsers::ifc {
namespace {

namespace tracing = helper::tracing;
using geometry::Point;

helper::Report msg(std::string text) { return helper::Report::msg(std::move(text)); }

// Moves the error out of a failed result so that it can be returned under another value type. Call
// it only when `r` holds an error; `r` is spent afterwards.
template <class T>
std::unexpected<helper::Report> pass(helper::Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// The size of a unit in the base unit of its kind. A conversion-based
// length unit (feet, inches) is sized by its measure, whose own unit may be
// conversion-based again; a unit whose size cannot be told is refused rather
// than read as metres.
helper::Result<double> unit_size(const IfcEntityIndex& index, Ref id, const IfcNamedUnit& unit, int depth = 0) {
  // Only length units with a conversion are followed further; all others already carry their size
  // in `factor`.
  if (unit.unit_type != UnitKind::Length || !unit.conversion_factor) return unit.factor;
  const auto refused = [&] {
    return std::unexpected(msg(fmt::format(
        "The length unit {} is converted by entity {}, which does not give its size in metres.", id,
        *unit.conversion_factor)));
  };
  const auto* measure = index.lookup<IfcMeasureWithUnit>(*unit.conversion_factor);
  // The depth limit ends a chain of units that refer to each other in a circle. Without it the
  // recursion would not stop.
  if (!measure || !measure->value_component || !measure->unit_component || depth >= 8) return refused();
  const auto* base = index.lookup<IfcNamedUnit>(*measure->unit_component);
  if (!base || base->unit_type != UnitKind::Length) return refused();
  auto base_size = unit_size(index, *measure->unit_component, *base, depth + 1);
  if (!base_size) return base_size;
  // For a foot with factor 1, measured as 0.3048 of a metre whose size is 1, this gives 1 * 0.3048
  // * 1 = 0.3048.
  const double size = unit.factor * *measure->value_component * *base_size;
  // The product can overflow or come out as zero or negative, and each of these would ruin every
  // coordinate scaled by it.
  if (!std::isfinite(size) || !(size > 0.0)) return refused();
  return size;
}

// Metres per unit of the project's length unit; 1 when the file names none.
helper::Result<double> length_factor(const IfcEntityIndex& index) {
  const auto* assignment = index.first<IfcUnitAssignment>();
  if (!assignment) return 1.0;
  // The first length unit in the list decides. If its size cannot be told, that error is returned
  // and no later unit is tried.
  for (Ref id : assignment->units) {
    const auto* unit = index.lookup<IfcNamedUnit>(id);
    if (unit && unit->unit_type == UnitKind::Length) return unit_size(index, id, *unit);
  }
  return 1.0;
}

Point scaled(const Point& p, double f) { return {p.x * f, p.y * f, p.z * f}; }

// A coordinate that is not a finite number would be uploaded as it stands
// and make the feature's bounding box infinite. The message shows the
// coordinates as the file gives them.
bool is_finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Builds the error for a refused vertex. `vertex` is the phrase that names it in the message, such
// as its number in a point list.
std::unexpected<helper::Report> not_finite(const std::string& file_name, const std::string& vertex, const Point& p) {
  return std::unexpected(msg(fmt::format("`{}`: {} has a coordinate that is not a finite number: ({}, {}, {})",
                                         file_name, vertex, helper::display_f64(p.x), helper::display_f64(p.y),
                                         helper::display_f64(p.z))));
}

// Scales `v` to length 1. A vector that is nearly zero or not finite has no usable direction, so
// `fallback` is returned as given and must already have length 1.
std::array<double, 3> normalised(std::array<double, 3> v, std::array<double, 3> fallback) {
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // The comparison is negated so that a NaN length also takes the fallback.
  if (!(len > 1e-12) || !std::isfinite(len)) return fallback;
  return {v[0] / len, v[1] / len, v[2] / len};
}

std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Gives the direction as the file states it, not normalised. A missing reference or fewer than two
// ratios gives nullopt, and a 2D direction gets a z of 0.
std::optional<std::array<double, 3>> direction_of(const IfcEntityIndex& index, std::optional<Ref> id) {
  if (!id) return std::nullopt;
  const auto* d = index.lookup<IfcDirection>(*id);
  if (!d || d->ratios.size() < 2) return std::nullopt;
  return std::array<double, 3>{d->ratios[0], d->ratios[1], d->ratios.size() > 2 ? d->ratios[2] : 0.0};
}

// Builds three perpendicular axes of length 1 from a location and up to two directions. With axis
// (0,0,1) and reference direction (1,0,1), `along` is 1, x becomes (1,0,0) and y becomes (0,1,0).
Placement axis_placement(const IfcEntityIndex& index, const IfcAxis2Placement3D& a) {
  Placement p;
  if (const auto* loc = index.lookup<IfcCartesianPoint>(a.location)) p.origin = loc->coordinates;
  // z is settled first, since x is corrected against it and y is derived from both.
  const auto z = normalised(direction_of(index, a.axis).value_or(p.z), {0.0, 0.0, 1.0});
  auto x = direction_of(index, a.ref_direction).value_or(std::array<double, 3>{1.0, 0.0, 0.0});
  // The x axis is the reference direction made perpendicular to z.
  const double along = x[0] * z[0] + x[1] * z[1] + x[2] * z[2];
  x = {x[0] - along * z[0], x[1] - along * z[1], x[2] - along * z[2]};
  // Used when the reference direction is parallel to z and nothing is left of it after the
  // projection. The world x axis serves unless z lies close to it, in which case the world y axis
  // is taken, so the substitute is never parallel to z.
  std::array<double, 3> fallback = std::abs(z[0]) < 0.9 ? std::array<double, 3>{1.0, 0.0, 0.0}
                                                        : std::array<double, 3>{0.0, 1.0, 0.0};
  const double f_along = fallback[0] * z[0] + fallback[1] * z[1] + fallback[2] * z[2];
  fallback = normalised({fallback[0] - f_along * z[0], fallback[1] - f_along * z[1], fallback[2] - f_along * z[2]},
                        {1.0, 0.0, 0.0});
  p.x = normalised(x, fallback);
  p.z = z;
  // The order z, x matters: swapping the operands would flip y and mirror the geometry.
  p.y = cross(z, p.x);
  return p;
}

// Gives the placement that applies `local` first and `parent` second.
Placement compose(const Placement& parent, const Placement& local) {
  // Turns a direction by the parent's axes without adding the parent's origin, because directions
  // must not be shifted. The local origin is a point and goes through apply instead.
  auto rotate = [&](const std::array<double, 3>& v) {
    return std::array<double, 3>{parent.x[0] * v[0] + parent.y[0] * v[1] + parent.z[0] * v[2],
                                 parent.x[1] * v[0] + parent.y[1] * v[1] + parent.z[1] * v[2],
                                 parent.x[2] * v[0] + parent.y[2] * v[1] + parent.z[2] * v[2]};
  };
  Placement out;
  out.origin = parent.apply(local.origin);
  out.x = rotate(local.x);
  out.y = rotate(local.y);
  out.z = rotate(local.z);
  return out;
}

// A shape representation with the placement its points go through. It does not own the
// representation, which must outlive it; `id` is kept for error messages.
struct PlacedRepresentation {
  Ref id{};
  Placement placement;
  const IfcShapeRepresentation* representation{};
};

// Points of one part, pushed as they come; `length` scales to metres.
struct TinTarget {
  geometry::TinWriter& part;
  double length;
  const std::string& file_name;
};

// Writes the triangulated face sets of one representation into one part. An item of another kind
// or a missing point list is an error, not skipped.
helper::Result<void> read_tessellation(const IfcEntityIndex& index, const PlacedRepresentation& placed,
                                       TinTarget target) {
  // Number of vertices pushed by the earlier items. It shifts the indices of each set, which count
  // from its own point list.
  std::uint64_t base = 0;
  for (Ref item : placed.representation->items) {
    const auto* set = index.lookup<IfcTriangulatedFaceSet>(item);
    if (!set) {
      return std::unexpected(
          msg(fmt::format("No IfcTriangulatedFaceSet with id {} found for IfcShapeRepresentation with {}.", item,
                          placed.id)));
    }
    const auto* list = index.lookup<IfcCartesianPointList3D>(set->coordinates);
    if (!list) {
      return std::unexpected(msg(fmt::format(
          "No IfcCartesianPointList3D with id {} found for IfcTriangulatedFaceSet with {}.", set->coordinates, item)));
    }
    const std::uint64_t n = list->coord_list.size();
    // All indices of a set are checked before its first vertex is pushed, so the triangle loop
    // below can use them unchecked.
    for (const auto& t : set->coord_index) {
      for (std::uint64_t i : t) {
        // Indices count from 1. An index of 0 wraps around to the largest unsigned value and is
        // caught by the same comparison.
        if (i - 1 >= n) {
          return std::unexpected(msg(fmt::format("Invalid face: Point at index = {} not found.", i - 1)));
        }
      }
    }
    // The argument is the total for the part so far, not just the points of this set.
    if (auto r = target.part.reserve_vertices(base + n); !r) return pass(r);
    for (std::size_t i = 0; i < list->coord_list.size(); ++i) {
      const Point q = scaled(placed.placement.apply(list->coord_list[i]), target.length);
      if (!is_finite(q)) {
        return not_finite(target.file_name,
                          fmt::format("vertex {} of IfcCartesianPointList3D {}", i + 1, set->coordinates),
                          list->coord_list[i]);
      }
      if (auto r = target.part.push_vertex(q); !r) return pass(r);
    }
    for (const auto& t : set->coord_index) {
      // Both offsets in one step: if an earlier set pushed 4 vertices, index 1 of this set becomes
      // 4 + 1 - 1 = 4. This relies on the part numbering its vertices from 0 in the order they are
      // pushed.
      if (auto r = target.part.push_triangle(base + t[0] - 1, base + t[1] - 1, base + t[2] - 1); !r) return pass(r);
    }
    base += n;
  }
  return {};
}

// Key for finding a vertex by its exact coordinates. There is no tolerance, so points that differ
// in the last digit stay separate vertices.
struct PointKey {
  Point p;
  bool operator==(const PointKey& o) const { return p.x == o.p.x && p.y == o.p.y && p.z == o.p.z; }
};
// Hash that agrees with PointKey's equality: keys that compare equal must get the same hash.
struct PointKeyHash {
  std::size_t operator()(const PointKey& k) const {
    auto h = [](double v) -> std::size_t {
      if (std::isnan(v)) return 0x7ff8;
      // 0.0 and -0.0 compare equal, so both must hash alike or a shared vertex would be stored
      // twice.
      if (v == 0.0) return 0;
      return std::hash<double>{}(v);
    };
    // Each axis is mixed differently. With a plain xor, (1,2,0) and (2,1,0) would get the same
    // hash.
    return h(k.p.x) ^ (h(k.p.y) * 0x9E3779B97F4A7C15ull) ^ (h(k.p.z) * 0xC2B2AE3D27D4EB4Full);
  }
};

// Writes the faces of closed shells into one part and shares vertices between them. References to
// shells, faces, bounds or loops that do not resolve are skipped, while an unknown item, a missing
// point or a loop without 3 or 4 points is an error.
helper::Result<void> read_closed_shells(const IfcEntityIndex& index, const PlacedRepresentation& placed,
                                        TinTarget target) {
  // Maps coordinates as the file gives them to vertex numbers. The map spans all items of the
  // representation, so faces of different shells can share a vertex too; one placement applies to
  // them all.
  std::unordered_map<PointKey, std::uint64_t, PointKeyHash> vertices;
  std::vector<Point> points;
  std::vector<Ref> point_ids;
  for (Ref item : placed.representation->items) {
    RefList shells;
    if (const auto* model = index.lookup<IfcShellBasedSurfaceModel>(item)) {
      shells = model->sbsm_boundary;
    } else if (const auto* brep = index.lookup<IfcManifoldSolidBrep>(item)) {
      // A brep has a single outer shell, which is wrapped in a list so that the loop below handles
      // both cases.
      shells = {brep->outer};
    } else {
      return std::unexpected(
          msg(fmt::format("No surface with id {} found for IfcShapeRepresentation with {}.", item, placed.id)));
    }
    for (Ref shell_id : shells) {
      const auto* shell = index.lookup<IfcClosedShell>(shell_id);
      if (!shell) continue;
      for (Ref face_id : shell->cfs_faces) {
        const auto* face = index.lookup<IfcFace>(face_id);
        if (!face) continue;
        for (Ref bound_id : face->bounds) {
          const auto* bound = index.lookup<IfcFaceOuterBound>(bound_id);
          if (!bound) continue;
          const auto* loop = index.lookup<IfcPolyLoop>(bound->bound);
          if (!loop) continue;
          const std::size_t k = loop->polygon.size();
          if (k != 3 && k != 4) return std::unexpected(msg(fmt::format("Unsupported Polyloop (point count is {})", k)));
          // Both buffers are reused from loop to loop and run in parallel: `point_ids[i]` is the
          // entity that gave `points[i]`, needed only for the error message.
          points.clear();
          point_ids.clear();
          for (Ref pid : loop->polygon) {
            if (const auto* p = index.lookup<IfcCartesianPoint>(pid)) {
              points.push_back(p->coordinates);
              point_ids.push_back(pid);
            }
          }
          // Checked before the corners are read, since these index up to `k - 1`.
          if (points.size() < k) {
            return std::unexpected(msg(fmt::format(
                "Malformed IFC. Points in polyloop missing from file (polyloop refs: {})", loop->polygon)));
          }
          // A loop of four points is split along the diagonal from point 0 to point 2, and both
          // triangles keep the direction of the loop. A loop of three points uses the first row
          // only.
          const std::array<std::array<std::size_t, 3>, 2> corners{{{0, 1, 2}, {2, 3, 0}}};
          for (std::size_t t = 0; t < (k == 4 ? 2u : 1u); ++t) {
            std::array<std::uint64_t, 3> ids{};
            for (std::size_t c = 0; c < 3; ++c) {
              const Point& p = points[corners[t][c]];
              // The map's size is taken before the insertion, so a new point gets the next free
              // number. This matches the part's own numbering only because each added key is
              // followed by exactly one push_vertex.
              const auto [it, added] = vertices.try_emplace(PointKey{p}, vertices.size());
              if (added) {
                const Point q = scaled(placed.placement.apply(p), target.length);
                // NaN never equals itself, so a point with NaN always counts as new and cannot get
                // past this check.
                if (!is_finite(q)) {
                  return not_finite(target.file_name,
                                    fmt::format("the vertex of IfcCartesianPoint {}", point_ids[corners[t][c]]), p);
                }
                auto r = target.part.push_vertex(q);
                if (!r) return pass(r);
              }
              ids[c] = it->second;
            }
            if (auto r = target.part.push_triangle(ids[0], ids[1], ids[2]); !r) return pass(r);
          }
        }
      }
    }
  }
  return {};
}

// Builds one TIN part for each tessellation, brep or surface model representation. Name and length
// unit are settled before the collection is started, so a failure there leaves the sink untouched.
helper::Result<void> build_tin_geometry(const IfcEntityIndex& index, const std::string& file_name,
                                        GeometrySink& sink) {
  auto name = index.project_name();
  if (!name) return pass(name);
  auto length_unit = length_factor(index);
  if (!length_unit) return pass(length_unit);
  const double length = *length_unit;
  auto collection = sink.start_geometry(geometry::GeometryDescription{std::move(*name), {}, {}}, {});
  if (!collection) return pass(collection);

  auto read_one = [&](const PlacedRepresentation& placed) -> helper::Result<void> {
    const std::string& type = placed.representation->representation_type;
    const bool tessellation = type == "Tessellation";
    // Other representation types are passed over without an error and without creating an empty
    // part.
    if (!tessellation && type != "Brep" && type != "SurfaceModel") return {};
    auto tin = (*collection)->create_tin({}, std::nullopt);
    if (!tin) return pass(tin);
    const TinTarget target{**tin, length, file_name};
    return tessellation ? read_tessellation(index, placed, target) : read_closed_shells(index, placed, target);
  };

  const auto proxies = index.all<IfcBuildingElementProxy>();
  // If the file has proxies, only representations reached through them are read, each at its
  // proxy's placement. A representation used by two proxies is therefore written twice, once for
  // each placement.
  if (!proxies.empty()) {
    for (const EntityEntry* entry : proxies) {
      const auto& proxy = std::get<IfcBuildingElementProxy>(entry->entity);
      const Placement placement = object_placement(index, proxy.object_placement);
      const auto* shape = index.lookup<IfcProductDefinitionShape>(proxy.representation);
      if (!shape) continue;
      for (Ref id : shape->representations) {
        const auto* rep = index.lookup<IfcShapeRepresentation>(id);
        if (!rep) continue;
        if (auto r = read_one(PlacedRepresentation{id, placement, rep}); !r) return r;
      }
    }
    return {};
  }
  const auto reps = index.all<IfcShapeRepresentation>();
  if (reps.empty()) {
    return std::unexpected(msg("Cannot get tessellations from this IFC file (No IfcShapeRepresentations found)."));
  }
  for (const EntityEntry* entry : reps) {
    // No product leads to the representation on this path, so it gets a default placement.
    const PlacedRepresentation placed{entry->id, {}, &std::get<IfcShapeRepresentation>(entry->entity)};
    if (auto r = read_one(placed); !r) return r;
  }
  return {};
}

// Adds one polyline to the part as a chain of segments: three points give three vertices and two
// segments. Nothing is shared with polylines pushed earlier.
helper::Result<void> push_polyline(const IfcEntityIndex& index, const IfcPolyline& line, geometry::LineMeshWriter& part,
                                   double length, const std::string& file_name) {
  if (line.points.size() < 2) return std::unexpected(msg("A polyline must contain at least two points."));
  std::uint64_t previous = 0;
  bool first = true;
  for (Ref id : line.points) {
    const auto* p = index.lookup<IfcCartesianPoint>(id);
    if (!p) return std::unexpected(msg(fmt::format("Point with id {} not found.", id)));
    const Point q = scaled(p->coordinates, length);
    if (!is_finite(q)) {
      return not_finite(file_name, fmt::format("the vertex of IfcCartesianPoint {}", id), p->coordinates);
    }
    // The number comes from the part, because it already holds vertices when several polylines are
    // written into it.
    auto v = part.push_vertex(q);
    if (!v) return pass(v);
    // The first point has no predecessor, so it only sets `previous`.
    if (!first) {
      if (auto s = part.push_segment(previous, *v); !s) return pass(s);
    }
    previous = *v;
    first = false;
  }
  return {};
}

// Writes each curve set representation as one multi-line part, going from set to composite curve
// to segment to polyline. Each link must resolve to the expected kind, otherwise the import ends
// with an error that names both entities.
helper::Result<void> import_curve_sets(const IfcEntityIndex& index, const std::string& file_name,
                                       GeometrySink& sink) {
  const auto reps = index.all<IfcShapeRepresentation>();
  if (reps.empty()) {
    return std::unexpected(msg("Cannot get tessellations from this IFC file (No IfcShapeRepresentation found)."));
  }
  auto name = index.project_name();
  if (!name) return pass(name);
  auto length_unit = length_factor(index);
  if (!length_unit) return pass(length_unit);
  const double length = *length_unit;
  auto collection = sink.start_geometry(geometry::GeometryDescription{std::move(*name), {}, {}}, {});
  if (!collection) return pass(collection);
  for (const EntityEntry* entry : reps) {
    const auto& rep = std::get<IfcShapeRepresentation>(entry->entity);
    // Filtered before the part is created, so other representations leave no empty part behind.
    if (rep.representation_type != "GeometricCurveSet") continue;
    auto part = (*collection)->create_multi_line({}, std::nullopt);
    if (!part) return pass(part);
    for (Ref item : rep.items) {
      const auto* set = index.lookup<IfcGeometricCurveSet>(item);
      if (!set) {
        return std::unexpected(msg(fmt::format(
            "No IfcGeometricCurveSet with id {} found for IfcShapeRepresentation with {}.", item, entry->id)));
      }
      for (Ref element : set->elements) {
        const auto* curve = index.lookup<IfcCompositeCurve>(element);
        if (!curve) {
          return std::unexpected(msg(fmt::format(
              "No IfcCompositeCurve with id {} found for IfcGeometricCurveSet with {}.", element, item)));
        }
        for (Ref seg_id : curve->segments) {
          const auto* seg = index.lookup<IfcCompositeCurveSegment>(seg_id);
          if (!seg) {
            return std::unexpected(msg(fmt::format(
                "No IfcCompositeCurveSegment with id {} found for IfcCompositeCurve with {}.", seg_id, element)));
          }
          const auto* line = index.lookup<IfcPolyline>(seg->parent_curve);
          if (!line) {
            return std::unexpected(msg(fmt::format(
                "No IfcPolyLine with id {} found for IfcCompositeCurveSegment with {}.", seg->parent_curve, seg_id)));
          }
          if (auto r = push_polyline(index, *line, **part, length, file_name); !r) return r;
        }
      }
    }
  }
  return {};
}

// Builds one multi-line part per alignment by joining its horizontal and vertical segments into a
// polyline in metres. Unlike the other builders it requires a project and a unit assignment, and
// does not fall back to metres.
helper::Result<void> import_alignments(const IfcEntityIndex& index, const IfcPeuckerParams& params,
                                       const std::string& file_name, GeometrySink& sink) {
  const auto* project = index.first<IfcProject>();
  if (!project) return std::unexpected(msg("IfcProject not found when building alignment model."));
  geometry::FeatureAttributeList attributes;
  // The reference's name is passed on as it stands, without being checked for an EPSG code.
  if (const auto* crs = index.first<IfcProjectedCRS>()) {
    attributes.emplace_back(geometry::feature_attribute_key::Custom{"CRS"},
                            geometry::feature_attribute_value::String{crs->name});
  }
  auto collection = sink.start_geometry(
      geometry::GeometryDescription{fmt::format("{}-{}", project->name, project->long_name), {}, std::move(attributes)},
      {});
  if (!collection) return pass(collection);
  for (const EntityEntry* entry : index.all<IfcAlignment>()) {
    const auto& alignment = std::get<IfcAlignment>(entry->entity);
    const auto* curve = index.lookup<IfcAlignmentCurve>(alignment.axis);
    if (!curve) return std::unexpected(msg("IfcAlignmentCurve not found when building alignment model."));
    const auto* horizontal = index.lookup<IfcAlignment2DHorizontal>(curve->horizontal);
    if (!horizontal) {
      return std::unexpected(msg("No horizontal segments found in alignment curve. Geometry is considered empty."));
    }
    const auto* vertical = index.lookup<IfcAlignment2DVertical>(curve->vertical);
    if (!vertical) {
      return std::unexpected(msg("No vertical segments found in alignment curve. Geometry is considered empty."));
    }
    const auto* assignment = index.first<IfcUnitAssignment>();
    if (!assignment) return std::unexpected(msg("IfcUnitAssignment not found when making alignment model"));
    // Both a length and an angle unit are needed here, because start directions of horizontal
    // segments are angles.
    auto units = find_units(assignment->units, index);
    if (!units) return pass(units);
    const auto [length, angle] = *units;

    std::vector<VerticalSegment> v_segments;
    for (Ref id : vertical->segments) {
      if (const auto* line = index.lookup<IfcAlignment2DVerSegLine>(id)) {
        // Distances and heights are scaled, but the gradient is a ratio of two lengths and stays
        // the same in any unit.
        v_segments.push_back({false, line->start_dist_along * length, line->horizontal_length * length,
                              line->start_height * length, line->start_gradient, 0.0, false});
      } else if (const auto* arc = index.lookup<IfcAlignment2DVerSegCircularArc>(id)) {
        // Written as a negation so that a NaN radius is refused as well.
        if (!(arc->radius > 0.0)) {
          return std::unexpected(msg(fmt::format("The vertical arc {} has a radius at or below 0.", id)));
        }
        v_segments.push_back({true, arc->start_dist_along * length, arc->horizontal_length * length,
                              arc->start_height * length, arc->start_gradient, arc->radius * length,
                              arc->is_convex});
        // Can only be asked once the segment is complete, hence the look at the element just
        // added. The message below shows the file's own values, not the scaled ones.
        if (!vertical_arc_stays_on_circle(v_segments.back())) {
          return std::unexpected(msg(fmt::format(
              "The vertical arc {} runs past its circle: a horizontal length of {} and a gradient of {} do not fit "
              "a radius of {}.",
              id, helper::display_f64(arc->horizontal_length), helper::display_f64(arc->start_gradient),
              helper::display_f64(arc->radius))));
        }
      }
    }
    // An unknown id or a segment of another kind adds nothing in the loop above. The count reveals
    // this, so a profile with a gap is not built.
    if (v_segments.size() < vertical->segments.size()) {
      return std::unexpected(
          msg("Not all `Alignment2DVerSegLine` references defined. This geometry is corrupt. Aborting."));
    }
    std::vector<HorizontalSegment> h_segments;
    for (Ref id : horizontal->segments) {
      const auto* seg = index.lookup<IfcAlignment2DHorizontalSegment>(id);
      if (!seg) continue;
      if (const auto* line = index.lookup<IfcLineSegment2D>(seg->curve_geometry)) {
        const auto* start = index.lookup<IfcCartesianPoint>(line->start_point);
        if (!start) continue;
        // Coordinates and lengths take the length factor and the direction takes the angle factor.
        // In a file in millimetres and degrees, 5000 becomes 5 and 90 becomes about 1.5708.
        h_segments.push_back({false, scaled(start->coordinates, length), line->start_direction * angle,
                              line->segment_length * length, 0.0, false});
      } else if (const auto* arc = index.lookup<IfcCircularArcSegment2D>(seg->curve_geometry)) {
        // A segment whose start point is missing is left out here and then caught by the count
        // after the loop.
        const auto* start = index.lookup<IfcCartesianPoint>(arc->start_point);
        if (!start) continue;
        if (!(arc->radius > 0.0)) {
          return std::unexpected(msg(fmt::format("The horizontal arc {} has a radius at or below 0.", id)));
        }
        h_segments.push_back({true, scaled(start->coordinates, length), arc->start_direction * angle,
                              arc->segment_length * length, arc->radius * length, arc->is_ccw});
      }
    }
    // Same rule as for the vertical segments: one segment that could not be read rejects the whole
    // alignment.
    if (h_segments.size() < horizontal->segments.size()) {
      return std::unexpected(
          msg("Not all `Alignment2DHorizontalSegment` references defined. This geometry is corrupt."));
    }
    const AlignmentPolyline polyline = build_alignment_polyline(h_segments, v_segments, params);
    auto part = (*collection)->create_multi_line({}, std::nullopt);
    if (!part) return pass(part);
    for (std::size_t i = 0; i < polyline.vertices.size(); ++i) {
      const Point& p = polyline.vertices[i];
      if (!is_finite(p)) {
        // This vertex is computed, not read from a point entity, so the message gives its position
        // in the polyline and its coordinates in metres.
        return not_finite(file_name, fmt::format("vertex {} of IfcAlignment {}", i + 1, entry->id), p);
      }
      if (auto r = (*part)->push_vertex(p); !r) return pass(r);
    }
    // The segments refer to positions in `polyline.vertices`. They are valid for the part because
    // it is new and all vertices were pushed in that order.
    for (const auto& [a, b] : polyline.segments) {
      if (auto r = (*part)->push_segment(a, b); !r) return pass(r);
    }
  }
  return {};
}

}  // namespace

// Weights the three axes by the coordinates of `p` and adds the origin. With origin (10,0,0) and x
// axis (0,1,0), the point (5,0,0) becomes (10,5,0).
Point Placement::apply(const Point& p) const {
  return {origin.x + p.x * x[0] + p.y * y[0] + p.z * z[0], origin.y + p.x * x[1] + p.y * y[1] + p.z * z[1],
          origin.z + p.x * x[2] + p.y * y[2] + p.z * z[2]};
}

Placement object_placement(const IfcEntityIndex& index, Ref placement) {
  // Innermost first. A chain that comes back to a placement it has passed
  // is cut there, so that each placement counts once; one relative to itself
  // is its own location. The length is bounded as well, at a depth no real
  // file reaches, so that many products over one long chain stay cheap.
  std::vector<Placement> chain;
  std::vector<Ref> passed;
  std::optional<Ref> next = placement;
  while (next && chain.size() < 64) {
    // If A is relative to B and B to A, a start at A collects A and B and stops when A comes up
    // again.
    if (std::ranges::find(passed, *next) != passed.end()) break;
    const auto* local = index.lookup<IfcLocalPlacement>(*next);
    // A link that does not resolve ends the chain without an error; what was collected so far
    // still counts.
    if (!local) break;
    const auto* axes = index.lookup<IfcAxis2Placement3D>(local->relative_placement);
    if (!axes) break;
    passed.push_back(*next);
    chain.push_back(axis_placement(index, *axes));
    next = local->placement_rel_to;
  }
  Placement world;
  // Runs from the outermost placement inwards, since each one is given in the axes of its parent.
  // The other direction would apply the rotations in the wrong order.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) world = compose(world, *it);
  return world;
}

// Returns the length factor first and the angle factor second. The first unit of each kind wins,
// and a missing kind is an error.
helper::Result<std::pair<double, double>> find_units(const RefList& units, const IfcEntityIndex& index) {
  std::optional<Ref> length_id;
  const IfcNamedUnit* length = nullptr;
  std::optional<double> angle;
  for (Ref id : units) {
    const auto* unit = index.lookup<IfcNamedUnit>(id);
    if (!unit) continue;
    // The id is kept along with the unit because unit_size names it in its error message.
    if (unit->unit_type == UnitKind::Length && !length) length = unit, length_id = id;
    if (unit->unit_type == UnitKind::PlaneAngle && !angle) angle = unit->factor;
  }
  if (!length) return std::unexpected(msg("Could not find length unit. Aborting."));
  if (!angle) return std::unexpected(msg("Could not find angular unit. Aborting."));
  auto size = unit_size(index, *length_id, *length);
  if (!size) return pass(size);
  return std::pair{*size, *angle};
}

// Reads the number from a name such as `EPSG:25832`. The prefix must match exactly, one leading
// plus sign is accepted, and spaces, letters or an empty number give nullopt.
std::optional<std::uint32_t> parse_epsg_code(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || name.substr(0, colon) != "EPSG") return std::nullopt;
  std::string_view digits = name.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most 4294967295 before the next multiplication
    // and cannot overflow 64 bits however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Picks the builder from the requested type and the entities in the file. A request the file
// cannot serve gives an error, not an empty result.
helper::Result<void> parse_text(const IfcParser& parser, std::string_view text, const std::string& file_name,
                                GeometrySink& sink) {
  auto entries = read_ifc_entities(text);
  if (!entries) return pass(entries);
  const IfcEntityIndex index(*entries);
  const bool tin = !index.all<IfcTriangulatedFaceSet>().empty() || !index.all<IfcClosedShell>().empty();
  const bool lines = !index.all<IfcGeometricCurveSet>().empty() || !index.all<IfcAlignment>().empty();
  auto multi_line = [&]() -> helper::Result<void> {
    // Curve sets take precedence: if a file has both, its alignments are not imported.
    if (!index.all<IfcGeometricCurveSet>().empty()) return import_curve_sets(index, file_name, sink);
    return import_alignments(index, parser.peucker_params, file_name, sink);
  };
  const helper::Report refused = msg("Only TIN and MultiLine geometries supported by the IFC parser.");
  switch (parser.requested_type) {
    case GeometryType::Tin:
      if (tin) return build_tin_geometry(index, file_name, sink);
      break;
    case GeometryType::MultiLine:
      if (lines) return multi_line();
      break;
    case GeometryType::Undefined:
      // Without a requested type, lines are tried before triangles, so a file with both yields
      // only its lines.
      if (lines) return multi_line();
      if (tin) return build_tin_geometry(index, file_name, sink);
      break;
    default: break;
  }
  return std::unexpected(refused);
}

// Opens the file below `root`, maps it and parses the text while the mapping is still in scope.
helper::Result<void> IfcParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                      GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, "oxa_parsers::ifc", "parse_file");
  auto file = open_file_in_root(root, file_name);
  if (!file) return pass(file);
  auto mapped = MappedFile::map(**file);
  if (!mapped) return pass(mapped);
  return mapped->checked(parse_text(*this, mapped->text(), file_name, sink));
}

}  // namespace oxa::parsers::ifc
