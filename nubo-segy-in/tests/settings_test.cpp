// The settings' JSON form, the error texts and the number spellings they use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nubo/segy/error.hpp"
#include "nubo/segy/settings.hpp"

namespace nubo::segy {
namespace {

// Compares the whole text, so key names, their order and the lack of spaces are all fixed.
// Optional settings that are not set still appear, as null. The adjacent raw strings join into
// one.
TEST(SettingsJson, Defaults) {
  EXPECT_EQ(settings_to_json(SegySettings{}),
            R"({"order_trace_by":"Default","override_to_le":null,"override_trace_format":null,)"
            R"("override_coordinate_format":null,"override_trace_id_code":null,"override_trace_depth_units":null,)"
            R"("override_coordinate_units":null,"override_coordinate_scaling":null,"inline_no_bidx":188,)"
            R"("crossline_no_bidx":192,"x_ensemble_bidx":180,"y_ensemble_bidx":184,"step_by":1,)"
            R"("inline_min_max":null,"crossline_min_max":null,"origin":null,"override_dim_x":null,)"
            R"("override_dim_y":null,"override_dim_z":null,"override_u":null,"override_v":null,)"
            R"("override_sample_interval":null})");
}

// crossline_no_bidx, x_ensemble_bidx and y_ensemble_bidx keep their defaults here and so appear as
// 192, 180 and 184 among the changed values.
TEST(SettingsJson, EveryFieldSet) {
  SegySettings s;
  s.order_trace_by = TraceOrder::TraceNoInEnsemble;
  // An optional holding false has to print as false. A test of the value instead of its presence
  // would print null, as for an unset one.
  s.override_to_le = false;
  s.override_trace_format = SampleFormatCode::UInt24;
  s.override_coordinate_format = SampleFormatCode::IbmFloat32;
  s.override_trace_id_code = TraceIdentificationCode::Other;
  s.override_trace_depth_units = MeasurementSystem::Feet;
  s.override_coordinate_units = MeasurementSystem::Meters;
  s.override_coordinate_scaling = -100;
  s.inline_no_bidx = 8;
  s.step_by = 3;
  // Pairs are written as two-element arrays, here [-5,20].
  s.inline_min_max = std::pair(-5, 20);
  s.crossline_min_max = std::pair(0, 9);
  // JSON has no NaN, so only that element becomes null and the array keeps its three places.
  s.origin = std::array{1.0, 2.5, std::nan("")};
  s.override_dim_x = 10;
  // Zero is a set value and prints as 0, unlike an unset dimension, which prints as null.
  s.override_dim_y = 0;
  s.override_dim_z = -1;
  // Covers both switches to exponent form, for large and for small numbers, and a negative zero
  // that keeps its sign.
  s.override_u = std::array{1e16, 1.5e-7, -0.0};
  // 0.00025 stays in plain notation, while infinity, like NaN, has no JSON form and becomes null.
  s.override_v = std::array{0.00025, std::numeric_limits<double>::infinity(), 123456.789};
  s.override_sample_interval = 4.0;
  EXPECT_EQ(settings_to_json(s),
            R"({"order_trace_by":"TraceNoInEnsemble","override_to_le":false,"override_trace_format":"UInt24",)"
            R"("override_coordinate_format":"IbmFloat32","override_trace_id_code":"Other",)"
            R"("override_trace_depth_units":"Feet","override_coordinate_units":"Meters",)"
            R"("override_coordinate_scaling":-100,"inline_no_bidx":8,"crossline_no_bidx":192,"x_ensemble_bidx":180,)"
            R"("y_ensemble_bidx":184,"step_by":3,"inline_min_max":[-5,20],"crossline_min_max":[0,9],)"
            R"("origin":[1.0,2.5,null],"override_dim_x":10,"override_dim_y":0,"override_dim_z":-1,)"
            R"("override_u":[1e16,1.5e-7,-0.0],"override_v":[0.00025,null,123456.789],)"
            R"("override_sample_interval":4.0})");
}

// The pairs close in on where the notation changes: 1e-5 is still plain and 9.9e-6 is not, 1e15 is
// plain and 1e16 is not. Whole numbers in plain form get a ".0". 5e-324 and 1.7976931348623157e308
// are the smallest and largest positive doubles.
TEST(SettingsJson, Floats) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},        {0.1, "0.1"},          {1e-5, "0.00001"},      {9.9e-6, "9.9e-6"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {-2.5e20, "-2.5e20"},  {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},    {-7.0, "-7.0"},        {0.0, "0.0"},           {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.value), c.text) << c.text;
}

