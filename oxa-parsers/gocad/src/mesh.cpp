/*
 * Turns Gocad mesh input, either as parsed records or as raw vertex and triangle lines, into
 * points, primitives and property columns of a geometry part writer. The property header lines are
 * first gathered in a PropertyLayout, checked for equal counts and expanded to one column per
 * component; the row readers need that expansion done. read_mesh and read_plain_lines then share
 * one MeshState, where points, triangles and column values wait in batches while a VertexMap links
 * file numbers to writer indices. Waiting points are flushed before any primitive that may name
 * them, and a successful read ends by flushing everything still waiting.
 */
#include "oxa/parsers/gocad/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "oxa/helper/floats.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::gocad {
namespace {

using geometry::PropertyType;

constexpr std::string_view kTarget = "oxa_parsers::gocad";
constexpr std::string_view kCountMismatch = "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!";

std::unexpected<helper::Report> error(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

// Hands its argument back unchanged, so wrapping a call in it adds no test; the caller still has
// to look at the result.
template <class T>
helper::Result<T> check(helper::Result<T> r) {
  return r;
}

// The no-data test of every property value. The helper logs each
// comparison when its trace events are on; otherwise the same arithmetic
// runs here, without a call and a filter check per value.
struct NoDataTest {
  // Read once when the object is built, so a change of the trace filter during a read takes effect
  // with the next NoDataTest.
  bool traced = helper::tracing::enabled(helper::tracing::Level::Trace, "oxa_helper::floats");
  // The two one-sided tests together mean that v lies less than the tolerance away from no_data. A
  // NaN on either side makes the inline comparisons false, so there it counts as a present value.
  bool missing(double v, double no_data) const {
    if (traced) return helper::float_greater_or_equal(v, no_data) && helper::float_greater_or_equal(no_data, v);
    return (v - no_data) + helper::kFloatCompareTolerance > 0.0 && (no_data - v) + helper::kFloatCompareTolerance > 0.0;
  }
};

// Column i of the current row: a number, or nothing for a text token.
// Inline: it runs for every value of every row.
[[gnu::always_inline]] inline helper::Result<void> push_value(std::size_t i, const double* number, MeshState& state,
                                                              const PropertyLayout& layout, const NoDataTest& test) {
  const ColumnNoData& nd = layout.column_no_data[i];
  // nd.type is the type of the output column, storage_is_float that of the values in the file.
  // Float storage may fill Float32 or Float64 and integer storage Int64; any other pair is refused
  // before the column is touched.
  const bool float_column = nd.type == PropertyType::Float32 || nd.type == PropertyType::Float64;
  const bool int_column = nd.type == PropertyType::Int64;
  if ((float_column && !nd.storage_is_float) || (int_column && nd.storage_is_float) || (!float_column && !int_column))
    return error("Mismatched property types found when parsing Gocad mesh.");
  // A text token keeps its row as a missing entry, so columns stay aligned.
  const bool missing = !number || test.missing(*number, nd.no_data);
  MeshState::PendingColumn& column = state.pending[i];
  // The flag goes in before the value, so flags and values have equal length only after a
  // successful call. A range failure below leaves one flag too many, and the readers end with the
  // error instead of pushing the columns.
  column.absent.push_back(missing ? 1 : 0);
  column.any_absent |= missing;
  // A missing entry still takes a slot, filled with 0; the absent flag is what tells it from a
  // real 0.
  const double v = missing ? 0.0 : *number;
  if (nd.type == PropertyType::Float64) {
    column.f64.push_back(v);
  } else if (nd.type == PropertyType::Float32) {
    column.f32.push_back(static_cast<float>(v));
  } else {
    // [-2^63, 2^63); a NaN fails every comparison.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
      return fail(parser_error::InvalidSyntax{"Could not parse float value as integer."});
    // The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
    column.i64.push_back(static_cast<std::int64_t>(v));
  }
  return {};
}

// The general reader for a row, which copes with text tokens and surplus values. The count is
// checked before the first push, so a row that is too short adds nothing to any column.
helper::Result<void> push_row(std::string_view text, MeshState& state, const PropertyLayout& layout,
                              const NoDataTest& test) {
  const std::size_t columns = layout.column_no_data.size();
  // Without columns an empty text is a complete row. Text that is there is still parsed, so that
  // surplus values get reported.
  if (columns == 0 && text.empty()) return {};
  parse_record_values(text, state.values);
  const auto& values = state.values;
  if (values.size() < columns) return error("found VRTX with less properties than PROPERTIES suggests");
  if (values.size() > columns)
    helper::tracing::emit(helper::tracing::Level::Info, kTarget,
                          "found VRTX with more properties than PROPERTIES suggests", {});
  // Runs over the columns, not the values: with 2 columns and 3 values the third is dropped.
  for (std::size_t i = 0; i < columns; ++i) {
    // get_if yields null for a token that is not a number, which push_value records as missing.
    if (auto done = push_value(i, std::get_if<double>(&values[i].value), state, layout, test); !done) return done;
  }
  return {};
}

// Exactly `count` plain numbers, one or more blanks apart, then at most
// blanks: what the value lists of nearly every vertex line are, read as
// parse_record_values would read them. False leaves the text to it.
bool plain_numbers(std::string_view text, std::size_t count, std::vector<double>& out) {
  // `out` is the reused row buffer. After a false return it may hold some of the numbers, so its
  // content counts only on true.
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Blanks are skipped between numbers but not before the first one.
    if (i != 0) {
      std::size_t blanks = 0;
      while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
      // The previous number ended at a blank or at the end of the text, so no blank here means the
      // text ran out. With count 3 and "1 2" this is reached at i = 2, and push_row then reports
      // the short row.
      if (blanks == 0) return false;
      text.remove_prefix(blanks);
    }
    const char* const end = text.data() + text.size();
    const char* after = scan_float_at(text.data(), end, false, out[i]);
    // A scan that stops inside a token is refused, since the rest of the token could make it text.
    if (!after || !(after == end || *after == ' ' || *after == '\t')) return false;
    text = std::string_view(after, static_cast<std::size_t>(end - after));
  }
  // Anything left besides blanks is a surplus value; returning false lets push_row log it.
  for (char c : text)
    if (c != ' ' && c != '\t') return false;
  return true;
}

helper::Result<void> push_plain_row(std::string_view text, MeshState& state, const PropertyLayout& layout,
                                    const NoDataTest& test) {
  const std::size_t columns = layout.column_no_data.size();
  if (columns == 0 && text.empty()) return {};
  // The whole row is scanned before a value is stored, so falling back to push_row cannot add part
  // of a row twice.
  if (!plain_numbers(text, columns, state.row)) return push_row(text, state, layout, test);
  for (std::size_t i = 0; i < columns; ++i) {
    if (auto done = push_value(i, &state.row[i], state, layout, test); !done) return done;
  }
  return {};
}

// The common lines read in place along one pointer, every number scan
// inlined: the bulk of a mesh's bytes. Each gives up (nullptr) wherever the
// line is anything but the common form, which the plain line scanners and
// push_plain_row then read as before.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// At least one blank is required, which keeps a longer word that merely begins with the keyword
// from being taken as keyword and number.
[[gnu::always_inline]] inline const char* blanks_then_integer(const char* p, const char* end, std::int64_t& value) {
  const char* const start = p;
  while (p != end && is_blank(*p)) ++p;
  if (p == start) return nullptr;
  return scan_signed_at(p, end, true, value);
}

[[gnu::always_inline]] inline const char* blanks_then_number(const char* p, const char* end, double& value) {
  const char* const start = p;
  while (p != end && is_blank(*p)) ++p;
  if (p == start) return nullptr;
  return scan_float_at(p, end, true, value);
}

// Blanks, then LF or CR LF: the position after them.
[[gnu::always_inline]] inline const char* line_end_after_blanks(const char* p, const char* end) {
  while (p != end && is_blank(*p)) ++p;
  // A last line without a line ending is not accepted here; the caller tries the plain scanner on
  // it.
  if (p == end) return nullptr;
  if (*p == '\n') return p + 1;
  // A CR counts only together with the LF after it, and the length test keeps p[1] inside the
  // input.
  if (*p == '\r' && end - p >= 2 && p[1] == '\n') return p + 2;
  return nullptr;
}

// "VRTX" or "PVRTX", number, x, y, z and exactly `columns` numbers, blanks
// apart, then the line ending: the point and `row` filled.
[[gnu::always_inline]] inline const char* common_vertex(const char* p, const char* end, std::size_t columns,
                                                        std::int64_t& number, geometry::Point& point,
                                                        double* row) {
  // The length is tested before each memcmp so that a short remainder is not read past its end.
  if (end - p >= 5 && std::memcmp(p, "PVRTX", 5) == 0) p += 5;
  else if (end - p >= 4 && std::memcmp(p, "VRTX", 4) == 0) p += 4;
  else return nullptr;
  // From here a null p skips all later steps. The outputs may then be partly filled, and the
  // caller must overwrite them or drop them.
  p = blanks_then_integer(p, end, number);
  if (p) p = blanks_then_number(p, end, point.x);
  if (p) p = blanks_then_number(p, end, point.y);
  if (p) p = blanks_then_number(p, end, point.z);
  // `row` must have room for `columns` doubles; the caller sizes it beforehand.
  for (std::size_t i = 0; p && i < columns; ++i) p = blanks_then_number(p, end, row[i]);
  // A surplus value is neither blank nor line ending, so such a line is given up here and takes
  // the slower path, where the surplus is logged.
  return p ? line_end_after_blanks(p, end) : nullptr;
}

// "TRGL" and three numbers ending the line.
[[gnu::always_inline]] inline const char* common_triangle(const char* p, const char* end, std::int64_t (&numbers)[3]) {
  if (end - p < 4 || std::memcmp(p, "TRGL", 4) != 0) return nullptr;
  p = blanks_then_integer(p + 4, end, numbers[0]);
  if (p) p = blanks_then_integer(p, end, numbers[1]);
  if (p) p = blanks_then_integer(p, end, numbers[2]);
  // Accepts LF directly after the third number. Trailing blanks or CR LF give nullptr and leave
  // the line to scan_plain_triangle.
  return p && p != end && *p == '\n' ? p + 1 : nullptr;
}

// Passes each column's collected values to the writer as one run and empties the column for the
// next batch. The position in `pending` serves both as index into the layout and as the writer's
// property index, so the order of columns must be the same in all three.
helper::Result<void> push_pending_rows(geometry::PartWriter& writer, MeshState& state, const PropertyLayout& layout) {
  for (std::size_t i = 0; i < state.pending.size(); ++i) {
    MeshState::PendingColumn& column = state.pending[i];
    if (column.absent.empty()) continue;
    // An empty mask stands for "nothing missing", which spares passing a list of zeros.
    const std::span<const std::uint8_t> absent = column.any_absent ? std::span<const std::uint8_t>(column.absent)
                                                                   : std::span<const std::uint8_t>();
    // The run only views the column's vectors, so they may be cleared only after the push below.
    const geometry::ValueRun run = [&]() -> geometry::ValueRun {
      switch (layout.column_no_data[i].type) {
        case PropertyType::Float64: return {std::span<const double>(column.f64), absent};
        case PropertyType::Float32: return {std::span<const float>(column.f32), absent};
        default: return {std::span<const std::int64_t>(column.i64), absent};
      }
    }();
    if (auto done = writer.push_property_values(i, run); !done) return std::unexpected(std::move(done.error()));
    // Reached on success only; a failing push returns with this column's values still in place.
    // Clearing the vectors keeps their capacity for the next batch.
    column.f64.clear();
    column.f32.clear();
    column.i64.clear();
    column.absent.clear();
    column.any_absent = false;
  }
  return {};
}

// Accepts a vertex of any part, unlike primitive_indices. The entry is returned as a copy, so it
// stays valid when a later insert moves the map's storage.
helper::Result<VertexEntry> lookup_vertex(const VertexMap& map, std::int64_t number) {
  const VertexEntry* e = map.find(number);
  if (!e) return error(fmt::format("Vertexindex {} not found", number));
  return *e;
}

helper::Report primitive_error(const VertexEntry* e, std::int64_t number) {
  if (!e) return helper::Report::msg(fmt::format("Vertexindex {} not found", number));
  return helper::Report::msg(fmt::format("Vertexindex {} belongs to another part", number));
}

// A primitive names vertices of its own part only.
template <std::size_t N>
helper::Result<std::array<std::uint64_t, N>> primitive_indices(const VertexMap& map, const std::int64_t (&numbers)[N],
                                                               std::uint32_t part) {
  // Numbers are looked up in file order and the first bad one decides the error: for 1, 8, 9 with
  // 8 and 9 unknown, the message names 8.
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const VertexEntry* e = map.find(numbers[i]);
    if (!e || e->part != part) return std::unexpected(primitive_error(e, numbers[i]));
    out[i] = e->index;
  }
  return out;
}

