/*
 * Models each failure as a tagged union: a struct or class holds a variant named `value`, whose
 * alternatives are either empty or carry a payload, often the union of the next level down. A
 * write failure narrows from WriteError through a data set or attribute error to a
 * WriteDataSetPart or WriteEntryPart, and may end in an IoErrorKind. VtkError sets that chain
 * beside the I/O, parser, XML and model errors. Each union renders itself into a TextSink in two
 * forms, debug and display, and compares by alternative and payload. Only WriteError and VtkError
 * are ErrorValues and can be asked for a cause.
 */
#pragma once
// The error of the library level, and the vocabulary of the legacy writer's
// errors that it carries (the library writes no files, so nothing produces
// those; they render like every other error).
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vav_id/io_error.hpp"
#include "vav_id/model/error.hpp"
#include "vav_id/parser/error_kind.hpp"
#include "vav_id/render.hpp"
#include "vav_id/xml/error.hpp"

namespace vav_id {

// The payload of WriteError::Header, which tells the part of the file header concerned.
enum class WriteHeaderField : std::uint8_t { Version, Title, FileType };

// The innermost level of a write error. A default-constructed one holds Tags, the first
// alternative of the variant.
struct WriteEntryPart {
  struct Tags {
    // Empty, so two of them are equal; the operator is still needed, because comparing the variant
    // requires one from every alternative.
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  struct Sizes {
    friend bool operator==(const Sizes&, const Sizes&) = default;
  };
  struct Header {
    friend bool operator==(const Header&, const Header&) = default;
  };
  struct Data {
    // May be empty. Two Data are equal when both are empty or both hold the same kind.
    std::optional<IoErrorKind> payload;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct LookupTable {
    friend bool operator==(const LookupTable&, const LookupTable&) = default;
  };
  std::variant<Tags, Sizes, Header, Data, LookupTable> value;

  Rendered debug(TextSink& sink) const;
  Rendered display(TextSink& sink) const;
  friend bool operator==(const WriteEntryPart&, const WriteEntryPart&) = default;
};

struct WriteDataSetPart {
  // Tag is not used in the body and need not be a complete type. It only makes each alias a type
  // of its own, so that Tags, Dimensions and Origin can stand in one variant and be told apart by
  // type.
  template <class Tag>
  struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
  };
  // The same device with a payload: Points and Cells both hold a WriteEntryPart, yet remain
  // different types.
  template <class Tag>
  struct With {
    WriteEntryPart payload;
    friend bool operator==(const With&, const With&) = default;
  };
  using Tags = Unit<struct TagsTag>;
  using Points = With<struct PointsTag>;
  using Cells = With<struct CellsTag>;
  using CellTypes = With<struct CellTypesTag>;
  using Dimensions = Unit<struct DimensionsTag>;
  using Origin = Unit<struct OriginTag>;
  using Spacing = With<struct SpacingTag>;
  using XCoordinates = With<struct XCoordinatesTag>;
  using YCoordinates = With<struct YCoordinatesTag>;
  using ZCoordinates = With<struct ZCoordinatesTag>;
  // Tags, Dimensions and Origin carry no detail; the others say which entry part was concerned,
  // for instance Points holding Sizes.
  std::variant<Tags, Points, Cells, CellTypes, Dimensions, Origin, Spacing, XCoordinates, YCoordinates, ZCoordinates>
      value;

  Rendered debug(TextSink& sink) const;
  Rendered display(TextSink& sink) const;
  friend bool operator==(const WriteDataSetPart&, const WriteDataSetPart&) = default;
};

struct WriteAttributeError {
  // Reuses the template of WriteDataSetPart, so the payload is again a WriteEntryPart. LookupTable
  // here is an attribute and not the entry part of that name: it can itself hold a Header or Data
  // part.
  template <class Tag>
  using With = WriteDataSetPart::With<Tag>;
  using Scalars = With<struct ScalarsTag>;
  using ColorScalars = With<struct ColorScalarsTag>;
  using LookupTable = With<struct LookupTableTag>;
  using Vectors = With<struct VectorsTag>;
  using Normals = With<struct NormalsTag>;
  using TextureCoordinates = With<struct TextureCoordinatesTag>;
  using Tensors = With<struct TensorsTag>;
  using Field = With<struct FieldTag>;
  using FieldArray = With<struct FieldArrayTag>;
  using UnrecognizedAttributeType = WriteDataSetPart::Unit<struct UnrecognizedAttributeTypeTag>;
  std::variant<Scalars, ColorScalars, LookupTable, Vectors, Normals, TextureCoordinates, Tensors, Field, FieldArray,
               UnrecognizedAttributeType>
      value;

