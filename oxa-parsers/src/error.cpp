/*
 * Turns the alternatives of the parser error variant into text, once as a sentence for people and
 * once as a debug record that names its fields. Both conversions visit the same stored value with
 * one lambda per alternative, so a new alternative needs an entry in each. The debug side builds
 * its text in a small writer whose calls are chained and end with one that hands the string over.
 * A last conversion gives the error itself up to a report, together with a source location.
 */
#include "oxa/parsers/error.hpp"

#include <fmt/format.h>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/floats.hpp"

namespace oxa::parsers {
namespace {

using helper::display_f64;

// Merges several lambdas into one callable by bringing their call operators into a single overload
// set. std::visit needs a match for every alternative of the variant, so a forgotten one stops the
// build instead of failing at run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Debug form of a record: `Name { a: "x", b: 1.0 }`.
class RecordWriter {
 public:
  // The name is written at once and without a brace, so a record that gets no field stays a bare
  // name.
  explicit RecordWriter(std::string_view name) : out_(name) {}
  // The field methods return the writer itself, which lets them be chained on a temporary; fields
  // appear in the order of the calls.
  RecordWriter& text(std::string_view field, const std::string& value) {
    open(field);
    geometry::append_debug_quoted(out_, value);
    return *this;
  }
  RecordWriter& number(std::string_view field, double value) {
    open(field);
    helper::append_debug_f64(out_, value);
    return *this;
  }
  // Written like a tuple: the values 1.5 and 2.0 under `box_scaling` give `box_scaling: (1.5,
  // 2.0)`.
  RecordWriter& pair(std::string_view field, std::pair<double, double> value) {
    open(field);
    out_ += '(';
    helper::append_debug_f64(out_, value.first);
    out_ += ", ";
    helper::append_debug_f64(out_, value.second);
    out_ += ')';
    return *this;
  }
  // Adds the closing brace only if open() wrote the opening one. The text is moved out, so the
  // writer is spent after this call.
  std::string finish() {
    if (fields_ > 0) out_ += " }";
    return std::move(out_);
  }

