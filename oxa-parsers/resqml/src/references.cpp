/*
 * Reads small pieces that larger records hold: citations, references to data objects and the names
 * of indexable elements. Each element reader pairs a table of field names with a callback;
 * read_fields passes the callback the position of the matching table entry, and the callback
 * stores the value in the record. A failure goes back to the caller in place of the record.
 */
#include "element_readers.hpp"

namespace oxa::parsers::resqml {

// Matching is exact, letter case included. Other text is not an error: "faces" gives Kind::Other
// with a copy of the word, which debug() prints as Other("faces").
IndexableElement IndexableElement::from_text(std::string_view text) {
  using K = Kind;
  if (text == "pillars") return {K::Pillars, {}};
  if (text == "interval edges") return {K::IntervalEdge, {}};
  if (text == "cells") return {K::Cells, {}};
  if (text == "triangles") return {K::Triangles, {}};
  if (text == "nodes") return {K::Nodes, {}};
  return {K::Other, std::string(text)};
}

std::string debug(const IndexableElement& e) {
  switch (e.kind) {
    case IndexableElement::Kind::Pillars: return "Pillars";
    case IndexableElement::Kind::IntervalEdge: return "IntervalEdge";
    case IndexableElement::Kind::Cells: return "Cells";
    case IndexableElement::Kind::Triangles: return "Triangles";
    case IndexableElement::Kind::Nodes: return "Nodes";
    case IndexableElement::Kind::Other: break;
  }
  return "Other(" + quoted(e.other) + ")";
}

namespace detail {

template <>
Read<Citation> read_element<Citation>(xml::Element element) {
  // The case numbers below are positions in this table, and the default branch takes the last
  // entry, so reordering or extending the table means changing the switch too.
  static constexpr Field fields[] = {{"Title"}, {"Originator"}, {"Creation"}};
  Citation c;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(c.title, text_of(it));
      case 1: return assign(c.originator, text_of(it));
      default: return assign(c.creation, text_of(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return c;
}

template <>
Read<DataObjectReference> read_element<DataObjectReference>(xml::Element element) {
  static constexpr Field fields[] = {
      {"ContentType"}, {"Title"}, {"UUID"}, {"VersionString", Presence::Optional}};
  DataObjectReference r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(r.content_type, text_of(it));
      case 1: return assign(r.title, text_of(it));
      case 2: return assign(r.uuid, uuid_of(it));
      default: return assign(r.version_string, text_of(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return r;
}

Read<IndexableElement> indexable_element_of(const Item& item) {
  auto text = text_of(item);
  if (!text) return std::unexpected(std::move(text.error()));
  return IndexableElement::from_text(*text);
}

}  // namespace detail
}  // namespace oxa::parsers::resqml
