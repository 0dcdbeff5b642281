/*
 * Turns the text of a geometry file, and then of its property file, into writer calls on a
 * geometry collection. SfsStream::parse_sfs_stream reads chunks, checks their UTF-8 and hands the
 * text to a Pass, which takes items off the front and drives the stack in SfsParseState; a closing
 * parenthesis pops a level and writes what was collected for it. What a pass leaves unread is put
 * before the next chunk. The state outlives a call, so the geometry run must come first: the
 * properties run writes to the part started last.
 */
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/scanners.hpp"
#include "oxa/parsers/sfs/error.hpp"
#include "oxa/parsers/sfs/grammar.hpp"
#include "oxa/parsers/sfs/property_file.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"

namespace oxa::parsers::sfs {
namespace detail {
// Outside the unnamed namespace: the parse state, a member of the stream's
// class, holds one.
enum class Dimension : std::uint8_t { D2 = 0, D3 = 1, Unset = 2 };
}  // namespace detail

namespace {

using Code = SfsGeometryCode;
using detail::Dimension;
using geometry::Point;

constexpr std::size_t kChunkSize = 65536;
// Every item read whole must fit in this look-ahead.
constexpr std::size_t kLookAhead = 200;
// Rounds a loop may make without taking any text before it gives up, so malformed input ends in an
// error and not in an endless loop.
constexpr int kIdleLimit = 200;
constexpr std::string_view kFactoryTarget = "oxa_parsers::sfs::sfs_factory";
constexpr std::string_view kLoopTarget = "oxa_parsers::sfs";

void debug_event(std::string_view target, const char* text) {
  helper::tracing::event_with(helper::tracing::Level::Debug, target, [&] { return std::string(text); });
}

using LastPart = std::variant<std::monostate, geometry::PointSetWriter*, geometry::LineMeshWriter*,
                              geometry::TinWriter*, geometry::TetrahedralWriter*>;

}  // namespace

// Everything that must survive from one chunk to the next, and from the geometry run to the
// properties run. The stack holds the open geometries with the innermost last, and the lists hold
// what has been read but not yet written.
struct SfsStream::SfsParseState {
  explicit SfsParseState(StreamTarget t) : target(std::move(t)) {}

  StreamTarget target;
  // Shared with the factory.
  std::vector<Code> stack;
  // Set by an opening and unset when the outermost geometry closes, so each main geometry can be
  // 2D or 3D by its own opening.
  Dimension dimension = Dimension::Unset;
  // Points of the line string or point being read. For a net they stay here after the line string
  // has closed, until the element list is complete.
  std::vector<Point> points;
  std::vector<NetElement> elements;
  bool finished = false;
  // The outermost open geometry. It decides what a closed line string becomes: segments, a
  // triangle, a tetrahedron or just the vertices of a net.
  Code main_state = Code::None;
  // The writer of the newest part under its own type, for the finishing steps; last_writer is the
  // same object through its base, for the property values.
  LastPart last_part;
  geometry::PartWriter* last_writer = nullptr;
  // Between main geometries white space may stand before the next opening.
  bool between_mains = false;
  // Vertex number -> pushed index, for one finishing step.
  std::vector<std::uint64_t> index_map;
  std::uint64_t vertex_total = 0;
  std::uint64_t element_total = 0;
  // Coordinates read from the geometry file, in file order.
  std::uint64_t points_read = 0;
  // Run buffers, reused.
  std::string chunk;
  std::string text;
  // Bytes of a character that the end of the last chunk cut in two.
  std::string utf8_tail;
  ValueTuple tuple;

  Code top() const { return stack.empty() ? Code::None : stack.back(); }

  // Leaves last_part and last_writer alone, because the properties run still needs them after the
  // last geometry has ended.
  void reset_finished() {
    finished = false;
    main_state = Code::None;
    points.clear();
    elements.clear();
  }

