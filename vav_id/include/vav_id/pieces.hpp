#pragma once
// Loading the data of a data set's first piece: inline data, a data set
// standing for the piece, or the piece file a parallel file names.
//
// Piece files are read only from the parallel file's own folder: a name that
// is absolute, climbs with "..", or passes through a link is refused, and so
// is a piece that is itself a parallel file (which also stops a file naming
// itself).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vav_id/byte_source.hpp"
#include "vav_id/error.hpp"
#include "vav_id/model/document.hpp"
#include "vav_id/model/error.hpp"

namespace vav_id::model {

// A piece file opened for reading and the path it goes by.
struct OpenedPiece {
  ByteSource bytes;
  std::filesystem::path path;
};

// Opens the piece file `piece` as written in the parallel file at
// `parallel_file` (nothing: a file read from the current folder).
using PieceOpener = std::function<std::expected<OpenedPiece, VtkError>(
    const std::optional<std::filesystem::path>& parallel_file, std::string_view piece)>;

// The default opener: walks from the parallel file's folder one component at
// a time, following no link, and refuses the parallel file itself.
std::expected<OpenedPiece, VtkError> open_piece_beside(const std::optional<std::filesystem::path>& parallel_file,
                                                       std::string_view piece);

// For P one of ImageDataPiece, StructuredGridPiece, UnstructuredGridPiece,
// PolyDataPiece. `source_path` is the file that holds the piece's data set.
template <class P>
std::expected<P, ModelError> load_piece_data(const DataSetPiece<P>& piece,
                                             const std::optional<std::filesystem::path>& source_path,
                                             const PieceOpener& opener = open_piece_beside);
template <class P>
std::expected<P, ModelError> into_piece_data(DataSetPiece<P> piece,
                                             const std::optional<std::filesystem::path>& source_path,
                                             const PieceOpener& opener = open_piece_beside);
// The data of the data set's first piece; the other pieces are dropped.
template <class P>
std::expected<P, ModelError> piece_data_from_data_set(DataSet data_set,
                                                      const std::optional<std::filesystem::path>& source_path,
                                                      const PieceOpener& opener = open_piece_beside);

}  // namespace vav_id::model
