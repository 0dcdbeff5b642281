/*
 * Turns XML bytes into a pugixml tree and reads it through views that hold bare node pointers.
 * Document::parse checks encoding and budget, reads the declared version, copies the text into a
 * buffer owned by the Document and lets pugixml parse it in place; finish_tree then decodes
 * references inside that buffer. Names and values therefore point into the buffer, and views are
 * usable only while their Document lives. When pugixml refuses the text, scan_structure walks it
 * again to name the tag at fault or to find the root's end. The float and stream helpers need no
 * Document.
 */
#include "oxa/helper/xml/xml.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "oxa/helper/text.hpp"

namespace oxa::helper::xml {

std::string display(const XmlError& e) {
  using K = XmlError::Kind;
  switch (e.kind) {
    case K::Syntax: return "syntax error: " + e.detail;
    case K::Attribute: return "error while parsing attribute: " + e.detail;
    case K::UnclosedStartTag:
      return "ill-formed document: start tag not closed: `</" + e.detail +
             ">` not found before end of input";
    case K::EndTagMismatch:
      return "ill-formed document: expected `</" + e.detail + ">`, but `</" + e.other +
             ">` was found";
    case K::UnmatchedEndTag:
      return "ill-formed document: close tag `</" + e.detail + ">` does not match any open tag";
    case K::UnknownVersion:
      return "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected";
    case K::UnexpectedEof: return "unexpected end of input: the document holds no element";
    case K::Entity: return e.detail;
    case K::Encoding: return "invalid UTF-8 at byte " + e.detail;
    case K::Io: return "I/O error: " + e.detail;
    // The detail is the number of words found before the text ran out, so "1 2" reports length 2.
    case K::FloatCount:
      return "invalid length " + e.detail + ", expected a space separated sequence of 3 floats";
    case K::FloatLiteral: return "failed to parse float: invalid float literal";
    case K::Budget: return "document too large: " + e.detail;
  }
  // Reached only by a kind outside the enumerators; it gives every path a return value.
  return "XML error";
}

// The result is a view into the caller's text and lives no longer than it. Text of white space
// only gives an empty view, which is_xml_space relies on.
std::string_view trim_xml_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_xml_space(std::string_view s) { return trim_xml_space(s).empty(); }

std::string_view local_part(std::string_view qualified_name) {
  // Only the first colon splits, so "a:b:c" gives "b:c"; a name without a colon comes back whole.
  auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

namespace {

// Counterpart of local_part: "a:b" gives "a". A name without a colon gives the empty view, which
// callers take as having no prefix.
std::string_view prefix_part(std::string_view qualified_name) {
  auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qualified_name.substr(0, colon);
}

Report xml_error(XmlError::Kind kind, std::string detail = {}, std::string other = {}) {
  return Report::from(XmlError{kind, std::move(detail), std::move(other)});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the version of an XML declaration at the start of the text.
Result<XmlVersion> declared_version(std::string_view s) {
  // The space after "<?xml" is required so that another processing instruction, such as
  // "<?xml-stylesheet", is not taken for the declaration. A text without a declaration counts as
  // version 1.0.
  if (s.size() < 6 || s.substr(0, 5) != "<?xml" || !is_space(s[5])) return XmlVersion::V1_0;
  auto end = s.find("?>");
  if (end == std::string_view::npos)
    return std::unexpected(xml_error(XmlError::Kind::Syntax,
                                     "XML declaration not closed: `?>` not found before end of input"));
  std::string_view decl = s.substr(5, end - 5);
  std::size_t i = 0;
  while (i < decl.size() && is_space(decl[i])) ++i;
  auto bad = [] {
    return std::unexpected(xml_error(XmlError::Kind::Syntax, "XML declaration without a version"));
  };
  // Here i is at most decl.size(), so substr cannot throw; a declaration of white space only gives
  // an empty piece and ends as an error.
  if (decl.substr(i, 7) != "version") return bad();
  i += 7;
  while (i < decl.size() && is_space(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return bad();
  ++i;
  while (i < decl.size() && is_space(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return bad();
  char quote = decl[i++];
  // The version must close with the same quote character that opened it; the other kind would be
  // part of the value.
  auto close = decl.find(quote, i);
  if (close == std::string_view::npos) return bad();
  std::string_view version = decl.substr(i, close - i);
  if (version == "1.0") return XmlVersion::V1_0;
  if (version == "1.1") return XmlVersion::V1_1;
  return std::unexpected(xml_error(XmlError::Kind::UnknownVersion));
}

// XML 1.1 also ends lines with NEL and LINE SEPARATOR; pugixml handles the
// carriage returns afterwards.
std::string normalise_1_1(std::string_view s) {
  std::string out;
  // Each replacement is shorter than what it replaces, so the result never exceeds the input. The
  // byte budget in Document::parse depends on this.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Carriage return plus NEL is one line end and must be tested before NEL alone, or it would
    // give two. The three bytes are consumed by i += 2 and the loop's own step. A carriage return
    // before anything else is copied as it is.
    if (s[i] == '\r' && s.substr(i + 1, 2) == "\xC2\x85") {
      out += '\n';
      i += 2;
    } else if (s.substr(i, 2) == "\xC2\x85") {
      out += '\n';
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8") {
      out += '\n';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Finds the first structural fault of a document that pugixml refused: the
// messages that name tags need the tag names, which pugixml does not give.
struct Fault {
  // Byte where the faulty construct starts. For an element that is never closed it is the length
  // of the text, because the fault shows only there.
  std::size_t offset;
  XmlError error;
};

// With `root_end`, the scan stops where the first element ends and gives
// the offset just behind it.
std::optional<Fault> scan_structure(std::string_view s, std::size_t* root_end = nullptr) {
  using K = XmlError::Kind;
  // Names of the elements still open, innermost last, as views into the scanned text.
  std::vector<std::string_view> open;
  std::size_t i = 0, n = s.size();
  // A name ends at white space, ">" or "/", so "<a/>" gives "a" and "</a >" compares equal to its
  // start tag.
  auto name_at = [&](std::size_t from) {
    std::size_t j = from;
    while (j < n && !is_space(s[j]) && s[j] != '>' && s[j] != '/') ++j;
    return s.substr(from, j - from);
  };
  while (i < n) {
    if (s[i] != '<') { ++i; continue; }
    std::string_view rest = s.substr(i);
    // On success moves i just behind the end mark, so markup inside a comment, CDATA section or
    // instruction is not read as tags. On failure i stays put and the fault points at the
    // construct's start.
    auto skip_to = [&](std::string_view end, std::string what) -> std::optional<Fault> {
      auto j = s.find(end, i + 2);
      if (j == std::string_view::npos)
        return Fault{i, {K::Syntax, what + " not closed: `" + std::string(end) +
                                        "` not found before end of input", {}}};
      i = j + end.size();
      return std::nullopt;
    };
    if (rest.starts_with("<!--")) {
      if (auto f = skip_to("-->", "comment")) return f;
    } else if (rest.starts_with("<![CDATA[")) {
      if (auto f = skip_to("]]>", "CDATA")) return f;
    } else if (rest.starts_with("<?")) {
      if (auto f = skip_to("?>", "processing instruction")) return f;
    } else if (rest.starts_with("<!")) {
      // A declaration can hold others in brackets, so only a ">" outside quotes and brackets ends
      // it. In `<!DOCTYPE a [<!ENTITY b "c">]>` the first ">" is at depth 1 and is passed over.
      int depth = 0;
      char quote = 0;
      std::size_t j = i + 2;
      for (; j < n; ++j) {
        char c = s[j];
        if (quote) { if (c == quote) quote = 0; continue; }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '[') ++depth;
        else if (c == ']') --depth;
        else if (c == '>' && depth <= 0) break;
      }
      if (j >= n)
        return Fault{i, {K::Syntax, "DOCTYPE not closed: `>` not found before end of input", {}}};
      i = j + 1;
    } else {
      bool closing = rest.starts_with("</");
      std::size_t name_start = i + (closing ? 2 : 1);
      std::string_view name = name_at(name_start);
      // A ">" inside a quoted attribute value does not end the tag: `<a b="x>y">` runs to the last
      // character.
      char quote = 0;
      std::size_t j = name_start + name.size();
      for (; j < n; ++j) {
        char c = s[j];
        if (quote) { if (c == quote) quote = 0; continue; }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '>') break;
      }
      if (j >= n)
        return Fault{i, {K::Syntax, "tag not closed: `>` not found before end of input", {}}};
      if (closing) {
        if (open.empty()) return Fault{i, {K::UnmatchedEndTag, std::string(name), {}}};
        if (open.back() != name)
          return Fault{i, {K::EndTagMismatch, std::string(open.back()), std::string(name)}};
        open.pop_back();
        // The stack is empty again, so this end tag closed the first element. For "<a></a>" the
        // offset is 7. If a fault comes earlier or no element ends, *root_end keeps the caller's
        // value.
        if (open.empty() && root_end) {
          *root_end = j + 1;
          return std::nullopt;
        }
      } else if (s[j - 1] != '/') {
        open.push_back(name);
      } else if (open.empty() && root_end) {
        *root_end = j + 1;
        return std::nullopt;
      }
      i = j + 1;
    }
  }
  // Only the innermost open name is reported: "<a><b>" names b.
  if (!open.empty()) return Fault{n, {K::UnclosedStartTag, std::string(open.back()), {}}};
  return std::nullopt;
}

Report parse_failure(std::string_view s, const pugi::xml_parse_result& r) {
  // The library's offset is signed; a negative one is treated as the start of the text.
  auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(r.offset, 0));
  // The fault from the scan is preferred when it lies no later than the place where pugixml
  // stopped, or when pugixml itself complains of an end tag. A structural fault further on is not
  // what stopped the parse, so then pugixml's own description is used.
  if (auto fault = scan_structure(s);
      fault && (fault->offset <= offset || r.status == pugi::status_end_element_mismatch ||
                r.status == pugi::status_bad_end_element))
    return Report::from(std::move(fault->error));
  std::string detail = std::string(r.description()) + " at byte " + std::to_string(offset);
  if (r.status == pugi::status_bad_attribute)
    return xml_error(XmlError::Kind::Attribute, std::move(detail));
  return xml_error(XmlError::Kind::Syntax, std::move(detail));
}

// Expects a code point already checked by decode_references: at most 0x10FFFF and no surrogate.
// For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Replaces the predefined entities and character references of a text that
// lies in the document's own buffer, in place (the result is never longer).
// Every other entity is refused: expanding it is what lets a document grow
// without bound or pull in a file.
std::optional<Report> decode_references(char* text, const char* base) {
  // Text without "&" is left untouched and costs no allocation. The text must be zero-terminated,
  // which pugixml sees to for the values it parses in place.
  char* amp = std::strchr(text, '&');
  if (!amp) return std::nullopt;
  std::string out(text, amp);
  const char* p = amp;
  while (*p) {
    if (*p != '&') { out += *p++; continue; }
    auto at = std::to_string(p - base);
    // The ";" must come at most 40 bytes behind the "&", so a stray "&" in a long text does not
    // cause a search to its end or an error message that quotes all of it.
    const char* semi = p + 1;
    while (*semi && *semi != ';' && semi - p < 40) ++semi;
    if (*semi != ';')
      return xml_error(XmlError::Kind::Entity,
                       "malformed reference at byte " + at + ": `;` not found after `&`");
    std::string_view name(p + 1, static_cast<std::size_t>(semi - p - 1));
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.starts_with('#')) {
      // "#65" and "#x41" both give "A". The whole of the digits must be used up, so "#12a" is
      // refused, as is a number too large for 32 bits.
      std::string_view digits = name.substr(1);
      int radix = 10;
      if (digits.starts_with('x')) { radix = 16; digits.remove_prefix(1); }
      std::uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, radix);
      // Zero is refused because it would end the zero-terminated value early; surrogates and
      // values past 0x10FFFF have no UTF-8 form for append_utf8 to write.
      bool valid = !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
                   cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                   cp != 0xFFFE && cp != 0xFFFF;
      if (!valid)
        return xml_error(XmlError::Kind::Entity, "malformed character reference `&" +
                                                     std::string(name) + ";` at byte " + at);
      append_utf8(out, cp);
    } else {
      return xml_error(XmlError::Kind::Entity,
                       "entity reference `&" + std::string(name) + ";` at byte " + at +
                           " is not expanded: only the predefined entities and character "
                           "references are");
    }
    // Reading goes on behind the ";" of the source, so replaced text is not decoded a second time:
    // "&amp;lt;" becomes "&lt;" and stays that way.
    p = semi + 1;
  }
  // Written back only after the whole text decoded without error. The shortest references still
  // outweigh their characters, such as four bytes of "&lt;" for one, so the result and its
  // terminator fit in the old place.
  std::memcpy(text, out.data(), out.size());
  text[out.size()] = '\0';
  return std::nullopt;
}

// Tells values that lie in the document's own writable copy from constant texts that pugixml
// returns for a missing value; only the former may be written to.
bool in_buffer(const char* p, const char* base, std::size_t size) {
  return p >= base && p < base + size;
}

// A name that two attributes of the element share. Many attributes are
// sorted first, so that they cost no more than sorting them.
std::optional<std::string_view> repeated_attribute(pugi::xml_node node) {
  // Counting stops at nine, enough to choose the method. Up to eight attributes take at most 28
  // comparisons and no allocation.
  std::size_t count = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a && count <= 8; a = a.next_attribute())
    ++count;
  if (count <= 8) {
    // b runs only up to a, so each pair is compared once. Names are compared as written, prefix
    // included.
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
      for (pugi::xml_attribute b = node.first_attribute(); b != a; b = b.next_attribute())
        if (std::strcmp(a.name(), b.name()) == 0) return std::string_view(a.name());
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    names.emplace_back(a.name());
  if (names.size() < 2) return std::nullopt;
  // Sorting puts equal names next to each other, so one pass finds a repeat. With several repeated
  // names this reports the first in sort order, whereas the short path goes by document order.
  std::sort(names.begin(), names.end());
  auto same = std::adjacent_find(names.begin(), names.end());
  if (same == names.end()) return std::nullopt;
  return *same;
}

// Decodes every text and attribute value and refuses repeated attributes.
std::optional<Report> finish_tree(pugi::xml_node root, const char* base, std::size_t size) {
  // An explicit stack rather than recursion, so deeply nested elements use heap memory and not the
  // call stack.
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    if (node.type() == pugi::node_element) {
      // Checked before the element's values are decoded, so a repeated attribute is reported ahead
      // of a bad reference in the same element.
      if (auto repeated = repeated_attribute(node))
        return xml_error(XmlError::Kind::Attribute, "attribute `" + std::string(*repeated) +
                                                        "` repeated in element `" + node.name() + "`");
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const char* v = a.value();
        if (in_buffer(v, base, size))
          if (auto e = decode_references(const_cast<char*>(v), base)) return e;
      }
    } else if (node.type() == pugi::node_pcdata) {
      const char* v = node.value();
      if (in_buffer(v, base, size))
        if (auto e = decode_references(const_cast<char*>(v), base)) return e;
    }
    // Children are pushed last to first so that they are popped in document order, and the error
    // returned is the first one in that order.
    for (pugi::xml_node c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return std::nullopt;
}

bool blank_text(pugi::xml_node_struct* n) {
  pugi::xml_node node(n);
  return node.type() == pugi::node_pcdata && is_xml_space(node.value());
}

// Blank character data is hidden, but a CDATA section is shown even when blank, since it was
// written explicitly.
bool visible(pugi::xml_node_struct* n) {
  pugi::xml_node node(n);
  auto t = node.type();
  return t == pugi::node_element || t == pugi::node_cdata ||
         (t == pugi::node_pcdata && !blank_text(n));
}

// Returns the node itself when it is visible, and null when none is left; null is also what the
// end iterator holds.
pugi::xml_node_struct* next_visible(pugi::xml_node_struct* n) {
  while (n && !visible(n)) n = pugi::xml_node(n).next_sibling().internal_object();
  return n;
}

}  // namespace

std::string_view Attribute::name() const { return pugi::xml_attribute(a_).name(); }
std::string_view Attribute::local_name() const { return local_part(name()); }
std::string_view Attribute::prefix() const { return prefix_part(name()); }
std::string_view Attribute::value() const { return pugi::xml_attribute(a_).value(); }

AttributeRange::iterator& AttributeRange::iterator::operator++() {
  a_ = pugi::xml_attribute(a_).next_attribute().internal_object();
  return *this;
}

bool Node::is_element() const { return pugi::xml_node(n_).type() == pugi::node_element; }
// Ranges hand out only elements, character data and CDATA, so whatever is not an element is text.
bool Node::is_text() const { return !is_element(); }
// The caller checks is_element first; a text node would be wrapped as an element without
// complaint.
Element Node::element() const { return Element(n_); }
std::string_view Node::text() const { return pugi::xml_node(n_).value(); }

// The first node is moved to a visible one here, so that begin() equals end() when an element
// holds only hidden text.
NodeRange::NodeRange(pugi::xml_node_struct* first) : first_(next_visible(first)) {}

NodeRange::iterator& NodeRange::iterator::operator++() {
  n_ = next_visible(pugi::xml_node(n_).next_sibling().internal_object());
  return *this;
}

std::string_view Element::name() const { return pugi::xml_node(n_).name(); }
std::string_view Element::local_name() const { return local_part(name()); }
std::string_view Element::prefix() const { return prefix_part(name()); }

AttributeRange Element::attributes() const {
  return AttributeRange(pugi::xml_node(n_).first_attribute().internal_object());
}

std::optional<Attribute> Element::attribute(std::string_view name) const {
  for (Attribute a : attributes())
    if (a.name() == name) return a;
  return std::nullopt;
}

NodeRange Element::children() const {
  return NodeRange(pugi::xml_node(n_).first_child().internal_object());
}

std::optional<Element> Element::first_child_element() const {
  for (Node c : children())
    if (c.is_element()) return c.element();
  return std::nullopt;
}

// Walks the raw nodes rather than children(), because children() hides blank text. pugixml keeps
// white space that is an element's sole content, so "<a> </a>" gives " " here while its children()
// is empty.
std::optional<std::string> Element::text() const {
  std::string out;
  for (pugi::xml_node c = pugi::xml_node(n_).first_child(); c; c = c.next_sibling()) {
    auto t = c.type();
    if (t == pugi::node_element) return std::nullopt;
    if (t == pugi::node_pcdata || t == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::optional<std::string_view> Element::namespace_uri(std::string_view prefix) const {
  std::string wanted = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // The prefix "xml" is bound by the namespace standard and needs no declaration.
  if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
  // Goes from the element outwards, so the nearest declaration wins; the loop ends at the document
  // node, which is no element. A declaration with an empty value gives an empty view, not nullopt.
  for (pugi::xml_node n(n_); n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(wanted.c_str())) return std::string_view(a.value());
  }
  return std::nullopt;
}

bool Element::is_nil() const {
  for (Attribute a : attributes()) {
    // An attribute without a prefix is in no namespace, whatever the default one is, so it cannot
    // be the schema attribute. Names starting with "xmlns" are skipped so that a declaration such
    // as xmlns:nil is not mistaken for it.
    if (a.local_name() != "nil" || a.prefix().empty() || a.name().starts_with("xmlns")) continue;
    if (a.value() != "true" && a.value() != "1") continue;
    // The prefix is resolved last because that walks the ancestors. The prefix itself may be
    // anything as long as it stands for the schema instance namespace.
    if (namespace_uri(a.prefix()) == kXmlSchemaInstanceNamespace) return true;
  }
  return false;
}

namespace {

// At most the nodes pugixml makes of the text: one per start or end tag,
// comment or declaration, one per attribute value, one per run of text.
std::uint64_t count_nodes(std::string_view s) {
  // `<a b="1">x</a>` counts 4: the start tag, the quoted value, the text run and the end tag.
  std::uint64_t nodes = 0;
  bool in_tag = false, in_text = false;
  char quote = 0;
  for (char c : s) {
    if (in_tag) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
        ++nodes;
      } else if (c == '>') {
        in_tag = false;
      }
    } else if (c == '<') {
      in_tag = true;
      in_text = false;
      ++nodes;
    } else if (!in_text) {
      in_text = true;
      ++nodes;
    }
  }
  return nodes;
}

// The bytes pugixml may still take for the tree being built on this
// thread; every allocation goes through here, and one past the budget fails
// the parse as out of memory.
struct TreeBudget {
  std::uint64_t left = 0;
  // Tells a parse stopped by the budget from one that failed for another reason; Document::parse
  // reads it after each load.
  bool exceeded = false;
};
// Set only while Document::parse runs pugixml on this thread. Null means no limit, and then
// budgeted_allocate is plain malloc.
thread_local TreeBudget* tree_budget = nullptr;

void* budgeted_allocate(std::size_t size) {
  if (TreeBudget* b = tree_budget) {
    if (size > b->left) {
      b->exceeded = true;
      return nullptr;
    }
    // Freed memory is not credited back, so the budget bounds the sum of all requests during a
    // load, not the amount held at one moment.
    b->left -= size;
  }
  return std::malloc(size);
}

void budgeted_deallocate(void* p) { std::free(p); }

// pugixml's own functions are malloc and free too, so memory taken before
// this is installed is given back the same way.
void install_budgeted_allocation() {
  static std::once_flag installed;
  // pugixml keeps one pair of functions for the whole process, so they are set once, even when
  // several threads parse their first document together. Other users of pugixml in the process
  // also pass through them, without a limit.
  std::call_once(installed, [] { pugi::set_memory_management_functions(budgeted_allocate, budgeted_deallocate); });
}

}  // namespace

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}
// Buffer and tree are held by pointer, so moving a Document leaves their addresses as they are and
// views taken earlier stay usable through the new owner. top_level and root need a Document that
// has not been moved from.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view bytes, const Budget& budget) {
  // Comes first because pugixml is later told that the bytes are UTF-8 and does not have to detect
  // an encoding.
  if (const auto bad = helper::first_utf8_fault(bytes))
    return std::unexpected(xml_error(XmlError::Kind::Encoding, std::to_string(bad->at)));
  // ">=" leaves room for the terminating zero: with a budget of 100, 99 bytes pass and 100 do not.
  // It also keeps the subtraction in load from wrapping, since the body never grows beyond the
  // input.
  if (bytes.size() >= budget.bytes)
    return std::unexpected(xml_error(XmlError::Kind::Budget, "more than " + std::to_string(budget.bytes) + " bytes"));
  // Counting reads the whole text, so it is skipped when no node limit is set.
  if (budget.nodes != UINT64_MAX && count_nodes(bytes) > budget.nodes)
    return std::unexpected(xml_error(XmlError::Kind::Budget, "more than " + std::to_string(budget.nodes) + " nodes"));
  install_budgeted_allocation();
  std::string_view body = bytes;
  // The byte order mark goes before the version is read, because declared_version looks for
  // "<?xml" at the very first byte.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto version = declared_version(body);
  if (!version) return std::unexpected(std::move(version.error()));

  // Declared out here because body may become a view into it and is read until the last load.
  std::string normalised;
  if (*version == XmlVersion::V1_1) {
    normalised = normalise_1_1(body);
    body = normalised;
  }
  Document doc;
  doc.version_ = *version;
  doc.buffer_ = std::make_unique_for_overwrite<char[]>(body.size() + 1);
  doc.buffer_size_ = body.size() + 1;
  // No parse_escapes: references are replaced by finish_tree, which refuses
  // every entity that is not predefined. The fragment mode keeps text in
  // front of the root element, which the record readers must see; the
  // terminating zero is handed over so that pugixml keeps the last character.
  constexpr unsigned options = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                               pugi::parse_fragment | pugi::parse_ws_pcdata_single;
  TreeBudget tree;
  // Parsing in place alters the buffer, so each attempt copies the original bytes afresh and
  // starts with a full allowance. Loading also discards the tree of an earlier attempt.
  auto load = [&](std::size_t n) {
    std::copy_n(body.data(), n, doc.buffer_.get());  // an empty view may hold no pointer
    doc.buffer_[n] = '\0';
    tree = TreeBudget{budget.bytes - body.size() - 1, false};
    tree_budget = &tree;
    auto r = doc.doc_->load_buffer_inplace(doc.buffer_.get(), n + 1, options, pugi::encoding_utf8);
    // Cleared at once, so that later allocations on this thread are not charged and no pointer to
    // the local budget is left behind.
    tree_budget = nullptr;
    return r;
  };
  auto too_large = [&] {
    return xml_error(XmlError::Kind::Budget, "more than " + std::to_string(budget.bytes) + " bytes once parsed");
  };
  std::size_t size = body.size();
  auto r = load(size);
  // Tested before the second attempt, as running out of budget says nothing about the text being
  // malformed.
  if (!r && tree.exceeded) return std::unexpected(too_large());
  if (!r) {
    // What follows the root element is never read, so a fault there does
    // not count: the document is read again up to the root's end.
    std::size_t root_end = 0;
    // Only the offset is wanted, so the returned fault is dropped. For "<a/><b>" it is 4: pugixml
    // fails behind that point and the second load takes just "<a/>".
    scan_structure(body, &root_end);
    // Zero means that no first element was completed; an error in front of the root's end lies in
    // the part that is read. Both are reported.
    if (root_end == 0 || static_cast<std::size_t>(std::max<std::ptrdiff_t>(r.offset, 0)) < root_end)
      return std::unexpected(parse_failure(body, r));
    size = root_end;
    r = load(size);
    if (!r && tree.exceeded) return std::unexpected(too_large());
    if (!r) return std::unexpected(parse_failure(body.substr(0, size), r));
  }
  // The root element and what stands in front of it; the rest is never read.
  for (pugi::xml_node top = doc.doc_->first_child(); top; top = top.next_sibling()) {
    // Text in front of the root is decoded too. What follows the root is removed before the loop
    // could reach it, so a reference there is never looked at.
    if (auto e = finish_tree(top, doc.buffer_.get(), size + 1)) return std::unexpected(std::move(*e));
    if (top.type() == pugi::node_element) {
      while (top.next_sibling()) doc.doc_->remove_child(top.next_sibling());
      break;
    }
  }
  auto top = doc.top_level();
  // Empty or blank input ends here. Text without an element does not: such a document is returned,
  // and its root() is nullopt.
  if (top.begin() == top.end()) return std::unexpected(xml_error(XmlError::Kind::UnexpectedEof));
  return doc;
}

NodeRange Document::top_level() const { return NodeRange(doc_->first_child().internal_object()); }

std::optional<std::size_t> Document::name_offset(const Element& element) const {
  // pugixml leaves names where they stood in the buffer, so the pointer difference is the offset:
  // in "<a><b/></a>" the name b is at 4. The range check turns away names from elsewhere.
  const char* name = element.name().data();
  const char* begin = buffer_.get();
  if (name == nullptr || begin == nullptr || name < begin || name >= begin + buffer_size_) return std::nullopt;
  return static_cast<std::size_t>(name - begin);
}

std::optional<Element> Document::root() const {
  for (Node n : top_level())
    if (n.is_element()) return n.element();
  return std::nullopt;
}

namespace {

// Settles the grammar before from_chars is called, since that also takes forms such as "nan(x)"
// that are not wanted here. ".5" and "5." pass; ".", "1e" and the empty text do not.
bool float_syntax(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (helper::equals_ignoring_case(s, "inf") || helper::equals_ignoring_case(s, "infinity") ||
      helper::equals_ignoring_case(s, "nan"))
    return true;
  // digits counts both sides of the point, so one digit on either side is enough.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == s.size();
}

template <class F>
std::optional<F> parse_floating(std::string_view s) {
  if (!float_syntax(s)) return std::nullopt;
  bool negative = !s.empty() && s.front() == '-';
  // from_chars takes a leading minus but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  F value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves the value unset here, so the side of the range is taken from the text. With
  // an exponent its sign decides: "1e400" gives infinity, "-1e-400" negative zero. Without one, a
  // first nonzero digit behind the point means zero; with no point, find gives npos, the
  // comparison fails and the result is infinity.
  if (ec == std::errc::result_out_of_range) {
    auto e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos ? s.substr(e + 1).starts_with('-')
                                            : s.find_first_of("123456789") > s.find('.');
    F magnitude = tiny ? F(0) : std::numeric_limits<F>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t unicode_space(std::string_view s) {
  // char may be signed, and then bytes from 0x80 up would never equal constants such as 0xC2.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // In well-formed UTF-8 the third byte starts at 0x80, so "<= 0x8A" covers exactly U+2000 to
  // U+200A.
  if (s.size() >= 3 && c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (s.size() >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (s.size() >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) { return parse_floating<double>(text); }
std::optional<float> parse_float(std::string_view text) { return parse_floating<float>(text); }

Result<std::array<float, 3>> parse_three_floats(std::string_view text) {
  std::array<float, 3> out{};
  std::size_t i = 0;
  for (std::size_t n = 0; n < 3; ++n) {
    while (i < text.size()) {
      std::size_t w = unicode_space(text.substr(i));
      if (w == 0) break;
      i += w;
    }
    // n words have been read when the text runs out, and that count goes into the message; empty
    // text gives 0.
    if (i >= text.size())
      return std::unexpected(xml_error(XmlError::Kind::FloatCount, std::to_string(n)));
    // The byte here is not white space, so the word has at least one byte. Stepping by single
    // bytes is fine, because a continuation byte never begins a white-space character.
    std::size_t start = i;
    while (i < text.size() && unicode_space(text.substr(i)) == 0) ++i;
    auto value = parse_float(text.substr(start, i - start));
    if (!value) return std::unexpected(xml_error(XmlError::Kind::FloatLiteral));
    out[n] = *value;
  }
  return out;
}

Result<std::string> read_all(std::istream& in) {
  std::string out;
  char chunk[65536];
  // Cleared so that a value left by an earlier call is not reported as the cause of a failure
  // here.
  errno = 0;
  // The last read usually falls short and fails although it delivered bytes, so gcount is asked as
  // well: 70000 bytes arrive as 65536 and then 4464.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    out.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  // Reaching the end also sets the fail state, so only bad() counts as an error. What was read
  // until then is discarded.
  if (in.bad()) {
    int err = errno;
    return std::unexpected(
        xml_error(XmlError::Kind::Io, err ? std::strerror(err) : "reading the stream failed"));
  }
  return out;
}

}  // namespace oxa::helper::xml
