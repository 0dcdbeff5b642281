// Good Isatis exports cut short or with bytes overwritten: every read ends
// in a result or an error report, never in a crash, a hang or a runaway
// allocation.
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/parsers/isatis/header.hpp"
#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::isatis {
namespace {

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

class DamagedIsatis : public ::testing::TestWithParam<Fixture> {};

TEST_P(DamagedIsatis, ErrorOrResult) {
  const std::string& good = GetParam().text;
  std::vector<std::string> copies;
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 60) copies.push_back(good.substr(0, cut));
  for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 90) {
    for (int with : std::initializer_list<int>{0x00, 0xFF, '#', '"', ',', ';', '\n', '9', '-', 0xC3}) {
      std::string copy = good;
      copy[at] = static_cast<char>(with);
      copies.push_back(std::move(copy));
    }
  }
  oxa::testing::TempDir dir;
  const IsatisParser parser;
  const BufferedParser& buffered = parser;
  for (const auto& copy : copies) {
    std::ofstream(dir.path() / "g.csv", std::ios::binary | std::ios::trunc) << copy;
    auto g = buffered.parse_file(dir.path(), "g.csv").wait();
    if (!g) {
      EXPECT_FALSE(g.error().message().empty());
    }
    auto h = parse_header(dir.path(), "g.csv");
    if (!h) {
      EXPECT_FALSE(h.error().message().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedIsatis, ::testing::ValuesIn(fixtures()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace oxa::parsers::isatis
