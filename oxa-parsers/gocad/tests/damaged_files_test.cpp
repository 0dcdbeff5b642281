// Truncated and byte-flipped copies of good objects and of their companion
// files. Each copy ends in an error whose text names the cause, or in a
// feature that both reader forms build alike and that holds what the reader
// checks: element indices inside the part, one value per vertex, node or
// cell. A cut copy that reads is the good object; a flipped byte of a
// companion file changes at most the one value it lies in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "grid_fixtures.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/gocad/header.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::gocad {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace geo = geometry;

// The texts by which the reader names what is wrong with a file (message
// beginnings). A damaged copy must end in one of them.
const std::string_view kCauses[] = {
    "invalid syntax: ",
    "The file is incomplete",
    "Gocad file ends with incomplete geometry.",
    "The collection is empty.",
    "No Header found",
    "Vertexindex ",
    "Invalid record found in ",
    "found VRTX with less properties than PROPERTIES suggests",
    "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!",
    "non-utf8 property-",
    "value after ESIZE is no unsigned integer",
    "Failed to parse nodata value",
    "name is no valid UTF-8 sequence",
    "The z-axis unit is no valid UTF-8 sequence",
    "Feature z-axis unit (",
    "Invalid Region entry",
    "invalid utf-8 sequence",
    "invalid digit found in string: ",
    "parse_color: ",
    "Could not parse float value as integer.",
    "Geometry name not found.",
    "The HEADER block is not closed",
    "A block is not closed",
    "No valid ",
    "Invalid AXIS_N entry",
    "Invalid AXIS_MIN and AXIS_MAX entries",
    "The grid of ",
    "Failed to read property ",
    "Failed to open file: ",
    "Failed to read elevation data",
    "No elevation file found",
    "GSurf is broken: ",
    "Voxet Region Flags data is corrupt.",
    "The region-flag array holds ",
    "No Property-Headers found",
    "Could not convert property name to utf8",
    "Unexpected value for PROP_ALIGNMENT: ",
    "PROP_ALIGNMENT is no valid UTF-8 sequence",
    "Voxet did not expect ",
    "Voxet is one dimensional",
    "Invalid grid orientation",
    "SGrid header file should contain PROP_ALIGNMENT but it was not found.",
    "No points file/AXIS_N found for SGrid",
    "Unsupported sgrid with ",
    "Corrupt point file.",
    "Corrupt node flags file.",
    "Point file size mismatch for the given sgrid",
    "Node flags file size mismatch for the given sgrid",
    "Invalid SGrid: ",
    "Invalid Split Face:",
    "The split face name is no valid UTF-8 sequence",
    "Could not convert POINTS_FILE name to utf8",
    "Requested a non-local path",
    "Failed to canonicalize",
    "no name in header found",
    "The geometry contains fewer than 3 axis units.",
    "Parallel vectors are not valid to describe a Grid.",
};

