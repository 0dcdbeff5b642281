#pragma once
// Decoding and checking the data items of one geometry of a create_feature2
// stream. Each step answers nothing or the text of an INVALID_ARGUMENT refusal.
#include <optional>
#include <string>

#include "oxa/test_server/test_server.hpp"

namespace oxa::test_server {

// After the header is set: prepares the decoded form, checks a grid's header.
std::optional<std::string> start_geometry(StoredGeometry& g, bool keep);
// One data item other than GeometryEnd.
std::optional<std::string> add_item(StoredGeometry& g, const proto::CreateFeatureItem& item, bool keep);
// On GeometryEnd: the checks that need the whole geometry; sets a grid's box.
std::optional<std::string> end_geometry(StoredGeometry& g);

// Box helpers: `box` holds a growing axis-aligned box (o the minimum, u.x,
// v.y, w.z the maximum) until finish_box turns it into o and edge vectors.
void extend_box(proto::BoundingBox& box, bool first, const proto::Point& p);
void finish_box(proto::BoundingBox& box);
// The eight corners of a box given by o and edge vectors.
void extend_box_by_corners(proto::BoundingBox& box, bool first, const proto::BoundingBox& of);

}  // namespace oxa::test_server
