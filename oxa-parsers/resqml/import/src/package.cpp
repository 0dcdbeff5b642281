/*
 * Reads a RESQML package, a Zip archive of XML parts, into a map from object uuid to the object
 * and its relationships. read_epc_package opens the archive, parses "[Content_Types].xml" and
 * passes its overrides one by one to read_package_part, which reads the part, turns it into an
 * object and looks for its relationships. The reads share one zip_t and its error state, so the
 * paths that carry on after a failed lookup clear that state first. A Result error ends the whole
 * read, while a part without a known object type or a usable relationships part is just left out.
 */
#include "oxa/parsers/resqml/import/package.hpp"

#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/helper/xml/xml.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::resqml {

namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa_parsers::resqml";

// The text the archive gives for a member it does not hold.
constexpr std::string_view kNoSuchMember = "specified file not found in archive";

// No part of a package is read beyond this size: its XML is held whole.
constexpr std::uint64_t kMaxPartBytes = 256ull << 20;

// A part refused for its size is named: the XML layer cannot know it.
Report name_part(Report r, const std::string& name) {
  // Only a Budget error gains the part name; other reports, XML or not, pass through unchanged.
  if (const auto* e = r.cause_as<helper::xml::XmlError>(); e && e->kind == helper::xml::XmlError::Kind::Budget)
    r.context("The package part \"" + name + "\" is too large to be read");
  return r;
}

struct ArchiveCloser {
  // zip_discard releases the archive without writing anything back, which suits a handle used only
  // for reading.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// The text is copied into a std::string before zip_error_fini, because the string
// zip_error_strerror returns belongs to the error object.
std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

Result<Archive> open_archive(const std::filesystem::path& root, std::string_view file) {
  auto input = open_file_in_root(root, file);
  if (!input) return std::unexpected(std::move(input.error()));
  // On success libzip takes over the descriptor it is given, while `input` still holds its own, so
  // the archive gets a duplicate that outlives this function.
  const int fd = ::dup((*input)->fd());
  if (fd < 0) return std::unexpected(Report::msg("invalid Zip archive: " + std::string(std::strerror(errno))));
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_CHECKCONS, &code);
  // A failed zip_fdopen leaves the descriptor with the caller, so the duplicate is closed here and
  // only here; after success, closing it is up to the archive.
  if (!z) {
    ::close(fd);
    return std::unexpected(Report::msg("invalid Zip archive: " + zip_error_text(code)));
  }
  return Archive(z);
}

// Why a member that the archive lists cannot be opened (it is encrypted, or
// compressed by a method the reader lacks, ...), as the archive says it.
std::string unopened_text(zip_t* z) {
  const int code = zip_error_code_zip(zip_get_error(z));
  const bool unsupported = code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD;
  // The message is copied before zip_error_clear, which invalidates the library's string.
  std::string text = (unsupported ? "unsupported Zip archive: " : "invalid Zip archive: ") + std::string(zip_strerror(z));
  zip_error_clear(z);
  return text;
}

// A member as the archive gives it: its whole content, or why not. The
// package reader fails on most of these; a relationships part that is
// missing or cannot be opened only leaves its object out.
struct Member {
  enum class State { Read, Missing, Unopened } state = State::Read;
  std::string content;  // Unopened: why
};

// Three outcomes are kept apart: an absent or unopenable member is a value the caller may
// tolerate, while a failed lookup, a failed read or an oversized part is an error.
Result<Member> read_member(zip_t* z, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), 0, &st) != 0) {
    if (zip_error_code_zip(zip_get_error(z)) == ZIP_ER_NOENT) {
      zip_error_clear(z);
      return Member{Member::State::Missing, std::string(kNoSuchMember)};
    }
    return std::unexpected(Report::msg("invalid Zip archive: " + std::string(zip_strerror(z))));
  }
  // The declared size is used only if libzip marks it valid. It turns down a large part before any
  // of it is unpacked; the loop below still counts the bytes that really arrive.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes)
    return std::unexpected(Report::msg("unsupported Zip archive: part \"" + name + "\" is too large"));
  std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen(z, name.c_str(), 0));
  if (!member) return Member{Member::State::Unopened, unopened_text(z)};
  std::string content;
  char buffer[8192];
  for (;;) {
    const zip_int64_t n = zip_fread(member.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(Report::msg("invalid Zip archive: " + std::string(zip_file_strerror(member.get()))));
    if (n == 0) break;
    // Tested before the append, so `content` never grows past the limit; a part of exactly
    // 268435456 bytes is still accepted.
    if (content.size() + static_cast<std::uint64_t>(n) > kMaxPartBytes)
      return std::unexpected(Report::msg("unsupported Zip archive: part \"" + name + "\" is too large"));
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return Member{Member::State::Read, std::move(content)};
}

// For a missing or unopened member, `content` holds the reason instead of data, so it becomes the
// error message as it stands.
Result<std::string> require_member(zip_t* z, const std::string& name) {
  auto m = read_member(z, name);
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->state != Member::State::Read) return std::unexpected(Report::msg(std::move(m->content)));
  return std::move(m->content);
}

