#pragma once
// The errors of the SFS readers, each with its fixed text.
#include <cstdint>
#include <expected>
#include <source_location>
#include <string>

#include "oxa/helper/report.hpp"

namespace oxa::parsers::sfs {

enum class SfsErrorKind : std::uint8_t {
  EarlyEnd,
  AfterKeyword,
  CollectionInCollection,
  NetsOnlyInSfsPlus,
  No3dPoint,
  No2dPoint,
  PointWithoutParen,
  TwoDimensionalNet,
  MissingIndex,
  StackEmpty,
  WrongState,
  TooFewForTriangle,
  TooFewForTetrahedron,
  VertexNotFound,
  CollectionAsMain,
  NoDimensionForState,
  NoDimension,
  GeometryIdle,
  PropertyIdle,
  UnknownReturnReason,
  UnsupportedColumnType,
  BadValueTuple,
  ValueMismatch,
  NoGeometry,
  EmptyGeometry,
  InvalidUtf8,
  IncompleteUtf8,
  NoExtension,
  LineNotUtf8,
  MissingLeftParen,
  InvalidPropertyFile,
  CountsDiffer,
  UnknownPropertyType,
  InvalidGeometry,
  HeaderRefused,
  ReadFailed,
  NonFiniteCoordinate,
};

struct SfsError {
  SfsErrorKind kind{SfsErrorKind::EarlyEnd};
  std::uint64_t number = 0;  // the vertex number, or the byte index of a UTF-8 error
  std::uint64_t length = 0;  // the length of an invalid UTF-8 sequence
  friend bool operator==(const SfsError&, const SfsError&) = default;
};

std::string display(const SfsError& e);

inline std::unexpected<helper::Report> fail(SfsError e, std::source_location where = std::source_location::current()) {
  return std::unexpected(helper::Report::from(e, where));
}
inline std::unexpected<helper::Report> fail(SfsErrorKind kind,
                                            std::source_location where = std::source_location::current()) {
  return fail(SfsError{kind, 0, 0}, where);
}

}  // namespace oxa::parsers::sfs
