// Good catalogues cut short or with bytes overwritten: every read ends in a
// geometry or an error report, never in a crash, a hang or a runaway
// allocation.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::sax_quake {
namespace {

namespace kit = oxa::testing::reader_kit;

struct Fixture {
  const char* name;
  std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name; without it a
// failing case would show a byte dump of the struct.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// The record mixes plain numbers, numbers as text, empty text, text that is no number and an
// unknown key holding an array, so damage can land in each kind of value. It must stand before
// kFixtures, whose initialisers join it into catalogues.
const std::string kOne =
    R"({"erg_id": 17, "ergtime_utc": "2017-04-29T06:28:53Z", "ergtime_mez": "2017-04-29 08:28:53+02:00", )"
    R"("koordx": 12.4, "koordy": 50.9, "tiefe_in_m": 10500, "name": "Klingenthal", "ursache": "tektonisch", )"
    R"("meldetyp": "", "rechts4": 4520000.5, "hoch4": "5640000", "utm_east": "", "utm_north": 5641000, )"
    R"("mag_ml": 2.1, "fehler_mag": "0.2", "fehler_hw": 1, "fehler_rw": "1.5", "fehler_tiefe_in_m": "n/a", "x": [1]})";

const Fixture kFixtures[] = {
    {"array", "[\n" + kOne + ",\n" + kOne + "\n]\n"},
    {"one_per_line", kOne + "\r\n" + kOne + "\r\n"},
};

void write_file(const std::filesystem::path& path, std::string_view text) {
  // Binary mode keeps line ends and damaged bytes as given, and opening truncates, so a short copy
  // leaves no tail of the longer one before it.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// What a damaged byte becomes: the format's own marks among them.
constexpr unsigned char kOverwrites[] = {0x00, 0xFF, '{', '}', '[', ']', '"', ',', ':', '\\', '9', 'e', 0xC3};

class Damaged : public ::testing::TestWithParam<Fixture> {};

TEST_P(Damaged, EndsInAGeometryOrAnError) {
  const std::string& good = GetParam().text;
  std::vector<std::string> copies;
  // The step is more than a fiftieth of the length, which gives at most 50 cuts, starting with the
  // empty file.
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 50) copies.push_back(good.substr(0, cut));
  // At most 80 positions with 13 bytes each add up to 1040 copies, all of the original length.
  for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 80) {
    for (unsigned char with : kOverwrites) {
      std::string copy = good;
      copy[at] = static_cast<char>(with);
      copies.push_back(std::move(copy));
    }
  }
  oxa::testing::TempDir dir;
  const SaxQuakeParser reader;
  for (const auto& copy : copies) {
    write_file(dir.path() / "quakes.json", copy);
    auto both = kit::run_both_forms(reader, dir.path(), "quakes.json");
    if (both) {
      EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty()) << ::testing::PrintToString(copy);
      ASSERT_EQ(both->from_memory.parts.size(), 1u);
      // Never more events than opening braces.
      EXPECT_LE(both->from_memory.parts[0].vertices.size(), std::ranges::count(copy, '{'));
    } else {
      EXPECT_FALSE(both.error().message().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, Damaged, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::parsers::sax_quake
