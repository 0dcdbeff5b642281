/*
 * Walks one XML element against a table of fields and turns the text of its items into typed
 * values. read_fields visits attributes first and children second, calls back for those in the
 * table, and looks for absent fields at the end. The value readers take the items it hands out;
 * the number and boolean ones trim the text before parsing, and put text they refuse into the
 * error untrimmed.
 */
#include "record_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace oxa::parsers::resqml::detail {

bool is_content_text(const xml::Node& node) {
  return node.is_text() && !xml::is_xml_space(node.text());
}

namespace {

// The part of an attribute's name that its key puts behind the "@": the local
// name, but namespace declarations and "xml:" names whole.
std::string_view attribute_key_name(const xml::Attribute& a) {
  // A field @type matches xsi:type as well as type, since the prefix is dropped. xmlns:type keeps
  // its whole name, so a namespace declaration cannot be taken for that field.
  std::string_view name = a.name();
  if (name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:")) return name;
  return a.local_name();
}

bool is_optional(Presence p) { return p == Presence::Optional || p == Presence::OptionalList; }
bool is_list(Presence p) { return p == Presence::List || p == Presence::OptionalList; }

// No record has more fields than this.
constexpr std::size_t kMaxFields = 16;

}  // namespace

Status read_fields(xml::Element element, std::span<const Field> fields, ItemCallback on_item) {
  // A nil parent silences its optional fields even when they are present; required ones are still
  // read and still missed.
  const bool parent_nil = element.is_nil();
  std::array<bool, kMaxFields> seen{};
  std::array<std::string_view, kMaxFields> list_name{};
  // Keeps indices inside the two arrays above. A longer table needs a larger kMaxFields, as fields
  // past it are neither matched nor reported missing.
  const std::size_t count = std::min(fields.size(), kMaxFields);
  auto find_attribute = [&](std::string_view key_name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i)
      if (fields[i].name.starts_with('@') && fields[i].name.substr(1) == key_name) return i;
    return std::nullopt;
  };
  auto find_child = [&](std::string_view local) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i)
      if (fields[i].name == local) return i;
    return std::nullopt;
  };

  for (xml::Attribute a : element.attributes()) {
    auto i = find_attribute(attribute_key_name(a));
    if (!i) continue;
    // Prefixes do not tell fields apart: a:type and b:type on one element both map to @type, and
    // the second is a duplicate.
    if (seen[*i]) return fail(ReadError::Kind::DuplicateField, std::string(fields[*i].name));
    seen[*i] = true;
    if (parent_nil && is_optional(fields[*i].presence)) continue;
    if (auto st = on_item(*i, Item{std::nullopt, a.value()}); !st) return st;
  }

  for (xml::Node node : element.children()) {
    if (!node.is_element()) continue;
    xml::Element child = node.element();
    auto i = find_child(child.local_name());
    if (!i) continue;
    const Field& f = fields[*i];
    if (is_list(f.presence)) {
      // With Offset as a list field, a second a:Offset was already gathered, but a b:Offset shares
      // only the local name and is a duplicate.
      if (!list_name[*i].empty()) {
        if (child.name() == list_name[*i]) continue;  // gathered with the first item
        return fail(ReadError::Kind::DuplicateField, std::string(f.name));
      }
      // The list takes every later sibling of exactly this name, wherever it
      // stands; the other children are read afterwards in their order.
      list_name[*i] = child.name();
      seen[*i] = true;
      if (parent_nil && is_optional(f.presence)) continue;
      // Starting again at the first child repeats nothing: an earlier one of this name would have
      // begun the list itself. Nil items are passed on too.
      for (xml::Node later : element.children()) {
        if (!later.is_element() || later.element().name() != child.name()) continue;
        if (auto st = on_item(*i, Item{later.element(), {}}); !st) return st;
      }
      continue;
    }
    if (seen[*i]) return fail(ReadError::Kind::DuplicateField, std::string(f.name));
    seen[*i] = true;
    // A nil child counts as absent only for an optional field; for a required one it still goes to
    // on_item.
    if (is_optional(f.presence) && (parent_nil || child.is_nil())) continue;
    if (auto st = on_item(*i, Item{child, {}}); !st) return st;
  }

  // Required and List both need at least one item. This runs last, so a bad value in a present
  // field is reported ahead of an absent field.
  for (std::size_t i = 0; i < count; ++i)
    if (!seen[i] && !is_optional(fields[i].presence))
      return fail(ReadError::Kind::MissingField, std::string(fields[i].name));
  return {};
}

Read<std::string> text_of(const Item& item) {
  if (!item.element) return std::string(item.attribute);
  if (auto text = item.element->text()) return std::move(*text);
  // Relies on text() giving nothing only when the element has a child element to name.
  return fail(ReadError::Kind::UnexpectedStartTag,
              std::string(item.element->first_child_element()->name()));
}

namespace {

// The view points into storage, which the caller must keep alive and unchanged while using it.
Read<std::string_view> trimmed_text(const Item& item, std::string& storage) {
  auto text = text_of(item);
  if (!text) return std::unexpected(std::move(text.error()));
  storage = std::move(*text);
  return xml::trim_xml_space(storage);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class T>
Read<T> integer_of(const Item& item, std::string_view expected) {
  std::string text;
  auto t = trimmed_text(item, text);
  if (!t) return std::unexpected(std::move(t.error()));
  std::string_view s = *t;
  bool negative = false;
  // At most one sign comes off: in +-5 the minus stays and all_digits refuses it. Unsigned types
  // keep any minus, so even -0 fails.
  if (!s.empty() && (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  T value{};
  if (all_digits(s)) {
    // from_chars takes the minus sign itself, so the range is checked in full.
    std::string_view whole = negative ? std::string_view(s.data() - 1, s.size() + 1) : s;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec == std::errc{} && end == whole.data() + whole.size()) return value;
  }
  // Out-of-range numbers end here as well, such as 70000 for a u16. The views into text are no
  // longer used, so it can be moved.
  return fail(ReadError::Kind::InvalidType, std::move(text), std::string(expected));
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) { return xml::parse_double(s); }

Read<std::uint64_t> u64_of(const Item& item, std::string_view expected) {
  return integer_of<std::uint64_t>(item, expected);
}
Read<std::uint16_t> u16_of(const Item& item) { return integer_of<std::uint16_t>(item, "u16"); }
Read<std::int64_t> i64_of(const Item& item) { return integer_of<std::int64_t>(item, "i64"); }

Read<double> f64_of(const Item& item) {
  std::string text;
  auto t = trimmed_text(item, text);
  if (!t) return std::unexpected(std::move(t.error()));
  if (auto v = parse_f64(*t)) return *v;
  return fail(ReadError::Kind::InvalidType, std::move(text), "f64");
}

Read<bool> bool_of(const Item& item) {
  std::string text;
  auto t = trimmed_text(item, text);
  if (!t) return std::unexpected(std::move(t.error()));
  // Exact spellings only: True or TRUE is refused.
  if (*t == "true" || *t == "1") return true;
  if (*t == "false" || *t == "0") return false;
  return fail(ReadError::Kind::InvalidType, std::move(text), "a boolean");
}

Read<Uuid> uuid_of(const Item& item) {
  // Not trimmed, unlike numbers and booleans: parse_uuid gets surrounding white space as well.
  auto text = text_of(item);
  if (!text) return std::unexpected(std::move(text.error()));
  auto u = parse_uuid(*text);
  if (!u) return fail(ReadError::Kind::Uuid, std::move(u.error()));
  return *u;
}

}  // namespace oxa::parsers::resqml::detail
