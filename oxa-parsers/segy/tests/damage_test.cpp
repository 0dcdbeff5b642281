// Damaged copies of a good file, read by the volume, point and line readers.
// A copy either ends in an error that names its cause, or reads the same in
// both forms; a change to a byte no reader uses leaves the geometry as it
// was, and a changed sample changes that one value only.
#include <gtest/gtest.h>

#include <functional>

#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

namespace kit = oxa::testing::reader_kit;

constexpr std::size_t kSamples = 6;
constexpr std::size_t kTraceBytes = 240 + 4 * kSamples;

// How a damaged copy must compare with the undamaged one when it reads.
enum class Outcome {
  SameGeometry,     // the parts exactly as before
  OneValueChanged,  // the parts as before but for one property item
  ReadsInBothForms,  // a changed field the reader uses: both forms agree
  AsTheFirstTraces   // as a file of the traces that are whole
};

struct Damage {
  std::string name;
  std::function<void(std::vector<std::byte>&)> apply;
  // The error it must end in; empty when it reads.
  std::string error;
  Outcome outcome = Outcome::SameGeometry;
  // Further errors a changed field may lead to (message prefixes).
  std::vector<std::string> may_fail_with = {};
  std::size_t whole_traces = 0;  // of AsTheFirstTraces
};

std::function<void(std::vector<std::byte>&)> cut(std::size_t at) {
  return [at](std::vector<std::byte>& b) { b.resize(at); };
}
std::function<void(std::vector<std::byte>&)> flip(std::size_t at, std::byte mask) {
  return [at, mask](std::vector<std::byte>& b) { b[at] ^= mask; };
}

bool within(std::size_t at, std::initializer_list<std::pair<std::size_t, std::size_t>> fields) {
  for (const auto& [first, last] : fields)
    if (at >= first && at <= last) return true;
  return false;
}

// Errors a changed binary-header or trace-header field may end in; each
// names what the reader could not take.
const std::vector<std::string> kFieldErrors = {
    "Could not parse source (",
    "File (type: SEGY 3D) cannot be parsed into a valid geometry: ",
    "Could not determine grid orientation of SEG-Y grid",
    "No inline or crossline range detected in SEG-Y file.",
    "Mapped file is too short to be a SEG-Y file, or too many Extended Text Headers are counted",
    "Parallel vectors are not valid to describe a Grid.",
    "SEG-Y file is too short",
    "Trace ",
    "File (type: SEGY (as points)) cannot be parsed into a valid geometry: Trace no.",
    "File (type: SEGY 2D) cannot be parsed into a valid geometry: Trace no.",
};

constexpr std::size_t kTraces = 12;

std::vector<Damage> damages(std::size_t size) {
  // Up to the first trace header and one byte more the file is no SEG-Y; a
  // trace cut short later is not read, the ones before it are.
  std::vector<Damage> out = {
      {"CutEmpty", cut(0), "File is too short to be SEG-Y"},
      {"CutInTheTextHeader", cut(100), "File is too short to be SEG-Y"},
      {"CutAfterTheTextHeader", cut(3200), "File is too short to be SEG-Y"},
      {"CutInTheBinaryHeader", cut(3599), "File is too short to be SEG-Y"},
      {"CutInTheFirstTraceHeader", cut(3700), "File is too short to be SEG-Y"},
      {"CutAfterTheFirstTraceHeader", cut(3840), "File is too short to be SEG-Y"},
      {"CutInTheSixthTrace", cut(3600 + 5 * kTraceBytes + 100), "", Outcome::AsTheFirstTraces, {}, 5},
      {"CutInTheSixthTracesSamples", cut(3600 + 5 * kTraceBytes + 241), "", Outcome::AsTheFirstTraces, {}, 5},
      {"CutTheLastByte", cut(size - 1), "", Outcome::AsTheFirstTraces, {}, kTraces - 1},
  };
  // Every byte of the binary header and of the first trace header.
  for (std::size_t at = 3200; at < 3840; ++at) {
    Damage d{"Flip" + std::to_string(at), flip(at, std::byte{0xFF}), ""};
    // Sample interval, samples per trace, sample format, measurement
    // system, byte-order constant, fixed-length flag, extended headers.
    const bool binary_field =
        within(at, {{3216, 3217}, {3220, 3221}, {3224, 3225}, {3254, 3255}, {3296, 3299}, {3502, 3503}, {3504, 3505}});
    // Trace type, datum elevation, scalars, uphole time, samples, x, y,
    // inline and crossline of the first trace.
    const std::size_t h = at - 3600;
    const bool trace_field = at >= 3600 && within(h, {{28, 29}, {52, 55}, {68, 71}, {96, 97}, {114, 115}, {180, 195}});
    if (binary_field || trace_field) {
      d.outcome = Outcome::ReadsInBothForms;
      d.may_fail_with = kFieldErrors;
    }
    out.push_back(std::move(d));
  }
  // A bit of every sample byte of three traces (not the sign: 0 would stay
  // equal to itself).
  for (std::size_t trace : {0, 5, 11}) {
    for (std::size_t b = 240; b < kTraceBytes; ++b) {
      const std::size_t at = 3600 + trace * kTraceBytes + b;
      out.push_back({"FlipSample" + std::to_string(at), flip(at, std::byte{0x40}), "", Outcome::OneValueChanged});
    }
  }
  return out;
}

