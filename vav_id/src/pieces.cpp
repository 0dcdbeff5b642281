/*
 * Turns a piece of a data set, whether held inline, already loaded or only named by a path, into
 * the piece data itself. Named pieces go through a caller-supplied opener, are parsed, and come
 * back through the same extraction, so `load_source`, `piece_data_from_data_set` and
 * `into_piece_data` call one another until an inline piece is reached. `open_piece_beside` does
 * the file system work: it resolves a piece name relative to the folder of the parallel file and
 * refuses names that would lead elsewhere. Errors from opening or parsing are wrapped as
 * `ModelError::Vtk`, while a wrong kind or an empty piece list has its own error.
 */
#include "vav_id/pieces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fd.hpp"
#include "vav_id/vtk_file.hpp"

namespace vav_id::model {
namespace {

// The code is 0 because these refusals come from a rule here, not from a failed system call with
// an errno to report.
VtkError refused(std::string message) {
  return VtkError::IO{IoError(IoErrorKind::PermissionDenied, 0, std::move(message))};
}

// A piece file that cannot be opened fails as reading it would: a legacy
// file with an I/O error, an XML file with an XML I/O error.
VtkError open_failure(std::string_view piece, int error) {
  // A name without an extension takes the XML branch as well, since only an exact "vtk" counts as
  // legacy.
  const auto extension = file_extension(piece);
  if (extension && *extension == "vtk") return VtkError::IO{IoError::from_errno(error)};
  return VtkError::XML{xml::XmlError::IO{IoError::from_errno(error)}};
}

// Declared without a general definition, so a piece type that lacks a specialization below fails
// to build instead of matching by accident.
template <class P>
bool holds_kind(const DataSet& data_set);
template <>
bool holds_kind<ImageDataPiece>(const DataSet& d) { return std::holds_alternative<DataSet::ImageData>(d.value); }
template <>
bool holds_kind<StructuredGridPiece>(const DataSet& d) { return std::holds_alternative<DataSet::StructuredGrid>(d.value); }
template <>
bool holds_kind<UnstructuredGridPiece>(const DataSet& d) {
  return std::holds_alternative<DataSet::UnstructuredGrid>(d.value);
}
template <>
bool holds_kind<PolyDataPiece>(const DataSet& d) { return std::holds_alternative<DataSet::PolyData>(d.value); }

// Call this only after `holds_kind<P>` returned true: `std::get` throws when the variant holds
// another kind. The last branch takes every remaining P as poly data, so a new piece type needs
// its own branch before it.
template <class P>
auto& pieces_of(DataSet& d) {
  if constexpr (std::is_same_v<P, ImageDataPiece>) return std::get<DataSet::ImageData>(d.value).pieces;
  else if constexpr (std::is_same_v<P, StructuredGridPiece>) return std::get<DataSet::StructuredGrid>(d.value).pieces;
  else if constexpr (std::is_same_v<P, UnstructuredGridPiece>) return std::get<DataSet::UnstructuredGrid>(d.value).pieces;
  else return std::get<DataSet::PolyData>(d.value).pieces;
}

template <class P>
std::expected<P, ModelError> load_source(std::string_view path, const std::optional<std::filesystem::path>& source_path,
                                         const PieceOpener& opener) {
  auto opened = opener(source_path, path);
  if (!opened) return std::unexpected(ModelError::Vtk{Box<VtkError>(std::move(opened.error()))});
  // The extension is taken from the path the opener returned, not from the name that was asked
  // for.
  const auto extension = file_extension(opened->path.native());
  // Checked before parsing, so a piece that is itself a parallel file never gets to name further
  // files.
  if (extension && xml_file_type_from_extension(*extension).value_or(XmlFileType{}).form == XmlForm::Parallel)
    return std::unexpected(
        ModelError::Vtk{Box<VtkError>(refused("a piece file may not be a parallel file: " + opened->path.native()))});
  auto document = import_vtk_source(opened->path, std::move(opened->bytes));
  if (!document) return std::unexpected(ModelError::Vtk{Box<VtkError>(std::move(document.error()))});
  // The opened file's own path becomes the source path, so any source it refers to in turn is
  // resolved against that file and not the outer one.
  return piece_data_from_data_set<P>(std::move(document->data), opened->path, opener);
}

}  // namespace

std::expected<OpenedPiece, VtkError> open_piece_beside(const std::optional<std::filesystem::path>& parallel_file,
                                                       std::string_view piece) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (piece.empty()) return std::unexpected(refused("empty piece file name"));
  // Both slash styles count as separators on every platform, and a colon in second place marks a
  // drive prefix, so "/a.vtu", "\a.vtu" and "C:a.vtu" are all refused.
  if (separator(piece.front()) || (piece.size() >= 2 && piece[1] == ':'))
    return std::unexpected(refused("absolute piece file name: " + std::string(piece)));
  std::vector<std::string> parts;
  // Splits the name by hand, dropping empty and "." parts: "sub//./b.vtu" gives "sub" and "b.vtu".
  // Any ".." is refused, even in "sub/../b.vtu", which would end up back in the folder.
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t j = i;
    while (j < piece.size() && !separator(piece[j])) ++j;
    const std::string_view part = piece.substr(i, j - i);
    if (part == "..") return std::unexpected(refused("piece file name leaves its folder: " + std::string(piece)));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  // Reached by names such as "." or "./", which are not empty but leave no part to open.
  if (parts.empty()) return std::unexpected(refused("piece file name without a file: " + std::string(piece)));