 private:
  void open(std::string_view field) {
    // The counter is tested before it is raised: the first field sees 0 and opens the brace, later
    // ones see 1 or more and get a comma. finish() relies on the same counter.
    out_ += fields_++ == 0 ? " { " : ", ";
    out_ += field;
    out_ += ": ";
  }
  std::string out_;
  int fields_ = 0;
};

}  // namespace

// The result is plain text without field names; to_debug() is the form to use where the
// alternative has to be recognisable.
std::string ParserError::to_string() const {
  using namespace parser_error;
  return std::visit(
      Overloaded{
          [](const InvalidSyntax& e) { return fmt::format("invalid syntax: '{}' ", e.t); },
          [](const InvalidFile& e) { return fmt::format("invalid file : '{}'", e.filename); },
          [](const InvalidGeometry& e) {
            return fmt::format("File (type: {}) cannot be parsed into a valid geometry: {}.", e.f_type, e.msg);
          },
          [](const IncompleteFile&) { return std::string("The file is incomplete"); },
          [](const VoxetNotOrthogonal&) {
            return std::string("Voxet axes are not orthogonal! Non-Orthogonal Voxets are not supported currently.");
          },
          [](const OneDimensionalVoxet&) { return std::string("One dimensional grids are not yet supported."); },
          [](const BrokenGSurf& e) { return fmt::format("GSurf is broken: {}", e.msg); },
          [](const IncompatibleProperties& e) { return fmt::format("Incompatible properties: {}", e.msg); },
          [](const IncompatibleZAxis& e) {
            return fmt::format("Z-axis type is incompatible with geometry, parsing options or feature class: {}.",
                               e.msg);
          },
          [](const InvalidTimestamp& e) {
            return fmt::format("Expected timestamp in the `{}`, got {}", e.format, e.timestamp);
          },
          [](const NonLocalPath& e) {
            return fmt::format("Requested a non-local path: {} is not a subdirectory of {}", e.child, e.root);
          },
          [](const ProfilePointOutsideOfPositionLine& e) {
            // The limit comes before the measured length here, while the next message puts the
            // measured distance first. Arguments are matched by position, so a reworded text needs
            // its arguments reordered too.
            return fmt::format("Point outside of tolerated line length (Max len = {}, point length = {})",
                               display_f64(e.max_accepted_length), display_f64(e.point_length));
          },
          [](const ProfilePointOutsideOfEpsilonDistance& e) {
            return fmt::format("Point located outside of epsilon distance. Distance: {}, Accepted distance: {}",
                               display_f64(e.point_distance), display_f64(e.epsilon_distance));
          },
          [](const ProfileInputBoxTooShifted& e) {
            // The first placeholder has no label of its own in the text: it is the length of the
            // translation, followed by the distance that is accepted.
            return fmt::format("Bounding Box origin outside of tolerated margin. {}, Tolerated distance: {}",
                               display_f64(e.translation_length), display_f64(e.accepted_distance));
          },
          [](const ProfileInputBoxTooLarge& e) {
            // The pair holds the scaling in x first and in y second; both are shown next to the
            // single margin.
            return fmt::format("Bounding Box size outside of tolerated margin. x: {}, y: {}, Tolerated scale: {}",
                               display_f64(e.box_scaling.first), display_f64(e.box_scaling.second),
                               display_f64(e.margin));
          },
          [](const FileChanged& e) { return fmt::format("The file \"{}\" changed while it was read", e.file); },
          [](const OutOfMemory& e) { return fmt::format("Not enough memory to read \"{}\": {}", e.filename, e.what); },
      },
      value_);
}

// Mirrors to_string() alternative by alternative. Those without data return just their name, which
// is also what a RecordWriter without fields would yield. The names are string literals, so
// renaming a type or a field does not change them here.
std::string ParserError::to_debug() const {
  using namespace parser_error;
  return std::visit(
      Overloaded{
          [](const InvalidSyntax& e) { return RecordWriter("InvalidSyntax").text("t", e.t).finish(); },
          [](const InvalidFile& e) { return RecordWriter("InvalidFile").text("filename", e.filename).finish(); },
          [](const InvalidGeometry& e) {
            return RecordWriter("InvalidGeometry").text("f_type", e.f_type).text("msg", e.msg).finish();
          },
          [](const IncompleteFile&) { return std::string("IncompleteFile"); },
          [](const VoxetNotOrthogonal&) { return std::string("VoxetNotOrthogonal"); },
          [](const OneDimensionalVoxet&) { return std::string("OneDimensionalVoxet"); },
          [](const BrokenGSurf& e) { return RecordWriter("BrokenGSurf").text("msg", e.msg).finish(); },
          [](const IncompatibleProperties& e) {
            return RecordWriter("IncompatibleProperties").text("msg", e.msg).finish();
          },
          [](const IncompatibleZAxis& e) { return RecordWriter("IncompatibleZAxis").text("msg", e.msg).finish(); },
          [](const InvalidTimestamp& e) {
            return RecordWriter("InvalidTimestamp").text("format", e.format).text("timestamp", e.timestamp).finish();
          },
          [](const NonLocalPath& e) {
            return RecordWriter("NonLocalPath").text("root", e.root).text("child", e.child).finish();
          },
          [](const ProfilePointOutsideOfPositionLine& e) {
            return RecordWriter("ProfilePointOutsideOfPositionLine")
                .number("max_accepted_length", e.max_accepted_length)
                .number("point_length", e.point_length)
                .finish();
          },
          [](const ProfilePointOutsideOfEpsilonDistance& e) {
            return RecordWriter("ProfilePointOutsideOfEpsilonDistance")
                .number("epsilon_distance", e.epsilon_distance)
                .number("point_distance", e.point_distance)
                .finish();
          },
          [](const ProfileInputBoxTooShifted& e) {
            return RecordWriter("ProfileInputBoxTooShifted")
                .number("translation_length", e.translation_length)
                .number("accepted_distance", e.accepted_distance)
                .finish();
          },
          [](const ProfileInputBoxTooLarge& e) {
            return RecordWriter("ProfileInputBoxTooLarge")
                .pair("box_scaling", e.box_scaling)
                .number("margin", e.margin)
                .finish();
          },
          [](const FileChanged& e) { return RecordWriter("FileChanged").text("file", e.file).finish(); },
          [](const OutOfMemory& e) {
            return RecordWriter("OutOfMemory").text("filename", e.filename).text("what", e.what).finish();
          },
      },
      value_);
}

// Callable only on an rvalue, since the error is moved into the report and is spent afterwards.
// The location is handed on, so the report carries the one received here and not this line.
Report ParserError::into_report(std::source_location where) && { return Report::from(std::move(*this), where); }

}  // namespace oxa::parsers
