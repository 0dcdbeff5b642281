/*
 * Checks how date texts become UTC times: the RFC 3339 parser with its distinct failure reasons,
 * then the ordered list of formats tried for GDAL date values.
 */
#include "oxa/parsers/gdal_based/dates.hpp"

#include <gtest/gtest.h>

namespace oxa::parsers::gdal_based {
namespace {

using geometry::UtcDateTime;

TEST(Rfc3339, ReadsOffsetsAndFractionsIntoUtc) {
  struct Case {
    const char* text;
    std::optional<UtcDateTime> out;
    DateParseError error;
  };
  // Offsets are subtracted: 12:30 at +02:00 is 10:30 UTC, and 12:30 at -01:30 is 14:00. The offset
  // is required, so a text that ends before it is TooShort. A day missing from the calendar, such
  // as 29 February 2021, is Impossible, while hour 24 is OutOfRange.
  const Case cases[] = {
      {"2021-03-04T12:30:00+02:00", UtcDateTime::from_civil(2021, 3, 4, 10, 30), {}},
      {"2021-03-04t12:30:00Z", UtcDateTime::from_civil(2021, 3, 4, 12, 30), {}},
      {"2021-03-04 12:30:00.25-01:30", UtcDateTime::from_civil(2021, 3, 4, 14, 0, 0, 250'000'000), {}},
      {"2021-03-04T12:30:00", std::nullopt, DateParseError::TooShort},
      {"2021-03-04", std::nullopt, DateParseError::TooShort},
      {"04.03.2021 12:30:00", std::nullopt, DateParseError::Invalid},
      {"2021-02-29T00:00:00Z", std::nullopt, DateParseError::Impossible},
      {"2021-03-04T24:00:00Z", std::nullopt, DateParseError::OutOfRange},
      {"2021-03-04T12:30:00Zx", std::nullopt, DateParseError::TooLong},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.out) {
      ASSERT_TRUE(r) << c.text << ": " << reason_text(r.error());
      EXPECT_EQ(*r, *c.out) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(DateFormats, AreTriedInOrderAndNamedByTheirSpelling) {
  const auto formats = gdal_date_formats();
  // The order matters, since formats are tried from the front.
  EXPECT_EQ(formats[0], "%+");
  EXPECT_EQ(formats[1], "%d.%m.%Y %H:%M:%S");
  EXPECT_TRUE(parse_with_format("04.03.2021 12:30:00", "%d.%m.%Y %H:%M:%S"));
  // A format outside the supported spellings is refused as such, before the text counts.
  EXPECT_EQ(parse_with_format("04.03.2021", "%Y"), std::unexpected(DateParseError::BadFormat));
  EXPECT_EQ(reason_text(DateParseError::BadFormat), "bad or unsupported format string");
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
