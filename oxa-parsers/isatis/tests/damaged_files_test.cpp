// Good Isatis exports cut short or with bytes overwritten: every read ends
// in a sound result or an error that names its cause, never in a crash, a
// hang or a runaway allocation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "oxa/parsers/isatis/header.hpp"
#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::isatis {
namespace {

namespace kit = oxa::testing::reader_kit;

struct Fixture {
  const char* name;
  std::string text;
};
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

std::vector<Fixture> fixtures() {
  return {
      {"voxet",
       "# FILE SAVING: Directory: /d  File: v.csv\n# csv_file=Y\n# csv_separator=\",\"\n#\n"
       "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n#   sorting=+X +Y +Z;\n"
       "#   x0=1, y0=2, z0=3;\n#   dx=1, dy=1, dz=1;\n#   nx=2, ny=1, nz=2 ;\n#   theta=30 , phi=0 , psi=0\n"
       "# field=1 , type=numeric , name=\"a\" , ffff=\"-9\" ;\n#   f_type=Integer\n"
       "# field=2 , type=alpha , name=\"b\" , f_type=Decimal\n"
       "1,x\n-9,\"y,\"\"z\"\n3.5,w\n4,v\n"},
      {"plane",
       "# csv_separator=\";\" csv_decimal_symbol=\",\" nskip=1\n"
       "# structure=grid, x_unit=m, y_unit=m;\n#   sorting=+X +Y;\n#   x0=0, y0=0;\n#   dx=1, dy=1;\n#   nx=2, ny=2\n"
       "# field=1, name=\"elevation_data\"\n# field=2, type=numeric, name=\"p\"\n"
       "skip me\n1,5;2\n2;3\n#c\n3;4,25\n4;5\n"},
  };
}

// The texts by which the reader names what is wrong with a file (message
// beginnings). A damaged copy must end in one of them.
const std::string_view kCauses[] = {
    "Got no grid geometry, this is not supported by OXA yet",
    "Got an inconsistent grid definition. The file is likely corrupted",
    "missing or unparsable field-infos",
    "missing at least one grid sorting dimension",
    "grid sorting dimensions incorrect",
    "invalid syntax: 'f_type=Free",
    "The grid size ",
    "The decimal symbol ",
    "Failed to read the Isatis data rows",
    "CSV error: ",
    "Invalid field accessed. ",
    "Row ",
    "stream did not contain valid UTF-8",
    "Voxet cell count is zero. Empty voxet will not be uploaded",
    "Found incorrect amount of data. ",
    "No value of the field ",
};

::testing::AssertionResult names_a_cause(const helper::Report& report) {
  for (const std::string& message : report.chain())
    for (std::string_view cause : kCauses)
      if (message.starts_with(cause)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no known cause in: " << report.format();
}

// What the reader checks of the grid it builds: one value of every column,
// and one height, per node.
::testing::AssertionResult holds_together(const kit::DecodedFeature& f) {
  if (f.parts.size() != 1) return ::testing::AssertionFailure() << f.parts.size() << " parts";
  const kit::DecodedPart& p = f.parts[0];
  if (!p.bound) return ::testing::AssertionFailure() << "no grid";
  const auto nodes = p.bound->node_count();
  if (!nodes || *nodes == 0) return ::testing::AssertionFailure() << "a bound of no countable nodes";
  for (const auto& c : p.properties)
    if (c.values.size() != *nodes)
      return ::testing::AssertionFailure() << c.name << " has " << c.values.size() << " values for " << *nodes;
  // A plane grid without a height field has no heights at all.
  if (p.elevations && !p.elevations->empty() && p.elevations->size() != *nodes)
    return ::testing::AssertionFailure() << p.elevations->size() << " heights for " << *nodes;
  return ::testing::AssertionSuccess();
}

// Each damaged copy ends in an error that names its cause, or reads alike
// in both forms into a grid that holds together. A copy cut short reads, if
// at all, as the whole file up to its last cell: a row count that no longer
// matches the grid is an error.
class DamagedIsatis : public ::testing::TestWithParam<Fixture> {};

TEST_P(DamagedIsatis, EndInTheirCauseOrReadSoundly) {
  const std::string& good = GetParam().text;
  oxa::testing::TempDir dir;
  const IsatisParser parser;
  auto read = [&](const std::string& copy, const std::string& what) -> std::optional<kit::DecodedFeature> {
    std::ofstream(dir.path() / "g.csv", std::ios::binary | std::ios::trunc) << copy;
    auto h = parse_header(dir.path(), "g.csv");
    if (!h) {
      EXPECT_TRUE(names_a_cause(h.error())) << what << " (header)";
    }
    auto both = kit::run_both_forms(parser, dir.path(), "g.csv");
    if (!both) {
      EXPECT_TRUE(names_a_cause(both.error())) << what;
      return std::nullopt;
    }
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << what << ": " << ::testing::PrintToString(diffs);
    EXPECT_TRUE(holds_together(both->from_memory)) << what;
    return std::move(both->from_memory);
  };
  const auto whole = read(good, "good");
  ASSERT_TRUE(whole);
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 60) {
    auto f = read(good.substr(0, cut), fmt::format("cut at {}", cut));
    if (!f || f->parts.size() != 1) continue;
    // The cut may have shortened the last cell, which the reader cannot tell.
    auto expected = *whole;
    for (kit::DecodedPart* part : {&f->parts[0], &expected.parts[0]}) {
      for (auto& c : part->properties)
        if (!c.values.empty()) c.values.pop_back();
      if (part->elevations && !part->elevations->empty()) part->elevations->pop_back();
    }
    EXPECT_TRUE(kit::differences(expected, *f).empty()) << "cut at " << cut;
  }
  for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 90) {
    for (int with : std::initializer_list<int>{0x00, 0xFF, '#', '"', ',', ';', '\n', '9', '-', 0xC3}) {
      std::string copy = good;
      copy[at] = static_cast<char>(with);
      read(copy, fmt::format("byte {} = {:#x}", at, with));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedIsatis, ::testing::ValuesIn(fixtures()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace oxa::parsers::isatis
