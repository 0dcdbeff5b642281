#include "oxa/helper/unicode.hpp"

#include <gtest/gtest.h>

namespace oxa::helper {
namespace {

TEST(UnicodeLower, LowersEveryScriptTheSameOnEveryMachine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ProfilName", "profilname"},
      {"", ""},
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                  // Ü
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},              // ΣΑ: sigma inside a word
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},              // ΑΣ: final sigma
      {"\xC4\xB0", "i\xCC\x87"},                              // İ becomes two code points
      {"I", "i"},                                              // no Turkish dotless i
      {"x\xFFY", "x\xFFy"},                                    // invalid bytes pass through
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},              // Deseret, outside the basic plane
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace oxa::helper