  // The first dimension offered stands. A different one is just logged, and the coordinates go on
  // being read in the dimension already set.
  void set_dimension(bool three_d) {
    const Dimension offered = three_d ? Dimension::D3 : Dimension::D2;
    if (dimension == Dimension::Unset) dimension = offered;
    else if (dimension != offered) debug_event(kFactoryTarget, "cant change dimension for sub-geometry");
  }

  // Creates the part that receives a main geometry. Several codes share one kind, for example a
  // Polygon and a TetrahedronNet both write tetrahedra. last_part and last_writer must change
  // together; a code without a case makes no part and leaves both as they were.
  helper::Result<void> start_part(Code code) {
    using FL = geometry::FeatureAttributeList;
    geometry::GeometryCollection& g = *target.geometry;
    switch (code) {
      case Code::Point:
      case Code::MultiPoint: {
        g.set_current_name("Point-Metadata");
        auto w = g.create_pointset(FL{}, std::nullopt);
        if (!w) return std::unexpected(std::move(w.error()));
        last_part = *w;
        last_writer = *w;
        return {};
      }
      case Code::LineString:
      case Code::MultiLineString: {
        g.set_current_name("Multiline-Metadata");
        auto w = g.create_multi_line(FL{}, std::nullopt);
        if (!w) return std::unexpected(std::move(w.error()));
        last_part = *w;
        last_writer = *w;
        return {};
      }
      case Code::Polygon:
      case Code::MultiPolygon:
      case Code::TetrahedronNet: {
        g.set_current_name("Tetrahedral-Metadata");
        auto w = g.create_tetrahedral(FL{}, std::nullopt);
        if (!w) return std::unexpected(std::move(w.error()));
        last_part = *w;
        last_writer = *w;
        return {};
      }
      case Code::Triangle:
      case Code::Tin:
      case Code::TriangleNet: {
        g.set_current_name("Tin-Metadata");
        auto w = g.create_tin(FL{}, std::nullopt);
        if (!w) return std::unexpected(std::move(w.error()));
        last_part = *w;
        last_writer = *w;
        return {};
      }
      default: return {};
    }
  }

  // An empty stack means that this code opens a main geometry, so its part is started here; deeper
  // levels write into that same part. The dimension must have been set before, or the push fails.
  helper::Result<void> push_geometry_state(Code code) {
    if (finished) reset_finished();
    if (stack.empty()) {
      if (code == Code::GeometryCollection) return fail(SfsErrorKind::CollectionAsMain);
      main_state = code;
      if (auto started = start_part(code); !started) return started;
    }
    if (dimension == Dimension::Unset)
      return fail(SfsErrorKind::NoDimensionForState);
    stack.push_back(code);
    return {};
  }

  // Null when no part was started or the newest one is of another type.
  template <class W>
  W* part_as() {
    auto* p = std::get_if<W*>(&last_part);
    return p ? *p : nullptr;
  }

  // Numbers count from zero within the vertices of the current finishing step, not within the
  // part. A number past the end is reported as VertexNotFound together with the number.
  helper::Result<std::uint64_t> lookup_vertex_index(std::uint64_t number) const {
    if (number < index_map.size()) return index_map[number];
    return fail(SfsError{SfsErrorKind::VertexNotFound, number, 0});
  }

  // Pushes points[from, to) as vertices of the mesh part W, filling the map.
  template <class W>
  helper::Result<void> push_vertices(std::size_t count, std::uint64_t& vertices) {
    W* w = part_as<W>();
    // Without a fitting writer the map stays empty, so a later lookup fails and no element is
    // written.
    if (!w) return {};
    for (std::size_t i = 0; i < count; ++i) {
      auto index = w->push_vertex(points[i]);
      if (!index) return std::unexpected(std::move(index.error()));
      index_map.push_back(*index);
      ++vertices;
    }
    return {};
  }

  void end_step() {
    index_map.clear();
    points.clear();
    elements.clear();
  }