std::string_view invalid_record_text(GocadObjectType type) {
  switch (type) {
    case GocadObjectType::VSet: return "Invalid record found in VSet file";
    case GocadObjectType::PLine: return "Invalid record found in PLine file";
    case GocadObjectType::TSurf: return "Invalid record found in TSurf file";
    default: return "Invalid record found in TSolid file";
  }
}

// The static_casts trust `type` to match the real class of the writer; a mismatch is undefined
// behaviour. The result is the index the writer gave the point, which add_first_vertex uses as the
// base for those that follow.
helper::Result<std::uint64_t> push_point(GocadObjectType type, geometry::PartWriter& writer, const geometry::Point& p) {
  if (type == GocadObjectType::VSet) return check(static_cast<geometry::PointSetWriter&>(writer).push_point(p));
  if (type == GocadObjectType::PLine) return check(static_cast<geometry::LineMeshWriter&>(writer).push_vertex(p));
  if (type == GocadObjectType::TSurf) return check(static_cast<geometry::TinWriter&>(writer).push_vertex(p));
  return check(static_cast<geometry::TetrahedralWriter&>(writer).push_vertex(p));
}

// Same dispatch as push_point, but no indices come back; those of a batch are counted in
// add_vertex instead.
helper::Result<void> push_points(GocadObjectType type, geometry::PartWriter& writer,
                                std::span<const geometry::Point> points) {
  if (type == GocadObjectType::VSet) return static_cast<geometry::PointSetWriter&>(writer).push_points(points);
  if (type == GocadObjectType::PLine) return static_cast<geometry::LineMeshWriter&>(writer).push_vertices(points);
  if (type == GocadObjectType::TSurf) return static_cast<geometry::TinWriter&>(writer).push_vertices(points);
  return static_cast<geometry::TetrahedralWriter&>(writer).push_vertices(points);
}

