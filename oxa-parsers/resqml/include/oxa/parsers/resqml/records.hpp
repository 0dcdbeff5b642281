#pragma once
// Every record of the package and object documents in one place, and the
// reading of any of them from the first element of an XML text.
//
// Some records carry two names in the wider code base; these are the ones
// used here:
// - the array element read as `DatasetHelper` is kept by every record as a
//   `Dataset`, and the `Points` element read as `PointDatasetProxy` as a
//   `PointDataset`;
// - the record of an "obj_CategoricalProperty" part is `CategorialProperty`;
// - the record of an "obj_PropertyKind" part is `PropertyKindDesc`, while
//   `PropertyKind` is the child element of a property;
// - the uuid of a triangulated set is a `Uuid`, read like every other uuid;
// - `PointGeometry` and `Geometry` hold the same fields and differ only in
//   the name that the invalid-type message gives.
#include <string_view>

#include "oxa/parsers/resqml/arrays.hpp"
#include "oxa/parsers/resqml/common.hpp"
#include "oxa/parsers/resqml/error.hpp"
#include "oxa/parsers/resqml/ijk_geometry.hpp"
#include "oxa/parsers/resqml/objects.hpp"
#include "oxa/parsers/resqml/patches.hpp"
#include "oxa/parsers/resqml/points.hpp"
#include "oxa/parsers/resqml/references.hpp"
#include "oxa/parsers/resqml/relationship.hpp"

namespace oxa::parsers::resqml {

// Reads the first element of `document` as a T, by the same rules as inside
// a part. T is any record above; `Dataset<T>` reads an array element and
// `PointDataset` a `Points` element, each with its conversion.
template <class T>
Result<T> read_record(std::string_view document);

}  // namespace oxa::parsers::resqml
