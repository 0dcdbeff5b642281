#include <gtest/gtest.h>

#include "oxa/helper/gdal/text.hpp"

namespace oxa::helper::gdal {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidPrefix) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong form: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  EXPECT_EQ(lossy_utf8(static_cast<const char*>(nullptr)), "");
}

TEST(CountScalars, CountsCodePoints) {
  EXPECT_EQ(count_scalars("#FF8000"), 7u);
  EXPECT_EQ(count_scalars("#\xC3\xBC" "F8000"), 7u);
  EXPECT_EQ(count_scalars(""), 0u);
}

}  // namespace
}  // namespace oxa::helper::gdal
