/*
 * Defines the value types in which a failed read of a VTK XML file is reported, from the low-level
 * fault up to the error that import returns. They nest by value: an XmlReaderError fits into a
 * DeserializeError, that and the Base64 and number errors into a ValidationError, and that into an
 * XmlError, so copying the outermost one copies the whole chain. Payloads held by value need
 * complete types, which is why the inner classes have to come before the outer ones. Errors with a
 * single shape have plain members, the others a std::variant in `value`; equality goes by content.
 */
#pragma once
// Errors of reading VTK XML files into records and converting them into the
// model, with the failures of the value readers and decoders they carry.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vav_id/io_error.hpp"
#include "vav_id/model/document.hpp"
#include "vav_id/model/error.hpp"
#include "vav_id/render.hpp"

namespace vav_id::xml {

// A well-formedness, encoding or reference failure of the XML reader.
class XmlReaderError final : public ErrorValue {
 public:
  // Parameters hide the members of the same name, so std::move empties the parameter and not the
  // member.
  XmlReaderError(std::string message, std::uint64_t position) : message(std::move(message)), position(position) {}
  // XmlReaderError { message: "...", position: 12 }
  Rendered debug(TextSink& sink) const override;
  // <message> at byte <position>
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  // A defaulted comparison also covers the base class: should ErrorValue stop being comparable,
  // this operator would become deleted. Equal messages at different positions are unequal errors.
  friend bool operator==(const XmlReaderError&, const XmlReaderError&) = default;

  std::string message;
  std::uint64_t position;
};

// Failure of the record readers.
class DeserializeError final : public ErrorValue {
 public:
  // A record-level failure with its fixed text.
  struct Custom {
    std::string payload;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  // The input ended before the root element.
  struct UnexpectedEof {
    // std::variant can be compared only if each alternative can, so even a struct without members
    // needs this operator.
    friend bool operator==(const UnexpectedEof&, const UnexpectedEof&) = default;
  };
  // A child element where a text was due; the element's qualified name.
  struct UnexpectedStart {
    // Raw bytes instead of a string, so the name need not be valid UTF-8. "Pi" is held as 80, 105.
    std::vector<std::uint8_t> payload;
    friend bool operator==(const UnexpectedStart&, const UnexpectedStart&) = default;
  };
  struct InvalidXml {
    XmlReaderError payload;
    friend bool operator==(const InvalidXml&, const InvalidXml&) = default;
  };
  using Value = std::variant<Custom, UnexpectedEof, UnexpectedStart, InvalidXml>;

  // Not explicit, so an alternative turns into the error where one is expected. The constraint
  // matters for copies too: an unconstrained T&& would be a better match than the copy constructor
  // for a non-const DeserializeError, and would try to build the variant from the error itself.
  template <class T>
    requires AlternativeOf<T, Value>
  DeserializeError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  // Custom("missing field `@type`"), UnexpectedEof, UnexpectedStart([80, 105]), InvalidXml(...)
  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  // Not fixed to nullptr here, because InvalidXml wraps another error. A pointer into `value` is
  // good only while this object lives and `value` is not reassigned.
  const ErrorValue* cause() const override;
  // Compares the variants alone, not the base class: first which alternative is held, then its
  // payload.
  friend bool operator==(const DeserializeError& a, const DeserializeError& b) { return a.value == b.value; }

  Value value;
};

// Failure of an XML writer; nothing in the library writes XML.
class SerializeError final : public ErrorValue {
 public:
  // Explicit, so that a plain string does not silently become an error.
  explicit SerializeError(std::string message) : message(std::move(message)) {}
  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  friend bool operator==(const SerializeError&, const SerializeError&) = default;

  std::string message;
};

class Base64Error final : public ErrorValue {
 public:
  struct InvalidByte {
    std::uint64_t offset = 0;
    std::uint8_t byte = 0;
    friend bool operator==(const InvalidByte&, const InvalidByte&) = default;
  };
  struct InvalidLength {
    std::uint64_t length = 0;
    friend bool operator==(const InvalidLength&, const InvalidLength&) = default;
  };
  // Base64Rules::Strict refuses unused low bits that are set. "QQ==" and "QR==" both give the byte
  // 65, but R is 17, 010001 in binary, and leaves 0001 over, where Q, 010000, leaves zeros.
  struct InvalidLastSymbol {
    std::uint64_t offset = 0;
    std::uint8_t byte = 0;
    friend bool operator==(const InvalidLastSymbol&, const InvalidLastSymbol&) = default;
  };
  struct InvalidPadding {
    friend bool operator==(const InvalidPadding&, const InvalidPadding&) = default;
  };
  using Value = std::variant<InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding>;

  template <class T>
    requires AlternativeOf<T, Value>
  Base64Error(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  // InvalidByte(offset, byte), InvalidLength(length), InvalidLastSymbol(offset, byte), InvalidPadding
  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  friend bool operator==(const Base64Error& a, const Base64Error& b) { return a.value == b.value; }

  Value value;
};

class ParseIntError final : public ErrorValue {
 public:
  // Overflow is split by direction: for an Int8 value, 128 is past the upper end of 127 and -129
  // past the lower end of -128.
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
  // Explicit, so an error is not compared with a bare Kind by accident; compare its `kind`
  // instead.
  explicit ParseIntError(Kind kind) : kind(kind) {}
  // ParseIntError { kind: InvalidDigit }
  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;

  Kind kind;
};

class ParseFloatError final : public ErrorValue {
 public:
  // There is no overflow kind here, unlike for integers.
  enum class Kind : std::uint8_t { Empty, Invalid };
  explicit ParseFloatError(Kind kind) : kind(kind) {}
  // ParseFloatError { kind: Invalid }
  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  friend bool operator==(const ParseFloatError&, const ParseFloatError&) = default;