// Without the file's name and the attributes, which carry the headers.
kit::DecodedFeature parts_only(kit::DecodedFeature f) {
  f.feature.attributes.clear();
  f.feature.name.clear();
  for (auto& part : f.parts) {
    part.name.clear();
    part.attributes.clear();
  }
  return f;
}

// Property items that differ between two features of the same shape.
std::size_t changed_items(const kit::DecodedFeature& a, const kit::DecodedFeature& b) {
  std::size_t changed = 0;
  for (std::size_t p = 0; p < a.parts.size(); ++p)
    for (std::size_t q = 0; q < a.parts[p].properties.size(); ++q) {
      const auto& x = a.parts[p].properties[q].values;
      const auto& y = b.parts[p].properties[q].values;
      for (std::size_t i = 0; i < x.size(); ++i) changed += x[i] == y[i] ? 0 : 1;
    }
  return changed;
}

// The same with every property value taken from `from`.
kit::DecodedFeature values_from(kit::DecodedFeature f, const kit::DecodedFeature& from) {
  for (std::size_t p = 0; p < f.parts.size() && p < from.parts.size(); ++p)
    for (std::size_t q = 0; q < f.parts[p].properties.size() && q < from.parts[p].properties.size(); ++q)
      if (f.parts[p].properties[q].values.size() == from.parts[p].properties[q].values.size())
        f.parts[p].properties[q].values = from.parts[p].properties[q].values;
  return f;
}

bool starts_with_any(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

TEST(DamagedSegyFiles, EndInTheirErrorOrReadAsTheyMust) {
  oxa::testing::TempDir dir;
  const auto spec = testing::regular_volume(3, 4, kSamples);
  ASSERT_EQ(spec.traces.size(), kTraces);
  const auto good = testing::write_traces(spec);
  SEGYParser grid;
  SEGYPointParser points;
  SEGYLineParser line;
  const std::pair<const char*, const SinkReader*> readers[] = {{"grid", &grid}, {"points", &points}, {"line", &line}};
  testing::write_file((dir.path() / "good.sgy").string(), good);
  std::vector<kit::DecodedFeature> undamaged;
  for (const auto& [name, reader] : readers) {
    auto both = kit::run_both_forms(*reader, dir.path(), "good.sgy");
    ASSERT_TRUE(both) << name << ": " << both.error().format();
    undamaged.push_back(parts_only(both->from_memory));
  }
  // What each reader makes of the first n traces alone.
  const auto first_traces = [&](std::size_t r, std::size_t n) -> std::optional<kit::DecodedFeature> {
    auto shorter = spec;
    shorter.traces.resize(n);
    testing::write_file((dir.path() / "shorter.sgy").string(), testing::write_traces(shorter));
    auto both = kit::run_both_forms(*readers[r].second, dir.path(), "shorter.sgy");
    if (!both) return std::nullopt;
    return parts_only(both->from_memory);
  };
  for (const Damage& d : damages(good.size())) {
    auto bytes = good;
    d.apply(bytes);
    testing::write_file((dir.path() / "damaged.sgy").string(), bytes);
    for (std::size_t r = 0; r < std::size(readers); ++r) {
      SCOPED_TRACE(d.name + " " + readers[r].first);
      auto both = kit::run_both_forms(*readers[r].second, dir.path(), "damaged.sgy");
      if (!d.error.empty()) {
        ASSERT_FALSE(both);
        EXPECT_EQ(both.error().cause_message(), d.error);
        continue;
      }
      if (!both) {
        EXPECT_TRUE(starts_with_any(both.error().cause_message(), d.may_fail_with)) << both.error().format();
        continue;
      }
      EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
      const auto read = parts_only(both->from_memory);
      switch (d.outcome) {
        case Outcome::SameGeometry:
          EXPECT_TRUE(kit::differences(undamaged[r], read).empty())
              << ::testing::PrintToString(kit::differences(undamaged[r], read));
          break;
        case Outcome::OneValueChanged: {
          const bool same_shape = kit::differences(undamaged[r], values_from(read, undamaged[r])).empty();
          EXPECT_TRUE(same_shape);
          if (same_shape) {
            EXPECT_EQ(changed_items(undamaged[r], read), 1u);
          }
          break;
        }
        case Outcome::ReadsInBothForms:
          break;
        case Outcome::AsTheFirstTraces: {
          const auto expected = first_traces(r, d.whole_traces);
          ASSERT_TRUE(expected);
          EXPECT_TRUE(kit::differences(*expected, read).empty());
          EXPECT_FALSE(kit::differences(undamaged[r], read).empty());
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::segy
