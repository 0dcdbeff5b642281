/*
 * Reads OBJ text into models, each an indexed mesh with an optional material index. A reader
 * appends vertex data to lists that last for the whole file and collects faces as index groups; a
 * new name, a change of material or the end of the text turns the collected faces into one mesh
 * and empties the face store. Two builders share one face walk: one gives a corner a single index
 * for all attributes, the other numbers positions, texcoords and normals separately. Indices are
 * checked against the lists only while a mesh is built, so a bad one fails there and not on its
 * face line.
 */
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "obj_loader/obj_loader.hpp"
#include "text_internal.hpp"

namespace obj_loader {

namespace {

using detail::WordCursor;

constexpr std::uint32_t kAbsent32 = 0xFFFFFFFFu;
// Stands for every index beyond what 32 bits hold: always out of bounds.
constexpr std::uint32_t kTooLarge32 = 0xFFFFFFFEu;

// Halves the storage per index while keeping three cases apart: absent, usable and too large.
// 5000000000 becomes kTooLarge32, which widens to kAbsentIndex - 1 and so still fails the bounds
// checks instead of wrapping to a small valid index.
std::uint32_t narrow_index(std::uint64_t v) {
  if (v == kAbsentIndex) return kAbsent32;
  return v >= kTooLarge32 ? kTooLarge32 : static_cast<std::uint32_t>(v);
}
std::uint64_t widen_index(std::uint32_t v) {
  if (v == kAbsent32) return kAbsentIndex;
  return v == kTooLarge32 ? kAbsentIndex - 1 : v;
}

// The faces of the model being collected, as columns: most files give
// positions only, so the texcoord and normal columns stay empty until some
// index group carries one, and the group counts until some face is no
// triangle.
class FaceStore {
 public:
  void add_group(const ObjVertexRef& r) {
    // Taken before the push: the number of earlier groups, which is how many absent entries a
    // column that starts now must be filled with.
    const std::size_t before = positions_.size();
    positions_.push_back(narrow_index(r.position));
    add_to(tex_, r.tex_coord, before);
    add_to(normals_, r.normal, before);
  }
  // Closes the face made of the last `groups` calls to add_group. The first face that is no
  // triangle fills in a 3 for each face before it: two triangles and then a quad give the counts
  // 3, 3, 4. This must happen before faces_ goes up, or the new face would be counted twice.
  void end_face(std::size_t groups) {
    if (groups != 3 && !counted_) {
      counts_.assign(faces_, 3);
      counted_ = true;
    }
    if (counted_) counts_.push_back(static_cast<std::uint32_t>(groups));
    ++faces_;
  }
  bool empty() const { return faces_ == 0; }
  std::size_t faces() const { return faces_; }
  std::size_t groups_of(std::size_t face) const { return counted_ ? counts_[face] : 3; }
  bool has_tex() const { return !tex_.empty(); }
  bool has_normals() const { return !normals_.empty(); }
  // Rebuilds the full reference; an empty column means no group of this model carried that
  // attribute.
  ObjVertexRef group(std::size_t i) const {
    return {widen_index(positions_[i]), tex_.empty() ? kAbsentIndex : widen_index(tex_[i]),
            normals_.empty() ? kAbsentIndex : widen_index(normals_[i])};
  }
  std::uint32_t raw_position(std::size_t i) const { return positions_[i]; }
  // Resets counted_ along with the columns, so the next model starts again in the compact
  // triangles-only form.
  void clear() {
    positions_.clear();
    tex_.clear();
    normals_.clear();
    counts_.clear();
    counted_ = false;
    faces_ = 0;
  }

