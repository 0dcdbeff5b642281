// The walk over an HDF5 file's structures from its root group, on the
// bytes of the mapped file.
#include <fmt/format.h>

#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "structures.hpp"

namespace oxa::helper::hdf5::detail {

namespace {

// The parts of a file reachable from its root group that HDF5 reads on
// trust: object headers (where attributes keep their values), symbol tables
// and the global heap objects that variable-length attribute values name.
// Walks version 1 and 2 object headers, old-style groups (B-tree and symbol
// nodes) and compact new-style groups; dense storage is not followed.
//
// It also tells whether HDF5, opening objects by path from the root or by
// the object references the file holds, can read no heap but those the
// walk checked. HDF5 reads a global heap collection only where a value of a
// variable-length or reference type, or a virtual dataset's mappings, name
// it, and then that collection whole; and a local heap only for an
// old-style group or an external file list. That holds when the walk saw
// every object header, link and datatype such a read could start from: it
// ran to its end, met no dense storage, no shared message, no structure
// where another kind was expected and no superblock extension (whose
// metadata cache image HDF5 would serve instead of the file's bytes), found
// no virtual layout or external list, every object reference it decoded
// names an object header it walked (netCDF-C follows those of its dimension
// lists), and every value that may name a global heap object is one it
// decoded itself: a variable-length value (of plain elements or of object
// references) or an object reference, whole or as a member of a compound,
// of an attribute or of a compact or contiguous dataset, all of whose
// elements it looked at, and the fill value of such a dataset. Each
// collection such a value names was checked whole when the value was (see
// heap_object), so no other collection can be read. Chunked values may be
// filtered, region references name heap objects of a form the walk does not
// decode: those leave the collections unseen.
class Walk {
 public:
  Walk(const unsigned char* bytes, std::uint64_t size, std::uint64_t base, std::size_t offsets, std::size_t lengths)
      : file_(bytes), size_(size), base_(base), offsets_(offsets), lengths_(lengths), budget_(size) {}

  Result<void> from(std::uint64_t root_header, const unsigned char* root_entry) {
    if (root_entry)
      if (auto ok = symbol_table_cache(root_entry); !ok) return ok;
    push_header(root_header);
    while (!headers_.empty() || !nodes_.empty()) {
      if (steps_++ > kMaxSteps) return incomplete();  // what is left, HDF5 reads as it is
      if (!nodes_.empty()) {
        const std::uint64_t node = nodes_.back();
        nodes_.pop_back();
        if (auto ok = btree_node(node); !ok) return ok;
        continue;
      }
      const std::uint64_t header = headers_.back();
      headers_.pop_back();
      if (auto ok = object_header(header); !ok) return ok;
    }
    // HDF5 opens what a reference names as any other object header.
    for (const std::uint64_t at : referenced_)
      if (const auto seen = seen_.find(at); seen == seen_.end() || seen->second != Role::Header) complete_ = false;
    finished_ = true;
    return {};
  }

  // After a walk that passed: whether every heap HDF5 can read was seen.
  bool no_heap_unseen() const noexcept { return finished_ && complete_ && !unseen_heap_values_; }

 private:
  // What an address was first reached as; one reached as another kind is a
  // structure the walk does not follow on.
  enum class Role : std::uint8_t { Header, Node, Chunk };

  Result<void> incomplete() {
    complete_ = false;
    return {};
  }
  // Marks the walk incomplete unless `at` is new or was reached as `role`
  // before; yields whether it is new.
  bool first_visit(std::uint64_t at, Role role) {
    const auto [seen, added] = seen_.try_emplace(at, role);
    if (!added && seen->second != role) complete_ = false;
    return added;
  }

  // The messages of one object header that describe a dataset's values:
  // file positions and sizes of its datatype, dataspace and layout.
  struct Described {
    std::uint64_t type = 0, type_size = 0, space = 0, space_size = 0, layout = 0, layout_size = 0;
    // The values of the old fill value message and of the new, stored in
    // the oldest format side by side.
    std::uint64_t fill[2] = {}, fill_size[2] = {};
    bool fill_value = false;  // a fill value may be stored where the walk cannot tell
  };

  // Enough for any project these readers take; past it the walk stops.
  static constexpr std::uint64_t kMaxSteps = 1u << 20;

  // The file position of address `a`, or none when it is undefined or
  // lies outside the file.
  std::optional<std::uint64_t> position(std::uint64_t a) const {
    if (a == undefined() || a >= size_ - base_) return std::nullopt;
    return base_ + a;
  }
  std::uint64_t undefined() const {
    return offsets_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * offsets_)) - 1;
  }
  // Bytes [at, at + n) of the file, or null when they are not all in it.
  const unsigned char* bytes(std::uint64_t at, std::uint64_t n) const {
    if (at > size_ || n > size_ - at) return nullptr;
    return file_ + at;
  }
  std::uint64_t address(const unsigned char* p) const { return little_endian(p, offsets_); }
  std::uint64_t length(const unsigned char* p) const { return little_endian(p, lengths_); }

  void push_header(std::uint64_t a) {
    const auto at = position(a);
    if (!at) complete_ = false;
    else if (first_visit(*at, Role::Header)) headers_.push_back(*at);
  }
  void push_node(std::uint64_t a) {
    const auto at = position(a);
    if (!at) complete_ = false;
    else if (first_visit(*at, Role::Node)) nodes_.push_back(*at);
  }