  Kind kind;
};

// Why a record that was read cannot become model data.
class ValidationError final : public ErrorValue {
 public:
  // Tag is only declared, never defined; it makes each alias a type of its own. Without it
  // MissingDataSet and DataSetMismatch would be one type, and the variant could not be built or
  // queried by type.
  template <class Tag>
  struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
  };
  // The same for an alternative with one payload. It is an aggregate, so the payload is wrapped by
  // hand, as in `ParseInt{error}`.
  template <class Tag, class P>
  struct With {
    P payload;
    friend bool operator==(const With&, const With&) = default;
  };
  using MissingDataSet = Unit<struct MissingDataSetTag>;
  using DataSetMismatch = Unit<struct DataSetMismatchTag>;
  using InvalidDataFormat = Unit<struct InvalidDataFormatTag>;
  using IO = With<struct IOTag, IoError>;
  using Model = With<struct ModelTag, model::ModelError>;
  using ParseFloat = With<struct ParseFloatTag, ParseFloatError>;
  using ParseInt = With<struct ParseIntTag, ParseIntError>;
  using InvalidCellType = With<struct InvalidCellTypeTag, std::uint8_t>;
  using TooManyElements = With<struct TooManyElementsTag, std::uint32_t>;
  // A struct of its own, since With has room for one payload only.
  struct UnexpectedBytesInAppendedData {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    friend bool operator==(const UnexpectedBytesInAppendedData&, const UnexpectedBytesInAppendedData&) = default;
  };
  using MissingTopologyOffsets = Unit<struct MissingTopologyOffsetsTag>;
  using MissingReferencedAppendedData = Unit<struct MissingReferencedAppendedDataTag>;
  using MissingCoordinates = Unit<struct MissingCoordinatesTag>;
  using MissingCompressionLibrary = With<struct MissingCompressionLibraryTag, model::Compressor>;
  // Carries the array's name besides the two sizes, as a file can hold many arrays.
  struct DataArraySizeMismatch {
    std::string name;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const DataArraySizeMismatch&, const DataArraySizeMismatch&) = default;
  };
  using Base64Decode = With<struct Base64DecodeTag, Base64Error>;
  using Deserialize = With<struct DeserializeTag, DeserializeError>;
  using LZ4DecompressError = With<struct LZ4DecompressErrorTag, model::Lz4Error>;
  using DecompressError = Unit<struct DecompressErrorTag>;
  using Unsupported = Unit<struct UnsupportedTag>;

  using Value = std::variant<MissingDataSet, DataSetMismatch, InvalidDataFormat, IO, Model, ParseFloat, ParseInt,
                             InvalidCellType, TooManyElements, UnexpectedBytesInAppendedData, MissingTopologyOffsets,
                             MissingReferencedAppendedData, MissingCoordinates, MissingCompressionLibrary,
                             DataArraySizeMismatch, Base64Decode, Deserialize, LZ4DecompressError, DecompressError,
                             Unsupported>;

  // Takes an alternative, not its payload: a ParseIntError has to be wrapped in ParseInt first.
  template <class T>
    requires AlternativeOf<T, Value>
  ValidationError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override;
  friend bool operator==(const ValidationError& a, const ValidationError& b) { return a.value == b.value; }

  Value value;
};

// The error of the XML path.
class XmlError final : public ErrorValue {
 public:
  // A tag first named inside an alias belongs to the enclosing namespace, not to the class.
  // Aliases with the same tag and payload in both classes are therefore one type: IO, Model and
  // Base64Decode of ValidationError are also those of XmlError.
  template <class Tag>
  using Unit = ValidationError::Unit<Tag>;
  template <class Tag, class P>
  using With = ValidationError::With<Tag, P>;
  using XML = With<struct XMLTag, XmlReaderError>;
  using Base64Decode = With<struct Base64DecodeTag, Base64Error>;
  using Validation = With<struct ValidationTag, ValidationError>;
  using Model = With<struct ModelTag, model::ModelError>;
  using IO = With<struct IOTag, IoError>;
  using Deserialization = With<struct DeserializationTag, DeserializeError>;
  using Serialization = With<struct SerializationTag, SerializeError>;
  using InvalidVersion = Unit<struct InvalidVersionTag>;
  using TypeExtensionMismatch = Unit<struct TypeExtensionMismatchTag>;
  using InvalidType = Unit<struct InvalidTypeTag>;
  using InvalidByteOrder = Unit<struct InvalidByteOrderTag>;
  using UnexpectedElement = With<struct UnexpectedElementTag, std::string>;
  using Unknown = Unit<struct UnknownTag>;

  using Value = std::variant<XML, Base64Decode, Validation, Model, IO, Deserialization, Serialization, InvalidVersion,
                             TypeExtensionMismatch, InvalidType, InvalidByteOrder, UnexpectedElement, Unknown>;

  // Because of the shared types, a bare ValidationError::IO becomes XmlError's own IO alternative.
  // To keep the validation level, build the ValidationError first and wrap it in Validation.
  template <class T>
    requires AlternativeOf<T, Value>
  XmlError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override;
  friend bool operator==(const XmlError& a, const XmlError& b) { return a.value == b.value; }

  // Faults can sit several levels down: a bad Base64 symbol may be an InvalidByte in a
  // Base64Error, in a ValidationError, in Validation. Code looking for one has to unwrap each
  // level.
  Value value;
};

}  // namespace vav_id::xml