[[gnu::noinline]] helper::Result<void> push_waiting_points(GocadObjectType type, MeshState& state) {
  // Uses the writer remembered with the points, not that of the current part, since the points may
  // belong to the part before.
  auto done = push_points(type, *state.points_writer, state.points);
  // Cleared even when the push failed, so a later flush does not push the same points again.
  state.points.clear();
  return done;
}

[[gnu::noinline]] helper::Result<void> push_waiting_triangles(MeshState& state) {
  auto done = static_cast<geometry::TinWriter&>(*state.triangles_writer).push_primitives(state.triangles);
  state.triangles.clear();
  return done;
}

// Inline test for the common empty case. It also keeps the remembered writer from being used
// before a first vertex has set it.
inline helper::Result<void> flush_points(GocadObjectType type, MeshState& state) {
  if (state.points.empty()) return {};
  return push_waiting_points(type, state);
}

inline helper::Result<void> flush_triangles(MeshState& state) {
  if (state.triangles.empty()) return {};
  return push_waiting_triangles(state);
}

// An error after vertices or triangles still waiting: a failing push of
// those comes first, as it would have when each was pushed on its own.
std::unexpected<helper::Report> fail_after_flush(GocadObjectType type, MeshState& state, helper::Report report) {
  // Points go before triangles because the triangles refer to them by index.
  if (auto done = flush_points(type, state); !done) return std::unexpected(std::move(done.error()));
  if (auto done = flush_triangles(state); !done) return std::unexpected(std::move(done.error()));
  return std::unexpected(std::move(report));
}

