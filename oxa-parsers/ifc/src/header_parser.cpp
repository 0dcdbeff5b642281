/*
 * Reads the entities of an IFC text and sums them up in at most one header entry with a name,
 * coordinate reference, geometry type, attributes and colour. An alignment settles the entry early
 * when the requested type allows it. Otherwise the first shape representation that fits the
 * request is chosen, and it decides the geometry type and the colour. No geometry is built here.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/ifc/ifc_parser.hpp"
#include "oxa/parsers/mapped_file.hpp"

namespace oxa::parsers::ifc {
namespace {

// Follows the first item of the representation to the styled item that names it, then through the
// presentation style to an RGB colour. Only the first element of each style list is looked at. A
// link that does not resolve gives nullopt, so the caller can fall back.
std::optional<HeaderColor> representation_colour(const IfcShapeRepresentation& rep, const IfcEntityIndex& index) {
  if (rep.items.empty()) return std::nullopt;
  const IfcStyledItem* styled = nullptr;
  for (const EntityEntry* e : index.all<IfcStyledItem>()) {
    const auto& s = std::get<IfcStyledItem>(e->entity);
    if (s.item == rep.items.front()) {
      styled = &s;
      break;
    }
  }
  if (!styled || styled->styles.empty()) return std::nullopt;
  const auto* presentation = index.lookup<IfcPresentationStyle>(styled->styles.front());
  if (!presentation || presentation->styles.empty()) return std::nullopt;
  const Ref style = presentation->styles.front();
  std::optional<Ref> colour;
  // A curve style names its colour directly, while a surface style reaches it one step later,
  // through its first shading.
  if (const auto* curve = index.lookup<IfcCurveStyle>(style)) {
    colour = curve->curve_colour;
  } else if (const auto* surface = index.lookup<IfcSurfaceStyle>(style); surface && !surface->styles.empty()) {
    if (const auto* shading = index.lookup<IfcSurfaceStyleShading>(surface->styles.front())) {
      colour = shading->surface_colour;
    }
  }
  if (!colour) return std::nullopt;
  const auto* rgb = index.lookup<IfcColourRgb>(*colour);
  if (!rgb) return std::nullopt;
  return rgb->colour;
}

std::vector<HeaderAttribute> read_property_set(const RefList& properties, const IfcEntityIndex& index) {
  std::vector<HeaderAttribute> out;
  for (Ref id : properties) {
    const auto* value = index.lookup<IfcPropertySingleValue>(id);
    // Properties of another kind are skipped, so the result can be shorter than the list of
    // references.
    if (!value) continue;
    // The kind is the position of the value's alternative in the variant, so HeaderAttributeKind
    // must keep its enumerators in the order of those alternatives.
    out.push_back(HeaderAttribute{value->name.to_attribute_name(), value->nominal_value,
                                  static_cast<HeaderAttributeKind>(value->nominal_value.index())});
  }
  return out;
}

}  // namespace

helper::Result<std::vector<FileHeaderEntry>> parse_header_text(std::string_view text, const std::string& file_name,
                                                               GeometryType requested) {
  auto entries = read_ifc_entities(text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const IfcEntityIndex index(*entries);

  FileHeaderEntry entry;
  if (const auto* crs = index.first<IfcProjectedCRS>()) {
    HeaderSrs srs;
    // The code is stored as a signed 32-bit number. EPSG:3000000000 passes parse_epsg_code but
    // exceeds 2147483647, so the entry gets a reference without a code.
    if (auto code = parse_epsg_code(crs->name); code && *code <= 0x7FFFFFFFu) {
      srs.epsg = static_cast<std::int32_t>(*code);
    }
    entry.srs = srs;
  }
  auto name = index.project_name();
  entry.name = name ? std::move(*name) : file_name;

  // Returns before attributes and colour are looked up, so an alignment entry has neither. A
  // request for Tin skips this branch and goes on to the representations.
  if (!index.all<IfcAlignment>().empty() &&
      (requested == GeometryType::Undefined || requested == GeometryType::MultiLine ||
       requested == GeometryType::Profile)) {
    entry.geometry_type = GeometryType::MultiLine;
    return std::vector<FileHeaderEntry>{std::move(entry)};
  }

  // Gives the geometry type the representation would be listed as, or nullopt if it is not what
  // was requested.
  auto fits = [&](const IfcShapeRepresentation& rep) -> std::optional<GeometryType> {
    // The import reads closed shells of breps and surface models as TIN
    // parts too.
    if (rep.representation_type == "Tessellation" || rep.representation_type == "Brep" ||
        rep.representation_type == "SurfaceModel") {
      if (requested == GeometryType::Tin || requested == GeometryType::Undefined) return GeometryType::Tin;
      return std::nullopt;
    }
    if (rep.representation_type == "GeometricCurveSet") {
      // A request for Profile is met by curve sets too, but the entry then says MultiLine.
      if (requested == GeometryType::MultiLine || requested == GeometryType::Profile ||
          requested == GeometryType::Undefined) {
        return GeometryType::MultiLine;
      }
      return std::nullopt;
    }
    helper::tracing::event_with(helper::tracing::Level::Trace, "oxa_parsers::ifc::header_parser",
                                [&] { return fmt::format(" Ignored IfcShapeRepresentation: {}", rep.representation_type); });
    return std::nullopt;
  };

  const IfcShapeRepresentation* chosen = nullptr;
  std::optional<Ref> property_set;
  // Representations reached through a property relation are tried first, because only this path
  // also yields the property set for the attributes.
  for (const EntityEntry* e : index.all<IfcRelDefinesByProperties>()) {
    const auto& rel = std::get<IfcRelDefinesByProperties>(e->entity);
    for (Ref object : rel.related_objects) {
      const auto* proxy = index.lookup<IfcBuildingElementProxy>(object);
      if (!proxy) continue;
      const auto* shape = index.lookup<IfcProductDefinitionShape>(proxy->representation);
      if (!shape) continue;
      for (Ref rep_id : shape->representations) {
        const auto* rep = index.lookup<IfcShapeRepresentation>(rep_id);
        if (!rep) continue;
        if (auto kind = fits(*rep)) {
          chosen = rep;
          property_set = rel.relating_property_definition;
          entry.geometry_type = *kind;
          break;
        }
      }
      // The break above leaves only the innermost loop. This check and the next one carry the exit
      // outwards, so the first match is not overwritten.
      if (chosen) break;
    }
    if (chosen) break;
  }
  // Second try over all representations, without a property set, so the attributes stay empty.
  if (!chosen) {
    for (const EntityEntry* e : index.all<IfcShapeRepresentation>()) {
      const auto& rep = std::get<IfcShapeRepresentation>(e->entity);
      if (auto kind = fits(rep)) {
        chosen = &rep;
        entry.geometry_type = *kind;
        break;
      }
    }
  }
  // Nothing that fits is not an error: the caller gets an empty list.
  if (!chosen) return std::vector<FileHeaderEntry>{};

  if (property_set) {
    if (const auto* set = index.lookup<IfcPropertySet>(*property_set)) {
      entry.attributes = read_property_set(set->has_properties, index);
    }
  }
  entry.color = representation_colour(*chosen, index);
  // Without a colour of its own, the representation takes the first RGB colour in the file,
  // whatever that colour belongs to.
  if (!entry.color) {
    if (const auto* rgb = index.first<IfcColourRgb>()) entry.color = rgb->colour;
  }
  return std::vector<FileHeaderEntry>{std::move(entry)};
}

// Reads the text while the mapping is in scope. `file_name` also serves as the entry's name if the
// project has none.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name, GeometryType requested) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto mapped = MappedFile::map(**file);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return mapped->checked(parse_header_text(mapped->text(), file_name, requested));
}

}  // namespace oxa::parsers::ifc
