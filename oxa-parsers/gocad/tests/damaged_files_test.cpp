// Truncated and byte-flipped copies of good objects: every read ends with a
// result or an error, never a crash or a hang.
#include <gtest/gtest.h>

#include <fstream>

#include "grid_fixtures.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/gocad/header.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::gocad {
namespace {

const std::string kFixtures[] = {
    "GOCAD TSurf 1\nHEADER {\nname:s\n*solid*color:1 0 0\n}\nPROPERTIES p\nESIZES 1\nNO_DATA_VALUES -99\n"
    "REGION r 1\nTFACE\nPVRTX 1 0 0 0 1\nPVRTX 2 1 0 0 2\nPVRTX 3 0 1 0 -99\nTRGL 1 2 3\nTFACE\nATOM 4 1 5\n"
    "PVRTX 5 2 2 2 3\nPVRTX 6 3 3 3 4\nTRGL 4 5 6\nEND\n",
    "GOCAD PLine 1\nHEADER {\nname:l\n}\nZPOSITIVE Elevation\nILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nEND\n",
    "GOCAD VSet 1\nHEADER {\nname:v\n}\nAXIS_UNIT m m ms\nSUBVSET\nVRTX 1 0 0 0\nSUBVSET\nVRTX 2 1 1 1\nEND\n",
    "GOCAD TSolid 1\nHEADER {\nname:t\n}\nTVOLUME\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nVRTX 4 0 0 1\n"
    "TETRA 1 2 3 4\nEND\n",
};

TEST(DamagedFiles, TruncatedAndFlippedCopiesEndCleanly) {
  oxa::testing::TempDir dir{"gocad_damaged"};
  GocadParser any;
  any.temporal_z_axis = ZAxisKind::Any;
  std::size_t reads = 0;
  for (const std::string& good : kFixtures) {
    std::vector<std::string> copies;
    for (std::size_t n = 0; n < good.size(); n += 3) copies.push_back(good.substr(0, n));
    for (std::size_t at = 0; at < good.size(); at += 2) {
      for (unsigned char flip : {0x01u, 0x20u, 0x80u}) {
        std::string bad = good;
        bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ flip);
        copies.push_back(std::move(bad));
      }
    }
    for (const std::string& copy : copies) {
      std::ofstream(dir.path() / "d.ts", std::ios::binary | std::ios::trunc) << copy;
      auto g = any.parse_file(dir.path(), "d.ts").wait();
      auto h = header::parse_header(dir.path(), "d.ts", GeometryType::Undefined);
      // Either outcome is fine; an error must say something.
      if (!g) {
        EXPECT_FALSE(g.error().message().empty());
      }
      if (!h) {
        EXPECT_FALSE(h.error().message().empty());
      }
      ++reads;
    }
  }
  EXPECT_GT(reads, 500u);
  // The good ones read.
  for (const std::string& good : kFixtures) {
    std::ofstream(dir.path() / "g.ts", std::ios::binary | std::ios::trunc) << good;
    auto g = any.parse_file(dir.path(), "g.ts").wait();
    EXPECT_TRUE(g) << g.error().message();
  }
}

}  // namespace
}  // namespace oxa::parsers::gocad

namespace oxa::parsers::gocad {
namespace {

// Grid objects with their companion files: the object text and each
// companion file truncated at several points and byte-flipped. A short or
// uneven companion file is always an error; nothing crashes, hangs or
// allocates by a damaged count.
TEST(DamagedFiles, GridObjectsAndCompanionFilesEndCleanly) {
  oxa::testing::TempDir dir{"gocad_damaged_grids"};
  GocadParser any;
  any.temporal_z_axis = ZAxisKind::Any;
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary | std::ios::trunc) << bytes;
  };
  for (const test::GridFixture& good : {test::voxet_fixture(), test::gsurf_fixture(), test::sgrid_fixture()}) {
    good.write(dir.path(), "g.gp");
    auto whole = any.parse_file(dir.path(), "g.gp").wait();
    ASSERT_TRUE(whole) << good.name << ": " << whole.error().message();

    // (file, damaged bytes); the other files stay good.
    std::vector<std::pair<std::string, std::string>> copies;
    for (std::size_t n = 0; n < good.object.size(); n += 5) copies.emplace_back("g.gp", good.object.substr(0, n));
    for (std::size_t at = 0; at < good.object.size(); at += 7) {
      for (unsigned char flip : {0x01u, 0x20u, 0x80u}) {
        std::string bad = good.object;
        bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ flip);
        copies.emplace_back("g.gp", std::move(bad));
      }
    }
    for (const auto& [name, bytes] : good.files) {
      for (std::size_t n = 0; n < bytes.size(); n += 3) {
        put(name, bytes.substr(0, n));
        auto g = any.parse_file(dir.path(), "g.gp").wait();
        // Every companion file holds just what the grid needs, except the
        // region-flag file's bytes after the array.
        const bool beyond_flags = name == "vox_flags@@" && n >= 28;
        EXPECT_EQ(g.has_value(), beyond_flags) << good.name << " " << name << " cut at " << n;
      }
      put(name, bytes);
      for (std::size_t at = 0; at < bytes.size(); at += 5) {
        std::string bad = bytes;
        bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ 0x80u);
        copies.emplace_back(name, std::move(bad));
      }
    }
    for (const auto& [name, bytes] : copies) {
      put(name, bytes);
      auto g = any.parse_file(dir.path(), "g.gp").wait();
      auto h = header::parse_header(dir.path(), "g.gp", GeometryType::Undefined);
      if (!g) {
        EXPECT_FALSE(g.error().message().empty());
      }
      if (!h) {
        EXPECT_FALSE(h.error().message().empty());
      }
      put(name, name == "g.gp" ? good.object : good.files.at(name));
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::gocad