[[gnu::noinline]] helper::Result<void> add_first_vertex(GocadObjectType type, const MeshPart& part, MeshState& state,
                                                       std::int64_t number, const geometry::Point& p) {
  // Points still waiting belong to the previous writer and must leave before points_writer
  // changes.
  if (auto done = flush_points(type, state); !done) return done;
  auto first = push_point(type, *part.writer, p);
  if (!first) return std::unexpected(std::move(first.error()));
  state.points_writer = part.writer;
  // The writer's answer fixes the numbering of the part: if it returns 100, the next vertices get
  // 101, 102 and so on without asking again.
  state.next_index = *first + 1;
  state.vertices.insert_or_assign(number, VertexEntry{*first, p, part.number});
  return {};
}

// The first vertex of a part is pushed alone (see MeshState); the others
// wait in `points`.
inline helper::Result<void> add_vertex(GocadObjectType type, const MeshPart& part, MeshState& state,
                                       std::int64_t number, const geometry::Point& p) {
  if (state.points_writer != part.writer) return add_first_vertex(type, part, state, number, p);
  // The index is handed out before the point is pushed. It holds only if the writer numbers points
  // consecutively and gets no points of this part by another route.
  const std::uint64_t index = state.next_index++;
  state.points.push_back(p);
  // A repeated vertex number now means the newer point; primitives already built keep the earlier
  // index.
  state.vertices.insert_or_assign(number, VertexEntry{index, p, part.number});
  return {};
}

helper::Result<void> flush_mesh(GocadObjectType type, geometry::PartWriter& writer, MeshState& state,
                                const PropertyLayout& layout) {
  if (auto done = flush_points(type, state); !done) return done;
  if (auto done = flush_triangles(state); !done) return done;
  return push_pending_rows(writer, state, layout);
}

}  // namespace