  Rendered debug(TextSink& sink) const;
  Rendered display(TextSink& sink) const;
  friend bool operator==(const WriteAttributeError&, const WriteAttributeError&) = default;
};

struct WriteDataSetError {
  // One level deeper than With: the payload is a WriteDataSetPart, so an unstructured grid's
  // points data reads UnstructuredGrid, then Points, then Data.
  template <class Tag>
  struct Part {
    WriteDataSetPart payload;
    friend bool operator==(const Part&, const Part&) = default;
  };
  using FieldDataHeader = WriteDataSetPart::Unit<struct FieldDataHeaderTag>;
  using FieldArray = WriteDataSetPart::With<struct FieldArrayTag>;
  using PolyData = Part<struct PolyDataTag>;
  using UnstructuredGrid = Part<struct UnstructuredGridTag>;
  using StructuredGrid = Part<struct StructuredGridTag>;
  using StructuredPoints = Part<struct StructuredPointsTag>;
  using RectilinearGrid = Part<struct RectilinearGridTag>;
  using PieceDataMismatch = WriteDataSetPart::Unit<struct PieceDataMismatchTag>;
  using MissingPieceData = WriteDataSetPart::Unit<struct MissingPieceDataTag>;
  // The tags named in the aliases are declared in namespace vav_id, not in the struct. FieldArray
  // here and in WriteAttributeError therefore share one tag and are the same type; within one
  // variant each tag has to be different.
  std::variant<FieldDataHeader, FieldArray, PolyData, UnstructuredGrid, StructuredGrid, StructuredPoints,
               RectilinearGrid, PieceDataMismatch, MissingPieceData>
      value;

  Rendered debug(TextSink& sink) const;
  Rendered display(TextSink& sink) const;
  friend bool operator==(const WriteDataSetError&, const WriteDataSetError&) = default;
};

class WriteError final : public ErrorValue {
 public:
  template <class Tag>
  using Unit = WriteDataSetPart::Unit<Tag>;
  // Unlike the With of WriteDataSetPart, the payload type is a parameter, since here it may be an
  // enum or another union. VtkError uses this template too.
  template <class Tag, class P>
  struct With {
    P payload;
    friend bool operator==(const With&, const With&) = default;
  };
  using PointDataHeader = Unit<struct PointDataHeaderTag>;
  using CellDataHeader = Unit<struct CellDataHeaderTag>;
  using Attribute = With<struct AttributeTag, WriteAttributeError>;
  using Header = With<struct HeaderTag, WriteHeaderField>;
  using DataSet = With<struct DataSetTag, WriteDataSetError>;
  using NewLine = Unit<struct NewLineTag>;
  using FormatError = Unit<struct FormatErrorTag>;
  using IOError = With<struct IOErrorTag, IoErrorKind>;
  using Value = std::variant<PointDataHeader, CellDataHeader, Attribute, Header, DataSet, NewLine, FormatError, IOError>;

  // Implicit, so a function returning WriteError can return an alternative such as NewLine
  // directly. Unconstrained, this constructor would beat the copy constructor for a non-const
  // WriteError. As it is declared, there is no default constructor: an error has to name its
  // alternative.
  template <class T>
    requires AlternativeOf<T, Value>
  WriteError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  // A write error never has a cause.
  const ErrorValue* cause() const override { return nullptr; }
  // Compares the variant alone; a defaulted operator would also compare the ErrorValue base.
  friend bool operator==(const WriteError& a, const WriteError& b) { return a.value == b.value; }

  Value value;
};

// The error of every entry that reads a file.
class VtkError final : public ErrorValue {
 public:
  template <class Tag>
  using Unit = WriteDataSetPart::Unit<Tag>;
  template <class Tag, class P>
  using With = WriteError::With<Tag, P>;
  using IO = With<struct IOTag, IoError>;
  using Write = With<struct WriteTag, WriteError>;
  using Parse = With<struct ParseTag, parser::ParseErrorKind>;
  using XML = With<struct XMLTag, xml::XmlError>;
  // The file's extension; nothing when the path has no usable extension.
  using UnknownFileExtension = With<struct UnknownFileExtensionTag, std::optional<std::string>>;
  using Load = With<struct LoadTag, model::ModelError>;
  using Unknown = Unit<struct UnknownTag>;
  using Value = std::variant<IO, Write, Parse, XML, UnknownFileExtension, Load, Unknown>;

  // Works like the constructor of WriteError: only an alternative converts, so a bare WriteError
  // has to be wrapped in Write first.
  template <class T>
    requires AlternativeOf<T, Value>
  VtkError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  // Not fixed to nullptr as in WriteError: Write, for one, has a payload that is itself an
  // ErrorValue.
  const ErrorValue* cause() const override;
  friend bool operator==(const VtkError& a, const VtkError& b) { return a.value == b.value; }

  // Payloads are held by value at every level, so a VtkError carries its whole nested write error
  // with it.
  Value value;
};

}  // namespace vav_id
