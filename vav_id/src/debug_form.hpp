#pragma once
// Building blocks of the debug forms and display texts.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vav_id/error.hpp"
#include "vav_id/render.hpp"

namespace vav_id::detail {

using Writer = std::function<Rendered(TextSink&)>;

inline Rendered put(TextSink& sink, std::string_view text) {
  if (!sink.write(text)) return std::unexpected(SinkFailure{});
  return {};
}

template <std::unsigned_integral T>
Rendered put_number(TextSink& sink, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return put(sink, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

// Passes text on with four spaces before every line, for nested pretty forms.
class IndentSink final : public TextSink {
 public:
  explicit IndentSink(TextSink& inner) : inner_(inner) {}
  bool write(std::string_view text) override;
  bool pretty() const override { return inner_.pretty(); }

 private:
  TextSink& inner_;
  bool line_start_ = true;
};

// Name(a, b) or, pretty, Name(\n    a,\n    b,\n)
Rendered tuple(TextSink& sink, std::string_view name, std::initializer_list<Writer> fields);
// Name { f: a, g: b } or, pretty, Name {\n    f: a,\n    g: b,\n}
Rendered record(TextSink& sink, std::string_view name, std::initializer_list<std::pair<std::string_view, Writer>> fields);

// How a variant's payload appears in its display text.
enum class PayloadAs : std::uint8_t { Display, Debug };

struct VariantText {
  std::string_view name;
  std::string_view text;  // the whole text, or the text before the payload
  PayloadAs payload_as = PayloadAs::Display;
};

template <class T>
concept HasPayload = requires(const T& t) { t.payload; };

template <class T>
concept Renders = requires(const T& t, TextSink& sink) {
  { t.debug(sink) } -> std::same_as<Rendered>;
  { t.display(sink) } -> std::same_as<Rendered>;
};

template <Renders T>
Rendered debug_of(TextSink& sink, const T& value) {
  return value.debug(sink);
}
template <Renders T>
Rendered display_of(TextSink& sink, const T& value) {
  return value.display(sink);
}
inline Rendered debug_of(TextSink& sink, const std::string& text) { return write_quoted(sink, text); }
inline Rendered display_of(TextSink& sink, const std::string& text) { return put(sink, text); }
template <std::unsigned_integral T>
Rendered debug_of(TextSink& sink, T value) {
  return put_number(sink, value);
}
template <std::unsigned_integral T>
Rendered display_of(TextSink& sink, T value) {
  return put_number(sink, value);
}
// Fieldless enumerations render by name.
std::string_view name_of(IoErrorKind kind) noexcept;
std::string_view name_of(parser::ParseErrorKind kind) noexcept;
std::string_view name_of(WriteHeaderField field) noexcept;
std::string_view name_of(model::Compressor compressor) noexcept;

template <class E>
  requires std::is_enum_v<E>
Rendered debug_of(TextSink& sink, E value) {
  return put(sink, name_of(value));
}
template <class E>
  requires std::is_enum_v<E>
Rendered display_of(TextSink& sink, E value) {
  return put(sink, name_of(value));
}
// The one enumeration whose display text is not its name.
Rendered display_of(TextSink& sink, WriteHeaderField field);

template <class T>
Rendered debug_of(TextSink& sink, const model::Box<T>& box) {
  return debug_of(sink, *box);
}
template <class T>
Rendered debug_of(TextSink& sink, const std::optional<T>& value) {
  if (!value) return put(sink, "None");
  return tuple(sink, "Some", {[&](TextSink& s) { return debug_of(s, *value); }});
}

template <class T>
Rendered display_of(TextSink& sink, const std::optional<T>& value) {
  return debug_of(sink, value);
}
template <class T>
Rendered display_of(TextSink& sink, const model::Box<T>& box) {
  return display_of(sink, *box);
}

// The payload as a cause: only error values are causes.
template <class P>
const ErrorValue* cause_of_payload(const P& payload) {
  if constexpr (std::is_base_of_v<ErrorValue, P>) {
    return &payload;
  } else if constexpr (requires { payload.get(); }) {
    return payload.get();
  } else {
    return nullptr;
  }
}

template <class Variant>
const ErrorValue* variant_cause(const Variant& value) {
  return std::visit(
      [](const auto& alt) -> const ErrorValue* {
        if constexpr (HasPayload<std::decay_t<decltype(alt)>>) {
          return cause_of_payload(alt.payload);
        } else {
          return nullptr;
        }
      },
      value);
}

template <class Alt>
Rendered debug_alternative(TextSink& sink, std::string_view name, const Alt& alt) {
  if constexpr (HasPayload<Alt>) {
    return tuple(sink, name, {[&](TextSink& s) { return debug_of(s, alt.payload); }});
  } else {
    return put(sink, name);
  }
}

// Debug form of a variant whose alternatives are unit or carry one payload.
template <class Variant>
Rendered debug_variant(TextSink& sink, const Variant& value, std::span<const VariantText> texts) {
  return std::visit([&](const auto& alt) { return debug_alternative(sink, texts[value.index()].name, alt); }, value);
}

// Display text of such a variant: its text, then its payload as the table says.
template <class Variant>
Rendered display_variant(TextSink& sink, const Variant& value, std::span<const VariantText> texts) {
  const VariantText& text = texts[value.index()];
  if (auto r = put(sink, text.text); !r) return r;
  return std::visit(
      [&](const auto& alt) -> Rendered {
        if constexpr (HasPayload<std::decay_t<decltype(alt)>>) {
          if (text.payload_as == PayloadAs::Debug) return debug_of(sink, alt.payload);
          return display_of(sink, alt.payload);
        } else {
          return {};
        }
      },
      value);
}

}  // namespace vav_id::detail