// Hash table with linear probing. A slot holds a position counted from 1 into entries_, so 0 marks
// a free slot. The table size is a power of two, which lets the mask replace a modulo, and the
// load limit in insert_or_assign_anywhere keeps a free slot to end the loop.
const VertexEntry* VertexMap::find_in_table(std::int64_t number) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Fnv1a{}(number) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.position == 0) return nullptr;
    if (s.number == number) return &entries_[s.position - 1];
  }
}

void VertexMap::insert_or_assign_anywhere(std::int64_t number, const VertexEntry& entry) {
  // Unsigned subtraction makes one comparison enough for both ends. With run_first_ 10 and five
  // entries, 12 gives offset 2 and is overwritten, 15 gives 5 and extends the run, and 9 wraps to
  // a huge value and goes to the table.
  const auto offset = static_cast<std::uint64_t>(number) - static_cast<std::uint64_t>(run_first_);
  if (offset < run_.size()) {
    run_[offset] = entry;
    return;
  }
  // The next number of the run, or the first number of all, extends it.
  if ((offset == run_.size() || (run_.empty() && entries_.empty())) && !find_in_table(number)) {
    // Numbers already in the table do not get here, so no number is held in both places. If the
    // run covers 1 to 3 and 5 is in the table, 4 extends the run, but 5 stays in the table and 6
    // joins it there.
    if (run_.empty()) run_first_ = number;
    run_.push_back(entry);
    return;
  }
  // Keeps the table at most three quarters full: 1024 slots take 768 entries and the next insert
  // doubles them. An empty table also satisfies the test, so slots exist before the mask is
  // computed.
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Fnv1a{}(number) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.position == 0) {
      entries_.push_back(entry);
      // The size after push_back is the new entry's position counted from 1.
      s = Slot{number, entries_.size()};
      return;
    }
    if (s.number == number) {
      entries_[s.position - 1] = entry;
      return;
    }
  }
}

void VertexMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Starting at 1024 and doubling keeps the size a power of two, as the masks require.
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.position == 0) continue;
    // Every number moves to its place under the new mask. The numbers are distinct, so finding a
    // free slot is enough; entries_ and the stored positions do not change.
    std::size_t i = Fnv1a{}(s.number) & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Adds one record to the layout and ignores records of other kinds. Repeated PROPERTIES, ESIZES
// and NO_DATA_VALUES lines append to what is there, while PROP_STORAGE_TYPES replaces it.
helper::Result<void> parse_property_layout(const GocadRecord& record, PropertyLayout& layout) {
  if (const auto* u = std::get_if<record::Unknown>(&record); u && !helper::is_valid_utf8(u->text)) {
    // The words of these lines are tokens, which must be UTF-8.
    const std::string_view kw = line_keyword(u->text);
    if (kw == "PROPERTIES") return error("non-utf8 property-name found");
    if (kw == "ESIZES") return error("non-utf8 property-esizes found");
    if (kw == "NO_DATA_VALUES") return error("Failed to parse nodata value");
    return {};
  }
  const auto* e = std::get_if<record::PropertyEntry>(&record);
  if (!e) return {};
  if (e->keyword == "PROPERTIES") {
    for (auto w : e->words) {
      if (!helper::is_valid_utf8(w)) return error("non-utf8 property-name found");
      layout.names.emplace_back(w);
    }
  } else if (e->keyword == "ESIZES") {
    for (auto w : e->words) {
      if (!helper::is_valid_utf8(w)) return error("non-utf8 property-esizes found");
      std::string_view digits = w;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      auto n = parse_unsigned_decimal(digits);
      // The whole word must be a number from 0 to 255, with one leading plus allowed: "+3" gives
      // 3, while "256" is an error. The limit is what makes the cast to uint8_t lossless.
      if (digits.empty() || !n || !n->rest.empty() || n->value > 255)
        return error("value after ESIZE is no unsigned integer");
      layout.esizes.push_back(static_cast<std::uint8_t>(n->value));
    }
  } else if (e->keyword == "NO_DATA_VALUES") {
    for (auto w : e->words) {
      // The number at the start of the word; what follows it is ignored.
      auto n = parse_float_decimal(w);
      // When the word as a whole is refused, its leading run of number characters is tried at ever
      // shorter lengths. For "12e-" the tries are "12e-", "12e" and "12", until one parses.
      if (!n) {
        std::size_t len = 0;
        while (len < w.size() && ((w[len] >= '0' && w[len] <= '9') || w[len] == '+' || w[len] == '-' ||
                                  w[len] == '.' || w[len] == 'e' || w[len] == 'E'))
          ++len;
        for (; len > 0 && !n; --len) {
          n = parse_float_decimal(w.substr(0, len));
          // A prefix counts only if it was used up completely; otherwise the result is reset so
          // that the loop goes on.
          if (n && !n->rest.empty()) n = std::unexpected(ScanError{});
        }
      }
      if (!n) return error("Failed to parse nodata value");
      layout.no_data_values.push_back(n->value);
    }
  } else if (e->keyword == "PROP_STORAGE_TYPES") {
    layout.storage_is_float = parse_storage_types(e->words);
  }
  return {};
}

