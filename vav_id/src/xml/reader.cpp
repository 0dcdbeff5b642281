/*
 * Turns the bytes of a VTK XML file into a VTKFile record, or into the first error met. The
 * reading function first cuts the AppendedData text, and when borrowing also long DataArray texts,
 * out of what the XML parser sees, then parses the remainder and descends from the root element.
 * At each level a Walk presents attributes and content as named keys, Fields turns a name into an
 * index and catches repeats, and a switch on that index stores the value or reads the child. The
 * cut texts come back in two ways: array texts through a thread-local pointer that Walk consults,
 * the appended text through a Cut handed down from the root. Both must therefore be set up after
 * parsing decisions are final and before the root is read. Errors travel upward as returned
 * values, and a partly filled record is dropped on the way.
 */
#include "vav_id/xml/reader.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "oxa/helper/xml/xml.hpp"
#include "vav_id/render.hpp"

namespace vav_id::xml {
namespace {

namespace hx = oxa::helper::xml;

template <class T>
using Read = std::expected<T, DeserializeError>;
using Fault = std::optional<DeserializeError>;

DeserializeError custom(std::string text) { return DeserializeError(DeserializeError::Custom{std::move(text)}); }

std::string quoted(std::string_view text) {
  StringSink sink;
  (void)write_quoted(sink, text);
  return sink.text();
}

// The wording depends on the count: one name gives just `a`, two give `a` or `b`, and three or
// more give one of `a`, `b`, `c`, with each name in backquotes.
std::string names_text(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`";
    out += n;
    out += "`";
    ++i;
  }
  return out;
}

DeserializeError missing(std::string_view key) { return custom("missing field `" + std::string(key) + "`"); }
DeserializeError duplicate(std::string_view key) { return custom("duplicate field `" + std::string(key) + "`"); }
std::string unknown_variant(std::string_view text, std::initializer_list<std::string_view> names) {
  return "unknown variant `" + std::string(text) + "`, expected " + names_text(names);
}
DeserializeError invalid_string(std::string_view text, std::string_view expected) {
  return custom("invalid type: string " + quoted(text) + ", expected " + std::string(expected));
}
// The length 3 in the text is fixed, so this fits only the coordinate lists of read_three_arrays.
DeserializeError short_list(std::size_t found) {
  return custom("invalid length " + std::to_string(found) + ", expected an array of length 3");
}

// Length of the Unicode white-space character that starts `s`, or 0.
std::size_t unicode_space(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  // The patterns below are the UTF-8 bytes of the white-space characters. Each test compares the
  // size before it reads a second or third byte, so a character truncated at the end of `s` counts
  // as no space.
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  // In UTF-8 these are U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and
  // the narrow no-break space U+202F.
  if (s.size() >= 3 && c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (s.size() >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t unicode_space_back(std::string_view s) {
  // A width counts only when the suffix of that width is exactly one white-space character. A lone
  // last byte 0x85 gives 0 at width 1, and at width 2 it counts only after 0xC2, so the tail of
  // some other character is not cut off.
  for (std::size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    if (unicode_space(s.substr(s.size() - w)) == w) return w;
  }
  return 0;
}

// The result is a view into the argument and lives no longer than its bytes. For text that is
// blank throughout it is empty but still points into the same bytes, which trimmed() needs for its
// pointer subtraction.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t w = unicode_space(s)) s.remove_prefix(w);
  while (std::size_t w = unicode_space_back(s)) s.remove_suffix(w);
  return s;
}

// Trims in place, so that a large array's text is not copied again.
std::string trimmed(std::string text) {
  const std::string_view kept = trim_unicode(text);
  const auto front = static_cast<std::size_t>(kept.data() - text.data());
  // The tail must go first, because front + kept.size() is an index into the untrimmed text. For "
  // 12 " front is 2 and two characters are kept: erasing from 4 leaves "  12", then erasing the
  // first 2 leaves "12".
  text.erase(front + kept.size());
  text.erase(0, front);
  return text;
}

// ---- Keys of an element -------------------------------------------------

struct Key {
  // Tells which member is filled: `value` for Attribute and Text, `element` for Element.
  enum class Kind : std::uint8_t { Attribute, Element, Text };
  Kind kind;
  std::string name;
  // For a text this views the Walk's own item, so it must not outlive that Walk or be read after
  // the item's text is moved away.
  std::string_view value;  // attribute value or text
  // The readers dereference this without a test for keys that are plain names. That holds because
  // attribute names start with "@" and texts are called "$text" or "$value", so a plain name comes
  // from a child element. A "$value" key may be either, so its reader must look at the kind.
  std::optional<hx::Element> element;
  std::size_t item = 0;  // position among the content items
};

// One piece of an element's content: a child element, a text it owns, or a text that still lies in
// the file's bytes.
struct Item {
  std::optional<hx::Element> element;
  std::string text;
  // Set when the item is presented or handed out by gather() or rest(), which keeps the walk from
  // presenting it a second time.
  bool taken = false;
  std::string_view borrowed;  // a text left in the file's bytes, see CutTexts
  // The pointer, not the length, decides which text counts, so `borrowed` must stay
  // default-constructed for ordinary items.
  std::string_view view() const { return borrowed.data() != nullptr ? borrowed : std::string_view(text); }
};

// Long array texts that were cut out of the document before it was parsed,
// by where their DataArray element's name stands in the parsed bytes; set
// while one document is read on this thread.
struct CutTexts {
  // Must be the document whose elements are looked up, since offsets from another parse would not
  // match `texts`.
  const hx::Document* document = nullptr;
  std::size_t shift = 0;  // bytes in front of the parsed ones
  // Sorted by offset, as the lookup is a binary search. The scan that fills it runs front to back,
  // which gives that order without a sort.
  std::vector<std::pair<std::size_t, std::string_view>> texts;

  std::optional<std::string_view> of(const hx::Element& e) const {
    if (texts.empty()) return std::nullopt;
    const auto at = document->name_offset(e);
    if (!at) return std::nullopt;
    // The parser's offsets count from after the skipped bytes while the recorded ones count from
    // the start of the buffer. With a shift of 3, a name the parser puts at 40 is looked up as 43.
    // Only an exact hit counts; the nearest later entry belongs to another element.
    const auto found = std::ranges::lower_bound(texts, *at + shift, {}, [](const auto& t) { return t.first; });
    if (found == texts.end() || found->first != *at + shift) return std::nullopt;
    return found->second;
  }
};
// Points at a local of the reading function, so it is valid only during that call. It spares the
// readers in between from passing the cuts along, and being per thread it lets several threads
// read different files at once.
thread_local const CutTexts* cut_texts = nullptr;

// The "@" keeps an attribute apart from a child element of the same name. Other prefixes are
// dropped, so `p:type` becomes `@type`, but names in the xml and xmlns groups stay whole:
// `xml:type` becomes `@xml:type` and cannot be taken for the `@type` field.
std::string attribute_key(const hx::Attribute& a) {
  const std::string_view name = a.name();
  if (name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:")) return "@" + std::string(name);
  return "@" + std::string(a.local_name());
}

// Presents the keys of one element in reading order: the attributes, then
// the content; children taken by a list are not presented again.
class Walk {
 public:
  // `keys` matters only when `has_value` is true: it then lists the names that are fields of their
  // own, and the other content goes to "$value". Callers without a value field may pass an
  // incomplete or empty list.
  Walk(hx::Element element, std::initializer_list<std::string_view> keys, bool has_value)
      : element_(element), keys_(keys.begin(), keys.end()), has_value_(has_value) {
    bool last_text = false;
    for (hx::Node n : element.children()) {
      if (n.is_element()) {
        items_.push_back({n.element(), {}, false, {}});
        last_text = false;
      } else if (last_text) {
        // Neighbouring text nodes are joined into one item. Presented separately they would arrive
        // as several keys of the same name for what is one run of text.
        items_.back().text += n.text();
      } else {
        items_.push_back({std::nullopt, std::string(n.text()), false, {}});
        last_text = true;
      }
    }
    // Blank texts are dropped only after the joining above, so blanks that belong to a longer text
    // survive while the indentation between child elements goes.
    std::erase_if(items_, [](const Item& i) { return !i.element && hx::is_xml_space(i.text); });
    // A text cut out stood in front of everything else the element holds.
    if (cut_texts != nullptr) {
      // This comes after the blank filter because that looks at `text`, which stays empty for a
      // borrowed item. It also has to happen here, before indices into the list are given out.
      if (auto text = cut_texts->of(element)) items_.insert(items_.begin(), Item{std::nullopt, {}, false, *text});
    }
  }

  bool nil() const { return element_.is_nil(); }

  // Calls `on_key` for every key; the first fault ends the walk.
  Fault each(const std::function<Fault(Key&)>& on_key) {
    for (hx::Attribute a : element_.attributes()) {
      // Attribute keys leave `item` at 0, which means nothing for them, so they must not be passed
      // to gather() or rest().
      Key key{Key::Kind::Attribute, attribute_key(a), a.value(), std::nullopt, 0};
      if (auto f = on_key(key)) return f;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].taken) continue;
      // Marked before the callback runs, because the callback may itself call gather() or rest()
      // on this walk and they pass over taken items.
      items_[i].taken = true;
      Key key;
      key.item = i;
      if (items_[i].element) {
        key.kind = Key::Kind::Element;
        key.element = items_[i].element;
        const std::string_view local = items_[i].element->local_name();
        const bool known = std::find(keys_.begin(), keys_.end(), local) != keys_.end();
        // With a value field, a child that is not listed is renamed. Under the root, `ImageData`
        // arrives as "$value" while `AppendedData` keeps its name. Without one, the child keeps
        // its local name and the caller decides what an unknown name means.
        key.name = has_value_ && !known ? "$value" : std::string(local);
      } else {
        key.kind = Key::Kind::Text;
        key.name = has_value_ ? "$value" : "$text";
        key.value = items_[i].view();
      }
      if (auto f = on_key(key)) return f;
    }
    return std::nullopt;
  }

  // The element at `from` and every later untaken child of the same local
  // name, at most `limit` of them; they are presented no more.
  std::vector<hx::Element> gather(const Key& first, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    // `first` must be an Element key presented by this same walk, as its element is dereferenced
    // and its index is used in this walk's items.
    std::vector<hx::Element> out{*first.element};
    const std::string_view name = first.element->local_name();
    for (std::size_t i = first.item + 1; i < items_.size() && out.size() < limit; ++i) {
      // Children of other names in between do not end the list. For Piece, CellData, Piece the
      // first Piece gathers both, and CellData is presented afterwards.
      if (items_[i].taken || !items_[i].element || items_[i].element->local_name() != name) continue;
      items_[i].taken = true;
      out.push_back(*items_[i].element);
    }
    return out;
  }

  // Every untaken content item from `first` on (the content list of $value).
  std::vector<Item*> rest(const Key& first) {
    // Hands out pointers, so that a caller can move the texts out instead of copying them. They
    // stay valid because the item list does not change size after construction.
    std::vector<Item*> out{&items_[first.item]};
    for (std::size_t i = first.item + 1; i < items_.size(); ++i) {
      if (items_[i].taken) continue;
      items_[i].taken = true;
      out.push_back(&items_[i]);
    }
    return out;
  }

 private:
  hx::Element element_;
  std::vector<std::string_view> keys_;
  bool has_value_;
  // Fixed in size and order once the constructor is done. Key indices, text views and the pointers
  // from rest() depend on that.
  std::vector<Item> items_;
};

// Field bookkeeping of one record.
template <std::size_t N>
struct Fields {
  // The position of a name here is the field number used by the readers' switches, so reordering
  // the names means renumbering the cases.
  std::array<std::string_view, N> keys;
  std::bitset<N> set;

  // The field's index for `key`, or N.
  std::size_t index(std::string_view key) const {
    // An unknown name makes find return the end, whose distance from the start is N. Readers
    // compare with N before they go on.
    return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  }
  // Marks the field as seen and fails on its second appearance. `i` must be below N, since the
  // bitset's subscript does no range check.
  Fault claim(std::size_t i) {
    if (set[i]) return duplicate(keys[i]);
    set[i] = true;
    return std::nullopt;
  }
  // The first required field still missing.
  Fault required(std::initializer_list<std::size_t> which) const {
    // The order of the list decides which field is named when several are missing.
    for (std::size_t i : which)
      if (!set[i]) return missing(keys[i]);
    return std::nullopt;
  }
};

// Joins a Read to the Fault style of the walk callbacks: a value is moved into the record, an
// error is handed back and `into` keeps what it had.
template <class T>
Fault store(Read<T> value, T& into) {
  if (!value) return std::move(value.error());
  into = std::move(*value);
  return std::nullopt;
}

// The same for the value readers, which report plain text; the text becomes a custom error here.
template <class T>
Fault store_text(std::expected<T, std::string> value, T& into) {
  if (!value) return custom(std::move(value.error()));
  into = std::move(*value);
  return std::nullopt;
}

// ---- Data arrays ---------------------------------------------------------

Read<DataArray> read_data_array(hx::Element e) {
  static constexpr std::array<std::string_view, 8> kKeys{"@type",    "@Name",     "@NumberOfComponents", "@format",
                                                        "@offset",  "@RangeMin", "@RangeMax",           "$value"};
  Fields<8> f{kKeys, {}};
  DataArray out;
  Walk walk(e, {"@type", "@Name", "@NumberOfComponents", "@format", "@offset", "@RangeMin", "@RangeMax", "$value"},
            true);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    // Unknown attributes are ignored. Unlisted child elements do not end up here, as the walk
    // presents them as "$value".
    if (i == 8) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    switch (i) {
      // An unknown type name is not an error: the matcher falls back to Float64. The format in
      // case 3, in contrast, must be one of the known names.
      case 0: out.scalar_type = xml_scalar_type_text_match(k.value); return std::nullopt;
      case 1: out.name = std::string(k.value); return std::nullopt;
      case 2: return store_text(unsigned_field_value(k.value), out.number_of_components);
      case 3: return store_text(data_array_format_text_match(k.value), out.format);
      case 4: {
        std::uint32_t v = 0;
        if (auto r = store_text(unsigned_field_value(k.value), v)) return r;
        out.offset = v;
        return std::nullopt;
      }
      case 5: return store_text(float_from_attribute_text(k.value), out.range_min);
      case 6: return store_text(float_from_attribute_text(k.value), out.range_max);
      default:
        // Takes the remaining content in one go. Left in the walk, a second text or child element
        // would arrive as another "$value" and fail as a duplicate.
        for (Item* item : walk.rest(k)) {
          // A child element leaves only an empty marker at its place in the list; its own content
          // is not read.
          if (item->element) out.data.push_back({DataArrayItem::Element{}});
          else if (item->borrowed.data() != nullptr)
            out.data.push_back({DataArrayItem::Text::borrowing(trim_unicode(item->borrowed))});
          else out.data.push_back({DataArrayItem::Text{trimmed(std::move(item->text))}});
        }
        return std::nullopt;
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  // Only the type and the format are required. The other fields keep the record's initial values
  // when absent.
  if (auto m = f.required({0, 3})) return std::unexpected(std::move(*m));
  return out;
}

Read<PDataArray> read_p_data_array(hx::Element e) {
  static constexpr std::array<std::string_view, 3> kKeys{"@type", "@Name", "@NumberOfComponents"};
  Fields<3> f{kKeys, {}};
  PDataArray out;
  // With no value field, texts arrive as "$text" and children under their own names. Neither is
  // among the three keys, so content is skipped without a fault.
  Walk walk(e, {"@type", "@Name", "@NumberOfComponents"}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    if (i == 3) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    // Of the three fields only the component count can fail; an unknown type name turns into
    // Float64 as for DataArray.
    if (i == 0) out.scalar_type = xml_scalar_type_text_match(k.value);
    if (i == 1) out.name = std::string(k.value);
    if (i == 2) return store_text(unsigned_field_value(k.value), out.number_of_components);
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  if (auto m = f.required({0})) return std::unexpected(std::move(*m));
  return out;
}

// Points and PPoints: exactly one array.
template <class Array, class ReadArray>
Read<Array> read_single_array(hx::Element e, std::string_view key, ReadArray read_array) {
  std::optional<Array> array;
  Walk walk(e, {key}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    if (k.name != key) return std::nullopt;
    // Elements are presented one at a time here, without gathering, so a second array is met by
    // this test instead of being collected.
    if (array) return duplicate(key);
    auto a = read_array(*k.element);
    if (!a) return std::move(a.error());
    array = std::move(*a);
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  // An element with no matching child, even if it holds other content, ends up here.
  if (!array) return std::unexpected(missing(key));
  return std::move(*array);
}

// Coordinates and PCoordinates: a list of exactly three.
template <class Array, class ReadArray>
Read<std::array<Array, 3>> read_three_arrays(hx::Element e, std::string_view key, ReadArray read_array) {
  std::optional<std::array<Array, 3>> arrays;
  Walk walk(e, {key}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    if (k.name != key) return std::nullopt;
    if (arrays) return duplicate(key);
    std::array<Array, 3> got{};
    // The limit leaves a fourth array in the walk. It is presented next, finds `arrays` already
    // set and fails as a duplicate field, not as a wrong length.
    const auto elements = walk.gather(k, 3);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Arrays are read before they are counted, so with two arrays of which one is faulty, the
      // fault inside the array is reported and not the length.
      auto a = read_array(elements[i]);
      if (!a) return std::move(a.error());
      got[i] = std::move(*a);
    }
    // The count is 1 or 2 here, because gathering includes the array that started it. With no
    // array at all the callback does not get this far and the field is reported missing below.
    if (elements.size() < 3) return short_list(elements.size());
    arrays = std::move(got);
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  if (!arrays) return std::unexpected(missing(key));
  return std::move(*arrays);
}

// Cells and Topo: DataArray children only, sorted by their names.
template <std::size_t N>
Read<std::array<DataArray, N>> read_named_arrays(hx::Element e, const std::array<std::string_view, N>& names,
                                                 std::string_view message) {
  // One slot per name, in the order of `names`, so the arrays may stand in any order in the file.
  std::array<std::optional<DataArray>, N> slots;
  Walk walk(e, {"DataArray"}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    // Stricter than the other records: an attribute, a text or another child element is an error
    // here instead of being skipped.
    if (k.name != "DataArray") return custom("unknown field `" + k.name + "`, expected `DataArray`");
    auto a = read_data_array(*k.element);
    if (!a) return std::move(a.error());
    const auto at = std::find(names.begin(), names.end(), a->name);
    if (at == names.end()) return custom(std::string(message));
    slots[static_cast<std::size_t>(at - names.begin())] = std::move(*a);
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  std::array<DataArray, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // A name that did not appear gives the same message as a name that is not expected.
    if (!slots[i]) return std::unexpected(custom(std::string(message)));
    out[i] = std::move(*slots[i]);
  }
  return out;
}

Read<Cells> read_cells(hx::Element e) {
  static constexpr std::array<std::string_view, 3> kNames{"connectivity", "offsets", "types"};
  auto a = read_named_arrays<3>(
      e, kNames, "Cells data arrays must contain three DataArrays named \"connectivity\", \"offsets\" and \"types\"");
  if (!a) return std::unexpected(std::move(a.error()));
  // The slots follow kNames, so the order of the names there has to match the order of the members
  // of Cells.
  return Cells{std::move((*a)[0]), std::move((*a)[1]), std::move((*a)[2])};
}

Read<Topo> read_topo(hx::Element e) {
  static constexpr std::array<std::string_view, 2> kNames{"connectivity", "offsets"};
  auto a = read_named_arrays<2>(e, kNames,
                                "Topo data arrays must contain two DataArrays named \"connectivity\" and \"offsets\"");
  if (!a) return std::unexpected(std::move(a.error()));
  return Topo{std::move((*a)[0]), std::move((*a)[1])};
}

// AttributeData and PAttributeData.
template <class Record, class ReadArray>
Read<Record> read_attribute_data(hx::Element e, std::string_view list_key, ReadArray read_array) {
  // The child list is the sixth key, index 5, after the five attributes. Its name is a parameter
  // because the parallel record calls its arrays differently.
  const std::array<std::string_view, 6> keys{"@Scalars", "@Vectors", "@Normals", "@Tensors", "@TCoords", list_key};
  Fields<6> f{keys, {}};
  Record out;
  // In the order of the first five keys, so that the key's index selects the string to fill.
  std::array<std::optional<std::string>*, 5> names{&out.scalars, &out.vectors, &out.normals, &out.tensors,
                                                   &out.tcoords};
  Walk walk(e, {"@Scalars", "@Vectors", "@Normals", "@Tensors", "@TCoords", list_key}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    if (i == 6) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    if (i < 5) {
      *names[i] = std::string(k.value);
      return std::nullopt;
    }
    // Gathers the arrays under a single claim, which is why many arrays are allowed while a
    // repeated attribute is a duplicate. Nothing is required, so an empty element gives an empty
    // record.
    for (hx::Element child : walk.gather(k)) {
      auto a = read_array(child);
      if (!a) return std::move(a.error());
      out.data_array.push_back(std::move(*a));
    }
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

Read<AttributeData> read_point_or_cell_data(hx::Element e) {
  return read_attribute_data<AttributeData>(e, "DataArray", read_data_array);
}
Read<PAttributeData> read_p_attribute_data(hx::Element e) {
  return read_attribute_data<PAttributeData>(e, "PDataArray", read_p_data_array);
}

// An optional child: nothing when it or its parent is marked nil.
template <class T, class ReadChild>
Fault read_optional(const Key& k, const Walk& parent, std::optional<T>& into, ReadChild read_child) {
  // The caller has already claimed the field, so a nil element still uses it up and a second
  // element of that name fails as a duplicate.
  if (k.element->is_nil() || parent.nil()) return std::nullopt;
  auto v = read_child(*k.element);
  if (!v) return std::move(v.error());
  into = std::move(*v);
  return std::nullopt;
}

// ---- Pieces --------------------------------------------------------------

Read<Piece> read_piece(hx::Element e) {
  // The order fixes the case numbers below and, for entries 1 to 6, the order of `counts`.
  static constexpr std::array<std::string_view, 16> kKeys{
      "@Extent",    "@NumberOfPoints", "@NumberOfVerts", "@NumberOfLines", "@NumberOfStrips", "@NumberOfPolys",
      "@NumberOfCells", "PointData",   "CellData",       "Points",         "Cells",           "Verts",
      "Lines",      "Strips",          "Polys",          "Coordinates"};
  Fields<16> f{kKeys, {}};
  Piece out;
  std::array<std::uint32_t*, 6> counts{&out.number_of_points, &out.number_of_verts, &out.number_of_lines,
                                       &out.number_of_strips, &out.number_of_polys, &out.number_of_cells};
  // The key list may be empty because the walk looks at it only for records with a value field.
  Walk walk(e, {}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    if (i == 16) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    switch (i) {
      case 0: {
        ExtentText extent{};
        if (auto r = store_text(parse_extent(k.value), extent)) return r;
        out.extent = extent;
        return std::nullopt;
      }
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      // Index 2, `@NumberOfVerts`, goes to counts[1]; the shift by one is there because `@Extent`
      // takes index 0.
      case 6: return store_text(unsigned_field_value(k.value), *counts[i - 1]);
      // Point and cell data are plain members, not optional ones, so they are read directly and a
      // nil mark on them is not looked at.
      case 7: return store(read_point_or_cell_data(*k.element), out.point_data);
      case 8: return store(read_point_or_cell_data(*k.element), out.cell_data);
      case 9:
        return read_optional(k, walk, out.points, [](hx::Element c) -> Read<Points> {
          auto a = read_single_array<DataArray>(c, "DataArray", read_data_array);
          if (!a) return std::unexpected(std::move(a.error()));
          return Points{std::move(*a)};
        });
      case 10: return read_optional(k, walk, out.cells, read_cells);
      case 11: return read_optional(k, walk, out.verts, read_topo);
      case 12: return read_optional(k, walk, out.lines, read_topo);
      case 13: return read_optional(k, walk, out.strips, read_topo);
      case 14: return read_optional(k, walk, out.polys, read_topo);
      default:
        return read_optional(k, walk, out.coordinates, [](hx::Element c) -> Read<Coordinates> {
          auto a = read_three_arrays<DataArray>(c, "DataArray", read_data_array);
          if (!a) return std::unexpected(std::move(a.error()));
          return Coordinates{std::move(*a)};
        });
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  // No field of a piece is required; what the element leaves out keeps its initial value.
  return out;
}

Read<PieceSource> read_piece_source(hx::Element e) {
  static constexpr std::array<std::string_view, 2> kKeys{"@Extent", "@Source"};
  Fields<2> f{kKeys, {}};
  PieceSource out;
  Walk walk(e, {}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    if (i == 2) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    if (i == 1) {
      out.source = std::string(k.value);
      return std::nullopt;
    }
    ExtentText extent{};
    if (auto r = store_text(parse_extent(k.value), extent)) return r;
    out.extent = extent;
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  // The source is required and the extent may be missing. Child elements and texts of the piece
  // are ignored.
  if (auto m = f.required({1})) return std::unexpected(std::move(*m));
  return out;
}

// Reads the piece in `k` and the later ones of its name, in file order. `walk` must be the one
// that presented `k`. The first faulty piece ends the reading.
template <class P, class ReadPiece>
Fault read_pieces(Walk& walk, const Key& k, std::vector<P>& into, ReadPiece read_one) {
  for (hx::Element child : walk.gather(k)) {
    auto p = read_one(child);
    if (!p) return std::move(p.error());
    into.push_back(std::move(*p));
  }
  return std::nullopt;
}

// ---- Data sets -----------------------------------------------------------

// The fields a data-set record may have; each record uses some of them.
enum Field : std::size_t { kGhost, kWhole, kOrigin, kSpacing, kPPointData, kPCellData, kPPoints, kPCoords, kPiece, kNone };

// A superset of the fields of the data-set records. Only the members named in the list given to
// read_data_set are filled, and the caller picks from those.
struct DataSetFields {
  std::uint32_t ghost_level = 0;
  ExtentText whole_extent{};
  std::array<float, 3> origin{}, spacing{};
  std::optional<PAttributeData> point_data, cell_data;
  std::optional<PPoints> points;
  std::optional<PCoordinates> coords;
  std::vector<Piece> pieces;
  std::vector<PieceSource> sources;
};

// The names stand in the order of the Field values. kNone has no entry, so it must not be passed.
constexpr std::string_view key_of(Field field) {
  constexpr std::array<std::string_view, 9> kKeys{"@GhostLevel", "@WholeExtent", "@Origin", "@Spacing", "PPointData",
                                                  "PCellData",   "PPoints",      "PCoordinates", "Piece"};
  return kKeys[field];
}

// Reads a data-set element that has the given fields, in their declared order.
Read<DataSetFields> read_data_set(hx::Element e, std::initializer_list<Field> fields, bool parallel) {
  DataSetFields out;
  std::bitset<9> set;
  Walk walk(e, {}, false);
  auto fault = walk.each([&](Key& k) -> Fault {
    Field field = kNone;
    for (Field candidate : fields)
      if (key_of(candidate) == k.name) field = candidate;
    // A key that exists in other data sets but is not in this list is ignored too, for example
    // `@GhostLevel` on an ImageData element.
    if (field == kNone) return std::nullopt;
    if (set[field]) return duplicate(k.name);
    set[field] = true;
    switch (field) {
      case kGhost: return store_text(unsigned_field_value(k.value), out.ghost_level);
      case kWhole: return store_text(parse_extent(k.value), out.whole_extent);
      case kOrigin: return store_text(parse_vector3(k.value), out.origin);
      case kSpacing: return store_text(parse_vector3(k.value), out.spacing);
      case kPPointData: return read_optional(k, walk, out.point_data, read_p_attribute_data);
      case kPCellData: return read_optional(k, walk, out.cell_data, read_p_attribute_data);
      // Required, so it does not go through read_optional: a nil element without an array fails
      // for the missing array.
      case kPPoints: {
        auto a = read_single_array<PDataArray>(*k.element, "PDataArray", read_p_data_array);
        if (!a) return std::move(a.error());
        out.points = PPoints{std::move(*a)};
        return std::nullopt;
      }
      case kPCoords: {
        auto a = read_three_arrays<PDataArray>(*k.element, "PDataArray", read_p_data_array);
        if (!a) return std::move(a.error());
        out.coords = PCoordinates{std::move(*a)};
        return std::nullopt;
      }
      case kPiece:
        // A parallel data set holds references to its pieces and a serial one holds the pieces
        // themselves, so the flag selects both the reader and the destination. One call takes the
        // whole list, which is why the repeated Piece elements do not trip the duplicate test
        // above.
        return parallel ? read_pieces(walk, k, out.sources, read_piece_source)
                        : read_pieces(walk, k, out.pieces, read_piece);
      case kNone: break;
    }
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  for (Field field : fields) {
    // Point and cell data are the only listed fields that may be absent. The callers rely on this
    // when they dereference `points` and `coords` without a test.
    if (field == kPPointData || field == kPCellData) continue;
    if (!set[field]) return std::unexpected(missing(key_of(field)));
  }
  return out;
}

// The index found here is cast to XmlDataSet::Element, so the order must be that of the
// enumerators.
constexpr std::array<std::string_view, 10> kDataSetNames{
    "ImageData",  "PolyData",  "RectilinearGrid",  "StructuredGrid",  "UnstructuredGrid",
    "PImageData", "PPolyData", "PRectilinearGrid", "PStructuredGrid", "PUnstructuredGrid"};

std::string unknown_data_set(std::string_view name) {
  return unknown_variant(name, {"ImageData", "PolyData", "RectilinearGrid", "StructuredGrid", "UnstructuredGrid",
                                "PImageData", "PPolyData", "PRectilinearGrid", "PStructuredGrid",
                                "PUnstructuredGrid"});
}

Read<XmlDataSet> read_xml_data_set(hx::Element e) {
  const auto at = std::find(kDataSetNames.begin(), kDataSetNames.end(), e.local_name());
  if (at == kDataSetNames.end()) return std::unexpected(custom(unknown_data_set(e.local_name())));
  using E = XmlDataSet::Element;
  const auto element = static_cast<E>(at - kDataSetNames.begin());
  XmlDataSet out{element, Unstructured{}};
  // Only gives the variable a starting state, since a Read needs a value or an error. The switch
  // replaces it for each of the ten names.
  Read<DataSetFields> f = std::unexpected(custom(""));
  // The lists say which fields a data set accepts and, point and cell data aside, requires. They
  // also set the order in which missing fields are reported.
  switch (element) {
    case E::ImageData: f = read_data_set(e, {kWhole, kOrigin, kSpacing, kPiece}, false); break;
    case E::RectilinearGrid:
    case E::StructuredGrid: f = read_data_set(e, {kWhole, kPiece}, false); break;
    case E::PolyData:
    case E::UnstructuredGrid: f = read_data_set(e, {kPiece}, false); break;
    case E::PImageData:
      f = read_data_set(e, {kGhost, kWhole, kOrigin, kSpacing, kPPointData, kPCellData, kPiece}, true);
      break;
    case E::PStructuredGrid:
      f = read_data_set(e, {kGhost, kWhole, kPPointData, kPCellData, kPPoints, kPiece}, true);
      break;
    case E::PRectilinearGrid:
      f = read_data_set(e, {kGhost, kWhole, kPPointData, kPCellData, kPCoords, kPiece}, true);
      break;
    case E::PPolyData:
    case E::PUnstructuredGrid: f = read_data_set(e, {kGhost, kPPointData, kPCellData, kPPoints, kPiece}, true); break;
  }
  if (!f) return std::unexpected(std::move(f.error()));
  DataSetFields& d = *f;
  // The dereferences of `points` and `coords` below hold only for data sets whose list above
  // contains kPPoints or kPCoords, so the two switches must be changed together.
  switch (element) {
    case E::ImageData: out.record = ImageData{d.whole_extent, d.origin, d.spacing, std::move(d.pieces)}; break;
    case E::RectilinearGrid:
    case E::StructuredGrid: out.record = Grid{d.whole_extent, std::move(d.pieces)}; break;
    case E::PolyData:
    case E::UnstructuredGrid: out.record = Unstructured{std::move(d.pieces)}; break;
    case E::PImageData:
      out.record = PImageData{d.ghost_level,           d.whole_extent,          d.origin, d.spacing,
                              std::move(d.point_data), std::move(d.cell_data), std::move(d.sources)};
      break;
    case E::PStructuredGrid:
      out.record = PStructuredGrid{d.ghost_level,          d.whole_extent,          std::move(d.point_data),
                                   std::move(d.cell_data), std::move(*d.points),    std::move(d.sources)};
      break;
    case E::PRectilinearGrid:
      out.record = PRectilinearGrid{d.ghost_level,          d.whole_extent,         std::move(d.point_data),
                                    std::move(d.cell_data), std::move(*d.coords),   std::move(d.sources)};
      break;
    case E::PPolyData:
    case E::PUnstructuredGrid:
      out.record = PUnstructured{d.ghost_level, std::move(d.point_data), std::move(d.cell_data), std::move(*d.points),
                                 std::move(d.sources)};
      break;
  }
  return out;
}

// ---- Appended data and the root ------------------------------------------

// Where the document was cut: the AppendedData block's own text.
struct Cut {
  std::optional<std::string_view> appended_text;
  bool has_tag = true;  // false when the text is known to hold no "<"
  bool borrow = false;  // the record may point into the file's bytes
};

// Blank text gives empty data. Otherwise the first character after the blanks must be the
// underscore that marks the start, and it is dropped: " _QUJD " gives "QUJD". The result views the
// argument.
Read<std::string_view> appended_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::string_view();
  if (trimmed.front() != '_') return std::unexpected(custom("Missing preceeding underscore"));
  return trimmed.substr(1);
}

Read<AppendedData> read_appended_data(hx::Element e, Cut& cut) {
  static constexpr std::array<std::string_view, 2> kKeys{"@encoding", "$value"};
  Fields<2> f{kKeys, {}};
  AppendedData out;
  Walk walk(e, {"@encoding", "$value"}, true);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    if (i == 2) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    if (i == 0) return store_text(appended_encoding_text_match(k.value), out.encoding);
    // Only text may stand in the block, so a child element is reported by the bytes of its full
    // name, prefix included.
    if (k.kind == Key::Kind::Element) {
      const std::string_view name = k.element->name();
      return DeserializeError(DeserializeError::UnexpectedStart{std::vector<std::uint8_t>(name.begin(), name.end())});
    }
    auto text = appended_text(k.value);
    if (!text) return std::move(text.error());
    // The text belongs to the walk, which ends with this function, so the record needs its own
    // copy. This path serves content that was left in the parsed document.
    out.own(std::string(*text));
    return std::nullopt;
  });
  if (fault) return std::unexpected(std::move(*fault));
  // The block that was cut off: its text stands for the element's content.
  if (cut.appended_text) {
    // Taking the text out of the cut makes sure it is used once.
    const std::string_view raw = *std::exchange(cut.appended_text, std::nullopt);
    const std::size_t lt = cut.has_tag ? raw.find('<') : std::string_view::npos;
    // Without a "<" the position is npos and the whole text is taken; otherwise only what stands
    // before the first one.
    const std::string_view text = raw.substr(0, lt);
    // Blank text claims nothing, so a block holding just blanks is reported below as missing its
    // value.
    if (!hx::is_xml_space(text)) {
      if (auto d = f.claim(1)) return std::unexpected(std::move(*d));
      auto data = appended_text(text);
      if (!data) return std::unexpected(std::move(data.error()));
      if (cut.borrow) {
        // The data then views the file's bytes, which have to outlive the record. The owned copy
        // is cleared because it no longer backs the data.
        out.data = *data;
        out.owned.reset();
      } else {
        out.own(std::string(*data));
      }
    }
    if (lt != std::string_view::npos) {
      // Text followed by markup means a second piece of content, hence a duplicate. If only blanks
      // came first, the markup itself is the unexpected start.
      if (f.set[1]) return std::unexpected(duplicate("$value"));
      std::string_view name = raw.substr(lt + 1);
      // Keeps the bytes up to the first blank, slash or ">". For "<x a>" this is "x"; if no such
      // byte follows, the rest of the text is the name.
      name = name.substr(0, std::min(name.size(), name.find_first_of(" \t\r\n/>")));
      return std::unexpected(
          DeserializeError(DeserializeError::UnexpectedStart{std::vector<std::uint8_t>(name.begin(), name.end())}));
    }
  }
  if (auto m = f.required({0, 1})) return std::unexpected(std::move(*m));
  return out;
}

Read<VTKFile> read_root(hx::Element e, Cut& cut) {
  static constexpr std::array<std::string_view, 7> kKeys{"@type",       "@version", "@byte_order", "@header_type",
                                                        "@compressor", "$value",   "AppendedData"};
  Fields<7> f{kKeys, {}};
  VTKFile out;
  // Data sets reach the reader as "$value", whatever their name, because only AppendedData is
  // listed as a child of its own.
  Walk walk(e, {"@type", "@version", "@byte_order", "@header_type", "@compressor", "$value", "AppendedData"}, true);
  auto fault = walk.each([&](Key& k) -> Fault {
    const std::size_t i = f.index(k.name);
    if (i == 7) return std::nullopt;
    if (auto d = f.claim(i)) return d;
    switch (i) {
      case 0: out.data_set_type = data_set_type_text_match(k.value); return std::nullopt;
      case 1: return store_text(parse_version_text(k.value), out.version);
      case 2: return store_text(byte_order_text_match(k.value), out.byte_order);
      case 3: out.header_type = xml_scalar_type_text_match(k.value); return std::nullopt;
      case 4: out.compressor = compressor_text_match(k.value); return std::nullopt;
      case 5:
        // Text directly under the root stands where a data set is expected, so it is reported as
        // an unknown data set called "$text".
        if (k.kind == Key::Kind::Text) return custom(unknown_data_set("$text"));
        return store(read_xml_data_set(*k.element), out.data_set);
      // The cut text is consumed in here, not at the root, since the encoding attribute and the
      // content belong to one record.
      default: return read_optional(k, walk, out.appended_data, [&](hx::Element c) {
          return read_appended_data(c, cut);
        });
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  // Type, version, byte order and a data set must be there. Header type, compressor and appended
  // data may be absent.
  if (auto m = f.required({0, 1, 2, 5})) return std::unexpected(std::move(*m));
  return out;
}

DeserializeError from_layer(const oxa::helper::Report& report) {
  // Input that ends too early keeps its own error kind; the other parser errors become InvalidXml
  // with the parser's message.
  if (const auto* e = report.cause_as<hx::XmlError>(); e && e->kind == hx::XmlError::Kind::UnexpectedEof)
    return DeserializeError(DeserializeError::UnexpectedEof{});
  return DeserializeError(DeserializeError::InvalidXml{XmlReaderError(report.cause_message(), 0)});
}

bool name_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }

// The '>' that closes a tag whose attributes start at `from`, stepping over
// quoted values; s.size() when there is none.
std::size_t tag_close(std::string_view s, std::size_t from) {
  // Holds the quote that is open, or 0. Only the same character closes it, so in `a="it's > 1">`
  // neither the apostrophe nor the first ">" ends anything.
  char quote = 0;
  for (; from < s.size(); ++from) {
    const char c = s[from];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  return from;
}

// The AppendedData block: the end of its start tag and the start of its end
// tag, and whether nothing in between starts a tag.
struct AppendedBlock {
  // Offsets into the searched bytes. The element's own text is the range from `first` up to but
  // not including `second`, which may be empty.
  std::size_t first = 0, second = 0;
  bool clean = false;
};

// Nothing when the document has no such block.
std::optional<AppendedBlock> find_appended_block(std::string_view s) {
  constexpr std::string_view kOpen = "<AppendedData";
  std::size_t at = 0;
  while ((at = s.find(kOpen, at)) != std::string_view::npos) {
    // A longer name that merely begins the same, such as `<AppendedDataX`, is passed over.
    if (at + kOpen.size() < s.size() && name_end(s[at + kOpen.size()])) break;
    at += kOpen.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t i = tag_close(s, at + kOpen.size());
  // An unfinished start tag or an empty-element tag has no text to cut, so the document goes to
  // the parser as it is.
  if (i >= s.size() || s[i - 1] == '/') return std::nullopt;
  const std::size_t content = i + 1;
  // Mostly the first "<" after the content closes the block.
  const std::size_t lt = s.find('<', content);
  // The first "<" already belongs to the end tag, so the text is known to hold no other, and the
  // later search for one can be left out.
  if (lt != std::string_view::npos && s.substr(lt).starts_with("</AppendedData")) return AppendedBlock{content, lt, true};
  const std::size_t close = s.find("</AppendedData", content);
  if (close == std::string_view::npos) return std::nullopt;
  // Some other markup stands before the end tag. The flag makes read_appended_data look for it and
  // report it.
  return AppendedBlock{content, close, false};
}

}  // namespace

// ---- Value readers -------------------------------------------------------

DataSetType data_set_type_text_match(std::string_view text) noexcept {
  constexpr std::array<std::pair<std::string_view, DataSetType>, 9> kTypes{{
      {"ImageData", DataSetType::ImageData},
      {"PolyData", DataSetType::PolyData},
      {"RectilinearGrid", DataSetType::RectilinearGrid},
      {"StructuredGrid", DataSetType::StructuredGrid},
      {"PImageData", DataSetType::PImageData},
      {"PPolyData", DataSetType::PPolyData},
      {"PRectilinearGrid", DataSetType::PRectilinearGrid},
      {"PStructuredGrid", DataSetType::PStructuredGrid},
      {"PUnstructuredGrid", DataSetType::PUnstructuredGrid},
  }};
  for (const auto& [name, type] : kTypes)
    if (name == text) return type;
  // Reached by "UnstructuredGrid", which is not in the table, and by unknown names alike.
  return DataSetType::UnstructuredGrid;
}

// Unlike the type and compressor names, an unknown byte order is an error, as there is no fallback
// value.
std::expected<model::ByteOrder, std::string> byte_order_text_match(std::string_view text) {
  if (text == "BigEndian") return model::ByteOrder::BigEndian;
  if (text == "LittleEndian") return model::ByteOrder::LittleEndian;
  return std::unexpected(unknown_variant(text, {"BigEndian", "LittleEndian"}));
}

XmlScalarType xml_scalar_type_text_match(std::string_view text) noexcept {
  // The index is cast to the enum, so this order must match the enumerators. "Float64" is left out
  // because it is the fallback.
  constexpr std::array<std::string_view, 9> kNames{"Int8",  "UInt8", "Int16",  "UInt16", "Int32",
                                                   "UInt32", "Int64", "UInt64", "Float32"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<XmlScalarType>(i);
  return XmlScalarType::Float64;
}

model::Compressor compressor_text_match(std::string_view text) noexcept {
  if (text == "vtkLZ4DataCompressor") return model::Compressor::LZ4;
  if (text == "vtkZLibDataCompressor") return model::Compressor::ZLib;
  if (text == "vtkLZMADataCompressor") return model::Compressor::LZMA;
  // An unknown compressor name is treated like no compression and raises no error here.
  return model::Compressor::None;
}

std::expected<DataArrayFormat, std::string> data_array_format_text_match(std::string_view text) {
  if (text == "appended") return DataArrayFormat::Appended;
  if (text == "binary") return DataArrayFormat::Binary;
  if (text == "ascii") return DataArrayFormat::Ascii;
  return std::unexpected(unknown_variant(text, {"appended", "binary", "ascii"}));
}

std::expected<AppendedEncoding, std::string> appended_encoding_text_match(std::string_view text) {
  if (text == "base64") return AppendedEncoding::Base64;
  return std::unexpected(unknown_variant(text, {"base64"}));
}

namespace {

// Reads a decimal integer the way the file's numbers are written: an
// optional sign, then digits only. The text names why it failed.
template <class T>
std::expected<T, std::string> decimal(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  // A minus sign is taken off for signed types only. For an unsigned type it stays and fails the
  // digit test, so "-1" is an invalid digit and not a number too small.
  if (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected("invalid digit found in string");
  // Tested before the conversion because from_chars stops at the first character it cannot use and
  // would accept the 12 in "12x".
  for (char c : s)
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  // from_chars does not accept a leading plus, so that is left out. The minus goes back in before
  // the conversion, which lets the lowest value, -2147483648 for 32 bits, be read without
  // overflow.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  if (ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected("invalid digit found in string");
  return value;
}

}  // namespace

std::expected<model::VtkVersion, std::string> parse_version_text(std::string_view text) {
  const std::size_t dot = text.find('.');
  // The major number is parsed before the dot is looked for, so "x" is reported as a bad number
  // and "1" as a missing minor version.
  auto major = decimal<std::uint32_t>(text.substr(0, dot));
  if (!major) return std::unexpected("failed to parse version: " + major.error());
  if (dot == std::string_view::npos) return std::unexpected("need a major and minor version numbers");
  std::string_view rest = text.substr(dot + 1);
  // Stops at a second dot, so "1.0.3" gives major 1 and minor 0.
  auto minor = decimal<std::uint32_t>(rest.substr(0, rest.find('.')));
  if (!minor) return std::unexpected("failed to parse version: " + minor.error());
  return model::VtkVersion::xml(*major, *minor);
}

std::expected<ExtentText, std::string> parse_extent(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  ExtentText out{};
  std::size_t i = 0;
  for (std::size_t n = 0; n < 6; ++n) {
    while (i < text.size() && blank(text[i])) ++i;
    // `n` is the count of integers read so far, so "0 10 0 5" fails with an invalid length of 4.
    if (i >= text.size())
      return std::unexpected("invalid length " + std::to_string(n) +
                             ", expected a space separated sequence of 6 integers");
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    auto v = decimal<std::int32_t>(text.substr(start, i - start));
    if (!v) return std::unexpected("failed to parse integer: " + v.error());
    out[n] = *v;
  }
  return out;
}

// XML blanks around the number are allowed. The message quotes the text as given, blanks included,
// and replaces the parser's more exact reason.
std::expected<std::uint32_t, std::string> unsigned_field_value(std::string_view text) {
  auto v = decimal<std::uint32_t>(hx::trim_xml_space(text));
  if (!v) return std::unexpected("invalid type: string " + quoted(text) + ", expected u32");
  return *v;
}

std::expected<std::array<float, 3>, std::string> parse_vector3(std::string_view text) {
  auto v = hx::parse_three_floats(text);
  if (!v) return std::unexpected(v.error().cause_message());
  return *v;
}

std::expected<std::optional<double>, std::string> float_from_attribute_text(std::string_view text) {
  // An empty attribute means that no value is given, which is different from text that is no
  // number.
  if (text.empty()) return std::optional<double>{};
  auto v = hx::parse_double(text);
  if (!v) return std::unexpected("invalid float literal");
  return std::optional<double>(*v);
}

std::size_t xml_scalar_type_size(XmlScalarType type) noexcept {
  switch (type) {
    case XmlScalarType::Int8:
    case XmlScalarType::UInt8: return 1;
    case XmlScalarType::Int16:
    case XmlScalarType::UInt16: return 2;
    case XmlScalarType::Int32:
    case XmlScalarType::UInt32:
    case XmlScalarType::Float32: return 4;
    case XmlScalarType::Int64:
    case XmlScalarType::UInt64:
    case XmlScalarType::Float64: return 8;
  }
  // Reached only by a value that none of the cases names.
  return 8;
}

namespace {

// Characters of array texts that mean nothing to XML: the Base64 alphabet
// with its padding, numbers, and blanks other than carriage returns.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[std::size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = true;
  // With the letters above, numbers such as "1.5e-3" are covered too. Characters that XML would
  // change stay out: "&" starts a reference, and a carriage return is turned into a line feed by
  // the parser, so the raw bytes would differ from the parsed text.
  for (char c : {'+', '/', '=', '-', '.', ' ', '\t', '\n'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool plain_text(std::string_view text) {
  bool plain = true;
  // Runs to the end without leaving early, so the cost depends on the length alone. Empty text
  // counts as plain.
  for (const char c : text) plain &= kPlainText[static_cast<unsigned char>(c)];
  return plain;
}

// Copies `s` into `head` leaving out the long texts that open DataArray
// elements, which the XML parser then need not copy and scan; `cuts` gets
// each text by where its element's name stands in `head`. Only texts that
// XML reads as they are written are cut, and only where what follows is an
// element or an end tag; a document the scan cannot follow (a DOCTYPE, an
// unclosed construct) is copied whole.
void cut_array_texts(std::string_view s, std::string& head, CutTexts& cuts) {
  // Shorter texts stay in the parsed document, where they are read like other content.
  constexpr std::size_t kLongText = 4096;
  const std::size_t head_start = head.size();
  // Bytes before `copied` are already in `head` or were cut on purpose; `pos` is where the search
  // goes on. It runs ahead of `copied` while tags are passed that need no cut.
  std::size_t copied = 0, pos = 0;
  // Puts `head` back to the size it came with and forgets the cuts. The caller sees that there are
  // none and falls back to the original bytes.
  auto give_up = [&] {
    head.resize(head_start);
    cuts.texts.clear();
    copied = 0;
  };
  while (true) {
    const std::size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = s.substr(lt);
    auto skip_to = [&](std::string_view end, std::size_t from) {
      const std::size_t e = s.find(end, from);
      if (e == std::string_view::npos) return false;
      pos = e + end.size();
      return true;
    };
    // Comments, CDATA sections and processing instructions are stepped over whole, because what
    // looks like a DataArray tag inside them is no element.
    if (rest.starts_with("<!--")) {
      if (!skip_to("-->", lt + 4)) return give_up();
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_to("]]>", lt + 9)) return give_up();
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skip_to("?>", lt + 2)) return give_up();
      continue;
    }
    // Has to come after the comment and CDATA tests, which begin with the same two characters.
    // What is left is a declaration such as a DOCTYPE.
    if (rest.starts_with("<!")) return give_up();
    if (rest.starts_with("</")) {
      if (!skip_to(">", lt + 2)) return give_up();
      continue;
    }
    std::size_t i = lt + 1;
    while (i < s.size() && !name_end(s[i])) ++i;
    const std::string_view name = s.substr(lt + 1, i - lt - 1);
    i = tag_close(s, i);
    if (i >= s.size()) return give_up();
    pos = i + 1;
    // The name is compared with its prefix, so a prefixed DataArray is left to the parser. An
    // empty-element tag has no text.
    if (name != "DataArray" || s[i - 1] == '/') continue;
    const std::size_t content = i + 1;
    const std::size_t next = s.find('<', content);
    // After a comment, a CDATA section or a processing instruction the text could go on. Cutting
    // the first part would split what the walk joins into one item.
    if (next == std::string_view::npos || next + 1 >= s.size() || s[next + 1] == '!' || s[next + 1] == '?') continue;
    const std::string_view text = s.substr(content, next - content);
    // A blank text stays because the walk drops those, whereas a cut text is inserted without that
    // test.
    if (text.size() < kLongText || !plain_text(text) || trim_unicode(text).empty()) continue;
    // The place the name will have in `head` once the pending bytes are appended, so it must be
    // worked out before the append. With 300 bytes in `head`, `copied` at 9000 and the tag at
    // 9050, the name will stand at 351.
    cuts.texts.emplace_back(head.size() + (lt + 1 - copied), text);
    // Copies up to the end of the start tag. Copying resumes at the next "<", so in `head` the
    // element simply begins with what followed its text.
    head.append(s.substr(copied, content - copied));
    copied = next;
    pos = next;
  }
  head.append(s.substr(copied));
}

std::expected<VTKFile, DeserializeError> read_record(std::span<const std::uint8_t> bytes, bool borrow) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Cut cut;
  cut.borrow = borrow;
  std::string head;
  std::string_view document = all;
  const auto block = find_appended_block(all);
  // Ends right after the start tag of the appended block, so the array scan does not run over the
  // appended data.
  const std::string_view front = block ? all.substr(0, block->first) : all;
  CutTexts cuts;
  if (borrow) {
    // Reserves at most 1 MiB, because the cuts can make `head` far smaller than the file.
    head.reserve(std::min<std::size_t>(all.size(), std::size_t{1} << 20));
    cut_array_texts(front, head, cuts);
    if (cuts.texts.empty()) head.clear();
  }
  // A copy is built only when something was cut; otherwise the parser reads the file's bytes
  // directly.
  if (!cuts.texts.empty() || block) {
    if (cuts.texts.empty()) head.append(front);
    if (block) {
      // Continues with the end tag, so the parser sees an AppendedData element without content.
      // Its text travels in `cut` instead.
      head.append(all.substr(block->second));
      cut.appended_text = all.substr(block->first, block->second - block->first);
      cut.has_tag = !block->clean;
    }
    document = head;
  }
  auto parsed = hx::Document::parse(document);
  // Runs the parser again on the full array texts if it failed or the file is not XML 1.0. The
  // cuts are cleared first, or the walk would add texts that are now in the document a second
  // time. The appended text stays cut.
  if (!cuts.texts.empty() && (!parsed || parsed->version() != hx::XmlVersion::V1_0)) {
    // Read as written, so that a fault is reported where it lies.
    cuts.texts.clear();
    std::string whole(front);
    if (block) whole.append(all.substr(block->second));
    head = std::move(whole);
    // `document` views `head`, so it has to be set again after `head` was replaced.
    document = head;
    parsed = hx::Document::parse(document);
  }
  if (!parsed) return std::unexpected(from_layer(parsed.error()));
  // Set after the last parse, since the offsets are looked up in this very document.
  cuts.document = &*parsed;
  // A UTF-8 byte order mark takes three bytes, which the recorded positions include and the
  // parser's offsets do not.
  cuts.shift = document.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  cut_texts = &cuts;
  struct Reset {
    // Clears the pointer on each way out of the function, so that this thread does not keep the
    // address of a local. Being declared last, it runs before `cuts` and the document are
    // destroyed.
    ~Reset() { cut_texts = nullptr; }
  } reset;
  for (hx::Node top : parsed->top_level()) {
    // The first element is the root, and what follows it is not looked at here. Its name is not
    // compared either.
    if (top.is_element()) return read_root(top.element(), cut);
    if (!hx::is_xml_space(top.text())) return std::unexpected(invalid_string(top.text(), "struct VTKFile"));
  }
  // The parser accepted the input but it holds no element, which counts as input that ended too
  // early.
  return std::unexpected(DeserializeError(DeserializeError::UnexpectedEof{}));
}

}  // namespace

// Array and appended texts are copied into the record, so `bytes` may go away after the call.
std::expected<VTKFile, DeserializeError> read_vtk_file_record(std::span<const std::uint8_t> bytes) {
  return read_record(bytes, false);
}

// Long array texts and the appended data may stay views into `bytes`, so the caller must keep
// those bytes alive and unchanged as long as the record is used.
std::expected<VTKFile, DeserializeError> read_vtk_file_record_borrowing(std::span<const std::uint8_t> bytes) {
  return read_record(bytes, true);
}

}  // namespace vav_id::xml
