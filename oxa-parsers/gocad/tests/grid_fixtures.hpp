#pragma once
// Small grid objects with their companion files, written by the tests.
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace oxa::parsers::gocad::test {

inline std::string be_floats(const std::vector<float>& values) {
  std::string out;
  for (float v : values) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((b >> s) & 0xFF));
  }
  return out;
}

inline std::string be_doubles(const std::vector<double>& values) {
  std::string out;
  for (double v : values) {
    const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((b >> s) & 0xFF));
  }
  return out;
}

inline std::string be_shorts(const std::vector<std::int16_t>& values) {
  std::string out;
  for (std::int16_t v : values) {
    const auto b = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(b >> 8));
    out.push_back(static_cast<char>(b & 0xFF));
  }
  return out;
}

// Big-endian integers of `size` bytes (1, 2 or 4), two's complement.
inline std::string be_ints(const std::vector<std::int64_t>& values, int size) {
  std::string out;
  for (std::int64_t v : values)
    for (int s = 8 * (size - 1); s >= 0; s -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> s) & 0xFF));
  return out;
}

// A GOCAD object and its companion files by name.
struct GridFixture {
  std::string name;
  std::string object;
  std::map<std::string, std::string> files;

  void write(const std::filesystem::path& dir, const std::string& object_file) const {
    std::ofstream(dir / object_file, std::ios::binary | std::ios::trunc) << object;
    for (const auto& [n, bytes] : files) std::ofstream(dir / n, std::ios::binary | std::ios::trunc) << bytes;
  }
};

inline const std::string kVoxetHeader =
    "GOCAD Voxet 1\nHEADER {\nname:voxet\n}\nAXIS_O 5 6 7\nAXIS_U 100 0 0\nAXIS_V 0 50 0\nAXIS_W 0 0 10\n"
    "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2 2\n";

// A 3 x 2 x 2 voxet: a float property with a no-data value a float cannot
// hold exactly, a short/block property and two-byte region flags behind a
// four-byte offset.
inline GridFixture voxet_fixture() {
  GridFixture f;
  f.name = "voxet";
  f.object = kVoxetHeader +
             "FLAGS_FILE vox_flags@@\nFLAGS_OFFSET 4\nFLAGS_ESIZE 2\nFLAGS_BIT_LENGTH 16\nFLAGS_ARRAY_LENGTH 12\n"
             "REGION top 1\nREGION base 0\n"
             "PROPERTY 1 porosity\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -99999.99\n"
             "PROP_FILE 1 vox_por@@\n"
             "PROPERTY 2 facies\nPROP_ESIZE 2 2\nPROP_SIGNED 2 1\nPROP_STORAGE_TYPE 2 Short\n"
             "INTERPOLATION_METHOD Block\nPROP_FILE 2 vox_fac@@\nEND\n";
  f.files["vox_por@@"] = be_floats({0.1f, 0.2f, -99999.99f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.2f});
  f.files["vox_fac@@"] = be_shorts({1, 2, 3, -9999, 5, 6, 7, 8, 9, 10, 11, -12});
  std::string flags = "XXXX";
  for (int n = 0; n < 12; ++n) flags += std::string{static_cast<char>(n % 2), static_cast<char>(n)};
  f.files["vox_flags@@"] = flags + "tail";
  return f;
}