// Pins each message word for word, including its odd spacing and units, so any change of wording
// shows up here. The system error texts come from the C++ library's generic category and follow
// the platform's wording.
TEST(SegyReadErrorText, EveryKind) {
  // Floats in messages use the fewest digits that identify the value, filled up with zeros and
  // without an exponent. 2147483648 therefore prints as 2147483600: neighbouring floats are at
  // least 128 away there, so 21474836 already singles it out.
  const struct {
    SegyReadError error;
    const char* text;
  } cases[] = {
      {SegyReadError::try_from_slice(), "could not convert slice to array"},
      {SegyReadError::try_from_utf8(4, 2), "invalid utf-8 sequence of 2 bytes from index 4"},
      {SegyReadError::try_from_utf8(9, std::nullopt), "incomplete utf-8 byte sequence from index 9"},
      {SegyReadError::std_io(std::make_error_code(std::errc::permission_denied)), "Permission denied"},
      {SegyReadError::bin_header_length(12), "Binary header length should be 400 but is 12"},
      {SegyReadError::settings("bad"), "Error in settings: bad"},
      {SegyReadError::file_too_short(), "File is too short to be SEG-Y"},
      {SegyReadError::float_conversion(2147483648.0f, SampleFormatCode::Float32), "Could not convert 2147483600 to Float32."},
      {SegyReadError::float_conversion(std::nanf(""), SampleFormatCode::IbmFloat32), "Could not convert NaN to IbmFloat32."},
      {SegyReadError::float_conversion(-3.5e9f, SampleFormatCode::IbmFloat32), "Could not convert -3500000000 to IbmFloat32."},
      {SegyReadError::float_conversion(-std::numeric_limits<float>::infinity(), SampleFormatCode::Float32),
       "Could not convert -inf to Float32."},
      {SegyReadError::incomplete_trace(), "Last trace incomplete: File may be corrupt."},
      {SegyReadError::trace_not_found(7), "Trace  no. 7 not found."},
      {SegyReadError::trace_point_out_of_bounds(5), "Error getting trace: Idx (5) trace point is out of bounds."},
      {SegyReadError::segy_too_short(),
       "Mapped file is too short to be a SEG-Y file, or too many Extended Text Headers are counted"},
      {SegyReadError::short_segy(100, 200),
       "Error getting trace: SEG-Y Mapping is too short (is 100-bytes, needs to be 200-bytes)"},
      {SegyReadError::trace_divisibility(10, 4, SampleFormatCode::Int32),
       "Error getting trace: data binary length (10) not divisible by datum length (4-bit (Int32))"},
      {SegyReadError::trace_header_length(239), "Trace header length should be 240 but is 239"},
      {SegyReadError::bit_conversion("FixPoint32 are obsolete."), "Bit conversion failed: FixPoint32 are obsolete."},
      {SegyReadError::invalid_header("invalid digit found in string"), "Invalid header: invalid digit found in string"},
      {SegyReadError::long_data_vector(70000), "Data vector has 70000 points, but max length is 65535."},
      {SegyReadError::bad_data_vector(10, 20, 30),
       "Data length is 10, but was declared as 20 (binary header) or 30 (trace header)."},
      {SegyReadError::parse_enum("SampleFormatCode", 0), "Could not parse source (0) to SampleFormatCode."},
      {SegyReadError::map_file(std::make_error_code(std::errc::no_such_file_or_directory)),
       "Could not create file map: No such file or directory"},
      {SegyReadError::json("syntax error at line 1 column 2"), "syntax error at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // The free function display must give the same text as the member, so that code reporting
    // errors through either shows one wording.
    EXPECT_EQ(display(c.error), c.text);
  }
  // map_file keeps the system error code it was given, so a caller can test the reason without
  // parsing the text. An error with no system call behind it has an empty cause.
  EXPECT_EQ(SegyReadError::map_file(std::make_error_code(std::errc::io_error)).cause(),
            std::make_error_code(std::errc::io_error));
  EXPECT_FALSE(SegyReadError::file_too_short().cause());
}

TEST(Names, TraceIdentificationCodes) {
  EXPECT_EQ(trace_identification_name(TraceIdentificationCode::TimeDomainSeismic), "TimeDomainSeismic");
  // -1 is a valid code with its own name, while -2 and 42, just outside the range from -1 to 41,
  // map to Invalid.
  EXPECT_EQ(trace_identification_name(trace_identification_from_code(-1)), "Other");
  EXPECT_EQ(trace_identification_name(trace_identification_from_code(41)), "RotatedSensorYaw");
  EXPECT_EQ(trace_identification_name(trace_identification_from_code(42)), "Invalid");
  EXPECT_EQ(trace_identification_name(trace_identification_from_code(-2)), "Invalid");
  // A cast can produce a value with no enumerator, and the name lookup has to answer for that too.
  EXPECT_EQ(trace_identification_name(static_cast<TraceIdentificationCode>(300)), "Invalid");
  // Of the codes 0 to 19, 1 to 12, 15 and 16 are accepted. The gap at 13 and 14 has to be refused
  // as well as both ends.
  for (std::uint16_t code = 0; code < 20; ++code) {
    const auto f = sample_format_from_code(code);
    EXPECT_EQ(f.has_value(), (code >= 1 && code <= 12) || code == 15 || code == 16) << code;
    if (f) {
      // The enumerator's number equals the file's code. The test writer relies on this when it
      // casts the format straight into the binary header.
      EXPECT_EQ(static_cast<std::uint16_t>(*f), code);
    }
  }
}

}  // namespace
}  // namespace nubo::segy