  Result<void> object_header(std::uint64_t at) {
    const unsigned char* p = bytes(at, 16);
    if (!p) return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("object header at {} is cut off", at)));
    if (p[0] == 1) {
      // Version 1: version, reserved, message count (2), reference count
      // (4), size of the first chunk (4), reserved (4), then its messages.
      Described described;
      if (auto ok = chunk(at + 16, little_endian(p + 8, 4), false, false, described); !ok) return ok;
      return dataset_values(described, at);
    }
    if (std::memcmp(p, "OHDR", 4) != 0 || p[4] != 2) return incomplete();  // HDF5 refuses it itself
    const unsigned flags = p[5];
    std::uint64_t q = at + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    const std::size_t width = std::size_t{1} << (flags & 3);
    const unsigned char* w = bytes(q, width);
    if (!w) return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("object header at {} is cut off", at)));
    Described described;
    if (auto ok = chunk(q + width, little_endian(w, width), true, (flags & 0x04) != 0, described); !ok) return ok;
    return dataset_values(described, at);
  }

  // The messages of one chunk: [at, at + n), its checksum after it in
  // version 2.
  Result<void> chunk(std::uint64_t at, std::uint64_t n, bool v2, bool creation_order, Described& described) {
    if (!bytes(at, n) || (v2 && !bytes(at + n, 4)))
      return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("object header chunk at {} runs past the end of the file", at)));
    const std::uint64_t header = v2 ? 4 + (creation_order ? 2 : 0) : 8;
    std::uint64_t q = at;
    const std::uint64_t end = at + n;
    while (end - q >= header) {
      if (steps_++ > kMaxSteps) return incomplete();
      const unsigned char* m = file_ + q;
      const unsigned type = v2 ? m[0] : static_cast<unsigned>(little_endian(m, 2));
      const std::uint64_t size = little_endian(m + (v2 ? 1 : 2), 2);
      const unsigned flags = m[v2 ? 3 : 4];
      const std::uint64_t data = q + header;
      if (size > end - data)
        return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("object header message at {} runs past its chunk", q)));
      if (auto ok = message(type, flags, data, size, v2, creation_order, described); !ok) return ok;
      q = data + size;
    }
    return {};
  }

  Result<void> message(unsigned type, unsigned flags, std::uint64_t at, std::uint64_t n, bool v2, bool creation_order,
                       Described& described) {
    const unsigned char* d = file_ + at;
    const std::uint64_t pair = offsets_ + lengths_;
    const bool shared = (flags & 0x02) != 0;  // the message is kept elsewhere
    switch (type) {
      // A second message of a kind HDF5 takes the first of is not followed.
      case 0x01:  // dataspace
        if (described.space) complete_ = false;
        if (!shared) {
          described.space = at;
          described.space_size = n;
        }
        return {};
      case 0x03:  // datatype
        if (shared) return incomplete();
        if (described.type) complete_ = false;
        described.type = at;
        described.type_size = n;
        if (!datatype(d, n, 0)) complete_ = false;
        return {};
      case 0x08:  // layout: version 3 and 4 give the class second (3 virtual)
        if (described.layout) complete_ = false;
        described.layout = at;
        described.layout_size = n;
        if (n < 2 || (d[0] >= 3 && d[1] > 2)) unseen_heap_values_ = true;
        return {};
      case 0x07:  // external file list: its names lie in a local heap
        unseen_heap_values_ = true;
        return {};
      case 0x04:  // fill value, old and new
      case 0x05: {
        const auto value = shared ? std::nullopt : fill_value_place(type, d, n);
        const std::size_t kind = type - 0x04;
        if (!value || (value->second != 0 && described.fill_size[kind] != 0)) {
          described.fill_value = true;
        } else if (value->second != 0) {
          described.fill[kind] = at + value->first;
          described.fill_size[kind] = value->second;
        }
        return {};
      }
      case 0x02:    // link info: version, flags, (flag 1) an index of 8 bytes, then the heap of dense links
      case 0x15: {  // attribute info: the same for dense attributes, with an index of 2 bytes
        const std::uint64_t heap = 2 + (n >= 2 && (d[1] & 1) != 0 ? (type == 0x02 ? 8 : 2) : 0);
        if (shared || n < heap + offsets_ || address(d + heap) != undefined()) complete_ = false;
        return {};
      }
      case 0x06:  // link
        if (shared) return incomplete();
        link(d, n);
        return {};
      case 0x0C:  // attribute
        if (shared) return incomplete();
        return attribute(at, n);
      case 0x10: {  // continuation: address and length of the next chunk
        // HDF5 reads both whatever size the message records, and allocates
        // the chunk at that length before it reads it.
        if (n < pair)
          return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("object header continuation at {} is cut short", at)));
        const auto next = position(address(d));
        const std::uint64_t size = length(d + offsets_);
        if (!next || !bytes(*next, size))
          return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("object header continuation at {} lies outside the file", at)));
        if (!first_visit(*next, Role::Chunk)) return incomplete();
        if (!v2) return chunk(*next, size, false, false, described);
        // "OCHK", the messages, a checksum.
        if (size < 8 || std::memcmp(file_ + *next, "OCHK", 4) != 0) return incomplete();
        return chunk(*next + 4, size - 8, true, creation_order, described);
      }
      case 0x11:  // symbol table: B-tree and local heap of an old-style group
        if (n < 2 * offsets_)
          return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("symbol table message at {} is cut short", at)));
        return symbol_table(address(d), address(d + offsets_));
      default: return {};
    }
  }

  // Where a fill value message holds its value (which for a
  // variable-length type names a global heap object), from the message's
  // start, and its size: 0 when it holds none, none when the walk cannot
  // tell. Old message (4): its size (4), the value. New (5), version 1:
  // version, allocation time, write time, whether defined, size (4), value;
  // version 2: the same, size and value only when defined; version 3:
  // version, flags (0x20: defined), then size and value.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> fill_value_place(unsigned type, const unsigned char* d,
                                                                                  std::uint64_t n) {
    const auto sized = [&](std::uint64_t size_at) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
      if (n < size_at + 4) return std::nullopt;
      const std::uint64_t size = little_endian(d + size_at, 4);
      if (size > n - size_at - 4) return std::nullopt;
      return std::pair{size_at + 4, size};
    };
    constexpr std::pair<std::uint64_t, std::uint64_t> kNone{0, 0};
    if (type == 0x04) return sized(0);
    if (n < 2) return std::nullopt;
    if (d[0] == 3) return (d[1] & 0x20) != 0 ? sized(2) : kNone;
    if (d[0] == 2 && n >= 4 && d[3] == 0) return kNone;
    if (d[0] == 1 || d[0] == 2) return sized(4);
    return std::nullopt;
  }

  // A compact group's link: a hard link leads to another object header;
  // soft (1) and external (64) links lead to none by themselves.
  void link(const unsigned char* d, std::uint64_t n) {
    if (n < 2 || d[0] != 1) return void(complete_ = false);
    const unsigned flags = d[1];
    std::uint64_t q = 2;
    unsigned kind = 0;
    if (flags & 0x08) kind = q < n ? d[q++] : 1;
    if (flags & 0x04) q += 8;
    if (flags & 0x10) q += 1;
    const std::size_t width = std::size_t{1} << (flags & 3);
    if (kind != 0 && kind != 1 && kind != 64) complete_ = false;
    if (kind != 0) return;
    if (q + width > n) return void(complete_ = false);
    q += width + little_endian(d + q, width);
    if (q <= n && n - q >= offsets_) push_header(address(d + q));
    else complete_ = false;
  }

  // A group's B-tree and local heap lie in the file (HDF5 reads at an
  // undefined address as at any other), and so does the heap's data
  // segment, which HDF5 allocates and reads at the size and place recorded.
  Result<void> symbol_table(std::uint64_t btree, std::uint64_t heap) {
    const auto at = position(heap);
    if (!at || !position(btree))
      return std::unexpected(error(Hdf5Error::Kind::Damaged, "a group's symbol table lies outside the file"));
    const unsigned char* h = bytes(*at, 8 + 2 * lengths_ + offsets_);
    if (h && std::memcmp(h, "HEAP", 4) == 0 && h[4] == 0) {
      const std::uint64_t size = length(h + 8);
      const auto segment = position(address(h + 8 + 2 * lengths_));
      if (size == 0 || !segment || !bytes(*segment, size))
        return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("local heap at {} does not fit the file", *at)));
    }
    push_node(btree);
    return {};
  }

  // A symbol table entry that caches its group's B-tree and heap.
  Result<void> symbol_table_cache(const unsigned char* entry) {
    if (little_endian(entry + 2 * offsets_, 4) != 1) return {};
    const unsigned char* scratch = entry + 2 * offsets_ + 8;
    return symbol_table(address(scratch), address(scratch + offsets_));
  }

  // A node of a group's B-tree: inner nodes lead to nodes, leaves to symbol
  // nodes, whose entries lead to object headers.
  Result<void> btree_node(std::uint64_t at) {
    const unsigned char* p = bytes(at, 8 + 2 * offsets_);
    if (p && std::memcmp(p, "SNOD", 4) == 0) {
      const std::uint64_t count = little_endian(p + 6, 2);
      const std::uint64_t entry = 2 * offsets_ + 24;
      for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* e = bytes(at + 8 + i * entry, entry);
        if (!e) return incomplete();
        push_header(address(e + offsets_));
        if (auto ok = symbol_table_cache(e); !ok) return ok;
      }
      return {};
    }
    if (!p || std::memcmp(p, "TREE", 4) != 0 || p[4] != 0) return incomplete();
    // Children of inner nodes are nodes, of leaves symbol nodes.
    const std::uint64_t count = little_endian(p + 6, 2);
    const std::uint64_t first = at + 8 + 2 * offsets_;
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* child = bytes(first + i * (lengths_ + offsets_) + lengths_, offsets_);
      if (!child) return incomplete();
      push_node(address(child));
    }
    return {};
  }

  // The element count of a dataspace message `s` of `n` bytes: none for a
  // form HDF5 refuses itself. Version 1: version, rank, flags, 5 reserved;
  // version 2: version, rank, flags, kind (0 scalar, 1 simple, 2 null).
  // Then the sizes.
  Result<std::optional<std::uint64_t>> points(const unsigned char* s, std::uint64_t n, const std::string& what) const {
    if (n < 4 || (s[0] != 1 && s[0] != 2) || s[1] > 32) return std::nullopt;
    const unsigned rank = s[1];
    const std::uint64_t dims_at = s[0] == 1 ? 8 : 4;
    if (dims_at + rank * lengths_ > n) return damaged(what, "its shape runs past its message");
    std::uint64_t count = s[0] == 2 && s[3] == 2 ? 0 : 1;
    for (unsigned i = 0; i < rank && count != 0; ++i) {
      const std::uint64_t extent = length(s + dims_at + i * lengths_);
      if (extent != 0 && count > std::numeric_limits<std::uint64_t>::max() / extent)
        return damaged(what, "its shape holds more elements than can be counted");
      count *= extent;
    }
    return count;
  }

  static std::unexpected<Report> damaged(const std::string& what, const char* how) {
    return std::unexpected(error(Hdf5Error::Kind::Damaged, what + ": " + how));
  }

  // A value that names what HDF5 reads next: a variable-length value (a
  // global heap object, whose elements may be object references in turn)
  // or an object reference (an object header), at `offset` in an element.
  struct Part {
    std::uint64_t offset;
    const unsigned char* type;  // the variable-length type; null for a reference
    std::uint64_t type_size;
    bool references;  // the variable-length value's elements are object references
  };
  // The variable-length and reference types a part stands for.
  static std::uint64_t kinds_of(const std::vector<Part>& parts) {
    std::uint64_t kinds = 0;
    for (const Part& part : parts) kinds += part.type && part.references ? 2 : 1;
    return kinds;
  }

  // An object reference as HDF5 1.10 stores it: the address of an object
  // header in 8 bytes, whatever the file's size of offsets.
  static constexpr std::uint64_t kReference = 8;
  static bool object_reference(const unsigned char* t, std::uint64_t n) {
    return n >= 8 && (t[0] & 0x0f) == 7 && (t[1] & 0x0f) == 0 && little_endian(t + 4, 4) == kReference;
  }
  static Part sequence(const unsigned char* t, std::uint64_t n, std::uint64_t offset) {
    return {offset, t, n, n >= 16 && object_reference(t + 8, n - 8)};
  }

  // `count` elements `spacing` bytes apart from `values` on, of which
  // `parts` are the values that name something.
  Result<void> named_values(const std::vector<Part>& parts, const unsigned char* values, std::uint64_t spacing,
                            std::uint64_t count, const std::string& what) {
    for (const Part& part : parts) {
      if (!part.type) {
        if (auto ok = object_references(values + part.offset, spacing, count); !ok) return ok;
      } else if (auto ok = variable_length_values(part, values + part.offset, spacing, count, what); !ok) {
        return ok;
      }
    }
    return {};
  }

  // `count` object references `spacing` bytes apart: each must name an
  // object header the walk reaches (checked once it has ended). Address 0
  // is the superblock, which HDF5 cannot take for a header: no object.
  Result<void> object_references(const unsigned char* values, std::uint64_t spacing, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (steps_++ > kMaxSteps) return incomplete();
      const std::uint64_t a = little_endian(values + i * spacing, kReference);
      if (a == 0) continue;
      if (const auto at = position(a)) referenced_.push_back(*at);
      else complete_ = false;
    }
    return {};
  }

  // `count` variable-length values of `part`'s type, `spacing` bytes apart
  // from `values` on: HDF5 reads each as a length (4), a heap collection's
  // address and an object index (4), then copies the whole object into a
  // buffer sized by the length, and converts its elements.
  Result<void> variable_length_values(const Part& part, const unsigned char* values, std::uint64_t spacing,
                                      std::uint64_t count, const std::string& what) {
    const unsigned char* t = part.type;
    const std::uint64_t stride = 4 + offsets_ + 4;
    if (part.type_size < 16) return damaged(what, "its variable-length type is cut short");
    const std::uint64_t base = (t[8] & 0x0f) == 9 ? stride : little_endian(t + 12, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (steps_++ > kMaxSteps) return incomplete();
      const unsigned char* v = values + i * spacing;
      const std::uint64_t length = little_endian(v, 4);
      const std::uint64_t collection = address(v + 4);
      if (collection == 0) continue;  // no value
      if (length > size_ || (base != 0 && length > size_ / base))
        return damaged(what, "its variable-length value is longer than the file");
      const auto object = heap_object(collection, little_endian(v + 4 + offsets_, 4));
      if (!object || object->size != length * base)
        return damaged(what, "its variable-length value names no fitting global heap object");
      // The object lies in its collection, which lies in the file.
      if (part.references)
        if (auto ok = object_references(file_ + object->at, kReference, length); !ok) return ok;
    }
    return {};
  }

  // What names something in one value of the datatype `t` (`n` bytes): the
  // whole value for a variable-length type or an object reference; for a
  // compound, each variable-length member of the size HDF5 gives such a
  // member in the file and each object reference member (members inside
  // nested compounds and arrays are not looked into). A variable-length
  // value is looked into when its elements are object references.
  std::vector<Part> naming_parts(const unsigned char* t, std::uint64_t n) {
    if (n < 8) return {};
    if ((t[0] & 0x0f) == 9) return {sequence(t, n, 0)};
    if (object_reference(t, n)) return {{0, nullptr, 0, false}};
    if ((t[0] & 0x0f) != 6) return {};
    const unsigned version = t[0] >> 4;
    const std::uint64_t members = little_endian(t + 1, 2), size = little_endian(t + 4, 4);
    const std::uint64_t stride = 4 + offsets_ + 4;
    std::uint64_t offset_bytes = 1;
    for (std::uint64_t s = size; s > 0xff; s >>= 8) ++offset_bytes;
    const std::uint64_t offset_size = version >= 3 ? offset_bytes : 4;
    std::vector<Part> parts;
    std::uint64_t q = 8;
    for (std::uint64_t i = 0; i < members; ++i) {
      const auto* end = static_cast<const unsigned char*>(std::memchr(t + q, 0, n - q));
      if (!end) return {};
      const std::uint64_t length = static_cast<std::uint64_t>(end - (t + q)) + 1;
      q += version < 3 ? (length + 7) & ~std::uint64_t{7} : length;
      if (q > n || offset_size > n - q) return {};
      const std::uint64_t offset = little_endian(t + q, offset_size);
      q += offset_size;
      bool array = false;  // a version 1 member of one or more dimensions
      if (version == 1) {
        if (q >= n) return {};
        array = t[q] != 0;
        q += 28;
      }
      if (q > n) return {};
      const auto taken = datatype(t + q, n - q, 1);
      if (!taken) return {};
      const unsigned char* m = t + q;
      if (!array && offset <= size) {
        if ((m[0] & 0x0f) == 9 && little_endian(m + 4, 4) == stride && size - offset >= stride)
          parts.push_back(sequence(m, *taken, offset));
        else if (object_reference(m, *taken) && size - offset >= kReference)
          parts.push_back({offset, nullptr, 0, false});
      }
      q += *taken;
    }
    return parts;
  }

  // A datatype encoded at `t` in the `n` bytes its message gives it: the
  // bytes it takes, or why HDF5 cannot decode it. Each type opens with its
  // class and version (4 bits each), 3 bytes of flags and its size (4),
  // then properties by class, some of them nested types.
  std::expected<std::uint64_t, const char*> datatype(const unsigned char* t, std::uint64_t n, unsigned depth) {
    constexpr const char* kCut = "its datatype runs past its part of the message";
    if (n < 8) return std::unexpected(kCut);
    const unsigned version = t[0] >> 4, kind = t[0] & 0x0f;
    if (kind == 7 || kind == 9) ++heap_kinds_;  // references, variable-length values
    if (version < 1 || version > 3) return std::unexpected("its datatype has an unknown version");
    if (kind > 10) return std::unexpected("its datatype has an unknown class");
    // Bounds this walk's own recursion; no file nests types this deep.
    if (depth > 64) return std::unexpected("its datatype nests too deeply");
    const std::uint64_t flags = little_endian(t + 1, 3), size = little_endian(t + 4, 4);
    std::uint64_t q = 8;
    auto take = [&](std::uint64_t k) {
      if (k > n - q) return false;
      q += k;
      return true;
    };
    // A name ends at its first zero byte, padded to 8 bytes before version 3.
    auto name = [&] {
      const auto* end = static_cast<const unsigned char*>(std::memchr(t + q, 0, n - q));
      if (!end) return false;
      const std::uint64_t length = static_cast<std::uint64_t>(end - (t + q)) + 1;
      return take(version < 3 ? (length + 7) & ~std::uint64_t{7} : length);
    };
    auto nested = [&]() -> std::expected<std::uint64_t, const char*> {
      auto taken = datatype(t + q, n - q, depth + 1);
      if (!taken) return taken;
      const std::uint64_t nested_size = little_endian(t + q + 4, 4);
      q += *taken;
      return nested_size;
    };
    switch (kind) {
      case 0:  // integer, bit field: bit offset and precision
      case 4:
        if (!take(4)) return std::unexpected(kCut);
        break;
      case 1:  // floating point: bit fields (12)
        if ((flags >> 4 & 3) == 3) return std::unexpected("its floating-point type has an unknown normalisation");
        if (version >= 3 && (flags & 0x40) && !(flags & 0x01))
          return std::unexpected("its floating-point type has an unknown byte order");
        if (!take(12)) return std::unexpected(kCut);
        break;
      case 2:  // time: precision
        if (!take(2)) return std::unexpected(kCut);
        break;
      case 3:  // string, reference: nothing more
      case 7:
        break;
      case 5:  // opaque: its tag, of the length in the flags
        if (!take(flags & 0xff)) return std::unexpected(kCut);
        break;
      case 6: {  // compound: per member a name, offset, (version 1) shape, type
        const std::uint64_t members = flags & 0xffff;
        if (members == 0) return std::unexpected("its compound type has no members");
        // Version 3 gives offsets in as few bytes as the compound's size needs.
        std::uint64_t offset_bytes = 1;
        for (std::uint64_t s = size; s > 0xff; s >>= 8) ++offset_bytes;
        for (std::uint64_t i = 0; i < members; ++i) {
          if (!name()) return std::unexpected(kCut);
          const std::uint64_t offset_at = q, offset_size = version >= 3 ? offset_bytes : 4;
          if (!take(offset_size)) return std::unexpected(kCut);
          const std::uint64_t offset = little_endian(t + offset_at, offset_size);
          // A version 1 member of dimensions holds as many of its type:
          // rank (1), reserved (3), permutation (4), reserved (4), 4 sizes.
          std::uint64_t count = 1;
          if (version == 1) {
            if (q >= n || t[q] > 4) return std::unexpected("its compound member has too many dimensions");
            const unsigned rank = t[q];
            if (!take(28)) return std::unexpected(kCut);
            constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
            for (unsigned k = 0; k < rank; ++k) {
              const std::uint64_t extent = little_endian(t + q - 16 + 4 * k, 4);
              count = extent != 0 && count > kMost / extent ? kMost : count * extent;
            }
          }
          const auto member = nested();
          if (!member) return std::unexpected(member.error());
          // HDF5 1.10 takes the offsets as they are and, converting values,
          // moves each member within an element of the compound's size.
          if (offset > size || (*member != 0 && count > (size - offset) / *member))
            return std::unexpected("its compound member lies outside its elements");
        }
        break;
      }
      case 8: {  // enumeration: base type, then the names and the values
        const std::uint64_t members = flags & 0xffff;
        const auto base = nested();
        if (!base) return std::unexpected(base.error());
        // HDF5 holds the values at the base's size and copies them at the
        // enumeration's; its own enumerations never differ in size.
        if (*base != size) return std::unexpected("its enumeration is not of its base type's size");
        for (std::uint64_t i = 0; i < members; ++i)
          if (!name()) return std::unexpected(kCut);
        if (*base != 0 && members > (n - q) / *base) return std::unexpected(kCut);
        q += members * *base;
        break;
      }
      case 9:  // variable-length: base type
        if (auto base = nested(); !base) return std::unexpected(base.error());
        break;
      case 10: {  // array: rank, (before version 3) 3 reserved, sizes,
                  // (before version 3) a permutation, base type
        if (q >= n) return std::unexpected(kCut);
        const std::uint64_t rank = t[q++];
        if (rank > 32) return std::unexpected("its array type has too many dimensions");
        if (!take((version < 3 ? 3 : 0) + rank * (version < 3 ? 8 : 4))) return std::unexpected(kCut);
        if (auto base = nested(); !base) return std::unexpected(base.error());
        break;
      }
      default: break;
    }
    return q;
  }

  // A dataspace message of `n` bytes as HDF5 decodes it: version 1 or 2, at
  // most 32 dimensions, their sizes (and maxima when flag 1 is set) inside.
  Result<void> dataspace(const unsigned char* s, std::uint64_t n, const std::string& what) const {
    if (n < 4) return damaged(what, "its dataspace runs past its part of the message");
    if (s[0] != 1 && s[0] != 2) return damaged(what, "its dataspace has an unknown version");
    if (s[1] > 32) return damaged(what, "its dataspace has too many dimensions");
    const std::uint64_t dims_at = s[0] == 1 ? 8 : 4;
    const std::uint64_t sizes = std::uint64_t{s[1]} * lengths_ * ((s[2] & 1) ? 2 : 1);
    if (dims_at > n || sizes > n - dims_at) return damaged(what, "its dataspace runs past its part of the message");
    return {};
  }

  // An attribute message: version, flags, the sizes of name, datatype and
  // dataspace, (version 3) the name's encoding, then the three parts
  // (padded to 8 bytes in version 1) and the value, which HDF5 copies at
  // the size the type and shape give. HDF5 lists an object's attributes
  // through a table it does not release soundly when one message fails to
  // decode, so what it would refuse is refused here first.
  Result<void> attribute(std::uint64_t at, std::uint64_t n) {
    const unsigned char* d = file_ + at;
    const std::string what = fmt::format("attribute at {}", at);
    if (n < 8) return damaged(what, "it is cut short");
    const unsigned version = d[0];
    if (version < 1 || version > 3) return damaged(what, "its version is unknown");
    const unsigned flags = version == 1 ? 0 : d[1];
    if (flags & ~0x03u) return damaged(what, "its flags are unknown");
    const std::uint64_t name = little_endian(d + 2, 2), type = little_endian(d + 4, 2), space = little_endian(d + 6, 2);
    auto align = [&](std::uint64_t v) { return version == 1 ? (v + 7) & ~std::uint64_t{7} : v; };
    const std::uint64_t name_at = version == 3 ? 9 : 8;
    const std::uint64_t type_at = name_at + align(name);
    const std::uint64_t space_at = type_at + align(type);
    const std::uint64_t value_at = space_at + align(space);
    if (value_at > n) return damaged(what, "its parts run past its message");
    // HDF5 copies the name up to its first zero byte and wants the length
    // recorded, zero included.
    if (name == 0 || std::memchr(d + name_at, 0, name) != d + name_at + name - 1)
      return damaged(what, "its name is not of its recorded length");
    if (flags & 0x03) return incomplete();  // shared type or shape: kept elsewhere
    const unsigned char* t = d + type_at;
    const std::uint64_t kinds_before = heap_kinds_;
    if (auto taken = datatype(t, type, 0); !taken) return damaged(what, taken.error());
    const std::uint64_t heap_kinds = heap_kinds_ - kinds_before;
    if (auto ok = dataspace(d + space_at, space, what); !ok) return ok;
    auto count = points(d + space_at, space, what);
    if (!count) return std::unexpected(std::move(count.error()));
    const std::uint64_t element = little_endian(t + 4, 4);
    if (element == 0 && (t[0] & 0x0f) != 9) return damaged(what, "its datatype has no size");
    if (!*count) return {};
    if (element != 0 && **count > (n - value_at) / element) return damaged(what, "its value runs past its message");
    const auto parts = naming_parts(t, type);
    // Any variable-length type or reference the parts do not stand for is
    // one the values are not decoded for.
    if (kinds_of(parts) != heap_kinds) unseen_heap_values_ = true;
    if (parts.empty()) return {};
    // HDF5 reads variable-length values with a stride of its own, whatever
    // the type says; a compound's members lie in elements of its size.
    const std::uint64_t stride = 4 + offsets_ + 4;
    const bool whole = (t[0] & 0x0f) == 9;
    if (whole && (element < stride || **count > (n - value_at) / stride))
      return damaged(what, "its variable-length value is cut short");
    return named_values(parts, d + value_at, whole ? stride : element, **count, what);
  }

  // A dataset of values that name something, stored in the file as they
  // are (contiguous, or compact inside the layout message): its values and
  // its fill value (which netCDF-C reads as it opens the file) are checked
  // as an attribute's are. Chunked values may be filtered and are not
  // looked at; nor is a value not stored as it is.
  Result<void> dataset_values(const Described& d, std::uint64_t header) {
    // HDF5 allocates by the datatype as it decodes it (an enumeration's
    // values at its base type's size) before anything else is read.
    std::uint64_t heap_kinds = 0;
    if (d.type) {
      const std::uint64_t kinds_before = heap_kinds_;
      if (auto taken = datatype(file_ + d.type, d.type_size, 0); !taken)
        return damaged(fmt::format("datatype at {}", d.type), taken.error());
      heap_kinds = heap_kinds_ - kinds_before;
    }
    // Values that may name heap objects and are not all looked at below.
    auto unseen = [&]() -> Result<void> {
      if (heap_kinds != 0) unseen_heap_values_ = true;
      return {};
    };
    if (!d.type || !d.space || !d.layout || d.type_size < 8 || d.layout_size < 4) return unseen();
    const unsigned char* t = file_ + d.type;
    const auto parts = naming_parts(t, d.type_size);
    if (kinds_of(parts) != heap_kinds || d.fill_value) unseen();
    if (parts.empty()) return {};
    const std::string what = fmt::format("dataset at {}", header);
    // A part needs a whole stride of the element, so the spacing is not 0.
    const std::uint64_t spacing = (t[0] & 0x0f) == 9 ? 4 + offsets_ + 4 : little_endian(t + 4, 4);
    for (std::size_t kind = 0; kind < 2; ++kind) {
      if (d.fill_size[kind] == 0) continue;
      if (d.fill_size[kind] < spacing) unseen();
      else if (auto ok = named_values(parts, file_ + d.fill[kind], spacing, 1, what); !ok) return ok;
    }
    auto count = points(file_ + d.space, d.space_size, what);
    if (!count) return std::unexpected(std::move(count.error()));
    if (!*count) return unseen();
    if (!**count) return {};
    // Layout version 3 or 4: version, class (0 compact, 1 contiguous), then
    // the size (2) and the values, or the address and the size.
    const unsigned char* l = file_ + d.layout;
    if (l[0] != 3 && l[0] != 4) return unseen();
    const unsigned char* values = nullptr;
    std::uint64_t stored = 0;
    if (l[1] == 0) {
      stored = std::min<std::uint64_t>(little_endian(l + 2, 2), d.layout_size - 4);
      values = l + 4;
    } else if (l[1] == 1 && d.layout_size >= 2 + offsets_ + lengths_) {
      const auto at = position(address(l + 2));
      if (!at) return unseen();
      stored = std::min(length(l + 2 + offsets_), size_ - *at);
      values = file_ + *at;
    } else {
      return unseen();
    }
    if (stored / spacing < **count) unseen();
    return named_values(parts, values, spacing, std::min(**count, stored / spacing), what);
  }

  // Object `index` of the global heap collection at address `a`, as HDF5
  // finds it: the file position of its data and its size; none when the
  // collection is damaged or does not hold the object. Each collection is
  // read once.
  struct HeapObject {
    std::uint64_t at, size;
  };
  std::optional<HeapObject> heap_object(std::uint64_t a, std::uint64_t index) {
    const auto at = position(a);
    if (!at || index == 0) return std::nullopt;
    auto [entry, added] = collections_.try_emplace(*at);
    if (added) entry->second = collection_objects(*at);
    if (!entry->second) return std::nullopt;
    const auto found = entry->second->find(index);
    if (found == entry->second->end()) return std::nullopt;
    return found->second;
  }

  // The objects of the collection at `at` by index, the last one of an
  // index counting as in HDF5; none when it is no collection or damaged.
  // check_collection has shown each to lie in the collection.
  std::optional<std::unordered_map<std::uint64_t, HeapObject>> collection_objects(std::uint64_t at) {
    const std::uint64_t header = 8 + lengths_;
    const unsigned char* p = bytes(at, header);
    if (!p || std::memcmp(p, "GCOL", 4) != 0 || p[4] != 1) return std::nullopt;
    if (!check_collection(file_, size_, at, lengths_, budget_)) return std::nullopt;
    const std::uint64_t size = length(p + 8);
    std::unordered_map<std::uint64_t, HeapObject> objects;
    std::uint64_t q = header;
    while (q < size && size - q >= header) {
      const unsigned char* o = file_ + at + q;
      const std::uint64_t i = little_endian(o, 2);
      const std::uint64_t object = length(o + 8);
      if (i == 0) {
        q += object;
        continue;
      }
      objects[i] = {at + q + header, object};
      q += header + ((object + 7) & ~std::uint64_t{7});
    }
    return objects;
  }

  const unsigned char* file_;
  std::uint64_t size_;
  std::uint64_t base_;
  std::size_t offsets_;
  std::size_t lengths_;
  std::vector<std::uint64_t> headers_, nodes_;
  std::unordered_map<std::uint64_t, Role> seen_;
  std::unordered_map<std::uint64_t, std::optional<std::unordered_map<std::uint64_t, HeapObject>>> collections_;
  std::vector<std::uint64_t> referenced_;  // object headers that references name
  CollectionBudget budget_;
  std::uint64_t steps_ = 0;
  bool finished_ = false;
  bool complete_ = true;
  bool unseen_heap_values_ = false;
  std::uint64_t heap_kinds_ = 0;  // variable-length and reference types decoded
};

