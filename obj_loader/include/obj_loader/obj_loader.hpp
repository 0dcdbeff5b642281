#pragma once
// Wavefront OBJ geometry and MTL material libraries, read from bytes into
// plain lists of numbers. Synchronous, no I/O of its own: the caller hands
// over the file's bytes and a way to fetch the material libraries it names.
// Numbers are read without the locale (std::from_chars).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace obj_loader {

// What can go wrong while loading. A plain value; `to_string` gives its text,
// `debug_name` the variant's name.
enum class ObjLoadError : std::uint8_t {
  OpenFileFailed,
  ReadError,
  PositionParseError,
  ScalingByZeroError,
  ColorParseError,
  NormalParseError,
  TexcoordParseError,
  FaceParseError,
  MaterialParseError,
  InvalidObjectName,
  InvalidPolygon,
  FaceVertexOutOfBounds,
  FaceTexCoordOutOfBounds,
  FaceNormalOutOfBounds,
  FaceColorOutOfBounds,
};
std::string_view to_string(ObjLoadError e);
std::string_view debug_name(ObjLoadError e);
// The same as owned text, for error reports that wrap the error.
inline std::string display(ObjLoadError e) { return std::string(to_string(e)); }
inline std::string debug(ObjLoadError e) { return std::string(debug_name(e)); }

struct ObjLoadOptions {
  // Names models without "o"/"g" name as "{prefix}_{n}" (else
  // "unnamed_object_{n}").
  std::optional<std::string> unnamed_prefix;
  // One index list over distinct (position, texcoord, normal) references;
  // false gives separate index lists per attribute.
  bool unified_indices = true;
  bool triangulate_faces = true;
  bool skip_points = false;
  bool skip_lines = false;
};

// The number that marks an absent index of a face's index group.
inline constexpr std::uint64_t kAbsentIndex = ~std::uint64_t{0};

// One index group of a face, 0-based into the file-wide lists.
struct ObjVertexRef {
  std::uint64_t position = kAbsentIndex;
  std::uint64_t tex_coord = kAbsentIndex;
  std::uint64_t normal = kAbsentIndex;
  friend bool operator==(const ObjVertexRef&, const ObjVertexRef&) = default;
};

struct ObjMesh {
  std::vector<double> positions;       // x, y, z per vertex
  std::vector<double> vertex_colors;   // r, g, b per vertex, or empty
  std::vector<double> normals;         // x, y, z per vertex (per distinct normal when split)
  std::vector<double> tex_coords;      // u, v per vertex (per distinct texcoord when split)
  std::vector<std::uint32_t> indices;  // corners of the faces; three per triangle when triangulated
  std::vector<std::uint32_t> face_sizes;  // corners per face; empty when every face is a triangle
  std::vector<std::uint32_t> tex_coord_indices;  // split indices only
  std::vector<std::uint32_t> normal_indices;     // split indices only
  // Unified indices only: the vertices, ascending, that no texture coordinate
  // was given for while the file has some. `tex_coords` holds the pairs of
  // the other vertices in order, so it is shorter than the vertex list by
  // exactly these.
  std::vector<std::uint32_t> untextured_vertices;
  std::optional<std::size_t> material_index;  // the material in force when the model ended
};

struct ObjModel {
  ObjMesh mesh;
  std::string name;
};

struct ObjMaterial {
  std::string name;
  std::optional<std::array<double, 3>> ambient;   // Ka
  std::optional<std::array<double, 3>> diffuse;   // Kd
  std::optional<std::array<double, 3>> specular;  // Ks
  std::optional<std::array<double, 3>> emissive;  // Ke
  std::optional<double> shininess;                // Ns
  std::optional<double> dissolve;                 // d
  std::optional<double> optical_density;          // Ni
  std::optional<std::string> ambient_texture;     // map_Ka
  std::optional<std::string> diffuse_texture;     // map_Kd
  std::optional<std::string> specular_texture;    // map_Ks
  std::optional<std::string> normal_texture;      // map_Bump, map_bump, bump
  std::optional<std::string> shininess_texture;   // map_Ns, map_ns, map_NS
  std::optional<std::string> dissolve_texture;    // map_d
  std::optional<std::uint8_t> illumination_model;  // illum
  std::map<std::string, std::string> other_params;  // every other statement
  // The "mtllib" name of the library that defined it, as written; texture
  // names are relative to that library's folder.
  std::string library;
};

// The materials of one library in file order, and where each name points.
struct MaterialLibrary {
  std::vector<ObjMaterial> materials;
  std::unordered_map<std::string, std::size_t> name_index;
};

// Fetches the bytes of the material library that an "mtllib" line names
// (the name exactly as written). Its error becomes the outcome of that
// library; OpenFileFailed when the library could not be opened.
using LibraryFetcher = std::function<std::expected<std::string, ObjLoadError>(std::string_view name)>;

struct ObjLoad {
  std::vector<ObjModel> models;  // file order; at least one
  // The materials of every library that loaded, or the error of the last
  // library that failed when none added a material.
  std::expected<std::vector<ObjMaterial>, ObjLoadError> materials;
};

// Reads a whole OBJ text. The first error of the OBJ text fails the load; a
// failing material library never does. `fetch_library` may be empty: every
// "mtllib" then gives OpenFileFailed.
std::expected<ObjLoad, ObjLoadError> load_obj(std::string_view text, const ObjLoadOptions& options,
                                              const LibraryFetcher& fetch_library);

// Reads one MTL library.
std::expected<MaterialLibrary, ObjLoadError> load_mtl(std::string_view text);

// Words and numbers as both readers take them; exposed for the tests of
// the text rules.
namespace text {
// The byte length of the Unicode White_Space character at `at` (valid UTF-8
// assumed), 0 when there is none.
std::size_t whitespace_length(std::string_view at);
std::string_view trim(std::string_view s);
// A decimal number as a whole word: sign, digits with an optional point and
// exponent, or inf, infinity, nan in any case.
std::optional<double> parse_number(std::string_view word);
// The offset of the first byte that is not part of valid UTF-8, or the size.
std::size_t valid_utf8_prefix(std::string_view bytes);
}  // namespace text

}  // namespace obj_loader
