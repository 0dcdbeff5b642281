#include <gtest/gtest.h>

#include "oxa/helper/gdal/text.hpp"

namespace oxa::helper::gdal {
namespace {

// GDAL's texts are C strings; the replacement itself is the helper's.
TEST(LossyUtf8, CStringsAndNull) {
  EXPECT_EQ(lossy_utf8(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8(static_cast<const char*>("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8(static_cast<const char*>("\xE2\x82" "A")), "\xEF\xBF\xBD" "A");
}

TEST(CountScalars, CountsCodePoints) {
  EXPECT_EQ(count_scalars("#FF8000"), 7u);
  EXPECT_EQ(count_scalars("#\xC3\xBC" "F8000"), 7u);
  EXPECT_EQ(count_scalars(""), 0u);
}

}  // namespace
}  // namespace oxa::helper::gdal
