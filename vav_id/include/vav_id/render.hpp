#pragma once
// Rendering of the library's error values.
//
// Every error type offers three operations: its debug form (a structural
// rendering, plain or pretty), its display text and its cause. Both renderings
// write into a `TextSink`; a sink that refuses a write stops the rendering, and
// the refusal comes back as the result.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vav_id {

template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// An error type converts from each of its variants, and from nothing else.
template <class T, class Variant>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<T>, Variant>::value;

struct SinkFailure {
  friend bool operator==(SinkFailure, SinkFailure) = default;
};

// Success, or the sink refused a write.
using Rendered = std::expected<void, SinkFailure>;

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Takes `text`; false when the sink refuses it.
  virtual bool write(std::string_view text) = 0;
  // Whether debug forms are wanted in their multi-line shape.
  virtual bool pretty() const { return false; }

 protected:
  TextSink() = default;
  TextSink(const TextSink&) = default;
  TextSink& operator=(const TextSink&) = default;
};

// Collects everything into a string.
class StringSink final : public TextSink {
 public:
  explicit StringSink(bool pretty = false) : pretty_(pretty) {}
  bool write(std::string_view text) override {
    text_.append(text);
    return true;
  }
  bool pretty() const override { return pretty_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool pretty_;
};

// The common face of every error value of the library.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // Writes the structural form: variant names with their payloads.
  virtual Rendered debug(TextSink& sink) const = 0;
  // Writes the fixed text of the variant.
  virtual Rendered display(TextSink& sink) const = 0;
  // The wrapped error, or nullptr.
  virtual const ErrorValue* cause() const = 0;

  // The base holds nothing; this lets error types default their comparison.
  bool operator==(const ErrorValue&) const = default;

 protected:
  ErrorValue() = default;
  ErrorValue(const ErrorValue&) = default;
  ErrorValue(ErrorValue&&) = default;
  ErrorValue& operator=(const ErrorValue&) = default;
  ErrorValue& operator=(ErrorValue&&) = default;
};

// The display text as a string.
std::string display(const ErrorValue& error);
// The debug form as a string, plain or pretty.
std::string debug(const ErrorValue& error);
std::string debug_pretty(const ErrorValue& error);

// Writes `text` as a quoted, escaped debug text: backslash before a double
// quote or backslash, \0 \t \n \r for those controls, \u{hex} for other
// characters that do not print, \x{hex} for bytes that are not UTF-8.
Rendered write_quoted(TextSink& sink, std::string_view text);

}  // namespace vav_id
