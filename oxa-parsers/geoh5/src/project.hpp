#pragma once
// An open project file, checked against the root folder first.
#include <filesystem>
#include <string>

#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/geoh5/helper.hpp"

namespace oxa::parsers::geoh5::detail {

struct Project {
  LibraryPath checked;  // HDF5 opened the file through its descriptor
  helper::hdf5::File file;
};

// "Invalid path: ..." when the file is outside the root, missing or no HDF5.
Result<Project> open_project(const std::filesystem::path& root, const std::string& file_name);

}  // namespace oxa::parsers::geoh5::detail