// Whether a report, at any link of its chain, names one of the causes.
::testing::AssertionResult names_a_cause(const helper::Report& report) {
  for (const std::string& message : report.chain())
    for (std::string_view cause : kCauses)
      if (message.starts_with(cause)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no known cause in: " << report.format();
}

std::uint64_t node_count(const geo::GridBound& b) { return b.node_count().value_or(0); }

std::uint64_t cell_count(const geo::GridBound& b) {
  return static_cast<std::uint64_t>((b.upper.x - b.lower.x - 1) * (b.upper.y - b.lower.y - 1) *
                                    (b.upper.z - b.lower.z - 1));
}

// What the reader checks of every part it builds.
::testing::AssertionResult holds_together(const kit::DecodedFeature& f) {
  for (std::size_t n = 0; n < f.parts.size(); ++n) {
    const kit::DecodedPart& p = f.parts[n];
    std::uint64_t values = p.vertices.size();
    if (p.bound) {
      const bool sgrid = p.kind == geo::PartKind::SGrid;
      values = sgrid && !p.point_aligned ? cell_count(*p.bound) : node_count(*p.bound);
      if (sgrid && p.vertices.size() != node_count(*p.bound))
        return ::testing::AssertionFailure() << "part " << n << ": " << p.vertices.size() << " node points";
      if (p.elevations && p.elevations->size() != node_count(*p.bound))
        return ::testing::AssertionFailure() << "part " << n << ": " << p.elevations->size() << " heights";
      // An SGrid's flags lie at its nodes or its cells, a voxet's at its nodes.
      const std::uint64_t flagged = p.region_flags.size() / std::max<std::uint64_t>(p.region_flag_esize, 1);
      if (p.regions && (p.region_flags.size() % std::max<std::uint64_t>(p.region_flag_esize, 1) != 0 ||
                        (flagged != node_count(*p.bound) && !(sgrid && flagged == cell_count(*p.bound)))))
        return ::testing::AssertionFailure() << "part " << n << ": " << p.region_flags.size() << " region-flag bytes";
    } else {
      for (const auto& element : p.primitives)
        for (std::uint64_t v : element)
          if (v >= p.vertices.size())
            return ::testing::AssertionFailure() << "part " << n << ": vertex " << v << " of " << p.vertices.size();
    }
    for (const kit::DecodedProperty& c : p.properties)
      if (c.values.size() != values)
        return ::testing::AssertionFailure() << "part " << n << ": " << c.name << " has " << c.values.size()
                                             << " values for " << values;
  }
  return ::testing::AssertionSuccess();
}

class DamagedFiles : public ::testing::Test {
 protected:
  DamagedFiles() { any_.temporal_z_axis = ZAxisKind::Any; }

  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Reads `file` in both forms: the feature, or nothing after checking that
  // the error names its cause. The header listing names its cause too.
  std::optional<kit::DecodedFeature> read(const std::string& file, const std::string& what) {
    auto h = header::parse_header(dir_.path(), file, GeometryType::Undefined);
    if (!h) {
      EXPECT_TRUE(names_a_cause(h.error())) << what << " (header)";
    }
    auto both = kit::run_both_forms(any_, dir_.path(), file);
    if (!both) {
      EXPECT_TRUE(names_a_cause(both.error())) << what;
      return std::nullopt;
    }
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << what << ": " << ::testing::PrintToString(diffs);
    EXPECT_TRUE(holds_together(both->from_memory)) << what;
    return std::move(both->from_memory);
  }

  oxa::testing::TempDir dir_{"gocad_damaged"};
  GocadParser any_;
};

const std::string kFixtures[] = {
    "GOCAD TSurf 1\nHEADER {\nname:s\n*solid*color:1 0 0\n}\nPROPERTIES p\nESIZES 1\nNO_DATA_VALUES -99\n"
    "REGION r 1\nTFACE\nPVRTX 1 0 0 0 1\nPVRTX 2 1 0 0 2\nPVRTX 3 0 1 0 -99\nTRGL 1 2 3\nTFACE\nATOM 4 1 5\n"
    "PVRTX 5 2 2 2 3\nPVRTX 6 3 3 3 4\nTRGL 4 5 6\nEND\n",
    "GOCAD PLine 1\nHEADER {\nname:l\n}\nZPOSITIVE Elevation\nILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nEND\n",
    "GOCAD VSet 1\nHEADER {\nname:v\n}\nAXIS_UNIT m m ms\nSUBVSET\nVRTX 1 0 0 0\nSUBVSET\nVRTX 2 1 1 1\nEND\n",
    "GOCAD TSolid 1\nHEADER {\nname:t\n}\nTVOLUME\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nVRTX 4 0 0 1\n"
    "TETRA 1 2 3 4\nEND\n",
};

TEST_F(DamagedFiles, MeshObjectsEndInTheirCauseOrReadSoundly) {
  std::size_t reads = 0;
  for (const std::string& good : kFixtures) {
    put("g.ts", good);
    const auto whole = read("g.ts", "good");
    ASSERT_TRUE(whole) << good;
    for (std::size_t n = 0; n < good.size(); n += 3) {
      put("d.ts", good.substr(0, n));
      // Every object ends with END: a copy cut before it is incomplete.
      if (const auto cut = read("d.ts", fmt::format("cut at {}", n))) {
        EXPECT_TRUE(kit::differences(*whole, *cut).empty()) << "cut at " << n << " of " << good.substr(0, 20);
      }
      ++reads;
    }
    for (std::size_t at = 0; at < good.size(); at += 2) {
      for (unsigned char flip : {0x01u, 0x20u, 0x80u}) {
        std::string bad = good;
        bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ flip);
        put("d.ts", bad);
        read("d.ts", fmt::format("byte {} ^ {:#x} of {}", at, flip, good.substr(0, 20)));
        ++reads;
      }
    }
  }
  EXPECT_GT(reads, 500u);
}

// Where a companion file's byte lies in the feature: puts the good value
// of that place into the damaged part, so that nothing else may differ.
using Restore = std::function<void(kit::DecodedPart& damaged, const kit::DecodedPart& good, std::size_t byte)>;

Restore value_of(std::size_t column, std::size_t size) {
  return [=](kit::DecodedPart& d, const kit::DecodedPart& g, std::size_t byte) {
    d.properties.at(column).values.at(byte / size) = g.properties.at(column).values.at(byte / size);
  };
}