  // Writes the first collected point; an empty list is logged and not treated as an error.
  helper::Result<void> finish_point(std::uint64_t& vertices) {
    if (points.empty()) {
      debug_event(kFactoryTarget, "found EMPTY point");
    } else if (auto* w = part_as<geometry::PointSetWriter>()) {
      auto pushed = w->push_point(points.front());
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      ++vertices;
    }
    end_step();
    return {};
  }

  // Joins each point to the one before it: four points give four vertices and the segments 0-1,
  // 1-2 and 2-3. A single point gives a vertex and no segment.
  helper::Result<void> finish_linestring(std::uint64_t& vertices, std::uint64_t& elements_pushed) {
    index_map.clear();
    auto* w = part_as<geometry::LineMeshWriter>();
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (w) {
        auto index = w->push_vertex(points[i]);
        if (!index) return std::unexpected(std::move(index.error()));
        index_map.push_back(*index);
        ++vertices;
      }
      if (i > 0) {
        auto a = lookup_vertex_index(i - 1);
        if (!a) return std::unexpected(std::move(a.error()));
        auto b = lookup_vertex_index(i);
        if (!b) return std::unexpected(std::move(b.error()));
        if (w) {
          auto pushed = w->push_segment(*a, *b);
          if (!pushed) return std::unexpected(std::move(pushed.error()));
          ++elements_pushed;
        }
      }
    }
    end_step();
    return {};
  }

  // Takes the first three points as corners. A closed ring such as A B C A therefore gives three
  // vertices and one triangle, and the repeated A is compared but not pushed. A fourth point that
  // differs from the first, or more than four points, is logged and otherwise ignored.
  helper::Result<void> finish_triangle(std::uint64_t& vertices, std::uint64_t& elements_pushed) {
    index_map.clear();
    if (auto r = push_vertices<geometry::TinWriter>(std::min<std::size_t>(points.size(), 3), vertices); !r) return r;
    if (points.size() < 3) return fail(SfsErrorKind::TooFewForTriangle);
    std::array<std::uint64_t, 3> idx{};
    for (std::uint64_t k = 0; k < 3; ++k) {
      auto found = lookup_vertex_index(k);
      if (!found) return std::unexpected(std::move(found.error()));
      idx[k] = *found;
    }
    if (auto* w = part_as<geometry::TinWriter>()) {
      auto pushed = w->push_triangle(idx[0], idx[1], idx[2]);
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      ++elements_pushed;
    }
    if (points.size() == 4) {
      const Point& a = points[0];
      const Point& d = points[3];
      if (!(a.x == d.x && a.y == d.y && a.z == d.z)) debug_event(kFactoryTarget, "4th point doesnt match 1st point");
    } else if (points.size() > 4) {
      debug_event(kFactoryTarget, "too many vertices for triangle");
    }
    end_step();
    return {};
  }

  // Reads the points of a polygon's ring as the corners of one tetrahedron, so four distinct
  // corners are expected and no closing point. Fewer than four fail; further ones are logged and
  // dropped.
  helper::Result<void> finish_tetrahedron(std::uint64_t& vertices, std::uint64_t& elements_pushed) {
    index_map.clear();
    if (auto r = push_vertices<geometry::TetrahedralWriter>(std::min<std::size_t>(points.size(), 4), vertices); !r)
      return r;
    if (points.size() < 4) return fail(SfsErrorKind::TooFewForTetrahedron);
    std::array<std::uint64_t, 4> idx{};
    for (std::uint64_t k = 0; k < 4; ++k) {
      auto found = lookup_vertex_index(k);
      if (!found) return std::unexpected(std::move(found.error()));
      idx[k] = *found;
    }
    if (auto* w = part_as<geometry::TetrahedralWriter>()) {
      auto pushed = w->push_tetrahedron(idx[0], idx[1], idx[2], idx[3]);
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      ++elements_pushed;
    }
    if (points.size() > 4) debug_event(kFactoryTarget, "too many vertices for Tetrahedralsurface");
    end_step();
    return {};
  }