 private:
  static void add_to(std::vector<std::uint32_t>& column, std::uint64_t v, std::size_t before) {
    // A column stays empty until its first present value. If the third group is the first with a
    // normal, the column gets two absent entries and then the value; from there on absent values
    // are pushed too, so that entry i belongs to group i.
    if (column.empty()) {
      if (v == kAbsentIndex) return;
      column.assign(before, kAbsent32);
    }
    column.push_back(narrow_index(v));
  }

  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> tex_;
  std::vector<std::uint32_t> normals_;
  // One size per face, filled only once counted_ is set; until then each face has 3 groups.
  std::vector<std::uint32_t> counts_;
  bool counted_ = false;
  std::size_t faces_ = 0;
};

// 3k + 2 < size, without overflow.
bool triple_in_bounds(std::uint64_t k, std::size_t size) {
  // Rejects any k for which 3k + 2 would wrap around and could pass as a small number. With size
  // 9, k = 2 gives 8 and passes, while k = 3 gives 11 and fails.
  if (k > (std::numeric_limits<std::uint64_t>::max() - 2) / 3) return false;
  return 3 * k + 2 < size;
}
bool pair_in_bounds(std::uint64_t k, std::size_t size) {
  if (k > (std::numeric_limits<std::uint64_t>::max() - 1) / 2) return false;
  return 2 * k + 1 < size;
}

// Mesh vertices by their full index group.
class RefTable {
 public:
  // The capacity is a power of two, because the probes wrap with a bit mask, and at least twice
  // the expected count. An expected count of 20 gives 64 slots. Too low a guess costs only a later
  // grow.
  explicit RefTable(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
  }
  // The vertex number of `key`, or kAbsent32 when unknown.
  std::uint32_t find(const std::array<std::uint32_t, 3>& key) const {
    std::size_t i = hash(key) & (slots_.size() - 1);
    // Linear probing: an empty slot proves the key is absent. The loop ends because insert keeps
    // at least half of the slots empty.
    while (true) {
      const Slot& s = slots_[i];
      if (s.value == kAbsent32) return kAbsent32;
      if (s.key == key) return s.value;
      i = (i + 1) & (slots_.size() - 1);
    }
  }
  // The key must not be in the table yet, since place doesn't look for duplicates; callers run
  // find first. The value must not be kAbsent32, which marks an empty slot. 16 slots take 8
  // entries, and the ninth doubles the table before it is placed.
  void insert(const std::array<std::uint32_t, 3>& key, std::uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(key, value);
    ++used_;
  }