Restore flag_byte(std::size_t offset, bool region) {
  return [=](kit::DecodedPart& d, const kit::DecodedPart& g, std::size_t byte) {
    auto& bytes = region ? d.region_flags : d.node_flags;
    const auto& good = region ? g.region_flags : g.node_flags;
    if (byte >= offset && byte - offset < bytes.size()) bytes[byte - offset] = good[byte - offset];
  };
}

struct GridCase {
  test::GridFixture (*fixture)();
  std::map<std::string, Restore> files;
};

TEST_F(DamagedFiles, GridObjectsAndCompanionFilesEndInTheirCauseOrReadSoundly) {
  const GridCase cases[] = {
      {test::voxet_fixture,
       {{"vox_por@@", value_of(0, 4)}, {"vox_fac@@", value_of(1, 2)}, {"vox_flags@@", flag_byte(4, true)}}},
      {test::gsurf_fixture,
       {{"dem_z@@",
         [](kit::DecodedPart& d, const kit::DecodedPart& g, std::size_t byte) {
           d.elevations->at(byte / 4) = g.elevations->at(byte / 4);
         }},
        {"dem_por@@", value_of(0, 4)}}},
      {test::sgrid_fixture,
       {{"sg_points@@",
         [](kit::DecodedPart& d, const kit::DecodedPart& g, std::size_t byte) {
           d.vertices.at(byte / 12) = g.vertices.at(byte / 12);
         }},
        {"sg_flags@@", flag_byte(0, false)},
        {"sg_regions@@", flag_byte(0, true)},
        {"sg_perm@@", value_of(0, 4)}}},
      {test::coded_voxet_fixture,
       {{"codes_facies@@", value_of(0, 1)},
        {"codes_por@@", value_of(1, 4)},
        {"codes_tilt@@", value_of(2, 1)},
        {"codes_region@@", value_of(3, 2)},
        {"codes_count@@", value_of(4, 2)},
        {"codes_id@@", value_of(5, 4)},
        {"codes_hash@@", value_of(6, 4)}}},
  };
  for (const GridCase& c : cases) {
    const test::GridFixture good = c.fixture();
    good.write(dir_.path(), "g.gp");
    const auto whole = read("g.gp", good.name);
    ASSERT_TRUE(whole) << good.name;
    ASSERT_EQ(whole->parts.size(), 1u);
    ASSERT_EQ(good.files.size(), c.files.size()) << good.name;

    for (std::size_t n = 0; n < good.object.size(); n += 5) {
      put("g.gp", good.object.substr(0, n));
      if (const auto cut = read("g.gp", fmt::format("{} cut at {}", good.name, n))) {
        EXPECT_TRUE(kit::differences(*whole, *cut).empty()) << good.name << " cut at " << n;
      }
    }
    for (std::size_t at = 0; at < good.object.size(); at += 7) {
      for (unsigned char flip : {0x01u, 0x20u, 0x80u}) {
        std::string bad = good.object;
        bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ flip);
        put("g.gp", bad);
        read("g.gp", fmt::format("{} byte {} ^ {:#x}", good.name, at, flip));
      }
    }
    put("g.gp", good.object);

    for (const auto& [name, bytes] : good.files) {
      // Every companion file holds just what the grid needs, except the
      // region-flag file's bytes after the array: a cut is an error.
      for (std::size_t n = 0; n < bytes.size(); n += 3) {
        put(name, bytes.substr(0, n));
        const auto cut = read("g.gp", fmt::format("{} {} cut at {}", good.name, name, n));
        const bool beyond_flags = name == "vox_flags@@" && n >= 28;
        EXPECT_EQ(cut.has_value(), beyond_flags) << good.name << " " << name << " cut at " << n;
        if (cut) {
          EXPECT_TRUE(kit::differences(*whole, *cut).empty()) << name << " cut at " << n;
        }
      }
      // A value changed inside a file reads; only that value may change.
      for (std::size_t at = 0; at < bytes.size(); at += 5) {
        std::string bad = bytes;
        bad[at] = static_cast<char>(static_cast<unsigned char>(bad[at]) ^ 0x80u);
        put(name, bad);
        const std::string what = fmt::format("{} {} byte {}", good.name, name, at);
        auto damaged = read("g.gp", what);
        ASSERT_TRUE(damaged) << what;
        ASSERT_EQ(damaged->parts.size(), 1u) << what;
        c.files.at(name)(damaged->parts[0], whole->parts[0], at);
        EXPECT_TRUE(kit::differences(*whole, *damaged).empty()) << what;
      }
      put(name, bytes);
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::gocad