  // Writes a whole net at once: first all collected points, then the elements, whose numbers refer
  // to those points in reading order. An element 0 2 3 uses the first, third and fourth point,
  // whatever indices the writer gave them. N is the number of corners.
  template <class W, std::size_t N>
  helper::Result<void> build_net(std::uint64_t& vertices, std::uint64_t& elements_pushed) {
    index_map.clear();
    if (auto r = push_vertices<W>(points.size(), vertices); !r) return r;
    W* w = part_as<W>();
    for (const NetElement& e : elements) {
      std::array<std::uint64_t, N> idx{};
      for (std::size_t k = 0; k < N; ++k) {
        auto found = lookup_vertex_index(e[k]);
        if (!found) return std::unexpected(std::move(found.error()));
        idx[k] = *found;
      }
      if (w) {
        helper::Result<std::uint64_t> pushed = 0;
        // Must be decided at compile time, because W has just one of the two push methods.
        if constexpr (N == 3) pushed = w->push_triangle(idx[0], idx[1], idx[2]);
        else pushed = w->push_tetrahedron(idx[0], idx[1], idx[2], idx[3]);
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        ++elements_pushed;
      }
    }
    end_step();
    return {};
  }

  // One closing parenthesis: pops the stack and finishes what closed.
  helper::Result<Code> advance_state_machine(std::uint64_t& vertices, std::uint64_t& elements_pushed) {
    if (stack.empty())
      return fail(SfsErrorKind::StackEmpty);
    // The outermost level is closing, so the next main geometry may bring its own dimension.
    if (stack.size() == 1) dimension = Dimension::Unset;
    const Code sub = stack.back();
    stack.pop_back();
    const auto wrong = [] { return fail(SfsErrorKind::WrongState); };
    helper::Result<void> done;
    switch (sub) {
      // The element list comes last in a net, so points and elements are both complete here and
      // the mesh can be built.
      case Code::TriangleElements:
      case Code::TetrahedronElements:
        if (main_state == Code::TriangleNet) done = build_net<geometry::TinWriter, 3>(vertices, elements_pushed);
        else if (main_state == Code::TetrahedronNet)
          done = build_net<geometry::TetrahedralWriter, 4>(vertices, elements_pushed);
        else return wrong();
        break;
      case Code::Point:
        if (main_state != Code::Point && main_state != Code::MultiPoint) return wrong();
        done = finish_point(vertices);
        // A point of its own is a main geometry that has ended.
        if (done && main_state == Code::Point) finished = true;
        break;
      case Code::LineString:
        switch (main_state) {
          // The vertex list of a net has ended. Nothing is written or cleared yet, since the
          // elements that refer to these points are still to come.
          case Code::TriangleNet:
          case Code::TetrahedronNet: break;
          case Code::LineString:
          case Code::MultiLineString:
            done = finish_linestring(vertices, elements_pushed);
            // Likewise a line string of its own.
            if (done && main_state == Code::LineString) finished = true;
            break;
          case Code::Triangle:
          case Code::Tin: done = finish_triangle(vertices, elements_pushed); break;
          case Code::Polygon:
          case Code::MultiPolygon: done = finish_tetrahedron(vertices, elements_pushed); break;
          default: return wrong();
        }
        break;
      default:
        // Closing an inner container, such as one Polygon of a MultiPolygon, has nothing to write;
        // closing the main geometry itself marks it as finished.
        if (sub == main_state) finished = true;
        break;
    }
    if (!done) return std::unexpected(std::move(done.error()));
    return sub;
  }
};

SfsStream::SfsStream(StreamTarget target) : state_(std::make_unique<SfsParseState>(std::move(target))) {}
// Defined here because the unique_ptr can destroy SfsParseState only where that type is complete.
SfsStream::~SfsStream() = default;
std::uint64_t SfsStream::vertex_total() const { return state_->vertex_total; }
std::uint64_t SfsStream::element_total() const { return state_->element_total; }

