// Files written by Debian's segyio (python3-segyio under /usr/bin/python3),
// read by us and compared with what segyio itself reads from them; two of
// them splice in traces of other lengths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"

namespace nubo::segy {
namespace {

// An absolute path, so that another Python earlier on the PATH, without the Debian package, is not
// picked up.
constexpr const char* kPython = "/usr/bin/python3";

// Gives each test a folder of files made by the writing script and removes it afterwards.
class SegyioFiles : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    // scripts/install-deps.sh installs python3-segyio: a missing module is a
    // broken install, not a reason to pass.
    ASSERT_EQ(std::system((std::string(kPython) + " -c 'import segyio' 2>/dev/null").c_str()), 0)
        << "segyio is not installed for " << kPython << " (package python3-segyio)";
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("nubo_segyio_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The script path is a macro the build has to define. The quotes keep a temporary folder with
    // spaces as one argument.
    const std::string command = std::string(kPython) + " -W ignore " + NUBO_SEGY_WRITE_SCRIPT + " '" + dir_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void TearDown() override {
    // dir_ is still empty when the segyio check failed, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// Each .json file holds what segyio read, and the .sgy file of the same stem is opened here with
// SegyFile. Headers, then samples, are compared field by field.
TEST_F(SegyioFiles, HeadersAndSamplesAgree) {
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    // Skips the .sgy half of each pair, so a pair is counted and checked once.
    if (entry.path().extension() != ".json") continue;
    ++cases;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path());
    const auto expected = nlohmann::json::parse(in);
    SegySettings settings;
    // segyio leaves the byte-order constant out of little-endian files.
    if (expected["little_endian"].get<bool>()) settings.override_to_le = true;
    // A copy, because replace_extension changes the path in place and the directory entry's own
    // path is const.
    auto path = entry.path();
    const auto file = SegyFile::open_path(path.replace_extension(".sgy"), settings);
    ASSERT_TRUE(file) << file.error().message();

    EXPECT_EQ(file->text_header, expected["text"].get<std::string>());
    // A fixed text, so that two equally empty or garbled headers would not pass as agreeing.
    EXPECT_EQ(file->text_header.substr(0, 33), "C 1 CROSS CHECK WRITTEN BY SEGYIO");
    const auto& bin = expected["bin"];
    EXPECT_EQ(file->bin_header.no_samples, bin["no_samples"].get<int>());
    EXPECT_EQ(file->bin_header.sample_interval, bin["sample_interval"].get<int>());
    EXPECT_EQ(static_cast<int>(file->bin_header.sample_format_code), bin["format"].get<int>());
    EXPECT_EQ(sample_format_name(file->bin_header.sample_format_code), expected["format_name"].get<std::string>());
    EXPECT_EQ(file->bin_header.job_id, bin["job_id"].get<std::uint32_t>());
    // As segyio writes it, also where every trace has the same length.
    EXPECT_EQ(file->bin_header.fixed_length_trace_flag, FixedLengthTraces::No);
    EXPECT_EQ(static_cast<int>(file->bin_header.measurement_system), bin["measurement_system"].get<int>());

    const auto& traces = expected["traces"];
    // Asserted before the loop, which uses one index for the file's traces and the JSON list.
    ASSERT_EQ(file->traces.size(), traces.size());
    ASSERT_EQ(file->trace_map.size(), traces.size());
    // One buffer serves all traces. Their lengths can differ, so its size is checked again after
    // each read.
    std::vector<float> samples;
    for (std::size_t k = 0; k < traces.size(); ++k) {
      const auto& t = traces[k];
      const auto h = file->trace_header(k).value();
      EXPECT_EQ(h.trace_sequence_on_line, t["trace_sequence_on_line"].get<int>());
      EXPECT_EQ(h.inline_no, t["inline"].get<int>());
      EXPECT_EQ(h.crossline_no, t["crossline"].get<int>());
      EXPECT_EQ(h.x_ensemble, t["x"].get<int>());
      EXPECT_EQ(h.y_ensemble, t["y"].get<int>());
      EXPECT_EQ(h.source_x, t["source_x"].get<int>());
      EXPECT_EQ(h.coordinate_scalar, t["coordinate_scalar"].get<int>());
      EXPECT_EQ(h.no_samples, t["no_samples"].get<int>());
      EXPECT_EQ(h.sample_interval, t["sample_interval"].get<int>());
      ASSERT_TRUE(read_trace_data_into(*file, file->traces[k], samples));
      const auto& reference = t["samples"];
      ASSERT_EQ(samples.size(), reference.size());
      // Compared without tolerance: a JSON double holds any finite float exactly, so the cast back
      // loses nothing.
      for (std::size_t s = 0; s < samples.size(); ++s)
        ASSERT_EQ(samples[s], static_cast<float>(reference[s].get<double>())) << "trace " << k << " sample " << s;
    }
  }
  // Without this count, a script that wrote no files would let the loop, and so the test, pass.
  EXPECT_EQ(cases, 7);
}

}  // namespace
}  // namespace nubo::segy