// The superblock's position (HDF5 looks at 0, 512, 1024, ...), or none.
std::optional<std::uint64_t> find_superblock(const unsigned char* bytes, std::uint64_t size) {
  static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (std::uint64_t at = 0; at + 8 <= size; at = at == 0 ? 512 : at * 2)
    if (std::memcmp(bytes + at, kSignature, 8) == 0) return at;
  return std::nullopt;
}

}  // namespace

Result<void> check_collection(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths,
                              CollectionBudget& budget) {
  const std::uint64_t header = 8 + lengths;
  if (at + header > file_size)
    return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("global heap at {} is cut off", at)));
  const std::uint64_t size = little_endian(file + at + 8, lengths);
  if (size < header || size > file_size - at)
    return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("global heap at {} does not fit the file", at)));
  const std::uint64_t object_header = 8 + lengths;
  std::uint64_t q = header;
  while (q < size && size - q >= object_header) {
    if (budget.left == 0)
      return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("global heap at {} overlaps other heaps too often", at)));
    --budget.left;
    const unsigned char* o = file + at + q;
    const std::uint64_t index = little_endian(o, 2);
    const std::uint64_t object_size = little_endian(o + 8, lengths);
    const std::uint64_t left = size - q;
    std::uint64_t need = 0;
    if (index == 0) {
      need = object_size;
      if (need < object_header || need > left)
        return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("free space of the global heap at {}", at)));
    } else {
      if (object_size > left || object_header + ((object_size + 7) & ~std::uint64_t{7}) > left)
        return std::unexpected(error(Hdf5Error::Kind::Damaged,
                                     fmt::format("object {} of the global heap at {} does not fit it", index, at)));
      need = object_header + ((object_size + 7) & ~std::uint64_t{7});
    }
    q += need;
  }
  return {};
}