namespace {

// Consumes leading white space only when something else follows it.
std::string_view skip_leading_whitespace(std::string_view input) {
  const std::string_view rest = skip_whitespace(input);
  return rest.empty() ? input : rest;
}

// A comma with white space around it, when something follows.
std::string_view separator(std::string_view input) {
  const std::string_view at = skip_whitespace(input);
  if (!at.starts_with(',')) return input;
  const std::string_view after = skip_whitespace(at.substr(1));
  return after.empty() ? input : after;
}

// MoreText asks the chunk loop for the next chunk; SectionClosed ends the properties run, whatever
// text still follows.
enum class PassEnd : std::uint8_t { MoreText, SectionClosed };

// One element of a net's element list, appended to the state's elements.
helper::Result<std::string_view> parse_net_element(std::string_view input, SfsStream::SfsParseState& s,
                                                   bool tetrahedron) {
  // Nets are read in 3D only; a 2D one fails here, at its first element, after its vertices have
  // been read.
  if (s.dimension == Dimension::D2) return fail(SfsErrorKind::TwoDimensionalNet);
  auto element = tetrahedron ? parse_tetrahedron_indices(input) : parse_triangle_indices(input);
  auto* read = std::get_if<Read<NetElement>>(&element);
  if (!read) return fail(SfsErrorKind::MissingIndex);
  s.elements.push_back(read->value);
  return read->rest;
}

}  // namespace

namespace detail {

// One run over the text now in the buffer. input is a view into s.text and shrinks from the front,
// so the buffer must not change while a Pass is in use; the caller works out from its remaining
// length how much was consumed. The two counts cover this run alone.
struct Pass {
  SfsStream::SfsParseState& s;
  std::string_view input;
  bool eof;
  bool nets_allowed;
  std::uint64_t vertices = 0;
  std::uint64_t elements = 0;

  // Keeps an item from being read while its end may still lie in the next chunk: with 200 bytes
  // left the pass waits, with 201 it goes on. At the end of the file it goes on with whatever is
  // left.
  bool needs_more() const { return input.size() <= kLookAhead && !eof; }

  // A coordinate that is not a finite number would be uploaded as it stands
  // and make the feature's bounding box infinite.
  helper::Result<void> require_finite(const Point& p) {
    // Counted before the test and not reset between main geometries, so the number in the message
    // is the zero-based position of the point in the file.
    const std::uint64_t number = s.points_read++;
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) return {};
    return std::unexpected(helper::Report::from(SfsError{SfsErrorKind::NonFiniteCoordinate, number, 0})
                               .context(fmt::format("`{}`: vertex {} has a coordinate that is not a finite number: "
                                                    "({}, {}, {})",
                                                    s.target.file_name, number, helper::display_f64(p.x),
                                                    helper::display_f64(p.y), helper::display_f64(p.z))));
  }

  // After a main geometry: its state is reset and white space may follow.
  void main_finished() {
    s.reset_finished();
    s.between_mains = true;
    input = skip_whitespace(input);
  }