std::vector<bool> parse_storage_types(std::span<const std::string_view> words) {
  std::vector<bool> out;
  out.reserve(words.size());
  // Everything except the exact words "Short" and "Long" counts as float storage, so "Float Short"
  // gives true, false.
  for (auto w : words) out.push_back(!(w == "Short" || w == "Long"));
  return out;
}

// The three main lists must match in length, while storage types may be left out as a whole. Two
// properties without storage types become two float ones; a single storage type for them is an
// error. No properties at all is valid.
helper::Result<void> check_property_layout(PropertyLayout& layout) {
  const std::size_t n = layout.names.size();
  if (layout.esizes.size() != n || layout.no_data_values.size() != n) return error(std::string(kCountMismatch));
  if (layout.storage_is_float.size() == n) return {};
  if (!layout.storage_is_float.empty()) return error(std::string(kCountMismatch));
  layout.storage_is_float.assign(n, true);
  return {};
}

helper::Result<PropertyLayout> collect_property_layout(std::span<const GocadRecord> records) {
  PropertyLayout layout;
  for (const GocadRecord& r : records) {
    if (auto done = parse_property_layout(r, layout); !done) return std::unexpected(std::move(done.error()));
    // Reading ends as soon as the three main lists have content, so storage types take part only
    // if their record comes before that point.
    if (!layout.names.empty() && !layout.esizes.empty() && !layout.no_data_values.empty()) break;
  }
  if (auto done = check_property_layout(layout); !done) return std::unexpected(std::move(done.error()));
  return layout;
}

// Builds the output columns and, in the same order, layout.column_no_data, by which push_value
// judges each value. A property named "v" with size 3 becomes "v", "v_1" and "v_2"; size 0 yields
// no column.
helper::Result<geometry::GeometryProperties> create_mesh_property_columns(
    PropertyLayout& layout, std::span<const CrossParseRequest> requests) {
  geometry::GeometryProperties columns;
  layout.column_no_data.clear();
  const std::size_t count =
      std::min({layout.names.size(), layout.storage_is_float.size(), layout.no_data_values.size(), layout.esizes.size()});
  for (std::size_t p = 0; p < count; ++p) {
    const std::string& name = layout.names[p];
    const bool is_float = layout.storage_is_float[p];
    const CrossParseRequest* request = nullptr;
    // The first request with the property's name wins and then applies to all of its components.
    for (const auto& r : requests)
      if (r.prop_name_in_file == name) {
        request = &r;
        break;
      }
    for (std::size_t e = 0; e < layout.esizes[p]; ++e) {
      const std::string column_name = e == 0 ? name : fmt::format("{}_{}", name, e);
      geometry::BufferedProperty column = is_float ? geometry::BufferedProperty::new_float64(column_name)
                                                   : geometry::BufferedProperty::new_int64(column_name);
      if (request) {
        auto resolved = resolve_crossparse_property(
            *request, column_name, is_float ? ParsedPropertyType::Float32 : ParsedPropertyType::Int64);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        column = std::move(*resolved);
      }
      // The type is taken from the final column, which a request may have replaced, and must be
      // read before the column is moved on the next line.
      layout.column_no_data.push_back(ColumnNoData{layout.no_data_values[p], is_float, column.property_type()});
      columns.push_back(geometry::GeometryProperty{geometry::FeaturePropertyKind::Vertex, std::move(column)});
    }
  }
  return columns;
}

