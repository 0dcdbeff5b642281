#pragma once
// Small XML snippets written by hand for the record tests, and the table form
// that most tests use: a document, the record it is read as, and the
// expected message ("" when it must read).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oxa/parsers/resqml/records.hpp"

namespace oxa::parsers::resqml::testing_support {

inline constexpr std::string_view kUuid = "2f8b1a6c-0d3e-4c7a-9b21-5e6f7a8b9c0d";
inline constexpr std::string_view kXsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

inline std::string ref(std::string_view name, std::string_view uuid = kUuid) {
  std::string n(name);
  return "<" + n + "><ContentType>application/x-resqml+xml;version=2.0;type=obj_LocalDepth3dCrs"
         "</ContentType><Title>ref</Title><UUID>" + std::string(uuid) + "</UUID></" + n + ">";
}

inline std::string citation() {
  return "<Citation><Title>Horizon A</Title><Originator>geo</Originator>"
         "<Creation>2020-01-02T03:04:05Z</Creation></Citation>";
}

inline std::string hdf_values(std::string_view path = "/RESQML/a") {
  return "<Values><PathInHdfFile>" + std::string(path) + "</PathInHdfFile>" + ref("HdfProxy") +
         "</Values>";
}

// An array element of the given name, HDF5-backed.
inline std::string hdf_array(std::string_view name, std::string_view type = "resqml2:DoubleHdf5Array") {
  std::string n(name);
  return "<" + n + " xsi:type=\"" + std::string(type) + "\">" + hdf_values() + "</" + n + ">";
}

// An array element of the given name holding one value repeated.
inline std::string constant_array(std::string_view name, std::string_view value = "0",
                                  std::string_view count = "3") {
  std::string n(name);
  return "<" + n + " xsi:type=\"resqml2:IntegerConstantArray\"><Value>" + std::string(value) +
         "</Value><Count>" + std::string(count) + "</Count></" + n + ">";
}

inline std::string points() {
  return "<Points xsi:type=\"resqml2:Point3dHdf5Array\">" + hdf_array("Coordinates") + "</Points>";
}

inline std::string geometry(std::string_view name = "Geometry") {
  std::string n(name);
  return "<" + n + " xsi:type=\"resqml2:PointGeometry\">" + ref("LocalCrs") + points() + "</" + n + ">";
}

inline std::string element(std::string_view name, std::string_view content,
                           std::string_view attributes = "") {
  std::string n(name);
  return "<" + n + (attributes.empty() ? "" : " " + std::string(attributes)) + ">" +
         std::string(content) + "</" + n + ">";
}

// The message of reading `document` as T, or "" when it reads.
template <class T>
std::string error_of(std::string_view document) {
  auto r = read_record<T>(document);
  return r ? std::string() : r.error().message();
}

using Reader = std::string (*)(std::string_view);

struct Case {
  std::string name;
  Reader read;
  std::string document;
  std::string expected;
};

inline std::string case_name(const ::testing::TestParamInfo<Case>& p) { return p.param.name; }

inline void expect_case(const Case& c) { EXPECT_EQ(c.read(c.document), c.expected) << c.document; }

}  // namespace oxa::parsers::resqml::testing_support
