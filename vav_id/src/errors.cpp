/*
 * Turns error values into text in two forms: a debug form that names the alternative and its
 * payload, and a display form worded for people. Most methods pass value and a table to
 * detail::debug_variant or detail::display_variant, which pick the row by value.index().
 * Alternatives with several fields or special wording are caught first with std::get_if or
 * std::visit. Payloads render through their own methods, so nested errors build one text from the
 * outside in, and a failed sink write ends the rendering and is returned.
 */
#include <array>

#include "debug_form.hpp"
#include "vav_id/error.hpp"

namespace vav_id {
namespace detail {

using enum PayloadAs;

// The debug_of and display_of templates for enumerations call these overloads, so an enumeration
// used as a payload needs one.
std::string_view name_of(IoErrorKind kind) noexcept { return io_error_kind_name(kind); }
std::string_view name_of(parser::ParseErrorKind kind) noexcept { return parser::parse_error_kind_name(kind); }
std::string_view name_of(model::Compressor compressor) noexcept { return model::compressor_name(compressor); }
std::string_view name_of(WriteHeaderField field) noexcept {
  switch (field) {
    case WriteHeaderField::Version: return "Version";
    case WriteHeaderField::Title: return "Title";
    case WriteHeaderField::FileType: return "FileType";
  }
  return "FileType";
}

// As a plain function, this overload wins over the display_of template for enumerations, while
// debug_of still uses the template and prints FileType.
Rendered display_of(TextSink& sink, WriteHeaderField field) {
  return put(sink, field == WriteHeaderField::FileType ? "File type (BINARY or ASCII)" : name_of(field));
}

}  // namespace detail

namespace parser {

std::string_view parse_error_kind_name(ParseErrorKind kind) noexcept {
  static constexpr std::array<std::string_view, 12> kNames{"Tag",    "Digit",    "MapOpt", "MapRes",
                                                           "IsNot",  "Eof",      "CrLf",   "Switch",
                                                           "Complete", "Many0",  "ManyMN", "Verify"};
  // The names follow the numeric order of the enumeration, so 0 gives Tag and 11 gives Verify. A
  // value of 12 or more gives Unknown instead of reading past the array.
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

}  // namespace parser

namespace {

using detail::VariantText;
using enum detail::PayloadAs;

// Rows in this and the following tables must stand in the order of the variant's alternatives,
// because they are found by index. A missing row still compiles: it shifts the later ones and
// leaves the last blank. The third field is Display when omitted; Debug puts the payload's debug
// form into the display text. The text of UnknownFileExtension is empty because VtkError::display
// words that case itself.
constexpr std::array<VariantText, 7> kVtkErrorTexts{{
    {"IO", "IO error: "},
    {"Write", "Write error: "},
    {"Parse", "Parse error: ", Debug},
    {"XML", "XML error: "},
    {"UnknownFileExtension", ""},
    {"Load", "Load error: "},
    {"Unknown", "Unknown error"},
}};

// display_variant appends the payload straight after the text, so a row for an alternative with a
// payload has to bring its own separator. An Attribute whose payload displays as X gives
// "Attribute: X".
constexpr std::array<VariantText, 8> kWriteErrorTexts{{
    {"PointDataHeader", "POINT_DATA header"},
    {"CellDataHeader", "CELL_DATA header"},
    {"Attribute", "Attribute: "},
    {"Header", "Header: "},
    {"DataSet", "Data set: "},
    {"NewLine", "New line"},
    {"FormatError", "Format error"},
    {"IOError", "IO Error: ", Debug},
}};

constexpr std::array<VariantText, 9> kWriteDataSetErrorTexts{{
    {"FieldDataHeader", "Field data header"},
    {"FieldArray", "Field array: "},
    {"PolyData", "Poly data: "},
    {"UnstructuredGrid", "Unstructured grid: "},
    {"StructuredGrid", "Structured grid: "},
    {"StructuredPoints", "Structured points: "},
    {"RectilinearGrid", "Rectilinear grid: "},
    {"PieceDataMismatch", "Piece data mismatch"},
    {"MissingPieceData", "Missing piece data"},
}};

constexpr std::array<VariantText, 10> kWriteDataSetPartTexts{{
    {"Tags", "Tags"},
    {"Points", "Points: "},
    {"Cells", "Cells: "},
    {"CellTypes", "Cell types: "},
    {"Dimensions", "Dimensions"},
    {"Origin", "Origin"},
    {"Spacing", "Spacing: "},
    {"XCoordinates", "X coords: "},
    {"YCoordinates", "Y coords: "},
    {"ZCoordinates", "Z coords: "},
}};

constexpr std::array<VariantText, 10> kWriteAttributeErrorTexts{{
    {"Scalars", "Scalars: "},
    {"ColorScalars", "Color scalars: "},
    {"LookupTable", "Lookup table: "},
    {"Vectors", "Vectors: "},
    {"Normals", "Normals: "},
    {"TextureCoordinates", "Texture coordinates: "},
    {"Tensors", "Tensors: "},
    {"Field", "Field: "},
    {"FieldArray", "Field array: "},
    {"UnrecognizedAttributeType", "Unrecognized attribute type"},
}};

// Data is the one row here whose payload is written in debug form, so an enumeration appears by
// name and a nested error in its structured form.
constexpr std::array<VariantText, 5> kWriteEntryPartTexts{{
    {"Tags", "Tags"},
    {"Sizes", "Sizes"},
    {"Header", "Header"},
    {"Data", "Data: ", Debug},
    {"LookupTable", "Lookup table"},
}};

constexpr std::array<VariantText, 7> kModelErrorTexts{{
    {"InvalidCast", "Invalid cast error: ", Debug},
    {"FailedToLoadPieceData", "Failed to load piece data"},
    {"MissingPieceData", "Missing piece data"},
    {"PieceDataMismatch", "Piece type doesn't match data set type"},
    {"Compression", "Compression error: "},
    {"IO", "IO error: ", Debug},
    {"Vtk", "VTK IO error: ", Debug},
}};

// The None alternative reads differently in each form: debug uses the name None, display the text
// Unknown.
constexpr std::array<VariantText, 4> kCompressionErrorTexts{{
    {"LZ4", "LZ4: "},
    {"ZLib", "ZLib: "},
    {"LZMA", "LZMA: "},
    {"None", "Unknown"},
}};

// OutputTooSmall has to stay the first row, because Lz4Error::display reads its text as
// kLz4ErrorTexts[0].
constexpr std::array<VariantText, 5> kLz4ErrorTexts{{
    {"OutputTooSmall", "provided output is too small for the decompressed data, actual "},
    {"LiteralOutOfBounds", "literal is out of bounds of the input"},
    {"ExpectedAnotherByte", "expected another byte, found none"},
    {"OffsetZero", "0 is not a valid match offset"},
    {"OffsetOutOfBounds", "the offset to copy is not contained in the decompressed buffer"},
}};

constexpr std::array<VariantText, 13> kXmlErrorTexts{{
    {"XML", "XML error: ", Debug},
    {"Base64Decode", "Base64 decode error: ", Debug},
    {"Validation", "Validation error: ", Debug},
    {"Model", "Model processing error: ", Debug},
    {"IO", "I/O error: ", Debug},
    {"Deserialization", "Deserialization error: ", Debug},
    {"Serialization", "Serialization error: ", Debug},
    {"InvalidVersion", "VTK version must be in \"major.minor\" format"},
    {"TypeExtensionMismatch", "The extension of the VTK file doesn't match the type specified in the VTKFile tag"},
    {"InvalidType", "Invalid VTKFile type detected"},
    {"InvalidByteOrder", "Byte order must be one of \"BigEndian\" or \"LittleEndian\""},
    {"UnexpectedElement", "Unexpected XML Element: "},
    {"Unknown", "Internal error"},
}};

// Three texts are empty because ValidationError::display writes those alternatives whole and
// returns before it reaches the table. Their rows must still be present to keep the later ones in
// place: Base64Decode, for one, has to stay at index 15.
constexpr std::array<VariantText, 20> kValidationErrorTexts{{
    {"MissingDataSet", "Missing a data set definition"},
    {"DataSetMismatch", "VTKFile type doesn't match internal data set definition"},
    {"InvalidDataFormat", "Invalid data format"},
    {"IO", "IO Error: "},
    {"Model", "Failed to convert model to xml: "},
    {"ParseFloat", "Failed to parse a float: "},
    {"ParseInt", "Failed to parse an int: "},
    {"InvalidCellType", "Invalid cell type: "},
    {"TooManyElements", "Too many elements: "},
    {"UnexpectedBytesInAppendedData", ""},
    {"MissingTopologyOffsets", "Missing topology offsets"},
    {"MissingReferencedAppendedData", "Appended data is referenced but missing from the file"},
    {"MissingCoordinates", "Missing coordinates in rectilinear grid definition"},
    {"MissingCompressionLibrary", ""},
    {"DataArraySizeMismatch", ""},
    {"Base64Decode", "Base64 decode error: "},
    {"Deserialize", "Failed to deserialize data: ", Debug},
    {"LZ4DecompressError", "LZ4 decompression error: "},
    {"DecompressError", "Decompression error"},
    {"Unsupported", "Unsupported data set format"},
}};

// Merges several lambdas into one visitor. The using declaration puts their call operators into
// one overload set, so std::visit picks the lambda by the alternative's type, and an alternative
// that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs the parts in order and stops at the first failed write. What earlier parts wrote stays in
// the sink, so a failure can leave partial text.
Rendered put_all(TextSink& sink, std::initializer_list<detail::Writer> parts) {
  for (const auto& part : parts) {
    if (auto r = part(sink); !r) return r;
  }
  return {};
}

// Captures only the view, so the characters must still exist when the writer runs. The callers
// below run it before they return, which is why a member or a local string can be passed.
detail::Writer text(std::string_view s) {
  return [s](TextSink& sink) { return detail::put(sink, s); };
}

// Widening to 64 bits lets callers pass smaller unsigned fields too, and makes a byte print as its
// value: 0x21 gives 33.
detail::Writer number(std::uint64_t n) {
  return [n](TextSink& sink) { return detail::put_number(sink, n); };
}

}  // namespace

// Writer family

Rendered WriteEntryPart::debug(TextSink& sink) const { return detail::debug_variant(sink, value, kWriteEntryPartTexts); }
Rendered WriteEntryPart::display(TextSink& sink) const {
  return detail::display_variant(sink, value, kWriteEntryPartTexts);
}
Rendered WriteDataSetPart::debug(TextSink& sink) const {
  return detail::debug_variant(sink, value, kWriteDataSetPartTexts);
}
Rendered WriteDataSetPart::display(TextSink& sink) const {
  return detail::display_variant(sink, value, kWriteDataSetPartTexts);
}
Rendered WriteAttributeError::debug(TextSink& sink) const {
  return detail::debug_variant(sink, value, kWriteAttributeErrorTexts);
}
Rendered WriteAttributeError::display(TextSink& sink) const {
  return detail::display_variant(sink, value, kWriteAttributeErrorTexts);
}
Rendered WriteDataSetError::debug(TextSink& sink) const {
  return detail::debug_variant(sink, value, kWriteDataSetErrorTexts);
}
Rendered WriteDataSetError::display(TextSink& sink) const {
  return detail::display_variant(sink, value, kWriteDataSetErrorTexts);
}
Rendered WriteError::debug(TextSink& sink) const { return detail::debug_variant(sink, value, kWriteErrorTexts); }
Rendered WriteError::display(TextSink& sink) const { return detail::display_variant(sink, value, kWriteErrorTexts); }

// VtkError

Rendered VtkError::debug(TextSink& sink) const { return detail::debug_variant(sink, value, kVtkErrorTexts); }

Rendered VtkError::display(TextSink& sink) const {
  // Taken before the table because an optional payload would otherwise display as None or
  // Some(...). An absent extension has its own message; a present one is written in quoted form
  // after the prefix.
  if (const auto* unknown = std::get_if<UnknownFileExtension>(&value)) {
    if (!unknown->payload) return detail::put(sink, "Missing file extension");
    if (auto r = detail::put(sink, "Unknown file extension: "); !r) return r;
    return write_quoted(sink, *unknown->payload);
  }
  return detail::display_variant(sink, value, kVtkErrorTexts);
}

// Yields the payload if its type derives from ErrorValue, or the result of its get method if it
// has one, and null otherwise. The pointer does not own the error, so it must not be used after
// this object is changed or destroyed.
const ErrorValue* VtkError::cause() const { return detail::variant_cause(value); }

namespace model {

// Lz4Error, ZlibError, CompressionError

Rendered Lz4Error::debug(TextSink& sink) const {
  // The data sits in expected and actual, which the table route would leave out, as it looks only
  // for a payload member.
  if (const auto* small = std::get_if<OutputTooSmall>(&value)) {
    return detail::record(sink, "OutputTooSmall", {{"expected", number(small->expected)}, {"actual", number(small->actual)}});
  }
  return detail::debug_variant(sink, value, kLz4ErrorTexts);
}

Rendered Lz4Error::display(TextSink& sink) const {
  // Actual comes before expected here, the reverse of debug: with expected 10 and actual 4 the
  // text ends in "actual 4, expected 10".
  if (const auto* small = std::get_if<OutputTooSmall>(&value)) {
    return put_all(sink, {text(kLz4ErrorTexts[0].text), number(small->actual), text(", expected "),
                          number(small->expected)});
  }
  return detail::display_variant(sink, value, kLz4ErrorTexts);
}

Rendered ZlibError::debug(TextSink& sink) const {
  return detail::record(sink, "ZlibError", {{"code", [this](TextSink& s) -> Rendered {
                                               // put_number takes only unsigned types, so the sign
                                               // is written first and the magnitude after it: -3
                                               // becomes a minus and then 3.
                                               if (code < 0 && !detail::put(s, "-")) return std::unexpected(SinkFailure{});
                                               return detail::put_number(s, static_cast<unsigned>(code < 0 ? -code : code));
                                             }}});
}

Rendered ZlibError::display(TextSink& sink) const { return detail::put(sink, "deflate compression error"); }

Rendered CompressionError::debug(TextSink& sink) const {
  return detail::debug_variant(sink, value, kCompressionErrorTexts);
}
Rendered CompressionError::display(TextSink& sink) const {
  return detail::display_variant(sink, value, kCompressionErrorTexts);
}
const ErrorValue* CompressionError::cause() const { return detail::variant_cause(value); }

// ModelError

bool operator==(const ModelError::Vtk& a, const ModelError::Vtk& b) { return a.payload == b.payload; }
// These members are defaulted outside the class, so the code that copies, moves and destroys the
// variant is generated here, which needs the payload types to be complete at this point.
ModelError::ModelError(const ModelError& other) = default;
ModelError::ModelError(ModelError&& other) noexcept = default;
ModelError& ModelError::operator=(const ModelError& other) = default;
ModelError& ModelError::operator=(ModelError&& other) noexcept = default;
ModelError::~ModelError() = default;
// Equal only if both hold the same alternative with equal contents; two Vtk alternatives compare
// through the operator defined above.
bool operator==(const ModelError& a, const ModelError& b) { return a.value == b.value; }

Rendered ModelError::debug(TextSink& sink) const { return detail::debug_variant(sink, value, kModelErrorTexts); }
Rendered ModelError::display(TextSink& sink) const { return detail::display_variant(sink, value, kModelErrorTexts); }
const ErrorValue* ModelError::cause() const { return detail::variant_cause(value); }

}  // namespace model

namespace xml {

Rendered XmlReaderError::debug(TextSink& sink) const {
  return detail::record(sink, "XmlReaderError",
                        {{"message", [this](TextSink& s) { return write_quoted(s, message); }},
                         {"position", number(position)}});
}

// The message is written as it is, whereas debug quotes it. A message "unclosed tag" with position
// 17 gives "unclosed tag at byte 17".
Rendered XmlReaderError::display(TextSink& sink) const {
  return put_all(sink, {text(message), text(" at byte "), number(position)});
}

Rendered DeserializeError::debug(TextSink& sink) const {
  return std::visit(
      Overloaded{
          [&](const Custom& c) { return detail::tuple(sink, "Custom", {[&](TextSink& s) { return write_quoted(s, c.payload); }}); },
          [&](const UnexpectedEof&) { return detail::put(sink, "UnexpectedEof"); },
          [&](const UnexpectedStart& u) {
            // Writes the payload as a list of byte values, so the name "ab" becomes
            // UnexpectedStart([97, 98]) and an empty one gives []. The separator goes before each
            // item except the first, which avoids a trailing comma.
            return detail::tuple(sink, "UnexpectedStart", {[&](TextSink& s) -> Rendered {
                                   if (auto r = detail::put(s, "["); !r) return r;
                                   for (std::size_t i = 0; i < u.payload.size(); ++i) {
                                     if (i > 0) {
                                       if (auto r = detail::put(s, ", "); !r) return r;
                                     }
                                     if (auto r = detail::put_number(s, u.payload[i]); !r) return r;
                                   }
                                   return detail::put(s, "]");
                                 }});
          },
          [&](const InvalidXml& x) { return detail::tuple(sink, "InvalidXml", {[&](TextSink& s) { return x.payload.debug(s); }}); },
      },
      value);
}

Rendered DeserializeError::display(TextSink& sink) const {
  return std::visit(Overloaded{
                        [&](const Custom& c) { return detail::put(sink, c.payload); },
                        [&](const UnexpectedEof&) { return detail::put(sink, "unexpected `Event::Eof`"); },
                        [&](const UnexpectedStart& u) {
                          // Here the same bytes become characters. The string needs a name so that
                          // it lives until put_all returns, since text keeps only a view of it.
                          const std::string name(u.payload.begin(), u.payload.end());
                          return put_all(sink, {text("unexpected start of element `"), text(name), text("`")});
                        },
                        [&](const InvalidXml& x) { return x.payload.display(sink); },
                    },
                    value);
}

// InvalidXml is the only alternative reported as a cause; the others end the chain with null.
const ErrorValue* DeserializeError::cause() const {
  const auto* x = std::get_if<InvalidXml>(&value);
  return x ? &x->payload : nullptr;
}

Rendered SerializeError::debug(TextSink& sink) const {
  return detail::record(sink, "SerializeError", {{"message", [this](TextSink& s) { return write_quoted(s, message); }}});
}
Rendered SerializeError::display(TextSink& sink) const { return detail::put(sink, message); }

Rendered Base64Error::debug(TextSink& sink) const {
  return std::visit(Overloaded{
                        [&](const InvalidByte& b) {
                          // Offset first, then byte: offset 4 and byte 33 give InvalidByte(4, 33).
                          return detail::tuple(sink, "InvalidByte", {number(b.offset), number(b.byte)});
                        },
                        [&](const InvalidLength& l) { return detail::tuple(sink, "InvalidLength", {number(l.length)}); },
                        [&](const InvalidLastSymbol& b) {
                          return detail::tuple(sink, "InvalidLastSymbol", {number(b.offset), number(b.byte)});
                        },
                        [&](const InvalidPadding&) { return detail::put(sink, "InvalidPadding"); },
                    },
                    value);
}

Rendered Base64Error::display(TextSink& sink) const {
  return std::visit(Overloaded{
                        [&](const InvalidByte& b) {
                          // Display puts the byte before the offset and shows it as a decimal
                          // number, not a character: offset 4 and byte 33 give "Invalid symbol 33,
                          // offset 4."
                          return put_all(sink, {text("Invalid symbol "), number(b.byte), text(", offset "),
                                                number(b.offset), text(".")});
                        },
                        [&](const InvalidLength& l) {
                          return put_all(sink, {text("Invalid input length: "), number(l.length)});
                        },
                        [&](const InvalidLastSymbol& b) {
                          return put_all(sink, {text("Invalid last symbol "), number(b.byte), text(", offset "),
                                                number(b.offset), text(".")});
                        },
                        [&](const InvalidPadding&) { return detail::put(sink, "Invalid padding"); },
                    },
                    value);
}

namespace {
// The kind's numeric value is used directly as the index into these arrays, so the enumerators
// must be numbered from 0 in this order. Index 1 pairs InvalidDigit with "invalid digit found in
// string".
constexpr std::array<std::string_view, 4> kIntKindNames{"Empty", "InvalidDigit", "PosOverflow", "NegOverflow"};
constexpr std::array<std::string_view, 4> kIntKindTexts{
    "cannot parse integer from empty string", "invalid digit found in string",
    "number too large to fit in target type", "number too small to fit in target type"};
constexpr std::array<std::string_view, 2> kFloatKindNames{"Empty", "Invalid"};
constexpr std::array<std::string_view, 2> kFloatKindTexts{"cannot parse float from empty string",
                                                          "invalid float literal"};
}  // namespace

Rendered ParseIntError::debug(TextSink& sink) const {
  // text writes the name without quotes, so the kind reads as an enumerator: ParseIntError { kind:
  // InvalidDigit }.
  return detail::record(sink, "ParseIntError", {{"kind", text(kIntKindNames[static_cast<std::size_t>(kind)])}});
}
Rendered ParseIntError::display(TextSink& sink) const {
  return detail::put(sink, kIntKindTexts[static_cast<std::size_t>(kind)]);
}
Rendered ParseFloatError::debug(TextSink& sink) const {
  return detail::record(sink, "ParseFloatError", {{"kind", text(kFloatKindNames[static_cast<std::size_t>(kind)])}});
}
Rendered ParseFloatError::display(TextSink& sink) const {
  return detail::put(sink, kFloatKindTexts[static_cast<std::size_t>(kind)]);
}

Rendered ValidationError::debug(TextSink& sink) const {
  // The two alternatives with several fields are handled before the table, which knows only a
  // single payload.
  if (const auto* bytes = std::get_if<UnexpectedBytesInAppendedData>(&value)) {
    return detail::tuple(sink, "UnexpectedBytesInAppendedData", {number(bytes->first), number(bytes->second)});
  }
  if (const auto* size = std::get_if<DataArraySizeMismatch>(&value)) {
    return detail::record(sink, "DataArraySizeMismatch",
                          {{"name", [size](TextSink& s) { return write_quoted(s, size->name); }},
                           {"expected", number(size->expected)},
                           {"actual", number(size->actual)}});
  }
  return detail::debug_variant(sink, value, kValidationErrorTexts);
}

Rendered ValidationError::display(TextSink& sink) const {
  // first is the expected count and second the one found, so 100 and 96 give "Expected 100 bytes
  // in appended data array but found 96 in header".
  if (const auto* bytes = std::get_if<UnexpectedBytesInAppendedData>(&value)) {
    return put_all(sink, {text("Expected "), number(bytes->first), text(" bytes in appended data array but found "),
                          number(bytes->second), text(" in header")});
  }
  if (const auto* size = std::get_if<DataArraySizeMismatch>(&value)) {
    // The name is written unescaped between literal quotes, while debug passes it through
    // write_quoted. An array p with expected 30 and actual 27 gives: Data array "p" has 27
    // elements, but should have 30.
    return put_all(sink, {text("Data array \""), text(size->name), text("\" has "), number(size->actual),
                          text(" elements, but should have "), number(size->expected)});
  }
  // The compressor name belongs in the middle of the sentence, which a table row cannot express,
  // as display_variant puts the payload last.
  if (const auto* missing = std::get_if<MissingCompressionLibrary>(&value)) {
    return put_all(sink, {text("Cannot compress/decompress data: "), text(model::compressor_name(missing->payload)),
                          text(" compression is unsupported")});
  }
  return detail::display_variant(sink, value, kValidationErrorTexts);
}

const ErrorValue* ValidationError::cause() const { return detail::variant_cause(value); }

Rendered XmlError::debug(TextSink& sink) const { return detail::debug_variant(sink, value, kXmlErrorTexts); }
Rendered XmlError::display(TextSink& sink) const { return detail::display_variant(sink, value, kXmlErrorTexts); }
const ErrorValue* XmlError::cause() const {
  // Serialization is reported without a cause, whatever it carries; its details still reach the
  // reader through display. The check has to come before variant_cause, which decides by the
  // payload's type alone.
  if (std::holds_alternative<Serialization>(value)) return nullptr;
  return detail::variant_cause(value);
}

}  // namespace xml
}  // namespace vav_id