// Reads records in file order and returns the number of primitives, or of vertex records for a
// VSet. Vertex numbers stay in `state`, so atoms of later calls can refer to them.
helper::Result<std::uint64_t> read_mesh(std::span<const GocadRecord> records, const MeshPart& part, MeshState& state,
                                        const GocadGeomInfo& info, const PropertyLayout& layout) {
  const GocadObjectType type = info.object_type;
  if (!is_mesh_type(type) || !part.writer) return error("internal error: no mesh part to read into");
  geometry::PartWriter& writer = *part.writer;
  const double z_scale = info.z_scale();
  state.pending.resize(layout.column_no_data.size());
  const NoDataTest test;
  std::uint64_t count = 0;
  for (const GocadRecord& record : records) {
    // The case numbers are positions in the GocadRecord variant. Reordering its alternatives
    // without changing them here would make the std::get calls throw.
    switch (record.index()) {
      case 0: {  // vertex
        const auto& v = std::get<record::Vertex>(record);
        const geometry::Point p{v.point.x, v.point.y, v.point.z * z_scale};
        if (auto done = add_vertex(type, part, state, v.number, p); !done)
          return std::unexpected(std::move(done.error()));
        if (auto done = push_row(v.values, state, layout, test); !done)
          return fail_after_flush(type, state, std::move(done.error()));
        if (type == GocadObjectType::VSet) ++count;
        break;
      }
      case 4: {  // atom
        const auto& a = std::get<record::Atom>(record);
        auto source = lookup_vertex(state.vertices, a.vertex);
        if (!source) return fail_after_flush(type, state, std::move(source.error()));
        // The stored point already has z_scale applied, so it is used as it is; scaling again
        // would shift the atom away from its vertex.
        const geometry::Point p = source->point;
        // The atom becomes a vertex of its own in the current part, with its own index and
        // property row, at the source's position.
        if (auto done = add_vertex(type, part, state, a.number, p); !done)
          return std::unexpected(std::move(done.error()));
        if (auto done = push_row(a.values, state, layout, test); !done)
          return fail_after_flush(type, state, std::move(done.error()));
        break;
      }
      case 3: {  // segment
        if (type != GocadObjectType::PLine)
          return fail_after_flush(type, state, helper::Report::msg(std::string(invalid_record_text(type))));
        auto idx = primitive_indices(state.vertices, std::get<record::LineSegment>(record).vertices, part.number);
        if (!idx) return fail_after_flush(type, state, std::move(idx.error()));
        // The segment names indices that may belong to points still waiting, so these must reach
        // the writer first.
        if (auto done = flush_points(type, state); !done) return std::unexpected(std::move(done.error()));
        if (auto r = check(static_cast<geometry::LineMeshWriter&>(writer).push_segment((*idx)[0], (*idx)[1])); !r)
          return std::unexpected(std::move(r.error()));
        ++count;
        break;
      }
      case 2: {  // triangle
        if (type != GocadObjectType::TSurf)
          return fail_after_flush(type, state, helper::Report::msg(std::string(invalid_record_text(type))));
        auto idx = primitive_indices(state.vertices, std::get<record::Triangle>(record).vertices, part.number);
        if (!idx) return fail_after_flush(type, state, std::move(idx.error()));
        if (auto done = flush_points(type, state); !done) return std::unexpected(std::move(done.error()));
        if (auto r = check(static_cast<geometry::TinWriter&>(writer).push_triangle((*idx)[0], (*idx)[1], (*idx)[2]));
            !r)
          return std::unexpected(std::move(r.error()));
        ++count;
        break;
      }
      case 1: {  // tetrahedron
        if (type != GocadObjectType::TSolid)
          return fail_after_flush(type, state, helper::Report::msg(std::string(invalid_record_text(type))));
        auto idx = primitive_indices(state.vertices, std::get<record::Tetrahedron>(record).vertices, part.number);
        if (!idx) return fail_after_flush(type, state, std::move(idx.error()));
        if (auto done = flush_points(type, state); !done) return std::unexpected(std::move(done.error()));
        if (auto r = check(static_cast<geometry::TetrahedralWriter&>(writer).push_tetrahedron((*idx)[0], (*idx)[1],
                                                                                              (*idx)[2], (*idx)[3]));
            !r)
          return std::unexpected(std::move(r.error()));
        ++count;
        break;
      }
      case 5: {  // REC: a row without a vertex
        if (auto done = push_row(std::get<record::PropertyRecord>(record).values, state, layout, test); !done)
          return fail_after_flush(type, state, std::move(done.error()));
        break;
      }
      default:
        // Property header records also land here and pass silently; only unknown lines are logged.
        if (const auto* u = std::get_if<record::Unknown>(&record))
          helper::tracing::emit(helper::tracing::Level::Info, kTarget,
                                fmt::format("Ignored unparsable Line: {}", std::string_view(u->text)), {});
        break;
    }
  }
  if (auto done = flush_mesh(type, writer, state, layout); !done) return std::unexpected(std::move(done.error()));
  return count;
}

