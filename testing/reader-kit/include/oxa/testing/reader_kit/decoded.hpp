#pragma once
// One feature geometry in a form both reader forms can be compared in: the
// upload form's request items decoded as the server reads them, or the
// buffered form's in-memory geometry. Every geometry kind, grids included.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxa/geometry/buffered_property.hpp"
#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::testing::reader_kit {

struct DecodedProperty {
  std::string name;
  geometry::PropertyType type{};
  geometry::FeaturePropertyKind kind{};
  // Timestamps at millisecond precision, as they travel.
  std::vector<geometry::PropertyValue> values;
  friend bool operator==(const DecodedProperty&, const DecodedProperty&) = default;
};

struct DecodedSplitFace {
  std::string name;
  bool sided = false;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> cells;  // (cell, face)
  friend bool operator==(const DecodedSplitFace&, const DecodedSplitFace&) = default;
};

struct DecodedPart {
  geometry::PartKind kind = geometry::PartKind::Subdivided;
  std::string name;
  geometry::Point origin;
  bool temporal_z_axis = false;
  // "name=value" per attribute, in order.
  std::vector<std::string> attributes;
  std::vector<geometry::Point> vertices;
  std::vector<std::vector<std::uint64_t>> primitives;
  std::vector<DecodedProperty> properties;
  // Grids.
  std::optional<geometry::GridBound> bound;
  std::optional<geometry::GridOrientation> orientation;
  std::optional<std::vector<std::optional<double>>> elevations;  // present when declared
  std::optional<std::vector<geometry::Region>> regions;          // present when region flags are
  std::vector<std::uint8_t> region_flags;
  std::uint64_t region_flag_esize = 0;
  bool node_flags_declared = false;
  std::vector<std::uint8_t> node_flags;
  std::vector<geometry::SplitNode> split_nodes;
  std::vector<DecodedSplitFace> split_faces;
  bool point_aligned = true;
  friend bool operator==(const DecodedPart&, const DecodedPart&) = default;
};

struct DecodedFeature {
  DecodedPart feature;  // the collection's own header
  std::vector<DecodedPart> parts;
};

// The items of one create_feature2 stream, in order. Fails on what the
// server would refuse: data before its header, a property index or split
// face that was not declared, a geometry left without its end.
helper::Result<DecodedFeature> decode_stream(const std::vector<network::proto::CreateFeatureItem>& items);

// The in-memory geometry in the same form. A profile part becomes the
// multi-line it travels as; split-face sets are those the reader made, in
// the order it made them (the upload form has those it declared).
DecodedFeature from_buffered(const geometry::SubdividedGeometry& geometry);

// Readable differences between two features, part by part; empty when equal.
// The feature's own type is left out: the in-memory form does not keep
// whether it was started as a profile.
std::vector<std::string> differences(const DecodedFeature& expected, const DecodedFeature& actual);

}  // namespace oxa::testing::reader_kit
