/*
 * Streams the CSV rows of an export into one grid of a GeometrySink. IsatisParser::parse reads the
 * header, then plans from the id-sorted fields: a FieldUse says which cell a field takes, a Column
 * gathers the numbers of a property. CsvRows yields one row at a time; heights and texts go to the
 * writer at once, while numbers wait in their columns until flush sends them as a run. The row
 * count and the readability of number columns are judged only after the last row, so those
 * failures come when values have already reached the sink.
 */
#include "oxa/parsers/isatis/isatis_parser.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/grids.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/isatis/header.hpp"
#include "text.hpp"

namespace oxa::parsers::isatis {
namespace {

using geometry::PropertyType;
using geometry::PropertyValue;

template <class T>
Result<T> failed(Report r) {
  return std::unexpected(std::move(r));
}

// Values are sent in runs of this many rows.
constexpr std::size_t kRunRows = 16384;

// The rows of the data part: separator, '"' quotes with doubled quotes
// inside, rows beginning with '#' skipped, empty lines skipped, rows ending
// at "\n", "\r" or "\r\n", every row as long as the first.
class CsvRows {
 public:
  // Unquoted cells are views into `data`, which therefore has to outlive the rows.
  CsvRows(std::string_view data, char separator) : s_(data), sep_(separator) {}

  // The next row's cells (valid until the next call); an empty optional at
  // the end of the data.
  Result<std::optional<std::span<const std::string_view>>> next() {
    for (;;) {
      if (p_ >= s_.size()) return std::optional<std::span<const std::string_view>>();
      const char c = s_[p_];
      if (c == '\n' || c == '\r') {
        ++p_;
        continue;
      }
      // Tested only at the start of a row, so a '#' inside a row is ordinary text. Skipped lines
      // do not count in row_.
      if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
        continue;
      }
      break;
    }
    cells_.clear();
    quoted_at_.clear();
    // The strings in owned_ are reused from row to row, and this counts how many the current row
    // has taken. owned_ grows only when a row has more quoted cells than those before it.
    std::size_t quoted_used = 0;
    for (;;) {
      if (p_ < s_.size() && s_[p_] == '"') {
        ++p_;
        std::size_t from = p_;
        bool copied = false;
        if (quoted_used == owned_.size()) owned_.emplace_back();
        std::string& own = owned_[quoted_used];
        own.clear();
        for (;;) {
          const std::size_t q = s_.find('"', p_);
          if (q == std::string_view::npos) {  // unterminated: the rest of the data
            own.append(s_.substr(from));
            p_ = s_.size();
            copied = true;
            break;
          }
          if (q + 1 < s_.size() && s_[q + 1] == '"') {
            // Copies up to and including the first quote of the pair and goes on after the second:
            // "a""b" between its outer quotes is collected as a" and then b, giving a"b.
            own.append(s_.substr(from, q + 1 - from));
            p_ = q + 2;
            from = p_;
            copied = true;
            continue;
          }
          if (copied) own.append(s_.substr(from, q - from));
          else own.assign(s_.substr(from, q - from));
          p_ = q + 1;
          break;
        }
        // Bytes after the closing quote belong to the cell.
        std::size_t end = p_;
        while (end < s_.size() && s_[end] != sep_ && s_[end] != '\n' && s_[end] != '\r') ++end;
        own.append(s_.substr(p_, end - p_));
        p_ = end;
        ++quoted_used;
        cells_.push_back(std::string_view());  // fixed below, once owned_ stops growing
        quoted_at_.push_back(quoted_used);
      } else {
        const std::size_t from = p_;
        while (p_ < s_.size() && s_[p_] != sep_ && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
        cells_.push_back(s_.substr(from, p_ - from));
        quoted_at_.push_back(0);
      }
      // A separator promises another cell, so "1,2," has three cells with the last one empty, even
      // at the very end of the data.
      if (p_ < s_.size() && s_[p_] == sep_) {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == '\r') ++p_;
      if (p_ < s_.size() && s_[p_] == '\n') ++p_;
      break;
    }
    // Set only now because growing owned_ moves its strings, and a short string keeps its
    // characters inside the object, so an earlier view could dangle.
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (quoted_at_[i] != 0) cells_[i] = owned_[quoted_at_[i] - 1];
    }
    ++row_;
    // The first record fixes the width for the rest. Records are counted, not lines, so the number
    // in the message can differ from the line in the file.
    if (!width_) width_ = cells_.size();
    if (cells_.size() != *width_)
      return failed<std::optional<std::span<const std::string_view>>>(Report::msg(
          fmt::format("CSV error: record {} has {} fields, but the first record has {} fields", row_, cells_.size(),
                      *width_)));
    return std::optional<std::span<const std::string_view>>(cells_);
  }

