/*
 * Turns the array and point elements of a RESQML document into records. An array element may
 * describe its data in several ways, so its children are first gathered in a DatasetHelper and
 * dataset_from_helper then settles which form they make. The numbers themselves stay outside: a
 * Dataset ends up holding either an HDF5 path with its proxy reference or one constant with a
 * count. The other readers pair a field table with a callback and reach child records through
 * nested, while the integer lattice walks its children by hand because its two entry names may
 * repeat and mix.
 */
#include "element_readers.hpp"

namespace oxa::parsers::resqml {

// Picks the form by a fixed precedence: nested Values first, then PathInHdfFile, then Value
// together with Count. Type and null value are carried over whichever form wins. With both Values
// and PathInHdfFile present the path is ignored; with Value but no Count, and nothing else, the
// result is UnknownDatasetStructure. The helper comes by value, so its strings can be moved out.
template <class T>
std::expected<Dataset<T>, ReadError> dataset_from_helper(DatasetHelper<T> helper) {
  Dataset<T> d;
  d.tpe = std::move(helper.type);
  d.null_value = helper.null_value;
  if (helper.values) {
    d.content = std::move(*helper.values);
  } else if (helper.path_in_hdf_file) {
    // A path commits to the HDF5 form: without HdfProxy this fails even when Value and Count are
    // present, and does not fall through to the constant.
    if (!helper.hdf_proxy) return detail::fail(ReadError::Kind::UnknownDatasetStructure);
    d.content = Hdf5Dataset{std::move(*helper.path_in_hdf_file), std::move(*helper.hdf_proxy)};
  } else if (helper.value && helper.count) {
    d.content = ConstantArray<T>{*helper.value, *helper.count};
  } else {
    return detail::fail(ReadError::Kind::UnknownDatasetStructure);
  }
  return d;
}

// The template body lives in this source file, so callers elsewhere can link only against these
// instantiations. A dataset of another element type needs a line here as well.
template std::expected<Dataset<std::int64_t>, ReadError> dataset_from_helper(
    DatasetHelper<std::int64_t>);
template std::expected<Dataset<double>, ReadError> dataset_from_helper(DatasetHelper<double>);
template std::expected<Dataset<bool>, ReadError> dataset_from_helper(DatasetHelper<bool>);

namespace detail {
namespace {

// Collects the children without judging them, since the form is known only once all are read and
// must not depend on their order. The case numbers follow the positions in the table, so an entry
// inserted in the middle shifts the cases after it.
template <class T>
Read<Dataset<T>> read_dataset(xml::Element element) {
  static constexpr Field fields[] = {{"PathInHdfFile", Presence::Optional},
                                     {"HdfProxy", Presence::Optional},
                                     {"Value", Presence::Optional},
                                     {"Count", Presence::Optional},
                                     {"Values", Presence::Optional},
                                     {"NullValue", Presence::Optional},
                                     {"@type"}};
  DatasetHelper<T> h;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(h.path_in_hdf_file, text_of(it));
      case 1: return assign(h.hdf_proxy, nested<DataObjectReference>(it));
      case 2: return assign(h.value, number_of<T>(it));
      case 3: return assign(h.count, u64_of(it));
      // The nested form wraps path and proxy in an element of their own; the flat form has them as
      // direct children, cases 0 and 1. Both end as an Hdf5Dataset.
      case 4: return assign(h.values, nested<Hdf5Dataset>(it));
      case 5: return assign(h.null_value, number_of<T>(it));
      default: return assign(h.type, text_of(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return dataset_from_helper(std::move(h));
}

}  // namespace

// Function templates cannot be partially specialized for Dataset<T>, so each element type gets a
// full specialization that forwards to read_dataset.
template <>
Read<Dataset<std::int64_t>> read_element<Dataset<std::int64_t>>(xml::Element element) {
  return read_dataset<std::int64_t>(element);
}
template <>
Read<Dataset<double>> read_element<Dataset<double>>(xml::Element element) {
  return read_dataset<double>(element);
}
template <>
Read<Dataset<bool>> read_element<Dataset<bool>>(xml::Element element) {
  return read_dataset<bool>(element);
}

// Unlike in read_dataset, neither field is marked optional here: a path is of no use without the
// proxy that goes with it.
template <>
Read<Hdf5Dataset> read_element<Hdf5Dataset>(xml::Element element) {
  static constexpr Field fields[] = {{"PathInHdfFile"}, {"HdfProxy"}};
  Hdf5Dataset d;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(d.path_in_hdf_file, text_of(it));
    return assign(d.hdf_proxy, nested<DataObjectReference>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return d;
}

// The Values child is itself read as a dataset, so it may hold a path and proxy directly, a
// further Values element, or a constant. The index is ignored because the table has a single
// entry.
template <>
Read<DoubleHdf5Array> read_element<DoubleHdf5Array>(xml::Element element) {
  static constexpr Field fields[] = {{"Values"}};
  DoubleHdf5Array a;
  auto on_item = [&](std::size_t, const Item& it) -> Status {
    return assign(a.values, nested<Dataset<double>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return a;
}

template <>
Read<Point3dHdf5Array> read_element<Point3dHdf5Array>(xml::Element element) {
  static constexpr Field fields[] = {{"Coordinates"}};
  Point3dHdf5Array a;
  auto on_item = [&](std::size_t, const Item& it) -> Status {
    return assign(a.coordinates, nested<Dataset<double>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return a;
}

template <>
Read<Point3d> read_element<Point3d>(xml::Element element) {
  static constexpr Field fields[] = {{"Coordinate1"}, {"Coordinate2"}, {"Coordinate3"}};
  Point3d p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.coordinate1, f64_of(it));
      case 1: return assign(p.coordinate2, f64_of(it));
      default: return assign(p.coordinate3, f64_of(it));
    }
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return p;
}

// The element and its first child share the name Offset: the outer one is this record, the inner
// one a Point3d. Spacing is a dataset, so it may be a constant repeated Count times or an HDF5
// reference.
template <>
Read<Offset> read_element<Offset>(xml::Element element) {
  static constexpr Field fields[] = {{"Offset"}, {"Spacing"}};
  Offset o;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(o.offset, nested<Point3d>(it));
    return assign(o.spacing, nested<Dataset<double>>(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return o;
}

namespace {

// The integer lattice entries name the unsigned integer of pointer width.
constexpr std::string_view kLatticeInteger = "usize";

Read<IntegerOffset> read_integer_offset(xml::Element element) {
  static constexpr Field fields[] = {{"Value"}, {"Count"}};
  IntegerOffset o;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(o.value, u64_of(it, kLatticeInteger));
    return assign(o.count, u64_of(it, kLatticeInteger));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return o;
}

}  // namespace

// Keeps the children in document order, since the lattice is given by a sequence of entries rather
// than by named fields. Text nodes and unknown names stop the read at once. A StartValue of 5
// followed by an Offset with Value 1 and Count 9 gives two entries in that order; how many of each
// there are is not checked here.
template <>
Read<IntegerLatticeArrayIntermediate> read_element<IntegerLatticeArrayIntermediate>(
    xml::Element element) {
  static constexpr std::string_view kExpected = "`Offset` or `StartValue`";
  IntegerLatticeArrayIntermediate lattice;
  bool any = false;
  for (xml::Node node : element.children()) {
    any = true;
    if (!node.is_element()) return fail(ReadError::Kind::UnknownVariant, "$text", std::string(kExpected));
    xml::Element child = node.element();
    if (child.local_name() == "Offset") {
      auto o = read_integer_offset(child);
      if (!o) return std::unexpected(std::move(o.error()));
      lattice.entries.emplace_back(*o);
    } else if (child.local_name() == "StartValue") {
      // An Item built by hand lets the number reader serve a child that did not come through
      // read_fields.
      auto v = u64_of(Item{child, {}}, kLatticeInteger);
      if (!v) return std::unexpected(std::move(v.error()));
      lattice.entries.emplace_back(StartValue{*v});
    } else {
      return fail(ReadError::Kind::UnknownVariant, std::string(child.local_name()),
                  std::string(kExpected));
    }
  }
  // Each pass of the loop either appends an entry or returns, so this fires exactly when the
  // element has no child nodes.
  if (!any) return fail(ReadError::Kind::MissingField, "$value");
  return lattice;
}

template <>
Read<ClosedPolylines> read_element<ClosedPolylines>(xml::Element element) {
  static constexpr Field fields[] = {{"Value"}, {"Count"}};
  ClosedPolylines c;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(c.value, bool_of(it));
    return assign(c.count, u64_of(it));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace detail
}  // namespace oxa::parsers::resqml
