#pragma once
// The project's one XML layer: a document parsed whole into a tree that is
// read through small views.
//
// Safety: document type declarations are passed over and never interpreted.
// No entity other than the five predefined ones and character references is
// ever expanded, and nothing outside the given bytes is ever opened; a
// reference to any other entity is an error. So a crafted document can
// neither grow in memory nor reach a file.
//
// Names are kept as written; `local_name` drops the prefix (the part up to the
// first ":"), and `namespace_uri` resolves a prefix through the xmlns
// declarations in scope when a caller needs it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oxa/helper/report.hpp"

namespace pugi {
struct xml_node_struct;
struct xml_attribute_struct;
class xml_document;
}  // namespace pugi

namespace oxa::helper::xml {

inline constexpr std::string_view kXmlSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";

// A document that could not be read.
struct XmlError {
  enum class Kind : std::uint8_t {
    Syntax,            // "syntax error: <detail>"
    Attribute,         // "error while parsing attribute: <detail>"
    UnclosedStartTag,  // detail: the innermost open element's name
    EndTagMismatch,    // detail: expected name, other: found name
    UnmatchedEndTag,   // detail: the end tag's name
    UnknownVersion,    // the XML declaration names another version
    UnexpectedEof,     // the document holds no element
    Entity,            // an entity reference that is not expanded, or a malformed one
    Encoding,          // bytes that are not UTF-8
    Io,                // the byte stream failed
    FloatCount,        // a three-float value with <detail> words
    FloatLiteral,      // a word of a three-float value that is no float
    Budget,            // "document too large: <detail>"
  };
  Kind kind{Kind::Syntax};
  std::string detail;
  std::string other;
};
std::string display(const XmlError& e);

enum class XmlVersion : std::uint8_t { V1_0, V1_1 };

// What parsing one document may take: its nodes (elements, attributes, runs
// of text, counted from the text before anything is built) and the bytes of
// its copy and its tree.
struct Budget {
  std::uint64_t nodes = UINT64_MAX;
  std::uint64_t bytes = UINT64_MAX;
};

class Element;

// An attribute: its name as written and its value with references replaced.
class Attribute {
 public:
  std::string_view name() const;
  std::string_view local_name() const;
  std::string_view prefix() const;
  std::string_view value() const;

 private:
  friend class Element;
  friend class AttributeRange;
  explicit Attribute(pugi::xml_attribute_struct* a) : a_(a) {}
  pugi::xml_attribute_struct* a_;
};

// A child of an element: an element, or a run of text (character data or
// a CDATA section). Comments and processing instructions are never seen;
// text of white space only between elements is never seen either.
class Node {
 public:
  bool is_element() const;
  bool is_text() const;
  // The element behind an element node.
  Element element() const;
  // The characters of a text node.
  std::string_view text() const;

 private:
  friend class Element;
  friend class NodeRange;
  friend class Document;
  explicit Node(pugi::xml_node_struct* n) : n_(n) {}
  pugi::xml_node_struct* n_;
};

class AttributeRange {
 public:
  class iterator {
   public:
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;
    Attribute operator*() const { return Attribute(a_); }
    iterator& operator++();
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator&) const = default;

   private:
    friend class AttributeRange;
    explicit iterator(pugi::xml_attribute_struct* a) : a_(a) {}
    pugi::xml_attribute_struct* a_{};
  };
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  friend class Element;
  explicit AttributeRange(pugi::xml_attribute_struct* first) : first_(first) {}
  pugi::xml_attribute_struct* first_;
};

class NodeRange {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    Node operator*() const { return Node(n_); }
    iterator& operator++();
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator&) const = default;

   private:
    friend class NodeRange;
    explicit iterator(pugi::xml_node_struct* n) : n_(n) {}
    pugi::xml_node_struct* n_{};
  };
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  friend class Element;
  friend class Document;
  explicit NodeRange(pugi::xml_node_struct* first);
  pugi::xml_node_struct* first_;
};

class Element {
 public:
  std::string_view name() const;
  std::string_view local_name() const;
  std::string_view prefix() const;

  AttributeRange attributes() const;
  // The attribute with exactly this name, if any.
  std::optional<Attribute> attribute(std::string_view name) const;
  NodeRange children() const;
  // The first child element, if any.
  std::optional<Element> first_child_element() const;
  // The text of the element when it holds text only: its text and CDATA
  // sections joined, the empty text for an empty element; nullopt when it
  // holds a child element.
  std::optional<std::string> text() const;

  // The namespace that `prefix` stands for here (the empty prefix: the
  // default namespace); nullopt when no declaration is in scope.
  std::optional<std::string_view> namespace_uri(std::string_view prefix) const;
  // True when the element carries the XML Schema instance attribute `nil`
  // with the value "true" or "1".
  bool is_nil() const;

  bool operator==(const Element& o) const { return n_ == o.n_; }

 private:
  friend class Node;
  friend class Document;
  explicit Element(pugi::xml_node_struct* n) : n_(n) {}
  pugi::xml_node_struct* n_;
};

class Document {
 public:
  // Parses a whole document. The XML declaration, when present, must name
  // version 1.0 or 1.1; 1.1 adds its own line-end normalisation.
  // A document beyond `budget` is refused (`XmlError::Kind::Budget`).
  static Result<Document> parse(std::string_view bytes, const Budget& budget = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  XmlVersion version() const { return version_; }
  // The text in front of the root element (other than white space) and the
  // root element; nothing behind the root is kept.
  NodeRange top_level() const;
  // The first element of the document.
  std::optional<Element> root() const;
  // Where the element's name starts in the parsed bytes (after a byte order
  // mark, and after the line-end normalisation of XML 1.1).
  std::optional<std::size_t> name_offset(const Element& element) const;

 private:
  Document();
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_size_ = 0;
  std::unique_ptr<pugi::xml_document> doc_;
  XmlVersion version_{XmlVersion::V1_0};
};

// Reads a whole stream; a failing stream gives the I/O error.
Result<std::string> read_all(std::istream& in);

// Drops XML white space (space, tab, carriage return, line feed) at both ends.
std::string_view trim_xml_space(std::string_view s);
// True when the text is XML white space only.
bool is_xml_space(std::string_view s);
// The part of a qualified name after the first ":".
std::string_view local_part(std::string_view qualified_name);

// Decimal floats as these documents write them, already trimmed: an optional
// sign, digits with an optional point (at least one digit), an optional
// exponent; or inf, infinity, nan in any letter case. Values beyond the
// range become the nearest value (infinity, or zero with its sign).
std::optional<double> parse_double(std::string_view text);
std::optional<float> parse_float(std::string_view text);

// Three 32-bit floats separated by white space (any Unicode white space);
// words after the third are not looked at.
Result<std::array<float, 3>> parse_three_floats(std::string_view text);

}  // namespace oxa::helper::xml