  std::size_t position() const { return p_; }

 private:
  std::string_view s_;
  char sep_;
  std::size_t p_ = 0;
  std::uint64_t row_ = 0;
  std::optional<std::size_t> width_;
  // The span returned by next() points here, which is why the following call invalidates it.
  std::vector<std::string_view> cells_;
  std::vector<std::size_t> quoted_at_;  // 1 + index into owned_, or 0
  std::vector<std::string> owned_;
};

// What one sorted field does with its cell.
struct FieldUse {
  // Zero-based position in the row, while the field ids count from 1.
  std::uint64_t cell = 0;
  enum class Kind { Column, Height, Nothing } kind{Kind::Nothing};
  std::size_t column = 0;
  // Points into the header's field list, which must not be sorted or resized while this is in use.
  const std::string* ffff = nullptr;
};

// One property column with its pending run.
struct Column {
  PropertyType type{PropertyType::Float64};
  // The alternative has to match `type`. Text columns leave it untouched, as their values are not
  // gathered.
  std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<float>> values;
  // One byte per gathered value, 1 where it is missing, so it has to grow and be cleared together
  // with `values`.
  std::vector<std::uint8_t> absent;
  bool any_absent = false;
  // Cells read as numbers, and cells that held something else.
  std::uint64_t numbers = 0;
  std::uint64_t unreadable = 0;
  const std::string* name = nullptr;
};

// Counts whether a cell gave a number; an empty cell says nothing.
void tally(std::string_view cell, bool read, Column& c) {
  if (read) ++c.numbers;
  else if (!cell.empty()) ++c.unreadable;
}

// The cell with the file's decimal symbol turned into '.', in `scratch`
// when it had to change.
std::string_view with_point(std::string_view cell, char decimal, std::string& scratch) {
  // The result views either the cell or `scratch`, so it holds only until `scratch` is used again.
  // With ',' as the decimal symbol "3,5" becomes "3.5".
  if (decimal == '.' || cell.find(decimal) == std::string_view::npos) return cell;
  scratch.assign(cell);
  for (char& c : scratch) {
    if (c == decimal) c = '.';
  }
  return scratch;
}

IsatisFieldDescription description_of(const IsatisFieldInfo& f) {
  IsatisFieldDescription d;
  d.name = f.name;
  if (f.kind) d.value_type = *f.kind == IsatisFieldKind::alpha ? IsatisValueType::Alpha : IsatisValueType::Numeric;
  // Converts by number, so both enums have to list their formats with the same values.
  if (f.format) d.number_format = static_cast<IsatisNumberFormat>(static_cast<std::uint8_t>(*f.format));
  return d;
}

// Sends the gathered run of each number column and empties it. The index k is also the property's
// index at the writer, because parse adds to `columns` and `properties` in step.
Result<void> flush(geometry::PartWriter& part, std::vector<Column>& columns) {
  for (std::size_t k = 0; k < columns.size(); ++k) {
    Column& c = columns[k];
    if (c.type == PropertyType::String) continue;
    const std::span<const std::uint8_t> absent =
        c.any_absent ? std::span<const std::uint8_t>(c.absent) : std::span<const std::uint8_t>();
    Result<std::uint64_t> pushed = std::visit(
        [&](auto& v) -> Result<std::uint64_t> {
          using T = typename std::decay_t<decltype(v)>::value_type;
          // Happens at the final call when the row count is a multiple of kRunRows: after 32768
          // rows both runs have been sent and nothing is left.
          if (v.empty()) return 0;
          auto r = part.push_property_values(k, geometry::ValueRun(std::span<const T>(v), absent));
          v.clear();
          return r;
        },
        c.values);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    c.absent.clear();
    c.any_absent = false;
  }
  return {};
}

}  // namespace

