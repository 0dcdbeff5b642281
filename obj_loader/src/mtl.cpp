/*
 * Turns the text of a material library into a list of materials and an index from name to list
 * position. Lines go one at a time to a reader that keeps one material open: a newmtl line closes
 * it and starts the next, and the lines between fill its fields. The first line that fails ends
 * the parse, and its error becomes the result. The last material has no newmtl after it, so the
 * closing call to finish is what stores it.
 */
#include <charconv>

#include "obj_loader/obj_loader.hpp"
#include "text_internal.hpp"

namespace obj_loader {

namespace {

using detail::WordCursor;

// Reads three words as numbers; words after the third are left unread.
std::expected<std::array<double, 3>, ObjLoadError> read_color(WordCursor& words) {
  std::array<double, 3> rgb{};
  for (double& v : rgb) {
    const auto n = text::parse_number(words.next());
    if (!n) return std::unexpected(ObjLoadError::MaterialParseError);
    v = *n;
  }
  return rgb;
}

std::expected<double, ObjLoadError> read_scalar(WordCursor& words) {
  const auto n = text::parse_number(words.next());
  if (!n) return std::unexpected(ObjLoadError::MaterialParseError);
  return *n;
}

// std::from_chars accepts no plus sign, so one is stripped first and a second sign is refused. The
// whole word must be used up and fit in eight bits: "+2" gives 2, while "2x" and "256" fail.
std::expected<std::uint8_t, ObjLoadError> read_illumination(std::string_view word) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty() || word[0] == '+' || word[0] == '-') return std::unexpected(ObjLoadError::MaterialParseError);
  std::uint8_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::unexpected(ObjLoadError::MaterialParseError);
  return value;
}

class MtlReader {
 public:
  std::expected<void, ObjLoadError> parse_mtl_line(std::string_view raw) {
    const std::string_view line = text::trim(raw);
    WordCursor words(line);
    const std::string_view keyword = words.next();
    if (keyword.empty()) return {};
    // Names and paths use this remainder instead of single words, so inner blanks survive: "map_Kd
    // old wood.png" gives "old wood.png".
    const std::string_view rest = text::trim(words.rest());

    if (keyword == "newmtl") {
      enter_current();
      // enter_current returns early on a nameless material and leaves its values in place, so this
      // reset keeps them out of the new one.
      current_ = ObjMaterial{};
      if (rest.empty()) return std::unexpected(ObjLoadError::InvalidObjectName);
      current_.name = std::string(rest);
      return {};
    }
    if (auto* colour = colour_field(keyword)) {
      auto rgb = read_color(words);
      if (!rgb) return std::unexpected(rgb.error());
      *colour = *rgb;
      return {};
    }
    if (auto* scalar = scalar_field(keyword)) {
      auto v = read_scalar(words);
      if (!v) return std::unexpected(v.error());
      *scalar = *v;
      return {};
    }
    if (keyword == "illum") {
      auto v = read_illumination(words.next());
      if (!v) return std::unexpected(v.error());
      current_.illumination_model = *v;
      return {};
    }
    if (auto* texture = texture_field(keyword)) {
      if (rest.empty()) return std::unexpected(ObjLoadError::MaterialParseError);
      *texture = std::string(rest);
      return {};
    }
    if (keyword == "#") return {};
    // Keywords not matched above are kept as text under their own name; a repeat within one
    // material overwrites the earlier value.
    current_.other_params[std::string(keyword)] = std::string(rest);
    return {};
  }

  MaterialLibrary finish() && {
    enter_current();
    return std::move(library_);
  }

 private:
  // A material without name is dropped.
  void enter_current() {
    if (current_.name.empty()) return;
    // The size before the push is the position the material is about to get, and the name has to
    // be read before the move. With a repeated name both materials stay in the list and the index
    // points to the later one.
    library_.name_index[current_.name] = library_.materials.size();
    library_.materials.push_back(std::move(current_));
    current_ = ObjMaterial{};
  }

  std::optional<std::array<double, 3>>* colour_field(std::string_view k) {
    if (k == "Ka") return &current_.ambient;
    if (k == "Kd") return &current_.diffuse;
    if (k == "Ks") return &current_.specular;
    if (k == "Ke") return &current_.emissive;
    return nullptr;
  }
  std::optional<double>* scalar_field(std::string_view k) {
    if (k == "Ns") return &current_.shininess;
    if (k == "Ni") return &current_.optical_density;
    if (k == "d") return &current_.dissolve;
    return nullptr;
  }
  std::optional<std::string>* texture_field(std::string_view k) {
    if (k == "map_Ka") return &current_.ambient_texture;
    if (k == "map_Kd") return &current_.diffuse_texture;
    if (k == "map_Ks") return &current_.specular_texture;
    if (k == "map_Ns" || k == "map_ns" || k == "map_NS") return &current_.shininess_texture;
    if (k == "map_d") return &current_.dissolve_texture;
    if (k == "map_Bump" || k == "map_bump" || k == "bump") return &current_.normal_texture;
    return nullptr;
  }

  MaterialLibrary library_;
  ObjMaterial current_;
};

}  // namespace

std::expected<MaterialLibrary, ObjLoadError> load_mtl(std::string_view text) {
  MtlReader reader;
  std::optional<ObjLoadError> error;
  const bool readable = detail::for_each_line(text, [&](std::string_view line) {
    if (auto r = reader.parse_mtl_line(line); !r) {
      error = r.error();
      return false;
    }
    return true;
  });
  // Tested before `readable`, so a line's own error is reported rather than ReadError.
  if (error) return std::unexpected(*error);
  if (!readable) return std::unexpected(ObjLoadError::ReadError);
  return std::move(reader).finish();
}

}  // namespace obj_loader
