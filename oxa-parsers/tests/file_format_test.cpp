/*
 * Pins the enum numbers, printed names and conversions of the parser headers: file formats,
 * geometry types, Z-axis kinds, property types and the trace text of parsing options. The tests
 * share no fixture or state, so they can run in any order; each feeds literal inputs to free
 * functions or small option structs. Many expectations are bare numbers, so renumbering an enum
 * fails here even where the code still compiles. ASSERT guards a result or optional where later
 * lines of the test read its value or error, while EXPECT lets the remaining cases run.
 */
#include "oxa/parsers/file_format.hpp"

#include <gtest/gtest.h>

#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers {
namespace {

using network::FeatureType;

TEST(FileFormat, NumbersNamesAndGaps) {
  EXPECT_EQ(file_format_from_number(20), FileFormat::OXAWEB);
  EXPECT_EQ(file_format_name(FileFormat::OXAWEB), "OXAWEB");
  // These numbers belong to no format and must give an empty optional rather than an enumerator
  // cast from nowhere. The first seven lie below 40; 255 stands for numbers far above the range.
  for (std::uint32_t gap : {2u, 3u, 8u, 9u, 21u, 24u, 39u, 255u}) {
    EXPECT_FALSE(file_format_from_number(gap).has_value()) << gap;
  }
  int known = 0;
  for (std::uint32_t n = 0; n < 40; ++n) {
    const auto format = file_format_from_number(n);
    if (!format) continue;
    ++known;
    EXPECT_EQ(static_cast<std::uint32_t>(*format), n);
  }
  // The 40 numbers tried minus the seven gaps below 40 leave 33, so a format added or dropped in
  // that range changes this count even if the list of gaps is left alone.
  EXPECT_EQ(known, 33);
  EXPECT_EQ(file_format_name(FileFormat::PICKED_SEGY_HORIZONS), "PICKED_SEGY_HORIZONS");
  EXPECT_EQ(file_format_name(FileFormat::COMPOSITE_PROFILE_PARSER), "COMPOSITE_PROFILE_PARSER");
}

TEST(FileFormat, ReadersAndHeaderListings) {
  for (auto f : {FileFormat::CSV, FileFormat::I3S, FileFormat::USD, FileFormat::OXAWEB, FileFormat::GLTF,
                 FileFormat::KML, FileFormat::GEOTIFF, FileFormat::TILES3D, FileFormat::GPKGPOINTCLOUD}) {
    EXPECT_FALSE(file_format_has_reader(f)) << file_format_name(f);
    EXPECT_EQ(file_format_header_listing(f), HeaderListing::NotSupported);
  }
  // SEG-Y formats do have a reader, yet their headers get a listing answer of their own, so the
  // two queries cannot be derived from each other.
  for (auto f : {FileFormat::SEGY, FileFormat::SEGYPOINT, FileFormat::SEGYLINE}) {
    EXPECT_TRUE(file_format_has_reader(f));
    EXPECT_EQ(file_format_header_listing(f), HeaderListing::SegyElsewhere);
  }
  // Having a reader does not imply header listing: this format has the first without the second.
  EXPECT_TRUE(file_format_has_reader(FileFormat::COMPOSITE_PROFILE_PARSER));
  EXPECT_EQ(file_format_header_listing(FileFormat::COMPOSITE_PROFILE_PARSER), HeaderListing::NotSupported);
  EXPECT_EQ(file_format_header_listing(FileFormat::VTK), HeaderListing::Listed);
}

TEST(GeometryType, KindCheck) {
  using G = GeometryType;
  struct Case {
    G requested, found;
    bool listed;
  };
  // The check is not symmetric. A requested Undefined accepts a found Voxet, but a found Undefined
  // is refused even when Undefined was requested. Profile and MultiLine stand in for each other in
  // both directions, whereas Tin does not take in Tetrahedral.
  const Case cases[] = {
      {G::Undefined, G::Voxet, true},       {G::Profile, G::MultiLine, true}, {G::Profile, G::Profile, true},
      {G::MultiLine, G::Profile, true},     {G::Tin, G::Tetrahedral, false},  {G::Tin, G::Tin, true},
      {G::Undefined, G::Undefined, false},  {G::PointSet, G::Undefined, false},
      {G::PointSet, G::MultiLine, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_kind_compatible(c.requested, c.found), c.listed)
        << geometry_type_name(c.requested) << " / " << geometry_type_name(c.found);
  }
}

TEST(GeometryType, FromFeatureTypeByTable) {
  // Indexed by the FeatureType number 0 to 11.
  const int expected[] = {1, 3, 2, 4, 5, 0, 6, 7, 8, 9, 10, 0};
  // The numbers of the two enums differ, so a plain cast between them would be wrong: feature 1
  // becomes geometry 3. Features 5 and 11 both become 0.
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(static_cast<int>(geometry_type_from_feature_type(static_cast<FeatureType>(n))), expected[n]) << n;
  }
  // An absent feature type is no error; it maps to Undefined.
  EXPECT_EQ(geometry_type_from_feature_type(std::nullopt), GeometryType::Undefined);
}

