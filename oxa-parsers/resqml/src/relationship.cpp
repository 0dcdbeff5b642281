/*
 * Reads a list of relationships, each with an id, a target and a type, from text or from a stream.
 * The Relationships reader passes each child to the Relationship reader, which hands the id text
 * to parse_relationship_id. One entry that fails makes the whole read fail.
 */
#include "oxa/parsers/resqml/relationship.hpp"

#include "element_readers.hpp"

namespace oxa::parsers::resqml {

// The form records which spelling was met: the word Hdf5File, a bare UUID, or a UUID after one
// underscore.
std::expected<RelationshipId, ReadError> parse_relationship_id(std::string_view text) {
  if (text == "Hdf5File") return RelationshipId{RelationshipId::Form::Hdf5File, {}};
  auto form = RelationshipId::Form::Uuid;
  if (text.starts_with('_')) {
    form = RelationshipId::Form::PrefixedUuid;
    text.remove_prefix(1);
  }
  // parse_hyphenated_uuid relies on at least 36 characters, so shorter text must stop here. The
  // underscore no longer counts: "_abc" reports 3.
  if (text.size() < 36)
    return detail::fail(ReadError::Kind::UuidAlone, "invalid length: found " + std::to_string(text.size()));
  auto uuid = parse_hyphenated_uuid(text);
  if (!uuid) return detail::fail(ReadError::Kind::UuidAlone, std::move(uuid.error()));
  return RelationshipId{form, *uuid};
}

namespace detail {

template <>
Read<Relationship> read_element<Relationship>(xml::Element element) {
  static constexpr Field fields[] = {{"@Id"}, {"@Target"}, {"@Type"}};
  Relationship r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: {
        auto text = text_of(it);
        if (!text) return std::unexpected(std::move(text.error()));
        return assign(r.id, parse_relationship_id(*text));
      }
      case 1: return assign(r.target, text_of(it));
      default: return assign(r.type, text_of(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return r;
}

template <>
Read<Relationships> read_element<Relationships>(xml::Element element) {
  static constexpr Field fields[] = {{"Relationship", Presence::List}};
  Relationships rs;
  auto on_item = [&](std::size_t, const Item& it) -> Status {
    auto r = nested<Relationship>(it);
    if (!r) return std::unexpected(std::move(r.error()));
    rs.relationships.push_back(std::move(*r));
    return {};
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return rs;
}

}  // namespace detail

Result<Relationships> read_relationships(std::string_view document) {
  return detail::read_part<Relationships>(document);
}

Result<Relationships> read_relationships(std::istream& part) {
  // This buffer dies on return, so the result must not keep views into it.
  auto bytes = helper::xml::read_all(part);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return read_relationships(*bytes);
}

}  // namespace oxa::parsers::resqml
