// The earthquake catalogue reader: one record, whole catalogues through both
// reader forms, the values each event leaves in its columns, and the header.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::sax_quake {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::PropertyType;
using geometry::PropertyValue;

// The keys with a raw JSON value each, in declaration order.
const std::vector<std::pair<std::string, std::string>> kRecord = {
    {"erg_id", "17"},
    {"ergtime_utc", "\"2017-04-29T06:28:53Z\""},
    {"ergtime_mez", "\"2017-04-29 08:28:53+02:00\""},
    {"koordx", "12.4"},
    {"koordy", "50.9"},
    {"tiefe_in_m", "10500"},
    {"name", "\"Klingenthal\""},
    {"ursache", "\"tektonisch\""},
    {"meldetyp", "\"gefuehlt\""},
    {"rechts4", "4520000.5"},
    {"hoch4", "\"5640000\""},
    {"utm_east", "\"\""},
    {"utm_north", "5641000"},
    {"mag_ml", "2.1"},
    {"fehler_mag", "0.2"},
    {"fehler_hw", "\"1.5\""},
    {"fehler_rw", "1"},
    {"fehler_tiefe_in_m", "\"n/a\""},
};

// One record; `changes` replaces raw values by key, an empty value removes
// the key, and keys not in the record are added at the end.
std::string record(const std::map<std::string, std::string>& changes = {}) {
  std::string out = "{";
  auto add = [&out](const std::string& key, const std::string& value) {
    // An empty string here means no member at all; a JSON empty text has to be passed with its
    // quotes, as "\"\"".
    if (value.empty()) return;
    // A size above 1 means a member already follows the opening brace, so the comma stays right
    // even when the first keys are removed.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", key, value);
  };
  // Walking kRecord rather than the sorted map keeps declaration order. Values go in raw, so one
  // value can smuggle in further members: "1, \"erg_id\": 2" for erg_id writes that key twice.
  for (const auto& [key, value] : kRecord) {
    const auto changed = changes.find(key);
    add(key, changed == changes.end() ? value : changed->second);
  }
  // Only keys unknown to kRecord are added here, in the map's sorted order; a key removed above is
  // therefore not brought back.
  for (const auto& [key, value] : changes) {
    if (std::ranges::none_of(kRecord, [&](const auto& kv) { return kv.first == key; })) add(key, value);
  }
  return out + "}";
}

// Text is put in quotes so that a blank text shows as ' ' and cannot be taken for the bare dash of
// an absent value, nor text digits for a number.
std::string show(const PropertyValue& v) {
  if (v.is_absent()) return "-";
  if (auto i = v.get_if<PropertyType::Int64>()) return fmt::format("{}", **i);
  if (auto s = v.get_if<PropertyType::String>()) return fmt::format("'{}'", **s);
  if (auto d = v.get_if<PropertyType::Float64>()) return fmt::format("{}", **d);
  if (auto t = v.get_if<PropertyType::Timestamp>()) return (*t)->to_string();
  return "?";
}