 private:
  struct Slot {
    std::array<std::uint32_t, 3> key{};
    std::uint32_t value = kAbsent32;
  };
  static std::size_t hash(const std::array<std::uint32_t, 3>& k) {
    std::uint64_t h = (std::uint64_t{k[0]} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{k[1]} * 0xC2B2AE3D27D4EB4Full) ^
                      (std::uint64_t{k[2]} * 0x165667B19E3779F9ull);
    // Folds high bits into the low ones, which are all that the slot mask keeps.
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }
  void place(const std::array<std::uint32_t, 3>& key, std::uint32_t value) {
    std::size_t i = hash(key) & (slots_.size() - 1);
    while (slots_[i].value != kAbsent32) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{key, value};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    // Entries are placed again one by one, because the wider mask can move them to other slots.
    // used_ stays as it is, since place doesn't count.
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.value != kAbsent32) place(s.key, s.value);
    }
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Flat values for the whole file: three per position, colour and normal, two per texcoord. They
// outlive the single model, because later faces may refer to earlier entries.
struct FileLists {
  std::vector<double> positions;
  std::vector<double> colors;
  std::vector<double> tex_coords;
  std::vector<double> normals;
};

// Walks the faces by the rules shared by both index modes, calling
// `add(group)` per corner and `record(size)` per recorded face size.
template <class Add>
std::expected<std::vector<std::uint32_t>, ObjLoadError> walk_faces(const FaceStore& faces,
                                                                   const ObjLoadOptions& options, Add&& add) {
  // Sizes of the faces as emitted. The result is empty when each recorded face is a triangle, and
  // also when triangulating, as nothing is recorded then.
  std::vector<std::uint32_t> sizes;
  bool only_triangles = true;
  auto record = [&](std::size_t n) {
    if (n != 3) only_triangles = false;
    sizes.push_back(static_cast<std::uint32_t>(n));
  };
  std::size_t g = 0;
  for (std::size_t f = 0; f < faces.faces(); ++f) {
    const std::size_t n = faces.groups_of(f);
    const std::size_t first = g;
    // Moved on before the switch, so a skipped point or line still uses up its groups and the next
    // face starts at the right one.
    g += n;
    std::expected<void, ObjLoadError> r;
    // Adds corner i of this face; on false, `r` holds the error to return.
    auto a = [&](std::size_t i) -> bool {
      r = add(first + i);
      return r.has_value();
    };
    switch (n) {
      case 1:
        if (options.skip_points) break;
        if (!a(0)) return std::unexpected(r.error());
        if (options.triangulate_faces) {
          // A point becomes a triangle with the same corner three times.
          if (!a(0) || !a(0)) return std::unexpected(r.error());
        } else {
          record(1);
        }
        break;
      case 2:
        if (options.skip_lines) break;
        if (!a(0) || !a(1)) return std::unexpected(r.error());
        if (options.triangulate_faces) {
          // A line becomes the degenerate triangle 0, 1, 1.
          if (!a(1)) return std::unexpected(r.error());
        } else {
          record(2);
        }
        break;
      case 3:
        if (!a(0) || !a(1) || !a(2)) return std::unexpected(r.error());
        if (!options.triangulate_faces) record(3);
        break;
      case 4:
        if (options.triangulate_faces) {
          // Splits the quad along the diagonal from corner 0 to corner 2, giving 0 1 2 and 0 2 3.
          if (!a(0) || !a(1) || !a(2) || !a(0) || !a(2) || !a(3)) return std::unexpected(r.error());
        } else {
          if (!a(0) || !a(1) || !a(2) || !a(3)) return std::unexpected(r.error());
          record(4);
        }
        break;
      default:
        if (options.triangulate_faces) {
          // Sizes 1 to 4 are handled above, so only a face without any groups is refused here.
          if (n < 2) return std::unexpected(ObjLoadError::InvalidPolygon);
          // A fan around corner 0: five corners give 0 1 2, 0 2 3 and 0 3 4. The shape is not
          // examined, so this suits convex polygons.
          for (std::size_t c = 2; c < n; ++c) {
            if (!a(0) || !a(c - 1) || !a(c)) return std::unexpected(r.error());
          }
        } else {
          for (std::size_t c = 0; c < n; ++c) {
            if (!a(c)) return std::unexpected(r.error());
          }
          record(n);
        }
        break;
    }
  }
  if (only_triangles) sizes.clear();
  return sizes;
}

// Builds the mesh with one index per corner for all attributes. Corners share a vertex only if
// their whole group matches: 1//1 and 1//2 use the same position but give two vertices, each with
// its own copy of it.
std::expected<ObjMesh, ObjLoadError> build_mesh(const FaceStore& faces, const FileLists& lists,
                                                const ObjLoadOptions& options) {
  ObjMesh mesh;
  const bool file_tex = !lists.tex_coords.empty();
  const bool file_normals = !lists.normals.empty();
  const bool file_colors = !lists.colors.empty();
  // Positions alone decide the vertex when no group has more; a plain table
  // then does instead of hashing.
  // The table costs one slot per file position, so only a mesh that uses a
  // fair share of them takes it.
  const bool by_position = !faces.has_tex() && !faces.has_normals() &&
                           faces.faces() * 3 * 4 >= lists.positions.size() / 3;
  // Maps a file position to its mesh vertex, with kAbsent32 for those not used yet. A file with
  // 1200 positions takes this path from 100 faces on, as 100 * 12 = 1200.
  std::vector<std::uint32_t> by_pos;
  std::optional<RefTable> table;
  if (by_position) {
    by_pos.assign(lists.positions.size() / 3, kAbsent32);
  } else {
    // A closed triangle mesh has about half as many vertices as faces, which makes this a fair
    // first guess; the table grows if there are more.
    table.emplace(faces.faces() / 2 + 16);
  }
  // The number the next new vertex will get.
  std::uint32_t count = 0;
  mesh.indices.reserve(faces.faces() * 3);

  auto add_vertex = [&](std::size_t group) -> std::expected<void, ObjLoadError> {
    std::array<std::uint32_t, 3> key{};
    if (by_position) {
      const std::uint32_t p = faces.raw_position(group);
      // An absent or too large position fails the size test and falls through to the bounds check
      // below, which returns the error.
      if (p < by_pos.size() && by_pos[p] != kAbsent32) {
        mesh.indices.push_back(by_pos[p]);
        return {};
      }
    } else {
      const ObjVertexRef ref = faces.group(group);
      key = {narrow_index(ref.position), narrow_index(ref.tex_coord), narrow_index(ref.normal)};
      const std::uint32_t known = table->find(key);
      if (known != kAbsent32) {
        mesh.indices.push_back(known);
        return {};
      }
    }
    const ObjVertexRef ref = faces.group(group);
    if (!triple_in_bounds(ref.position, lists.positions.size()))
      return std::unexpected(ObjLoadError::FaceVertexOutOfBounds);
    const double* p = &lists.positions[3 * ref.position];
    mesh.positions.insert(mesh.positions.end(), p, p + 3);
    // Texcoord numbers on faces are looked at only if the file has texcoords; without any, they
    // are ignored rather than reported as out of bounds.
    if (file_tex) {
      if (ref.tex_coord != kAbsentIndex) {
        if (!pair_in_bounds(ref.tex_coord, lists.tex_coords.size()))
          return std::unexpected(ObjLoadError::FaceTexCoordOutOfBounds);
        const double* t = &lists.tex_coords[2 * ref.tex_coord];
        mesh.tex_coords.insert(mesh.tex_coords.end(), t, t + 2);
      } else {
        // No texcoord is stored for this vertex, so tex_coords can hold fewer entries than there
        // are vertices; this list tells which ones were passed over.
        mesh.untextured_vertices.push_back(count);
      }
    }
    if (file_normals && ref.normal != kAbsentIndex) {
      if (!triple_in_bounds(ref.normal, lists.normals.size()))
        return std::unexpected(ObjLoadError::FaceNormalOutOfBounds);
      const double* n = &lists.normals[3 * ref.normal];
      mesh.normals.insert(mesh.normals.end(), n, n + 3);
    }
    if (file_colors) {
      if (!triple_in_bounds(ref.position, lists.colors.size()))
        return std::unexpected(ObjLoadError::FaceColorOutOfBounds);
      const double* c = &lists.colors[3 * ref.position];
      mesh.vertex_colors.insert(mesh.vertex_colors.end(), c, c + 3);
    }
    // Reached only after all checks have passed. The vertex is recorded under its current count
    // before the count goes up, so later corners with the same group find it.
    mesh.indices.push_back(count);
    if (by_position) {
      by_pos[ref.position] = count;
    } else {
      table->insert(key, count);
    }
    ++count;
    return {};
  };

  auto sizes = walk_faces(faces, options, add_vertex);
  if (!sizes) return std::unexpected(sizes.error());
  mesh.face_sizes = std::move(*sizes);
  return mesh;
}

// One attribute's numbering in split mode: file number to mesh number.
struct SplitAttribute {
  std::unordered_map<std::uint64_t, std::uint32_t> numbers;
};

// Builds the mesh with a separate index list per attribute, so a position shared by corners with
// different normals is stored once. The texcoord and normal index lists get one entry per corner,
// in step with mesh.indices, or stay empty if the file has no such values.
std::expected<ObjMesh, ObjLoadError> build_mesh_split(const FaceStore& faces, const FileLists& lists,
                                                      const ObjLoadOptions& options) {
  ObjMesh mesh;
  const bool file_tex = !lists.tex_coords.empty();
  const bool file_normals = !lists.normals.empty();
  const bool file_colors = !lists.colors.empty();
  SplitAttribute pos, tex, nrm;

  // A texcoord or normal number: known, new (bounds-checked), or absent,
  // which repeats the last one or takes the file's first.
  auto add_attribute = [](SplitAttribute& attr, std::uint64_t number, const std::vector<double>& file_values,
                          std::size_t width, std::vector<double>& values, std::vector<std::uint32_t>& indices,
                          ObjLoadError out_of_bounds) -> std::expected<void, ObjLoadError> {
    if (number == kAbsentIndex) {
      // Repeating the last index keeps this list as long as the position indices.
      if (!indices.empty()) {
        indices.push_back(indices.back());
        return {};
      }
      // Needs at least one value in the file list, which the callers ensure by testing file_tex or
      // file_normals first.
      values.insert(values.end(), file_values.begin(), file_values.begin() + static_cast<std::ptrdiff_t>(width));
      indices.push_back(0);
      // Records that file number 0 is already stored, so a later explicit use of it finds this
      // entry instead of adding a copy.
      attr.numbers.emplace(0, 0);
      return {};
    }
    if (auto it = attr.numbers.find(number); it != attr.numbers.end()) {
      indices.push_back(it->second);
      return {};
    }
    const bool in_bounds = width == 2 ? pair_in_bounds(number, file_values.size())
                                      : triple_in_bounds(number, file_values.size());
    if (!in_bounds) return std::unexpected(out_of_bounds);
    const double* v = &file_values[width * number];
    values.insert(values.end(), v, v + width);
    // Read before the insertion, so it equals the count of values stored earlier. If file numbers
    // 7, 2 and 7 come in, they get 0, 1 and 0.
    const auto n = static_cast<std::uint32_t>(attr.numbers.size());
    attr.numbers.emplace(number, n);
    indices.push_back(n);
    return {};
  };

  auto add_vertex_split = [&](std::size_t group) -> std::expected<void, ObjLoadError> {
    const ObjVertexRef ref = faces.group(group);
    if (auto it = pos.numbers.find(ref.position); it != pos.numbers.end()) {
      mesh.indices.push_back(it->second);
    } else {
      // An absent position fails here too, because its number is far beyond any list; unlike a
      // texcoord or normal, it has no fallback.
      if (!triple_in_bounds(ref.position, lists.positions.size()))
        return std::unexpected(ObjLoadError::FaceVertexOutOfBounds);
      const double* p = &lists.positions[3 * ref.position];
      mesh.positions.insert(mesh.positions.end(), p, p + 3);
      // Colours are stored together with a new position and have no index list of their own;
      // mesh.indices serves both.
      if (file_colors) {
        if (!triple_in_bounds(ref.position, lists.colors.size()))
          return std::unexpected(ObjLoadError::FaceColorOutOfBounds);
        const double* c = &lists.colors[3 * ref.position];
        mesh.vertex_colors.insert(mesh.vertex_colors.end(), c, c + 3);
      }
      const auto n = static_cast<std::uint32_t>(pos.numbers.size());
      pos.numbers.emplace(ref.position, n);
      mesh.indices.push_back(n);
    }
    if (file_tex) {
      auto r = add_attribute(tex, ref.tex_coord, lists.tex_coords, 2, mesh.tex_coords, mesh.tex_coord_indices,
                             ObjLoadError::FaceTexCoordOutOfBounds);
      if (!r) return r;
    }
    if (file_normals) {
      auto r = add_attribute(nrm, ref.normal, lists.normals, 3, mesh.normals, mesh.normal_indices,
                             ObjLoadError::FaceNormalOutOfBounds);
      if (!r) return r;
    }
    return {};
  };

  // Calls add_vertex_split once per emitted corner, so triangulating also repeats the texcoord and
  // normal indices of the corners it reuses.
  auto sizes = walk_faces(faces, options, add_vertex_split);
  if (!sizes) return std::unexpected(sizes.error());
  mesh.face_sizes = std::move(*sizes);
  return mesh;
}

// A signed 64-bit decimal with an optional sign, nothing else.
std::optional<std::int64_t> parse_index(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether the next digit would overflow before it is added, as unsigned arithmetic would
    // wrap without notice.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative range reaches one further than the positive one. That lowest value is returned
    // directly, because its magnitude doesn't fit a signed 64-bit number and so can't be cast and
    // negated.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// One component of an index group: n ≥ 0 gives n - 1 (0 gives the absent
// number), a negative n counts back from `count`.
std::optional<std::uint64_t> index_component(std::string_view s, std::size_t count) {
  // An empty component is valid and means absent, as the middle one in 5//7.
  if (s.empty()) return kAbsentIndex;
  const auto n = parse_index(s);
  if (!n) return std::nullopt;
  if (*n >= 0) return static_cast<std::uint64_t>(*n) - 1;
  // With 8 entries read so far, -1 gives 7, the last one, and -8 gives 0, the first.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(count) + *n);
}

class ObjReader {
 public:
  // Both arguments are kept as references, so they must outlive the reader.
  ObjReader(const ObjLoadOptions& options, const LibraryFetcher& fetch) : options_(options), fetch_(fetch) {}

  std::expected<void, ObjLoadError> parse_obj_line(std::string_view line) {
    WordCursor words(line);
    const std::string_view keyword = words.next();
    if (keyword.empty()) return {};
    // Keywords not listed here are skipped without an error. Points of an l line go into the same
    // store as f corners, and from then on only the group count tells the faces apart.
    switch (keyword.size()) {
      case 1:
        switch (keyword[0]) {
          case 'v': return vertex(words);
          case 'f':
          case 'l': return read_face(words);
          case 'o':
          case 'g': return name(line);
          default: return {};
        }
      case 2:
        if (keyword == "vt") return tex_coord(words);
        if (keyword == "vn") return normal(words);
        return {};
      case 6:
        if (keyword == "mtllib") return material_library(line);
        if (keyword == "usemtl") return use_material(line);
        return {};
      default:
        return {};
    }
  }

  std::expected<ObjLoad, ObjLoadError> finish() && {
    // Runs even if no faces are waiting, so a text without any faces still gives one model, with
    // an empty mesh.
    if (auto r = finish_model(); !r) return std::unexpected(r.error());
    ObjLoad load{std::move(models_), {}};
    // A library error is reported only if no material was loaded at all; one library that works
    // hides the failure of another.
    if (!materials_.empty()) {
      load.materials = std::move(materials_);
    } else if (material_error_) {
      load.materials = std::unexpected(*material_error_);
    }
    return load;
  }

 private:
  std::expected<void, ObjLoadError> vertex(WordCursor& words) {
    double xyz[3];
    for (double& v : xyz) {
      const auto n = text::parse_number(words.next());
      if (!n) return std::unexpected(ObjLoadError::PositionParseError);
      v = *n;
    }
    std::string_view extra[4];
    std::size_t extras = 0;
    // Reads up to four further words. The fourth isn't used as a value; it only shows that there
    // are too many.
    while (extras < 4) {
      const std::string_view w = words.next();
      if (w.empty()) break;
      extra[extras++] = w;
    }
    switch (extras) {
      case 0:
        break;
      // A single extra number is a weight that the coordinates are divided by: "v 2 4 6 2" stores
      // 1 2 3. Zero is refused before the division.
      case 1: {
        const auto w = text::parse_number(extra[0]);
        if (!w) return std::unexpected(ObjLoadError::PositionParseError);
        if (*w == 0.0) return std::unexpected(ObjLoadError::ScalingByZeroError);
        for (double& v : xyz) v /= *w;
        break;
      }
      case 3: {
        double rgb[3];
        for (std::size_t i = 0; i < 3; ++i) {
          const auto c = text::parse_number(extra[i]);
          if (!c) return std::unexpected(ObjLoadError::ColorParseError);
          rgb[i] = *c;
        }
        lists_.colors.insert(lists_.colors.end(), rgb, rgb + 3);
        break;
      }
      // Two extra words, or four and more, are neither a weight nor a colour.
      default:
        return std::unexpected(ObjLoadError::ColorParseError);
    }
    lists_.positions.insert(lists_.positions.end(), xyz, xyz + 3);
    return {};
  }

  std::expected<void, ObjLoadError> tex_coord(WordCursor& words) {
    double uv[2];
    for (double& v : uv) {
      const auto n = text::parse_number(words.next());
      if (!n) return std::unexpected(ObjLoadError::TexcoordParseError);
      v = *n;
    }
    lists_.tex_coords.insert(lists_.tex_coords.end(), uv, uv + 2);
    return {};
  }

  std::expected<void, ObjLoadError> normal(WordCursor& words) {
    double xyz[3];
    for (double& v : xyz) {
      const auto n = text::parse_number(words.next());
      if (!n) return std::unexpected(ObjLoadError::NormalParseError);
      v = *n;
    }
    lists_.normals.insert(lists_.normals.end(), xyz, xyz + 3);
    return {};
  }

  std::expected<void, ObjLoadError> read_face(WordCursor& words) {
    // Counted anew for each face line, because negative indices count back from the entries read
    // up to this line, not from the end of the file.
    const std::size_t counts[3] = {lists_.positions.size() / 3, lists_.tex_coords.size() / 2,
                                   lists_.normals.size() / 3};
    std::size_t groups = 0;
    for (std::string_view word = words.next(); !word.empty(); word = words.next()) {
      std::uint64_t parts[3] = {kAbsentIndex, kAbsentIndex, kAbsentIndex};
      std::size_t component = 0;
      while (true) {
        const std::size_t slash = word.find('/');
        const std::string_view text = word.substr(0, slash);
        // The first three components are position, texcoord and normal: 5//7 gives 4, absent, 6.
        // Anything after a third slash must be empty, so 1/2/3/ passes and 1/2/3/4 fails.
        if (component < 3) {
          const auto v = index_component(text, counts[component]);
          if (!v) return std::unexpected(ObjLoadError::FaceParseError);
          parts[component] = *v;
        } else if (!text.empty()) {
          return std::unexpected(ObjLoadError::FaceParseError);
        }
        ++component;
        if (slash == std::string_view::npos) break;
        word.remove_prefix(slash + 1);
      }
      faces_.add_group({parts[0], parts[1], parts[2]});
      ++groups;
    }
    faces_.end_face(groups);
    return {};
  }

  std::expected<void, ObjLoadError> name(std::string_view line) {
    // The waiting faces belong to the old name, so their model has to be finished before
    // current_name_ changes. Without waiting faces no model is made, and the new name just
    // replaces the old one.
    if (!faces_.empty()) {
      if (auto r = finish_model(); !r) return r;
    }
    // The whole line but its first character: blanks before the keyword
    // leave the keyword in the name.
    std::size_t first = 1;
    // The first character may take several bytes in UTF-8, and its lead byte tells how many: 0xE3,
    // for example, starts one of three bytes. Cutting fewer would leave part of a character in the
    // name.
    const auto c = static_cast<unsigned char>(line[0]);
    if (c >= 0xF0) first = 4;
    else if (c >= 0xE0) first = 3;
    else if (c >= 0xC0) first = 2;
    const std::string_view rest = text::trim(line.substr(std::min(first, line.size())));
    if (rest.empty()) {
      current_name_.reset();
    } else {
      current_name_ = std::string(rest);
    }
    return {};
  }

  // Takes all that follows the first blank as one name, so "mtllib my file.mtl" gives "my
  // file.mtl". Without a blank the result is empty, which use_material refuses.
  static std::string_view after_first_space(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    return text::trim(line.substr(space + 1));
  }

  std::expected<void, ObjLoadError> material_library(std::string_view line) {
    const std::string_view name = after_first_space(line);
    // Stays in place if no fetcher was given. A library that can't be fetched or parsed doesn't
    // stop the load: the error is noted in merge_materials and this method still succeeds.
    std::expected<MaterialLibrary, ObjLoadError> library = std::unexpected(ObjLoadError::OpenFileFailed);
    if (fetch_) {
      auto bytes = fetch_(name);
      if (!bytes) {
        library = std::unexpected(bytes.error());
      } else {
        library = load_mtl(*bytes);
      }
    }
    if (library)
      for (auto& m : library->materials) m.library = std::string(name);
    merge_materials(std::move(library));
    return {};
  }

  // A later library's name points past the earlier ones, so a name defined
  // twice finds the later material.
  void merge_materials(std::expected<MaterialLibrary, ObjLoadError> library) {
    if (!library) {
      // Replaces the error of an earlier library, so the last failure is the one kept.
      material_error_ = library.error();
      return;
    }
    // Positions in the library's index count from its own first material, so they are shifted by
    // the number already stored: with 5 earlier materials, position 1 becomes 6.
    const std::size_t before = materials_.size();
    for (auto& m : library->materials) materials_.push_back(std::move(m));
    for (const auto& [material_name, position] : library->name_index) {
      material_names_[material_name] = position + before;
    }
  }

  std::expected<void, ObjLoadError> use_material(std::string_view line) {
    const std::string_view name = after_first_space(line);
    if (name.empty()) return std::unexpected(ObjLoadError::MaterialParseError);
    std::optional<std::size_t> index;
    // Looks only at libraries read so far. An unknown name is no error; it leaves the index empty,
    // and the faces that follow have no material.
    if (auto it = material_names_.find(std::string(name)); it != material_names_.end()) index = it->second;
    // A mesh holds a single material index, so a real change splits the model, while naming the
    // same material again doesn't. The waiting faces must be finished before material_index_ is
    // overwritten. Both parts of a split keep the same current name.
    if (index != material_index_ && !faces_.empty()) {
      if (auto r = finish_model(); !r) return r;
    }
    material_index_ = index;
    return {};
  }

  std::string make_model_name() {
    // The counter moves only for unnamed models, which are called unnamed_object_0,
    // unnamed_object_1 and so on, or use the given prefix in place of unnamed_object.
    if (current_name_) return *current_name_;
    const std::string n = std::to_string(unnamed_count_++);
    if (options_.unnamed_prefix) return *options_.unnamed_prefix + "_" + n;
    return "unnamed_object_" + n;
  }

  std::expected<void, ObjLoadError> finish_model() {
    std::string model_name = make_model_name();
    auto mesh = options_.unified_indices ? build_mesh(faces_, lists_, options_)
                                         : build_mesh_split(faces_, lists_, options_);
    if (!mesh) return std::unexpected(mesh.error());
    mesh->material_index = material_index_;
    models_.push_back(ObjModel{std::move(*mesh), std::move(model_name)});
    // Only the faces are dropped. The lists, the name and the material stay in force for the faces
    // that follow.
    faces_.clear();
    return {};
  }

  const ObjLoadOptions& options_;
  const LibraryFetcher& fetch_;
  FileLists lists_;
  FaceStore faces_;
  std::vector<ObjModel> models_;
  std::optional<std::string> current_name_;
  std::uint64_t unnamed_count_ = 0;
  // Empty while no known material is selected; a new object or group name doesn't reset it.
  std::optional<std::size_t> material_index_;
  std::vector<ObjMaterial> materials_;
  // Name to position in materials_, across all libraries merged so far.
  std::unordered_map<std::string, std::size_t> material_names_;
  std::optional<ObjLoadError> material_error_;
};

}  // namespace

std::expected<ObjLoad, ObjLoadError> load_obj(std::string_view text, const ObjLoadOptions& options,
                                              const LibraryFetcher& fetch_library) {
  ObjReader reader(options, fetch_library);
  std::optional<ObjLoadError> error;
  const bool readable = detail::for_each_line(text, [&](std::string_view line) {
    if (auto r = reader.parse_obj_line(line); !r) {
      error = r.error();
      return false;
    }
    return true;
  });
  // The error from a line comes first, so it isn't masked by ReadError; finish runs only when the
  // whole text was read without either.
  if (error) return std::unexpected(*error);
  if (!readable) return std::unexpected(ObjLoadError::ReadError);
  return std::move(reader).finish();
}

}  // namespace obj_loader
