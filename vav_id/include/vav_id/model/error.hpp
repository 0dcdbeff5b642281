/*
 * Error values for failed compression and failed piece loading, nested from the specific to the
 * general. A codec's error becomes the payload of a CompressionError alternative, and that in turn
 * the payload of ModelError's Compression, so the alternative held at each level tells where the
 * failure arose. ZlibError keeps a bare status code; the other classes keep a public variant and
 * are built straight from one of its alternatives. Callers can render them or ask for a cause
 * through ErrorValue without knowing the concrete type.
 */
#pragma once
// Errors of the model: piece loading and the failures it can carry.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "vav_id/io_error.hpp"
#include "vav_id/model/box.hpp"
#include "vav_id/render.hpp"

namespace vav_id {
// A declaration is enough here because Box holds its value through a pointer. Code that creates,
// copies, compares or destroys that box needs the full class.
class VtkError;
}

namespace vav_id::model {

// Failure of LZ4 block coding.
class Lz4Error final : public ErrorValue {
 public:
  // Both sizes count in comparison: {8, 4} and {8, 5} are different errors.
  struct OutputTooSmall {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const OutputTooSmall&, const OutputTooSmall&) = default;
  };
  struct LiteralOutOfBounds {
    friend bool operator==(const LiteralOutOfBounds&, const LiteralOutOfBounds&) = default;
  };
  struct ExpectedAnotherByte {
    friend bool operator==(const ExpectedAnotherByte&, const ExpectedAnotherByte&) = default;
  };
  struct OffsetZero {
    friend bool operator==(const OffsetZero&, const OffsetZero&) = default;
  };
  struct OffsetOutOfBounds {
    friend bool operator==(const OffsetOutOfBounds&, const OffsetOutOfBounds&) = default;
  };
  using Value = std::variant<OutputTooSmall, LiteralOutOfBounds, ExpectedAnotherByte, OffsetZero, OffsetOutOfBounds>;

  // The constraint keeps this forwarding constructor away from Lz4Error itself. Without it,
  // copying a non-const Lz4Error would deduce T as Lz4Error& and win over the copy constructor.
  template <class T>
    requires AlternativeOf<T, Value>
  Lz4Error(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: a variant converts to its error

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  friend bool operator==(const Lz4Error& a, const Lz4Error& b) { return a.value == b.value; }

  Value value;
};

// Failure of zlib's deflate; it carries zlib's status code.
class ZlibError final : public ErrorValue {
 public:
  explicit ZlibError(int code = 0) : code(code) {}
  Rendered debug(TextSink& sink) const override;
  // Always "deflate compression error".
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }
  friend bool operator==(const ZlibError& a, const ZlibError& b) { return a.code == b.code; }

  int code;
};

class CompressionError final : public ErrorValue {
 public:
  struct LZ4 {
    Lz4Error payload;
    friend bool operator==(const LZ4&, const LZ4&) = default;
  };
  struct ZLib {
    ZlibError payload;
    friend bool operator==(const ZLib&, const ZLib&) = default;
  };
  struct LZMA {
    IoError payload;
    friend bool operator==(const LZMA&, const LZMA&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  using Value = std::variant<LZ4, ZLib, LZMA, None>;

  // Takes the wrapper structs only: an Lz4Error must first be put in LZ4{...}, as a bare one is
  // not an alternative.
  template <class T>
    requires AlternativeOf<T, Value>
  CompressionError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override;
  friend bool operator==(const CompressionError& a, const CompressionError& b) { return a.value == b.value; }

  Value value;
};

// The error of piece loading.
class ModelError final : public ErrorValue {
 public:
  // Has the same payload type as IO; the separate struct keeps the two apart, so equal IoErrors in
  // each still compare unequal.
  struct InvalidCast {
    IoError payload;
    friend bool operator==(const InvalidCast&, const InvalidCast&) = default;
  };
  struct FailedToLoadPieceData {
    friend bool operator==(const FailedToLoadPieceData&, const FailedToLoadPieceData&) = default;
  };
  struct MissingPieceData {
    friend bool operator==(const MissingPieceData&, const MissingPieceData&) = default;
  };
  struct PieceDataMismatch {
    friend bool operator==(const PieceDataMismatch&, const PieceDataMismatch&) = default;
  };
  struct Compression {
    CompressionError payload;
    friend bool operator==(const Compression&, const Compression&) = default;
  };
  struct IO {
    IoError payload;
    friend bool operator==(const IO&, const IO&) = default;
  };
  // A piece file that could not be read; boxed because a VtkError can hold a
  // ModelError in turn.
  struct Vtk {
    // Copying duplicates the whole nested error, while moving leaves the box empty, after which it
    // must not be dereferenced.
    Box<VtkError> payload;
    friend bool operator==(const Vtk&, const Vtk&);
  };
  using Value =
      std::variant<InvalidCast, FailedToLoadPieceData, MissingPieceData, PieceDataMismatch, Compression, IO, Vtk>;

  template <class T>
    requires AlternativeOf<T, Value>
  ModelError(T&& value) : value(std::forward<T>(value)) {}  // NOLINT
  // The copy, move and destroy members are only declared here, since their bodies handle
  // Box<VtkError> and need VtkError complete. Defaulting them inside the class would push that
  // need onto each file using them.
  ModelError(const ModelError& other);
  ModelError(ModelError&& other) noexcept;
  ModelError& operator=(const ModelError& other);
  ModelError& operator=(ModelError&& other) noexcept;
  ~ModelError() override;

  Rendered debug(TextSink& sink) const override;
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override;
  friend bool operator==(const ModelError& a, const ModelError& b);

  Value value;
};

}  // namespace vav_id::model
