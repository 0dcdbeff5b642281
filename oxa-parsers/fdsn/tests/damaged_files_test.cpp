// Good event lists cut short or with bytes overwritten: every read ends in
// a geometry or an error report, never in a crash, a hang or a runaway
// allocation.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::fdsn {
namespace {

namespace kit = oxa::testing::reader_kit;

struct Fixture {
  const char* name;
  std::string text;
};

// gtest finds this overload by argument lookup and shows the name of the parameter instead of its
// contents.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// The first text mixes a line of 14 fields with one of 13; the second has "\r\n" line ends, an
// empty magnitude and a two-byte letter that a cut or an overwrite can split.
const Fixture kFixtures[] = {
    {"with_event_type",
     "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
     "MagAuthor|EventLocationName|EventType\n"
     "e1|2011-03-11T05:46:24.120|38.3|142.4|29|us|NEIC PDE|us|usp1|MW|9.1|us|Honshu|earthquake\n"
     "e2|2011-03-11T14:46:24+09:00|-1.5|20|0||cat||||||Somewhere\n"},
    {"without_event_type",
     "e3|2011-03-11T05:46:24|0|0|10|a|b|c|d|ML|2.5|e|f\r\n"
     "e4|2012-01-01T00:00:00Z|1e1|-2.5E+1|1.|a|b|c|d|ML||e|K\xc3\xb6ln\r\n"},
};

// Opening truncates the file, so each copy fully replaces the last one, and the stream closes on
// return, before a reader opens the file. Binary mode keeps the line ends as given.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// What a damaged byte becomes: the format's own marks among them.
constexpr unsigned char kOverwrites[] = {0x00, 0xFF, '|', '#', '\n', '\r', ' ', '.', '-', 'e', 0xC3};

class Damaged : public ::testing::TestWithParam<Fixture> {};

TEST_P(Damaged, EndsInAGeometryOrAnError) {
  const std::string& good = GetParam().text;
  std::vector<std::string> copies;
  // The steps grow with the text and bound the work: at most 50 cuts, the first of them an empty
  // file, and at most 80 positions with 11 overwrites each, 880 copies.
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 50) copies.push_back(good.substr(0, cut));
  for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 80) {
    for (unsigned char with : kOverwrites) {
      std::string copy = good;
      copy[at] = static_cast<char>(with);
      copies.push_back(std::move(copy));
    }
  }
  oxa::testing::TempDir dir;
  const FdsnParser reader;
  for (const auto& copy : copies) {
    write_file(dir.path() / "events.txt", copy);
    auto both = kit::run_both_forms(reader, dir.path(), "events.txt");
    // Both outcomes pass, since some damage still leaves a readable list. An error only has to
    // carry a message.
    if (both) {
      EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty()) << ::testing::PrintToString(copy);
      ASSERT_EQ(both->from_memory.parts.size(), 1u);
      // Never more events than lines.
      EXPECT_LE(both->from_memory.parts[0].vertices.size(), 1 + std::ranges::count(copy, '\n'));
    } else {
      EXPECT_FALSE(both.error().message().empty());
    }
    // Checked apart from the read above: the header stops at the first data line, so it can
    // succeed where a later line makes the full read fail.
    auto header = parse_header(dir.path(), "events.txt");
    if (header) {
      EXPECT_EQ(header->size(), 1u);
    } else {
      EXPECT_FALSE(header.error().message().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, Damaged, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::parsers::fdsn