  // What follows every action of the geometry pass.
  helper::Result<void> closing_step() {
    if (!input.starts_with(')')) {
      input = separator(input);
      return {};
    }
    input.remove_prefix(1);
    auto popped = s.advance_state_machine(vertices, elements);
    if (!popped) return std::unexpected(std::move(popped.error()));
    const Code p = *popped;
    const Code t = s.top();
    // The vertex list of a net has just closed. The element list has no parenthesis of its own at
    // this place, so its level is pushed without taking any text.
    if (t == Code::TriangleNet && p != Code::TriangleElements) {
      if (auto r = s.push_geometry_state(Code::TriangleElements); !r) return r;
      input = separator(input);
      return {};
    }
    if (t == Code::TetrahedronNet && p != Code::TetrahedronElements) {
      if (auto r = s.push_geometry_state(Code::TetrahedronElements); !r) return r;
      input = separator(input);
      return {};
    }
    // The parenthesis that ends the element list also ends the net. Popping the list built the
    // mesh; the net below it is popped here with no further text, which must mark the main
    // geometry as finished.
    if ((t == Code::TriangleNet && p == Code::TriangleElements) ||
        (t == Code::TetrahedronNet && p == Code::TetrahedronElements)) {
      auto again = s.advance_state_machine(vertices, elements);
      if (!again) return std::unexpected(std::move(again.error()));
      if (!s.finished) return fail(SfsErrorKind::UnknownReturnReason);
      main_finished();
      return {};
    }
    if (s.finished) {
      main_finished();
      return {};
    }
    input = separator(input);
    return {};
  }

  // Opens a member if one starts here. Otherwise closing_step handles the end of the container or
  // a comma; text that is neither is left in place, and the idle limit ends the loop.
  helper::Result<void> open_container(Code member) {
    if (input.starts_with('(')) {
      input.remove_prefix(1);
      if (auto r = s.push_geometry_state(member); !r) return r;
    }
    return closing_step();
  }

  helper::Result<void> geometry() {
    int idle = 0;
    std::size_t noted = input.size();
    while (true) {
      // Must come before needs_more: at the end of the file that test lets the loop go on, and an
      // empty rest would be parsed as an opening and fail.
      if (s.between_mains && s.stack.empty()) {
        input = skip_whitespace(input);
        // Every main geometry of the file has been read.
        if (input.empty()) return {};
      }
      if (needs_more()) return {};
      if (++idle > kIdleLimit)
        return fail(SfsErrorKind::GeometryIdle);
      if (input.size() != noted) {
        idle = 0;
        noted = input.size();
      }
      const Code top = s.top();
      helper::Result<void> step;
      switch (top) {
        case Code::None:
        case Code::GeometryCollection: {
          auto opening = parse_geometry_opening(input, top, nets_allowed);
          if (!opening) return std::unexpected(std::move(opening.error()));
          input = opening->rest;
          s.between_mains = false;
          // Has to precede the push, which refuses a state without a dimension.
          s.set_dimension(opening->value.three_d);
          // An EMPTY geometry has no code, so nothing is pushed and no part is started for it.
          if (opening->value.code == Code::None) {
            debug_event(kLoopTarget, "EMPTY set found");
          } else if (auto r = s.push_geometry_state(opening->value.code); !r) {
            return r;
          }
          step = closing_step();
          break;
        }
        case Code::Point:
        case Code::LineString: {
          const bool three_d = s.dimension == Dimension::D3;
          if (s.dimension == Dimension::Unset)
            return fail(SfsErrorKind::NoDimension);
          auto point = three_d ? parse_point_3d(input) : parse_point_2d(input);
          auto* read = std::get_if<Read<Point>>(&point);
          if (!read)
            return fail(three_d ? SfsErrorKind::No3dPoint : SfsErrorKind::No2dPoint);
          // Checked before the point is stored, so a non-finite coordinate does not reach a
          // writer.
          if (auto finite = require_finite(read->value); !finite) return finite;
          s.points.push_back(read->value);
          input = read->rest;
          // A line string takes one point per round, and the comma or the closing parenthesis
          // after it is handled by the common step. A point has exactly one coordinate tuple and
          // must close at once.
          if (top == Code::LineString) {
            step = closing_step();
            break;
          }
          if (!input.starts_with(')'))
            return fail(SfsErrorKind::PointWithoutParen);
          input.remove_prefix(1);
          if (auto popped = s.advance_state_machine(vertices, elements); !popped)
            return std::unexpected(std::move(popped.error()));
          // A point of its own ends the main geometry here. Within a MultiPoint the loop goes on,
          // and the closing step takes the comma before the next point or the parenthesis that
          // ends the set.
          if (s.finished) {
            main_finished();
            break;
          }
          step = closing_step();
          break;
        }
        // The points of these containers stand one level down, so their opening parenthesis starts
        // a line string.
        case Code::Polygon:
        case Code::Triangle:
        case Code::MultiLineString:
        case Code::TriangleNet:
        case Code::TetrahedronNet: step = open_container(Code::LineString); break;
        // These hold polygons, which in turn hold line strings. A facet of a Tin is thus written
        // when its line string closes, and closing the polygon around it writes nothing.
        case Code::PolyhedralSurface:
        case Code::Tin:
        case Code::MultiPolygon: step = open_container(Code::Polygon); break;
        case Code::MultiPoint: step = open_container(Code::Point); break;
        case Code::TriangleElements:
        case Code::TetrahedronElements: {
          auto rest = parse_net_element(input, s, top == Code::TetrahedronElements);
          if (!rest) return std::unexpected(std::move(rest.error()));
          input = *rest;
          step = closing_step();
          break;
        }
      }
      if (!step) return step;
    }
  }

