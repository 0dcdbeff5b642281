#pragma once
// Small VTK files written by hand, one per geometry kind and form, shared by
// the reader's tests, its damage tests and the import to the test server.
#include <string>
#include <vector>

namespace oxa::parsers::vtk::testing {

struct FixtureFile {
  std::string name;  // relative to the root folder
  std::string text;
};

// Every kind the reader imports, legacy and XML, with piece files.
const std::vector<FixtureFile>& importable_fixtures();

}  // namespace oxa::parsers::vtk::testing
