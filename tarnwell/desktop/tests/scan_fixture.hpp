/*
 * Supplies the common setup for tests that apply file name masks without reading real shapefiles.
 * `ScanTest` selects a class through `select_feature_class`, points the folder state at a
 * temporary directory and hands its states and reader to `apply_mask`. A test creates files with
 * `touch` and fills the reader's tables before `apply`, so file names and header contents can be
 * varied independently.
 */
#pragma once
// States with a selected feature class, a folder of empty files and a header
// reader that answers from a table, for the scan and the profile selection.
#include <map>
#include <mutex>

#include "tarnwell/helper/folder_scan.hpp"
#include "temp_home.hpp"

namespace tarnwell::testing {

namespace av = oxa::geometry::feature_attribute_value;

// A file listed in `failures` fails even if it also has an entry in `headers`. A file in neither
// table yields one entry without attributes, so it still counts as readable.
class TableHeaderReader final : public ShapefileHeaderReader {
 public:
  oxa::helper::Result<std::vector<FileHeaderEntry>> read_header(const std::filesystem::path& folder,
                                                                const std::string& file_name) override {
    // Covers the record of reads and both lookups, so concurrent calls cannot damage `reads`. Its
    // order is the order in which callers got the lock.
    std::lock_guard lock(mutex);
    reads.push_back(folder / file_name);
    if (auto it = failures.find(file_name); it != failures.end()) {
      return std::unexpected(oxa::helper::Report::msg(it->second));
    }
    if (auto it = headers.find(file_name); it != headers.end()) return it->second;
    return std::vector<FileHeaderEntry>{FileHeaderEntry{}};
  }
  std::mutex mutex;
  std::map<std::string, std::vector<FileHeaderEntry>> headers;
  std::map<std::string, std::string> failures;
  std::vector<std::filesystem::path> reads;
};

// The first kind is the position line; an empty list gives a class without subfeatures.
inline oxa::api::FeatureClass profile_class(std::vector<std::string> kinds) {
  oxa::api::FeatureClass fc;
  fc.id = 42;
  fc.name = "Profiles";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    oxa::api::SubFeature sub;
    sub.name = kinds[i];
    sub.is_position_line = i == 0;
    fc.subfeatures.push_back(sub);
  }
  return fc;
}

inline FileHeaderEntry entry(std::vector<std::pair<std::string, oxa::geometry::FeatureAttributeValue>> pairs) {
  FileHeaderEntry e;
  for (auto& [name, value] : pairs) e.attributes.push_back({std::move(name), std::move(value), {}});
  return e;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before `select`, since the chosen class is stored inside the user data and is
    // dropped when there is none.
    states_.user_data.lock()->user_data = UserData{};
    select({"line", "top"});
    states_.folder.lock()->folder = dir_.path();
  }
  void select(std::vector<std::string> kinds) {
    select_feature_class(states_.user_data, states_.user_mask, states_.file_data, profile_class(std::move(kinds)));
  }
  void touch(const std::string& name) { write_text(dir_.path() / name, ""); }
  CommandResult<ProcessFolderResult> apply(const std::string& new_mask) {
    return apply_mask(new_mask, states_.folder, states_.user_mask, states_.file_data, states_.user_data, reader_);
  }
  // Sorted bare names, so that a test does not depend on the order in which files were found.
  std::vector<std::string> files_of(std::size_t kind) {
    std::vector<std::string> out;
    for (const auto& f : states_.file_data.lock()->kind_files.at(kind).files) out.push_back(f.path.filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir dir_;
  ApplicationStates states_;
  TableHeaderReader reader_;
};

}  // namespace tarnwell::testing