  // Reads value tuples and writes them to the part started last, one value for each column. If a
  // file has several main geometries, the earlier parts get no values from here.
  helper::Result<PassEnd> properties() {
    int idle = 0;
    std::size_t noted = input.size();
    if (needs_more()) return PassEnd::MoreText;
    auto kinds = map_property_types(s.target.column_types);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    geometry::PartWriter* part = s.last_writer;
    while (true) {
      if (++idle > kIdleLimit)
        return fail(SfsErrorKind::PropertyIdle);
      if (input.size() != noted) {
        idle = 0;
        noted = input.size();
      }
      auto tuple = parse_value_tuple_into(input, *kinds, s.tuple);
      if (auto* outcome = std::get_if<ScanOutcome>(&tuple)) {
        if (*outcome == ScanOutcome::Failure)
          return fail(SfsErrorKind::BadValueTuple);
        // The tuple is incomplete. If more text can come, it is read again from its start with the
        // next chunk; if not, the retries run into the idle limit and end as PropertyIdle.
        if (needs_more()) return PassEnd::MoreText;
        continue;
      }
      input = std::get<Read<bool>>(tuple).rest;
      // The position in the tuple is the column number, in the order in which the columns were
      // declared.
      for (std::size_t i = 0; i < s.tuple.values.size(); ++i) {
        geometry::PropertyValue value = std::visit(
            [](auto& v) -> geometry::PropertyValue {
              using T = std::decay_t<decltype(v)>;
              using geometry::PropertyType;
              if constexpr (std::is_same_v<T, std::optional<double>>)
                return geometry::PropertyValue::of<PropertyType::Float64>(v);
              else if constexpr (std::is_same_v<T, std::optional<float>>)
                return geometry::PropertyValue::of<PropertyType::Float32>(v);
              else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
                return geometry::PropertyValue::of<PropertyType::Int64>(v);
              else if constexpr (std::is_same_v<T, bool>)
                return geometry::PropertyValue::of<PropertyType::Bool>(v);
              else return geometry::PropertyValue::of<PropertyType::String>(std::move(v));
            },
            s.tuple.values[i]);
        // Checks that the scanned value has the declared column type and that there is a part to
        // take it, before anything is pushed.
        if (value.tag() != s.target.column_types[i] || part == nullptr)
          return fail(SfsErrorKind::ValueMismatch);
        // Waits for each push before the next one, so the first failure stops the run.
        if (auto pushed = part->push_property_value(i, std::move(value)).wait(); !pushed)
          return std::unexpected(std::move(pushed.error()));
      }
      if (s.tuple.closed) {
        input = skip_leading_whitespace(input);
        return PassEnd::SectionClosed;
      }
      if (needs_more()) return PassEnd::MoreText;
    }
  }
};

}  // namespace detail