// A 3 x 2 x 2 voxet of codes beside a float: an unsigned octet facies code
// with 255 as no-data, a signed octet, signed and unsigned shorts read
// linearly, and signed and unsigned four-byte integers.
inline GridFixture coded_voxet_fixture() {
  GridFixture f;
  f.name = "codes";
  f.object = "GOCAD Voxet 1\nHEADER {\nname:codes\n}\nAXIS_O 0 0 0\nAXIS_U 3 0 0\nAXIS_V 0 2 0\nAXIS_W 0 0 2\n"
             "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2 2\n"
             "PROPERTY 1 facies\nPROP_ESIZE 1 1\nPROP_SIGNED 1 0\nPROP_ETYPE 1 IEEE\nPROP_FORMAT 1 RAW\n"
             "PROP_STORAGE_TYPE 1 Octet\nPROP_NO_DATA_VALUE 1 255\nPROP_FILE 1 codes_facies@@\n"
             "PROPERTY 2 porosity\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\nPROP_FILE 2 codes_por@@\n"
             "PROPERTY 3 tilt\nPROP_ESIZE 3 1\nPROP_SIGNED 3 1\nPROP_FILE 3 codes_tilt@@\n"
             "PROPERTY 4 region\nPROP_ESIZE 4 2\nPROP_SIGNED 4 1\nPROP_ETYPE 4 IEEE\nPROP_STORAGE_TYPE 4 Short\n"
             "PROP_FILE 4 codes_region@@\n"
             "PROPERTY 5 count\nPROP_ESIZE 5 2\nPROP_SIGNED 5 0\nPROP_FILE 5 codes_count@@\n"
             "PROPERTY 6 cell_id\nPROP_ESIZE 6 4\nPROP_SIGNED 6 1\nPROP_ETYPE 6 Integer\nPROP_NO_DATA_VALUE 6 -1\n"
             "PROP_FILE 6 codes_id@@\n"
             "PROPERTY 7 hash\nPROP_ESIZE 7 4\nPROP_ETYPE 7 integer\nPROP_FILE 7 codes_hash@@\nEND\n";
  f.files["codes_facies@@"] = be_ints({0, 1, 2, 255, 200, 3, 3, 2, 1, 0, 255, 254}, 1);
  f.files["codes_por@@"] = be_floats({0.5f, 0.25f, -9999.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  f.files["codes_tilt@@"] = be_ints({-1, -128, 127, 0, 5, -5, 1, 2, 3, 4, 6, 7}, 1);
  f.files["codes_region@@"] = be_ints({-2, 40000 - 65536, 7, -9999, 0, 1, 2, 3, 4, 5, 6, 32767}, 2);
  f.files["codes_count@@"] = be_ints({65535, 40000, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2);
  f.files["codes_id@@"] = be_ints({-1, 2147483647, -2147483648LL, 100000, -100000, 5, 6, 7, 8, 9, 10, 11}, 4);
  f.files["codes_hash@@"] = be_ints({4294967295LL, 3000000000LL, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4);
  return f;
}

// A 3 x 2 GSurf: heights in Z with one no-data value, and one property.
inline GridFixture gsurf_fixture() {
  GridFixture f;
  f.name = "gsurf";
  f.object =
      "GOCAD GSurf 1\nHEADER {\nname:gsurf\n}\nORIGIN 10 20 3\nAXIS_U 30 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 1\n"
      "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2\n"
      "PROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 dem_z@@\n"
      "PROPERTY 2 porosity\nPROP_ESIZE 2 4\nPROP_TYPE 2 ieee\nPROP_FILE 2 dem_por@@\nEND\n";
  f.files["dem_z@@"] = be_floats({1.5f, -9999.0f, 3.0f, 4.0f, 5.25f, 6.0f});
  f.files["dem_por@@"] = be_floats({0.5f, 0.25f, -9999.0f, 1.0f, 2.0f, 3.0f});
  return f;
}

// A 3 x 2 x 2 SGrid with cell properties, node and region flags, split
// nodes and both kinds of face sets.
inline GridFixture sgrid_fixture() {
  GridFixture f;
  f.name = "sgrid";
  f.object =
      "GOCAD SGrid 1\nHEADER {\nname:sgrid\n}\nAXIS_N 3 2 2\nPROP_ALIGNMENT CELLS\nPOINTS_FILE sg_points@@\n"
      "FLAGS_FILE sg_flags@@\nREGION_FLAGS_FILE sg_regions@@\nREGION_FLAGS_OFFSET 0\nREGION_FLAGS_ESIZE 1\n"
      "REGION_FLAGS_BIT_LENGTH 8\nREGION_FLAGS_ARRAY_LENGTH 2\nREGION all 0\nREGION east 1\n"
      "PROPERTY 1 perm\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 sg_perm@@\n"
      "SPLIT 1 0 1 10.5 0.5 100 7 1 0 0 0 0 0 0 1\nSPLIT 2 1 0 20 10 50 8 0 1 0 0 0 0 1 0\n"
      "FACE_SET fault1 2\n0 0+\n1 2-\nSIDED_FACE_SET fault1 1\n1 1\nEND\n";
  std::vector<float> points;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) {
        points.push_back(10.0f * i);
        points.push_back(10.0f * j);
        points.push_back(100.0f * k);
      }
  f.files["sg_points@@"] = be_floats(points);
  std::string flags;
  for (int n = 0; n < 12; ++n) flags += std::string{0, 0, 0, static_cast<char>(n)};
  f.files["sg_flags@@"] = flags;
  f.files["sg_regions@@"] = std::string{1, 3};
  f.files["sg_perm@@"] = be_floats({12.5f, -9999.0f});
  return f;
}

// A 3 x 2 x 2 voxet with a float property beside two the reader cannot
// read: one in PROP_FORMAT SEGY and one whose values lie in the voxet's
// ASCII_DATA_FILE (so without a PROP_FILE).
inline GridFixture voxet_with_unreadable_properties_fixture() {
  GridFixture f;
  f.name = "mixed";
  f.object = "GOCAD Voxet 1\nHEADER {\nname:mixed\n}\nAXIS_O 0 0 0\nAXIS_U 3 0 0\nAXIS_V 0 2 0\nAXIS_W 0 0 2\n"
             "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 3 2 2\nASCII_DATA_FILE mixed_ascii@@\n"
             "PROPERTY 1 seismic\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FORMAT 1 SEGY\nPROP_FILE 1 mixed.sgy\n"
             "PROPERTY 2 porosity\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\nPROP_FORMAT 2 RAW\nPROP_NO_DATA_VALUE 2 -99999\n"
             "PROP_FILE 2 mixed_por@@\n"
             "PROPERTY 3 facies\nPROP_ESIZE 3 4\nPROP_ETYPE 3 IEEE\nEND\n";
  f.files["mixed.sgy"] = std::string(3600, '\0');
  f.files["mixed_ascii@@"] = "# porosity facies\n0.5 1\n";
  f.files["mixed_por@@"] = be_floats({0.5f, 0.25f, -99999.0f, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  return f;
}

// A 3 x 2 x 2 SGrid aligned on its cells as GOCAD exports write it: a
// coordinate-system block, a property class header, and region flags
// stored per node (REGION_FLAGS_ARRAY_LENGTH is the node count).
inline GridFixture exported_sgrid_fixture() {
  GridFixture f;
  f.name = "exported";
  f.object =
      "GOCAD SGrid 1\nHEADER {\nname:exported\n}\n"
      "GOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\nAXIS_UNIT \"m\" \"m\" \"m\"\n"
      "ZPOSITIVE Elevation\nEND_ORIGINAL_COORDINATE_SYSTEM\n"
      "AXIS_N 3 2 2\nPROP_ALIGNMENT CELLS\nPOINTS_OFFSET 0\nPOINTS_FILE exported__points@@\n"
      "FLAGS_OFFSET 0\nFLAGS_FILE exported__flags@@\n"
      "REGION_FLAGS_BIT_LENGTH 8\nREGION_FLAGS_ESIZE 1\nREGION_FLAGS_OFFSET 0\n"
      "REGION_FLAGS_FILE exported__region_flags@@\nREGION_FLAGS_ARRAY_LENGTH 12\n"
      "REGION Region_1 0\nREGION Region_2 1\n"
      "PROPERTY 1 perm\nPROPERTY_CLASS 1 perm\nPROPERTY_KIND 1 \"Permeability\"\n"
      "PROPERTY_CLASS_HEADER 1 perm {\nlow_clip:1\nhigh_clip:20\n}\n"
      "PROP_ORIGINAL_UNIT 1 mD\nPROP_UNIT 1 mD\nPROP_NO_DATA_VALUE 1 -99999\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n"
      "PROP_FORMAT 1 RAW\nPROP_OFFSET 1 0\nPROP_FILE 1 exported_perm@@\nEND\n";
  std::vector<float> points;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) {
        points.push_back(100.0f * i);
        points.push_back(50.0f * j);
        points.push_back(-20.0f * k);
      }
  f.files["exported__points@@"] = be_floats(points);
  f.files["exported__flags@@"] = std::string(48, '\0');
  f.files["exported__region_flags@@"] = std::string{1, 1, 3, 1, 1, 3, 2, 2, 2, 2, 2, 2};
  f.files["exported_perm@@"] = be_floats({12.5f, -99999.0f});
  return f;
}

}  // namespace oxa::parsers::gocad::test
