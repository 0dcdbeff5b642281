#pragma once
// How one XML element becomes one record: attributes under "@" and their
// local name, child elements under their local name, unknown names skipped,
// lists gathered wherever their items stand, optional fields absent when
// missing or marked nil, and the missing- and duplicate-field checks.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oxa/helper/xml/xml.hpp"
#include "oxa/parsers/resqml/error.hpp"
#include "oxa/parsers/resqml/uuid.hpp"

namespace oxa::parsers::resqml::detail {

namespace xml = helper::xml;

using Status = std::expected<void, ReadError>;
template <class T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> fail(ReadError::Kind kind, std::string name = {},
                                       std::string expected = {}) {
  return std::unexpected(ReadError{kind, std::move(name), std::move(expected)});
}

// One named item of an element: an attribute's value or a child element.
struct Item {
  std::optional<xml::Element> element;
  std::string_view attribute;
};

enum class Presence : std::uint8_t { Required, Optional, List, OptionalList };

struct Field {
  std::string_view name;
  Presence presence{Presence::Required};
};

// Calls back for every item whose name is a field, in document order (a list
// field's items all at its first item); `on_item` gets the field's index.
class ItemCallback {
 public:
  template <class F>
  ItemCallback(F& f)  // NOLINT: a view on the caller's lambda
      : object_(&f), call_([](void* o, std::size_t i, const Item& it) {
          return (*static_cast<F*>(o))(i, it);
        }) {}
  Status operator()(std::size_t i, const Item& it) const { return call_(object_, i, it); }

 private:
  void* object_;
  Status (*call_)(void*, std::size_t, const Item&);
};

Status read_fields(xml::Element element, std::span<const Field> fields, ItemCallback on_item);

// Stores a read value in a record field.
template <class T, class U>
Status assign(T& target, std::expected<U, ReadError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Value readers; `expected` is the word of the invalid-type message.
Read<std::string> text_of(const Item& item);
Read<std::uint64_t> u64_of(const Item& item, std::string_view expected = "u64");
Read<std::uint16_t> u16_of(const Item& item);
Read<std::int64_t> i64_of(const Item& item);
Read<double> f64_of(const Item& item);
Read<bool> bool_of(const Item& item);
Read<Uuid> uuid_of(const Item& item);

template <class T>
Read<T> number_of(const Item& item) {
  if constexpr (std::is_same_v<T, bool>) return bool_of(item);
  else if constexpr (std::is_same_v<T, double>) return f64_of(item);
  else return i64_of(item);
}

// The float syntax of the records; nullopt when the text is no float.
std::optional<double> parse_f64(std::string_view trimmed);

// Text directly inside an element that is no white space.
bool is_content_text(const xml::Node& node);

// Every part of a package is parsed under this budget: its XML describes
// objects, their arrays lie in the HDF5 file.
inline constexpr xml::Budget kPartBudget{std::uint64_t{1} << 22, std::uint64_t{1} << 29};

// The first element of a document read by `read`, or the invalid-type
// message with `struct_name` when the document begins with text.
template <class T>
Result<T> read_document(std::string_view document, std::string_view struct_name,
                        Read<T> (*read)(xml::Element)) {
  auto doc = xml::Document::parse(document, kPartBudget);
  if (!doc) return std::unexpected(std::move(doc.error()));
  for (xml::Node n : doc->top_level()) {
    if (!n.is_element())
      return std::unexpected(Report::from(
          ReadError{ReadError::Kind::InvalidType, std::string(n.text()), std::string(struct_name)}));
    auto record = read(n.element());
    if (!record) return std::unexpected(Report::from(std::move(record.error())));
    return std::move(*record);
  }
  return std::unexpected(Report::from(xml::XmlError{xml::XmlError::Kind::UnexpectedEof, {}, {}}));
}

}  // namespace oxa::parsers::resqml::detail