// Runs one file through the parser. The text buffers start afresh with each call, while the parts,
// the totals and the stack carry over from the call before.
helper::Result<void> SfsStream::parse_sfs_stream(std::istream& in, SfsPassMode mode) {
  SfsParseState& s = *state_;
  s.chunk.resize(kChunkSize);
  s.text.clear();
  s.text.reserve(kChunkSize + kLookAhead);
  s.utf8_tail.clear();
  std::size_t consumed = 0;
  std::uint64_t checked_bytes = 0;
  bool eof = false;
  while (true) {
    in.read(s.chunk.data(), static_cast<std::streamsize>(kChunkSize));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return fail(SfsErrorKind::ReadFailed);
    // Drops what the last pass consumed. This waits until the next round because the view of that
    // pass pointed into the buffer.
    s.text.erase(0, consumed);
    consumed = 0;
    // A character cut by the chunk boundary is completed by the next read.
    std::string_view fresh(s.chunk.data(), n);
    if (!s.utf8_tail.empty()) {
      // The kept bytes go in front of the new ones, so the cut character is whole again and the
      // check sees it in one piece.
      s.utf8_tail.append(fresh);
      fresh = s.utf8_tail;
    }
    // Byte indices of UTF-8 errors count from the start of what this run
    // read; a sequence cut by the end of the chunk waits for more bytes.
    const auto fault = helper::first_utf8_fault(fresh);
    if (fault && !fault->cut)
      return fail(SfsError{SfsErrorKind::InvalidUtf8, checked_bytes + fault->at, fault->length});
    // The length of the whole characters. If a 65536-byte chunk ends in the first byte of a
    // two-byte character, 65535 bytes are used and one waits.
    const std::size_t valid = fault ? fault->at : fresh.size();
    // No further bytes will come, so a character still incomplete is an error.
    if (n == 0 && valid != fresh.size())
      return fail(SfsError{SfsErrorKind::IncompleteUtf8, checked_bytes + valid, 0});
    // The waiting bytes are not counted, as they are checked again with the next chunk; error
    // positions stay right that way.
    checked_bytes += valid;
    s.text.append(fresh.substr(0, valid));
    // Copied first, because fresh may be a view into utf8_tail itself and would be lost in a
    // direct assignment.
    std::string tail(fresh.substr(valid));
    s.utf8_tail = std::move(tail);
    if (eof) break;
    // The empty read does not end the loop at once: one more pass runs with eof set, so the last
    // 200 bytes, held back until now, are parsed too. The round after it leaves the loop above.
    if (n == 0) eof = true;

    detail::Pass pass{s, std::string_view(s.text), eof, mode == SfsPassMode::SfsPlus};
    if (mode == SfsPassMode::Properties) {
      auto end = pass.properties();
      if (!end) return std::unexpected(std::move(end.error()));
      if (*end == PassEnd::SectionClosed) return {};
    } else {
      auto done = pass.geometry();
      // Added before the result is checked, so the totals also include what a failing pass had
      // written.
      s.vertex_total += pass.vertices;
      s.element_total += pass.elements;
      if (!done) return done;
    }
    // What is left in input is the tail of the text. With 65536 bytes and 150 unread, 65386 are
    // erased and the 150 stand before the next chunk.
    consumed = s.text.size() - pass.input.size();
  }
  if (mode == SfsPassMode::Properties) return {};
  if (std::holds_alternative<std::monostate>(s.last_part))
    return fail(SfsErrorKind::NoGeometry);
  // Points need no elements, but a mesh or line part does: a line string with a single point has
  // one vertex and no segment and counts as empty. The totals cover all main geometries, not just
  // the last.
  const bool empty = std::holds_alternative<geometry::PointSetWriter*>(s.last_part)
                         ? s.vertex_total == 0
                         : s.vertex_total == 0 || s.element_total == 0;
  if (empty) return fail(SfsErrorKind::EmptyGeometry);
  return {};
}

}  // namespace oxa::parsers::sfs