Result<void> check_local_heap(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths) {
  if (little_endian(file + at + 8, lengths) > file_size)
    return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("local heap at {} is larger than the file", at)));
  return {};
}

// The superblock, whole, and what HDF5 reads on its word alone: the end of
// the file it records (a file cut short ends before it), and in version 0
// or 1 the driver information block it may name: version, 3 reserved
// bytes, the size of its information (4), the driver's name (8), then the
// information, which HDF5 allocates and reads at the size recorded.
Result<void> check_superblock(const unsigned char* bytes, std::uint64_t size) {
  const auto base = find_superblock(bytes, size);
  if (!base) return {};
  const unsigned char* sb = bytes + *base;
  const std::uint64_t left = size - *base;
  const auto damaged = [](std::string what) { return std::unexpected(error(Hdf5Error::Kind::Damaged, std::move(what))); };
  if (left < 16) return damaged("the superblock is cut off");
  const unsigned version = sb[8];
  if (version > 3) return {};  // HDF5 refuses it itself
  const std::size_t offsets = version <= 1 ? sb[13] : sb[9];
  if (offsets != 2 && offsets != 4 && offsets != 8) return {};
  // Version 0/1: four addresses from 24 (28), then the root group's symbol
  // table entry; version 2/3: four addresses from 12, then a checksum.
  const std::uint64_t addresses = version == 0 ? 24 : version == 1 ? 28 : 12;
  const std::uint64_t whole = addresses + 4 * offsets + (version <= 1 ? 2 * offsets + 24 : 4);
  if (left < whole) return damaged("the superblock is cut off");
  const std::uint64_t undefined = offsets == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * offsets)) - 1;
  // The end counts from the start of the file, a user block included.
  const std::uint64_t end = little_endian(sb + addresses + 2 * offsets, offsets);
  if (end != undefined && end > size)
    return damaged(fmt::format("the file is shorter than its superblock says: {} bytes, {} recorded", size, end));
  if (version > 1) return {};
  const std::uint64_t address = little_endian(sb + addresses + 3 * offsets, offsets);
  if (address == undefined) return {};
  if (address > left || left - address < 16) return damaged("the superblock's driver information does not fit the file");
  const unsigned char* block = sb + address;
  if (little_endian(block + 4, 4) > left - address - 16)
    return damaged("the superblock's driver information does not fit the file");
  return {};
}