Result<void> IsatisParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                 GeometrySink& sink) const {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_parsers::isatis", "parse_file");
  auto read = read_header(root, file_name);
  if (!read) return std::unexpected(std::move(read.error()));
  IsatisHeader& header = read->header;
  const IsatisGridInfo& grid = header.grid_info;
  auto kind = grid_kind(grid);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Checked before the grid is made: a product that wrapped would make a
  // grid of a bound no row count could match, or one that a few rows fill.
  {
    // grid_kind has made sure that nx and ny are there. An elevation grid has no nz and counts as
    // one layer.
    const std::int64_t nx = *grid.nx, ny = *grid.ny, nz = grid.nz.value_or(1);
    std::int64_t nodes = 0;
    if (nx < 0 || ny < 0 || nz < 0)
      return fail_msg(fmt::format("The grid size nx={}, ny={}, nz={} holds a negative count", nx, ny, nz));
    // With nx = ny = 4294967296 the product would wrap to 0. A true zero passes here and is
    // refused after the rows.
    if (__builtin_mul_overflow(nx, ny, &nodes) || __builtin_mul_overflow(nodes, nz, &nodes))
      return fail_msg(fmt::format("The grid size nx={}, ny={}, nz={} has more nodes than a 64-bit count holds", nx, ny, nz));
  }

  const char separator = header.file_info.csv_separator.value_or(',');
  const char decimal = header.file_info.csv_decimal_symbol.value_or('.');
  // A file that declares ',' as its decimal symbol but names no separator ends up here too, since
  // ',' is the default separator.
  if (decimal == separator)
    return fail_msg(fmt::format("The decimal symbol '{}' of the file is also its CSV separator", decimal));

  const auto elevation = elevation_field_index(grid, header.fields);
  const GridAxes axes = grid_axes(grid);
  // Has to come before the loop below, which keeps pointers to names and ffff texts inside this
  // list.
  sort_fields_by_id(header.fields);

  geometry::GeometryProperties properties;
  std::vector<Column> columns;
  std::vector<FieldUse> uses;
  bool height_taken = false;
  Column heights;
  for (const IsatisFieldInfo& f : header.fields) {
    if (!f.name || !f.id) continue;
    FieldUse use;
    // Unsigned, so an id of 0 wraps to the largest value and is caught by the cell check in the
    // row loop.
    use.cell = static_cast<std::uint64_t>(*f.id) - 1;
    use.ffff = &*f.ffff;
    if (elevation && is_elevation_id(*f.id, *elevation)) {
      // Fields are matched by id here, so several can claim the elevation. The first in sorted
      // order gives the heights; the others give no column, though their cell must still exist.
      use.kind = height_taken ? FieldUse::Kind::Nothing : FieldUse::Kind::Height;
      if (!height_taken) heights.name = &*f.name;
      height_taken = true;
      uses.push_back(use);
      continue;
    }
    auto property = column_for_file_property(description_of(f), crossparse_properties);
    if (!property) return std::unexpected(std::move(property.error()));
    Column column;
    column.name = &*f.name;
    column.type = property->property_type();
    // Gives `values` the vector that matches the type, since the row loop and flush act on
    // whichever one it holds.
    switch (column.type) {
      case PropertyType::Int64: column.values = std::vector<std::int64_t>(); break;
      case PropertyType::Float64: column.values = std::vector<double>(); break;
      case PropertyType::Float32: column.values = std::vector<float>(); break;
      case PropertyType::String: break;
      default:
        return fail_msg(fmt::format("The Isatis field \"{}\" cannot be read as {}", *f.name,
                                    geometry::property_type_name(column.type)));
    }
    use.kind = FieldUse::Kind::Column;
    // Taken before the push, so it is the index of this field in both `columns` and `properties`.
    use.column = columns.size();
    uses.push_back(use);
    columns.push_back(std::move(column));
    properties.push_back({geometry::FeaturePropertyKind::Vertex, std::move(*property)});
  }

  // The nodes sit at the cell centres: the origin is half a cell back along
  // each axis of the (possibly rotated) grid.
  const double hu = grid.dx ? 0.5 : 0.0, hv = grid.dy ? 0.5 : 0.0, hw = grid.dz ? 0.5 : 0.0;
  geometry::GeometryDescription description;
  description.name = geometry_name(file_name);
  description.origin = geometry::Point{
      grid.x0.value_or(0.0) - hu * axes.u.u - hv * axes.v.u - hw * axes.w.u,
      grid.y0.value_or(0.0) - hu * axes.u.v - hv * axes.v.v - hw * axes.w.v,
      grid.z0.value_or(0.0) - hu * axes.u.w - hv * axes.v.w - hw * axes.w.w,
  };
  auto collection = sink.start_geometry(geometry::GeometryDescription{std::move(description)}, std::move(properties));
  if (!collection) return std::unexpected(std::move(collection.error()));

  const std::int64_t nx = *grid.nx, ny = *grid.ny, nz = grid.nz.value_or(1);
  // One cell per node, so the bound holds the node counts themselves and not the counts less one.
  const geometry::GridBound bound{{0, 0, 0}, {nx, ny, nz}};
  auto orientation = geometry::GridOrientation::create(axes.u, axes.v, axes.w);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  auto part = *kind == GeometryType::Voxet
                  ? (*collection)->create_voxet(bound, *orientation, std::nullopt, std::nullopt, {}, std::nullopt)
                  : (*collection)->create_elevation_grid(bound, *orientation, std::nullopt,
                                                         geometry::NullableColumn<double>{}, {}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  geometry::VoxetWriter& writer = **part;

  const std::string_view text = read->file.text();
  std::size_t at = read->data_start;
  // Counts lines after the '#' header, ended by '\n' and taken without regard to quotes. The loop
  // also stops at the end of the text, so a count beyond the last line leaves no rows. Skipped
  // lines must still be valid UTF-8.
  if (header.file_info.nskip && *header.file_info.nskip != 0) {
    const auto skip = static_cast<std::uint64_t>(*header.file_info.nskip);
    for (std::uint64_t i = 0; i < skip && at < text.size(); ++i) {
      const std::size_t nl = text.find('\n', at);
      const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      if (!is_valid_utf8(text.substr(at, end - at)))
        return fail_msg("stream did not contain valid UTF-8");
      at = end;
    }
  }

  CsvRows rows(text.substr(at), separator);
  std::string scratch;
  std::uint64_t counted = 0;
  std::size_t pending = 0;
  for (;;) {
    auto row = rows.next();
    if (!row) return std::unexpected(std::move(row.error()).context("Failed to read the Isatis data rows"));
    if (!*row) break;
    const std::span<const std::string_view> cells = **row;
    // Stays false when no field has a name; such rows are not counted, and the count check at the
    // end refuses the file.
    bool read_any = false;
    for (const FieldUse& use : uses) {
      if (use.cell >= cells.size())
        return fail_msg(fmt::format("Invalid field accessed. Tried to get {} but only {} fields exist", use.cell,
                                    static_cast<std::uint64_t>(cells.size())));
      read_any = true;
      const std::string_view cell = cells[use.cell];
      if (use.kind == FieldUse::Kind::Nothing) continue;
      if (use.kind == FieldUse::Kind::Height) {
        // One height is pushed per row, null when the cell is not a number, so the heights stay in
        // step with the nodes.
        const auto height = parse_whole_f64(with_point(cell, decimal, scratch));
        tally(cell, height.has_value(), heights);
        if (auto r = writer.push_elevation(height); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      Column& c = columns[use.column];
      // Compared as text, before the decimal symbol is changed: with an ffff of "-999" the cell
      // "-999" is missing but "-999.0" is a number.
      const bool missing = cell == *use.ffff;
      if (c.type == PropertyType::String) {
        if (!missing && !is_valid_utf8(cell))
          return fail_msg(fmt::format("Row {} holds text that is not UTF-8", counted + 1));
        // The text is copied, as the cell's view ends with the next row.
        auto value = missing ? PropertyValue::of<PropertyType::String>(std::nullopt)
                             : PropertyValue::of<PropertyType::String>(std::string(cell));
        if (auto r = writer.push_property_value(use.column, std::move(value)).wait(); !r)
          return std::unexpected(std::move(r.error()));
        continue;
      }
      const std::string_view number = missing ? std::string_view() : with_point(cell, decimal, scratch);
      bool absent = missing;
      // Pushes exactly one value per row, a zero standing in for a missing or unreadable cell, so
      // that values and absence marks keep the same index. Int64 columns are parsed as a double
      // first, so "12.0" gives 12.
      std::visit(
          [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<T, float>) {
              const auto f = missing ? std::nullopt : parse_whole_f32(number);
              absent = !f;
              v.push_back(f.value_or(0.0f));
            } else {
              const auto d = missing ? std::nullopt : parse_whole_f64(number);
              absent = !d;
              if constexpr (std::is_same_v<T, double>) v.push_back(d.value_or(0.0));
              else v.push_back(d ? saturating_int64(*d) : 0);
            }
          },
          c.values);
      // Missing cells are left out of the tally, so a column holding nothing but its ffff text is
      // not refused below.
      if (!missing) tally(cell, !absent, c);
      c.absent.push_back(absent ? 1 : 0);
      c.any_absent = c.any_absent || absent;
    }
    if (read_any) ++counted;
    if (++pending == kRunRows) {
      if (auto f = flush(writer, columns); !f) return f;
      pending = 0;
    }
  }
  // Sends the rows gathered since the last full run.
  if (auto f = flush(writer, columns); !f) return f;
  // Asked after the last use of the mapped text and before the counts are judged, so a failure
  // reported here comes ahead of a row count error.
  if (auto whole = read->file.checked(Result<void>()); !whole) return whole;

  const std::int64_t expected = nx * ny * nz;  // checked above
  if (expected == 0) return fail_msg("Voxet cell count is zero. Empty voxet will not be uploaded");
  // A grid of 3 by 2 by 2 nodes needs exactly 12 rows; fewer and more are both refused.
  if (static_cast<std::int64_t>(counted) != expected)
    return fail_msg(fmt::format("Found incorrect amount of data. {} elements found but {} elements expected.",
                                static_cast<std::int64_t>(counted), expected));
  // A number column of which not one cell is a number most likely has
  // another decimal symbol than the file declares: refused rather than
  // imported empty.
  columns.push_back(std::move(heights));
  // The heights are checked like a property column. Without an elevation field both of their
  // counters are 0, so the unset name is not dereferenced. No flush may follow, as `columns` now
  // has one entry more than the writer has properties.
  for (const Column& c : columns) {
    // One readable number is enough to pass. With ';' as separator and '.' as decimal symbol, a
    // column of cells like "3,5" has none and is refused.
    if (c.type != PropertyType::String && c.numbers == 0 && c.unreadable > 0)
      return fail_msg(fmt::format("No value of the field \"{}\" is a number (the file's decimal symbol is '{}')",
                                  *c.name, decimal));
  }
  return {};
}

}  // namespace oxa::parsers::isatis
