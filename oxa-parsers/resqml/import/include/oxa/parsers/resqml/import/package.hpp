#pragma once
// A RESQML package (.epc, a ZIP archive of XML parts) read into memory: every
// object part with a known RESQML content type, kept under its own uuid with
// the relationships of its part.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "oxa/parsers/resqml/records.hpp"

namespace oxa::parsers::resqml {

// A triangulated set with its first citation and its patches (never empty).
struct TriangulatedSetRepresentation {
  Uuid uuid;
  Citation citation;
  std::vector<TrianglePatch> triangle_patches;
};

// "Exactly one citation." without a citation, "At least on triangle_patch."
// without a patch.
Result<TriangulatedSetRepresentation> triangulated_set_from_precursor(TriangulatedPrecursor precursor);

using ResqmlObject =
    std::variant<IjkGridRepresentation, EpcExternalPartReference, HorizonInterpretation, GeneticBoundaryFeature,
                 SubRepresentation, EarthModelInterpretation, OrganizationFeature, LocalTime3dCRS,
                 ContinuousProperty, LocalDepth3dCRS, TectonicBoundaryFeature, FaultInterpretation,
                 CategorialProperty, PropertyKindDesc, StringLookupTable, GridConnectionSetRepresentation,
                 DiscreteProperty, TriangulatedSetRepresentation, PolylineSetRepresentation,
                 PointSetRepresentation, Grid2dRepresentation>;

struct PackageEntry {
  ResqmlObject object;
  std::vector<Relationship> relationships;
  Uuid uuid;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

using EpcPackage = std::unordered_map<Uuid, PackageEntry, UuidHash>;

// Reads `file` inside `root` (through the root-folder check). Parts without
// a RESQML content type, of an unknown object type, or without a
// relationships part are left out; any other fault fails the whole read.
// The relationships of "dir/x.xml" are looked up at "dir/_rels/x.xml.rels"
// first, then at "_rels/dir/x.xml.rels".
Result<EpcPackage> read_epc_package(const std::filesystem::path& root, std::string_view file);

// The entry's object as a T, or nullptr.
template <class T>
const T* find_object(const EpcPackage& package, const Uuid& uuid) {
  const auto it = package.find(uuid);
  return it == package.end() ? nullptr : std::get_if<T>(&it->second.object);
}

}  // namespace oxa::parsers::resqml
