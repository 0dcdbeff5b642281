#pragma once
// Ids of features and parts: random UUIDs of version 4 (RFC 4122 variant)
// from the operating system's random source, kept as their 16 bytes in the
// standard byte order.
#include <array>
#include <cstdint>
#include <string>

#include "oxa/helper/report.hpp"

namespace oxa::network::sending_geometry {

using GeometryId = std::array<std::uint8_t, 16>;

// A new version-4 id; fails with the system's error when the random source does.
helper::Result<GeometryId> new_uuid_v4();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string uuid_text(const GeometryId& id);

}  // namespace oxa::network::sending_geometry

namespace oxa::network::sending_geometry {
// The 16 bytes as a protobuf bytes value.
inline std::string id_string(const GeometryId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }
}  // namespace oxa::network::sending_geometry
