#pragma once
// Headers of the feature and of its parts, and the common first steps of
// every part start: draw the part's id and build its Header.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network/sending_geometry/property.hpp"
#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::network::sending_geometry {

// A reader's description of its geometry or of a part (the in-memory header;
// its property columns stay empty in the upload form).
using GeometryMetadata = geometry::GeometryHeader;

// Feature type codes of the protocol.
inline constexpr std::int32_t kPointSet = 0;
inline constexpr std::int32_t kTin = 1;
inline constexpr std::int32_t kMultiLine = 2;
inline constexpr std::int32_t kTetrahedral = 3;
inline constexpr std::int32_t kVoxet = 4;
inline constexpr std::int32_t kSubdividedGeometry = 5;
inline constexpr std::int32_t kSGrid = 6;
inline constexpr std::int32_t kProfile = 7;
inline constexpr std::int32_t kElevationGrid = 8;
inline constexpr std::int32_t kSegy2d = 9;
inline constexpr std::int32_t kSegy3d = 10;

proto::PropertyDataType property_data_type(geometry::PropertyType type);

// The attribute as the Header sends it: without a mapping every attribute
// with id -1; with one only those the mapping knows for this subfeature kind.
std::optional<proto::FeatureAttribute> map_feature_attribute(const geometry::FeatureAttribute& attribute,
                                                             const std::optional<AttributeMapping>& mapping,
                                                             const std::optional<std::string>& subfeature_kind);

// The text of the first "m_subfeature_kind" attribute that holds a text.
std::optional<std::string> find_subfeature_kind(const geometry::FeatureAttributeList& attributes);

// One Header item of the feature or a part.
UploadItem make_header(HeaderContext context, GeometryMetadata metadata, std::int32_t feature_type,
                       const std::vector<PropertyDeclaration>& declarations,
                       std::optional<proto::GridExtras> grid_extras, const GeometryId& id,
                       const std::optional<GeometryId>& belongs_to);

// What every part start hands its sender: the Header, not yet queued, and the part's id.
struct PartStart {
  UploadItem header;
  GeometryId id{};
};

helper::Result<PartStart> start_part(HeaderContext context, GeometryMetadata metadata, std::int32_t feature_type,
                                     const std::vector<PropertyDeclaration>& declarations,
                                     std::optional<proto::GridExtras> grid_extras,
                                     const std::optional<GeometryId>& belongs_to);

// Queues a Header; "Channel should be open" when the call has ended.
helper::Result<void> queue_header(UploadHandle& sink, UploadItem header);

// The GeometryEnd item of a geometry or collection.
UploadItem geometry_end(const GeometryId& id);

proto::RegionFlagsHeader region_flags_header(const geometry::RegionFlags& flags);

}  // namespace oxa::network::sending_geometry
