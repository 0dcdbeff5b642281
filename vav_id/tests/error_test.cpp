/*
 * Pins the texts that error values render and the links between them. Tables pair an error with
 * its expected display and debug texts; expect_texts reads them through the common ErrorValue
 * base, so a single table can mix error types. Further tests follow cause() from a wrapper down to
 * the innermost error, check the indented debug form and the escaping of quoted strings, and
 * render into a sink that starts refusing writes. The texts are compared whole, so a change of
 * wording, field order or punctuation in the library has to be made here as well.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vav_id/error.hpp"

namespace vav_id {
namespace {

using model::CompressionError;
using model::Lz4Error;
using model::ModelError;
using xml::Base64Error;
using xml::DeserializeError;
using xml::ValidationError;
using xml::XmlError;

// ENOENT gives the code 2 and the system message that the expected texts spell out. The display
// form ends in "(os error 2)", while the debug form lists kind, code and message as fields.
IoError not_found() { return IoError::from_errno(ENOENT); }

// Carries no extension at all, which renders differently from an extension that is present: None
// in the debug form, and a display sentence of its own.
VtkError missing_extension() { return VtkError::UnknownFileExtension{std::nullopt}; }

// One row of a table. The error sits behind a pointer to its base, so rows may hold a VtkError, a
// Lz4Error or another error type side by side, and rendering goes through virtual calls.
struct TextCase {
  std::shared_ptr<const ErrorValue> error;
  std::string display;
  std::string debug;
};

// E is deduced from the argument, which is why the rows write the error type around the
// alternative, as in VtkError(VtkError::IO{...}). A bare VtkError::IO{...} would make E the
// alternative itself rather than the error.
template <class E>
std::shared_ptr<const ErrorValue> make(E error) {
  return std::make_shared<const E>(std::move(error));
}

// Uses EXPECT rather than ASSERT, so a wrong row does not hide the rows after it.
void expect_texts(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    // Adds the expected debug text to a failure message, since the two checks below sit on the
    // same lines for every row and could not tell which one failed.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display(*c.error), c.display);
    EXPECT_EQ(debug(*c.error), c.debug);
  }
}

// Here the display text is a prefix followed by the payload's own display text, as in "Load error:
// " and "Missing piece data". A parse error shows the bare name of its kind instead, and an absent
// extension replaces the sentence rather than filling it in.
TEST(VtkError, RendersEveryVariant) {
  // Converted to WriteError first, so that the row below wraps a finished error, not one of its
  // alternatives.
  const WriteError write = WriteError::NewLine{};
  expect_texts({
      {make(VtkError(VtkError::IO{not_found()})), "IO error: No such file or directory (os error 2)",
       "IO(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" })"},
      {make(VtkError(VtkError::Write{write})), "Write error: New line", "Write(NewLine)"},
      {make(VtkError(VtkError::Parse{parser::ParseErrorKind::Eof})), "Parse error: Eof", "Parse(Eof)"},
      {make(VtkError(VtkError::XML{XmlError::TypeExtensionMismatch{}})),
       "XML error: The extension of the VTK file doesn't match the type specified in the VTKFile tag",
       "XML(TypeExtensionMismatch)"},
      {make(missing_extension()), "Missing file extension", "UnknownFileExtension(None)"},
      {make(VtkError(VtkError::UnknownFileExtension{"txt"})), "Unknown file extension: \"txt\"",
       "UnknownFileExtension(Some(\"txt\"))"},
      {make(VtkError(VtkError::Load{ModelError::MissingPieceData{}})), "Load error: Missing piece data",
       "Load(MissingPieceData)"},
      {make(VtkError(VtkError::Unknown{})), "Unknown error", "Unknown"},
  });
}

// InvalidCast, IO and Vtk put the payload's debug form after the prefix, while Compression uses
// the payload's display form. The None row shows the difference: its display is "Unknown" and its
// debug form is "None", and the expected text is "Compression error: Unknown".
TEST(ModelError, RendersPayloadsInTheirDebugFormWhereTheTableSaysSo) {
  // The nested Vtk rows check that the debug form goes all the way down: a parse error inside Vtk
  // displays as "VTK IO error: Parse(Tag)", with no "Parse error: " in between.
  expect_texts({
      {make(ModelError(ModelError::InvalidCast{not_found()})),
       "Invalid cast error: IoError { kind: NotFound, code: 2, message: \"No such file or directory\" }",
       "InvalidCast(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" })"},
      {make(ModelError(ModelError::FailedToLoadPieceData{})), "Failed to load piece data", "FailedToLoadPieceData"},
      {make(ModelError(ModelError::MissingPieceData{})), "Missing piece data", "MissingPieceData"},
      {make(ModelError(ModelError::PieceDataMismatch{})), "Piece type doesn't match data set type",
       "PieceDataMismatch"},
      {make(ModelError(ModelError::Compression{CompressionError::None{}})), "Compression error: Unknown",
       "Compression(None)"},
      {make(ModelError(ModelError::IO{not_found()})),
       "IO error: IoError { kind: NotFound, code: 2, message: \"No such file or directory\" }",
       "IO(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" })"},
      {make(ModelError(ModelError::Vtk{missing_extension()})), "VTK IO error: UnknownFileExtension(None)",
       "Vtk(UnknownFileExtension(None))"},
      {make(ModelError(ModelError::Vtk{VtkError(VtkError::Parse{parser::ParseErrorKind::Tag})})),
       "VTK IO error: Parse(Tag)", "Vtk(Parse(Tag))"},
      {make(ModelError(ModelError::Vtk{VtkError(VtkError::IO{not_found()})})),
       "VTK IO error: IO(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" })",
       "Vtk(IO(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" }))"},
  });
}

// Covers CompressionError together with the Lz4Error values it can wrap. The ZLib code -3 shows up
// only in the debug form, and an IoError built with code 0 displays its message alone, without an
// "(os error ...)" ending.
TEST(CompressionError, RendersEveryVariant) {
  // OutputTooSmall takes expected first and actual second. With {16, 4} the debug form keeps that
  // order, but the display sentence names actual 4 before expected 16, so swapped fields would be
  // noticed.
  expect_texts({
      {make(CompressionError(CompressionError::LZ4{Lz4Error::OffsetZero{}})), "LZ4: 0 is not a valid match offset",
       "LZ4(OffsetZero)"},
      {make(CompressionError(CompressionError::ZLib{model::ZlibError(-3)})), "ZLib: deflate compression error",
       "ZLib(ZlibError { code: -3 })"},
      {make(CompressionError(CompressionError::LZMA{IoError(IoErrorKind::InvalidData, 0, "corrupt stream")})),
       "LZMA: corrupt stream", "LZMA(IoError { kind: InvalidData, code: 0, message: \"corrupt stream\" })"},
      {make(CompressionError(CompressionError::None{})), "Unknown", "None"},
      {make(Lz4Error(Lz4Error::OutputTooSmall{16, 4})),
       "provided output is too small for the decompressed data, actual 4, expected 16",
       "OutputTooSmall { expected: 16, actual: 4 }"},
      {make(Lz4Error(Lz4Error::LiteralOutOfBounds{})), "literal is out of bounds of the input",
       "LiteralOutOfBounds"},
      {make(Lz4Error(Lz4Error::ExpectedAnotherByte{})), "expected another byte, found none", "ExpectedAnotherByte"},
      {make(Lz4Error(Lz4Error::OffsetOutOfBounds{})),
       "the offset to copy is not contained in the decompressed buffer", "OffsetOutOfBounds"},
  });
}

// Write errors nest up to four levels deep. The display form joins the levels with ": " and the
// debug form puts them in parentheses, so both must walk the same path: DataSet, PolyData, Points,
// Data becomes "Data set: Poly data: Points: Data: None".
TEST(WriteError, RendersNestedPartsWithoutCause) {
  using DataSetPart = WriteDataSetPart;
  // The two Data values differ in whether an I/O error kind is known. The optional is written in
  // its debug form even in display texts, giving "Data: None" here and "Data:
  // Some(PermissionDenied)" for the other.
  const WriteEntryPart data_none{WriteEntryPart::Data{std::nullopt}};
  const WriteEntryPart data_kind{WriteEntryPart::Data{IoErrorKind::PermissionDenied}};
  expect_texts({
      {make(WriteError(WriteError::PointDataHeader{})), "POINT_DATA header", "PointDataHeader"},
      {make(WriteError(WriteError::CellDataHeader{})), "CELL_DATA header", "CellDataHeader"},
      {make(WriteError(WriteError::Header{WriteHeaderField::FileType})), "Header: File type (BINARY or ASCII)",
       "Header(FileType)"},
      {make(WriteError(WriteError::Header{WriteHeaderField::Title})), "Header: Title", "Header(Title)"},
      {make(WriteError(WriteError::DataSet{WriteDataSetError{
           WriteDataSetError::PolyData{DataSetPart{DataSetPart::Points{data_none}}}}})),
       "Data set: Poly data: Points: Data: None", "DataSet(PolyData(Points(Data(None))))"},
      {make(WriteError(WriteError::DataSet{WriteDataSetError{
           WriteDataSetError::RectilinearGrid{DataSetPart{DataSetPart::XCoordinates{data_kind}}}}})),
       "Data set: Rectilinear grid: X coords: Data: Some(PermissionDenied)",
       "DataSet(RectilinearGrid(XCoordinates(Data(Some(PermissionDenied)))))"},
      {make(WriteError(WriteError::DataSet{WriteDataSetError{WriteDataSetError::FieldArray{
           WriteEntryPart{WriteEntryPart::Sizes{}}}}})),
       "Data set: Field array: Sizes", "DataSet(FieldArray(Sizes))"},
      {make(WriteError(WriteError::DataSet{WriteDataSetError{
           WriteDataSetError::StructuredPoints{DataSetPart{DataSetPart::Origin{}}}}})),
       "Data set: Structured points: Origin", "DataSet(StructuredPoints(Origin))"},
      {make(WriteError(WriteError::Attribute{WriteAttributeError{WriteAttributeError::UnrecognizedAttributeType{}}})),
       "Attribute: Unrecognized attribute type", "Attribute(UnrecognizedAttributeType)"},
      {make(WriteError(WriteError::Attribute{WriteAttributeError{
           WriteAttributeError::TextureCoordinates{WriteEntryPart{WriteEntryPart::LookupTable{}}}}})),
       "Attribute: Texture coordinates: Lookup table", "Attribute(TextureCoordinates(LookupTable))"},
      {make(WriteError(WriteError::IOError{IoErrorKind::OutOfMemory})), "IO Error: OutOfMemory",
       "IOError(OutOfMemory)"},
      {make(WriteError(WriteError::FormatError{})), "Format error", "FormatError"},
  });
  // A null cause is what ends a walk along the chain, so an error that wraps nothing has to return
  // it.
  EXPECT_EQ(WriteError(WriteError::NewLine{}).cause(), nullptr);
}

// Wrapped errors appear after the prefix in their debug form, so a custom message is quoted even
// in the display text. UnexpectedElement is the contrast: its display shows Foo bare, and only its
// debug form adds the quotes.
TEST(XmlError, RendersPayloadsByTheirDebugForm) {
  // The arguments are name, expected and actual, in that order: 30 elements wanted, 27 found.
  const ValidationError size_mismatch = ValidationError::DataArraySizeMismatch{"points", 30, 27};
  // The UnexpectedStart payload is a list of bytes and is rendered as numbers, [80, 105], not as
  // the letters they encode.
  expect_texts({
      {make(XmlError(XmlError::XML{xml::XmlReaderError("unclosed element", 12)})),
       "XML error: XmlReaderError { message: \"unclosed element\", position: 12 }",
       "XML(XmlReaderError { message: \"unclosed element\", position: 12 })"},
      {make(XmlError(XmlError::Base64Decode{Base64Error::InvalidPadding{}})), "Base64 decode error: InvalidPadding",
       "Base64Decode(InvalidPadding)"},
      {make(XmlError(XmlError::Validation{size_mismatch})),
       "Validation error: DataArraySizeMismatch { name: \"points\", expected: 30, actual: 27 }",
       "Validation(DataArraySizeMismatch { name: \"points\", expected: 30, actual: 27 })"},
      {make(XmlError(XmlError::Validation{ValidationError::InvalidDataFormat{}})),
       "Validation error: InvalidDataFormat", "Validation(InvalidDataFormat)"},
      {make(XmlError(XmlError::Model{ModelError::MissingPieceData{}})), "Model processing error: MissingPieceData",
       "Model(MissingPieceData)"},
      {make(XmlError(XmlError::IO{not_found()})),
       "I/O error: IoError { kind: NotFound, code: 2, message: \"No such file or directory\" }",
       "IO(IoError { kind: NotFound, code: 2, message: \"No such file or directory\" })"},
      {make(XmlError(XmlError::Deserialization{DeserializeError::Custom{"missing field `@type`"}})),
       "Deserialization error: Custom(\"missing field `@type`\")",
       "Deserialization(Custom(\"missing field `@type`\"))"},
      {make(XmlError(XmlError::Deserialization{DeserializeError::UnexpectedEof{}})),
       "Deserialization error: UnexpectedEof", "Deserialization(UnexpectedEof)"},
      {make(XmlError(XmlError::Deserialization{DeserializeError::UnexpectedStart{{80, 105}}})),
       "Deserialization error: UnexpectedStart([80, 105])", "Deserialization(UnexpectedStart([80, 105]))"},
      {make(XmlError(XmlError::Serialization{xml::SerializeError("closed")})),
       "Serialization error: SerializeError { message: \"closed\" }",
       "Serialization(SerializeError { message: \"closed\" })"},
      {make(XmlError(XmlError::InvalidVersion{})), "VTK version must be in \"major.minor\" format", "InvalidVersion"},
      {make(XmlError(XmlError::InvalidType{})), "Invalid VTKFile type detected", "InvalidType"},
      {make(XmlError(XmlError::InvalidByteOrder{})),
       "Byte order must be one of \"BigEndian\" or \"LittleEndian\"", "InvalidByteOrder"},
      {make(XmlError(XmlError::UnexpectedElement{"Foo"})), "Unexpected XML Element: Foo",
       "UnexpectedElement(\"Foo\")"},
      {make(XmlError(XmlError::Unknown{})), "Internal error", "Unknown"},
  });
}

// Unlike XmlError, this type shows most wrapped errors by their display text: InvalidPadding reads
// "Invalid padding" here but "InvalidPadding" under XmlError. Deserialize is an exception and
// keeps the debug form, quotes included.
TEST(ValidationError, RendersItsOwnTexts) {
  using xml::ParseFloatError;
  using xml::ParseIntError;
  // Several rows use two different numbers so that an exchange would show. InvalidByte{5, 33}
  // holds the offset first, yet its sentence says symbol 33, offset 5; the size mismatch {30, 27}
  // reads "has 27 elements, but should have 30". The count 4000000000 is above 2147483647, so it
  // would come out negative if it passed through a signed 32-bit integer.
  expect_texts({
      {make(ValidationError(ValidationError::MissingDataSet{})), "Missing a data set definition", "MissingDataSet"},
      {make(ValidationError(ValidationError::DataSetMismatch{})),
       "VTKFile type doesn't match internal data set definition", "DataSetMismatch"},
      {make(ValidationError(ValidationError::InvalidDataFormat{})), "Invalid data format", "InvalidDataFormat"},
      {make(ValidationError(ValidationError::IO{IoError(IoErrorKind::InvalidData, 0, "short header")})),
       "IO Error: short header", "IO(IoError { kind: InvalidData, code: 0, message: \"short header\" })"},
      {make(ValidationError(ValidationError::Model{ModelError::PieceDataMismatch{}})),
       "Failed to convert model to xml: Piece type doesn't match data set type", "Model(PieceDataMismatch)"},
      {make(ValidationError(ValidationError::ParseFloat{ParseFloatError(ParseFloatError::Kind::Invalid)})),
       "Failed to parse a float: invalid float literal", "ParseFloat(ParseFloatError { kind: Invalid })"},
      {make(ValidationError(ValidationError::ParseFloat{ParseFloatError(ParseFloatError::Kind::Empty)})),
       "Failed to parse a float: cannot parse float from empty string",
       "ParseFloat(ParseFloatError { kind: Empty })"},
      {make(ValidationError(ValidationError::ParseInt{ParseIntError(ParseIntError::Kind::Empty)})),
       "Failed to parse an int: cannot parse integer from empty string", "ParseInt(ParseIntError { kind: Empty })"},
      {make(ValidationError(ValidationError::ParseInt{ParseIntError(ParseIntError::Kind::InvalidDigit)})),
       "Failed to parse an int: invalid digit found in string", "ParseInt(ParseIntError { kind: InvalidDigit })"},
      {make(ValidationError(ValidationError::ParseInt{ParseIntError(ParseIntError::Kind::PosOverflow)})),
       "Failed to parse an int: number too large to fit in target type",
       "ParseInt(ParseIntError { kind: PosOverflow })"},
      {make(ValidationError(ValidationError::ParseInt{ParseIntError(ParseIntError::Kind::NegOverflow)})),
       "Failed to parse an int: number too small to fit in target type",
       "ParseInt(ParseIntError { kind: NegOverflow })"},
      {make(ValidationError(ValidationError::InvalidCellType{42})), "Invalid cell type: 42", "InvalidCellType(42)"},
      {make(ValidationError(ValidationError::TooManyElements{4000000000u})), "Too many elements: 4000000000",
       "TooManyElements(4000000000)"},
      {make(ValidationError(ValidationError::UnexpectedBytesInAppendedData{12, 16})),
       "Expected 12 bytes in appended data array but found 16 in header", "UnexpectedBytesInAppendedData(12, 16)"},
      {make(ValidationError(ValidationError::MissingTopologyOffsets{})), "Missing topology offsets",
       "MissingTopologyOffsets"},
      {make(ValidationError(ValidationError::MissingReferencedAppendedData{})),
       "Appended data is referenced but missing from the file", "MissingReferencedAppendedData"},
      {make(ValidationError(ValidationError::MissingCoordinates{})),
       "Missing coordinates in rectilinear grid definition", "MissingCoordinates"},
      {make(ValidationError(ValidationError::MissingCompressionLibrary{model::Compressor::ZLib})),
       "Cannot compress/decompress data: ZLib compression is unsupported", "MissingCompressionLibrary(ZLib)"},
      {make(ValidationError(ValidationError::MissingCompressionLibrary{model::Compressor::None})),
       "Cannot compress/decompress data: None compression is unsupported", "MissingCompressionLibrary(None)"},
      {make(ValidationError(ValidationError::DataArraySizeMismatch{"points", 30, 27})),
       "Data array \"points\" has 27 elements, but should have 30",
       "DataArraySizeMismatch { name: \"points\", expected: 30, actual: 27 }"},
      {make(ValidationError(ValidationError::Base64Decode{Base64Error::InvalidByte{5, 33}})),
       "Base64 decode error: Invalid symbol 33, offset 5.", "Base64Decode(InvalidByte(5, 33))"},
      {make(ValidationError(ValidationError::Base64Decode{Base64Error::InvalidLength{7}})),
       "Base64 decode error: Invalid input length: 7", "Base64Decode(InvalidLength(7))"},
      {make(ValidationError(ValidationError::Base64Decode{Base64Error::InvalidLastSymbol{3, 66}})),
       "Base64 decode error: Invalid last symbol 66, offset 3.", "Base64Decode(InvalidLastSymbol(3, 66))"},
      {make(ValidationError(ValidationError::Base64Decode{Base64Error::InvalidPadding{}})),
       "Base64 decode error: Invalid padding", "Base64Decode(InvalidPadding)"},
      {make(ValidationError(ValidationError::Deserialize{DeserializeError::Custom{"invalid float literal"}})),
       "Failed to deserialize data: Custom(\"invalid float literal\")",
       "Deserialize(Custom(\"invalid float literal\"))"},
      {make(ValidationError(ValidationError::LZ4DecompressError{Lz4Error::ExpectedAnotherByte{}})),
       "LZ4 decompression error: expected another byte, found none", "LZ4DecompressError(ExpectedAnotherByte)"},
      {make(ValidationError(ValidationError::DecompressError{})), "Decompression error", "DecompressError"},
      {make(ValidationError(ValidationError::Unsupported{})), "Unsupported data set format", "Unsupported"},
  });
}

// Walks the causes from `error` and gives their debug forms.
std::vector<std::string> cause_chain(const ErrorValue& error) {
  // The starting error itself is not in the result, so an error without a cause gives an empty
  // chain.
  std::vector<std::string> chain;
  // The debug texts are copied into strings, so the chain stays valid after the temporary errors
  // that the callers pass in are gone. The walk relies on the causes ending in null.
  for (const ErrorValue* e = error.cause(); e != nullptr; e = e->cause()) chain.push_back(debug(*e));
  return chain;
}

// Checks both directions: errors that wrap another error must lead to it, and errors whose payload
// is plain data must report no cause.
TEST(ErrorCauses, FollowTheWrappedErrors) {
  using Chain = std::vector<std::string>;
  // Together with the next line this builds four layers: a ModelError holding a VtkError, holding
  // an XmlError, holding a ValidationError.
  const VtkError nested_vtk = VtkError::XML{XmlError::Validation{ValidationError::InvalidCellType{7}}};
  const ModelError piece_failed = ModelError::Vtk{nested_vtk};
  EXPECT_EQ(cause_chain(VtkError(VtkError::Load{ModelError::MissingPieceData{}})), (Chain{"MissingPieceData"}));
  // Three entries for four layers, because the outermost one is left out. Each entry is the one
  // before it with one wrapper peeled off, down to InvalidCellType(7), whose cause is null.
  EXPECT_EQ(cause_chain(piece_failed),
            (Chain{"XML(Validation(InvalidCellType(7)))", "Validation(InvalidCellType(7))", "InvalidCellType(7)"}));
  // Three steps lead to the ValidationError itself, which then renders its own sentence without
  // the prefixes of the layers around it.
  EXPECT_EQ(display(*piece_failed.cause()->cause()->cause()), "Invalid cell type: 7");
  EXPECT_EQ(cause_chain(ModelError(ModelError::Compression{CompressionError::LZ4{Lz4Error::OffsetZero{}}})),
            (Chain{"LZ4(OffsetZero)", "OffsetZero"}));
  // The chain crosses into the XML reader: the deserialize error comes first, then the
  // XmlReaderError inside it.
  EXPECT_EQ(cause_chain(ValidationError(ValidationError::Deserialize{
                DeserializeError::InvalidXml{xml::XmlReaderError("bad", 1)}})),
            (Chain{"InvalidXml(XmlReaderError { message: \"bad\", position: 1 })",
                   "XmlReaderError { message: \"bad\", position: 1 }"}));

  // Having a payload is not enough to have a cause. Parse holds a kind, Serialization holds a
  // SerializeError and the size mismatch holds a name and two counts, and still cause() must be
  // null for them.
  const std::vector<std::shared_ptr<const ErrorValue>> without_cause{
      make(VtkError(VtkError::Parse{parser::ParseErrorKind::Tag})),
      make(VtkError(VtkError::UnknownFileExtension{"txt"})),
      make(VtkError(VtkError::Unknown{})),
      make(ModelError(ModelError::PieceDataMismatch{})),
      make(CompressionError(CompressionError::None{})),
      make(XmlError(XmlError::Serialization{xml::SerializeError("x")})),
      make(XmlError(XmlError::UnexpectedElement{"Foo"})),
      make(ValidationError(ValidationError::DataArraySizeMismatch{"a", 1, 2})),
      make(ValidationError(ValidationError::MissingCompressionLibrary{model::Compressor::LZ4})),
      make(WriteError(WriteError::Header{WriteHeaderField::Version})),
  };
  for (const auto& error : without_cause) EXPECT_EQ(error->cause(), nullptr) << debug(*error);
  // Kept in a named variable because cause() returns a plain pointer that is used again in the
  // statements below.
  const VtkError io = VtkError::IO{not_found()};
  // ASSERT, not EXPECT: the next line dereferences the pointer.
  ASSERT_NE(io.cause(), nullptr);
  // The cause is the inner IoError, so its text lacks the "IO error: " that the VtkError would put
  // in front.
  EXPECT_EQ(display(*io.cause()), "No such file or directory (os error 2)");
}

// In the pretty form a payload goes on its own line, four spaces deeper per level and followed by
// a comma. A value without a payload, such as Unknown, stays a single word with no parentheses.
TEST(ErrorDebugForm, PrettyFormIndentsEveryNestedLine) {
  EXPECT_EQ(debug_pretty(VtkError(VtkError::Load{ModelError::MissingPieceData{}})), "Load(\n    MissingPieceData,\n)");
  // The optional counts as a level of its own: Some( is indented by four spaces and "txt" by
  // eight.
  EXPECT_EQ(debug_pretty(VtkError(VtkError::UnknownFileExtension{"txt"})),
            "UnknownFileExtension(\n    Some(\n        \"txt\",\n    ),\n)");
  // Named fields use braces and "name: value" lines. They sit at eight spaces because the struct
  // is itself the payload of Validation.
  EXPECT_EQ(debug_pretty(XmlError(XmlError::Validation{ValidationError::DataArraySizeMismatch{"points", 30, 27}})),
            "Validation(\n    DataArraySizeMismatch {\n        name: \"points\",\n        expected: 30,\n"
            "        actual: 27,\n    },\n)");
  // An unnamed payload of two values gets one line per value.
  EXPECT_EQ(debug_pretty(ValidationError(ValidationError::UnexpectedBytesInAppendedData{12, 16})),
            "UnexpectedBytesInAppendedData(\n    12,\n    16,\n)");
  EXPECT_EQ(debug_pretty(VtkError(VtkError::Unknown{})), "Unknown");
}

// Sends raw texts through the debug form of an error that holds a string, to pin which characters
// are escaped and how.
TEST(ErrorDebugForm, EscapesTextsLikeADebugString) {
  // The quoted text includes its surrounding quotation marks, exactly as the debug form must print
  // them.
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The length 14 is given because the literal contains a NUL, at which a plain C string would
  // end. Combining and invisible characters are escaped by code point, not by byte: CC 81 decodes
  // to U+0301 and E2 80 8B to U+200B. The lone FF is not valid UTF-8, has no code point and is
  // written as a byte, \x{ff}. The apostrophe stays as it is.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("nul\0tab\tlf\ncr\r", 14), "\"nul\\0tab\\tlf\\ncr\\r\""},
      {"it's", "\"it's\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},        // a combining acute accent
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // printable letters stay
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},
      {"bad\xFF", "\"bad\\x{ff}\""},
  };
  for (const auto& c : cases) {
    // UnknownFileExtension serves as the carrier, so the expected text wraps the quoted string in
    // its name and in Some.
    EXPECT_EQ(debug(VtkError(VtkError::UnknownFileExtension{c.text})), "UnknownFileExtension(Some(" + c.quoted + "))");
  }
}

// Refuses every write after the first `budget` ones.
class RefusingSink final : public TextSink {
 public:
  // The budget counts calls to write, not characters. With 0 the very first write is refused.
  explicit RefusingSink(int budget) : budget_(budget) {}
  bool write(std::string_view text) override {
    // The count goes down on refused writes too, so it turns negative and the sink keeps refusing.
    // A budget of 2 accepts at 2 and at 1, and refuses from 0 on.
    if (budget_-- <= 0) return false;
    // An accepted piece is taken whole, so the collected text ends at a boundary between two
    // writes.
    text_.append(text);
    return true;
  }
  // Public so that the test can compare what got through.
  std::string text_;

 private:
  int budget_;
};

// Cuts the rendering off after 0, 1, 2 and more writes until it fits, so a refusal is tried at
// each point where the text is handed over.
TEST(ErrorRendering, StopsAtTheFirstRefusedWrite) {
  // Nested on purpose: the texts come from several layers, and a refusal met in an inner layer has
  // to be passed out through the outer ones.
  const ModelError error = ModelError::Vtk{VtkError(VtkError::Load{ModelError::MissingPieceData{}})};
  const std::string full_display = display(error);
  const std::string full_debug = debug(error);
  // The loop has no end condition of its own. It leaves by the break once both renderings succeed,
  // or by the ASSERT at the bottom.
  for (int budget = 0;; ++budget) {
    RefusingSink display_sink(budget), debug_sink(budget);
    // A new sink for each form and each budget, so neither rendering uses up the writes of the
    // other.
    const Rendered shown = error.display(display_sink);
    const Rendered structured = error.debug(debug_sink);
    // Whatever was accepted before the refusal must be the beginning of the full text. This holds
    // for an empty text too, which is what budget 0 leaves.
    EXPECT_TRUE(full_display.starts_with(display_sink.text_));
    EXPECT_TRUE(full_debug.starts_with(debug_sink.text_));
    // The two forms may need different numbers of writes, so the loop goes on until the budget is
    // enough for both. If both reported success although a write had been refused, the comparisons
    // below would find a text cut short.
    if (shown && structured) {
      EXPECT_EQ(display_sink.text_, full_display);
      EXPECT_EQ(debug_sink.text_, full_debug);
      break;
    }
    // Turns a rendering that never reports success into a failure instead of an endless loop. It
    // also means that this error must render in fewer than 101 writes.
    ASSERT_LT(budget, 100);
  }
  EXPECT_EQ(display(error), full_display);  // rendering leaves the value as it was
}

}  // namespace
}  // namespace vav_id
