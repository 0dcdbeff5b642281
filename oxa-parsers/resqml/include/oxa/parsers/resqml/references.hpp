#pragma once
// The small records that nearly every data object holds: its citation, its
// references to other objects, and the kind of element that values or
// indices belong to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oxa/parsers/resqml/uuid.hpp"

namespace oxa::parsers::resqml {

// XML: Title, Originator, Creation (all required; Creation kept as written).
struct Citation {
  std::string title;
  std::string originator;
  std::string creation;
  bool operator==(const Citation&) const = default;
};

// XML: ContentType, Title, UUID (required), VersionString (optional).
struct DataObjectReference {
  std::string content_type;
  std::string title;
  Uuid uuid;
  std::optional<std::string> version_string;
  bool operator==(const DataObjectReference&) const = default;
};

// What property values or sub-representation indices are attached to. Read
// from the texts "pillars", "interval edges", "cells", "triangles" and
// "nodes"; any other text is kept as `Other`.
struct IndexableElement {
  enum class Kind : std::uint8_t { Pillars, IntervalEdge, Cells, Triangles, Nodes, Other };
  Kind kind{Kind::Other};
  std::string other;  // the text of `Other`

  static IndexableElement from_text(std::string_view text);
  bool operator==(const IndexableElement&) const = default;
};
// "Cells", ..., and `Other("<text>")` for the other texts.
std::string debug(const IndexableElement& e);

}  // namespace oxa::parsers::resqml