  std::filesystem::path folder = parallel_file ? parallel_file->parent_path() : std::filesystem::path();
  // Links are followed here, as the folder comes from the caller; only the parts taken from the
  // piece name are held to the no-link rule.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(open_failure(piece, errno));
  std::filesystem::path path = folder;
  // Walks one directory at a time, each opened relative to the descriptor before it, because
  // O_NOFOLLOW only guards the last component of a path. For "sub/b.vtu" it runs once, for "sub";
  // for "b.vtu" not at all.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Fd next(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // With O_DIRECTORY and O_NOFOLLOW together a link may be reported as either code. A plain
      // file in the middle of the path also gives ENOTDIR and gets the same message.
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(refused("piece file path through a link: " + std::string(piece)));
      return std::unexpected(open_failure(piece, errno));
    }
    dir = std::move(next);
    // `path` is built in step with the descriptors only to be returned and is not used for opening
    // here.
    path /= parts[k];
  }
  path /= parts.back();
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the
  // regular-file check then turns away.
  const Fd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ELOOP) return std::unexpected(refused("piece file is a link: " + std::string(piece)));
    return std::unexpected(open_failure(piece, errno));
  }
  struct stat info {};
  // Queries the open descriptor rather than the path, so the answer concerns the very file whose
  // bytes are read below.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(open_failure(piece, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(refused("piece file is not a regular file: " + std::string(piece)));
  struct stat own {};
  // Device and inode identify the file itself, so a hard link to the parallel file under another
  // name is caught too. If the parallel file cannot be queried, the comparison is skipped.
  if (parallel_file && ::stat(parallel_file->c_str(), &own) == 0 && own.st_dev == info.st_dev &&
      own.st_ino == info.st_ino)
    return std::unexpected(refused("a parallel file names itself as its piece: " + std::string(piece)));
  auto bytes = ByteSource::from_descriptor(file.get());
  if (!bytes) return std::unexpected(open_failure(piece, bytes.error().code()));
  return OpenedPiece{std::move(*bytes), std::move(path)};
}

// Leaves the piece untouched: inline data is copied, and a loaded data set is copied into the
// by-value parameter of the extraction.
template <class P>
std::expected<P, ModelError> load_piece_data(const DataSetPiece<P>& piece,
                                             const std::optional<std::filesystem::path>& source_path,
                                             const PieceOpener& opener) {
  if (const auto* in = std::get_if<typename DataSetPiece<P>::Inline>(&piece.value)) return *in->piece;
  if (const auto* loaded = std::get_if<typename DataSetPiece<P>::Loaded>(&piece.value))
    return piece_data_from_data_set<P>(*loaded->data_set, source_path, opener);
  return load_source<P>(std::get<typename DataSetPiece<P>::Source>(piece.value).path, source_path, opener);
}

// Takes the piece by value and moves inline or loaded data out of it, which spares the copies
// `load_piece_data` makes.
template <class P>
std::expected<P, ModelError> into_piece_data(DataSetPiece<P> piece,
                                             const std::optional<std::filesystem::path>& source_path,
                                             const PieceOpener& opener) {
  if (auto* in = std::get_if<typename DataSetPiece<P>::Inline>(&piece.value)) return std::move(*in->piece);
  if (auto* loaded = std::get_if<typename DataSetPiece<P>::Loaded>(&piece.value))
    return piece_data_from_data_set<P>(std::move(*loaded->data_set), source_path, opener);
  return load_source<P>(std::get<typename DataSetPiece<P>::Source>(piece.value).path, source_path, opener);
}

template <class P>
std::expected<P, ModelError> piece_data_from_data_set(DataSet data_set,
                                                      const std::optional<std::filesystem::path>& source_path,
                                                      const PieceOpener& opener) {
  // Must come before `pieces_of`, whose `std::get` relies on the kind being right.
  if (!holds_kind<P>(data_set)) return std::unexpected(ModelError::PieceDataMismatch{});
  auto& pieces = pieces_of<P>(data_set);
  if (pieces.empty()) return std::unexpected(ModelError::MissingPieceData{});
  // Only the first piece is used; any others are dropped with the data set. That piece may itself
  // be a source, in which case the call leads on to another file.
  return into_piece_data<P>(std::move(pieces.front()), source_path, opener);
}

// The template bodies live in this source file, so other files can link only against the
// instantiations made here; a new piece type needs its own line below.
#define VAV_ID_PIECE_LOADERS(P)                                                                                     \
  template std::expected<P, ModelError> load_piece_data<P>(const DataSetPiece<P>&,                                  \
                                                           const std::optional<std::filesystem::path>&,             \
                                                           const PieceOpener&);                                     \
  template std::expected<P, ModelError> into_piece_data<P>(DataSetPiece<P>, const std::optional<std::filesystem::path>&, \
                                                           const PieceOpener&);                                     \
  template std::expected<P, ModelError> piece_data_from_data_set<P>(                                                \
      DataSet, const std::optional<std::filesystem::path>&, const PieceOpener&);

VAV_ID_PIECE_LOADERS(ImageDataPiece)
VAV_ID_PIECE_LOADERS(StructuredGridPiece)
VAV_ID_PIECE_LOADERS(UnstructuredGridPiece)
VAV_ID_PIECE_LOADERS(PolyDataPiece)

}  // namespace vav_id::model
