#pragma once
// The library's I/O error: a kind, the operating system's error number (0
// when the error did not come from the system) and a message.
#include <cstdint>
#include <string>
#include <string_view>

#include "vav_id/render.hpp"

namespace vav_id {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  IsADirectory,
  OutOfMemory,
  Interrupted,
  UnexpectedEof,
  InvalidData,
  Other,
};

// The kind's name, which is also its debug form.
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError final : public ErrorValue {
 public:
  IoError(IoErrorKind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  // The error for a failed system call that set `errno_value`.
  static IoError from_errno(int errno_value);

  IoErrorKind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  // IoError { kind: NotFound, code: 2, message: "No such file or directory" }
  Rendered debug(TextSink& sink) const override;
  // No such file or directory (os error 2); the message alone without a code.
  Rendered display(TextSink& sink) const override;
  const ErrorValue* cause() const override { return nullptr; }

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  IoErrorKind kind_;
  int code_;
  std::string message_;
};

}  // namespace vav_id