TEST(GeometryType, ToFeatureTypeIsTheReverseExceptUndefined) {
  EXPECT_FALSE(feature_type_from_geometry_type(GeometryType::Undefined).has_value());
  // Starts at 1 because Undefined has no feature type to return to. Passing each of the other ten
  // there and back also shows that no two of them share a feature type.
  for (int n = 1; n <= 10; ++n) {
    const auto type = static_cast<GeometryType>(n);
    const auto feature = feature_type_from_geometry_type(type);
    ASSERT_TRUE(feature.has_value());
    EXPECT_EQ(geometry_type_from_feature_type(feature), type);
  }
  EXPECT_EQ(feature_type_from_geometry_type(GeometryType::SGrid), FeatureType::SGrid);
  EXPECT_EQ(static_cast<int>(*feature_type_from_geometry_type(GeometryType::SGrid)), 6);
}

TEST(ZAxisKind, FromServerCode) {
  // Server codes are not the stored codes: Temporal arrives as 2 but is stored as 1, and a stored
  // 2 means Any. Casting a server code directly would therefore turn Temporal into Any.
  EXPECT_EQ(z_axis_kind_from_server(1), ZAxisKind::Spatial);
  EXPECT_EQ(z_axis_kind_from_server(2), ZAxisKind::Temporal);
  for (int code : {0, 3, -1}) {
    auto r = z_axis_kind_from_server(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unknown Z-axis type");
  }
  FileHeaderEntry entry;
  EXPECT_EQ(entry.z_axis_code(), kUnsetZAxisKind);
  // An unset kind is stored as 2, the number of Any.
  EXPECT_EQ(kUnsetZAxisKind, 2);
  // Setting Any explicitly gives the same code as leaving the kind unset, so the code alone cannot
  // tell the two apart.
  entry.z_axis = ZAxisKind::Any;
  EXPECT_EQ(entry.z_axis_code(), 2);
  EXPECT_EQ(z_axis_kind_name(ZAxisKind::Any), "Any");
  EXPECT_EQ(entry.read_offset_start, -1);
  EXPECT_EQ(entry.read_offset_end, -1);
  entry.z_axis = ZAxisKind::Temporal;
  EXPECT_EQ(entry.z_axis_code(), 1);
  EXPECT_EQ(header_attribute_kind_name(HeaderAttributeKind::TimeStamp), "TimeStamp");
  EXPECT_EQ(header_attribute_kind_name(HeaderAttributeKind::Unknown), "Unknown");
}

TEST(CrossParseRequest, ConvertsByNameNotByNumber) {
  struct Case {
    PropertyDataType from;
    ParsedPropertyType to;
  };
  // Int and VecInt are the only types whose names change, to Int64 and VecInt64; the others keep
  // their name on the parser side.
  const Case cases[] = {
      {PropertyDataType::Int, ParsedPropertyType::Int64},
      {PropertyDataType::Float64, ParsedPropertyType::Float64},
      {PropertyDataType::Bool, ParsedPropertyType::Bool},
      {PropertyDataType::String, ParsedPropertyType::String},
      {PropertyDataType::Float32, ParsedPropertyType::Float32},
      {PropertyDataType::VecInt, ParsedPropertyType::VecInt64},
      {PropertyDataType::VecBool, ParsedPropertyType::VecBool},
      {PropertyDataType::VecFloat64, ParsedPropertyType::VecFloat64},
      {PropertyDataType::VecFloat32, ParsedPropertyType::VecFloat32},
      {PropertyDataType::Timestamp, ParsedPropertyType::Timestamp},
  };
  for (const auto& c : cases) {
    auto r = to_crossparse_request({c.from, "depth"});
    ASSERT_TRUE(r) << property_data_type_name(c.from);
    EXPECT_EQ(r->requested_type, c.to);
    EXPECT_EQ(r->prop_name_in_file, "depth");
    // The timestamp format is filled in for every type, not just Timestamp.
    EXPECT_EQ(r->timestamp_format, "%d.%m.%Y %H:%M:%S");
  }
  EXPECT_EQ(static_cast<int>(to_crossparse_request({PropertyDataType::VecBool, "b"})->requested_type), 8);
}

TEST(CrossParseRequest, UnknownStopsTheWholeList) {
  // The valid first entry does not survive as a partial result: one unknown type fails the whole
  // conversion.
  auto r = to_crossparse_requests({{PropertyDataType::Int, "a"}, {PropertyDataType::Unknown, "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cannot convert a unknown property data type to a parser property type");
  auto ok = to_crossparse_requests({{PropertyDataType::Int, "a"}, {PropertyDataType::String, "b"}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].prop_name_in_file, "b");
}

TEST(FileParsingOptions, TraceFormListsFieldsInOrder) {
  // Nested in the outer options below, so that the trace has to print options within options.
  FileParsingOptions inner;
  inner.model_name = "line";
  FileParsingOptions options;
  options.model_name = "P1";
  options.geological_profile_gating = ProfileGating::cutoff();
  options.geological_profile_exaggeration = 2.0;
  options.geological_profile_subparser_settings.push_back(
      {"Position Line", "p.shp", FileFormat::SHP, inner, CoordinateSpace::RealWorld3d});
  const std::string text = debug(options);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("FileParsingOptions { read_offset_start: None, read_offset_end: None, ", 0), 0u) << text;
  EXPECT_NE(text.find("model_name: Some(\"P1\")"), std::string::npos);
  EXPECT_NE(text.find("geological_profile_gating: Some(Cutoff)"), std::string::npos);
  EXPECT_NE(text.find("geological_profile_exaggeration: Some(2.0)"), std::string::npos);
  EXPECT_NE(text.find("parser: SHP, parser_settings: FileParsingOptions {"), std::string::npos);
  EXPECT_NE(text.find("coordinate_space: RealWorld3d"), std::string::npos);
  // Compares where each name first occurs, which checks field order without fixing the whole text.
  EXPECT_LT(text.find("read_offset_end"), text.find("segy_settings"));
  EXPECT_LT(text.find("subfeature_id"), text.find("coordinate_orientation"));
  EXPECT_EQ(debug(ProfileGating::scale_with_margin(0.05)), "ScaleWithMargin(0.05)");
  EXPECT_EQ(debug(ProfileGating::absolute_scale()), "AbsoluteScale");
  EXPECT_EQ(ProfileGating::cutoff_with_margin(0.1).number(), 2);
}

}  // namespace
}  // namespace oxa::parsers