// Tests the next line without consuming it. Triangle lines count for a TSurf only, matching where
// read_plain_lines stops.
bool plain_line_ahead(std::string_view input, GocadObjectType type) {
  return scan_plain_vertex(input) || (type == GocadObjectType::TSurf && scan_plain_triangle(input));
}

// Reads lines straight from the text until one is not a plain vertex or, for a TSurf, triangle
// line. The unread remainder is returned with the count, so the caller can go on from there by
// other means.
helper::Result<PlainLines> read_plain_lines(std::string_view input, const MeshPart& part, MeshState& state,
                                            const GocadGeomInfo& info, const PropertyLayout& layout) {
  const GocadObjectType type = info.object_type;
  if (!is_mesh_type(type) || !part.writer) return error("internal error: no mesh part to read into");
  const double z_scale = info.z_scale();
  state.pending.resize(layout.column_no_data.size());
  const NoDataTest test;
  const std::size_t columns = layout.column_no_data.size();
  // common_vertex writes through the raw pointer of this buffer, so it needs its full size before
  // the loop.
  state.row.resize(columns);
  std::uint64_t count = 0;
  while (!input.empty()) {
    const char* const end = input.data() + input.size();
    const char first = input.front();
    if (first == 'P' || first == 'V') {
      std::int64_t number = 0;
      geometry::Point point;
      bool row_read = true;
      const char* after = common_vertex(input.data(), end, columns, number, point, state.row.data());
      std::string_view values;
      if (!after) {
        // The slower scanner fills number and point anew, replacing whatever the failed attempt
        // left in them. If it fails too, the line stays in `input` for the caller.
        auto v = scan_plain_vertex(input);
        if (!v) break;
        number = v->value.number;
        point = v->value.point;
        values = v->value.values;
        after = v->rest.data();
        row_read = false;
      }
      // Triangles before this vertex go first, as they came.
      if (auto done = flush_triangles(state); !done) return std::unexpected(std::move(done.error()));
      if (auto done = add_vertex(type, part, state, number, geometry::Point{point.x, point.y, point.z * z_scale});
          !done)
        return std::unexpected(std::move(done.error()));
      // The fast path has the numbers in state.row already; the slow path still has to scan the
      // text of the values.
      if (row_read) {
        for (std::size_t i = 0; i < columns; ++i)
          if (auto done = push_value(i, &state.row[i], state, layout, test); !done)
            return fail_after_flush(type, state, std::move(done.error()));
      } else if (auto done = push_plain_row(values, state, layout, test); !done) {
        return fail_after_flush(type, state, std::move(done.error()));
      }
      if (type == GocadObjectType::VSet) ++count;
      input = std::string_view(after, static_cast<std::size_t>(end - after));
      continue;
    }
    if (type != GocadObjectType::TSurf || first != 'T') break;
    std::int64_t numbers[3]{};
    const char* after = common_triangle(input.data(), end, numbers);
    if (!after) {
      auto t = scan_plain_triangle(input);
      if (!t) break;
      std::copy(std::begin(t->value.vertices), std::end(t->value.vertices), numbers);
      after = t->rest.data();
    }
    geometry::Triangle triangle;
    bool found = true;
    // Stops at the first number that is unknown or belongs to another part, so an incomplete
    // triangle is not queued.
    for (std::size_t k = 0; k < 3 && found; ++k) {
      const VertexEntry* e = state.vertices.find(numbers[k]);
      found = e && e->part == part.number;
      if (found) triangle.vertices[k] = e->index;
    }
    if (!found) {
      // The lookups once more, for the error of the first vertex missing.
      auto idx = primitive_indices(state.vertices, numbers, part.number);
      return fail_after_flush(type, state, idx ? helper::Report::msg("internal error: a vertex lookup changed")
                                               : std::move(idx.error()));
    }
    // With the flush of triangles in the vertex branch, this keeps points and triangles from
    // waiting at the same time, so the writer receives the batches in file order.
    if (auto done = flush_points(type, state); !done) return std::unexpected(std::move(done.error()));
    // The later flush pushes to this remembered writer, so it must be set whenever a triangle is
    // queued.
    state.triangles_writer = part.writer;
    state.triangles.push_back(triangle);
    ++count;
    input = std::string_view(after, static_cast<std::size_t>(end - after));
  }
  // Nothing stays waiting after a successful call, so the caller may push to the writer itself
  // before the next one.
  if (auto done = flush_mesh(type, *part.writer, state, layout); !done) return std::unexpected(std::move(done.error()));
  return PlainLines{input, count};
}

}  // namespace oxa::parsers::gocad
