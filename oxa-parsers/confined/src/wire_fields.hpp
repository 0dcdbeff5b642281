#pragma once
// The fields of the records: each value a record carries, written in the
// confined process and read back, bounded, in the program. Each field's
// writing and reading side by side in wire_fields.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "wire_pipe.hpp"

namespace oxa::parsers::confined::wire {

// Bulk runs travel in records of at most this many items, so that the
// program reads each into a buffer of bounded size.
inline constexpr std::size_t kMaxRunItems = std::size_t{1} << 16;

void put_point(Writer& w, const geometry::Point& p);
geometry::Point get_point(Reader& r);

void put_value(Writer& w, const geometry::PropertyValue& value);
geometry::PropertyValue get_value(Reader& r);
// A property type's code; nothing, the stream damaged, for an unknown one.
std::optional<geometry::PropertyType> get_type(Reader& r);

void put_attributes(Writer& w, const geometry::FeatureAttributeList& list);
geometry::FeatureAttributeList get_attributes(Reader& r);

void put_properties(Writer& w, const geometry::GeometryProperties& properties);
helper::Result<geometry::GeometryProperties> get_properties(Reader& r);
void put_optional_properties(Writer& w, const std::optional<geometry::GeometryProperties>& properties);
helper::Result<std::optional<geometry::GeometryProperties>> get_optional_properties(Reader& r);

void put_bound(Writer& w, const geometry::GridBound& b);
geometry::GridBound get_bound(Reader& r);
void put_orientation(Writer& w, const geometry::GridOrientation& o);
geometry::GridOrientation get_orientation(Reader& r);
void put_region_flags(Writer& w, const std::optional<geometry::RegionFlags>& flags);
std::optional<geometry::RegionFlags> get_region_flags(Reader& r);
void put_elevation(Writer& w, const std::optional<geometry::NullableColumn<double>>& column);
std::optional<geometry::NullableColumn<double>> get_elevation(Reader& r);

// `n` bytes appended to `out`, read in bounded steps.
void get_bytes(Reader& r, std::vector<std::uint8_t>& out, std::uint64_t n);

void put_header_entries(Writer& w, const std::vector<FileHeaderEntry>& entries);
std::vector<FileHeaderEntry> get_header_entries(Reader& r);

void put_report(Writer& w, const helper::Report& report);
helper::Report get_report(Reader& r);

void put_level(Writer& w, helper::tracing::Level level);
// Nothing, the stream damaged, for a level that does not exist.
std::optional<helper::tracing::Level> get_level(Reader& r);
void put_trace_fields(Writer& w, const std::vector<helper::tracing::Field>& fields);
std::vector<helper::tracing::Field> get_trace_fields(Reader& r);

}  // namespace oxa::parsers::confined::wire
