#pragma once
// The GDAL access layer in the terms of the reader framework: geometry types,
// feature-list settings and header entries.
#include <vector>

#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gdal_based/common.hpp"
#include "oxa/parsers/header_entry.hpp"

namespace oxa::parsers::gdal_based {

// Undefined takes everything; PointSet, MultiLine, Tin and Profile take their
// own classes (Profile: lines); every other type takes nothing.
FeatureClassTarget target_of(GeometryType type);
GeometryType geometry_type_of(GeometryClass c);

// Settings with only the feature class's geometry type, as the header
// dispatcher gives them.
FeatureListSettings list_settings(GeometryType type);

HeaderSrs header_srs(const SrsDetails& srs);
// The header entry of a listed feature: name, attributes, SRS, colour and
// geometry kind; everything else as in a new entry.
FileHeaderEntry header_entry(ListedFeature listed);
std::vector<FileHeaderEntry> header_entries(std::vector<ListedFeature> listed);

// The property type a per-point field is described with.
ParsedPropertyType described_type(AttributeValueKind kind);
HeaderProperty header_property(const FieldDescriptor& field);

}  // namespace oxa::parsers::gdal_based