// Sets `no_heap_unseen` when the walk passed and shows that HDF5 can read
// no heap but those the walk checked (see Walk).
Result<void> walk_from_root(const unsigned char* bytes, std::uint64_t size, bool& no_heap_unseen) {
  no_heap_unseen = false;
  const auto base = find_superblock(bytes, size);
  if (!base) return {};
  const unsigned char* sb = bytes + *base;
  const std::uint64_t left = size - *base;
  if (left < 16) return {};
  const unsigned version = sb[8];
  if (version <= 1) {
    // Version 0/1: sizes at 13 and 14; after four addresses (from 24, or 28
    // in version 1) the root group's symbol table entry: the link name's
    // offset, the object header's address, the cache type, a reserved
    // word and a scratch pad of 16 bytes.
    const std::size_t offsets = sb[13], lengths = sb[14];
    if ((offsets != 2 && offsets != 4 && offsets != 8) || (lengths != 2 && lengths != 4 && lengths != 8)) return {};
    const std::uint64_t entry = (version == 1 ? 28 : 24) + 4 * offsets;
    if (left < entry + 2 * offsets + 24) return {};
    Walk walk(bytes, size, *base, offsets, lengths);
    auto walked = walk.from(little_endian(sb + entry + offsets, offsets), sb + entry);
    no_heap_unseen = walked && walk.no_heap_unseen();
    return walked;
  }
  // Version 2/3: sizes at 9 and 10, then the base, extension, end-of-file
  // and root object header addresses.
  const std::size_t offsets = sb[9], lengths = sb[10];
  if ((offsets != 2 && offsets != 4 && offsets != 8) || (lengths != 2 && lengths != 4 && lengths != 8)) return {};
  if (left < 12 + 4 * offsets) return {};
  Walk walk(bytes, size, *base, offsets, lengths);
  auto walked = walk.from(little_endian(sb + 12 + 3 * offsets, offsets), nullptr);
  const std::uint64_t undefined = offsets == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * offsets)) - 1;
  no_heap_unseen = walked && walk.no_heap_unseen() && little_endian(sb + 12 + offsets, offsets) == undefined;
  return walked;
}

}  // namespace oxa::helper::hdf5::detail