// Decoded records hold optional doubles where columns hold property values; this overload gives
// both the same dash for a missing number.
std::string show(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// ---------------------------------------------------------------------------
// One record

struct DecodeCase {
  // It also becomes part of the GoogleTest name, so it must be unique in its table and use only
  // letters, digits and underscores.
  const char* name;
  std::map<std::string, std::string> changes;
  // "mag_ml=<value>" or "erg_id=<value>" or "point=<x,y,z>" to check, or a
  // part of the error text.
  std::string outcome;
  // When false, the outcome is searched for inside the error message, so a case may give just the
  // telling part of it.
  bool decodes = true;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// mag_ml takes a number or text, and text that does not parse, even " 2.1" with its leading blank,
// becomes absent instead of an error; null, true and arrays are refused. erg_id must be a JSON
// integer within i64: 9223372036854775808 is one too many and is reported as an integer, while
// 18446744073709551616 no longer fits u64 either and is reported as floating point. Unknown keys
// are passed over unless an object sits inside an array or is nested two deep or less.
const DecodeCase kDecodes[] = {
    {"mag_ml_number", {{"mag_ml", "2.1"}}, "mag_ml=2.1"},
    {"mag_ml_text", {{"mag_ml", "\"2.1\""}}, "mag_ml=2.1"},
    {"mag_ml_integer", {{"mag_ml", "2"}}, "mag_ml=2"},
    {"mag_ml_exponent", {{"mag_ml", "21e-1"}}, "mag_ml=2.1"},
    {"mag_ml_empty_text", {{"mag_ml", "\"\""}}, "mag_ml=-"},
    {"mag_ml_not_a_number", {{"mag_ml", "\"n/a\""}}, "mag_ml=-"},
    {"mag_ml_text_with_blank", {{"mag_ml", "\" 2.1\""}}, "mag_ml=-"},
    {"mag_ml_null", {{"mag_ml", "null"}}, "mag_ml: invalid type: null, expected string or float or u64 or i64", false},
    {"mag_ml_true", {{"mag_ml", "true"}}, "expected string or float or u64 or i64", false},
    {"mag_ml_array", {{"mag_ml", "[1]"}}, "expected string or float or u64 or i64", false},
    {"mag_ml_missing", {{"mag_ml", ""}}, "missing field `mag_ml`", false},
    {"first_missing_in_declaration_order", {{"fehler_rw", ""}, {"koordx", ""}}, "missing field `koordx`", false},
    {"erg_id_integer", {{"erg_id", "17"}}, "erg_id=17"},
    {"erg_id_negative", {{"erg_id", "-9223372036854775808"}}, "erg_id=-9223372036854775808"},
    {"erg_id_text", {{"erg_id", "\"17\""}}, "erg_id: invalid type: string \"17\", expected i64", false},
    {"erg_id_with_fraction", {{"erg_id", "17.0"}}, "erg_id: invalid type: floating point `17.0`, expected i64", false},
    {"erg_id_beyond_i64", {{"erg_id", "9223372036854775808"}}, "erg_id: integer `9223372036854775808`", false},
    {"erg_id_beyond_u64", {{"erg_id", "18446744073709551616"}}, "erg_id: invalid type: floating point", false},
    {"koordx_text", {{"koordx", "\"12.4\""}}, "koordx: invalid type: string \"12.4\", expected f64", false},
    {"koordx_integer", {{"koordx", "12"}}, "point=12,50.9,-10500"},
    {"name_null", {{"name", "null"}}, "name: invalid type: null, expected a string", false},
    {"name_number", {{"name", "5"}}, "name: invalid type: integer `5`, expected a string", false},
    {"duplicate_key", {{"extra", "1"}, {"erg_id", "1, \"erg_id\": 2"}}, "duplicate field `erg_id`", false},
    {"key_case_matters", {{"ERG_ID", "1"}, {"erg_id", ""}}, "missing field `erg_id`", false},
    {"unknown_number", {{"depth_km", "10.5"}}, "erg_id=17"},
    {"unknown_text_bool_null", {{"a", "\"x\""}, {"b", "false"}, {"c", "null"}}, "erg_id=17"},
    {"unknown_array_of_scalars", {{"list", "[1, \"two\", [3, null]]"}}, "erg_id=17"},
    {"unknown_object", {{"nested", "{\"a\": 1}"}}, "nested: nested objects are not read", false},
    {"unknown_array_holding_object", {{"nested", "[{\"a\": 1}]"}}, "nested: nested objects are not read", false},
    {"point_takes_longitude_as_x", {}, "point=12.4,50.9,-10500"},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Outcome) {
  const DecodeCase& c = GetParam();
  // Unlike the catalogue reader, this call gets the bytes of a single record and reports its
  // failure directly, without passing over anything.
  auto q = decode_saxon_quake(record(c.changes));
  if (!c.decodes) {
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().message().find(c.outcome), std::string::npos) << q.error().message();
    return;
  }
  ASSERT_TRUE(q) << q.error().message();
  // The outcome splits at its first equals sign: "point=12,50.9,-10500" gives the key point and
  // the value 12,50.9,-10500. A key other than mag_ml and erg_id ends in the point branch.
  const auto eq = c.outcome.find('=');
  const std::string what = c.outcome.substr(0, eq);
  const std::string value = c.outcome.substr(eq + 1);
  if (what == "mag_ml") {
    EXPECT_EQ(show(q->mag_ml), value);
  } else if (what == "erg_id") {
    // Comparing as text keeps every digit, which matters for the smallest i64,
    // -9223372036854775808.
    EXPECT_EQ(std::to_string(q->erg_id), value);
  } else {
    // The point is derived from the decoded record: koordx and koordy become x and y, and the
    // depth changes sign, so 10500 becomes z = -10500.
    const auto p = quake_point(*q);
    EXPECT_EQ(fmt::format("{},{},{}", p.x, p.y, p.z), value);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, Decode, ::testing::ValuesIn(kDecodes),
                         [](const ::testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

TEST(DecodeRecord, ReadsEveryField) {
  // White space after the closing brace is accepted, whereas the next test shows that any other
  // trailing text is not.
  auto q = decode_saxon_quake(record() + " \t\r\n");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->erg_id, 17);
  EXPECT_EQ(q->ergtime_utc, "2017-04-29T06:28:53Z");
  EXPECT_EQ(q->ergtime_mez, "2017-04-29 08:28:53+02:00");
  EXPECT_EQ(q->koordx, 12.4);
  EXPECT_EQ(q->koordy, 50.9);
  // The decoded record keeps the depth positive as written; the sign changes only in quake_point.
  EXPECT_EQ(q->tiefe_in_m, 10500);
  EXPECT_EQ(q->name, "Klingenthal");
  EXPECT_EQ(q->ursache, "tektonisch");
  EXPECT_EQ(q->meldetyp, "gefuehlt");
  EXPECT_EQ(show(q->rechts4), "4520000.5");
  EXPECT_EQ(show(q->hoch4), "5640000");
  // The empty text in utm_east and the "n/a" in fehler_tiefe_in_m both decode to an absent number,
  // and the record still counts as good.
  EXPECT_EQ(show(q->utm_east), "-");
  EXPECT_EQ(show(q->utm_north), "5641000");
  EXPECT_EQ(show(q->fehler_mag), "0.2");
  EXPECT_EQ(show(q->fehler_hw), "1.5");
  EXPECT_EQ(show(q->fehler_rw), "1");
  EXPECT_EQ(show(q->fehler_tiefe_in_m), "-");
}

TEST(DecodeRecord, RefusesAnythingButOneObject) {
  // The inputs are trailing text, a second record, an array around the record, a cut, a bare
  // number, a lone brace and nothing. The cut at 40 bytes ends inside the value of ergtime_utc,
  // just after 2017-04-2.
  for (const std::string& bytes : {record() + " x", record() + record(), std::string("[") + record() + "]",
                                   record().substr(0, 40), std::string("17"), std::string("{"), std::string()}) {
    EXPECT_FALSE(decode_saxon_quake(bytes)) << bytes;
  }
}

// ---------------------------------------------------------------------------
// Whole catalogues

struct FileCase {
  const char* name;
  std::string text;
  // The point count, or a part of the error text.
  std::string outcome;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Leaving out mag_ml makes a record with balanced braces that still fails to decode. These
// constants call record() during static initialisation, so they must stay below kRecord in this
// file.
const std::string kBad = record({{"mag_ml", ""}});
const std::string kSecond = record({{"erg_id", "18"}, {"koordx", "13"}});

// Records that fail are passed over until the first good one; after that a failure ends the read
// with its error. So the same text "a}b" costs one record at the start, leaving a count of 1, but
// is a parse error later. If no record was good, the catalogue is reported as empty, even when it
// held bad records. A stray opening brace after the last record is ignored as the final byte, yet
// is an error once a line end follows it.
const FileCase kFiles[] = {
    {"empty_file", "", "This earthquake datafile is empty."},
    {"json_array", "[\n  " + record() + ",\n  " + kSecond + "\n]\n", "2"},
    {"one_per_line", record() + "\n" + kSecond + "\n", "2"},
    {"other_text_between", "events:\n" + record() + " ; next ; " + kSecond + " end", "2"},
    {"bad_first_record_is_passed_over", kBad + "\n" + record() + "\n" + kSecond, "2"},
    {"bad_record_after_a_good_one", record() + "\n" + kBad + "\n" + kSecond, "missing field `mag_ml`"},
    {"closing_brace_in_text_first", record({{"name", "\"a}b\""}}) + record(), "1"},
    {"closing_brace_in_text_later", record() + record({{"name", "\"a}b\""}}), "parse error"},
    {"opening_brace_in_text_later", record() + record({{"name", "\"a{b\""}}), "parse error"},
    {"two_braces_before_a_record", "{" + record(), "1"},
    {"stray_brace_and_line_end_after_last", record() + "\n{\n", "parse error"},
    {"brace_as_last_byte", record() + "\n{", "1"},
    {"empty_array", "[]\n", "This earthquake datafile is empty."},
    {"only_bad_records", kBad + kBad, "This earthquake datafile is empty."},
    {"not_utf8_after_a_record", record() + record({{"name", "\"K\xf6ln\""}}), "parse error"},
};

class Catalogue : public ::testing::TestWithParam<FileCase> {
 protected:
  // GoogleTest builds a new fixture object for each case, so every case has its own directory and
  // the shared file name cannot clash.
  oxa::testing::TempDir dir_;
};

TEST_P(Catalogue, BothFormsAndTheHeader) {
  const FileCase& c = GetParam();
  write_file(dir_.path() / "quakes.json", c.text);

  // The header never reads the content.
  auto header = parse_header(dir_.path(), "quakes.json");
  ASSERT_TRUE(header) << header.error().format();
  // One entry is expected even for the cases whose read below ends in an error, the empty file
  // included.
  EXPECT_EQ(header->size(), 1u);

  const SaxQuakeParser reader;
  auto both = kit::run_both_forms(reader, dir_.path(), "quakes.json");
  // No flag tells which branch is due. If a case meant to fail were read after all, its count,
  // such as 2, would be compared with the error text and the check would fail.
  if (both) {
    ASSERT_EQ(both->from_memory.parts.size(), 1u);
    EXPECT_EQ(std::to_string(both->from_memory.parts[0].vertices.size()), c.outcome);
    EXPECT_TRUE(kit::equal_in_both_forms(reader, dir_.path(), "quakes.json"));
  } else {
    EXPECT_NE(both.error().cause_message().find(c.outcome), std::string::npos) << both.error().cause_message();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Catalogue, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& p) { return std::string(p.param.name); });

TEST(CatalogueValues, EachColumnHoldsItsField) {
  oxa::testing::TempDir dir;
  // The subdirectory shows that the geometry takes the relative path as given for its name, not
  // just the last part of it.
  std::filesystem::create_directories(dir.path() / "sub");
  // The second record changes the values that have special rules: times without an offset or in
  // another notation, a negative depth, empty and blank text, and an infinite error value. Its
  // unchanged fields repeat those of the first.
  write_file(dir.path() / "sub" / "quakes.json",
             "[" + record() + ",\n" +
                 record({{"erg_id", "18"},
                         {"ergtime_utc", "\"2017-04-29T06:28:53\""},
                         {"ergtime_mez", "\"29.04.2017 06:28:53\""},
                         {"koordx", "-1"},
                         {"koordy", "0.5"},
                         {"tiefe_in_m", "-20"},
                         {"name", "\"\""},
                         {"ursache", "\" \""},
                         {"mag_ml", "\"\""},
                         {"fehler_mag", "\"-Infinity\""}}) +
                 "]");
  const SaxQuakeParser reader;
  auto both = kit::run_both_forms(reader, dir.path(), "sub/quakes.json");
  ASSERT_TRUE(both) << both.error().format();
  // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
  // the differences themselves.
  EXPECT_EQ(kit::differences(both->from_memory, both->from_upload), std::vector<std::string>{});
  EXPECT_EQ(both->buffered.header.name, "sub/quakes.json");
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  const kit::DecodedPart& part = both->from_memory.parts[0];
  EXPECT_EQ(part.kind, geometry::PartKind::PointSet);
  // The negated depth works both ways: 10500 gives z = -10500, and -20 gives z = 20.
  EXPECT_EQ(part.vertices, (std::vector<geometry::Point>{{12.4, 50.9, -10500}, {-1, 0.5, 20}}));

  // Each row lists both events, and the rows follow column order. The time 08:28:53+02:00 is
  // stored as 06:28:53 in UTC, and times that do not parse are absent. An empty name is absent
  // while a single blank is kept as text. The coordinates, the depth and the four grid values have
  // no column.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"ERG_ID", {"17", "18"}},
      {"ERGTIME_UTC", {"2017-04-29T06:28:53.000000000", "-"}},
      {"ERGTIME_MEZ", {"2017-04-29T06:28:53.000000000", "-"}},
      {"MAG_ML", {"2.1", "-"}},
      {"FEHLER_MAG", {"0.2", "-inf"}},
      {"FEHLER_HW", {"1.5", "1.5"}},
      {"FEHLER_RW", {"1", "1"}},
      {"FEHLER_TIEFE_IN_M", {"-", "-"}},
      {"NAME", {"'Klingenthal'", "-"}},
      {"URSACHE", {"'tektonisch'", "' '"}},
      {"MELDETYP", {"'gefuehlt'", "'gefuehlt'"}},
  };
  // This has to be an ASSERT, because the loop indexes the part's columns by the size of the
  // expected table.
  ASSERT_EQ(part.properties.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(part.properties[i].name, expected[i].first);
    std::vector<std::string> shown;
    for (const auto& v : part.properties[i].values) shown.push_back(show(v));
    EXPECT_EQ(shown, expected[i].second) << expected[i].first;
  }
}

struct PushCase {
  const char* name;
  // An empty function leaves the columns as create_quake_columns made them.
  std::function<void(geometry::GeometryProperties&)> change;  // of the part's columns
  std::vector<geometry::PropertyType> declared;                // empty: those of the part
  std::string outcome;                                         // "ok" or the error text
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

// In the first two failing cases the declared types are taken from the changed columns, so
// declaration and part agree and the refusal comes from what a quake itself needs. In the last the
// part is right but all 11 types are declared Int64, which fits ERG_ID and already fails at
// ERGTIME_UTC.
const std::vector<PushCase> kPushes{
    {"as_declared", {}, {}, "ok"},
    {"erg_id_declared_as_float",
     [](geometry::GeometryProperties& c) { c[0].property = geometry::BufferedProperty::new_float64("ERG_ID"); }, {},
     "Bad prop order."},
    {"last_column_missing", [](geometry::GeometryProperties& c) { c.pop_back(); }, {}, "Bad prop order."},
    {"declared_unlike_the_part", {}, std::vector<geometry::PropertyType>(11, geometry::PropertyType::Int64),
     "Bad prop order."},
};

class CataloguePush : public ::testing::TestWithParam<PushCase> {};

TEST_P(CataloguePush, ChecksEachColumnBeforeItsPush) {
  const PushCase& c = GetParam();
  auto columns = create_quake_columns();
  // Calling an empty std::function would throw, so the unchanged cases skip the call.
  if (c.change) c.change(columns);
  // The types have to be taken after the change and before the columns are moved into the part on
  // the next line.
  const auto declared = c.declared.empty() ? fdsn::column_types(columns) : c.declared;
  geometry::BufferedPointSet part(geometry::GeometryHeader{"quakes", std::move(columns), {}, {}, false});
  auto quake = decode_saxon_quake(record());
  ASSERT_TRUE(quake) << quake.error().message();
  auto pushed = push_quake(*quake, part, declared);
  if (c.outcome == "ok") {
    ASSERT_TRUE(pushed) << pushed.error().message();
    // Every column grows by one, also FEHLER_TIEFE_IN_M, whose "n/a" is absent: an absent value
    // takes a slot too, which keeps the columns in step with the points.
    for (const auto& column : part.header.properties) EXPECT_EQ(column.property.len(), 1u);
  } else {
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, CataloguePush, ::testing::ValuesIn(kPushes),
                         [](const ::testing::TestParamInfo<PushCase>& p) { return std::string(p.param.name); });

TEST(CatalogueHeader, ListsThePointSetWithItsColumnsAndLongLat) {
  oxa::testing::TempDir dir;
  // Content that no reader could decode proves that the header is built without it.
  write_file(dir.path() / "quakes.json", "not even json");
  auto header = parse_header(dir.path(), "quakes.json");
  ASSERT_TRUE(header) << header.error().format();
  ASSERT_EQ(header->size(), 1u);
  const FileHeaderEntry& e = (*header)[0];
  EXPECT_EQ(e.name, "quakes.json");
  EXPECT_EQ(e.geometry_type, GeometryType::PointSet);
  ASSERT_TRUE(e.srs);
  EXPECT_EQ(e.srs->proj, "+proj=longlat +datum=WGS84 +no_defs +type=crs");
  EXPECT_EQ(e.srs->epsg, 4326);
  EXPECT_EQ(e.z_axis_code(), 2);
  EXPECT_EQ(e.read_offset_start, -1);
  EXPECT_EQ(e.read_offset_end, -1);
  // The names and order are those of the columns the reader fills, so the header and the geometry
  // of one file agree.
  const std::vector<std::pair<std::string, ParsedPropertyType>> columns = {
      {"ERG_ID", ParsedPropertyType::Int64},        {"ERGTIME_UTC", ParsedPropertyType::Timestamp},
      {"ERGTIME_MEZ", ParsedPropertyType::Timestamp}, {"MAG_ML", ParsedPropertyType::Float64},
      {"FEHLER_MAG", ParsedPropertyType::Float64},  {"FEHLER_HW", ParsedPropertyType::Float64},
      {"FEHLER_RW", ParsedPropertyType::Float64},   {"FEHLER_TIEFE_IN_M", ParsedPropertyType::Float64},
      {"NAME", ParsedPropertyType::String},         {"URSACHE", ParsedPropertyType::String},
      {"MELDETYP", ParsedPropertyType::String},
  };
  ASSERT_EQ(e.properties.size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(e.properties[i].name, columns[i].first);
    EXPECT_EQ(e.properties[i].type, columns[i].second) << columns[i].first;
  }
  // The content does not matter but the file must exist, and a name that climbs out of the
  // directory gives an error as well.
  EXPECT_FALSE(parse_header(dir.path(), "missing.json"));
  EXPECT_FALSE(parse_header(dir.path(), "../quakes.json"));
}

}  // namespace
}  // namespace oxa::parsers::sax_quake
