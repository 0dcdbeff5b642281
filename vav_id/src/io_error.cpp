/*
 * Builds IoError values from errno numbers and writes them out as text. from_errno sorts the
 * number into a coarse kind and attaches a fixed English description; debug and display later
 * write the stored kind, code and message into a TextSink. Both stop at the first write that fails
 * and hand that failure to the caller.
 */
#include "vav_id/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "debug_form.hpp"

namespace vav_id {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoError IoError::from_errno(int errno_value) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (errno_value) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EISDIR: kind = IoErrorKind::IsADirectory; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    default: break;
  }
  // The English description whatever the locale.
  const char* text = strerrordesc_np(errno_value);
  // strerrordesc_np returns null for a number it doesn't know, so the fallback keeps a null
  // pointer out of the message.
  return IoError(kind, errno_value, text ? text : "Unknown error");
}

Rendered IoError::debug(TextSink& sink) const {
  return detail::record(sink, "IoError",
                        {{"kind", [&](TextSink& s) { return detail::put(s, io_error_kind_name(kind_)); }},
                         {"code", [&](TextSink& s) -> Rendered {
                            // The sign goes out by itself because put_number is given an unsigned
                            // magnitude: -5 is written as "-" and then 5.
                            if (code_ < 0 && !detail::put(s, "-")) return std::unexpected(SinkFailure{});
                            return detail::put_number(s, static_cast<unsigned>(code_ < 0 ? -code_ : code_));
                          }},
                         {"message", [&](TextSink& s) { return write_quoted(s, message_); }}});
}

Rendered IoError::display(TextSink& sink) const {
  // A failed write and a code of 0 leave through the same return: one passes the failure on, the
  // other ends after the bare message. Code 2 gives "No such file or directory (os error 2)".
  if (auto r = detail::put(sink, message_); !r || code_ == 0) return r;
  if (auto r = detail::put(sink, " (os error "); !r) return r;
  if (code_ < 0) {
    if (auto r = detail::put(sink, "-"); !r) return r;
  }
  if (auto r = detail::put_number(sink, static_cast<unsigned>(code_ < 0 ? -code_ : code_)); !r) return r;
  return detail::put(sink, ")");
}

}  // namespace vav_id