// The relationships part at the packaging conventions' place, "dir/_rels/x.rels".
std::string opc_rels_name(const std::string& part) {
  const auto slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// On success the optional always holds an object, which read_package_part relies on when it
// dereferences twice. Only a precursor can fail here, as it must first become a complete set.
Result<std::optional<ResqmlObject>> to_object(DataObject object) {
  return std::visit(
      [](auto&& o) -> Result<std::optional<ResqmlObject>> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TriangulatedPrecursor>) {
          auto set = triangulated_set_from_precursor(std::move(o));
          if (!set) return std::unexpected(std::move(set.error()));
          return std::optional<ResqmlObject>(std::move(*set));
        } else {
          return std::optional<ResqmlObject>(std::move(o));
        }
      },
      std::move(object));
}

const Uuid& uuid_of(const ResqmlObject& o) {
  return std::visit([](const auto& r) -> const Uuid& { return r.uuid; }, o);
}

struct Read {
  Uuid uuid;
  PackageEntry entry;
};

Result<std::optional<Read>> read_package_part(zip_t* z, const Override& o) {
  // Part names are absolute; only the leading "/" goes.
  if (o.part_name.empty()) return std::unexpected(Report::msg("Empty part name in [Content_Types].xml"));
  // front() needs a non-empty name, so the check above has to come first. "/a/b.xml" becomes
  // "a/b.xml", the form in which members are looked up.
  const std::string name = o.part_name.front() == '/' ? o.part_name.substr(1) : o.part_name;
  auto document = require_member(z, name);
  if (!document) return std::unexpected(std::move(document.error()));
  // This comes after the part was read, so an override without an object type still fails the
  // package if its part is missing or unreadable.
  if (!o.content_type.object_type) return std::optional<Read>();
  auto record = read_data_object(*o.content_type.object_type, *document);
  if (!record) return std::unexpected(name_part(std::move(record.error()), name));
  if (!*record) {
    if (tracing::enabled(tracing::Level::Info, kTarget))
      tracing::emit(tracing::Level::Info, kTarget, "Unknown RESQML TYPE",
                    {{"obj", debug(o)}, {"tpe", *o.content_type.object_type}});
    return std::optional<Read>();
  }
  auto object = to_object(std::move(**record));
  if (!object) return std::unexpected(std::move(object.error()));

  Member rels{Member::State::Missing, std::string(kNoSuchMember)};
  std::string rels_part;
  // For "a/b.xml" this tries "a/_rels/b.xml.rels", then "_rels/a/b.xml.rels". For a part at the
  // top level both names are the same.
  for (const std::string& rels_name : {opc_rels_name(name), "_rels/" + name + ".rels"}) {
    auto m = read_member(z, rels_name);
    if (!m) return std::unexpected(std::move(m.error()));
    // A member that exists but cannot be opened also ends the search, so the second place is tried
    // only when the first is absent.
    if (m->state != Member::State::Missing) {
      rels = std::move(*m);
      rels_part = rels_name;
      break;
    }
  }
  // A copy, not a reference: uuid_of refers into the object, which is moved into the entry below.
  const Uuid uuid = uuid_of(**object);
  if (rels.state != Member::State::Read) {
    tracing::event_with(tracing::Level::Info, kTarget, [&] {
      return fmt::format("Orphaned relationship({}:{}: {})", uuid.to_string(), name, rels.content);
    });
    return std::optional<Read>();
  }
  auto relationships = read_relationships(rels.content);
  if (!relationships) return std::unexpected(name_part(std::move(relationships.error()), rels_part));
  return std::optional<Read>(Read{uuid, PackageEntry{std::move(**object), std::move(relationships->relationships), uuid}});
}

}  // namespace

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // The multiplication makes the two halves count differently. With a plain XOR, every uuid whose
  // halves are equal would hash to 0, and swapping the halves would not change the hash.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

Result<TriangulatedSetRepresentation> triangulated_set_from_precursor(TriangulatedPrecursor precursor) {
  TriangulatedSetRepresentation set;
  set.uuid = precursor.uuid;
  bool have_citation = false;
  for (auto& child : precursor.children) {
    // The first citation is kept; a later one fails this test, does not match the patch test
    // either, and is dropped. Patches keep their order among the children.
    if (auto* c = std::get_if<Citation>(&child); c && !have_citation) {
      set.citation = std::move(*c);
      have_citation = true;
    } else if (auto* p = std::get_if<TrianglePatch>(&child)) {
      set.triangle_patches.push_back(std::move(*p));
    }
  }
  if (!have_citation) return std::unexpected(Report::msg("Exactly one citation."));
  if (set.triangle_patches.empty()) return std::unexpected(Report::msg("At least on triangle_patch."));
  return set;
}

Result<EpcPackage> read_epc_package(const std::filesystem::path& root, std::string_view file) {
  const tracing::Span span(tracing::Level::Info, kTarget, "from_epc");
  auto archive = open_archive(root, file);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto types_document = require_member(archive->get(), "[Content_Types].xml");
  if (!types_document) return std::unexpected(std::move(types_document.error()));
  auto types = read_content_types(*types_document);
  if (!types) return std::unexpected(name_part(std::move(types.error()), "[Content_Types].xml"));
  EpcPackage package;
  for (const Override& o : types->overrides) {
    auto read = read_package_part(archive->get(), o);
    if (!read) return std::unexpected(std::move(read.error()));
    // When two parts carry the same uuid, the later override replaces the earlier entry.
    if (*read) package.insert_or_assign((*read)->uuid, std::move((*read)->entry));
  }
  return package;
}

}  // namespace oxa::parsers::resqml
