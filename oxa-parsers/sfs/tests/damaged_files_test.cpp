// Good files cut short or with bytes overwritten: every read ends in a
// result or an error report, never in a crash, a hang or a runaway
// allocation (the sanitizer build checks reads past the data).
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::sfs {
namespace {

struct Fixture {
  std::string name;
  std::string geometry;
  std::string properties;  // empty: none
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"multipoint", "multipoint z ((1 2 3), (4 5 6), (7 8 9))\n", "a;b;c\nint;float;string\n(1;2.5;x;\n2;;y;\n3;4;z)"},
      {"lines", "multilinestring z ((0 0 0, 1 0 0, 1 1 0), (5 5 5, 6 6 6))", "f\nfloat 4 bytes\n(1;2;3;4;5)"},
      {"tin", "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((1 0 0, 1 1 0, 0 1 0, 1 0 0)))", "b\nbool\n(1;0;1;0;1;1)"},
      {"nets",
       "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)\n"
       "tetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 1 1 1), 0 1 2 3, 1 2 3 4)",
       "v\nint\n(1;2;3;4;5)"},
  };
  return all;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

const BufferedParser& buffered(bool plus) {
  static const SfsParser sfs;
  static const SfsPlusParser sfs_plus;
  return plus ? static_cast<const BufferedParser&>(sfs_plus) : static_cast<const BufferedParser&>(sfs);
}

// Runs every damaged copy of one fixture through both readers.
void read_damaged(const Fixture& f, bool damage_properties) {
  const std::string& good = damage_properties ? f.properties : f.geometry;
  std::vector<std::string> copies;
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 40) copies.push_back(good.substr(0, cut));
  for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 60) {
    for (unsigned char with : {0x00, 0xFF, 0x28, 0x29, 0x2C, 0x20, 0x0A, 0x3B, 0xC3}) {
      std::string copy = good;
      copy[at] = static_cast<char>(with);
      copies.push_back(std::move(copy));
    }
  }
  testing::TempDir dir;
  for (const auto& copy : copies) {
    write_file(dir.path() / "m.sfs", damage_properties ? f.geometry : copy);
    write_file(dir.path() / "m_property.sfs", damage_properties ? copy : f.properties);
    for (bool plus : {false, true}) {
      auto g = buffered(plus).parse_file(dir.path(), "m.sfs").wait();
      if (!g) {
        EXPECT_FALSE(g.error().message().empty());
      }
      auto h = parse_header(dir.path(), "m.sfs", plus, GeometryType::Undefined);
      if (!h) {
        EXPECT_FALSE(h.error().message().empty());
      }
    }
  }
}

class DamagedTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(DamagedTest, GeometryFile) { read_damaged(GetParam(), false); }
TEST_P(DamagedTest, PropertyFile) { read_damaged(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Damage, DamagedTest, ::testing::ValuesIn(fixtures()),
                         [](const auto& param_info) { return param_info.param.name; });

// A truncated file is an error, not a shorter geometry.
TEST(Damage, TruncatedGeometryIsAnError) {
  testing::TempDir dir;
  for (const auto& f : fixtures()) {
    const std::string cut = f.geometry.substr(0, f.geometry.rfind(')'));
    write_file(dir.path() / "m.sfs", cut);
    auto g = buffered(true).parse_file(dir.path(), "m.sfs").wait();
    EXPECT_FALSE(g) << f.name;
  }
}

}  // namespace
}  // namespace oxa::parsers::sfs
