// Good files cut short or with bytes overwritten: every read ends in a
// geometry that both forms agree on, or in an error of the reader's own
// whose text names the cause; never in a crash, a hang or a runaway
// allocation (the sanitizer build checks reads past the data).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "oxa/parsers/sfs/error.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::sfs {
namespace {

namespace kit = testing::reader_kit;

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

const SinkReader& reader(bool plus) {
  static const SfsParser sfs;
  static const SfsPlusParser sfs_plus;
  return plus ? static_cast<const SinkReader&>(sfs_plus) : static_cast<const SinkReader&>(sfs);
}

// Kinds that only a fault of the reader itself gives; a damaged file names
// what is wrong with it instead.
const std::set<SfsErrorKind> kInternal = {SfsErrorKind::UnknownReturnReason, SfsErrorKind::NoDimensionForState,
                                          SfsErrorKind::UnsupportedColumnType, SfsErrorKind::NoExtension,
                                          SfsErrorKind::ReadFailed};

struct Copy {
  std::string text;
  std::string what;  // how it was damaged, for messages
  // An overwritten byte that no UTF-8 text holds: the error names its place.
  std::optional<SfsError> utf8;
};

std::vector<Copy> damaged_copies(const std::string& good) {
  std::vector<Copy> copies;
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 40)
    copies.push_back({good.substr(0, cut), fmt::format("cut at {}", cut), std::nullopt});
  for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 60) {
    for (unsigned char with : {0x00, 0xFF, 0x28, 0x29, 0x2C, 0x20, 0x0A, 0x3B, 0xC3}) {
      std::string copy = good;
      copy[at] = static_cast<char>(with);
      std::optional<SfsError> utf8;
      if (with == 0xFF || (with == 0xC3 && at + 1 < good.size())) utf8 = SfsError{SfsErrorKind::InvalidUtf8, at, 1};
      if (with == 0xC3 && at + 1 == good.size()) utf8 = SfsError{SfsErrorKind::IncompleteUtf8, at, 0};
      copies.push_back({std::move(copy), fmt::format("0x{:02X} at {}", with, at), utf8});
    }
  }
  return copies;
}

void expect_named_cause(const helper::Report& error, const std::string& where) {
  const auto* cause = error.cause_as<SfsError>();
  ASSERT_NE(cause, nullptr) << where << ": " << error.format();
  EXPECT_FALSE(kInternal.contains(cause->kind)) << where << ": " << error.format();
  if (cause->kind == SfsErrorKind::NonFiniteCoordinate) {
    ASSERT_FALSE(error.contexts().empty()) << where;
    EXPECT_EQ(error.contexts().front().rfind(fmt::format("`m.sfs`: vertex {} has a coordinate", cause->number), 0), 0u)
        << where << ": " << error.format();
  }
}

// Runs every damaged copy of one fixture through both readers and the header.
void read_damaged(const Fixture& f, bool damage_properties) {
  testing::TempDir dir;
  for (const auto& copy : damaged_copies(damage_properties ? f.properties : f.geometry)) {
    write_file(dir.path() / "m.sfs", damage_properties ? f.geometry : copy.text);
    write_file(dir.path() / "m_property.sfs", damage_properties ? copy.text : f.properties);
    for (bool plus : {false, true}) {
      const std::string where = fmt::format("{} {} {}", plus ? "SFSPLUS" : "SFS", f.name, copy.what);
      auto both = kit::run_both_forms(reader(plus), dir.path(), "m.sfs");
      if (both) {
        EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty()) << where;
        EXPECT_FALSE(copy.utf8 && !damage_properties) << where << " was read";
      } else {
        expect_named_cause(both.error(), where);
        if (copy.utf8 && !damage_properties) {
          EXPECT_EQ(*both.error().cause_as<SfsError>(), *copy.utf8) << where << ": " << both.error().format();
        }
      }
      auto header = parse_header(dir.path(), "m.sfs", plus, GeometryType::Undefined);
      if (!header) expect_named_cause(header.error(), where + " (header)");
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
    auto g = static_cast<const BufferedParser&>(reader(true)).parse_file(dir.path(), "m.sfs").wait();
    EXPECT_FALSE(g) << f.name;
  }
}

}  // namespace
}  // namespace oxa::parsers::sfs
