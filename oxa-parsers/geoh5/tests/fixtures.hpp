#pragma once
// geoh5 projects written with the HDF5 C API for the tests: a writer for any
// layout, and one sample project with every kind of object and value.
#include <hdf5.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace oxa::parsers::geoh5::test {

enum class Text : std::uint8_t { VariableUtf8, VariableAscii, FixedAscii, FixedUtf8Spaces };

// Types made for the project; each is closed by the writer that asked.
hid_t bool_type();                      // enumeration FALSE = 0, TRUE = 1 over int8
hid_t color_type(hid_t member_float);   // red, green, blue, alpha
hid_t string_type(Text form, std::size_t fixed_size = 0);

// Writes a project file; every identifier it hands out stays open until the
// writer is destroyed, which closes them and the file. Holds the HDF5 lock.
class ProjectWriter {
 public:
  // `checksummed`: in HDF5's newest file format, whose metadata carries
  // checksums; otherwise in the oldest, as most projects are written.
  explicit ProjectWriter(const std::filesystem::path& path, bool checksummed = false);
  ~ProjectWriter();
  ProjectWriter(const ProjectWriter&) = delete;
  ProjectWriter& operator=(const ProjectWriter&) = delete;

  hid_t file() const { return file_; }
  // /GEOSCIENCE/Groups/<link> with its ID; returns its Objects group.
  hid_t workspace(const std::string& link, const std::string& id);
  // An object under `objects` linked under its ID, with Name and a Data
  // group (unless `with_data` is false).
  hid_t object(hid_t objects, const std::string& id, const std::string& name, bool with_data = true);
  void vertices(hid_t object, const std::vector<std::array<double, 3>>& xyz, hid_t member = H5T_IEEE_F64LE);
  // Cells of `columns` columns, stored as `stored`.
  void cells(hid_t object, const std::vector<std::int64_t>& entries, hsize_t columns, hid_t stored = H5T_STD_I32LE);
  // A data entry under the object's Data group, linked under its ID.
  hid_t entry(hid_t object, const std::string& id, const std::string& name, const std::string& association);
  // A dataset `name` of `stored` type from memory of `memory` type.
  void dataset(hid_t location, const std::string& name, hid_t stored, hid_t memory, std::vector<hsize_t> dims,
               const void* data);
  // A scalar attribute (or one of `dims` when given).
  void attribute(hid_t location, const std::string& name, hid_t stored, hid_t memory, const void* data,
                 std::vector<hsize_t> dims = {});
  void text(hid_t location, const std::string& name, const std::string& value, Text form = Text::VariableUtf8);
  // Closes `id` with the writer.
  hid_t keep(hid_t id);

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  hid_t file_ = -1;
  std::vector<hid_t> open_;
};

// The sample project "sample.geoh5": one workspace "{ws}" with
//  {obj-a-points}   "Wells"    4 points, vertex data of every value type,
//                              object data, a colour and an empty entry
//  {obj-b-curve}    "Fault"    4 vertices, 3 segments, vertex and cell data
//  {obj-c-surface}  "Horizon"  4 vertices, 2 triangles, vertex and cell data
//  {obj-d-label}    "Label"    no vertices: never listed
//  {obj-e-blocks}   "Blocks"   cells of 4 columns: never listed
std::filesystem::path write_sample(const std::filesystem::path& folder, bool checksummed = false);
inline const std::string kWorkspace = "{ws}";
inline const std::string kPoints = "/GEOSCIENCE/Groups/{ws}/Objects/{obj-a-points}";
inline const std::string kCurve = "/GEOSCIENCE/Groups/{ws}/Objects/{obj-b-curve}";
inline const std::string kSurface = "/GEOSCIENCE/Groups/{ws}/Objects/{obj-c-surface}";
inline const std::string kLabel = "/GEOSCIENCE/Groups/{ws}/Objects/{obj-d-label}";

}  // namespace oxa::parsers::geoh5::test
