#pragma once
// The relationship document of a package part ("_rels/<part>.rels").
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/parsers/resqml/error.hpp"
#include "oxa/parsers/resqml/uuid.hpp"

namespace oxa::parsers::resqml {

// "_<uuid>", "<uuid>" or exactly "Hdf5File".
struct RelationshipId {
  enum class Form : std::uint8_t { PrefixedUuid, Uuid, Hdf5File };
  Form form{Form::Hdf5File};
  resqml::Uuid uuid;  // zero for Hdf5File
  bool operator==(const RelationshipId&) const = default;
};

// XML: @Id, @Target, @Type.
struct Relationship {
  RelationshipId id;
  std::string target;
  std::string type;
  bool operator==(const Relationship&) const = default;
};

// XML: Relationship (at least one).
struct Relationships {
  std::vector<Relationship> relationships;
  bool operator==(const Relationships&) const = default;
};

// Fails with the UUID parser's own message, without any prefix.
std::expected<RelationshipId, ReadError> parse_relationship_id(std::string_view text);

Result<Relationships> read_relationships(std::string_view document);
Result<Relationships> read_relationships(std::istream& part);

}  // namespace oxa::parsers::resqml
