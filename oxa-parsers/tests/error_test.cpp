/*
 * Pins down the wording of parser errors and the way they travel inside a report. A table gives
 * for each kind the message shown to users and the record form, and its rows follow the index of
 * the kinds, so their order is tested along with their texts. The other tests cover numbers that
 * are not finite or very large, and the typed cause that stays within reach after a context has
 * been put over it.
 */
#include "oxa/parsers/error.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace oxa::parsers {
namespace {

using namespace parser_error;

// The kinds convert to ParserError on their own, so a row can name the plain kind.
struct MessageCase {
  ParserError error;
  const char* message;
  const char* record;
};

TEST(ParserError, RendersTheFixedMessagesAndRecordForms) {
  // The two forms write values differently. A whole number such as 105 is "105" in the message and
  // "105.0" in the record, and the record puts quotes around texts and doubles their backslashes,
  // so C:\data appears there as C:\\data.
  const MessageCase cases[] = {
      {InvalidSyntax{"abc"}, "invalid syntax: 'abc' ", "InvalidSyntax { t: \"abc\" }"},
      {InvalidFile{"a.ts"}, "invalid file : 'a.ts'", "InvalidFile { filename: \"a.ts\" }"},
      {InvalidGeometry{"TSurf", "no triangles"},
       "File (type: TSurf) cannot be parsed into a valid geometry: no triangles.",
       "InvalidGeometry { f_type: \"TSurf\", msg: \"no triangles\" }"},
      {IncompleteFile{}, "The file is incomplete", "IncompleteFile"},
      {VoxetNotOrthogonal{}, "Voxet axes are not orthogonal! Non-Orthogonal Voxets are not supported currently.",
       "VoxetNotOrthogonal"},
      {OneDimensionalVoxet{}, "One dimensional grids are not yet supported.", "OneDimensionalVoxet"},
      {BrokenGSurf{"x"}, "GSurf is broken: x", "BrokenGSurf { msg: \"x\" }"},
      {IncompatibleProperties{"m"}, "Incompatible properties: m", "IncompatibleProperties { msg: \"m\" }"},
      {IncompatibleZAxis{"m"}, "Z-axis type is incompatible with geometry, parsing options or feature class: m.",
       "IncompatibleZAxis { msg: \"m\" }"},
      {InvalidTimestamp{"%d.%m.%Y", "soon"}, "Expected timestamp in the `%d.%m.%Y`, got soon",
       "InvalidTimestamp { format: \"%d.%m.%Y\", timestamp: \"soon\" }"},
      {NonLocalPath{"C:\\data", "C:\\other\\x.ts"},
       "Requested a non-local path: C:\\other\\x.ts is not a subdirectory of C:\\data",
       "NonLocalPath { root: \"C:\\\\data\", child: \"C:\\\\other\\\\x.ts\" }"},
      {ProfilePointOutsideOfPositionLine{105, 110.5},
       "Point outside of tolerated line length (Max len = 105, point length = 110.5)",
       "ProfilePointOutsideOfPositionLine { max_accepted_length: 105.0, point_length: 110.5 }"},
      {ProfilePointOutsideOfEpsilonDistance{0.5, 2},
       "Point located outside of epsilon distance. Distance: 2, Accepted distance: 0.5",
       "ProfilePointOutsideOfEpsilonDistance { epsilon_distance: 0.5, point_distance: 2.0 }"},
      {ProfileInputBoxTooShifted{12.5, 5}, "Bounding Box origin outside of tolerated margin. 12.5, Tolerated distance: 5",
       "ProfileInputBoxTooShifted { translation_length: 12.5, accepted_distance: 5.0 }"},
      {ProfileInputBoxTooLarge{{1.5, 0.25}, 0.05},
       "Bounding Box size outside of tolerated margin. x: 1.5, y: 0.25, Tolerated scale: 0.05",
       "ProfileInputBoxTooLarge { box_scaling: (1.5, 0.25), margin: 0.05 }"},
      {FileChanged{"mesh.stl"}, "The file \"mesh.stl\" changed while it was read",
       "FileChanged { file: \"mesh.stl\" }"},
      {OutOfMemory{"big.vtu", "cannot hold 3 values"}, "Not enough memory to read \"big.vtu\": cannot hold 3 values",
       "OutOfMemory { filename: \"big.vtu\", what: \"cannot hold 3 values\" }"},
  };
  std::size_t number = 0;
  for (const auto& c : cases) {
    // The rows have to stay in the order of the indexes, starting at 0. A kind added in the middle
    // needs its row at the same place, or every row after it fails.
    EXPECT_EQ(c.error.index(), number++);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(c.error.to_debug(), c.record);
  }
}

TEST(ParserError, WritesSpecialAndLargeNumbersPlainly) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ParserError(ProfilePointOutsideOfPositionLine{std::nan(""), -inf}).to_string(),
            "Point outside of tolerated line length (Max len = NaN, point length = -inf)");
  // 1e20 is written out as a 1 with twenty zeros, not with an exponent.
  EXPECT_EQ(ParserError(ProfileInputBoxTooShifted{1e20, inf}).to_string(),
            "Bounding Box origin outside of tolerated margin. 100000000000000000000, Tolerated distance: inf");
}

TEST(ParserError, BecomesTheTypedSourceOfAReport) {
  Result<int> r = fail(InvalidFile{"a.ts"});
  ASSERT_FALSE(r);
  // The context becomes the message of the report, while the error it was made from stays beneath
  // it as the cause.
  r.error().context("Reading the profile");
  EXPECT_EQ(r.error().message(), "Reading the profile");
  const ParserError* cause = r.error().cause_as<ParserError>();
  // Both lookups give a null pointer when the type does not match, so they are checked before the
  // file name is read through them.
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(cause->as<InvalidFile>(), nullptr);
  EXPECT_EQ(cause->as<InvalidFile>()->filename, "a.ts");
  EXPECT_EQ(r.error().cause_debug(), "InvalidFile { filename: \"a.ts\" }");
}

}  // namespace
}  // namespace oxa::parsers
